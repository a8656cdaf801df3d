"""What a backup checks before it hands anything to the data mover, and what
it accepts as proof afterwards, run in the sandbox against the stand-in
cluster of vmcluster.py ("web" running, "db" stopped, RDFS disks in pool1).

- a stopped VM whose disk still runs on an overlay is refused, named;
- a VM started while the backup of it stopped ran is not deleted by -a;
- -a deletes a stopped VM whose block-device list cannot be read (no node,
  no domain there), saying so;
- a relative -d: every work file under the absolute directory;
- the reference container is unpacked apart from the run's own meta file
  and from the files of other archive names;
- an empty meta file and two disks on one file fail the backup;
- an NFS or ACFS disk is archived only from the file vAIR lists for it;
- a task id, media server or crypto algorithm that the data mover would
  misread is refused.
"""
import json
import os
import shutil
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, TASK_ID, VmCluster, _vair_disk, _vair_vm  # noqa: E402

NODE = os.uname().nodename
DELETE = ("POST", "/api/v2/virtual-machines/delete")


class ClusterCase(kxharness.SandboxTestCase):
    """The stand-in cluster and a work directory self.op."""

    def setUp(self):
        super().setUp()
        self.cluster = VmCluster(self.sb)
        self.addCleanup(self.cluster.stop)
        self.op = os.path.join(self.sb.work, "op")
        os.makedirs(self.op)

    def run_program(self, args, **kxfd):
        env = {"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario}
        env.update({k: str(v) for k, v in kxfd.items()})
        return self.sb.run(args, env=env)

    def backup_args(self, vm_id, archive="arch1", level="-1", extra=()):
        return [level, "-b", vm_id, "-d", self.op, "-n", archive, "-m", MEDIA, "-T", TASK_ID] + list(extra)

    def kxfd_runs(self):
        """The argument lists of the data mover's runs, in order."""
        path = self.sb.host_path("/opt/korvanex/bin/kxfd.calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            entries = [json.loads(line) for line in f]
        return [e["argv"] for e in entries if "argv" in e]

    @staticmethod
    def value(argv, option):
        return argv[argv.index(option) + 1]

    def deletions(self):
        return [json.loads(q["body"])["id"] for q in self.cluster.requests(*DELETE)]

    def archive_members(self, archive):
        path = self.sb.host_path("/opt/korvanex/bin/kxfd-media/%s/%s.tar" % (MEDIA, archive))
        if not os.path.exists(path):
            return None
        with tarfile.open(path) as tar:
            return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}

    @staticmethod
    def output(r):
        return r.stdout[-3000:] + r.stderr[-3000:]


class StoppedVmOnAnOverlayTest(ClusterCase, unittest.TestCase):
    def test_stopped_vm_still_on_an_overlay_is_refused(self):
        # An earlier backup's merge failed and the VM was stopped: its
        # latest writes are in the overlay, not in pool1/db-root.
        overlay = os.path.join(self.sb.work, "old", "vda.arch0.qcow2")
        os.makedirs(os.path.dirname(overlay))
        with open(overlay, "w") as f:
            f.write("what the guest wrote since the snapshot\n")
        with open(self.cluster.hv_scenario + ".state", "w") as f:
            json.dump({"overlays": {"db/vda": overlay}}, f)
        r = self.run_program(self.backup_args("vm-2", extra=["-a"]))
        self.assertEqual(r.returncode, 6, self.output(r))
        self.assertIn("disk 'db-root' of the stopped VM 'db' does not run on its file 'pool1/db-root': it runs "
                      "on '%s' (target vda)" % overlay, r.stderr)
        self.assertEqual(self.kxfd_runs(), [])
        self.assertEqual(self.deletions(), [])
        self.assertTrue(os.path.exists(overlay))
        # The configuration file (console password) does not stay behind,
        # nor the snapshot directory of a run refused before the data mover.
        self.assertEqual(sorted(os.listdir(self.op)), [])

    def test_stopped_vm_on_its_files_is_archived_and_an_unreadable_list_only_warns(self):
        for name, hypervisor in (("list read", {}), ("list unreadable", {"fail": ["domblklist"]})):
            with self.subTest(name):
                self.cluster.set_hypervisor(**dict({"fail": []}, **hypervisor))
                archive = "arch-" + name.split()[1]
                r = self.run_program(self.backup_args("vm-2", archive))
                self.assertEqual(r.returncode, 0, self.output(r))
                self.assertEqual(self.archive_members(archive)["db-root"], self.cluster.images["db-root"])
                log = self.sb.read(kxharness.LOG_FILE)
                self.assertEqual("could not be read; its disks are archived from the files that vAIR gives" in log,
                                 name == "list unreadable")

    def test_vm_started_during_the_backup_of_it_stopped_is_not_deleted(self):
        ready = os.path.join(self.sb.work, "kxfd.ready")
        go = os.path.join(self.sb.work, "kxfd.go")
        proc = self.sb.popen(self.backup_args("vm-2", extra=["-a"]),
                             env={"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario, "KXFD_READY_FILE": ready,
                                  "KXFD_WAIT_FILE": go})
        try:
            kxharness.wait_while_running(proc, lambda: os.path.exists(ready), "the data mover never ran")
            with self.cluster.vair.state.lock:
                for vm in self.cluster.vair.state.vms:
                    if vm["id"] == "vm-2":
                        vm["state"]["state"] = 1
            open(go, "w").close()
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, out[-3000:] + err[-3000:])
        self.assertIn("VM 'vm-2' was stopped when it was backed up and runs now; it is not deleted", err)
        self.assertEqual(self.deletions(), [])


