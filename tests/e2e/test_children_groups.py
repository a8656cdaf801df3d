"""The program alone decides how its children end: a signal to the client's
whole process group reaches only the program (also while a command is
started), the guest gets "after" once "before" was started and only then,
every signal whose default would end the program is a shutdown, a stopped
command is continued before the shutdown waits for it, a snapshot command
that failed proves nothing about the disks, and the data mover ends with a
killed program, whose overlays the next backup names.

The backups are of the running VM "web" (disks vda and vdb) of the
stand-in cluster."""
import os
import random
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from test_run_ends_whole import BackupRunMixin, alive, catches, processes_with  # noqa: E402
from vmcluster import MEDIA, TASK_ID  # noqa: E402

SCRIPT = "/opt/guest/hooks.sh"
SCRIPTS = "script_before_snapshot:%s,script_after_snapshot:%s" % (SCRIPT, SCRIPT)
DEFAULT_SCRIPT = "/opt/korvanex/scripts/aerodisk-vm.sh"


def state_of(pid):
    """The state letter of process `pid` ("T": stopped), or None once gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def descriptors_of(pid):
    """The open descriptors of process `pid`: number -> what it names
    ("/dev/null", "pipe:[...]", "socket:[...]", a path)."""
    found = {}
    directory = "/proc/%d/fd" % pid
    for entry in os.listdir(directory):
        try:
            found[int(entry)] = os.readlink(os.path.join(directory, entry))
        except OSError:
            pass
    return found


def command_name(pid):
    """The command name of process `pid`, or None once gone."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def command_line(pid):
    """The command line of process `pid` as ps shows it (its words), or
    None once gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode(errors="replace").split("\0")[:-1]
    except OSError:
        return None


class ChildrenRunMixin(BackupRunMixin):
    def guest_runs(self, path=SCRIPT):
        """The arguments of the guest's runs of `path`, in order."""
        calls = kxharness.read_records(os.path.join(self.sb.work, "hypervisor.calls"))
        return [c["arg"] for c in calls if c.get("program") == "guest" and c.get("path") == path]

    def run_backup(self, params=None, popen_args=None, **env):
        """Starts the backup of "web" with the module parameters `params`."""
        self.params = params
        return self.start(popen_args=popen_args, **env)

    def start(self, popen_args=None, **env):
        if not getattr(self, "params", None):
            return super().start(popen_args=popen_args, **env)
        # The same run as the mixin's, with the module parameters added.
        original = self.sb.popen

        def popen(args, **kwargs):
            return original(list(args) + ["-e", self.params], **kwargs)

        self.sb.popen = popen
        try:
            return super().start(popen_args=popen_args, **env)
        finally:
            self.sb.popen = original

    def settled_hypervisor(self):
        """Waits until the hypervisor has done all the work it was asked for."""
        self.assertTrue(kxharness.holds_within(lambda: self.cluster.pending_hypervisor_work() == [], 30),
                        "the hypervisor never completed its work")

    def assert_each_overlay_named(self, log):
        """Every disk left on an overlay is named with it in an Error line
        about that disk (not only in the echo of a failed command line)."""
        for key, overlay in self.cluster.overlays_left().items():
            target = key.split("/", 1)[1]
            self.assertRegex(log, r"Error.*disk %s of VM web\b.*%s" % (re.escape(target), re.escape(overlay)),
                             "disk %s runs on an overlay that no Error names" % target)

    def kill_the_snapshot_command(self):
        """Someone else kills the snapshot's virsh."""
        for pid in processes_with(self.cluster.hv_scenario):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if b"snapshot-create-as" in f.read():
                        os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def assert_merged_or_named(self):
        """Every disk is merged, or the log names it with its overlay."""
        left = self.cluster.overlays_left()
        log = self.log()
        for key, overlay in left.items():
            target = key.split("/", 1)[1]
            self.assertRegex(log, r"Error.*disk %s of VM web may (still )?run on the overlay %s"
                             % (re.escape(target), re.escape(overlay)),
                             "disk %s runs on an overlay that no line names" % target)
        if not left:
            self.assert_merged()


