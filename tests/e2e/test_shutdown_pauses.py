"""A shutdown that meets a pause, with the real program in the sandbox
against the stand-ins: a pause that lands inside the allocator, a paused
data mover, signals at the very start of the program, and storms of pauses
and continues before a SIGTERM. Every run must end with 17 and its clean-up
done, without anybody sending a continue."""
import concurrent.futures
import os
import random
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
from test_shutdown import LIST_HEADER, drain_and_kill, ended_within, wait_until  # noqa: E402
from vmcluster import MEDIA, TASK_ID, WaitingDataMoverMixin  # noqa: E402

PRELOAD = os.environ.get("KX_PROGRAM_PRELOAD")
# Generous bound for the end of a run after its SIGTERM (scaled by the
# harness); a hang never ends.
SHUTDOWN_BOUND = 60


def kxfd_signals(calls_file):
    return kxharness.kxfd_signals(calls_file)


class PausedBackupShutdownTest(WaitingDataMoverMixin, kxharness.SandboxTestCase, unittest.TestCase):
    def start(self, env):
        """A full backup of the running VM "web", in a process group of its
        own (a stop of the data mover must not depend on how the tests were
        started)."""
        work = os.path.join(self.sb.work, "backup")
        os.makedirs(work, exist_ok=True)
        proc = self.sb.popen(["-1", "-b", "vm-1", "-d", work, "-n", "arch1", "-m", MEDIA, "-T", TASK_ID],
                             env=env, process_group=0)
        self.addCleanup(drain_and_kill, proc)
        return proc

    def log(self):
        return self.sb.log()

    def assert_ended_with_17_and_merged(self, proc):
        self.assertTrue(ended_within(proc, SHUTDOWN_BOUND), "the run does not end after SIGTERM")
        self.assertEqual(proc.returncode, 17)
        self.assertEqual(self.cluster.overlays_left(), {})
        for disk in ("web-root", "web-data"):
            self.assertEqual(self.cluster.pool_file(disk), self.cluster.images[disk], disk)
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.log())

    def test_sigterm_ends_a_paused_data_mover_by_its_own_handling(self):
        proc = self.start(self.data_mover_env())
        wait_until(proc, lambda: os.path.exists(self.ready), "the data mover runs")
        wait_until(proc, lambda: kxharness.main_thread_waits_in(proc.pid, "pipe_read"), "the pid line is read")
        proc.send_signal(signal.SIGTSTP)
        wait_until(proc, lambda: "TSTP" in kxfd_signals(self.kxfd_calls), "the pause reaches the data mover")
        proc.send_signal(signal.SIGTERM)
        self.assert_ended_with_17_and_merged(proc)
        # The stopped data mover was continued after the SIGTERM and ended on
        # it, with its own handling, instead of by SIGKILL a second later.
        signals = kxfd_signals(self.kxfd_calls)
        self.assertIn("TERM", signals)
        self.assertLess(signals.index("TSTP"), signals.index("TERM"))

    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_pause_inside_the_allocator_then_sigterm_ends_the_run(self):
        trigger = os.path.join(self.sb.work, "hold-malloc")
        held = trigger + ".held"
        # A chatty data mover keeps the main flow allocating; its output is
        # read as it comes.
        proc = self.start(self.data_mover_env(LD_PRELOAD=PRELOAD, KX_HOLD_MALLOC_TRIGGER=trigger,
                                              KXFD_PROGRESS_LINES="2000000"))
        out = []
        reader = threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True)
        reader.start()
        wait_until(proc, lambda: any(line.startswith("MODULE PID:") for line in out), "the backup starts")
        open(trigger, "w").close()
        wait_until(proc, lambda: os.path.exists(held), "the main flow is held inside the allocator")
        proc.send_signal(signal.SIGTSTP)
        wait_until(proc, lambda: "Module pid: %d put on pause" % proc.pid in self.log(), "the pause")
        proc.send_signal(signal.SIGTERM)
        # The allocation ends (as any does); no continue is ever sent.
        os.remove(trigger)
        self.assert_ended_with_17_and_merged(proc)


class SignalsAtTheStartTest(kxharness.SandboxTestCase, unittest.TestCase):
    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_signals_while_the_program_starts(self):
        self.sb.write_logger_config()
        # (signal raised while the libraries are initialised, exit code, output)
        cases = [(signal.SIGTERM, 17, ""), (signal.SIGINT, 17, ""), (signal.SIGTSTP, 0, "2.1.0\n"),
                 (signal.SIGCONT, 0, "2.1.0\n")]
        for sig, code, output in cases:
            with self.subTest(signal=sig.name):
                proc = self.sb.popen(["-V"], env={"LD_PRELOAD": PRELOAD, "KX_RAISE_AT_START": str(int(sig))})
                try:
                    out, err = proc.communicate(timeout=kxharness.scaled(SHUTDOWN_BOUND))
                finally:
                    drain_and_kill(proc)
                self.assertEqual(proc.returncode, code, err[-2000:])
                if code == 17:
                    self.assertIn("Module was terminated. PID: %d" % proc.pid, self.sb.log())
                else:
                    self.assertTrue(out.endswith(output), out[-200:])


class PauseStormShutdownTest(kxharness.SandboxTestCase, unittest.TestCase):
    def test_sigterm_after_a_burst_of_pauses_and_continues_always_ends(self):
        vms = [{"id": "vm-%d" % n, "name": "vm%d" % n, "alias": "", "description": "z" * 400}
               for n in range(3000)]
        vair = FakeVair({"vms": vms, "credentials": {"login": "admin", "password": "pw"}}).start()
        self.addCleanup(vair.stop)
        self.sb.write_logger_config()
        self.sb.write_module_config(vair.url)
        rng = random.Random(22)

        def one_run(burst):
            proc = self.sb.popen(["-L"], process_group=0)
            try:
                proc.stdout.readline()
                for sig, gap in burst:
                    os.kill(proc.pid, sig)
                    start = time.perf_counter()
                    while time.perf_counter() - start < gap:
                        pass
                os.kill(proc.pid, signal.SIGTERM)
                # The listing fills the pipe long before its end: nobody reads
                # until the run has ended, so it can only end by the SIGTERM.
                ended = ended_within(proc, SHUTDOWN_BOUND)
                return proc.pid, proc.returncode if ended else None, [s.name for s, _ in burst]
            finally:
                drain_and_kill(proc)

        bursts = [[(rng.choice((signal.SIGTSTP, signal.SIGCONT)), rng.uniform(0, 0.0005))
                   for _ in range(rng.randint(1, 30))] for _ in range(200)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(one_run, bursts))
        log = self.sb.log()
        for pid, code, burst in results:
            self.assertEqual(code, 17, "run %d after the burst %s" % (pid, burst))
            self.assertIn("Module was terminated. PID: %d" % pid, log)


if __name__ == "__main__":
    unittest.main()
