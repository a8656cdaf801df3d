"""A run ends whole to its last instruction: work that the hypervisor
completes without virsh is waited for, the shutdown's commands do not get
the client's group signals, a data mover's helper does not hold the run,
the end of main and its start are covered against every signal, SIGHUP is
a shutdown, and no process or zombie of the run is left, however many.

The backups are of the running VM "web" (disks vda and vdb) of the
stand-in cluster."""
import json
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
from vmcluster import MEDIA, TASK_ID, BackedUpClusterMixin, WaitingDataMoverMixin  # noqa: E402

PRELOAD = os.environ.get("KX_PROGRAM_PRELOAD")
FAKE_VIRSH = os.path.join(kxharness.STANDINS, "fake_virsh")


def processes_with(marker):
    """Ids of the running processes whose environment holds `marker`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(entry))
        except (OSError, IndexError):
            pass
    return found


def zombie_children(pid):
    """Ended children of `pid` that nobody has collected."""
    zombies = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            zombies += 1
    return zombies


def peak_memory_kib(pid):
    """The peak resident size of `pid` (VmHWM), 0 when it cannot be read."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def catches(pid, sig):
    """True when the program `pid` (not the sandbox's shell before it) has
    a handler for `sig`."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            if not f.read().startswith("kx_module_aero"):
                return False
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (int(sig) - 1)))
    except OSError:
        pass
    return False


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class BackupRunMixin(WaitingDataMoverMixin, kxharness.SandboxTestCase):
    """A backup of "web" as "arch1" into its own directory, with a data
    mover that waits for self.go (see WaitingDataMoverMixin)."""

    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.sb.work, "backup")
        os.makedirs(self.work)
        self.addCleanup(self.end_leftovers)

    def end_leftovers(self):
        for pid in processes_with(self.cluster.hv_scenario):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def start(self, popen_args=None, **env):
        args = ["-1", "-b", "vm-1", "-d", self.work, "-n", "arch1", "-m", MEDIA, "-T", TASK_ID]
        proc = self.sb.popen(args, env=self.data_mover_env(**env), **(popen_args or {}))
        # The program's output is read all the time, as a client does.
        self.texts = {}
        self.readers = []
        for name, pipe in (("out", proc.stdout), ("err", proc.stderr)):
            reader = threading.Thread(target=lambda n=name, p=pipe: self.texts.__setitem__(n, p.read()),
                                      daemon=True)
            reader.start()
            self.readers.append(reader)
        self.addCleanup(self.drain_and_kill, proc)
        return proc

    def drain_and_kill(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for reader in self.readers:
            reader.join(10)

    def finish(self, proc, bound=120):
        try:
            proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            self.fail("the run did not end within %d s" % bound)
        for reader in self.readers:
            reader.join(30)
        return proc.returncode, self.texts.get("out", ""), self.texts.get("err", "")

    def log(self):
        return self.sb.read(kxharness.LOG_FILE)

    def assert_merged(self):
        self.assertEqual(self.cluster.overlays_left(), {})
        for disk in ("web-root", "web-data"):
            self.assertEqual(self.cluster.pool_file(disk), self.cluster.images[disk], disk)
        self.assertEqual([n for n in os.listdir(self.work) if n.endswith(".qcow2")], [])

    def assert_nothing_left(self):
        # Whatever is still about to end gets a moment.
        deadline = time.monotonic() + 5
        while processes_with(self.cluster.hv_scenario) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(processes_with(self.cluster.hv_scenario), [], "processes of the run live on")


class SnapshotThatTheHypervisorCompletesTest(BackupRunMixin, unittest.TestCase):
    def test_sigterm_during_the_snapshot_merges_what_the_hypervisor_made_of_it(self):
        # The hypervisor completes the snapshot 3 s after it began, whether
        # virsh still runs by then or not.
        ready = os.path.join(self.sb.work, "snapshot.ready")
        self.cluster.set_hypervisor(complete_later={"snapshot-create-as": {"ready": ready, "seconds": 3}})
        proc = self.start()
        kxharness.wait_while_running(proc, lambda: os.path.exists(ready), "the snapshot never began")
        began = time.time()
        proc.send_signal(signal.SIGTERM)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 17, err[-3000:])
        # Whatever the hypervisor still had to do is done by now; the next
        # call of virsh shows the outcome.
        time.sleep(max(0.0, began + 4 - time.time()))
        subprocess.run([FAKE_VIRSH, "-c", "qemu:///system", "domblklist", "web", "--details"],
                       env=dict(os.environ, KX_FAKE_HV_SCENARIO=self.cluster.hv_scenario),
                       capture_output=True, check=True)
        self.assert_merged()
        self.assertIn("Blockcommited: vda", self.log())
        self.assertIn("Blockcommited: vdb", self.log())


class GroupSignalsDuringTheShutdownTest(BackupRunMixin, unittest.TestCase):
    def test_ctrl_c_twice_to_the_group_during_the_shutdowns_merges_cuts_no_merge(self):
        slow = {"lines": 15, "interval": 0.2}
        self.cluster.set_hypervisor(progress={"blockcommit:vda": slow, "blockcommit:vdb": slow})
        proc = self.start(popen_args={"process_group": 0})
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
        os.killpg(proc.pid, signal.SIGINT)
        kxharness.wait_while_running(proc, lambda: self.cluster.hypervisor_calls("blockcommit"),
                                     "the shutdown never merged")
        time.sleep(0.5)
        for _ in range(2):
            os.killpg(proc.pid, signal.SIGINT)
            time.sleep(0.3)
        # A pause of the whole group does not stop the shutdown's merge.
        os.killpg(proc.pid, signal.SIGTSTP)
        code, out, err = self.finish(proc, bound=60)
        self.assertEqual(code, 17, err[-3000:])
        self.assert_merged()
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.log())


class DataMoverThatLeavesAHelperTest(BackupRunMixin, unittest.TestCase):
    def test_a_helper_on_the_data_movers_output_does_not_hold_the_run(self):
        open(self.go, "w").close()
        started = time.monotonic()
        proc = self.start(KXFD_LEAVE_ON_OUTPUT="600")
        code, out, err = self.finish(proc, bound=90)
        # The run's ordinary end, long before the helper would have ended.
        self.assertEqual(code, 0, err[-3000:])
        self.assertLess(time.monotonic() - started, 90)
        self.assertIn("MAIN ARCHIVE FILENAME:", out)
        self.assert_merged()
        self.assert_nothing_left()

    def test_hundreds_of_processes_left_by_the_data_mover_all_end(self):
        open(self.go, "w").close()
        proc = self.start(KXFD_LEAVE_RUNNING="600")
        code, out, err = self.finish(proc)
        self.assertEqual(code, 0, err[-3000:])
        self.assert_merged()
        self.assert_nothing_left()

    def test_orphans_adopted_from_the_data_mover_are_collected(self):
        # The release's first merge waits a while: the data mover's run is
        # over by then.
        open(self.go, "w").close()
        merging = os.path.join(self.sb.work, "merge.ready")
        self.cluster.set_hypervisor(wait={"blockcommit:vda": merging}, wait_seconds=3)
        proc = self.start(KXFD_LEAVE_ORPHANS="300")
        kxharness.wait_while_running(proc, lambda: os.path.exists(merging), "the merge never began")
        zombies = zombie_children(proc.pid)
        code, out, err = self.finish(proc)
        self.assertEqual(zombies, 0, "ended children of the run were never collected")
        self.assertEqual(code, 0, err[-3000:])
        self.assert_merged()


class DataMoverThatTalksALotTest(BackupRunMixin, unittest.TestCase):
    def test_100_mb_of_output_keeps_a_bounded_excerpt_and_the_disks_are_merged(self):
        open(self.go, "w").close()
        merging = os.path.join(self.sb.work, "merge.ready")
        self.cluster.set_hypervisor(wait={"blockcommit:vda": merging}, wait_seconds=2)
        flood = 100 * 1024 * 1024
        proc = self.start(KXFD_FLOOD_BYTES=str(flood), KXFD_EXIT="2")
        kxharness.wait_while_running(proc, lambda: os.path.exists(merging), "the merge never began")
        # The data mover's run and its report are over: the peak is known.
        peak_kib = peak_memory_kib(proc.pid)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 6, err[-3000:])
        self.assertGreater(peak_kib, 0)
        self.assertLess(peak_kib * 1024, flood // 4, "the output was kept whole (peak %d KiB)" % peak_kib)
        log = self.log()
        left_out = re.search(r"\[\.\.\. (\d+) bytes of the data mover's output left out \.\.\.\]", log)
        self.assertIsNotNone(left_out, log[-3000:])
        self.assertGreater(int(left_out.group(1)), flood - 1024 * 1024)
        self.assertIn("kxfd: error: told to fail", log)
        self.assertLess(len(log), 2 * 1024 * 1024)
        self.assert_merged()


class SighupTest(BackupRunMixin, unittest.TestCase):
    def test_sighup_during_a_backup_is_a_shutdown(self):
        proc = self.start()
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
        proc.send_signal(signal.SIGHUP)
        code, out, err = self.finish(proc, bound=60)
        self.assertEqual(code, 17, err[-3000:])
        self.assert_merged()
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.log())


class SignalsAtTheEndOfTheRunTest(kxharness.SandboxTestCase, unittest.TestCase):
    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_sigterm_while_the_end_of_main_waits_for_a_deaf_child(self):
        self.sb.write_logger_config()
        for n in range(5):
            marker = os.path.join(self.sb.work, "deaf-%d" % n)
            proc = self.sb.popen(["-V"], env={"LD_PRELOAD": PRELOAD, "KX_DEAF_CHILD": marker})
            # The end of main has sent the deaf child its SIGTERM and gives
            # it its second of grace.
            while not os.path.exists(marker) and proc.poll() is None:
                time.sleep(0.005)
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=60)
            self.assertIn(proc.returncode, (0, 17), "run %d: %s" % (n, err[-2000:]))
            with open(marker + ".pid") as f:
                child = int(f.read())
            time.sleep(0.2)
            self.assertFalse(alive(child), "run %d: the deaf child lives on" % n)

    def test_a_storm_of_sigpipe_changes_no_runs_exit_code(self):
        from vmcluster import VmCluster
        cluster = VmCluster(self.sb)
        self.addCleanup(cluster.stop)
        env = {"KX_FAKE_HV_SCENARIO": cluster.hv_scenario}
        runs = [["-L"]] * 24 + [["-1", "-b", "vm-1", "-d", os.path.join(self.sb.work, "b%d" % n), "-n", "a%d" % n,
                                 "-m", MEDIA, "-T", TASK_ID] for n in range(3)]
        for n, args in enumerate(runs):
            if "-d" in args:
                os.makedirs(args[args.index("-d") + 1])
            proc = self.sb.popen(args, env=env)
            results = {}
            reader = threading.Thread(target=lambda: results.update(zip(("out", "err"), proc.communicate())))
            reader.start()
            # The storm begins once the program has its start-up handlers
            # (it catches SIGTERM from then on; before, not even its first
            # instruction has run) and lasts until it ends.
            while proc.poll() is None and not catches(proc.pid, signal.SIGTERM):
                pass
            while proc.poll() is None:
                try:
                    os.kill(proc.pid, signal.SIGPIPE)
                except OSError:
                    break
                time.sleep(0.0002)
            reader.join(120)
            self.assertEqual(proc.returncode, 0, "run %d %s: %s" % (n, args[0], results.get("err", "")[-2000:]))


class SignalWhileAStaticIsFirstMadeTest(BackupRunMixin, unittest.TestCase):
    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_sigterm_while_the_main_flow_makes_a_static_ends_the_run(self):
        trigger = os.path.join(self.sb.work, "static.hold")
        open(trigger, "w").close()
        self.addCleanup(lambda: os.path.exists(trigger) and os.remove(trigger))
        proc = self.start(LD_PRELOAD=PRELOAD, KX_SLEEP_DIVISOR="40", KX_HOLD_STATIC_TRIGGER=trigger)
        kxharness.wait_while_running(proc, lambda: os.path.exists(trigger + ".held"),
                                     "the main flow was never held")
        proc.send_signal(signal.SIGTERM)
        # The deadline (120 s, 3 s under the preload) ends the run at the
        # latest; the main flow stays held meanwhile.
        code, out, err = self.finish(proc, bound=60)
        self.assertEqual(code, 17, err[-3000:])
        self.assert_nothing_left()


class RestoreCleanUpDeletesEachDiskOnceTest(BackedUpClusterMixin, kxharness.SandboxTestCase, unittest.TestCase):
    DELETE = ("POST", "/api/v2/volumes/delete/")

    def test_sigterm_during_a_failed_deployments_deletions_deletes_no_disk_twice(self):
        self.backed_up()
        # vAIR refuses the VM; the clean-up's first deletion goes through,
        # the second waits until the test lets it go.
        self.cluster.vair.state.replies = [
            {"method": "POST", "path": "/api/v2/virtual-machines/create/", "status": 403,
             "json": {"error": "refused"}},
            {"method": self.DELETE[0], "path": self.DELETE[1], "skip": 1, "hold": "second-deletion"}]
        self.addCleanup(self.cluster.vair.state.release, "second-deletion")
        args = self.cluster.restore_args("12", self.base, self.snapshot, "last:true")
        proc = self.sb.popen(args, env={"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario})
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        try:
            kxharness.wait_while_running(proc, lambda: len(self.cluster.requests(*self.DELETE)) >= 2,
                                         "the clean-up never reached its second deletion")
        except AssertionError:
            self.fail("the clean-up never reached its second deletion: " + self.sb.read(kxharness.LOG_FILE)[-9000:-3000])
        first = json.loads(self.cluster.requests(*self.DELETE)[0]["body"])["id"]
        proc.send_signal(signal.SIGTERM)
        time.sleep(1)
        self.cluster.vair.state.release("second-deletion")
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 17, err[-3000:])
        deleted = [json.loads(q["body"])["id"] for q in self.cluster.requests(*self.DELETE)]
        self.assertEqual(deleted.count(first), 1, deleted)
        self.assertNotIn("'%s')" % first, err[err.find("may remain"):] if "may remain" in err else "")
        with self.cluster.vair.state.lock:
            left = [v["id"] for v in self.cluster.vair.state.volumes["rdfs"] if v["id"] not in
                    ("vol-web-root", "vol-web-data", "vol-db-root")]
        self.assertEqual(left, [], err[-3000:])


if __name__ == "__main__":
    unittest.main()