class GroupSignalDuringTheSnapshotTest(ChildrenRunMixin, unittest.TestCase):
    """The hypervisor completes the snapshot 3 s after it was asked, as a
    job of its own, whatever becomes of the virsh that asked."""

    def group_signal_during_the_snapshot(self, sig):
        ready = os.path.join(self.sb.work, "snapshot.ready")
        self.cluster.set_hypervisor(complete_later={"snapshot-create-as": {"ready": ready, "seconds": 3}})
        self.cluster.start_hypervisor_daemon()
        open(self.go, "w").close()
        proc = self.start(popen_args={"process_group": 0})
        kxharness.wait_while_running(proc, lambda: os.path.exists(ready), "the snapshot never began")
        os.killpg(proc.pid, sig)
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 17, err[-3000:])
        self.settled_hypervisor()
        self.assert_merged()
        self.assertIn("Blockcommited: vda", self.log())
        self.assertIn("Blockcommited: vdb", self.log())
        self.assert_nothing_left()

    def test_group_sigint(self):
        self.group_signal_during_the_snapshot(signal.SIGINT)

    def test_group_sigterm(self):
        self.group_signal_during_the_snapshot(signal.SIGTERM)

    def test_group_sighup(self):
        self.group_signal_during_the_snapshot(signal.SIGHUP)


class SnapshotCommandKilledTest(ChildrenRunMixin, unittest.TestCase):
    def test_a_killed_snapshot_command_is_followed_until_the_hypervisors_job_ends(self):
        # Someone else kills the snapshot's virsh; the hypervisor completes
        # the snapshot 3 s after it was asked all the same.
        ready = os.path.join(self.sb.work, "snapshot.ready")
        self.cluster.set_hypervisor(complete_later={"snapshot-create-as": {"ready": ready, "seconds": 3}})
        self.cluster.start_hypervisor_daemon()
        open(self.go, "w").close()
        proc = self.start()
        kxharness.wait_while_running(proc, lambda: os.path.exists(ready), "the snapshot never began")
        self.kill_the_snapshot_command()
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 6, err[-3000:])
        self.settled_hypervisor()
        self.assert_merged()
        self.assertNotIn("nothing to merge", self.log())

    def test_a_snapshot_whose_virsh_fails_at_once_is_followed_until_the_hypervisors_job_ends(self):
        # virsh loses its connection and reports the failure at once; the
        # daemon completes the snapshot 3 s after it was asked.
        ready = os.path.join(self.sb.work, "snapshot.ready")
        self.cluster.set_hypervisor(complete_later={"snapshot-create-as": {"ready": ready, "seconds": 3, "exit": 1}})
        self.cluster.start_hypervisor_daemon()
        open(self.go, "w").close()
        proc = self.start()
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 6, err[-3000:])
        self.assertIn("End of file while reading data", self.log())
        self.settled_hypervisor()
        self.assert_merged()
        self.assertNotIn("nothing to merge", self.log())

    def test_a_snapshot_whose_node_cannot_be_reached_for_a_while_is_followed_until_the_job_ends(self):
        # virsh loses its connection, and for 2 s every later virsh fails as
        # well; the daemon completes the snapshot 3 s after it was asked.
        ready = os.path.join(self.sb.work, "snapshot.ready")
        self.cluster.set_hypervisor(complete_later={"snapshot-create-as": {"ready": ready, "seconds": 3, "exit": 1,
                                                                           "down": 2}})
        self.cluster.start_hypervisor_daemon()
        open(self.go, "w").close()
        proc = self.start()
        code, out, err = self.finish(proc, bound=kxharness.scaled(90))
        self.assertEqual(code, 6, err[-3000:])
        self.settled_hypervisor()
        self.assert_merged()
        log = self.log()
        self.assertNotIn("nothing to merge", log)
        self.assertNotIn("may run on the overlay", log)

    def test_the_hypervisors_job_is_read_as_intended_under_the_clients_locale(self):
        # The snapshot's virsh is killed before it asked the daemon for
        # anything: no job runs. The client runs the program with a Russian
        # locale, in which libvirt translates what domjobinfo prints.
        ready = os.path.join(self.sb.work, "snapshot.ready")
        self.cluster.set_hypervisor(wait={"snapshot-create-as": ready})
        open(self.go, "w").close()
        proc = self.start(LC_ALL="ru_RU.UTF-8", LC_MESSAGES="ru_RU.UTF-8")
        kxharness.wait_while_running(proc, lambda: os.path.exists(ready), "the snapshot never began")
        self.kill_the_snapshot_command()
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 6, err[-3000:])
        log = self.log()
        self.assertIn("disk vda does not run on an overlay of this run, nothing to merge", log)
        self.assertIn("disk vdb does not run on an overlay of this run, nothing to merge", log)
        self.assertNotIn("may run on the overlay", log)
        self.assertEqual(self.cluster.overlays_left(), {})


