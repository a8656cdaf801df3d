"""What a backup of a running VM hands to the hypervisor and reads back from
it, run in the sandbox against the fake vAIR, data mover, virsh and ssh.

The fake virsh reads its arguments as virsh does (options anywhere, "--opt
value" and "--opt=value", positional arguments in order), reads ",," in a
--diskspec as one comma, writes an overlay through a link standing at its
path, and gives a writable disk that no --diskspec names an overlay of its
own choosing beside the image. The VM "web" (vm-1) runs on this node with an
NFS disk (vda) and an RDFS disk (vdb); while a disk runs on its overlay the
guest "writes" a marker into it, which the merge appends to the image.
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
from vmcluster import vair_vm  # noqa: E402

NODE = os.uname().nodename
OTHER_NODE = "node-b"
NFS_IMAGE = "/vair/nfs1/disk-a.img"
RDFS_IMAGE = "/vair/ARDFS/pool1/disk-b"
IMAGES = {"vda": NFS_IMAGE, "vdb": RDFS_IMAGE}
WRITES = {"vda": "guest wrote to vda\n", "vdb": "guest wrote to vdb\n"}
SCRIPT = "/quiesce.sh"
SCRIPTS = "script_before_snapshot:%s,script_after_snapshot:%s" % (SCRIPT, SCRIPT)
DELETE = ("POST", "/api/v2/virtual-machines/delete")


# The shutdown's line when it waits for the snapshot command to end.
LETS_THE_SNAPSHOT_END = "The shutdown lets the snapshot command of VM web end on its own"


def vm_object(vm_id, name, node):
    disk = {"bus": "virtio", "cache": "none", "device": "disk", "drivertype": "qcow2", "io": "native",
            "readonly": False, "shareable": False}
    disks = [dict(disk, id="vol-a", source=NFS_IMAGE, storage="file"),
             dict(disk, id="vol-b", source="pool1/disk-b", storage="network")]
    return vair_vm(vm_id, name, disks, 1, node, "test VM")


class HypervisorFixture(kxharness.SandboxTestCase):
    """The VM, its images, the stand-ins, and what they saw."""

    def setUp(self):
        super().setUp()
        self.sb.install_backup_standins()
        self.calls = os.path.join(self.sb.work, "calls.jsonl")
        self.hv_path = os.path.join(self.sb.work, "hypervisor.json")
        self.originals = {}
        for target, path in IMAGES.items():
            data = (target + " image\n").encode() + os.urandom(20000)
            self.sb.write(path, data)
            self.originals[target] = data

    def fresh(self):
        self.sb.cleanup()
        self.setUp()

    def cluster(self, name="web", node=NODE, extra_disks=(), other_domains=(), guest_scripts=None,
                **hypervisor):
        """vAIR knows the VM `name`; the hypervisor runs it with vda and vdb
        (plus `extra_disks`) beside `other_domains`."""
        self.vair = FakeVair({
            "credentials": {"login": "admin", "password": "pw"},
            "vms": [vm_object("vm-1", name, node)],
            "pools": {"nfs": [{"id": "s1", "address": "nfs1"}], "rdfs": [{"id": "p1", "name": "pool1"}]},
            "volumes": {
                "nfs": [{"id": "vol-a", "name": "disk-a", "size": 1073741824, "share_id": "s1",
                         "address": "nfs1", "provisioning": "thin", "abspath": NFS_IMAGE}],
                "rdfs": [{"id": "vol-b", "name": "disk-b", "size": 1073741824, "pool_id": "p1",
                          "pool_name": "pool1", "provisioning": "thick"}],
            },
        }).start()
        self.addCleanup(self.vair.stop)
        self.sb.write_module_config(self.vair.url)
        disks = [{"type": "file", "device": "disk", "target": "vda", "source": NFS_IMAGE},
                 {"type": "network", "device": "disk", "target": "vdb", "source": "pool1/disk-b",
                  "image": RDFS_IMAGE}] + list(extra_disks)
        scripts = guest_scripts or {"before": {"exitcode": 0}, "after": {"exitcode": 0}}
        self.scenario = {
            "record": self.calls,
            "domains": [{"name": name, "node": node, "disks": disks}] + list(other_domains),
            "writes": WRITES,
            "guest": {"files": [], "scripts": {SCRIPT: scripts}},
        }
        self.scenario.update(hypervisor)
        with open(self.hv_path, "w") as f:
            json.dump(self.scenario, f)

    def args(self, op, archive, params=SCRIPTS, archiving=False):
        os.makedirs(op, exist_ok=True)
        args = ["-1", "-b", "vm-1", "-d", op, "-n", archive, "-m", "media1", "-T", "77", "-e", params]
        return args + (["-a"] if archiving else [])

    def env(self):
        return {"KX_FAKE_HV_SCENARIO": self.hv_path, "KXFD_RECORD": self.calls}

    def backup(self, op, archive, params=SCRIPTS, archiving=False):
        return self.sb.run(self.args(op, archive, params, archiving), env=self.env())

    # --- what the stand-ins saw ---

    def entries(self, program):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [e for e in map(json.loads, f) if e.get("program") == program]

    def virsh_calls(self, sub_command):
        return [e["argv"] for e in self.entries("virsh") if sub_command in e["argv"]]

    def guest_runs(self):
        """(domain, argument) of every script started in a guest."""
        return [(e["domain"], e["arg"][0] if e["arg"] else "") for e in self.entries("guest")
                if e["path"] == SCRIPT]

    def active_overlays(self):
        """The fake hypervisor's disks on overlays: "domain/target" -> path."""
        state = self.hv_path + ".state"
        if not os.path.exists(state):
            return {}
        with open(state) as f:
            return json.load(f).get("overlays", {})

    def deletions(self):
        return [q for q in self.vair.requests() if (q["method"], q["path"]) == DELETE]

    def archive_members(self, archive):
        path = self.sb.host_path("/opt/korvanex/bin/kxfd-media/media1/%s.tar" % archive)
        with tarfile.open(path) as tar:
            return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}

    def image(self, target):
        with open(self.sb.host_path(IMAGES[target]), "rb") as f:
            return f.read()

    def backup_with_ordinary_merges(self, directory, archive):
        """A backup with -a whose merges all pivot: exit 0, no overlay left,
        the archive and the images hold what they should."""
        self.fresh()
        self.cluster()
        op = os.path.join(self.sb.work, directory)
        r = self.backup(op, archive, archiving=True)
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 0, out)
        self.assertEqual(self.active_overlays(), {}, out)
        self.assertEqual(self.overlay_files(), [], out)
        members = self.archive_members(archive)
        self.assertEqual((members["disk-a"], members["disk-b"]),
                         (self.originals["vda"], self.originals["vdb"]))
        for target in IMAGES:
            self.assertEqual(self.image(target), self.originals[target] + WRITES[target].encode())
        return op, out

    def backup_whose_vdb_merge_does_not_pivot(self, directory, archive):
        """A backup with -a whose merge of vdb exits 0 without pivoting: exit
        6, the overlay kept and named, no deletion."""
        self.fresh()
        self.cluster(no_pivot=["blockcommit:vdb"])
        op = os.path.join(self.sb.work, directory)
        r = self.backup(op, archive, archiving=True)
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 6, out)
        overlay = os.path.join(op, "vdb.%s.qcow2" % archive)
        self.assertEqual(self.active_overlays(), {"web/vdb": overlay}, out)
        self.assertTrue(os.path.exists(overlay), out)
        self.assertIn("the VM still runs on the overlay %s, which is kept" % overlay, r.stderr)
        self.assertEqual(self.deletions(), [], out)

    def overlay_files(self):
        """Every overlay file: the program's below the scratch space, the
        hypervisor's own beside the images (IMAGE.SNAPSHOT)."""
        work, pools = glob.escape(self.sb.work), glob.escape(self.sb.host_path("/vair"))
        return sorted(glob.glob(os.path.join(work, "**", "*.qcow2"), recursive=True) +
                      glob.glob(os.path.join(pools, "**", "*.arch*"), recursive=True))


