"""Signals during a run of the program, in the sandbox against the stand-in
cluster: a shutdown ends the data mover, cleans up for the operation and
exits with 17; a pause and a continue reach the data mover and the run
finishes normally."""
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, TASK_ID, WaitingDataMoverMixin  # noqa: E402


def wait_until(predicate, what):
    """Polls the stand-ins' files; fails after a generous bound."""
    kxharness.wait_until(None, predicate, what)


def stopped_with(marker):
    """Whether a process whose environment holds `marker` is stopped."""
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker.encode() not in f.read():
                    continue
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    return True
        except (OSError, IndexError):
            pass
    return False


def signal_mask(pid, field):
    """The signal mask `field` (SigPnd, ShdPnd, SigBlk) of the program's
    main thread, which takes the signals."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return int(fields[field], 16)
    except (OSError, KeyError, ValueError):
        return 0


def signal_pending(pid, sig):
    """Whether `sig` waits to be delivered to the program."""
    return bool((signal_mask(pid, "SigPnd") | signal_mask(pid, "ShdPnd")) & (1 << (sig - 1)))


def signal_blocked(pid, sig):
    """Whether the program's main thread blocks `sig` now."""
    return bool(signal_mask(pid, "SigBlk") & (1 << (sig - 1)))


def descendants_ended(pid):
    """Whether every process below `pid` has ended (zombies count as ended)."""
    todo = [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
            for task in tasks:
                with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                    todo.extend(int(child) for child in f.read().split())
            if parent != pid:
                with open("/proc/%d/stat" % parent) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
                        return False
        except OSError:
            pass
    return True


class SignalsTest(WaitingDataMoverMixin, kxharness.SandboxTestCase, unittest.TestCase):
    def start(self, args, **data_mover):
        """Starts the program with a data mover that waits for self.go (and
        is told `data_mover` besides). The program gets a process group of
        its own below this test: in an orphaned group the kernel may discard
        a stop or hang up a stopped data mover, and whether the test
        runner's group is orphaned depends on how the tests were started."""
        proc = self.sb.popen(args, env=self.data_mover_env(**data_mover), process_group=0)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def kxfd_signals(self):
        return kxharness.kxfd_signals(self.kxfd_calls)

    def continue_the_stopped_data_mover(self, proc, marker, name):
        """Waits until the pause has reached the data mover (found by
        `marker` in its environment) and it has stopped, then continues the
        program and waits until the continue has reached the data mover.
        Continued only once it has stopped: the stand-in stops itself right
        after it has recorded the pause."""
        kxharness.wait_until(proc, lambda: "TSTP" in self.kxfd_signals() and stopped_with(marker),
                             "the pause reaches the data mover: " + name, bound=10)
        proc.send_signal(signal.SIGCONT)
        kxharness.wait_until(proc, lambda: "CONT" in self.kxfd_signals(),
                             "the continue reaches the data mover: " + name, bound=10)

    def run_to_the_end(self, proc, marker, name, stopped):
        """Continues the data mover first when a pause has stopped it (see
        continue_the_stopped_data_mover), lets it finish its work and waits
        for the program's end: its output."""
        if stopped:
            self.continue_the_stopped_data_mover(proc, marker, name)
        open(self.go, "w").close()
        return proc.communicate(timeout=kxharness.scaled(120))

    def archive(self):
        """Where the data mover delivers the archive of backup_args."""
        return self.sb.host_path("/opt/korvanex/bin/kxfd-media/%s/arch1.tar" % MEDIA)

    def archived_disks(self):
        """The members of that archive, by name (a disk's image under the
        disk's name)."""
        with tarfile.open(self.archive()) as tar:
            return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}

    def backup_args(self, work):
        os.makedirs(work, exist_ok=True)
        return ["-1", "-b", "vm-1", "-d", work, "-n", "arch1", "-m", MEDIA, "-T", TASK_ID]

    def test_shutdown_during_a_backup_merges_the_snapshots_and_exits_17(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                for path in (self.ready, self.kxfd_calls):
                    if os.path.exists(path):
                        os.remove(path)
                proc = self.start(self.backup_args(os.path.join(self.sb.work, "backup-" + sig.name)))
                wait_until(lambda: os.path.exists(self.ready), "the data mover runs")
                self.assertNotEqual(self.cluster.overlays_left(), {}, "the running VM is on snapshots")
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=kxharness.scaled(120))
                self.assertEqual(proc.returncode, 17, out[-2000:] + err[-2000:])
                self.assertIn("TERM", self.kxfd_signals())
                self.assertEqual(self.cluster.overlays_left(), {})
                self.assertEqual(self.cluster.pool_file("web-root"), self.cluster.images["web-root"])
                log = self.sb.log()
                self.assertIn("Module was terminated. PID: %d" % proc.pid, log)

    def test_shutdown_during_a_restore_removes_only_the_restore_directory(self):
        work = os.path.join(self.sb.work, "backup")
        r = self.cluster.backup("vm-1", "arch1", work)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        base = os.path.join(self.sb.work, "restore")
        os.makedirs(base)
        with open(os.path.join(base, "client-file"), "w") as f:
            f.write("kept")
        if os.path.exists(self.kxfd_calls):
            os.remove(self.kxfd_calls)

        proc = self.start(["-r", "12", "-M", os.path.join(work, "arch1.snap"), "-m", MEDIA, "-T", TASK_ID,
                           "-d", base, "-e", "last:true"])
        wait_until(lambda: os.path.exists(self.ready), "the data mover runs")
        self.assertTrue(os.path.isdir(os.path.join(base, "12.rest")))
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=kxharness.scaled(120))
        self.assertEqual(proc.returncode, 17, out[-2000:] + err[-2000:])
        self.assertEqual(os.listdir(base), ["client-file"])
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.sb.log())

    def test_pause_and_continue_reach_the_data_mover_and_the_backup_finishes(self):
        proc = self.start(self.backup_args(os.path.join(self.sb.work, "backup")))
        wait_until(lambda: os.path.exists(self.ready), "the data mover runs")
        # The data mover printed its pid before it made the ready file; once
        # the program waits for more output, it has read that pid.
        wait_until(lambda: kxharness.main_thread_waits_in(proc.pid, "pipe_read"), "the pid line is read")
        proc.send_signal(signal.SIGTSTP)
        # Continued only once it has stopped: the stand-in stops itself
        # right after it has recorded the pause.
        wait_until(lambda: "TSTP" in self.kxfd_signals() and stopped_with(self.cluster.hv_scenario),
                   "the pause reaches the data mover")
        proc.send_signal(signal.SIGCONT)
        wait_until(lambda: "CONT" in self.kxfd_signals(), "the continue reaches the data mover")
        open(self.go, "w").close()
        out, err = proc.communicate(timeout=kxharness.scaled(120))
        self.assertEqual(proc.returncode, 0, out[-2000:] + err[-2000:])
        self.assertEqual(self.kxfd_signals(), ["TSTP", "CONT"])
        self.assertEqual(self.cluster.overlays_left(), {})
        log = self.sb.log()
        paused = log.find("Module pid: %d put on pause" % proc.pid)
        resumed = log.find("Module pid: %d continue working" % proc.pid)
        self.assertTrue(0 <= paused < resumed, log[-3000:])

    def test_a_pause_before_the_data_mover_announced_its_pid_reaches_it_once_announced(self):
        # The program knows which process is the data mover only from its
        # "KXFD PID: " line. A pause that comes while the data mover runs
        # but has not announced itself must reach it once it has; a
        # continue that comes before then cancels that pause.
        cases = {"pause": ([signal.SIGTSTP], ["TSTP", "CONT"]),
                 "pause-and-continue": ([signal.SIGTSTP, signal.SIGCONT], [])}
        for name, (before, expected) in cases.items():
            # A case that failed leaves the VM on its overlays, which the next
            # backup refuses: the first failure ends the test.
            for path in (self.ready, self.go, self.kxfd_calls, self.archive()):
                if os.path.exists(path):
                    os.remove(path)
            announce = os.path.join(self.sb.work, "announce-" + name)
            log_before = len(self.sb.log())
            log = lambda: self.sb.log()[log_before:]  # noqa: E731
            proc = self.start(self.backup_args(os.path.join(self.sb.work, name)),
                              KXFD_PID_WAIT_FILE=announce)
            try:
                kxharness.wait_until(proc, lambda: kxharness.read_records(self.kxfd_calls),
                                     "the data mover runs: " + name)
                for sig, line in zip(before, ("put on pause", "continue working")):
                    proc.send_signal(sig)
                    kxharness.wait_until(proc, lambda: line in log(), "the program's " + line + ": " + name)
                open(announce, "w").close()
                out, err = self.run_to_the_end(proc, announce, name, stopped=bool(expected))
            finally:
                kxharness.drain_and_kill(proc)
            self.assertEqual(proc.returncode, 0, name + ": " + out[-2000:] + err[-2000:])
            self.assertEqual(self.kxfd_signals(), expected, name)
            self.assertEqual(self.cluster.overlays_left(), {}, name)
            archived = self.archived_disks()
            self.assertEqual(sorted(archived), ["vm.config", "web-data", "web-root"])
            for disk in ("web-root", "web-data"):
                self.assertEqual(archived[disk], self.cluster.images[disk], disk)

    def test_a_pause_during_a_pause_is_dropped_at_the_continue_on_every_road(self):
        # A second pause while the run is paused is blocked during the hold,
        # and the continue makes the kernel discard it: each pause is
        # announced once and ended by one continue. So it must be also while
        # the first pause waits for the data mover's pid line, and while it
        # holds the run once that line is read. Each case: the signals sent
        # before the data mover announces its pid, those sent after it, and
        # whether a pause then reaches the data mover.
        TSTP, CONT = signal.SIGTSTP, signal.SIGCONT
        cases = {"two pauses before the pid line": ([TSTP, TSTP], [], True),
                 "two pauses and a continue before the pid line": ([TSTP, TSTP, CONT], [], False),
                 "a pause before the pid line, one after it": ([TSTP], [TSTP], True),
                 "two pauses after the pid line": ([], [TSTP, TSTP], True)}
        for name, (before, after, reaches) in cases.items():
            # A case that failed leaves the VM on its overlays, which the next
            # backup refuses: the first failure ends the test.
            for path in (self.ready, self.go, self.kxfd_calls, self.archive()):
                if os.path.exists(path):
                    os.remove(path)
            announce = os.path.join(self.sb.work, "announce-" + name.replace(" ", "-"))
            log_before = len(self.sb.log())
            lines = lambda: [line.split(" pid: %d " % proc.pid, 1)[1]  # noqa: E731
                             for line in self.sb.log()[log_before:].splitlines()
                             if " pid: %d " % proc.pid in line]
            proc = self.start(self.backup_args(os.path.join(self.sb.work, name.replace(" ", "-"))),
                              KXFD_PID_WAIT_FILE=announce)

            def send(sig, first):
                proc.send_signal(sig)
                if first:
                    kxharness.wait_until(proc, lambda: lines() == ["put on pause"], "the pause: " + name)
                # Taken by the program, or held back by it.
                kxharness.wait_until(proc, lambda: signal_blocked(proc.pid, sig) or
                                     not signal_pending(proc.pid, sig),
                                     "the program takes signal %d: %s" % (sig, name))
            try:
                kxharness.wait_until(proc, lambda: kxharness.read_records(self.kxfd_calls),
                                     "the data mover runs: " + name)
                for n, sig in enumerate(before):
                    send(sig, n == 0)
                open(announce, "w").close()
                if before and reaches:
                    # The pause that waited for the pid line stops the data
                    # mover (which may not have gone on to its ready file).
                    kxharness.wait_until(proc, lambda: stopped_with(announce),
                                         "the pause reaches the data mover: " + name, bound=10)
                else:
                    kxharness.wait_until(proc, lambda: os.path.exists(self.ready), "the pid line: " + name)
                    kxharness.wait_until(proc, lambda: kxharness.main_thread_waits_in(proc.pid, "pipe_read"),
                                         "the pid line is read: " + name)
                for n, sig in enumerate(after):
                    send(sig, n == 0 and not before)
                out, err = self.run_to_the_end(proc, announce, name, stopped=bool(reaches))
            finally:
                kxharness.drain_and_kill(proc)
            self.assertEqual(proc.returncode, 0, name + ": " + out[-2000:] + err[-2000:])
            self.assertEqual(self.kxfd_signals(), ["TSTP", "CONT"] if reaches else [], name)
            self.assertEqual(lines(), ["put on pause", "continue working"], name)
            self.assertEqual(self.cluster.overlays_left(), {}, name)
            self.assertEqual(sorted(self.archived_disks()), ["vm.config", "web-data", "web-root"], name)

    def test_a_pause_before_any_pid_line_holds_the_progress_of_the_data_mover(self):
        # A data mover that works without having announced its pid (or never
        # announces it) cannot be paused, but the run is: none of its
        # progress reaches the client until the continue.
        proc = self.start(self.backup_args(os.path.join(self.sb.work, "backup")), KXFD_NO_PID_LINE="1")
        try:
            kxharness.wait_until(proc, lambda: os.path.exists(self.ready), "the data mover runs")
            proc.send_signal(signal.SIGTSTP)
            kxharness.wait_until(proc, lambda: "put on pause" in self.sb.log(), "the pause")
            open(self.go, "w").close()
            # The data mover has done its work and ended; the program is held.
            kxharness.wait_until(proc, lambda: descendants_ended(proc.pid), "the data mover ends")
            kxharness.wait_until(proc, lambda: kxharness.main_thread_waits_in(proc.pid, "nanosleep"),
                                 "the program is held")
            os.set_blocking(proc.stdout.fileno(), False)
            try:
                during = os.read(proc.stdout.fileno(), 1 << 20).decode()
            except BlockingIOError:
                during = ""
            os.set_blocking(proc.stdout.fileno(), True)
            proc.send_signal(signal.SIGCONT)
            out, err = proc.communicate(timeout=kxharness.scaled(120))
        finally:
            kxharness.drain_and_kill(proc)
        self.assertEqual(proc.returncode, 0, out[-2000:] + err[-2000:])
        self.assertNotIn("Packed: ", during)
        self.assertNotIn("Transferred: ", during)
        self.assertIn("Transferred: ", out)
        self.assertEqual(self.kxfd_signals(), [])
        self.assertEqual(self.cluster.overlays_left(), {})
        self.assertEqual(sorted(self.archived_disks()), ["vm.config", "web-data", "web-root"])

    def start_stranger(self):
        """A process that is none of the run's: started by the test in a
        session of its own, it records every pause, continue and terminate
        it gets and outlives a SIGTERM."""
        record = os.path.join(self.sb.work, "stranger.signals")
        script = ("import signal, sys, time\n"
                  "def note(n, _):\n"
                  "    with open(sys.argv[1], 'a') as f: f.write(signal.Signals(n).name + '\\n')\n"
                  "for s in (signal.SIGTSTP, signal.SIGCONT, signal.SIGTERM): signal.signal(s, note)\n"
                  "open(sys.argv[1], 'a').close()\n"
                  "while True: time.sleep(1)\n")
        stranger = subprocess.Popen([sys.executable, "-c", script, record], start_new_session=True)
        self.addCleanup(lambda: (stranger.kill(), stranger.wait()))
        wait_until(lambda: os.path.exists(record), "the stranger runs")

        def signals():
            with open(record) as f:
                return f.read().split()
        return stranger, signals

    def test_signals_never_reach_a_stranger_whose_pid_the_data_mover_announced(self):
        stranger, stranger_signals = self.start_stranger()
        proc = self.sb.popen(self.backup_args(os.path.join(self.sb.work, "backup")),
                             env=self.data_mover_env(KXFD_PID=str(stranger.pid)), process_group=0)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        wait_until(lambda: os.path.exists(self.ready), "the data mover runs")
        wait_until(lambda: kxharness.main_thread_waits_in(proc.pid, "pipe_read"), "the pid line is read")
        log = lambda: self.sb.log()  # noqa: E731
        proc.send_signal(signal.SIGTSTP)
        wait_until(lambda: "put on pause" in log(), "the pause")
        proc.send_signal(signal.SIGCONT)
        # The continue is passed on after its line is logged; a shutdown
        # before then would cut the continue short.
        wait_until(lambda: "signal %d is not sent" % signal.SIGCONT in log(), "the continue")
        r = kxharness.signal_and_collect(proc)
        self.assertEqual(r.returncode, 17, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertIsNone(stranger.poll(), "the stranger was ended")
        self.assertEqual(stranger_signals(), [])
        # The run's own data mover was ended all the same, and the snapshots merged.
        self.assertIn("TERM", self.kxfd_signals())
        self.assertEqual(self.cluster.overlays_left(), {})
        for sig in (signal.SIGTSTP, signal.SIGCONT, signal.SIGTERM):
            self.assertIn("The data mover announced the process id %d, which is not a process of this run; "
                          "signal %d is not sent to it" % (stranger.pid, sig), log())

    def test_shutdown_during_apply_replica_removes_only_its_own_directory(self):
        work = os.path.join(self.sb.work, "backup")
        r = self.cluster.backup("vm-1", "arch1", work)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        given = os.path.join(self.sb.work, "given.snap")
        shutil.copy2(os.path.join(work, "arch1.snap"), given)
        target = os.path.join(self.sb.work, "replica")
        os.makedirs(target)
        with open(os.path.join(target, "client-file"), "w") as f:
            f.write("kept")

        proc = self.start(["-R", "12", "-M", given, "-m", MEDIA, "-T", TASK_ID, "-d", target])
        wait_until(lambda: os.path.exists(self.ready), "the data mover runs")
        # The container was unpacked into the directory of the run's own,
        # where the data mover extracts.
        own = [n for n in os.listdir(target) if n.startswith("given.replica.")]
        self.assertEqual(len(own), 1, os.listdir(target))
        self.assertTrue(os.path.isdir(os.path.join(target, own[0], "given.snap_dir")))
        r = kxharness.signal_and_collect(proc)
        self.assertEqual(r.returncode, 17, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertIn("TERM", self.kxfd_signals())
        self.assertEqual(os.listdir(target), ["client-file"])
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.sb.log())

    def test_shutdown_during_a_deletion_removes_its_unpacking_directory(self):
        # The deletion takes no -d: its container is unpacked into a
        # directory of the run under the tasks directory. A stand-in tar
        # says when it runs and then waits to be ended.
        src = os.path.join(self.sb.work, "src")
        os.makedirs(src)
        with open(os.path.join(src, "arch1.meta"), "w") as f:
            f.write("{}")
        container = os.path.join(self.sb.work, "arch1.snap")
        subprocess.run(["tar", "czf", container, "-C", src, "."], check=True)
        tar_ready = os.path.join(self.sb.work, "tar.ready")
        fake_tar = os.path.join(self.sb.work, "fake-tar")
        with open(fake_tar, "w") as f:
            f.write("#!/bin/sh\n: > '%s'\nexec sleep 60\n" % tar_ready)
        self.sb.add_fakebin("tar", fake_tar)

        tasks = self.sb.host_path("/opt/korvanex/var/tasks")
        proc = self.start(["--delete_from_client_defined_storage", '{"a":"local-directory:5@arch1"}',
                           "-T", TASK_ID, "-M", container])
        try:
            kxharness.wait_while_running(proc, lambda: os.path.exists(tar_ready),
                                         "the program ended before it unpacked the container")
            self.assertTrue([n for n in os.listdir(tasks) if n.startswith("kx_unpack.")])
        finally:
            r = kxharness.signal_and_collect(proc)
        self.assertEqual(r.returncode, 17, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertEqual([n for n in os.listdir(tasks) if n.startswith("kx_unpack.")], [])
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.sb.log())


if __name__ == "__main__":
    unittest.main()
