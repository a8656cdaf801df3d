"""A user at a terminal ends a backup of the running VM "web" with the keys
of the terminal, which reach the program's whole process group: Ctrl-C,
Ctrl-Z followed by SIGTERM or Ctrl-C, and Ctrl-\\, at each step of the run.
The work directory and the archive name hold non-ASCII letters, a backslash
followed by x and a blank.

Whatever the step, the run ends with 17, no disk of the VM is left on an
overlay that no Error names, "after" runs whenever "before" started, the
merged overlays are removed and no process of the run is left."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from test_children_groups import SCRIPTS, ChildrenRunMixin  # noqa: E402
from vmcluster import MEDIA, TASK_ID  # noqa: E402

WORK_NAME = "копии a\\xb x"
ARCHIVE = "архив a\\xb x"

# The shutdown's line when it waits for the snapshot command to end.
LETS_THE_SNAPSHOT_END = "The shutdown lets the snapshot command of VM web end on its own"

SEQUENCES = {
    "ctrl-c": [signal.SIGINT],
    "ctrl-z, sigterm": [signal.SIGTSTP, signal.SIGTERM],
    "ctrl-z, ctrl-c": [signal.SIGTSTP, signal.SIGINT],
    "ctrl-\\": [signal.SIGQUIT],
}


class TerminalKeysTest(ChildrenRunMixin, unittest.TestCase):
    def start(self, popen_args=None, **env):
        args = ["-1", "-b", "vm-1", "-d", self.work, "-n", ARCHIVE, "-m", MEDIA, "-T", TASK_ID, "-e", SCRIPTS]
        original = self.sb.popen
        self.sb.popen = lambda _args, **kwargs: original(args, **kwargs)
        try:
            return super(ChildrenRunMixin, self).start(popen_args=popen_args, **env)
        finally:
            self.sb.popen = original

    def hold(self, stage):
        """Sets the stand-ins to hold `stage`; returns the test of its start."""
        marker = self.held = os.path.join(self.sb.work, "held.ready")
        keys = {"guest": {"agent": True, "scripts": {"/opt/guest/hooks.sh": {}}}}
        if stage == "before":
            keys["wait"] = {"guest-exec:before": marker}
        elif stage == "snapshot":
            # The snapshot is made; its virsh then hangs.
            keys["wait_after"] = {"snapshot-create-as": marker}
        elif stage == "merge":
            slow = {"lines": 15, "interval": 0.2}
            keys["progress"] = {"blockcommit:vda": slow, "blockcommit:vdb": slow}
        elif stage == "after":
            keys["wait"] = {"guest-exec:after": marker}
        self.cluster.set_hypervisor(**keys)
        if stage == "data mover":
            return lambda: os.path.exists(self.ready)
        open(self.go, "w").close()
        if stage == "merge":
            return lambda: self.cluster.hypervisor_calls("blockcommit")
        return lambda: os.path.exists(marker)

    def one_run(self, sequence, stage):
        self.work = os.path.join(self.sb.work, WORK_NAME)
        os.makedirs(self.work)
        started = self.hold(stage)
        proc = self.start(popen_args={"process_group": 0})
        kxharness.wait_while_running(proc, started, "the step %s never began" % stage)
        for n, sig in enumerate(SEQUENCES[sequence]):
            if n:
                time.sleep(0.5)
            os.killpg(proc.pid, sig)
        if stage == "snapshot":
            # The hanging snapshot command ends once the shutdown waits for
            # it to end on its own (or the run is over).
            kxharness.holds_within(lambda: proc.poll() is not None or LETS_THE_SNAPSHOT_END in self.sb.log(), 30)
            open(self.held + ".release", "w").close()
        code, out, err = self.finish(proc, bound=kxharness.scaled(30))
        self.assertEqual(code, 17, err[-3000:])
        self.assert_merged_or_named()
        runs = self.guest_runs()
        if ["before"] in runs:
            self.assertIn(["after"], runs, "before ran without after")
        self.assert_nothing_left()

    # Each step with one sequence of keys, every sequence at least once.
    def test_ctrl_backslash_during_before(self):
        self.one_run("ctrl-\\", "before")

    def test_ctrl_c_during_the_snapshot(self):
        self.one_run("ctrl-c", "snapshot")

    def test_ctrl_z_then_sigterm_during_the_data_mover(self):
        self.one_run("ctrl-z, sigterm", "data mover")

    def test_ctrl_z_then_ctrl_c_during_a_merge(self):
        self.one_run("ctrl-z, ctrl-c", "merge")

    def test_ctrl_z_then_sigterm_during_after(self):
        self.one_run("ctrl-z, sigterm", "after")


if __name__ == "__main__":
    unittest.main()
