"""Backups of a VM, run in the sandbox: the real program against the fake
vAIR, the fake data mover and the fake virsh and ssh.

The VM has an NFS disk (vda) and an RDFS disk (vdb), plus a CD-ROM that is
not backed up. While a disk runs on its snapshot overlay the guest "writes"
a marker into the overlay; the merge appends it to the image. So the
archive must hold the images as they were before the snapshot, and after
the run each image must hold its original bytes followed by the marker
(merged) or nothing more (no snapshot).
"""
import glob
import json
import os
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
from vmcluster import vair_vm  # noqa: E402

NODE = os.uname().nodename
OTHER_NODE = "node-b"
VM_ID = "vm-1"
DEFAULT_SCRIPT = "/opt/korvanex/scripts/aerodisk-vm.sh"
NFS_IMAGE = "/vair/nfs1/disk-a.img"
RDFS_IMAGE = "/vair/ARDFS/pool1/disk-b"
WRITES = {"vda": "guest wrote to vda\n", "vdb": "guest wrote to vdb\n"}
IMAGES = {"vda": NFS_IMAGE, "vdb": RDFS_IMAGE}
ARCHIVE_NAMES = {"vda": "disk-a", "vdb": "disk-b"}


def vm_object(name, running, node):
    disk = {"bus": "virtio", "cache": "none", "device": "disk", "drivertype": "qcow2", "io": "native",
            "readonly": False, "shareable": False}
    disks = [
        dict(disk, id="vol-a", source=NFS_IMAGE, storage="file"),
        dict(disk, id="vol-b", source="pool1/disk-b", storage="network"),
        dict(disk, id="cd-1", source="/iso/x.iso", storage="file", device="cdrom"),
    ]
    return vair_vm(VM_ID, name, disks, 1 if running else 0, node if running else None, "test VM")


