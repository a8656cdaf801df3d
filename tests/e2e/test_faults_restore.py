"""Faults during the last run of a restore, which deploys the backed-up VM
into vAIR, run in the sandbox against the stand-in cluster of vmcluster.py.

After each fault: the exit code of the restore road, no disk of the failed
restore left in vAIR or in the pool, no VM created, the restore directory
gone while the client's directory stays, and the record free for the next
run, which restores the VM with the bytes that were backed up.
"""
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, POOL_ROOT, TASK_ID, BackedUpClusterMixin  # noqa: E402

RECORD = "12"
BUSY = "is busy by another process!"
CREATE_DISK = ("POST", "/api/v2/volumes/create/")
CREATE_VM = ("POST", "/api/v2/virtual-machines/create/")
PRELOAD = os.environ.get("KX_PROGRAM_PRELOAD")


class RestoreFaultsFixture(kxharness.SandboxTestCase):
    """The stand-in cluster with "web" backed up, and the promises that every
    case checks. The cases come in several test classes, so that they can
    run side by side."""

    # Whether the program's one-second polls last a millisecond (with the
    # preload library, when it is built): only in classes whose runs no
    # signal ends, as the shutdown's deadline would be shortened as well.
    shortened_sleeps = False

    def setUp(self):
        super().setUp()
        self.sb.add_fakebin("cp", os.path.join(kxharness.STANDINS, "fake_cp"))
        self.cp_record = os.path.join(self.sb.work, "cp.calls")
        self.ready = os.path.join(self.sb.work, "cp.ready")

    def fresh(self):
        """A new sandbox for the next case of a table."""
        self.sb.cleanup()
        self.setUp()

    def backed_up(self, replies=()):
        """The stand-in cluster, a full backup of "web", the restore's base
        directory, and the volumes and VMs before the restore."""
        BackedUpClusterMixin.backed_up(self, replies)
        self.volumes_before = sorted(v["id"] for v in self.cluster.vair.state.volumes["rdfs"])
        self.vms_before = sorted(vm["id"] for vm in self.cluster.vair.state.vms)
        self.pool_before = sorted(os.listdir(self.sb.host_path(POOL_ROOT)))
        self.runs = 0

    def restore_args(self):
        # The client hands over a copy of the snapshot container for each
        # run; the program removes the one it was given.
        self.runs += 1
        given = os.path.join(self.sb.work, "given-%d.snap" % self.runs)
        shutil.copy2(self.snapshot, given)
        return ["-r", RECORD, "-M", given, "-m", MEDIA, "-T", TASK_ID, "-d", self.base, "-e", "last:true"]

    def env(self, **cp):
        env = {"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario, "KX_FAKE_CP_RECORD": self.cp_record}
        env.update({k: str(v) for k, v in cp.items()})
        if self.shortened_sleeps and PRELOAD:
            env.update({"LD_PRELOAD": PRELOAD, "KX_SLEEP_DIVISOR": "1000"})
        return env

    def restore(self, **cp):
        return self.sb.run(self.restore_args(), env=self.env(**cp))

    def assert_nothing_left(self, r):
        """No disk or VM of the failed restore in vAIR, no new file in the
        pool, no restore directory, and the client's directory still there."""
        out = r.stdout[-3000:] + r.stderr[-3000:]
        state = self.cluster.vair.state
        self.assertEqual(sorted(v["id"] for v in state.volumes["rdfs"]), self.volumes_before, out)
        self.assertEqual(sorted(os.listdir(self.sb.host_path(POOL_ROOT))), self.pool_before, out)
        self.assertEqual(sorted(vm["id"] for vm in state.vms), self.vms_before, out)
        self.assertTrue(os.path.isdir(self.base))
        self.assertFalse(os.path.exists(os.path.join(self.base, RECORD + ".rest")), out)

    def assert_next_restore(self):
        """The record is free for the next run, which deploys the VM with
        the disks as they were backed up."""
        self.cluster.vair.state.replies = []
        r = self.restore()
        self.assertNotIn(BUSY, r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        for disk in ("web-root", "web-data"):
            self.assertEqual(self.cluster.pool_file(disk + "_2"), self.cluster.images[disk], disk)
        names = [vm["name"] for vm in self.cluster.vair.state.vms]
        self.assertIn("web_2", names)


class RestoreDeploymentFaultsTest(RestoreFaultsFixture, unittest.TestCase):
    shortened_sleeps = True

    def test_deployment_faults(self):
        refused = {"status": 500, "json": {"status": "error", "detail": "Internal server error"}}
        forbidden = {"status": 403, "json": {"detail": "You do not have permission to perform this action."}}
        # name, vAIR override, fake cp switches, Error text, VM creation asked
        cases = [
            ("creation of the second disk refused", dict(refused, method=CREATE_DISK[0], path=CREATE_DISK[1],
                                                          skip=1, times=1),
             {}, "Can't create disk: web-data_2 in the pool: pool1", False),
            ("copy of the second disk fails", None, {"KX_FAKE_CP_FAIL": 2}, "Can't copy file: ", False),
            ("VM creation refused with 403", dict(forbidden, method=CREATE_VM[0], path=CREATE_VM[1], times=1),
             {}, "Can't deploy VM", True),
        ]
        for name, override, cp, error, vm_asked in cases:
            with self.subTest(name):
                self.fresh()
                self.backed_up(replies=[override] if override else [])
                r = self.restore(**cp)
                self.assertEqual(r.returncode, 7, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertIn(error, r.stderr)
                self.assertEqual(bool(self.cluster.requests(*CREATE_VM)), vm_asked)
                self.assertEqual([json.loads(q["body"])["name"] for q in self.cluster.requests(*CREATE_DISK)],
                                 ["web-root_2", "web-data_2"])
                self.assert_nothing_left(r)
                self.assert_next_restore()


class RestoreOwnershipTest(RestoreFaultsFixture, unittest.TestCase):
    shortened_sleeps = True

    def test_server_error_after_the_vm_was_made_keeps_the_disks(self):
        # vAIR makes the VM, but the answer that reaches the run is a server
        # error (vAIR's own, or its gateway's that gave up waiting): the VM
        # may exist with the disks, so none is deleted and all are named.
        made = {"method": CREATE_VM[0], "path": CREATE_VM[1], "times": 1, "handled": True}
        cases = [("500", dict(made, status=500, json={"status": "error", "detail": "Internal server error"})),
                 ("504", dict(made, status=504, text="<html><body>504 Gateway Time-out</body></html>"))]
        for name, override in cases:
            with self.subTest(name):
                self.fresh()
                self.backed_up(replies=[override])
                r = self.restore()
                self.assertEqual(r.returncode, 7, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertIn("got unexpected http code: " + name, r.stderr)
                self.assertIn("the disks stay in Aerodisk VAIR: they belong to the VM 'web_2' that Aerodisk VAIR "
                              "was asked to create with them: 'web-root_2' (ID: 'vol-1'), "
                              "'web-data_2' (ID: 'vol-3')", r.stderr)
                self.assertEqual(self.cluster.requests("POST", "/api/v2/volumes/delete/"), [])
                self.assertIn("web_2", [vm["name"] for vm in self.cluster.vair.state.vms])
                for disk in ("web-root", "web-data"):
                    self.assertEqual(self.cluster.pool_file(disk + "_2"), self.cluster.images[disk], disk)
                self.assertFalse(os.path.exists(os.path.join(self.base, RECORD + ".rest")))


class RestoreSigtermDuringADiskRequestTest(RestoreFaultsFixture, unittest.TestCase):
    def test_sigterm_while_a_disk_creation_request_is_held(self):
        # vAIR holds the request that creates the second disk: the run cannot
        # know whether the volume will be made. The first disk (vol-1) is
        # deleted; the second is named, and it does appear later.
        held = {"method": CREATE_DISK[0], "path": CREATE_DISK[1], "skip": 1, "times": 1, "hold": "second"}
        self.backed_up(replies=[held])
        self.addCleanup(self.cluster.vair.state.release, "second")
        proc = self.sb.popen(self.restore_args(), env=self.env())
        try:
            kxharness.wait_while_running(proc, lambda: len(self.cluster.requests(*CREATE_DISK)) == 2,
                                         "the program ended before it asked for the second disk")
        finally:
            r = kxharness.signal_and_collect(proc)
        self.assertEqual(r.returncode, 17, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertIn("the disk 'web-data_2' is not deleted: its creation was not confirmed", r.stderr)
        deleted = [json.loads(q["body"])["id"] for q in self.cluster.requests("POST", "/api/v2/volumes/delete/")]
        self.assertEqual(deleted, ["vol-1"])
        self.assertEqual(self.cluster.requests(*CREATE_VM), [])

        def listed():
            with self.cluster.vair.state.lock:
                return [v["name"] for v in self.cluster.vair.state.volumes["rdfs"]]

        # Released, the request goes on: the volume that the run named
        # appears.
        self.cluster.vair.state.release("second")
        kxharness.holds_within(lambda: "web-data_2" in listed(), 60)
        self.assertIn("web-data_2", listed())


class RestoreSigtermLaterInTheDeploymentTest(RestoreFaultsFixture, unittest.TestCase):
    def test_sigterm_during_the_copy(self):
        # The signal comes while the first or the second image is copied.
        for copy in (1, 2):
            with self.subTest(copy=copy):
                self.fresh()
                self.backed_up()
                proc = self.sb.popen(self.restore_args(),
                                     env=self.env(KX_FAKE_CP_HANG=copy, KX_FAKE_CP_READY=self.ready))
                try:
                    kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready),
                                                 "the program ended before the copy")
                finally:
                    r = kxharness.signal_and_collect(proc)
                self.assertEqual(r.returncode, 17, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertIn("Module was terminated. PID: %d" % proc.pid, self.sb.read(kxharness.LOG_FILE))
                self.assertEqual(self.cluster.requests(*CREATE_VM), [])
                self.assert_nothing_left(r)
                self.assert_next_restore()

    def test_sigterm_while_a_disk_task_runs_deletes_only_the_confirmed_disk(self):
        # The first disk's task completed (vol-1); the second disk's task
        # (task-4, for vol-3) is still running when the signal comes, so that
        # disk is not known to be this run's: it is named, not deleted.
        self.backed_up()
        self.cluster.vair.state.tasks["task-4"] = [0]
        proc = self.sb.popen(self.restore_args(), env=self.env())
        try:
            kxharness.wait_while_running(proc, lambda: self.cluster.requests("GET", "/api/v2/task/task-4/"),
                                         "the program ended before it followed the second disk's task")
        finally:
            r = kxharness.signal_and_collect(proc)
        self.assertEqual(r.returncode, 17, r.stdout[-3000:] + r.stderr[-3000:])
        log = self.sb.read(kxharness.LOG_FILE)
        self.assertIn("the disk 'web-data_2', ID: 'vol-3' is not deleted", log)
        deleted = [json.loads(q["body"])["id"] for q in self.cluster.requests("POST", "/api/v2/volumes/delete/")]
        self.assertEqual(deleted, ["vol-1"])
        self.assertIn("vol-3", [v["id"] for v in self.cluster.vair.state.volumes["rdfs"]])
        self.assertEqual(self.cluster.requests(*CREATE_VM), [])
        self.assertEqual(os.listdir(self.base), [])

    def test_sigterm_while_the_vm_task_is_followed_keeps_the_disks(self):
        # vAIR has accepted the VM with the two new disks (the fake's
        # objects: vol-1, vol-3, then the VM's task-6, which keeps running).
        # A shutdown now must leave the disks to the VM.
        self.backed_up()
        self.cluster.vair.state.tasks["task-6"] = [0]
        proc = self.sb.popen(self.restore_args(), env=self.env())
        try:
            kxharness.wait_while_running(proc, lambda: self.cluster.requests("GET", "/api/v2/task/task-6/"),
                                         "the program ended before it followed the VM task")
        finally:
            r = kxharness.signal_and_collect(proc)
        self.assertEqual(r.returncode, 17, r.stdout[-3000:] + r.stderr[-3000:])
        log = self.sb.read(kxharness.LOG_FILE)
        self.assertIn("Module was terminated. PID: %d" % proc.pid, log)
        self.assertIn("the disks stay in Aerodisk VAIR: they belong to the VM 'web_2' that Aerodisk VAIR was "
                      "asked to create with them: 'web-root_2' (ID: 'vol-1'), 'web-data_2' (ID: 'vol-3')", log)

        self.assertEqual(self.cluster.requests("POST", "/api/v2/volumes/delete/"), [])
        self.assertIn("web_2", [vm["name"] for vm in self.cluster.vair.state.vms])
        for disk in ("web-root", "web-data"):
            self.assertEqual(self.cluster.pool_file(disk + "_2"), self.cluster.images[disk], disk)
        self.assertEqual(os.listdir(self.base), [])


if __name__ == "__main__":
    unittest.main()
