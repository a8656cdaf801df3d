"""A shutdown or a pause under hard conditions, with the real program in the
sandbox against the stand-ins: a client that reads standard output late or
never, a crash inside a log write, pause and continue arriving back to back,
and a client that starts the program with SIGCHLD ignored. In each case the
program must end (17 after a shutdown, with the clean-up done) or go on; it
must never hang on its own output."""
import concurrent.futures
import json
import os
import random
import signal
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
from vmcluster import MEDIA, TASK_ID, WaitingDataMoverMixin  # noqa: E402

LIST_HEADER = "ID|Name|Alias|Description"


def wait_until(proc, condition, what, bound=60.0):
    """Polls `condition`; fails when the program ends first or after `bound` s."""
    deadline = time.monotonic() + bound
    while not condition():
        if proc.poll() is not None:
            raise AssertionError("the program ended before: " + what)
        if time.monotonic() > deadline:
            raise AssertionError("never happened: " + what)
        time.sleep(0.02)


def ended_within(proc, seconds):
    """Waits for the end of `proc` without reading its output."""
    try:
        proc.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


def drain_and_kill(proc):
    """Reads what is left (so a hung program can go on) and makes sure it ends."""
    if proc.poll() is None:
        proc.kill()
    proc.communicate()


class ShutdownUnderASlowReaderTest(kxharness.SandboxTestCase, unittest.TestCase):
    """SIGTERM while the program is blocked writing to a client that does not
    read: the program ends at once with 17, whatever it was writing."""

    def test_sigterm_during_a_long_listing_that_nobody_reads(self):
        vms = [{"id": "vm-%d" % n, "name": "vm%d" % n, "alias": "Alias %d" % n,
                "description": ("d%d " % n).ljust(400, "x")} for n in range(3000)]
        vair = FakeVair({"vms": vms, "credentials": {"login": "admin", "password": "pw"}}).start()
        self.addCleanup(vair.stop)
        self.sb.write_logger_config()
        self.sb.write_module_config(vair.url)
        for option, first_line in (("-L", LIST_HEADER), ("-l", "vm-0|vm0|Alias 0|d0 x")):
            with self.subTest(option=option):
                proc = self.sb.popen([option])
                self.addCleanup(drain_and_kill, proc)
                wait_until(proc, lambda: kxharness.main_thread_waits_in(proc.pid, "pipe_write"), "the listing fills the pipe")
                proc.send_signal(signal.SIGTERM)
                self.assertTrue(ended_within(proc, 20), "the program hangs on its full standard output")
                self.assertEqual(proc.returncode, 17)
                out, _ = proc.communicate()
                self.assertTrue(out.startswith(first_line), out[:200])
                self.assertIn("Module was terminated. PID: %d" % proc.pid, self.sb.read(kxharness.LOG_FILE))

    def test_sigterm_during_listings_read_at_once_always_ends(self):
        # The signal lands at a random point of the writing; a reader keeps
        # reading, so any run that does not end is a lock the shutdown waits
        # for.
        vms = [{"id": "vm-%d" % n, "name": "vm%d" % n, "alias": "", "description": "y" * 400}
               for n in range(3000)]
        vair = FakeVair({"vms": vms, "credentials": {"login": "admin", "password": "pw"}}).start()
        self.addCleanup(vair.stop)
        self.sb.write_logger_config()
        self.sb.write_module_config(vair.url)
        rng = random.Random(15)

        def one_run(delay):
            proc = self.sb.popen(["-L"])
            try:
                first = proc.stdout.readline()
                time.sleep(delay)
                proc.send_signal(signal.SIGTERM)
                out, _ = proc.communicate(timeout=30)
                return proc.pid, proc.returncode, first + out
            except subprocess.TimeoutExpired:
                return proc.pid, None, ""
            finally:
                drain_and_kill(proc)

        delays = [rng.uniform(0, 0.03) for _ in range(64)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(one_run, delays))
        log = self.sb.read(kxharness.LOG_FILE)
        for pid, code, out in results:
            self.assertIsNotNone(code, "run %d never ended after SIGTERM" % pid)
            self.assertIn(code, (0, 17), out[-500:])
            self.assertTrue(out.startswith(LIST_HEADER + "\n"))
            if code == 17:
                self.assertIn("Module was terminated. PID: %d" % pid, log)
            else:
                self.assertEqual(len(out.splitlines()), 3001)


