"""Replies of vAIR read as they are during the last run of a restore, in the
sandbox against the stand-in cluster of vmcluster.py: a list without its
array is a failed request, names are compared as their own text, a deletion
counts only with its success status, and the run's volume is the one new id
of its name once its creation task is over.
"""
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, POOL_ROOT, TASK_ID, BackedUpClusterMixin, VmCluster  # noqa: E402

RECORD = "12"
CREATE_DISK = ("POST", "/api/v2/volumes/create/")
DELETE_DISK = ("POST", "/api/v2/volumes/delete/")
CREATE_VM = ("POST", "/api/v2/virtual-machines/create/")
VOLUMES = "/api/v2/volumes/"
FORBIDDEN = {"method": CREATE_VM[0], "path": CREATE_VM[1], "times": 1, "status": 403,
             "json": {"detail": "You do not have permission to perform this action."}}


class _RestoreRun(BackedUpClusterMixin):
    """A backed-up cluster and the last run of a restore of it."""

    def setUp(self):
        super().setUp()
        self.sb.add_fakebin("cp", os.path.join(kxharness.STANDINS, "fake_cp"))
        self.cp_record = os.path.join(self.sb.work, "cp.calls")
        self.ready = os.path.join(self.sb.work, "cp.ready")
        self.runs = 0

    def fresh(self):
        """A new sandbox for the next case of a table."""
        self.sb.cleanup()
        self.setUp()

    def volume_ids(self):
        with self.cluster.vair.state.lock:
            return sorted(v["id"] for v in self.cluster.vair.state.volumes["rdfs"])

    def restore_args(self):
        self.runs += 1
        given = os.path.join(self.sb.work, "given-%d.snap" % self.runs)
        shutil.copy2(self.snapshot, given)
        return ["-r", RECORD, "-M", given, "-m", MEDIA, "-T", TASK_ID, "-d", self.base, "-e", "last:true"]

    def env(self, **cp):
        env = {"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario, "KX_FAKE_CP_RECORD": self.cp_record}
        env.update({k: str(v) for k, v in cp.items()})
        return env

    def restore(self, replies=(), **cp):
        """The restore with `replies` as the fake's overrides from now on
        (the backup before it went without)."""
        self.cluster.vair.state.replies = [dict(reply) for reply in replies]
        return self.sb.run(self.restore_args(), env=self.env(**cp))

    def created_disk_names(self):
        return [json.loads(q["body"])["name"] for q in self.cluster.requests(*CREATE_DISK)]

    def deleted_ids(self):
        return [json.loads(q["body"])["id"] for q in self.cluster.requests(*DELETE_DISK)]


class RestoreListRepliesTest(_RestoreRun, kxharness.SandboxTestCase, unittest.TestCase):
    """A list answered without its array fails the restore; names from vAIR
    are their own text."""

    def test_volume_list_without_its_array_is_no_free_name(self):
        # The free-name check of the first RDFS disk (web-root, which is the
        # live disk of the VM "web") gets a 200 answer without "data". Read
        # as "no volume of this name", the run would create a second
        # web-root and copy the backup into the pool's file of that name.
        for body in ({"status": "error", "detail": "storage backend unavailable"}, {"detail": "ok"}):
            with self.subTest(body=body):
                self.fresh()
                self.backed_up()
                live = b"the live disk, written after the backup\n" * 100
                with open(os.path.join(self.sb.host_path(POOL_ROOT), "web-root"), "wb") as f:
                    f.write(live)
                volumes = self.volume_ids()
                r = self.restore([{"method": "GET", "path": VOLUMES, "times": 1, "json": body}])
                out = r.stdout[-3000:] + r.stderr[-3000:]
                self.assertEqual(r.returncode, 7, out)
                self.assertIn("bool curlAPI::disk_exists_by_name(disk_to_create&, bool&): the reply to GET "
                              "/api/v2/volumes/ holds no 'data' member", r.stderr)
                self.assertEqual(self.created_disk_names(), [], out)
                self.assertEqual(self.cluster.pool_file("web-root"), live)
                self.assertEqual(self.volume_ids(), volumes, out)
                self.assertEqual(self.cluster.requests(*CREATE_VM), [])

    def test_vm_or_template_list_without_its_array_is_no_free_name(self):
        # The VM "web" exists: a list answered without "data" must not make
        # its name look free. The disks the run made are deleted again.
        cases = [("/api/v2/virtual-machines/", "VM"), ("/api/v2/virtual-machines-templates/", "VM template")]
        for path, kind in cases:
            with self.subTest(path=path):
                self.fresh()
                self.backed_up()
                volumes = self.volume_ids()
                r = self.restore([{"method": "GET", "path": path, "times": 1, "json": {"detail": "ok"}}])
                out = r.stdout[-3000:] + r.stderr[-3000:]
                self.assertEqual(r.returncode, 7, out)
                self.assertIn("int curlAPI::get_free_instance_name(std::string&): the reply to GET %s holds no "
                              "'data' member" % path, r.stderr)
                self.assertEqual(self.cluster.requests(*CREATE_VM), [], out)
                self.assertEqual(self.created_disk_names(), ["web-root_2", "web-data_2"])
                self.assertEqual(self.deleted_ids(), ["vol-1", "vol-3"])
                self.assertEqual(self.volume_ids(), volumes, out)

    def test_vm_name_with_quotes_and_backslash_is_compared_as_itself(self):
        # The backed-up VM is called  tv "four" \ q  and still exists: the
        # restored one is  tv "four" \ q_2 , found listed at once.
        name = 'tv "four" \\ q'
        self.cluster_renamed_web(name)
        r = self.restore()
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 0, out)
        asked = [json.loads(q["body"])["name"] for q in self.cluster.requests(*CREATE_VM)]
        self.assertEqual(asked, [name + "_2"], out)
        self.assertEqual(sorted(vm["name"] for vm in self.cluster.vair.state.vms),
                         sorted(["db", name, name + "_2"]))
        self.assertNotIn("is not listed in Aerodisk VAIR yet", self.sb.read(kxharness.LOG_FILE))
        for disk in ("web-root", "web-data"):
            self.assertEqual(self.cluster.pool_file(disk + "_2"), self.cluster.images[disk], disk)

    def cluster_renamed_web(self, name):
        """backed_up(), with the VM "web" called `name` in vAIR and in the
        hypervisor before its backup."""
        self.cluster = VmCluster(self.sb, vair_extra={"replies": []})
        self.addCleanup(self.cluster.stop)
        with self.cluster.vair.state.lock:
            for vm in self.cluster.vair.state.vms:
                if vm["name"] == "web":
                    vm["name"] = name
        with open(self.cluster.hv_scenario) as f:
            hv = json.load(f)
        for domain in hv["domains"]:
            if domain["name"] == "web":
                domain["name"] = name
        with open(self.cluster.hv_scenario, "w") as f:
            json.dump(hv, f)
        work = os.path.join(self.sb.work, "backup")
        r = self.cluster.backup("vm-1", "arch1", work)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.snapshot = os.path.join(work, "arch1.snap")
        self.base = os.path.join(self.sb.work, "restore")
        os.makedirs(self.base)