class GuestAfterScriptTest(ChildrenRunMixin, unittest.TestCase):
    def test_before_that_outlives_its_limit_is_followed_by_after(self):
        self.cluster.set_hypervisor(guest={"agent": True, "scripts": {SCRIPT: {"before": {"polls": 1000}}}})
        open(self.go, "w").close()
        proc = self.run_backup(SCRIPTS + ",execution_script_timeout:1")
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 6, err[-3000:])
        self.assertEqual(self.guest_runs(), [["before"], ["after"]])
        self.assertEqual(self.cluster.overlays_left(), {})

    def test_shutdown_while_before_runs_runs_after(self):
        self.cluster.set_hypervisor(guest={"agent": True, "scripts": {SCRIPT: {"before": {"polls": 1000}}}})
        proc = self.run_backup(SCRIPTS + ",execution_script_timeout:1000")
        kxharness.wait_while_running(proc, lambda: self.guest_runs() == [["before"]], "before never started")
        proc.send_signal(signal.SIGTERM)
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 17, err[-3000:])
        self.assertEqual(self.guest_runs(), [["before"], ["after"]])
        self.assertEqual(self.cluster.overlays_left(), {})

    def test_after_of_the_default_script_runs_though_a_probe_would_answer_late(self):
        # The first probe answers at once, any later one after 5 polls, past
        # the probe's one second.
        self.cluster.set_hypervisor(guest={"agent": True, "probe_polls": [0, 5],
                                           "scripts": {DEFAULT_SCRIPT: {}}})
        open(self.go, "w").close()
        proc = self.start()
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 0, err[-3000:])
        self.assertEqual(self.guest_runs(DEFAULT_SCRIPT), [["before"], ["after"]])
        self.assert_merged()

    def test_a_probe_answered_late_runs_no_script_before_nor_after(self):
        # The guest has the default script; its agent answers the first
        # probe after three polls, past the probe's one second, any later one
        # at once.
        self.cluster.set_hypervisor(guest={"agent": True, "probe_polls": [3, 0], "scripts": {DEFAULT_SCRIPT: {}}})
        open(self.go, "w").close()
        proc = self.start()
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 0, err[-3000:])
        self.assertEqual(self.guest_runs(DEFAULT_SCRIPT), [])
        self.assertRegex(self.log(), r"Warning.*did not tell within 1 second whether the guest has the default "
                                     r"script %s; the application's script is not run before the snapshot, nor after it"
                                     % re.escape(DEFAULT_SCRIPT))
        self.assert_merged()

    def test_sigterm_at_the_start_of_after_runs_after(self):
        # The first start of "after" hangs until the shutdown ends it.
        started = os.path.join(self.sb.work, "after.ready")
        self.cluster.set_hypervisor(wait={"guest-exec:after": started},
                                    guest={"agent": True, "scripts": {SCRIPT: {}}})
        proc = self.run_backup(SCRIPTS)
        kxharness.wait_while_running(proc, lambda: os.path.exists(started), "after never started")
        proc.send_signal(signal.SIGTERM)
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 17, err[-3000:])
        self.assertEqual(self.guest_runs(), [["before"], ["after"]])
        self.assert_merged()