# Work directories and archive names that the hypervisor's own syntax must
# not cut or bend: a blank (the block-device list's columns) and ",," (the
# --diskspec's field separator).
AWKWARD_NAMES = [("blank", "op dir", "arch 1"), ("double comma", "op,,x", "arch,,1"),
                 ("single comma", "op,x", "arch,1")]


class OverlayPathsWithBlanksAndCommasTest(HypervisorFixture, unittest.TestCase):
    def test_merge_that_does_not_pivot_keeps_the_overlay_and_deletes_no_vm(self):
        for what, directory, archive in AWKWARD_NAMES:
            with self.subTest(what):
                self.backup_whose_vdb_merge_does_not_pivot(directory, archive)
                self.assertEqual(self.image("vda"), self.originals["vda"] + WRITES["vda"].encode())

    def test_ordinary_merges_remove_every_overlay(self):
        for what, directory, archive in AWKWARD_NAMES:
            with self.subTest(what):
                op, out = self.backup_with_ordinary_merges(directory, archive)
                snapshot = self.virsh_calls("snapshot-create-as")[0]
                # virsh reads ",," as one comma: every comma of the path doubled.
                self.assertIn("vda,file=%s,snapshot=external" % os.path.join(op, "vda.%s.qcow2" % archive)
                              .replace(",", ",,"), snapshot)