class RestoreVolumeOwnershipTest(_RestoreRun, kxharness.SandboxTestCase, unittest.TestCase):
    """Which volume is the run's, and when a deletion is done."""

    def test_deletion_without_a_status_is_not_done(self):
        # vAIR refuses the VM; the deletions of the run's two disks are
        # answered 200 without a status. Nothing says they are gone: each
        # disk is named as possibly remaining.
        unconfirmed = {"method": DELETE_DISK[0], "path": DELETE_DISK[1], "json": {"detail": "ok"}}
        self.backed_up()
        r = self.restore([FORBIDDEN, unconfirmed])
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 7, out)
        self.assertEqual(self.deleted_ids(), ["vol-1", "vol-3"], out)
        for disk in ("'web-root_2' (ID: 'vol-1')", "'web-data_2' (ID: 'vol-3')"):
            self.assertIn("deployment: the disk %s may remain in Aerodisk VAIR: its deletion was not confirmed"
                          % disk, r.stderr)

    def test_deletion_without_a_status_after_a_shutdown_is_not_done(self):
        # The same answers to the clean-up process of a shutdown that comes
        # while the second image is copied: both disks are named.
        unconfirmed = {"method": DELETE_DISK[0], "path": DELETE_DISK[1], "json": {"detail": "ok"}}
        self.backed_up()
        self.volumes_before_restore = self.volume_ids()
        self.cluster.vair.state.replies = [unconfirmed]
        proc = self.sb.popen(self.restore_args(), env=self.env(KX_FAKE_CP_HANG=2, KX_FAKE_CP_READY=self.ready))
        try:
            kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready), "the program ended before the copy")
        finally:
            r = kxharness.signal_and_collect(proc)
        self.assertEqual(r.returncode, 17, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertEqual(self.deleted_ids(), ["vol-1", "vol-3"])
        log = self.sb.read(kxharness.LOG_FILE)
        for disk in ("'web-root_2' (ID: 'vol-1')", "'web-data_2' (ID: 'vol-3')"):
            self.assertIn("deployment: the disk %s may remain in Aerodisk VAIR: its deletion was not confirmed"
                          % disk, log)
        self.assertEqual(self.volume_ids(), sorted(self.volumes_before_restore + ["vol-1", "vol-3"]))

    def test_foreign_volume_listed_while_the_creation_task_runs_is_not_taken(self):
        # vAIR lists the run's volume only once its creation task has
        # completed; meanwhile another party's volume of the same name
        # (web-root_2) appears at the run's first look for its new volume.
        # After the task both are new: the run cannot tell its own, uses
        # neither, deletes neither, and names its disk.
        foreign = {"id": "vol-foreign", "name": "web-root_2", "pool_id": "p1", "pool_name": "pool1",
                   "abspath": POOL_ROOT + "/foreign-disk"}
        # The fourth look at the volumes: web-root, web-root_2, the volumes
        # before the request, then the first look for the new one.
        appears = {"method": "GET", "path": VOLUMES, "skip": 3, "times": 1, "adds": {"rdfs": [foreign]}}
        self.backed_up()
        self.cluster.vair.state.volumes_after_task = True
        with open(self.sb.host_path(foreign["abspath"]), "wb") as f:
            f.write(b"FOREIGN")
        r = self.restore([appears])
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 7, out)
        self.assertIn("deployment: the volume of the disk 'web-root_2' in the pool pool1 is not known: "
                      "'vol-foreign' was listed while its creation task ran, the new volumes of its name after "
                      "the task are ", r.stderr)
        for volume in ("'web-root_2' (ID: 'vol-foreign')", "'web-root_2' (ID: 'vol-1')"):
            self.assertIn(volume + ",", r.stderr.replace("; none is used", ","))
        self.assertIn("the disk 'web-root_2' is not deleted: its creation was not confirmed", r.stderr)
        self.assertEqual(self.deleted_ids(), [], out)
        self.assertEqual(self.cluster.requests(*CREATE_VM), [])
        self.assertEqual(self.created_disk_names(), ["web-root_2"])
        self.assertIn("vol-foreign", self.volume_ids())
        self.assertEqual(self.cluster.pool_file("foreign-disk"), b"FOREIGN")
        self.assertEqual(self.cluster.pool_file("web-root_2"), b"")  # nothing copied

    def test_foreign_volume_of_the_chosen_name_before_the_request(self):
        # Another node's client makes a volume under the name that this run
        # has just found free (web-root_2), before the run's own creation
        # request: the pool's file of that name would be that volume's. The
        # run creates no volume of a taken name and copies nothing.
        foreign = {"id": "vol-foreign", "name": "web-root_2", "pool_id": "p1", "pool_name": "pool1",
                   "abspath": POOL_ROOT + "/web-root_2", "listed_last": True}
        # The third look: after web-root (taken) and web-root_2 (free).
        appears = {"method": "GET", "path": VOLUMES, "skip": 2, "times": 1, "adds": {"rdfs": [foreign]}}
        self.backed_up()
        with open(self.sb.host_path(foreign["abspath"]), "wb") as f:
            f.write(b"FOREIGN")
        r = self.restore([appears])
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 7, out)
        self.assertIn("Can't create disk: web-root_2 in the pool: pool1: the name was taken meanwhile by "
                      "'web-root_2' (ID: 'vol-foreign')", r.stderr)
        self.assertEqual(self.created_disk_names(), [], out)
        self.assertEqual(self.deleted_ids(), [])
        self.assertEqual(self.cluster.requests(*CREATE_VM), [])
        self.assertEqual(self.cluster.pool_file("web-root_2"), b"FOREIGN")


if __name__ == "__main__":
    unittest.main()
