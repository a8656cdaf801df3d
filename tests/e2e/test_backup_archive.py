"""A backup's archive is the VM's own and whole, run in the sandbox against
the fake vAIR, data mover, virsh and ssh, every backup with -a (archiving,
which deletes the backed-up VM once the backup succeeded).

Whatever goes wrong, a backup that cannot vouch for its archive ends with
an exit code other than 0 and deletes no VM: a vAIR reply about another VM,
archive names that repeat, work files that are links out of the directory,
a second run on the same work files, a data mover that reports success
without its meta file.

The cluster: "web" (vm-1) with an NFS disk disk-a and an RDFS disk disk-b,
and "db" (vm-2, stopped) with the RDFS disk db-root.
"""
import json
import os
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
from vmcluster import vair_vm  # noqa: E402

NODE = os.uname().nodename
ARCHIVE = "arch1"
VM_PATH = "/api/v2/virtual-machines/"
DELETE = ("POST", VM_PATH + "delete")


def vair_disk(volume_id, source, storage):
    return {"id": volume_id, "bus": "virtio", "cache": "none", "device": "disk", "drivertype": "qcow2",
            "io": "native", "readonly": False, "shareable": False, "source": source, "storage": storage}


def cluster_vm(vm_id, name, disks, running):
    """web or db as vAIR gives them. A stopped VM keeps the node that
    defines it: -a deletes a stopped VM only once its block-device list
    there showed its files."""
    return vair_vm(vm_id, name, disks, 1 if running else 0, NODE, "test VM " + name)


