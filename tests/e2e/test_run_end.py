"""The end of a run, with the real program in the sandbox against the
stand-ins: a continue that arrives at any moment of the run's end leaves the
exit code as it would be without it, and whatever ends a run (a shutdown
during a pause, the shutdown's deadline) ends every process below it, so
nothing of the run runs on after it (and nothing holds the client's output
open)."""
import concurrent.futures
import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
from test_shutdown import LIST_HEADER, drain_and_kill, ended_within, wait_until  # noqa: E402
from vmcluster import MEDIA, TASK_ID, WaitingDataMoverMixin  # noqa: E402

PRELOAD = os.environ.get("KX_PROGRAM_PRELOAD")
# Generous bound for the end of a run; a hang never ends.
END_BOUND = 60
# How many runs share the machine at a time in the storm tests.
PARALLEL_RUNS = 8

# Sends SIGCONT to the process argv[1] at random gaps of up to half a
# millisecond until it has ended. The process is held by a process file
# descriptor, so a reused process id is never signalled; the test collects
# the program only after this has ended.
STORM = r"""
import os, random, select, signal, sys, time
fd = os.pidfd_open(int(sys.argv[1]))
rng = random.Random(int(sys.argv[2]))
poller = select.poll()
poller.register(fd, select.POLLIN)
while not poller.poll(0):
    try:
        signal.pidfd_send_signal(fd, signal.SIGCONT)
    except ProcessLookupError:
        break
    time.sleep(rng.uniform(0, 0.0005))
"""


def without_continue_lines(out, pid):
    """Standard output without the Info lines that log each continue."""
    line = re.compile(r"^\[[^]]*\] Info: Module pid: %d continue working\n" % pid, re.MULTILINE)
    return line.sub("", out)


def run_under_a_continue_storm(sandbox, args, seed):
    """Runs the program with `args` while a storm of SIGCONT lasts until its
    end; (pid, exit code, standard output, standard error)."""
    proc = sandbox.popen(args, process_group=0)
    try:
        storm = subprocess.Popen([sys.executable, "-c", STORM, str(proc.pid), str(seed)])
        try:
            out, err = proc.communicate(timeout=END_BOUND)
        finally:
            storm.wait()
        return proc.pid, proc.returncode, out, err
    except subprocess.TimeoutExpired:
        return proc.pid, None, "", ""
    finally:
        drain_and_kill(proc)


class ContinueStormAtTheEndTest(kxharness.SandboxTestCase, unittest.TestCase):
    """SIGCONT at every moment of short runs, their end included: each run
    ends with its ordinary exit code and output, never with a crash."""

    def storm_runs(self, args, runs):
        seeds = range(runs)
        with concurrent.futures.ThreadPoolExecutor(max_workers=PARALLEL_RUNS) as pool:
            return list(pool.map(lambda seed: run_under_a_continue_storm(self.sb, args, seed), seeds))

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


if __name__ == "__main__":
    unittest.main()