class RelativeDirectoryTest(ClusterCase, unittest.TestCase):
    def test_work_files_lie_under_the_absolute_directory(self):
        # The program runs in self.sb.work, so -d rel is self.sb.work/rel.
        absolute = os.path.join(self.sb.work, "rel")
        os.makedirs(absolute)
        r = self.run_program(["-1", "-b", "vm-1", "-d", "rel", "-n", "arch1", "-m", MEDIA, "-T", TASK_ID])
        self.assertEqual(r.returncode, 0, self.output(r))
        argv = self.kxfd_runs()[0]
        self.assertEqual(self.value(argv, "-c"), absolute + "/arch1.kxfd.list")
        self.assertEqual(self.value(argv, "-m"), absolute + "/arch1.snap_dir/arch1.meta")
        specs = [a for call in self.cluster.hypervisor_calls("snapshot-create-as") for a in call
                 if ",file=" in a]
        self.assertEqual(sorted(specs), ["%s,file=%s/%s.arch1.qcow2,snapshot=external" % (t, absolute, t)
                                         for t in ("vda", "vdb")])
        self.assertIn("MAIN SNAPSHOT FILENAME:%s/arch1.snap\n" % absolute, r.stdout)
        self.assertEqual(sorted(os.listdir(absolute)), ["arch1.snap"])
        members = self.archive_members("arch1")
        self.assertEqual((members["web-root"], members["web-data"]),
                         (self.cluster.images["web-root"], self.cluster.images["web-data"]))


