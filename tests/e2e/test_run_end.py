"""The end of a run, with the real program in the sandbox against the
stand-ins: a continue that arrives at any moment of the run's end leaves the
exit code as it would be without it, and whatever ends a run (a shutdown
during a pause, the shutdown's deadline) ends every process below it, so
nothing of the run runs on after it (and nothing holds the client's output
open)."""
import json
import os
import random
import re
import signal
import subprocess
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
from test_shutdown import LIST_HEADER, drain_and_kill, ended_within, wait_until  # noqa: E402
from vmcluster import MEDIA, TASK_ID, WaitingDataMoverMixin  # noqa: E402

PRELOAD = os.environ.get("KX_PROGRAM_PRELOAD")
# Generous bound for the end of a run (scaled by the harness); a hang never
# ends.
END_BOUND = 60
# How many runs share the machine at a time in the storm tests.
PARALLEL_RUNS = 8

# Runs inside the sandbox: runs the program (argv[1], with the arguments in
# the JSON list argv[2]) argv[3] times, argv[4] runs at a time, each under a
# storm of SIGCONT at random gaps of up to half a millisecond that lasts
# until the run has ended; prints [[pid, exit code, output, errors], ...].
# Each run is held by a process file descriptor, so a reused process id is
# never signalled. One sandbox for all runs keeps the storms on the program
# itself rather than on the start of a sandbox.
STORM_DRIVER = r"""
import concurrent.futures, json, os, random, select, signal, subprocess, sys, threading, time
program, args, runs, parallel = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def storm(fd, seed):
    rng = random.Random(seed)
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while not poller.poll(0):
        try:
            signal.pidfd_send_signal(fd, signal.SIGCONT)
        except ProcessLookupError:
            break
        time.sleep(rng.uniform(0, 0.0005))

def one_run(seed):
    proc = subprocess.Popen([program] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL, process_group=0)
    fd = os.pidfd_open(proc.pid)
    stormer = threading.Thread(target=storm, args=(fd, seed))
    stormer.start()
    try:
        out, err = proc.communicate(timeout=%d)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        out, err = None, err + "\n(killed: the run did not end)"
    stormer.join()
    os.close(fd)
    return [proc.pid, proc.returncode if out is not None else None, out, err]

with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
    print(json.dumps(list(pool.map(one_run, range(runs)))))
""" % kxharness.scaled(END_BOUND)


def without_continue_lines(out, pid):
    """Standard output without the Info lines that log each continue."""
    line = re.compile(r"^\[[^]]*\] Info: Module pid: %d continue working\n" % pid, re.MULTILINE)
    return line.sub("", out)


class ContinueStormAtTheEndTest(kxharness.SandboxTestCase, unittest.TestCase):
    """SIGCONT at every moment of short runs, their end included: each run
    ends with its ordinary exit code and output, never with a crash."""

    def storm_runs(self, args, runs):
        """(pid, exit code, output, errors) of each run."""
        driver = ["-c", STORM_DRIVER, kxharness.INSTALLED_PROGRAM, json.dumps(args), str(runs), str(PARALLEL_RUNS)]
        r = self.sb.run(driver, program=sys.executable, timeout=END_BOUND * runs)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        return json.loads(r.stdout)

    def assert_ordinary_ends(self, results, expected_output):
        """Every run ended with 0 and its output; all others are listed."""
        others = [(pid, code, err[-300:]) for pid, code, out, err in results
                  if code != 0 or without_continue_lines(out, pid) != expected_output]
        self.assertEqual(others, [], "%d of %d runs" % (len(others), len(results)))

    def test_version_under_a_continue_storm(self):
        self.sb.write_logger_config()
        self.assert_ordinary_ends(self.storm_runs(["-V"], 200), "2.1.0\n")

    def test_listing_under_a_continue_storm(self):
        vms = [{"id": "vm-%d" % n, "name": "vm%d" % n, "alias": "", "description": "d%d" % n}
               for n in range(40)]
        vair = FakeVair({"vms": vms, "credentials": {"login": "admin", "password": "pw"}}).start()
        self.addCleanup(vair.stop)
        self.sb.write_logger_config()
        self.sb.write_module_config(vair.url)
        expected = LIST_HEADER + "\n" + "".join("vm-%d|vm%d||d%d\n" % (n, n, n) for n in range(40))
        self.assert_ordinary_ends(self.storm_runs(["-L"], 60), expected)



def processes_marked(mark):
    """Running processes (not zombies) whose environment holds `mark`: every
    process that the run started inherits it."""
    found = []
    needle = ("KX_RUN_MARK=" + mark).encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        if stat[stat.rindex(")") + 2] not in "ZX":
            found.append("%s %s" % (name, stat[stat.index("("):stat.rindex(")") + 1]))
    return found


