"""A shutdown while a backup of the running VM "web" merges its snapshot
overlays back, or has them still to merge: the merges that are done are not
repeated, a merge that keeps reporting progress runs to its end however
long it takes, and a merge that does not move is cut by the shutdown's
deadline, whose line names the VM and every disk left on an overlay.

The program's timers run 40 times faster under the test preload (at the
harness's default time scale; fewer times on a slower machine): the
deadline of 120 s strikes after 3 s without progress. The stand-ins run at
their own pace."""
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, TASK_ID, WaitingDataMoverMixin  # noqa: E402

PRELOAD = os.environ.get("KX_PROGRAM_PRELOAD")
DEADLINE = 120
# A larger time scale leaves the deadline more real time, so that a busy
# machine's pauses between the stand-ins' progress lines stay well within it.
DIVISOR = max(1, int(40 * kxharness.DEFAULT_TIME_SCALE / kxharness.TIME_SCALE))
FAST = {"LD_PRELOAD": PRELOAD or "", "KX_SLEEP_DIVISOR": str(DIVISOR)}


def processes_with(marker):
    """Ids of the processes whose environment holds `marker` (the path of
    the hypervisor scenario, which every process of a run inherits)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


class ShutdownDuringTheMergesTest(WaitingDataMoverMixin, kxharness.SandboxTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.sb.work, "backup")
        os.makedirs(self.work)
        self.hv_ready = os.path.join(self.sb.work, "merge.ready")
        # Whatever a test leaves running is ended (by the ids found, as the
        # program ought to have done it).
        self.addCleanup(self.end_leftovers)

    def end_leftovers(self):
        for pid in processes_with(self.cluster.hv_scenario):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def overlay(self, target):
        return "%s/%s.arch1.qcow2" % (self.work, target)

    def start(self, **env):
        args = ["-1", "-b", "vm-1", "-d", self.work, "-n", "arch1", "-m", MEDIA, "-T", TASK_ID]
        proc = self.sb.popen(args, env=self.data_mover_env(**env))
        self.addCleanup(self.drain_and_kill, proc)
        return proc

    @staticmethod
    def drain_and_kill(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()

    def stop(self, proc, bound=60):
        """SIGTERM; waits for the program's end (within `bound` s), then
        for the end of its standard output and error, which nothing of the
        run may hold open. Returns (exit code, stdout, stderr, whether the
        pipes closed within 3 s (scaled) of the exit)."""
        texts = {}

        def read(name, pipe):
            texts[name] = pipe.read()

        readers = [threading.Thread(target=read, args=(n, p), daemon=True)
                   for n, p in (("out", proc.stdout), ("err", proc.stderr))]
        for reader in readers:
            reader.start()
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=kxharness.scaled(bound))
        except subprocess.TimeoutExpired:
            self.fail("the shutdown did not end within %d s" % bound)
        closed_by = time.monotonic() + kxharness.scaled(3)
        for reader in readers:
            reader.join(max(0.0, closed_by - time.monotonic()))
        closed = not any(reader.is_alive() for reader in readers)
        if not closed:
            self.end_leftovers()
            for reader in readers:
                reader.join(10)
        return code, texts.get("out", ""), texts.get("err", ""), closed

    def log(self):
        return self.sb.log()

    def assert_merged(self):
        self.assertEqual(self.cluster.overlays_left(), {})
        for disk in ("web-root", "web-data"):
            self.assertEqual(self.cluster.pool_file(disk), self.cluster.images[disk], disk)
        self.assertEqual([n for n in os.listdir(self.work) if n.endswith(".qcow2")], [])

    def commits_of(self, target):
        return [argv for argv in self.cluster.hypervisor_calls("blockcommit") if target in argv]

    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_a_merge_that_never_ends_is_cut_and_the_line_names_every_disk_left_on_an_overlay(self):
        # The shutdown's first merge hangs without a word of progress, far
        # longer than the test waits for the run's processes to end.
        self.cluster.set_hypervisor(wait={"blockcommit:vda": self.hv_ready}, wait_seconds=kxharness.scaled(20))
        proc = self.start(**FAST)
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
        code, out, err, closed = self.stop(proc)
        self.assertEqual(code, 17, err[-3000:])
        self.assertTrue(os.path.exists(self.hv_ready), "the merge never began")
        text = ("Error: The shutdown did not finish: no progress within %d seconds; "
                "disk vda of VM web may still run on the overlay %s; "
                "disk vdb of VM web may still run on the overlay %s; merge them manually"
                % (DEADLINE, self.overlay("vda"), self.overlay("vdb")))
        line = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \x1b\[1;31m" + re.escape(text) + r" \x1b\[0m$",
                          re.MULTILINE)
        log = self.log()
        self.assertRegex(log, line)
        self.assertRegex(err, line)
        self.assertNotIn("Module was terminated", log)
        # The run ends whole: the cut merge ends with it, and the client's
        # standard error closes at the exit.
        self.assertTrue(closed, "something of the run holds the client's pipes open after its end")
        kxharness.holds_within(lambda: not processes_with(self.cluster.hv_scenario), 3)
        self.assertEqual(processes_with(self.cluster.hv_scenario), [], "processes of the run live on")

    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_merges_that_report_progress_for_longer_than_the_deadline_run_to_their_end(self):
        # Each merge reports progress for about 4 s, longer than the whole
        # deadline of 3 s, and never lets 3 s pass without a line.
        slow = {"lines": 20 * 40 // DIVISOR, "interval": 0.2}
        self.cluster.set_hypervisor(progress={"blockcommit:vda": slow, "blockcommit:vdb": slow})
        proc = self.start(**FAST)
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
        code, out, err, closed = self.stop(proc)
        self.assertEqual(code, 17, err[-3000:])
        self.assert_merged()
        log = self.log()
        self.assertNotIn("did not finish", log)
        self.assertIn("Blockcommited: vda", log)
        self.assertIn("Blockcommited: vdb", log)
        self.assertIn("Module was terminated. PID: %d" % proc.pid, log)

    def test_sigterm_during_the_second_merge_merges_only_the_rest(self):
        # The data mover goes through at once; the release merges vda, then
        # the merge of vdb waits for the signal and completes 3 s after it
        # began: the shutdown lets it end rather than cut it.
        open(self.go, "w").close()
        self.cluster.set_hypervisor(wait={"blockcommit:vdb": self.hv_ready}, wait_seconds=3)
        proc = self.start()
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.hv_ready), "the merge of vdb never began")
        code, out, err, closed = self.stop(proc)
        self.assertEqual(code, 17, err[-3000:])
        self.assert_merged()
        self.assertEqual(len(self.commits_of("vda")), 1, "the merge of vda was repeated")
        self.assertEqual(len(self.commits_of("vdb")), 1, "the merge of vdb was cut and repeated")
        self.assertNotIn("vda", err)
        # The merge of vda and the removal of its overlay came before the
        # signal; no line after them is about vda.
        log = self.log()
        removed = "removed obsolete file: " + self.overlay("vda")
        self.assertEqual(log.count(removed), 1, log[-3000:])
        self.assertNotIn("vda", log[log.index(removed) + len(removed):], log[-3000:])
        self.assertIn("Module was terminated. PID: %d" % proc.pid, log)
        self.assertNotIn("did not finish", log)


if __name__ == "__main__":
    unittest.main()