class ShutdownDuringABackupTest(WaitingDataMoverMixin, kxharness.SandboxTestCase, unittest.TestCase):
    """A backup of the running VM "web" (both disks on snapshot overlays while
    the data mover runs)."""

    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.sb.work, "backup")
        os.makedirs(self.work)

    def start(self, env, program=kxharness.INSTALLED_PROGRAM, prefix=(), **popen_args):
        args = list(prefix) + ["-1", "-b", "vm-1", "-d", self.work, "-n", "arch1", "-m", MEDIA, "-T", TASK_ID]
        proc = self.sb.popen(args, env=env, program=program, **popen_args)
        self.addCleanup(drain_and_kill, proc)
        return proc

    def assert_merged(self):
        self.assertEqual(self.cluster.overlays_left(), {})
        for disk in ("web-root", "web-data"):
            self.assertEqual(self.cluster.pool_file(disk), self.cluster.images[disk], disk)

    def log(self):
        return self.sb.read(kxharness.LOG_FILE)

    def test_sigterm_while_nobody_reads_the_echoed_progress(self):
        proc = self.start(self.data_mover_env(KXFD_PROGRESS_LINES="30000"))
        wait_until(proc, lambda: kxharness.main_thread_waits_in(proc.pid, "pipe_write"), "the echoed lines fill the pipe")
        self.assertNotEqual(self.cluster.overlays_left(), {}, "the running VM is on snapshots")
        proc.send_signal(signal.SIGTERM)
        # Nobody reads: the data mover must still end and the disks be merged.
        self.assertTrue(ended_within(proc, 30), "the shutdown waits for the reader")
        self.assertEqual(proc.returncode, 17)
        self.assert_merged()
        with open(self.kxfd_calls) as f:
            self.assertIn({"signal": "TERM"}, [json.loads(line) for line in f])
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.log())

    @unittest.skipUnless(os.environ.get("KX_PROGRAM_PRELOAD"), "the preload library is not built")
    def test_crash_inside_a_log_write_cleans_up_and_exits_17(self):
        trigger = os.path.join(self.sb.work, "crash.now")
        proc = self.start(self.data_mover_env(LD_PRELOAD=os.environ["KX_PROGRAM_PRELOAD"], KX_CRASH_TRIGGER=trigger))
        wait_until(proc, lambda: os.path.exists(self.ready), "the data mover runs")
        self.assertNotEqual(self.cluster.overlays_left(), {})
        # The next log line after the data mover's end crashes.
        open(trigger, "w").close()
        open(self.go, "w").close()
        self.assertTrue(ended_within(proc, 60))
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 17, "ended by %s\n%s" % (proc.returncode, err[-2000:]))
        self.assert_merged()
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.log())

    def test_pause_and_continue_back_to_back_never_hold_the_run(self):
        # Its own process group, so that the stop of the data mover (left to
        # the kernel here) never depends on how the tests were started.
        proc = self.start(self.data_mover_env(KXFD_DEFAULT_STOP="1"), process_group=0)
        wait_until(proc, lambda: os.path.exists(self.ready), "the data mover runs")
        # The pid line came before the ready file: waiting for more output,
        # the program has read it and passes pauses on.
        wait_until(proc, lambda: kxharness.main_thread_waits_in(proc.pid, "pipe_read"), "the pid line is read")
        # The continue follows the pause after 0 to 200 microseconds, so some
        # pairs land while the pause is still being set up. After each pair
        # the main flow must be back reading the data mover's output.
        rng = random.Random(4)
        for pair in range(300):
            gap = rng.uniform(0, 0.0002)
            os.kill(proc.pid, signal.SIGTSTP)
            start = time.perf_counter()
            while time.perf_counter() - start < gap:
                pass
            os.kill(proc.pid, signal.SIGCONT)
            wait_until(proc, lambda: kxharness.main_thread_waits_in(proc.pid, "pipe_read"), "the run goes on after pair %d" % pair,
                       bound=10)
        open(self.go, "w").close()
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the run is held after the pause and continue pairs")
        self.assertEqual(proc.returncode, 0, err[-2000:])
        self.assertIn("MAIN ARCHIVE FILENAME:", out)
        self.assert_merged()
        log = self.log()
        self.assertIn("Module pid: %d put on pause" % proc.pid, log)
        self.assertIn("Module pid: %d continue working" % proc.pid, log)

    def test_backup_started_with_sigchld_ignored(self):
        # A client may leave SIGCHLD ignored; exec keeps that, so the program
        # starts with it and must still collect its commands' exit codes.
        wrapper = ["-c", "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                         "os.execv(sys.argv[1], sys.argv[1:])", kxharness.INSTALLED_PROGRAM]
        open(self.go, "w").close()
        proc = self.start(self.data_mover_env(), program="/usr/bin/python3", prefix=wrapper)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err[-2000:])
        self.assert_merged()
        archive = self.sb.host_path("/opt/korvanex/bin/kxfd-media/%s/arch1.tar" % MEDIA)
        with tarfile.open(archive) as tar:
            members = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
        self.assertEqual(members["web-root"], self.cluster.images["web-root"])
        self.assertEqual(members["web-data"], self.cluster.images["web-data"])


if __name__ == "__main__":
    unittest.main()