class AfterScriptOnEveryRoadOutTest(HypervisorFixture, unittest.TestCase):
    def test_failures_around_the_snapshot(self):
        op_name = "op"
        # name, hypervisor settings, scripts that ran in the guest
        cases = [
            ("snapshot fails after the before-script", {"fail": ["snapshot-create-as"]}, ["before", "after"]),
            # Checked before any guest script runs.
            ("block-device list unreadable", {"fail": ["domblklist"]}, []),
            ("work directory not creatable", {"ssh_fail": ["test", "mkdir"]}, []),
            # A "before" that was started may have quiesced part of the guest.
            ("before-script fails", {"guest_scripts": {"before": {"exitcode": 3}}}, ["before", "after"]),
        ]
        for name, hv, scripts in cases:
            with self.subTest(name):
                self.fresh()
                self.cluster(**hv)
                r = self.backup(os.path.join(self.sb.work, op_name), "arch1")
                out = r.stdout[-3000:] + r.stderr[-3000:]
                self.assertEqual(r.returncode, 6, out)
                self.assertEqual(self.guest_runs(), [("web", s) for s in scripts], out)
                self.assertEqual(self.active_overlays(), {}, out)
                for target in IMAGES:
                    self.assertEqual(self.image(target), self.originals[target])

    def test_shutdown_during_the_snapshot_runs_the_after_script(self):
        ready = os.path.join(self.sb.work, "ready")
        self.cluster(wait={"snapshot-create-as": ready})
        proc = self.sb.popen(self.args(os.path.join(self.sb.work, "op"), "arch1"), env=self.env())
        try:
            kxharness.wait_while_running(proc, lambda: os.path.exists(ready),
                                         "the program ended before the snapshot")
            proc.send_signal(signal.SIGTERM)
            # The hanging snapshot command ends once the shutdown waits for
            # it to end on its own (or the run is over).
            kxharness.holds_within(lambda: proc.poll() is not None or LETS_THE_SNAPSHOT_END in self.sb.log(), 60)
            open(ready + ".release", "w").close()
            r = kxharness.collect(proc, timeout=60)
        finally:
            if proc.poll() is None:
                kxharness.drain_and_kill(proc)
        self.assertEqual(r.returncode, 17, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertEqual(self.guest_runs(), [("web", "before"), ("web", "after")])
        self.assertEqual(self.active_overlays(), {})


class LinkAtAnOverlayPathTest(HypervisorFixture, unittest.TestCase):
    def test_anything_at_an_overlay_path_refuses_the_backup_before_the_guest_is_touched(self):
        # node of the VM, what stands at op/vdb.arch1.qcow2
        for node in (NODE, OTHER_NODE):
            for kind in ("dangling link", "link to a file", "file"):
                with self.subTest(node=node, kind=kind):
                    self.fresh()
                    self.cluster(node=node)
                    op = os.path.join(self.sb.work, "op")
                    os.makedirs(op)
                    outside = os.path.join(self.sb.work, "outside")
                    os.makedirs(outside)
                    target = os.path.join(outside, "planted.qcow2")
                    planted = os.path.join(op, "vdb.arch1.qcow2")
                    if kind == "file":
                        with open(planted, "w") as f:
                            f.write("someone's file")
                    else:
                        if kind == "link to a file":
                            with open(target, "w") as f:
                                f.write("someone's file")
                        os.symlink(target, planted)
                    r = self.backup(op, "arch1")
                    out = r.stdout[-3000:] + r.stderr[-3000:]
                    self.assertEqual(r.returncode, 6, out)
                    self.assertIn("at the overlay path %s of disk vdb" % planted, r.stderr)
                    self.assertEqual(self.virsh_calls("snapshot-create-as"), [], out)
                    self.assertEqual(self.guest_runs(), [], out)
                    self.assertEqual(os.path.exists(target), kind == "link to a file")
                    if kind != "dangling link":
                        with open(planted) as f:
                            self.assertEqual(f.read(), "someone's file")
                    self.assertEqual(os.listdir(outside), ["planted.qcow2"] if kind == "link to a file" else [])
                    self.assertEqual(self.active_overlays(), {})


class DiskRowsWithoutAnOverlayTest(HypervisorFixture, unittest.TestCase):
    def test_a_disk_that_vair_does_not_list_gets_no_overlay_of_the_hypervisors_choosing(self):
        extra = {"type": "file", "device": "disk", "target": "vdc", "source": "/vair/nfs1/scratch.img"}
        cdrom = {"type": "file", "device": "cdrom", "target": "hdc", "source": "/iso/x.iso", "readonly": True}
        self.sb.write(extra["source"], "scratch disk")
        self.cluster(extra_disks=[extra, cdrom])
        r = self.backup(os.path.join(self.sb.work, "op"), "arch1", archiving=True)
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 0, out)
        self.assertEqual(self.active_overlays(), {}, out)
        self.assertEqual(self.overlay_files(), [], out)
        snapshot = self.virsh_calls("snapshot-create-as")[0]
        self.assertIn("vdc,snapshot=no", snapshot)
        # A CD-ROM row is no disk row: the snapshot command does not name it.
        self.assertFalse([a for a in snapshot if a.startswith("hdc")], snapshot)
        members = self.archive_members("arch1")
        self.assertEqual(sorted(members), ["disk-a", "disk-b", "vm.config"])