class GroupSignalsWhileCommandsStartTest(ChildrenRunMixin, unittest.TestCase):
    """The shutdown starts its commands, "after" the first of them, while
    the client's group keeps getting SIGTERM: `timeout` passes its signal to
    its group as well, and a client may send several."""

    def storm(self, proc, group):
        """Group SIGTERMs one after another until the run ends."""
        while proc.poll() is None:
            try:
                os.killpg(group, signal.SIGTERM)
            except ProcessLookupError:
                return

    def assert_the_run_ended_whole(self, proc):
        code, out, err = self.finish(proc, bound=kxharness.scaled(60))
        self.assertEqual(code, 17, err[-3000:])
        self.assertEqual(self.guest_runs(), [["before"], ["after"]])
        self.assert_merged()
        self.assertIn("Module was terminated.", self.log())
        self.assert_nothing_left()

    def test_timeout_ends_the_run(self):
        self.cluster.set_hypervisor(guest={"agent": True, "scripts": {SCRIPT: {}}})
        command = self.sb.command
        self.sb.command = lambda args, program=kxharness.INSTALLED_PROGRAM: (
            ["timeout", "--preserve-status", "600"] + command(args, program))
        try:
            proc = self.run_backup(SCRIPTS, popen_args={"process_group": 0})
        finally:
            self.sb.command = command
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
        # Its time is up: timeout sends SIGTERM to the program and then to
        # its whole group; the client goes on sending SIGTERM.
        os.kill(proc.pid, signal.SIGALRM)
        self.storm(proc, proc.pid)
        self.assert_the_run_ended_whole(proc)

    def test_group_sigterms_one_after_another(self):
        self.cluster.set_hypervisor(guest={"agent": True, "scripts": {SCRIPT: {}}})
        proc = self.run_backup(SCRIPTS, popen_args={"process_group": 0})
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
        self.storm(proc, proc.pid)
        self.assert_the_run_ended_whole(proc)


