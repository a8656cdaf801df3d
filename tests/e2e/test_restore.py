"""Restore of a VM backup made by the program, in the sandbox against the
fake vAIR, data mover and hypervisor: the restore directory, the deployment
of disks and VM, and the clean-up after failures."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, TASK_ID, VmCluster  # noqa: E402

RECORD = "12"


class RestoreTest(kxharness.SandboxTestCase, unittest.TestCase):
    def make_cluster(self, **kwargs):
        cluster = VmCluster(self.sb, **kwargs)
        self.addCleanup(cluster.stop)
        return cluster

    def backed_up(self, **kwargs):
        """A cluster and the snapshot container of a full backup of "web"."""
        cluster = self.make_cluster(**kwargs)
        work = os.path.join(self.sb.work, "backup")
        r = cluster.backup("vm-1", "arch1", work)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        return cluster, os.path.join(work, "arch1.snap")

    def restore_base(self):
        base = os.path.join(self.sb.work, "restore")
        os.makedirs(base, exist_ok=True)
        return base

    def test_last_run_deploys_disks_and_vm_with_the_original_bytes(self):
        cluster, snap = self.backed_up()
        base = self.restore_base()
        r = cluster.restore(RECORD, base, snap, "last:true")
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])

        # The saved disks are taken in vAIR, so they come back under free
        # names, each holding exactly the bytes that were backed up.
        self.assertEqual(cluster.pool_file("web-root_2"), cluster.images["web-root"])
        self.assertEqual(cluster.pool_file("web-data_2"), cluster.images["web-data"])
        self.assertEqual(cluster.pool_file("web-root"), cluster.images["web-root"])
        created = [json.loads(q["body"]) for q in cluster.requests("POST", "/api/v2/volumes/create/")]
        self.assertEqual([c["name"] for c in created], ["web-root_2", "web-data_2"])

        vm = cluster.requests("POST", "/api/v2/virtual-machines/create/")
        self.assertEqual(len(vm), 1)
        body = json.loads(vm[0]["body"])
        self.assertEqual(body["name"], "web_2")
        self.assertIn("web-root_2", vm[0]["body"])
        self.assertIn("web-data_2", vm[0]["body"])
        self.assertFalse(os.path.exists(os.path.join(base, RECORD + ".rest")))

    def test_runs_that_keep_the_restored_files(self):
        # module parameters, and what the restore directory holds afterwards
        cases = [
            ("not the last run", None),
            ("without deployment", "last:true,without_deployment_restore:yes"),
        ]
        for name, params in cases:
            with self.subTest(name):
                self.renew_sandbox()
                cluster, snap = self.backed_up()
                base = self.restore_base()
                r = cluster.restore(RECORD, base, snap, params)
                self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
                rest = os.path.join(base, RECORD + ".rest")
                for disk in ("web-root", "web-data"):
                    with open(os.path.join(rest, disk), "rb") as f:
                        self.assertEqual(f.read(), cluster.images[disk])
                self.assertTrue(os.path.exists(os.path.join(rest, "vm.config")))
                self.assertEqual(cluster.requests("POST", "/api/v2/volumes/create/"), [])
                self.assertEqual(cluster.requests("POST", "/api/v2/virtual-machines/create/"), [])

    def test_later_last_run_deploys_from_the_kept_directory(self):
        cluster, snap = self.backed_up()
        base = self.restore_base()
        self.assertEqual(cluster.restore(RECORD, base, snap).returncode, 0)
        r = cluster.restore(RECORD, base, snap, "last:true")
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertEqual(cluster.pool_file("web-data_2"), cluster.images["web-data"])
        self.assertFalse(os.path.exists(os.path.join(base, RECORD + ".rest")))

    def test_tmp_catalog_replaces_the_destination_directory(self):
        cluster, snap = self.backed_up(module_settings={"ignore_destination_directory": "yes"})
        base = self.restore_base()
        catalog = os.path.join(self.sb.work, "catalog")
        r = cluster.restore(RECORD, base, snap, "tmp_catalog:%s" % catalog)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertTrue(os.path.isfile(os.path.join(catalog, RECORD + ".rest", "web-root")))
        self.assertFalse(os.path.exists(os.path.join(base, RECORD + ".rest")))

    def test_restore_without_a_base_directory_uses_the_root(self):
        # No -d; or the setting that ignores -d, without a tmp_catalog: the
        # restore directory is "/12.rest", made when missing and removed at
        # the end like any other. The program runs in a shell inside the
        # sandbox, which then says whether the directory is still there.
        script = '"$0" "$@"; code=$?; [ -e /%s.rest ] && echo "LEFT BEHIND" >&2; exit $code' % RECORD
        for name, settings, with_d in (("no -d", {}, False),
                                       ("empty tmp_catalog", {"ignore_destination_directory": "yes"}, True)):
            with self.subTest(name):
                self.renew_sandbox()
                cluster, snap = self.backed_up(module_settings=settings)
                base = self.restore_base()
                args = ["-r", RECORD, "-M", snap, "-m", MEDIA, "-T", TASK_ID, "-e", "last:true"]
                if with_d:
                    args += ["-d", base]
                r = self.sb.run(["-c", script, kxharness.INSTALLED_PROGRAM] + args, program="/bin/sh",
                                env={"KX_FAKE_HV_SCENARIO": cluster.hv_scenario})
                self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertNotIn("LEFT BEHIND", r.stderr)

                # The data mover extracted there, and the deployment read the
                # disks from there.
                with open(self.sb.host_path("/opt/korvanex/bin/kxfd.calls")) as f:
                    restores = [c["argv"] for c in map(json.loads, f) if "-R" in c.get("argv", [])]
                self.assertEqual(len(restores), 1)
                self.assertEqual(restores[0][restores[0].index("-d") + 1], "/%s.rest" % RECORD)
                for disk in ("web-root", "web-data"):
                    self.assertEqual(cluster.pool_file(disk + "_2"), cluster.images[disk])
                self.assertIn("Remove temporary operation directory: /%s.rest" % RECORD,
                              self.sb.read(kxharness.LOG_FILE))
                self.assertEqual(os.listdir(base), [])
                self.assertFalse(os.path.exists("/" + RECORD + ".rest"))

    def test_failed_task_of_the_second_disk_undoes_the_first_only(self):
        # The fake numbers its objects in order: the first disk is vol-1
        # (task-2), the second disk's creation task is task-4. That task
        # fails after one poll: with the volume that the fake made for it, or
        # while a volume of that name appears from elsewhere (another restore
        # took the free name a moment earlier) and this run's request made
        # nothing. Either way the second disk is not known to be this run's:
        # it is named, never deleted; the first disk is deleted.
        foreign = {"method": "POST", "path": "/api/v2/volumes/create/", "skip": 1, "times": 1,
                   "json": {"status": "success", "id": "task-4"},
                   "adds": {"rdfs": [{"id": "vol-foreign", "name": "web-data_2", "pool_id": "p1",
                                      "abspath": "/vair/ARDFS/pool1/web-data_2"}]}}
        cases = [("own volume", {}, "vol-3"), ("foreign volume", {"replies": [foreign]}, "vol-foreign")]
        for name, extra, second_id in cases:
            with self.subTest(name):
                self.renew_sandbox()
                pool = self.sb.host_path("/vair/ARDFS/pool1")
                extra = dict(extra, tasks={"task-4": [0, 4]})
                cluster, snap = self.backed_up(vair_extra=extra)
                if second_id == "vol-foreign":
                    with open(os.path.join(pool, "web-data_2"), "wb") as f:
                        f.write(b"FOREIGN")
                base = self.restore_base()
                r = cluster.restore(RECORD, base, snap, "last:true")
                self.assertEqual(r.returncode, 7, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertIn("Error of disk physical creation. Check Aerodisk VAIR logs", r.stderr)
                self.assertIn("the disk 'web-data_2', ID: '%s' is not deleted" % second_id, r.stderr)

                created = [json.loads(q["body"])["name"] for q in cluster.requests("POST", "/api/v2/volumes/create/")]
                self.assertEqual(created, ["web-root_2", "web-data_2"])
                deleted = [json.loads(q["body"])["id"] for q in cluster.requests("POST", "/api/v2/volumes/delete/")]
                self.assertEqual(deleted, ["vol-1"])
                self.assertFalse(os.path.exists(os.path.join(pool, "web-root_2")))
                listed = [v["id"] for v in cluster.vair.state.volumes["rdfs"]]
                self.assertIn(second_id, listed)
                self.assertTrue(os.path.exists(os.path.join(pool, "web-data_2")))
                if second_id == "vol-foreign":
                    self.assertEqual(cluster.pool_file("web-data_2"), b"FOREIGN")
                self.assertEqual(cluster.pool_file("web-root"), cluster.images["web-root"])
                self.assertEqual(cluster.requests("POST", "/api/v2/virtual-machines/create/"), [])
                self.assertFalse(os.path.exists(os.path.join(base, RECORD + ".rest")))


class ArchivingTest(kxharness.SandboxTestCase, unittest.TestCase):
    """A full backup with -a deletes the VM in vAIR, keeping its disks; the
    backup's result does not depend on the deletion."""

    def test_full_backup_with_archiving(self):
        refused = {"method": "POST", "path": "/api/v2/virtual-machines/delete",
                   "json": {"status": "error", "detail": "VM is locked"}}
        for name, extra, removed in (("deleted", {}, True), ("deletion refused", {"replies": [refused]}, False)):
            with self.subTest(name):
                self.renew_sandbox()
                cluster = VmCluster(self.sb, vair_extra=extra)
                self.addCleanup(cluster.stop)
                work = os.path.join(self.sb.work, "backup")
                os.makedirs(work)
                r = cluster.run(["-b", "vm-1", "-1", "-a", "-d", work, "-n", "arch1", "-m", "media1", "-T", "7"])
                self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
                deletions = cluster.requests("POST", "/api/v2/virtual-machines/delete")
                self.assertEqual([json.loads(d["body"]) for d in deletions], [{"disk": "no", "id": "vm-1"}])
                listed = [vm["id"] for vm in cluster.vair.state.vms]
                self.assertEqual("vm-1" not in listed, removed)
                self.assertEqual("VM removal completed successfully" in r.stdout, removed)
                self.assertEqual(cluster.pool_file("web-root"), cluster.images["web-root"])


if __name__ == "__main__":
    unittest.main()