class VmNamedLikeAVirshOptionTest(HypervisorFixture, unittest.TestCase):
    def test_vm_named_like_an_option_beside_the_vm_it_names(self):
        db_image = "/vair/nfs1/db.img"
        self.sb.write(db_image, "db image")
        db = {"name": "db", "node": NODE,
              "disks": [{"type": "file", "device": "disk", "target": "vda", "source": db_image}]}
        self.cluster(name="--domain=db", other_domains=[db])
        r = self.backup(os.path.join(self.sb.work, "op"), "arch1")
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 0, out)
        self.assertEqual(self.guest_runs(), [("--domain=db", "before"), ("--domain=db", "after")], out)
        self.assertEqual(self.active_overlays(), {}, out)
        for target in IMAGES:
            self.assertEqual(self.image(target), self.originals[target] + WRITES[target].encode())
        with open(self.sb.host_path(db_image)) as f:
            self.assertEqual(f.read(), "db image")
        for argv in self.virsh_calls("domblklist") + self.virsh_calls("blockcommit"):
            self.assertIn("--domain", argv)
            self.assertEqual(argv[argv.index("--domain") + 1], "--domain=db")


# Work directories and archive names that virsh prints in a table in a form
# of its own: non-ASCII letters (under LANG=C every byte of them reads
# "\\xff"; under C.UTF-8 they print as they are) and a backslash before
# "x" (printed "\\x5c").
SPELLED_NAMES = [("non-ASCII archive name", "op", "архив"), ("non-ASCII directory", "копии", "arch1"),
                 ("backslash and x", "op", "a\\xb")]