class KilledProgramTest(ChildrenRunMixin, unittest.TestCase):
    """kill -9 of the program (a power cut of the client, the OOM killer,
    `timeout -k`) while the VM runs on its overlays and the data mover runs."""

    def kill_during_the_data_mover(self, whole_group):
        for path in (self.ready, self.kxfd_calls):
            if os.path.exists(path):
                os.remove(path)
        proc = self.run_backup(SCRIPTS, popen_args={"process_group": 0})
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
        if whole_group:
            os.killpg(proc.pid, signal.SIGKILL)
        else:
            proc.kill()
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, -signal.SIGKILL)

    def kill_and_check_nothing_is_left(self, proc, what):
        """kill -9 of the program; then nothing of its children may run on
        (`what` names the process that outlived it in a failure)."""
        proc.kill()
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, -signal.SIGKILL)
        self.assertTrue(kxharness.holds_within(lambda: processes_with(self.cluster.hv_scenario) == [], 10),
                        "%s outlived the program" % what)

    def test_the_data_mover_ends_with_the_program(self):
        self.cluster.set_hypervisor(guest={"agent": True, "scripts": {SCRIPT: {}}})
        for whole_group in (False, True):
            with self.subTest(whole_group=whole_group):
                self.work = os.path.join(self.sb.work, "killed-%s" % whole_group)
                os.makedirs(self.work)
                self.kill_during_the_data_mover(whole_group)
                self.assertTrue(kxharness.holds_within(lambda: processes_with(self.cluster.hv_scenario) == [], 10),
                                "the data mover outlived the program")
                # It was ended as the program would have ended it.
                self.assertIn("TERM", kxharness.kxfd_signals(self.kxfd_calls))
                # The next case needs the VM on its images again.
                os.remove(self.cluster.hv_scenario + ".state")

    def test_the_data_mover_ends_with_a_program_killed_during_its_shutdown(self):
        # `timeout -k`, or a kill -9 after a SIGTERM: the shutdown has sent
        # the group its SIGTERM and gives it a second before its SIGKILL,
        # and the program is killed meanwhile. A data mover that ignores
        # SIGTERM is then ended by the watcher of its group alone, which
        # must outlive that SIGTERM as it outlives the kernel's SIGHUP.
        self.cluster.set_hypervisor(guest={"agent": True, "scripts": {SCRIPT: {}}})
        proc = self.run_backup(SCRIPTS, popen_args={"process_group": 0}, KXFD_IGNORE="TERM")
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
        kxharness.wait_until(proc, lambda: [pid for pid in processes_with(self.cluster.hv_scenario)
                                            if command_name(pid) == "kx_group_watch"], "a watcher of the group")
        watchers = [pid for pid in processes_with(self.cluster.hv_scenario) if command_name(pid) == "kx_group_watch"]
        self.assertEqual(len(watchers), 1)
        proc.send_signal(signal.SIGTERM)
        # The kill comes at once when the shutdown's SIGTERM has ended the
        # watcher, else half a second into the shutdown's grace (a second,
        # not scaled: the kill must come before the shutdown's SIGKILL).
        until = time.monotonic() + 0.5
        while state_of(watchers[0]) not in (None, "Z") and time.monotonic() < until:
            time.sleep(0.005)
        self.kill_and_check_nothing_is_left(proc, "the data mover")

    def test_a_helper_left_by_the_data_mover_ends_with_a_program_killed_meanwhile(self):
        # The data mover has ended and left a helper on its output, which the
        # program reads on for a few seconds; the program is killed in that
        # while. The helper, in the data mover's group, ends with it.
        open(self.go, "w").close()
        proc = self.run_backup(popen_args={"process_group": 0}, KXFD_LEAVE_ON_OUTPUT="600")

        def only_the_helper_is_left():
            run = processes_with(self.cluster.hv_scenario)
            words = [command_line(pid) or [""] for pid in run]
            return ["sleep", "600"] in words and not [w for w in words if w[0] in ("sh", "python3")]

        kxharness.wait_until(proc, only_the_helper_is_left, "the data mover's end, with its helper left")
        self.kill_and_check_nothing_is_left(proc, "the data mover's helper")

    def test_the_clients_streams_end_with_the_program_while_a_command_runs(self):
        # The snapshot's virsh runs on for a long while; the program is
        # killed meanwhile. The client reads both streams to their end, as
        # most do: no command may hold them open.
        ready = os.path.join(self.sb.work, "snapshot.ready")
        self.cluster.set_hypervisor(wait={"snapshot-create-as": ready}, wait_seconds=kxharness.scaled(20))
        proc = self.start()
        kxharness.wait_while_running(proc, lambda: os.path.exists(ready), "the snapshot never began")
        # The shell and the virsh that it started.
        commands = [pid for pid in processes_with(self.cluster.hv_scenario) if b"snapshot-create-as" in
                    open("/proc/%d/cmdline" % pid, "rb").read()]
        self.assertTrue(commands)
        proc.kill()
        # Both streams end at once, long before the command would have.
        for reader in self.readers:
            reader.join(kxharness.scaled(3))
        self.assertEqual([reader.is_alive() for reader in self.readers], [False, False],
                         "a stream of the client stays open while the command runs")
        self.assertEqual(proc.wait(), -signal.SIGKILL)
        for pid in commands:
            # Each has what was made for it and nothing else of the
            # program's (no socket of the REST connection, no other pipe):
            # it reads /dev/null, writes its output and errors on the
            # capture pipe.
            descriptors = descriptors_of(pid)
            self.assertTrue(descriptors.get(0, "").endswith("/dev/null"), descriptors)
            self.assertTrue(descriptors.get(1, "").startswith("pipe:"), descriptors)
            self.assertEqual(set(descriptors.values()), {descriptors[0], descriptors[1]}, descriptors)
        self.assertTrue(any(alive(pid) for pid in commands), "the test needs the command running on")

    def test_a_data_mover_paused_by_the_client_ends_with_the_program(self):
        # Ctrl-Z pauses the data mover; then the program is killed. The
        # kernel sends the now orphaned group SIGHUP and SIGCONT, while the
        # group's watcher ends the group: SIGTERM, then SIGKILL a second
        # later. A data mover that ignores SIGHUP and SIGTERM is ended only
        # by that SIGKILL, so the watcher must outlive the SIGHUP.
        self.cluster.set_hypervisor(guest={"agent": True, "scripts": {SCRIPT: {}}})
        proc = self.run_backup(SCRIPTS, popen_args={"process_group": 0}, KXFD_IGNORE="HUP TERM")
        kxharness.wait_until(proc, lambda: os.path.exists(self.ready), "the data mover runs")
        proc.send_signal(signal.SIGTSTP)
        kxharness.wait_until(proc, lambda: any(state_of(pid) == "T" for pid in
                                               processes_with(self.cluster.hv_scenario)),
                             "the data mover is paused", bound=10)
        # The watcher is held too, so that the kernel's SIGHUP surely comes
        # before the watcher sees the program's end (the SIGCONT behind it
        # lets the watcher go on).
        watchers = [pid for pid in processes_with(self.cluster.hv_scenario) if command_name(pid) == "kx_group_watch"]
        self.assertEqual(len(watchers), 1)
        os.kill(watchers[0], signal.SIGSTOP)
        self.kill_and_check_nothing_is_left(proc, "the paused data mover")

    def test_the_watcher_shows_in_ps_as_what_it_is(self):
        # Beside the data mover stands the watcher of its group: ps names it
        # for what it is, and no second process shows the run's command
        # line, which an administrator would read as a second backup.
        proc = self.run_backup()
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
        kxharness.wait_until(proc, lambda: [pid for pid in processes_with(self.cluster.hv_scenario)
                                            if command_name(pid) == "kx_group_watch"], "a watcher of the group")
        run = processes_with(self.cluster.hv_scenario)
        watchers = [pid for pid in run if command_name(pid) == "kx_group_watch"]
        self.assertEqual(len(watchers), 1)
        self.assertEqual(command_line(watchers[0]), ["kx_group_watch"])
        self.assertEqual([pid for pid in run if command_line(pid) == command_line(proc.pid)], [proc.pid])
        open(self.go, "w").close()
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 0, err[-3000:])
        self.assert_nothing_left()

    def test_the_next_backup_names_every_overlay_and_starts_nothing(self):
        self.cluster.set_hypervisor(guest={"agent": True, "scripts": {SCRIPT: {}}})
        self.kill_during_the_data_mover(whole_group=False)
        left = self.cluster.overlays_left()
        self.assertEqual(sorted(left), ["web/vda", "web/vdb"])
        log_before = len(self.log())
        guest_before = len(self.guest_runs())
        snapshots_before = len(self.cluster.hypervisor_calls("snapshot-create-as"))

        self.work = os.path.join(self.sb.work, "next")
        os.makedirs(self.work)
        open(self.go, "w").close()
        proc = self.run_backup(SCRIPTS)
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 6, err[-3000:])
        log = self.log()[log_before:]
        for disk in ("web-root", "web-data"):
            line = re.search(r"Error.*disk '%s' \(pool1/%s\) is not in the block-device list of VM web.*"
                             % (disk, disk), log)
            self.assertIsNotNone(line, "disk %s is not named: %s" % (disk, log[-3000:]))
            for overlay in left.values():
                self.assertIn(overlay, line.group(0))
            self.assertIn("overlays that an earlier backup made and did not merge back", line.group(0))
        self.assertNotIn("not a disk of the VM in vAIR", log)
        # Nothing was started: no guest script, no snapshot, and the VM runs
        # on the same overlays.
        self.assertEqual(self.guest_runs()[guest_before:], [])
        self.assertEqual(len(self.cluster.hypervisor_calls("snapshot-create-as")), snapshots_before)
        self.assertEqual(self.cluster.overlays_left(), left)