class ArchiveCase(kxharness.SandboxTestCase):
    """The stand-ins, the two VMs and their images; `cluster` starts vAIR."""

    IMAGES = {"disk-a": "/vair/nfs1/disk-a.img", "disk-b": "/vair/ARDFS/pool1/disk-b",
              "db-root": "/vair/ARDFS/pool1/db-root"}

    def setUp(self):
        super().setUp()
        self.sb.install_backup_standins()
        self.op = os.path.join(self.sb.work, "op")
        os.makedirs(self.op)
        self.calls = os.path.join(self.sb.work, "calls.jsonl")
        self.hv_path = os.path.join(self.sb.work, "hypervisor.json")
        self.originals = {}
        for name, path in self.IMAGES.items():
            data = (name + " image\n").encode() + os.urandom(30000)
            self.sb.write(path, data)
            self.originals[name] = data

    def fresh(self):
        self.sb.cleanup()
        self.setUp()

    def cluster(self, web_running=True, web_disks=None, volumes=None, replies=()):
        web_disks = web_disks or [vair_disk("vol-a", self.IMAGES["disk-a"], "file"),
                                  vair_disk("vol-b", "pool1/disk-b", "network")]
        volumes = volumes or {
            "nfs": [{"id": "vol-a", "name": "disk-a", "size": 1073741824, "share_id": "s1",
                     "address": "nfs1", "provisioning": "thin", "abspath": self.IMAGES["disk-a"]}],
            "rdfs": [{"id": "vol-b", "name": "disk-b", "size": 1073741824, "pool_id": "p1",
                      "pool_name": "pool1", "provisioning": "thick"},
                     {"id": "vol-c", "name": "db-root", "size": 1073741824, "pool_id": "p1",
                      "pool_name": "pool1", "provisioning": "thick"}],
        }
        self.vms = {"vm-1": cluster_vm("vm-1", "web", web_disks, web_running),
                    "vm-2": cluster_vm("vm-2", "db", [vair_disk("vol-c", "pool1/db-root", "network")], False)}
        self.vair = FakeVair({
            "credentials": {"login": "admin", "password": "pw"},
            "vms": list(self.vms.values()),
            "pools": {"nfs": [{"id": "s1", "address": "nfs1"}], "rdfs": [{"id": "p1", "name": "pool1"}]},
            "volumes": volumes,
            "replies": list(replies),
        }).start()
        self.addCleanup(self.vair.stop)
        self.sb.write_module_config(self.vair.url)
        # The hypervisor's view of web: one row per vAIR disk, on the image
        # that the vAIR source names.
        disks = []
        for target, d in zip(("vda", "vdb", "vdc"), web_disks):
            if d["storage"] == "file":
                disks.append({"type": "file", "device": "disk", "target": target, "source": d["source"]})
            else:
                disks.append({"type": "network", "device": "disk", "target": target, "source": d["source"],
                              "image": "/vair/ARDFS/" + d["source"]})
        with open(self.hv_path, "w") as f:
            db = [{"type": "network", "device": "disk", "target": "vda", "source": "pool1/db-root",
                   "image": self.IMAGES["db-root"]}]
            json.dump({"record": self.calls, "domains": [{"name": "web", "node": NODE, "disks": disks},
                                                         {"name": "db", "node": NODE, "disks": db}],
                       "writes": {}, "guest": {"files": []}}, f)

    def args(self, vm_id="vm-1", archive=ARCHIVE):
        return ["-1", "-a", "-b", vm_id, "-d", self.op, "-n", archive, "-m", "media1", "-T", "77"]

    def env(self, **kxfd):
        env = {"KX_FAKE_HV_SCENARIO": self.hv_path, "KXFD_RECORD": self.calls}
        env.update({k: str(v) for k, v in kxfd.items()})
        return env

    def backup(self, vm_id="vm-1", archive=ARCHIVE, **kxfd):
        return self.sb.run(self.args(vm_id, archive), env=self.env(**kxfd))

    def recorded(self):
        """virsh sub-commands and data mover runs, in order."""
        if not os.path.exists(self.calls):
            return []
        tags = []
        with open(self.calls) as f:
            for line in f:
                e = json.loads(line)
                prog = e.get("program", "kxfd")
                if prog == "virsh":
                    tags.append(next(a for a in e["argv"][2:] if not a.startswith("-")))
                elif prog == "kxfd" and "argv" in e:
                    tags.append("kxfd")
        return tags

    def deletions(self):
        """The ids of the VMs that the program asked vAIR to delete."""
        return [json.loads(q["body"])["id"] for q in self.vair.requests()
                if (q["method"], q["path"]) == DELETE]

    def archive_members(self, archive=ARCHIVE):
        path = self.sb.host_path("/opt/korvanex/bin/kxfd-media/media1/%s.tar" % archive)
        with tarfile.open(path) as tar:
            return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}

    def assert_refused(self, r, error, code=6):
        """Failed with `code` and `error`; no result lines, no VM deleted."""
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, code, out)
        self.assertIn(error, r.stderr)
        self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)
        self.assertEqual(self.deletions(), [], out)

    def assert_archive_of_web(self, archive=ARCHIVE):
        """The archive holds vm-1's configuration and disks, nothing of vm-2."""
        members = self.archive_members(archive)
        self.assertEqual(sorted(members), ["disk-a", "disk-b", "vm.config"])
        self.assertEqual((members["disk-a"], members["disk-b"]),
                         (self.originals["disk-a"], self.originals["disk-b"]))
        self.assertIn(b"vm-1", members["vm.config"])
        self.assertNotIn(b"vm-2", members["vm.config"])