class PathsInVirshsOwnSpellingTest(HypervisorFixture, unittest.TestCase):
    def test_ordinary_merges_remove_every_overlay(self):
        for what, directory, archive in SPELLED_NAMES:
            with self.subTest(what):
                op, out = self.backup_with_ordinary_merges(directory, archive)
                self.assertEqual(len(self.deletions()), 1, out)

    def test_merge_that_does_not_pivot_keeps_the_overlay_and_deletes_no_vm(self):
        for what, directory, archive in SPELLED_NAMES:
            with self.subTest(what):
                self.backup_whose_vdb_merge_does_not_pivot(directory, archive)

    def test_snapshot_that_fails_after_switching_the_disks_is_merged_back(self):
        for what, directory, archive in SPELLED_NAMES + [("ordinary names", "op", "arch1")]:
            with self.subTest(what):
                self.fresh()
                self.cluster(fail_after=["snapshot-create-as"])
                op = os.path.join(self.sb.work, directory)
                r = self.backup(op, archive, archiving=True)
                out = r.stdout[-3000:] + r.stderr[-3000:]
                self.assertEqual(r.returncode, 6, out)
                self.assertEqual(self.active_overlays(), {}, out)
                self.assertEqual(self.overlay_files(), [], out)
                self.assertEqual(sorted(a[a.index("blockcommit") + 2] for a in self.virsh_calls("blockcommit")),
                                 ["vda", "vdb"], out)
                for target in IMAGES:
                    self.assertEqual(self.image(target), self.originals[target] + WRITES[target].encode())
                self.assertEqual(self.deletions(), [], out)


class ReleaseOnPositiveEvidenceTest(HypervisorFixture, unittest.TestCase):
    def test_merge_that_leaves_the_disk_on_a_third_file_keeps_the_overlay(self):
        third = os.path.join(self.sb.work, "third.qcow2")
        self.cluster(pivot_to={"blockcommit:vdb": third})
        op = os.path.join(self.sb.work, "op")
        r = self.backup(op, "arch1", archiving=True)
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 6, out)
        overlay = os.path.join(op, "vdb.arch1.qcow2")
        self.assertTrue(os.path.exists(overlay), out)
        self.assertIn("disk vdb of VM web runs on %s, neither on its image pool1/disk-b nor on the overlay %s"
                      % (third, overlay), r.stderr)
        self.assertEqual(self.deletions(), [], out)
        self.assertEqual(self.image("vda"), self.originals["vda"] + WRITES["vda"].encode())

    def test_disk_attached_while_the_guest_script_runs_is_named_in_the_snapshot(self):
        extra = {"domain": "web", "type": "file", "device": "disk", "target": "vdc",
                 "source": "/vair/nfs1/hotplug.img"}
        self.sb.write(extra["source"], "hot-plugged disk")
        self.cluster(attach={"guest:before": extra})
        r = self.backup(os.path.join(self.sb.work, "op"), "arch1", archiving=True)
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("vdc,snapshot=no", self.virsh_calls("snapshot-create-as")[0])
        self.assertEqual(self.active_overlays(), {}, out)
        self.assertEqual(self.overlay_files(), [], out)

    def test_disk_attached_between_the_plan_and_the_snapshot_fails_the_backup(self):
        extra = {"domain": "web", "type": "file", "device": "disk", "target": "vdc",
                 "source": "/vair/nfs1/hotplug.img"}
        self.sb.write(extra["source"], "hot-plugged disk")
        self.cluster(attach={"snapshot-create-as": extra})
        r = self.backup(os.path.join(self.sb.work, "op"), "arch1", archiving=True)
        out = r.stdout[-3000:] + r.stderr[-3000:]
        self.assertEqual(r.returncode, 6, out)
        # The hypervisor gave vdc an overlay of its own beside the image:
        # named, and left alone; the run's own overlays are merged back.
        foreign = "/vair/nfs1/hotplug.img.arch1"
        self.assertEqual(self.active_overlays(), {"web/vdc": foreign}, out)
        self.assertIn("after the snapshot disk vdc of VM web runs on %s" % foreign, r.stderr)
        for target in IMAGES:
            self.assertEqual(self.image(target), self.originals[target] + WRITES[target].encode())
        self.assertEqual(self.deletions(), [], out)