class RunProcessesMixin:
    """A mark in the run's environment that finds all of its processes."""

    def setUp(self):
        super().setUp()
        self.mark = uuid.uuid4().hex
        self.addCleanup(self.kill_marked)

    def kill_marked(self):
        for entry in processes_marked(self.mark):
            try:
                os.kill(int(entry.split()[0]), signal.SIGKILL)
            except OSError:
                pass

    def assert_nothing_of_the_run_runs_on(self):
        """Within 3 s (scaled) of the run's end, no process of it runs."""
        kxharness.holds_within(lambda: not processes_marked(self.mark), 3)
        left = processes_marked(self.mark)
        # They would hold the test's pipes open.
        self.kill_marked()
        self.assertEqual(left, [])


class ShutdownOfAPausedDataMoverTreeTest(RunProcessesMixin, WaitingDataMoverMixin, kxharness.SandboxTestCase,
                                         unittest.TestCase):
    """SIGTERM during a pause of a backup whose data mover announced another
    process than itself: its shell, or a helper that it leaves running. The
    pause reached only the announced process; the whole tree below the run
    ends all the same."""

    def test_paused_then_terminated_ends_every_process_of_the_run(self):
        for announce in ("shell", "helper"):
            with self.subTest(announce=announce):
                for path in (self.ready, self.kxfd_calls):
                    if os.path.exists(path):
                        os.remove(path)
                work = os.path.join(self.sb.work, "backup-" + announce)
                os.makedirs(work)
                env = self.data_mover_env(KXFD_ANNOUNCE=announce, KX_RUN_MARK=self.mark)
                proc = self.sb.popen(["-1", "-b", "vm-1", "-d", work, "-n", "arch1", "-m", MEDIA, "-T", TASK_ID],
                                     env=env, process_group=0)
                self.addCleanup(drain_and_kill, proc)
                wait_until(proc, lambda: os.path.exists(self.ready), "the data mover runs")
                wait_until(proc, lambda: kxharness.main_thread_waits_in(proc.pid, "pipe_read"), "the pid line is read")
                proc.send_signal(signal.SIGTSTP)
                wait_until(proc, lambda: "Module pid: %d put on pause" % proc.pid in self.sb.log(),
                           "the pause")
                proc.send_signal(signal.SIGTERM)
                self.assertTrue(ended_within(proc, END_BOUND), "the run does not end after SIGTERM")
                self.assertEqual(proc.returncode, 17)
                self.assert_nothing_of_the_run_runs_on()
                self.assertEqual(self.cluster.overlays_left(), {})


@unittest.skipUnless(PRELOAD, "the preload library is not built")
class DeadlineEndsTheRunsProcessesTest(RunProcessesMixin, WaitingDataMoverMixin, kxharness.SandboxTestCase,
                                       unittest.TestCase):
    """SIGTERM during a backup whose merge of vda never ends (the stand-in
    virsh hangs for a minute before it merges): the deadline cuts it, and
    the merge ends with the run instead of running on and merging after the
    run has ended."""

    def test_deadline_ends_a_hanging_merge_with_the_run(self):
        merge_hangs = os.path.join(self.sb.work, "merge.hangs")
        with open(self.cluster.hv_scenario) as f:
            scenario = json.load(f)
        scenario["wait"] = {"blockcommit:vda": merge_hangs}
        # Far longer than the test waits for the run's processes to end.
        scenario["wait_seconds"] = kxharness.scaled(60)
        with open(self.cluster.hv_scenario, "w") as f:
            json.dump(scenario, f)
        work = os.path.join(self.sb.work, "backup")
        os.makedirs(work)
        # The program's timers run 40 times faster: its deadline strikes 3 s
        # after the SIGTERM.
        env = self.data_mover_env(LD_PRELOAD=PRELOAD, KX_SLEEP_DIVISOR="40", KX_RUN_MARK=self.mark)
        proc = self.sb.popen(["-1", "-b", "vm-1", "-d", work, "-n", "arch1", "-m", MEDIA, "-T", TASK_ID], env=env)
        self.addCleanup(drain_and_kill, proc)
        wait_until(proc, lambda: os.path.exists(self.ready), "the data mover runs")
        proc.send_signal(signal.SIGTERM)
        wait_until(proc, lambda: os.path.exists(merge_hangs), "the merge of vda hangs")
        self.assertTrue(ended_within(proc, END_BOUND), "the deadline does not end the run")
        self.assertEqual(proc.returncode, 17)
        # The client's output closes with the end of the run: nothing of it
        # holds standard output or error open (the hanging merge would for a
        # minute).
        try:
            out, err = proc.communicate(timeout=kxharness.scaled(10))
        except subprocess.TimeoutExpired:
            self.kill_marked()
            self.fail("standard output or error stays open after the end of the run")
        # Counted from the merge's begin, the last sign of progress.
        self.assertIn("The shutdown did not finish: no progress within 120 seconds; disk vda of VM web may "
                      "still run on the overlay %s" % os.path.join(work, "vda.arch1.qcow2"), err)
        self.assert_nothing_of_the_run_runs_on()
        # The cut merge never merges after the run: vda is still on its overlay.
        self.assertIn("web/vda", self.cluster.overlays_left())


if __name__ == "__main__":
    unittest.main()