class ArchiveOfTheVmAskedForTest(ArchiveCase, unittest.TestCase):
    def test_reply_about_another_vm_or_several_fails_the_backup(self):
        sig = "int curlAPI::get_VM_config(const string&, vm_conf&)"
        state_sig = "int curlAPI::get_VM_state(const string&, bool&, std::string&)"
        # which read (0 configuration, 1 state), VMs in "data", web running,
        # Error text. A stopped web: the reply's disks would be archived
        # as they are, and -a would delete the VM of the reply.
        cases = [
            ("configuration of another VM", 0, ["vm-2"], False, sig + ": the reply's VM object is not VM 'vm-1'"),
            ("configuration of two VMs", 0, ["vm-1", "vm-2"], False,
             sig + ": the reply holds 2 VM objects for VM 'vm-1'"),
            # vm-2 is stopped while vm-1 runs: the live images would be read.
            ("state of another VM", 1, ["vm-2"], True, state_sig + ": the reply's VM object is not VM 'vm-1'"),
            ("state of two VMs", 1, ["vm-2", "vm-1"], True,
             state_sig + ": the reply holds 2 VM objects for VM 'vm-1'"),
        ]
        for name, skip, vm_ids, running, error in cases:
            with self.subTest(name):
                self.fresh()
                self.cluster(web_running=running)
                data = [self.vms[i] for i in vm_ids]
                self.vair.state.replies.append({"method": "GET", "path": VM_PATH + "vm-1", "skip": skip,
                                                "times": 1, "status": 200,
                                                "json": {"status": "success", "data": data}})
                r = self.backup()
                self.assert_refused(r, error)
                self.assertNotIn("kxfd", self.recorded())
                self.assertEqual(len([q for q in self.vair.requests() if q["path"] == VM_PATH + "vm-1"]), skip + 1)

    def test_config_without_its_disks_member_fails_the_backup(self):
        web = cluster_vm("vm-1", "web", [], False)
        del web["config"]["disks"]
        self.cluster(web_running=False, replies=[{"method": "GET", "path": VM_PATH + "vm-1", "status": 200,
                               "json": {"status": "success", "data": [web]}}])
        r = self.backup()
        self.assert_refused(r, "no disks in the config of VM 'vm-1'")
        self.assertEqual(self.recorded(), [])

    def test_archive_names_that_repeat_are_refused_before_any_snapshot(self):
        nfs_data = "/vair/nfs1/data.img"
        # the disks of web and their volumes, the Error that names them
        cases = [
            ("an NFS and an RDFS disk named data",
             [vair_disk("vol-n", nfs_data, "file"), vair_disk("vol-r", "pool1/data", "network")],
             {"nfs": [{"id": "vol-n", "name": "data", "size": 1, "share_id": "s1", "address": "nfs1",
                       "abspath": nfs_data}],
              "rdfs": [{"id": "vol-r", "name": "data", "size": 1, "pool_id": "p1", "pool_name": "pool1"}]},
             "disks 'data' (id 'vol-n', file '%s') and 'data' (id 'vol-r', file '/vair/ARDFS/pool1/data') "
             "would both be named 'data' in the archive" % nfs_data),
            ("a disk named vm.config",
             [vair_disk("vol-a", self.IMAGES["disk-a"], "file"), vair_disk("vol-v", "pool1/vm.config", "network")],
             {"nfs": [{"id": "vol-a", "name": "disk-a", "size": 1, "share_id": "s1", "address": "nfs1",
                       "abspath": self.IMAGES["disk-a"]}],
              "rdfs": [{"id": "vol-v", "name": "vm.config", "size": 1, "pool_id": "p1", "pool_name": "pool1"}]},
             "disk 'vm.config' (id 'vol-v', file '/vair/ARDFS/pool1/vm.config') would take the name of the VM "
             "configuration 'vm.config' in the archive"),
        ]
        for name, disks, volumes, error in cases:
            with self.subTest(name):
                self.fresh()
                for path in (nfs_data, "/vair/ARDFS/pool1/data", "/vair/ARDFS/pool1/vm.config"):
                    self.sb.write(path, path.encode())
                self.cluster(web_disks=disks, volumes=volumes)
                r = self.backup()
                self.assert_refused(r, error)
                self.assertEqual(self.recorded(), [])
                # Refused before the data mover: no work directory stays.
                self.assertEqual(os.listdir(self.op), [])

    def test_disks_of_one_file_are_archived_once(self):
        # Two disks that vAIR reports on one file: one member, and the run
        # goes on (a stopped VM, so nothing is frozen).
        disks = [vair_disk("vol-a", self.IMAGES["disk-a"], "file"), vair_disk("vol-a", self.IMAGES["disk-a"], "file"),
                 vair_disk("vol-b", "pool1/disk-b", "network")]
        self.cluster(web_running=False, web_disks=disks)
        r = self.backup()
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.assert_archive_of_web()
        self.assertEqual(self.deletions(), ["vm-1"])