class NamesTheHypervisorCannotCarryTest(HypervisorFixture, unittest.TestCase):
    def test_refused_before_any_snapshot(self):
        # name, VM name, work directory, archive name, what the Error says
        cases = [("tab in the directory", "web", "op\tx", "arch1", "holds a control character"),
                 ("line feed in the directory", "web", "op\nx", "arch1", "holds a control character"),
                 ("empty VM name", "", "op", "arch1", "the VM has an empty name in vAIR")]
        for what, name, directory, archive, error in cases:
            with self.subTest(what):
                self.fresh()
                self.cluster(name=name)
                r = self.backup(os.path.join(self.sb.work, directory), archive, archiving=True)
                out = r.stdout[-3000:] + r.stderr[-3000:]
                self.assertEqual(r.returncode, 6, out)
                self.assertIn(error, r.stderr)
                self.assertEqual(self.virsh_calls("snapshot-create-as"), [], out)
                if not name:
                    self.assertEqual(self.entries("virsh"), [], out)
                self.assertEqual(self.guest_runs(), [], out)
                self.assertEqual(self.active_overlays(), {}, out)
                self.assertEqual(self.overlay_files(), [], out)
                self.assertEqual(self.deletions(), [], out)


# Paths whose printing in virsh's tables differs from the path itself.
ODD_PATHS = ["/var/tmp/архив/vda.qcow2", "/a\\xb/x", "/a\\Xb", "/a\\\\xb", "/end\\", "/trail  ",
             "/amp&<>\"'/x", "/del\x7f/x", "/c1\u0085/x", "/nbsp\u00a0/x", "/zw\u200b/x", "/e\u0301/x",
             "/emoji\U0001F600/x", "/ls\u2028x", "/pua\ue000x", "/t\tab/x", "/n\nl/x"]
REAL_VIRSH = shutil.which("virsh")


@unittest.skipUnless(REAL_VIRSH, "virsh (libvirt-clients) is not installed")
class StandInPrintsTablesAsVirshTest(unittest.TestCase):
    """The stand-in's domblklist against virsh's own, which its test driver
    prints from a domain file without any daemon."""

    def rows(self, output):
        """target -> source, the source being the rest of the row."""
        rows = {}
        for line in output.split(b"\n"):
            words = line.split(None, 3)
            if len(words) == 4:
                rows[words[2]] = line[line.index(words[2]) + len(words[2]):].lstrip(b" \t")
        return rows

    def test_rows_match_virsh_in_both_locales(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        targets = ["vd" + chr(ord("a") + i) for i in range(len(ODD_PATHS))]
        devices = "".join("<disk type='file' device='disk'><source file=%s/><target dev='%s' bus='virtio'/>"
                          "</disk>" % (quoteattr(path), target) for path, target in zip(ODD_PATHS, targets))
        node_file = os.path.join(work, "node.xml")
        with open(node_file, "w", encoding="utf-8") as f:
            f.write("<node><domain type='test'><name>t</name><memory>1024</memory><os><type>hvm</type></os>"
                    "<devices>%s</devices></domain></node>" % devices)
        scenario = os.path.join(work, "hypervisor.json")
        with open(scenario, "w") as f:
            json.dump({"domains": [{"name": "t", "disks": [
                {"type": "file", "device": "disk", "target": target, "source": path}
                for path, target in zip(ODD_PATHS, targets)]}]}, f)
        fake = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "fake_virsh")
        for locale in ({"LANG": "C"}, {"LANG": "C", "LC_ALL": "C.UTF-8"}):
            with self.subTest(locale):
                env = dict(locale, PATH="/usr/bin:/bin")
                real = subprocess.run([REAL_VIRSH, "-c", "test://" + node_file, "-q", "domblklist", "t",
                                       "--details"], env=env, capture_output=True, check=True).stdout
                stand_in = subprocess.run([fake, "-c", "qemu:///system", "-q", "domblklist", "t", "--details"],
                                          env=dict(env, KX_FAKE_HV_SCENARIO=scenario), capture_output=True,
                                          check=True).stdout
                self.assertEqual(self.rows(stand_in), self.rows(real))
                self.assertEqual(len(self.rows(real)), len(ODD_PATHS))


if __name__ == "__main__":
    unittest.main()