class BackupTest(kxharness.SandboxTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.sb.install_backup_standins()
        self.op = os.path.join(self.sb.work, "op")
        os.makedirs(self.op)
        self.calls = os.path.join(self.sb.work, "calls.jsonl")
        self.hv_path = os.path.join(self.sb.work, "hypervisor.json")
        self.originals = {}
        for target, path in IMAGES.items():
            data = (target + " original image\n").encode() + os.urandom(70000)
            self.sb.write(path, data)
            self.originals[target] = data

    # --- set-up of one cluster ---

    def cluster(self, running=True, node=NODE, name="web", guest=None, fail=(), ssh_fail=(),
                nfs_mounted=True, domain_disks=("vda", "vdb", "hdc")):
        """Starts the fake vAIR and writes the hypervisor scenario."""
        mount = {"node": NODE, "state": True, "is_mounted": nfs_mounted}
        vair = FakeVair({
            "credentials": {"login": "admin", "password": "pw"},
            "vms": [vm_object(name, running, node)],
            "pools": {"nfs": [{"id": "s1", "address": "nfs1", "nodes": [mount]}],
                      "rdfs": [{"id": "p1", "name": "pool1"}]},
            "volumes": {
                "nfs": [{"id": "vol-a", "name": "disk-a", "size": 1073741824, "share_id": "s1",
                         "address": "nfs1", "provisioning": "thin", "abspath": NFS_IMAGE}],
                "rdfs": [{"id": "vol-b", "name": "disk-b", "size": 1073741824, "pool_id": "p1",
                          "pool_name": "pool1", "provisioning": "thick"}],
            },
        }).start()
        self.addCleanup(vair.stop)
        self.sb.write_module_config(vair.url)
        rows = {
            "vda": {"type": "file", "device": "disk", "target": "vda", "source": NFS_IMAGE},
            "vdb": {"type": "network", "device": "disk", "target": "vdb", "source": "pool1/disk-b",
                    "image": RDFS_IMAGE},
            "hdc": {"type": "file", "device": "cdrom", "target": "hdc", "source": "/iso/x.iso"},
        }
        scenario = {
            "record": self.calls,
            "domains": [{"name": name, "node": node, "disks": [rows[d] for d in domain_disks]}],
            "writes": WRITES,
            "fail": list(fail),
            "ssh_fail": list(ssh_fail),
            "guest": guest if guest is not None else {"files": []},
        }
        with open(self.hv_path, "w") as f:
            json.dump(scenario, f)

    def backup(self, level="-1", archive="arch1", params=None, reference=None, kxfd_exit=None):
        args = [level, "-b", VM_ID, "-d", self.op, "-n", archive, "-m", "media1", "-T", "77"]
        if reference:
            args += ["-s", reference]
        if params:
            args += ["-e", params]
        env = {"KX_FAKE_HV_SCENARIO": self.hv_path, "KXFD_RECORD": self.calls}
        if kxfd_exit is not None:
            env["KXFD_EXIT"] = str(kxfd_exit)
        return self.sb.run(args, env=env)

    # --- what the stand-ins saw ---

    def recorded(self):
        """Calls of virsh, ssh, the guest programs and kxfd, in order, as short tags."""
        if not os.path.exists(self.calls):
            return []
        tags = []
        with open(self.calls) as f:
            for line in f:
                e = json.loads(line)
                prog = e.get("program", "kxfd")
                if prog == "guest":
                    tags.append("guest " + " ".join([e["path"]] + e["arg"]))
                elif prog == "virsh":
                    argv = e["argv"]
                    sub = next(a for a in argv[2:] if not a.startswith("-"))
                    tags.append("virsh " + sub + (" " + argv[argv.index(sub) + 2] if sub == "blockcommit" else ""))
                elif prog == "ssh":
                    tags.append("ssh " + " ".join(e["argv"]))
                elif "argv" in e:
                    tags.append("kxfd")
        return tags

    def virsh_argv(self):
        with open(self.calls) as f:
            return [json.loads(l)["argv"] for l in f if json.loads(l).get("program") == "virsh"]

    def archive_members(self, archive="arch1"):
        path = self.sb.host_path("/opt/korvanex/bin/kxfd-media/media1/%s.tar" % archive)
        with tarfile.open(path) as tar:
            return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}

    def assert_clean_hypervisor(self, merged, kept_overlay=None):
        """No overlay left (but `kept_overlay`), no disk left on an overlay
        (but that one), and each image holds its bytes plus the guest's
        writes exactly when its overlay was merged."""
        overlays = sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.op, "*.qcow2")))
        self.assertEqual(overlays, [kept_overlay] if kept_overlay else [])
        state_path = self.hv_path + ".state"
        active = {}
        if os.path.exists(state_path):
            with open(state_path) as f:
                active = json.load(f).get("overlays", {})
        self.assertEqual(sorted(os.path.basename(p) for p in active.values()),
                         [kept_overlay] if kept_overlay else [])
        for target, path in IMAGES.items():
            with open(self.sb.host_path(path), "rb") as f:
                data = f.read()
            expected = self.originals[target] + (WRITES[target].encode() if target in merged else b"")
            self.assertEqual(data, expected, target)

    def assert_work_files_removed(self):
        left = [n for n in os.listdir(self.op) if n.endswith((".vm.config", ".kxfd.list"))]
        self.assertEqual(left, [])

    def assert_archive_holds_originals(self, archive="arch1"):
        members = self.archive_members(archive)
        self.assertEqual(sorted(members), ["disk-a", "disk-b", "vm.config"])
        for target, name in ARCHIVE_NAMES.items():
            self.assertEqual(members[name], self.originals[target], name)
        self.assertIn(b"serialization::archive", members["vm.config"])

    # --- the tests ---

    def test_stopped_vm_and_the_stop_rule(self):
        # module parameters, exit code, backed up
        cases = [(None, 0, True), ("backup_if_shutdown:yes", 0, True), ("backup_if_shutdown:No", 6, False)]
        for params, code, backed_up in cases:
            with self.subTest(params=params):
                self.sb.cleanup()
                self.setUp()
                self.cluster(running=False)
                r = self.backup(params=params)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual(self.recorded(), ["kxfd"] if backed_up else [])
                if backed_up:
                    self.assert_archive_holds_originals()
                    self.assertIn("MAIN ARCHIVE FILENAME:", r.stdout)
                else:
                    self.assertIn("Flag 'backup_if_shutdown' is not set - can't backup offline VM: 'vm-1'",
                                  r.stderr)
                self.assert_clean_hypervisor(merged=())

    def test_running_vm_full_incremental_differential(self):
        guest = {"files": [DEFAULT_SCRIPT],
                 "scripts": {DEFAULT_SCRIPT: {"before": {"polls": 1, "exitcode": 0},
                                              "after": {"polls": 0, "exitcode": 0}}}}
        # node of the VM, backup level, VM (domain) name
        cases = [(NODE, "-1", "web"), (OTHER_NODE, "-1", "web's vm"), (NODE, "-2", "web"),
                 (OTHER_NODE, "-3", "web")]
        for node, level, name in cases:
            with self.subTest(node=node, level=level):
                self.sb.cleanup()
                self.setUp()
                self.cluster(node=node, name=name, guest=guest)
                reference = None
                if level != "-1":
                    r = self.backup(archive="full1")
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    reference = os.path.join(self.op, "full1.snap")
                    os.remove(self.calls)
                    for target, path in IMAGES.items():
                        self.sb.write(path, self.originals[target])
                r = self.backup(level=level, reference=reference)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                probe = "guest /usr/bin/test -f " + DEFAULT_SCRIPT
                # Nothing may stand at an overlay path: looked at on the VM's
                # node (here by lstat, elsewhere over ssh) before the guest
                # script and again just before the snapshot, when the
                # block-device list is read again (a disk may have been
                # attached meanwhile); after the snapshot the list must show
                # every disk on its overlay.
                overlays_free = [] if node == NODE else [
                    "ssh root@%s test -e %s || test -L %s" % (node, path, path)
                    for path in (self.op + "/vda.arch1.qcow2", self.op + "/vdb.arch1.qcow2")]
                self.assertEqual(self.recorded(), [
                    # What needs no guest is checked before the guest script.
                    "ssh root@%s test -d %s" % (node, self.op), "virsh domblklist"] + overlays_free + [
                    "virsh qemu-agent-command", probe, "virsh qemu-agent-command",
                    "virsh qemu-agent-command", "guest %s before" % DEFAULT_SCRIPT,
                    "virsh qemu-agent-command", "virsh qemu-agent-command", "virsh domblklist"] + overlays_free + [
                    "virsh snapshot-create-as", "virsh domblklist",
                    # "before" ran the default script: "after" runs it without a new probe.
                    "virsh qemu-agent-command", "guest %s after" % DEFAULT_SCRIPT, "virsh qemu-agent-command",
                    "kxfd",
                    # Each overlay is removed once the block-device list
                    # shows that the VM no longer runs on it.
                    "virsh blockcommit vda", "virsh domblklist",
                    "ssh root@%s /bin/rm -rf %s/vda.arch1.qcow2" % (node, self.op),
                    "virsh blockcommit vdb", "virsh domblklist",
                    "ssh root@%s /bin/rm -rf %s/vdb.arch1.qcow2" % (node, self.op),
                ])
                uri = "qemu:///system" if node == NODE else "qemu+ssh://root@%s/system" % node
                self.assertEqual({argv[1] for argv in self.virsh_argv()}, {uri})
                self.assert_archive_holds_originals()
                self.assert_clean_hypervisor(merged=("vda", "vdb"))
                self.assert_work_files_removed()
                self.assertIn("MAIN ARCHIVE FILENAME:", r.stdout)
                self.assertIn("MAIN SNAPSHOT FILENAME:%s/arch1.snap" % self.op, r.stdout)
                log = self.sb.read(kxharness.LOG_FILE)
                for target in ("vda", "vdb"):
                    self.assertIn("Blockcommited: " + target, log)
                self.assertNotIn("console-secret", r.stdout + r.stderr + log)

    def test_failures_end_with_6_and_leave_no_snapshot_behind(self):
        failing_after = {"files": [], "scripts": {"/s.sh": {"before": {"exitcode": 0},
                                                             "after": {"exitcode": 4}}}}
        failing_before = {"files": [], "scripts": {"/s.sh": {"before": {"exitcode": 3}}}}
        scripts = "script_before_snapshot:/s.sh,script_after_snapshot:/s.sh"
        # name, cluster settings, module parameters, data-mover exit, snapshot made,
        # kxfd ran, overlay kept, work files removed, Error text
        cases = [
            ("before-script fails", {"guest": failing_before}, scripts, None, False, False, None, True,
             "Internal VM script returned: 3"),
            ("after-script fails", {"guest": failing_after}, scripts, None, True, False, None, True,
             "Internal VM script returned: 4"),
            ("data mover fails", {}, None, 1, True, True, None, True, ""),
            # The pool check comes before anything is frozen; like the other
            # checks of vAIR state it leaves the configuration file in place.
            ("pool not mounted", {"nfs_mounted": False}, None, None, False, False, None, False,
             "Pool nfs1 is not mounted to the node " + NODE),
            ("disk missing from the block-device list", {"domain_disks": ("vda", "hdc")}, None, None, False,
             False, None, True, "'disk-b' (pool1/disk-b) is not in the block-device list"),
            ("merge of vdb fails", {"fail": ["blockcommit:vdb"]}, None, None, True, True, "vdb.arch1.qcow2",
             True, "disk vdb of VM web still runs on the overlay OP/vdb.arch1.qcow2"),
            ("time-out not a number", {}, "execution_script_timeout:abc", None, False, False, None, True,
             "backup: stoul"),
            ("work directory not creatable", {"ssh_fail": ["test", "mkdir"]}, None, None, False, False, None,
             True, "Create it manually to perform a backup"),
        ]
        for name, settings, params, kxfd_exit, snapshot, kxfd_ran, kept, removed, error in cases:
            with self.subTest(name):
                self.sb.cleanup()
                self.setUp()
                self.cluster(**settings)
                r = self.backup(params=params, kxfd_exit=kxfd_exit)
                self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
                self.assertIn(error.replace("OP", self.op), r.stderr)
                tags = self.recorded()
                self.assertEqual("virsh snapshot-create-as" in tags, snapshot, tags)
                self.assertEqual("kxfd" in tags, kxfd_ran, tags)
                self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)
                merged = () if not snapshot else ("vda",) if kept else ("vda", "vdb")
                self.assert_clean_hypervisor(merged=merged, kept_overlay=kept)
                if removed:
                    self.assert_work_files_removed()

    def test_script_time_out_that_would_wrap_is_refused_before_anything_runs(self):
        guest = {"files": [DEFAULT_SCRIPT], "scripts": {DEFAULT_SCRIPT: {"before": {"exitcode": 0},
                                                                          "after": {"exitcode": 0}}}}
        # The largest time-out still runs the scripts.
        self.cluster(guest=guest)
        r = self.backup(params="execution_script_timeout:4294967295")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("guest %s after" % DEFAULT_SCRIPT, self.recorded())
        for value in ("-1", "4294967296", "4294967297"):
            with self.subTest(value=value):
                self.sb.cleanup()
                self.setUp()
                self.cluster(guest=guest)
                r = self.backup(params="execution_script_timeout:" + value)
                self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
                self.assertIn('backup: the module parameter execution_script_timeout "%s" is no number of seconds '
                              "from 0 to 4294967295" % value, r.stderr)
                self.assertEqual(self.recorded(), [])
                self.assertEqual([n for n in os.listdir(self.op) if n.endswith((".vm.config", ".kxfd.list"))], [])
                self.assert_clean_hypervisor(merged=())

    def test_domain_or_machine_account_reaches_ssh_and_virsh_as_itself(self):
        guest = {"files": [DEFAULT_SCRIPT], "scripts": {DEFAULT_SCRIPT: {"before": {"exitcode": 0},
                                                                          "after": {"exitcode": 0}}}}
        # account, its form in the URI's user part (percent-encoded where the
        # URI allows no such character)
        for admin, uri_user in (("backup$", "backup$"), ("svc@corp.local", "svc%40corp.local")):
            with self.subTest(admin=admin):
                self.sb.cleanup()
                self.setUp()
                self.cluster(node=OTHER_NODE, guest=guest)
                with open(self.hv_path) as f:
                    scenario = json.load(f)
                scenario["admin"] = admin
                with open(self.hv_path, "w") as f:
                    json.dump(scenario, f)
                settings = self.sb.read(kxharness.MODULE_CONFIG)
                self.sb.write(kxharness.MODULE_CONFIG, settings + "local_backup_admin %s\n" % admin, mode=0o600)
                r = self.backup()
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual({argv[1] for argv in self.virsh_argv()},
                                 {"qemu+ssh://%s@%s/system" % (uri_user, OTHER_NODE)})
                self.assertIn("ssh %s@%s test -d %s" % (admin, OTHER_NODE, self.op), self.recorded())
                self.assert_archive_holds_originals()
                self.assert_clean_hypervisor(merged=("vda", "vdb"))

    def test_node_that_is_no_host_name_is_refused(self):
        # libvirt's ssh transport reads "command", "keyfile" and "no_verify"
        # from the URI's query: a node from vAIR that is no host name or IP
        # address is refused before any virsh or ssh runs.
        guest = {"files": [DEFAULT_SCRIPT], "scripts": {DEFAULT_SCRIPT: {"before": {"exitcode": 0},
                                                                          "after": {"exitcode": 0}}}}
        for node in ("node-b/system?command=/tmp/x&x=", "-oProxyCommand=x", "node b"):
            with self.subTest(node=node):
                self.sb.cleanup()
                self.setUp()
                self.cluster(node=node, guest=guest)
                r = self.backup()
                self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
                self.assertIn("VM 'web' runs on the node '%s', which is neither a host name nor an IP address"
                              % node, r.stderr)
                tags = self.recorded()
                self.assertFalse([t for t in tags if t.startswith(("virsh", "ssh", "guest"))], tags)
                self.assertNotIn("kxfd", tags)
                self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)
                self.assert_clean_hypervisor(merged=())


if __name__ == "__main__":
    unittest.main()