class ReferenceApartTest(ClusterCase, unittest.TestCase):
    def full_backup(self, archive):
        r = self.run_program(self.backup_args("vm-2", archive))
        self.assertEqual(r.returncode, 0, self.output(r))
        return os.path.join(self.op, archive + ".snap")

    def given(self, container, file_name):
        """A copy of `container` as the client hands it over, as `file_name`."""
        directory = os.path.join(self.sb.work, "given")
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, file_name)
        shutil.copy2(container, path)
        return path

    def test_reference_in_the_place_of_the_runs_own_meta_file_is_no_proof(self):
        container = self.full_backup("arch1")
        own_meta = os.path.join(self.op, "arch2.snap_dir", "arch2.meta")
        os.makedirs(os.path.dirname(own_meta))
        with open(own_meta, "w") as f:
            f.write('{"archive": "an earlier one", "files": []}')
        # the reference, the archive name, the Error
        cases = [("container of the archive name's own stem", self.given(container, "arch1.snap"), "arch1",
                  "ended with success but wrote no meta file"),
                 ("the run's own meta file", own_meta, "arch2", "is the meta file that this backup writes")]
        for name, reference, archive, error in cases:
            with self.subTest(name):
                runs = len(self.kxfd_runs())
                r = self.run_program(self.backup_args("vm-2", archive, "-2", ["-s", reference]), KXFD_NO_META=1)
                self.assertEqual(r.returncode, 6, self.output(r))
                self.assertIn(error, r.stderr)
                self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)
                for argv in self.kxfd_runs()[runs:]:
                    self.assertNotEqual(self.value(argv, "-S"), self.value(argv, "-m"))

    def test_runs_of_other_archive_names_keep_their_files(self):
        # "shared" is the work set of another run, which is writing its meta
        # file; this run's reference container has the stem "shared".
        shared = os.path.join(self.op, "shared.snap_dir")
        os.makedirs(shared)
        with open(os.path.join(shared, "shared.meta"), "w") as f:
            f.write("being written by another run")
        reference = self.given(self.full_backup("base"), "shared.snap")
        r = self.run_program(self.backup_args("vm-2", "incr1", "-2", ["-s", reference]))
        self.assertEqual(r.returncode, 0, self.output(r))
        self.assertEqual(os.listdir(shared), ["shared.meta"])
        with open(os.path.join(shared, "shared.meta")) as f:
            self.assertEqual(f.read(), "being written by another run")
        argv = self.kxfd_runs()[-1]
        self.assertEqual(self.value(argv, "-S"), os.path.join(self.op, "incr1.reference", "base.meta"))
        self.assertEqual(self.value(argv, "-m"), os.path.join(self.op, "incr1.snap_dir", "incr1.meta"))
        # The reference directory is the run's and goes with it.
        self.assertEqual(sorted(os.listdir(self.op)), ["base.snap", "incr1.snap", "shared.snap_dir"])


    def test_archive_names_with_backslashes_are_taken_as_they_are(self):
        # tar would read \101 as "A", \t as a tab, \\ as one backslash and
        # \157ther as "other" (the work set of a run named "other") in the
        # directory it unpacks into.
        base = self.full_backup("base")
        for name in ("i\\101b", "i\\tb", "i\\\\b", "\\157ther"):
            with self.subTest(name=name):
                reference = self.given(base, "base.snap")
                runs = len(self.kxfd_runs())
                r = self.run_program(self.backup_args("vm-2", name, "-2", ["-s", reference]))
                self.assertEqual(r.returncode, 0, self.output(r))
                argv = self.kxfd_runs()[runs]
                self.assertEqual(self.value(argv, "-S"), os.path.join(self.op, name + ".reference", "base.meta"))
                self.assertEqual(self.archive_members(name)["db-root"], self.cluster.images["db-root"])
                # No other spelling of the name was made, and the run's own
                # reference went with it.
                self.assertEqual(sorted(os.listdir(self.op)), sorted(["base.snap", name + ".snap"]))
                self.assertFalse(os.path.exists(reference))
                os.remove(os.path.join(self.op, name + ".snap"))


class DataMoverProofTest(ClusterCase, unittest.TestCase):
    def test_empty_meta_file_fails_the_backup(self):
        r = self.run_program(self.backup_args("vm-2", extra=["-a"]), KXFD_EMPTY_META=1)
        self.assertEqual(r.returncode, 6, self.output(r))
        self.assertIn("meta file \"%s/arch1.snap_dir/arch1.meta\" is empty" % self.op, r.stderr)
        self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)
        self.assertEqual(self.deletions(), [])


