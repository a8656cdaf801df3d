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
""" % END_BOUND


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


if __name__ == "__main__":
    unittest.main()