class WorkFilesOfOneRunTest(ArchiveCase, unittest.TestCase):
    def test_links_among_the_work_files_are_not_followed(self):
        # A stopped VM: the runs end before the data mover or at it.
        # the link's name, a file (or directory) outside, Error text
        cases = [
            (ARCHIVE + ".vm.config", "file", "the work file \"%s/arch1.vm.config\" is a symbolic link"),
            (ARCHIVE + ".kxfd.list", "file", "the work file \"%s/arch1.kxfd.list\" is a symbolic link"),
            (ARCHIVE + ".snap_dir", "dir", "the work file \"%s/arch1.snap_dir\" is a symbolic link"),
            (ARCHIVE + ".snap", "file", "the work file \"%s/arch1.snap\" is a symbolic link"),
        ]
        for link, kind, error in cases:
            with self.subTest(link):
                self.fresh()
                self.cluster(web_running=False)
                outside = os.path.join(self.sb.work, "outside")
                if kind == "dir":
                    os.makedirs(outside)
                    with open(os.path.join(outside, "secret.key"), "w") as f:
                        f.write("secret\n")
                else:
                    with open(outside, "w") as f:
                        f.write("the operator's file\n")
                    os.chmod(outside, 0o644)
                os.symlink(outside, os.path.join(self.op, link))
                r = self.backup()
                self.assert_refused(r, error % self.op)
                self.assertNotIn("kxfd", self.recorded())
                if kind == "dir":
                    self.assertEqual(os.listdir(outside), ["secret.key"])
                    self.assertFalse(os.path.exists(os.path.join(self.op, ARCHIVE + ".snap")))
                else:
                    with open(outside) as f:
                        self.assertEqual(f.read(), "the operator's file\n")
                    self.assertEqual(os.stat(outside).st_mode & 0o777, 0o644)
                self.assertTrue(os.path.islink(os.path.join(self.op, link)))

    def test_second_run_on_the_same_directory_and_name_is_busy(self):
        self.cluster(web_running=False)
        ready = os.path.join(self.sb.work, "kxfd.ready")
        go = os.path.join(self.sb.work, "kxfd.go")
        first = self.sb.popen(self.args("vm-1"), env=self.env(KXFD_READY_FILE=ready, KXFD_WAIT_FILE=go))
        try:
            kxharness.wait_while_running(first, lambda: os.path.exists(ready),
                                         "the first backup ended before its data mover ran")
            # Another VM, the same work files: turned away before it writes any.
            r = self.backup("vm-2")
            self.assertEqual(r.returncode, 2, r.stdout[-3000:] + r.stderr[-3000:])
            self.assertIn("work files \"%s/%s\" are busy by another process!" % (self.op, ARCHIVE), r.stderr)
            # A relative spelling of the same directory names the same files.
            relative = os.path.relpath(self.op, self.sb.work)
            r = self.sb.run(["-1", "-a", "-b", "vm-2", "-d", relative + "/", "-n", ARCHIVE, "-m", "media1",
                             "-T", "77"], env=self.env())
            self.assertEqual(r.returncode, 2, r.stdout[-3000:] + r.stderr[-3000:])
            self.assertIn("work files \"%s/%s\" are busy" % (self.op, ARCHIVE), r.stderr)
            # Another archive name in the same directory is free.
            r = self.backup("vm-2", archive="other")
            self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
            self.assertEqual(sorted(self.archive_members("other")), ["db-root", "vm.config"])
        finally:
            open(go, "w").close()
            out, err = first.communicate(timeout=kxharness.scaled(120))
        self.assertEqual(first.returncode, 0, out[-3000:] + err[-3000:])
        self.assert_archive_of_web()
        self.assertEqual(self.deletions(), ["vm-2", "vm-1"])

    def test_data_mover_success_without_its_meta_file_fails_the_backup(self):
        # exit code of the data mover, a meta file left by an earlier run
        cases = [(0, False), (100, False), (0, True)]
        for code, stale in cases:
            with self.subTest(exit=code, stale_meta=stale):
                self.fresh()
                self.cluster(web_running=False)
                if stale:
                    self.sb.write(os.path.join(self.op, ARCHIVE + ".snap_dir", ARCHIVE + ".meta"), "{}")
                r = self.backup(KXFD_NO_META=1, KXFD_EXIT=code)
                self.assert_refused(r, "the data mover ended with success but wrote no meta file \"%s/%s.snap_dir/%s.meta\""
                                    % (self.op, ARCHIVE, ARCHIVE))
                # The stopped VM's disks are looked at, nothing is frozen.
                self.assertEqual(self.recorded(), ["domblklist", "kxfd"])
                self.assertFalse(os.path.exists(os.path.join(self.op, ARCHIVE + ".snap")))


if __name__ == "__main__":
    unittest.main()