class FilesOfVairVolumesTest(ClusterCase, unittest.TestCase):
    """A stopped VM "files" (vm-3) with NFS or ACFS disks, added to the
    cluster's vAIR."""

    KINDS = {"file": ("nfs", {"id": "s1", "address": "nfs1"}, {"share_id": "s1", "address": "nfs1"}),
             "acfs": ("acfs", {"id": "a1", "name": "acfs1"}, {"acfsid": "a1", "acfs_name": "acfs1"})}

    def files_vm(self, storage, disks, node=None, domain_sources=None):
        """disks: (volume id, name, source in the VM configuration, abspath of the volume).
        With a node, the hypervisor there defines the VM "files" on
        `domain_sources` (target -> source; default: each disk on its source)."""
        kind, pool, keys = self.KINDS[storage]
        if node is not None:
            if domain_sources is None:
                domain_sources = {"vd" + chr(ord("a") + i): disk[2] for i, disk in enumerate(disks)}
            with open(self.cluster.hv_scenario) as f:
                domains = json.load(f)["domains"]
            self.cluster.set_hypervisor(domains=domains + [{"name": "files", "node": node, "disks": [
                {"type": "file", "device": "disk", "target": target, "source": source}
                for target, source in sorted(domain_sources.items())]}])
        state = self.cluster.vair.state
        with state.lock:
            state.pools[kind].append(dict(pool, nodes=[{"node": NODE, "state": True, "is_mounted": True}]))
            for volume_id, name, _, abspath in disks:
                state.volumes[kind].append(dict(keys, id=volume_id, name=name, size=1 << 20,
                                                provisioning="thin", abspath=abspath))
            vm = _vair_vm("vm-3", "files", [dict(_vair_disk(volume_id, name, "vd" + chr(ord("a") + i)),
                                                 source=source, storage=storage)
                                            for i, (volume_id, name, source, _) in enumerate(disks)], False)
            vm["state"]["node"] = node
            state.vms.append(vm)

    def image(self, name, text):
        path = os.path.join(self.sb.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_source_that_is_not_the_volumes_file_is_not_archived(self):
        secret = self.image("host-secret.txt", "a file of the host\n")
        image = self.image("data.img", "the volume's bytes\n")
        for storage in ("file", "acfs"):
            with self.subTest(storage):
                self.fresh_cluster()
                self.files_vm(storage, [("vol-d", "data", secret, image)])
                r = self.run_program(self.backup_args("vm-3", extra=["-a"]))
                self.assertEqual(r.returncode, 6, self.output(r))
                self.assertIn("disk 'data' (id 'vol-d') has the source '%s', which is not the path '%s' that vAIR "
                              "lists for its volume" % (secret, image), r.stderr)
                self.assertEqual(self.kxfd_runs(), [])
                self.assertIsNone(self.archive_members("arch1"))
                self.assertEqual(self.deletions(), [])
        # The source that vAIR lists is archived.
        self.fresh_cluster()
        self.files_vm("file", [("vol-d", "data", image, image)])
        r = self.run_program(self.backup_args("vm-3"))
        self.assertEqual(r.returncode, 0, self.output(r))
        self.assertEqual(self.archive_members("arch1")["data"], b"the volume's bytes\n")

    def test_stopped_vm_is_checked_against_virshs_spelling_of_its_files(self):
        image = self.image("образ.img", "the volume's bytes\n")
        overlay = self.image("vda.arch0.qcow2", "what the guest wrote since the snapshot\n")
        # name, the VM's disks in libvirt, -a, exit code, deleted, what the log says
        # (a disk that libvirt does not list runs on no other file: nothing
        # that its file lacks, so -a deletes the VM)
        cases = [("non-ASCII image path", None, True, 0, True, None),
                 ("a disk that libvirt does not list", {}, True, 0, True,
                  "disk 'data' of the stopped VM 'files' is not in the VM's block-device list"),
                 ("still on an overlay", {"vda": overlay}, True, 6, False,
                  "does not run on its file '%s': it runs on '%s' (target vda)" % (image, overlay))]
        for what, domain_sources, archiving, code, deleted, log in cases:
            with self.subTest(what):
                self.fresh_cluster()
                self.files_vm("file", [("vol-d", "data", image, image)], node=NODE, domain_sources=domain_sources)
                r = self.run_program(self.backup_args("vm-3", extra=["-a"] if archiving else []))
                self.assertEqual(r.returncode, code, self.output(r))
                self.assertEqual(self.deletions(), ["vm-3"] if deleted else [], self.output(r))
                if code == 0:
                    self.assertEqual(self.archive_members("arch1")["data"], b"the volume's bytes\n")
                if log:
                    self.assertIn(log, self.sb.read(kxharness.LOG_FILE))

    def test_image_paths_with_a_backslash_or_a_quote_are_the_files_vair_names(self):
        # Beside each image lies the file that the path would name if it
        # were read as JSON text without its quotes.
        cases = [("a backslash", "a\\b.img", "a\\\\b.img"),
                 ("a double quote", 'a"b.img', "a\\b.img")]
        for i, (what, name, other) in enumerate(cases):
            with self.subTest(what):
                directory = os.path.join(self.sb.work, "share%d" % i)
                os.makedirs(directory)
                image = self.image(os.path.join(directory, name), "the volume's bytes\n")
                self.image(os.path.join(directory, other), "another file\n")
                self.fresh_cluster()
                # The VM is defined on the image on this node, so the
                # stopped VM's disks are checked against its block devices.
                self.files_vm("file", [("vol-d", "data", image, image)], node=NODE)
                r = self.run_program(self.backup_args("vm-3", extra=["-a"]))
                self.assertEqual(r.returncode, 0, self.output(r))
                self.assertEqual(self.archive_members("arch1")["data"], b"the volume's bytes\n")
                self.assertEqual(self.deletions(), ["vm-3"])

    def test_stopped_vm_whose_disks_cannot_be_checked_is_deleted_saying_why(self):
        # A stopped VM's state names no node, or one where its domain is not
        # defined: no block-device list can be read, nothing speaks against
        # the archived files, and -a deletes the VM, once, saying what it saw.
        image = self.image("data.img", "the volume's bytes\n")
        cases = (("no node", None, "vAIR names no node for the VM"),
                 ("domain not defined where asked", NODE,
                  "virsh on the node '%s' answered: error: failed to get domain 'files'" % NODE))
        for what, node, seen in cases:
            with self.subTest(what):
                self.fresh_cluster()
                self.files_vm("file", [("vol-d", "data", image, image)])
                with self.cluster.vair.state.lock:
                    self.cluster.vair.state.vms[-1]["state"]["node"] = node
                r = self.run_program(self.backup_args("vm-3", extra=["-a"]))
                self.assertEqual(r.returncode, 0, self.output(r))
                self.assertEqual(self.archive_members("arch1")["data"], b"the volume's bytes\n")
                self.assertEqual(self.deletions(), ["vm-3"], self.output(r))
                self.assertIn("Whether VM 'vm-3', stopped when it was backed up, runs on the files that were "
                              "archived could not be checked before its deletion: its block-device list could not "
                              "be read: " + seen, r.stdout)
                self.assertIn("VM removal completed successfully", r.stdout)
                self.assertNotIn("Error", r.stderr)

    def test_same_file_spelled_with_a_double_slash_is_archived(self):
        image = self.image("data.img", "the volume's bytes\n")
        spelled = os.path.dirname(image) + "//./" + os.path.basename(image)
        for source, abspath in ((spelled, image), (image, spelled)):
            with self.subTest(source=source):
                self.fresh_cluster()
                self.files_vm("file", [("vol-d", "data", source, abspath)], node=NODE)
                r = self.run_program(self.backup_args("vm-3", extra=["-a"]))
                self.assertEqual(r.returncode, 0, self.output(r))
                self.assertEqual(self.archive_members("arch1")["data"], b"the volume's bytes\n")
                self.assertEqual(self.deletions(), ["vm-3"])

    def test_two_disks_of_different_names_on_one_file_are_refused(self):
        image = self.image("data.img", "one file\n")
        self.files_vm("file", [("vol-1", "data1", image, image), ("vol-2", "data2", image, image)])
        r = self.run_program(self.backup_args("vm-3", extra=["-a"]))
        self.assertEqual(r.returncode, 6, self.output(r))
        self.assertIn("disk 'data1' (id 'vol-1', file '{0}') and disk 'data2' (id 'vol-2', file '{0}') are one "
                      "file '{0}'".format(image), r.stderr)
        self.assertEqual(self.kxfd_runs(), [])
        self.assertEqual(self.deletions(), [])

    def fresh_cluster(self):
        """A new sandbox and cluster (the images of self.sb.work stay)."""
        self.cluster.stop()
        for name in ("kxfd.calls", "kxfd-media"):
            path = self.sb.host_path("/opt/korvanex/bin/" + name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
        shutil.rmtree(self.op)
        os.makedirs(self.op)
        self.cluster = VmCluster(self.sb)
        self.addCleanup(self.cluster.stop)


class DataMoverValuesTest(ClusterCase, unittest.TestCase):
    def key_file(self):
        path = os.path.join(self.sb.work, "backup.key")
        with open(path, "w") as f:
            f.write("key")
        return path

    def test_backup_refuses_values_the_data_mover_would_misread(self):
        self.sb.write("/opt/korvanex/var/tasks/task_secret_-x", "task-secret", mode=0o600)
        key = self.key_file()
        # where the archive goes, the Error
        cases = [("empty task id", ["-m", MEDIA, "-T", ""], "task ID is empty"),
                 ("neither media server nor task id", [], "task ID is empty"),
                 ("media server -N", ["-m", "-N", "-T", TASK_ID], 'the media server "-N" begins with "-"'),
                 ("task id -x", ["-m", MEDIA, "-T", "-x"], 'the task ID "-x" begins with "-"'),
                 ("archive name -x", ["-m", MEDIA, "-T", TASK_ID], 'the archive name "-x" begins with "-"'),
                 ("empty crypto algorithm", ["-m", MEDIA, "-T", TASK_ID, "-C", "", "-k", key],
                  "the crypto algorithm (-C) is empty"),
                 ("empty crypto algorithm, autonomous", ["--autonomous", "-C", "", "-k", key],
                  "the crypto algorithm (-C) is empty")]
        for name, destination, error in cases:
            with self.subTest(name):
                archive = "-x" if name.startswith("archive") else "arch1"
                r = self.run_program(["-1", "-b", "vm-2", "-d", self.op, "-n", archive] + destination)
                self.assertEqual(r.returncode, 6, self.output(r))
                self.assertIn(error, r.stderr)
                self.assertEqual(self.kxfd_runs(), [])

    def test_restore_refuses_values_the_data_mover_would_misread(self):
        self.sb.write("/opt/korvanex/var/tasks/task_secret_-x", "task-secret", mode=0o600)
        container = os.path.join(self.op, "arch1.snap")
        r = self.run_program(self.backup_args("vm-2"))
        self.assertEqual(r.returncode, 0, self.output(r))
        base = os.path.join(self.sb.work, "restore")
        os.makedirs(base)
        key = self.key_file()
        cases = [("media server -N", ["-m", "-N", "-T", TASK_ID], 'media server "-N" begins with "-"'),
                 ("task id -x", ["-m", MEDIA, "-T", "-x"], 'task id "-x" begins with "-"'),
                 ("empty crypto algorithm", ["-m", MEDIA, "-T", TASK_ID, "-C", "", "-k", key],
                  "crypto algorithm (-C) is not defined")]
        for name, destination, error in cases:
            with self.subTest(name):
                given = os.path.join(self.sb.work, "given.snap")
                shutil.copy2(container, given)
                r = self.run_program(["-r", "rec1", "-M", given, "-d", base] + destination)
                self.assertEqual(r.returncode, 7, self.output(r))
                self.assertIn(error, r.stderr)
                self.assertEqual([argv for argv in self.kxfd_runs() if "-d" in argv], [])


if __name__ == "__main__":
    unittest.main()
