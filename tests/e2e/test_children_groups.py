"""The program alone decides how its children end: a signal to the client's
whole process group reaches only the program, the guest always gets "after"
once "before" was started, SIGQUIT is a shutdown, and a stopped command is
continued before the shutdown waits for it.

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
from test_run_ends_whole import BackupRunMixin, catches, processes_with  # noqa: E402
from vmcluster import MEDIA, TASK_ID  # noqa: E402

SCRIPT = "/opt/guest/hooks.sh"
SCRIPTS = "script_before_snapshot:%s,script_after_snapshot:%s" % (SCRIPT, SCRIPT)
DEFAULT_SCRIPT = "/opt/korvanex/scripts/aerodisk-vm.sh"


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
        for pid in processes_with(self.cluster.hv_scenario):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if b"snapshot-create-as" in f.read():
                        os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 6, err[-3000:])
        self.settled_hypervisor()
        self.assert_merged()
        self.assertNotIn("nothing to merge", self.log())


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
               signal.SIGPIPE)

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
                if ["before"] in runs and ["after"] not in runs:
                    self.assertIn("The guest script after the snapshot failed", log)
                left = self.cluster.overlays_left()
                for key, overlay in left.items():
                    self.assertIn(overlay, log, "disk %s runs on an overlay that no line names" % key)
                self.assert_nothing_left()
                if left:
                    # The next backup needs the VM on its images.
                    break


if __name__ == "__main__":
    unittest.main()
