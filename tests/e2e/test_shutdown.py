"""A shutdown or a pause under hard conditions, with the real program in the
sandbox against the stand-ins: a client that reads standard output late or
never, a crash inside a log write, pause and continue arriving back to back,
a client that starts the program with SIGCHLD ignored, and a deployment
stopped inside the HTTP library or while vAIR does not answer, and a restore
stopped once its VM is made. In each case
the program must end (17 after a shutdown, with the clean-up done or what
remains named) or go on; it must never hang on its own output or on a lock
that the interrupted flow holds."""
import concurrent.futures
import json
import os
import random
import re
import signal
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
# The waits live in the harness; other suites import them from here too.
from kxharness import drain_and_kill, ended_within, wait_until  # noqa: E402,F401
from vmcluster import MEDIA, POOL_ROOT, TASK_ID, BackedUpClusterMixin, WaitingDataMoverMixin  # noqa: E402

LIST_HEADER = "ID|Name|Alias|Description"
PRELOAD = os.environ.get("KX_PROGRAM_PRELOAD")


def cleanup_process_runs(pid):
    """True while `pid` is a running clean-up process of the program."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"--kx-internal-deployment-cleanup" in f.read()
    except OSError:
        return False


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
                self.assertIn("Module was terminated. PID: %d" % proc.pid, self.sb.log())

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
                out, _ = proc.communicate(timeout=kxharness.scaled(30))
                return proc.pid, proc.returncode, first + out
            except subprocess.TimeoutExpired:
                return proc.pid, None, ""
            finally:
                drain_and_kill(proc)

        delays = [rng.uniform(0, 0.03) for _ in range(64)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(one_run, delays))
        log = self.sb.log()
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
        return self.sb.log()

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

    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_crash_inside_a_log_write_cleans_up_and_exits_17(self):
        trigger = os.path.join(self.sb.work, "crash.now")
        proc = self.start(self.data_mover_env(LD_PRELOAD=PRELOAD, KX_CRASH_TRIGGER=trigger))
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
            out, err = proc.communicate(timeout=kxharness.scaled(60))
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
        out, err = proc.communicate(timeout=kxharness.scaled(120))
        self.assertEqual(proc.returncode, 0, err[-2000:])
        self.assert_merged()
        archive = self.sb.host_path("/opt/korvanex/bin/kxfd-media/%s/arch1.tar" % MEDIA)
        with tarfile.open(archive) as tar:
            members = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
        self.assertEqual(members["web-root"], self.cluster.images["web-root"])
        self.assertEqual(members["web-data"], self.cluster.images["web-data"])


class ShutdownDuringADeploymentTest(BackedUpClusterMixin, kxharness.SandboxTestCase, unittest.TestCase):
    """SIGTERM in the last run of a restore of "web" while it deploys: the
    first new disk (web-root_2, vol-1) is the run's, the second (web-data_2,
    vol-3) is not yet, as its creation task (task-4) keeps running. The
    shutdown deletes vol-1 and names web-data_2; it ends with 17 within its
    deadline of two minutes whatever the HTTP library or vAIR do."""

    RECORD = "12"
    DEADLINE = 120
    FIRST = "'web-root_2' (ID: 'vol-1')"
    SECOND_NOT_DELETED = "the disk 'web-data_2', ID: 'vol-3' is not deleted: its creation was not confirmed"
    LOGIN = ("POST", "/api/v2/auth/login/")
    DELETE = ("POST", "/api/v2/volumes/delete/")

    def setUp(self):
        super().setUp()
        self.backed_up()
        self.cluster.vair.state.tasks["task-4"] = [0]

    def start(self, **env):
        """The restore, from the moment it follows the second disk's task."""
        env["KX_FAKE_HV_SCENARIO"] = self.cluster.hv_scenario
        args = self.cluster.restore_args(self.RECORD, self.base, self.snapshot, "last:true")
        proc = self.sb.popen(args, env=env)
        self.addCleanup(drain_and_kill, proc)
        wait_until(proc, lambda: self.cluster.requests("GET", "/api/v2/task/task-4/"),
                   "the second disk's task is followed")
        return proc

    def hold_logins(self):
        """From now on vAIR takes the login and never answers it."""
        self.cluster.vair.state.replies = [{"method": self.LOGIN[0], "path": self.LOGIN[1], "hold": "login"}]
        self.addCleanup(self.cluster.vair.state.release, "login")

    def stop(self, proc, bound):
        """SIGTERM; the end of the run, which must come within `bound` s."""
        try:
            return kxharness.signal_and_collect(proc, timeout=bound)
        except subprocess.TimeoutExpired:
            self.fail("the shutdown did not end within %d s" % bound)

    def volume_ids(self):
        with self.cluster.vair.state.lock:
            return [v["id"] for v in self.cluster.vair.state.volumes["rdfs"]]

    def deleted_ids(self):
        return [json.loads(q["body"])["id"] for q in self.cluster.requests(*self.DELETE)]

    def log(self):
        return self.sb.log()

    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_main_flow_stopped_inside_the_http_library_holding_its_lock(self):
        # The main flow's next request stops inside connect() and holds the
        # preload's lock there, as inside the HTTP library: a request of the
        # shutdown in this process would wait for that lock for ever.
        trigger = os.path.join(self.sb.work, "hold-http")
        proc = self.start(LD_PRELOAD=PRELOAD, KX_HTTP_HOLD_TRIGGER=trigger)
        open(trigger, "w").close()
        wait_until(proc, lambda: os.path.exists(trigger + ".held"), "the main flow holds the lock")
        r = self.stop(proc, self.DEADLINE + 30)
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 17, out)
        self.assertIn(self.SECOND_NOT_DELETED, r.stderr)
        self.assertEqual(self.deleted_ids(), ["vol-1"], out)
        self.assertNotIn("vol-1", self.volume_ids())
        self.assertIn("vol-3", self.volume_ids())
        self.assertFalse(os.path.exists(os.path.join(self.sb.host_path(POOL_ROOT), "web-root_2")))
        self.assertEqual(self.cluster.requests("POST", "/api/v2/virtual-machines/create/"), [])
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.log())
        self.assertNotIn("did not finish within", self.log())

    def test_no_time_limit_set_and_a_login_that_is_never_answered(self):
        # "timeout 0" sets no limit on the run's requests; the clean-up's
        # requests have one of their own (10 s), so the run ends long before
        # vAIR would answer, naming the disk it could not delete.
        self.sb.write_module_config(self.cluster.vair.url, timeout=0)
        proc = self.start()
        self.hold_logins()
        logins = len(self.cluster.requests(*self.LOGIN))
        r = self.stop(proc, 60)
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 17, out)
        self.assertIn("the disk %s may remain in Aerodisk VAIR: its deletion was not confirmed" % self.FIRST, r.stderr)
        self.assertIn(self.SECOND_NOT_DELETED, r.stderr)
        self.assertEqual(self.deleted_ids(), [])
        self.assertEqual(len(self.cluster.requests(*self.LOGIN)), logins + 1, "the clean-up's login")
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.log())

    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_deadline_ends_a_shutdown_that_does_not_finish(self):
        # The program's timers run 40 times faster: its deadline strikes
        # after 3 s, while the clean-up process still waits for its login.
        proc = self.start(LD_PRELOAD=PRELOAD, KX_SLEEP_DIVISOR="40")
        self.hold_logins()
        r = self.stop(proc, 60)
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 17, out)
        # The restore directory, which the shutdown removes after the
        # disks, stays with the restored files (vm.config holds the console
        # password): the line names it too.
        rest = os.path.join(self.base, self.RECORD + ".rest")
        text = ("Error: The shutdown did not finish within %d seconds; disks of the deployment may remain in "
                "Aerodisk VAIR: %s, 'web-data_2' (ID: 'vol-3'); the restore directory '%s' may remain with the "
                "files restored into it" % (self.DEADLINE, self.FIRST, rest))
        line = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \x1b\[1;31m" + re.escape(text) + r" \x1b\[0m$",
                          re.MULTILINE)
        log = self.log()
        self.assertRegex(log, line)
        self.assertRegex(r.stderr, line)
        self.assertNotIn("Module was terminated", log)
        self.assertEqual(self.deleted_ids(), [])
        self.assertLessEqual({"vm.config", "web-data", "web-root"}, set(os.listdir(rest)))
        # The clean-up process ended with the run.
        started = re.search(r"The clean-up process (\d+) deletes the disks", log)
        self.assertIsNotNone(started, log[-3000:])
        pid = int(started.group(1))
        kxharness.holds_within(lambda: not cleanup_process_runs(pid), 10)
        self.assertFalse(cleanup_process_runs(pid))



@unittest.skipUnless(PRELOAD, "the preload library is not built")
class ShutdownOnceTheVmIsMadeTest(BackedUpClusterMixin, kxharness.SandboxTestCase, unittest.TestCase):
    """SIGTERM in the last run of a restore of "web" once vAIR lists the new
    VM, while the run removes its restore directory: the run ends with 17, and
    an Error line names the VM that was made, by name and id, and its disks,
    which stay, so that the client does not make a second VM by a new run."""

    def test_sigterm_while_the_restore_directory_is_removed(self):
        self.backed_up()
        trigger = os.path.join(self.sb.work, "hold-removal")
        open(trigger, "w").close()
        env = {"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario, "LD_PRELOAD": PRELOAD,
               "KX_HOLD_REMOVAL_TRIGGER": trigger, "KX_HOLD_REMOVAL_NAME": "vm.config"}
        proc = self.sb.popen(self.cluster.restore_args("12", self.base, self.snapshot, "last:true"), env=env)
        self.addCleanup(drain_and_kill, proc)
        wait_until(proc, lambda: os.path.exists(trigger + ".held"), "the restore directory is being removed")
        r = kxharness.signal_and_collect(proc)
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 17, out)
        made = [vm["id"] for vm in self.cluster.vair.state.vms if vm["name"] == "web_2"]
        self.assertEqual(len(made), 1, out)
        self.assertIn("deployment: the restore was stopped after the VM 'web_2' (ID: '%s') was made in Aerodisk "
                      "VAIR with the disks 'web-root_2' (ID: 'vol-1'), 'web-data_2' (ID: 'vol-3'); they stay"
                      % made[0], r.stderr)
        self.assertEqual(self.cluster.requests("POST", "/api/v2/volumes/delete/"), [])
        for disk in ("web-root", "web-data"):
            self.assertEqual(self.cluster.pool_file(disk + "_2"), self.cluster.images[disk])
        self.assertFalse(os.path.exists(os.path.join(self.base, "12.rest")))
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.sb.log())

if __name__ == "__main__":
    unittest.main()