class SignalsWhoseDefaultEndsTheProgramTest(ChildrenRunMixin, unittest.TestCase):
    def test_each_is_a_shutdown_during_the_data_mover(self):
        self.cluster.set_hypervisor(guest={"agent": True, "scripts": {SCRIPT: {}}})
        for sig in (signal.SIGUSR1, signal.SIGALRM, signal.SIGRTMIN + 2):
            with self.subTest(signal=int(sig)):
                self.work = os.path.join(self.sb.work, "signal-%d" % sig)
                os.makedirs(self.work)
                for path in (self.ready, self.kxfd_calls):
                    if os.path.exists(path):
                        os.remove(path)
                guest_before = len(self.guest_runs())
                proc = self.run_backup(SCRIPTS)
                kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
                proc.send_signal(sig)
                code, out, err = self.finish(proc, bound=kxharness.scaled(30))
                self.assertEqual(code, 17, err[-3000:])
                self.assertIn("TERM", kxharness.kxfd_signals(self.kxfd_calls))
                self.assert_merged()
                self.assertEqual(self.guest_runs()[guest_before:], [["before"], ["after"]])
                self.assertIn("Module was terminated. PID: %d" % proc.pid, self.log())
                self.assert_nothing_left()


class SigquitTest(ChildrenRunMixin, unittest.TestCase):
    def test_sigquit_during_the_data_mover_is_a_shutdown(self):
        proc = self.start()
        kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the data mover never ran")
        proc.send_signal(signal.SIGQUIT)
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 17, err[-3000:])
        self.assert_merged()
        self.assertIn("Module was terminated. PID: %d" % proc.pid, self.log())
        self.assert_nothing_left()


class PausedMergeTest(ChildrenRunMixin, unittest.TestCase):
    def test_ctrl_z_to_the_group_during_a_merge_then_sigterm_merges_at_once(self):
        slow = {"lines": 10, "interval": 0.2}
        self.cluster.set_hypervisor(progress={"blockcommit:vda": slow, "blockcommit:vdb": slow})
        open(self.go, "w").close()
        proc = self.start(popen_args={"process_group": 0})
        kxharness.wait_while_running(proc, lambda: self.cluster.hypervisor_calls("blockcommit"),
                                     "the merge never began")
        os.killpg(proc.pid, signal.SIGTSTP)
        time.sleep(0.5)
        os.killpg(proc.pid, signal.SIGTERM)
        # Far less than the shutdown's deadline of two minutes.
        code, out, err = self.finish(proc, bound=kxharness.scaled(15))
        self.assertEqual(code, 17, err[-3000:])
        self.assert_merged()
        self.assert_nothing_left()


class SignalStormTest(ChildrenRunMixin, unittest.TestCase):
    """A few backups with guest scripts, each under a short storm of random
    signals to the program and to its whole group."""

    SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGTSTP, signal.SIGCONT,
               signal.SIGPIPE, signal.SIGUSR1, signal.SIGALRM)

    def test_no_vm_on_an_unnamed_overlay_no_guest_without_after_no_process_left(self):
        rng = random.Random(int(os.environ.get("KX_STORM_SEED", "41")))
        self.cluster.set_hypervisor(guest={"agent": True, "scripts": {SCRIPT: {"before": {"polls": 2},
                                                                               "after": {"polls": 1}}}})
        open(self.go, "w").close()
        log_so_far = 0
        for n in range(4):
            with self.subTest(backup=n):
                self.work = os.path.join(self.sb.work, "storm-%d" % n)
                os.makedirs(self.work)
                guest_before = len(self.guest_runs())
                proc = self.run_backup(SCRIPTS, popen_args={"process_group": 0})
                # The storm begins once the program (not the sandbox before it) runs.
                kxharness.wait_until(proc, lambda: catches(proc.pid, signal.SIGTERM), "the program never ran")
                for _ in range(rng.randint(1, 5)):
                    time.sleep(rng.uniform(0.0, 0.6))
                    sig = rng.choice(self.SIGNALS)
                    try:
                        if rng.random() < 0.5:
                            os.killpg(proc.pid, sig)
                        else:
                            proc.send_signal(sig)
                    except ProcessLookupError:
                        break
                # A pause ends; then the run is ended, should it still run.
                time.sleep(0.2)
                try:
                    os.killpg(proc.pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
                if not kxharness.ended_within(proc, 10):
                    proc.send_signal(signal.SIGTERM)
                    proc.send_signal(signal.SIGCONT)
                code, out, err = self.finish(proc, bound=kxharness.scaled(60))
                self.assertIn(code, (0, 6, 17), err[-3000:])
                log = self.log()[log_so_far:]
                log_so_far += len(log)
                runs = self.guest_runs()[guest_before:]
                if ["before"] in runs:
                    self.assertIn(["after"], runs, "before ran without after")
                left = self.cluster.overlays_left()
                self.assert_each_overlay_named(log)
                self.assert_nothing_left()
                if left:
                    # The next backup needs the VM on its images.
                    break


if __name__ == "__main__":
    unittest.main()
