"""Faults during the backup of a running VM, run in the sandbox against the
fake vAIR, data mover, virsh and ssh.

Each case injects one fault and checks what a backup product must promise
whatever goes wrong: the exit code of the road, no disk left on a snapshot
overlay unless the run said so, the disk images unchanged except for the
guest's own writes, the work files as the road leaves them, the client's
directory still there, and the resource free for the next run.

The VM "web" runs on this node with an NFS disk (vda) and an RDFS disk
(vdb). While a disk runs on its overlay the guest "writes" a marker into
it; the merge appends the marker to the image.
"""
import json
import os
import signal
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
from vmcluster import vair_vm  # noqa: E402

NODE = os.uname().nodename
VM_ID = "vm-1"
ARCHIVE = "arch1"
NFS_IMAGE = "/vair/nfs1/disk-a.img"
RDFS_IMAGE = "/vair/ARDFS/pool1/disk-b"
IMAGES = {"vda": NFS_IMAGE, "vdb": RDFS_IMAGE}
WRITES = {"vda": "guest wrote to vda\n", "vdb": "guest wrote to vdb\n"}
SCRIPT = "/quiesce.sh"
SCRIPTS = "script_before_snapshot:%s,script_after_snapshot:%s" % (SCRIPT, SCRIPT)
BUSY = "is busy by another process!"

LOGIN = ("POST", "/api/v2/auth/login/")
VERSION = ("GET", "/api/v2/cluster-fs/")
VM = ("GET", "/api/v2/virtual-machines/" + VM_ID)
NFS_DISKS = ("GET", "/api/v2/nfs/disks/")
RDFS_DISKS = ("GET", "/api/v2/volumes/")
NFS_POOLS = ("GET", "/api/v2/nfs/")

# The requests of a backup, in the order the preparation makes them: the
# request and how many earlier requests of the same kind go through first,
# and whether the VM configuration file has been written by then (a failed
# request after that point removes it again).
REQUESTS = [
    ("client check: login", LOGIN, 0, False),
    ("client check: platform version", VERSION, 0, False),
    ("login", LOGIN, 1, False),
    ("VM configuration", VM, 0, False),
    ("NFS disk details", NFS_DISKS, 0, False),
    ("RDFS disk details", RDFS_DISKS, 0, False),
    ("VM state", VM, 1, True),
    ("NFS pools", NFS_POOLS, 0, True),
]

# How a request fails. The module configuration sets a request time-out of
# one second on an idle machine, scaled (5 s by default), so that a busy
# machine's replies come well within it; the slow reply takes four times as
# long.
REQUEST_TIMEOUT = int(kxharness.scaled(1))
REST_FAULTS = [
    ("vAIR down", {"down": True}),
    ("401", {"status": 401, "json": {"detail": "Invalid token."}}),
    ("500", {"status": 500, "json": {"status": "error", "detail": "Internal server error"}}),
    ("non-JSON body", {"status": 200, "text": "<html><body>Service Unavailable</body></html>"}),
    ("reply slower than the time-out", {"delay": 4 * REQUEST_TIMEOUT}),
]


def vm_object():
    disk = {"bus": "virtio", "cache": "none", "device": "disk", "drivertype": "qcow2", "io": "native",
            "readonly": False, "shareable": False}
    disks = [dict(disk, id="vol-a", source=NFS_IMAGE, storage="file"),
             dict(disk, id="vol-b", source="pool1/disk-b", storage="network")]
    return vair_vm(VM_ID, "web", disks, 1, NODE, "test VM")


class BackupFaultsFixture(kxharness.SandboxTestCase):
    """The VM "web" with its two disks, the stand-ins around it and the
    promises that every case checks. The cases come in several test classes,
    so that they can run side by side."""

    def setUp(self):
        super().setUp()
        self.sb.install_backup_standins()
        self.op = os.path.join(self.sb.work, "op")
        os.makedirs(self.op)
        self.calls = os.path.join(self.sb.work, "calls.jsonl")
        self.hv_path = os.path.join(self.sb.work, "hypervisor.json")
        self.originals = {}
        for target, path in IMAGES.items():
            data = (target + " image\n").encode() + os.urandom(20000)
            self.sb.write(path, data)
            self.originals[target] = data

    def fresh(self):
        """A new sandbox for the next case of a table."""
        self.sb.cleanup()
        self.setUp()

    def cluster(self, replies=(), fail=(), guest_scripts=None, wait=None, wait_after=None, **hypervisor):
        self.vair = FakeVair({
            "credentials": {"login": "admin", "password": "pw"},
            "vms": [vm_object()],
            "pools": {"nfs": [{"id": "s1", "address": "nfs1"}], "rdfs": [{"id": "p1", "name": "pool1"}]},
            "volumes": {
                "nfs": [{"id": "vol-a", "name": "disk-a", "size": 1073741824, "share_id": "s1",
                         "address": "nfs1", "provisioning": "thin", "abspath": NFS_IMAGE}],
                "rdfs": [{"id": "vol-b", "name": "disk-b", "size": 1073741824, "pool_id": "p1",
                          "pool_name": "pool1", "provisioning": "thick"}],
            },
            "replies": list(replies),
        }).start()
        self.addCleanup(self.vair.stop)
        self.sb.write_module_config(self.vair.url, timeout=REQUEST_TIMEOUT)
        disks = [{"type": "file", "device": "disk", "target": "vda", "source": NFS_IMAGE},
                 {"type": "network", "device": "disk", "target": "vdb", "source": "pool1/disk-b",
                  "image": RDFS_IMAGE}]
        self.scenario = {
            "record": self.calls,
            "domains": [{"name": "web", "node": NODE, "disks": disks}],
            "writes": WRITES,
            "fail": list(fail),
            "wait": wait or {},
            "wait_after": wait_after or {},
            "guest": {"files": [], "scripts": {SCRIPT: guest_scripts or {}}},
        }
        self.scenario.update(hypervisor)
        with open(self.hv_path, "w") as f:
            json.dump(self.scenario, f)

    def args(self, archive=ARCHIVE, params=SCRIPTS):
        return ["-1", "-b", VM_ID, "-d", self.op, "-n", archive, "-m", "media1", "-T", "77", "-e", params]

    def env(self, **kxfd):
        env = {"KX_FAKE_HV_SCENARIO": self.hv_path, "KXFD_RECORD": self.calls}
        env.update({k: str(v) for k, v in kxfd.items()})
        return env

    def backup(self, archive=ARCHIVE, params=SCRIPTS, **kxfd):
        return self.sb.run(self.args(archive, params), env=self.env(**kxfd))

    # --- what the stand-ins saw ---

    def recorded(self):
        """virsh sub-commands (blockcommit with its disk), guest programs,
        ssh commands and data mover runs, in order."""
        if not os.path.exists(self.calls):
            return []
        tags = []
        with open(self.calls) as f:
            for line in f:
                e = json.loads(line)
                prog = e.get("program", "kxfd")
                if prog == "virsh":
                    sub = next(a for a in e["argv"][2:] if not a.startswith("-"))
                    if sub == "blockcommit":
                        sub += " " + e["argv"][e["argv"].index(sub) + 2]
                    tags.append(sub)
                elif prog == "guest":
                    tags.append("guest " + " ".join(e["arg"]))
                elif prog == "ssh":
                    tags.append("ssh " + e["argv"][1])
                elif "signal" in e:
                    tags.append("kxfd got " + e["signal"])
                elif "argv" in e:
                    tags.append("kxfd")
        return tags

    def active_overlays(self):
        state = self.hv_path + ".state"
        if not os.path.exists(state):
            return []
        with open(state) as f:
            return sorted(os.path.basename(p) for p in json.load(f).get("overlays", {}).values())

    def archive_members(self, archive):
        path = self.sb.host_path("/opt/korvanex/bin/kxfd-media/media1/%s.tar" % archive)
        with tarfile.open(path) as tar:
            return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}

    # --- the promises ---

    def assert_left_behind(self, r, merged, kept_overlay=None, work_files=(), op_listing=None,
                           snapshot_directory=True):
        """No overlay but `kept_overlay`, in the hypervisor and on disk; each
        image holds its bytes plus the guest's writes exactly when its overlay
        was merged; the client's directory holds `work_files` (names after the
        archive name) and, with `snapshot_directory`, the snapshot directory
        (a run that ends before its data mover runs leaves none)."""
        out = r.stdout + r.stderr
        self.assertEqual(self.active_overlays(), [kept_overlay] if kept_overlay else [], out)
        listing = op_listing if op_listing is not None else sorted(os.listdir(self.op))
        self.assertEqual([n for n in listing if n.endswith(".qcow2")], [kept_overlay] if kept_overlay else [], out)
        for target, path in IMAGES.items():
            with open(self.sb.host_path(path), "rb") as f:
                data = f.read()
            expected = self.originals[target] + (WRITES[target].encode() if target in merged else b"")
            self.assertEqual(data, expected, target)
        expected_files = sorted([ARCHIVE + ".snap_dir"] * snapshot_directory + [ARCHIVE + w for w in work_files] +
                                ([kept_overlay] if kept_overlay else []))
        self.assertEqual(listing, expected_files, out)
        self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)

    def assert_next_backup(self, code=0, running=True):
        """The next backup of the VM is not turned away by the lock; with
        the fault gone it succeeds and archives the images as they are.
        With `running` false vAIR reports the VM stopped, which makes the
        run short when the hypervisor was never touched."""
        if not running:
            self.vair.state.vms[0]["state"]["state"] = 0
        with open(self.hv_path, "w") as f:
            json.dump(dict(self.scenario, fail=[], wait={}, wait_after={}), f)
        before = {}
        for target, path in IMAGES.items():
            with open(self.sb.host_path(path), "rb") as f:
                before[target] = f.read()
        r = self.backup(archive="next", params="execution_script_timeout:1")
        self.assertNotIn(BUSY, r.stderr)
        self.assertEqual(r.returncode, code, r.stdout[-3000:] + r.stderr[-3000:])
        if code == 0:
            members = self.archive_members("next")
            self.assertEqual((members["disk-a"], members["disk-b"]), (before["vda"], before["vdb"]))
            self.assertEqual(self.active_overlays(), [])

    def check_rest_faults(self, requests):
        """Each fault of REST_FAULTS at each of `requests` (rows of REQUESTS)."""
        for (where, request, skip, config_written) in requests:
            for fault, reply in REST_FAULTS:
                with self.subTest(request=where, fault=fault):
                    self.fresh()
                    override = dict(reply, method=request[0], path=request[1], skip=skip, times=1)
                    self.cluster(replies=[override])
                    r = self.backup()
                    out = r.stdout[-3000:] + r.stderr[-3000:]
                    self.assertEqual(r.returncode, 6, out)
                    hits = [q for q in self.vair.requests() if (q["method"], q["path"]) == request]
                    self.assertGreater(len(hits), skip, "the fault was not reached")
                    tags = self.recorded()
                    self.assertNotIn("snapshot-create-as", tags)
                    self.assertNotIn("kxfd", tags)
                    self.assert_left_behind(r, merged=(), snapshot_directory=False)
                    # The configuration file, once written, is removed again.
                    self.assertEqual("Delete obsolete file: %s/%s.vm.config" % (self.op, ARCHIVE) in r.stdout,
                                     config_written, r.stdout[-3000:])
                    self.vair.state.down = False
                    self.assert_next_backup(running=False)


class BackupRestFaultsBeforeTheVmIsReadTest(BackupFaultsFixture, unittest.TestCase):
    def test_rest_faults_during_the_client_check_and_the_login(self):
        self.check_rest_faults(REQUESTS[:3])


class BackupRestFaultsWhileTheVmIsReadTest(BackupFaultsFixture, unittest.TestCase):
    def test_rest_faults_while_the_vm_and_its_disks_are_read(self):
        self.check_rest_faults(REQUESTS[3:6])


class BackupRestFaultsAfterTheConfigurationIsWrittenTest(BackupFaultsFixture, unittest.TestCase):
    def test_rest_faults_after_the_vm_configuration_file_is_written(self):
        self.check_rest_faults(REQUESTS[6:])


class BackupToolFaultsTest(BackupFaultsFixture, unittest.TestCase):
    def test_hypervisor_guest_and_data_mover_faults(self):
        ok = {"before": {"exitcode": 0}, "after": {"exitcode": 0}}
        slow = {"polls": 100, "exitcode": 0}
        timeout = "execution_script_timeout:1,"
        both = ("vda", "vdb")
        # name, hypervisor settings, extra module parameters, data mover
        # switches, exit code, snapshot made, data mover ran, merged disks,
        # overlay kept, work files left, Error text, exit code of the next run
        cases = [
            ("snapshot-create-as fails", {"fail": ["snapshot-create-as"], "guest_scripts": ok}, "", {},
             6, True, False, (), None, (), "Can't create snapshot", 0),
            # The disk stays on its overlay and the run says so; the next
            # backup cannot snapshot a disk that still runs on one.
            ("blockcommit of vdb fails", {"fail": ["blockcommit:vdb"], "guest_scripts": ok}, "", {},
             6, True, True, ("vda",), "vdb.arch1.qcow2", (),
             "disk vdb of VM web still runs on the overlay OP/vdb.arch1.qcow2", 6),
            ("script before the snapshot fails", {"guest_scripts": dict(ok, before={"exitcode": 3})}, "", {},
             6, False, False, (), None, (), "Internal VM script returned: 3", 0),
            ("script before the snapshot times out", {"guest_scripts": dict(ok, before=slow)}, timeout, {},
             6, False, False, (), None, (), "Internal VM script execution timed out", 0),
            ("script after the snapshot fails", {"guest_scripts": dict(ok, after={"exitcode": 4})}, "", {},
             6, True, False, both, None, (), "Internal VM script returned: 4", 0),
            ("script after the snapshot times out", {"guest_scripts": dict(ok, after=slow)}, timeout, {},
             6, True, False, both, None, (), "Internal VM script execution timed out", 0),
            ("data mover exits 1", {"guest_scripts": ok}, "", {"KXFD_EXIT": 1},
             6, True, True, both, None, (), "kxfd out: kxfd: error: told to fail", 0),
            # Killed once its work is done: still a failed run.
            ("data mover killed", {"guest_scripts": ok}, "", {"KXFD_SIGNAL": signal.SIGKILL},
             6, True, True, both, None, (), "kxfd out: ", 0),
        ]
        for (name, hv, params, kxfd, code, snapshot, kxfd_ran, merged, kept, work_files, error,
             next_code) in cases:
            with self.subTest(name):
                self.fresh()
                self.cluster(**hv)
                r = self.backup(params=params + SCRIPTS, **kxfd)
                self.assertEqual(r.returncode, code, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertIn(error.replace("OP", self.op), r.stderr)
                tags = self.recorded()
                self.assertEqual("snapshot-create-as" in tags, snapshot, tags)
                self.assertEqual("kxfd" in tags, kxfd_ran, tags)
                self.assert_left_behind(r, merged=merged, kept_overlay=kept, work_files=work_files,
                                        snapshot_directory=kxfd_ran)
                self.assert_next_backup(next_code)

    def test_defect_status_completes_the_backup_with_100(self):
        self.cluster(guest_scripts={"before": {"exitcode": 0}, "after": {"exitcode": 0}})
        r = self.backup(KXFD_EXIT=100)
        self.assertEqual(r.returncode, 100, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertIn("MAIN ARCHIVE FILENAME:%s/%s.snap" % (self.op, ARCHIVE), r.stdout)
        members = self.archive_members(ARCHIVE)
        self.assertEqual((members["disk-a"], members["disk-b"]), (self.originals["vda"], self.originals["vdb"]))
        self.assertEqual(self.active_overlays(), [])
        for target, path in IMAGES.items():
            with open(self.sb.host_path(path), "rb") as f:
                self.assertEqual(f.read(), self.originals[target] + WRITES[target].encode(), target)
        self.assertEqual(sorted(os.listdir(self.op)), [ARCHIVE + ".snap"])
        self.assert_next_backup()

    def test_merge_that_exits_0_while_the_vm_still_runs_on_the_overlay(self):
        # The merge of vdb reports success but never pivots: the VM writes
        # into that overlay still, so it stays, is named, and the archiving
        # (-a) does not delete the VM.
        self.cluster(guest_scripts={"before": {"exitcode": 0}, "after": {"exitcode": 0}},
                     no_pivot=["blockcommit:vdb"])
        r = self.sb.run(self.args() + ["-a"], env=self.env())
        self.assertEqual(r.returncode, 6, r.stdout[-3000:] + r.stderr[-3000:])
        overlay = os.path.join(self.op, "vdb.arch1.qcow2")
        self.assertIn("the merge of disk vdb of VM web ended, but the VM still runs on the overlay %s, which is "
                      "kept; merge it manually" % overlay, r.stderr)
        self.assertNotIn("vda", r.stderr)
        self.assertNotIn("ssh /bin/rm -rf " + overlay, self.recorded())
        self.assert_left_behind(r, merged=("vda",), kept_overlay="vdb.arch1.qcow2")
        self.assertEqual([q for q in self.vair.requests() if "delete" in q["path"]], [])
        self.assertEqual(len(self.vair.state.vms), 1)


class BackupSigtermTest(BackupFaultsFixture, unittest.TestCase):
    def test_sigterm_at_each_stage(self):
        long_script = {"before": {"polls": 1000, "exitcode": 0}, "after": {"exitcode": 0}}
        ok = {"before": {"exitcode": 0}, "after": {"exitcode": 0}}
        # name, hypervisor settings, data mover switches, what runs when the
        # signal comes, snapshot made, disks merged. READY stands for a file
        # that the stand-in creates once it is there; without one the signal
        # goes once the guest script has been started.
        cases = [
            ("before the snapshot", {"guest_scripts": long_script}, {}, "guest before", False, ()),
            # The shutdown lets the snapshot command end (3 s after it
            # began); the hypervisor completes the snapshot or not.
            ("during the snapshot, which completes", {"guest_scripts": ok, "wait_seconds": 3,
                                                      "wait_after": {"snapshot-create-as": "READY"}}, {},
             "snapshot-create-as", True, ("vda", "vdb")),
            ("during the snapshot, which never happens", {"guest_scripts": ok, "wait_seconds": 3,
                                                          "fail": ["snapshot-create-as"],
                                                          "wait": {"snapshot-create-as": "READY"}}, {},
             "snapshot-create-as", True, ()),
            ("during the data mover", {"guest_scripts": ok},
             {"KXFD_READY_FILE": "READY", "KXFD_WAIT_FILE": "READY.never"}, "kxfd", True, ("vda", "vdb")),
            ("during the merge", {"guest_scripts": ok, "wait_seconds": 3, "wait": {"blockcommit:vda": "READY"}}, {},
             "blockcommit vda", True, ("vda", "vdb")),
        ]
        for name, hv, kxfd, running, snapshot, merged in cases:
            with self.subTest(name):
                self.fresh()
                ready = os.path.join(self.sb.work, "ready")
                uses_ready = "READY" in json.dumps([hv, kxfd])
                hv = json.loads(json.dumps(hv).replace("READY", ready))
                kxfd = {k: v.replace("READY", ready) for k, v in kxfd.items()}
                self.cluster(**hv)
                proc = self.sb.popen(self.args(params=SCRIPTS + ",execution_script_timeout:100"),
                                     env=self.env(**kxfd))
                try:
                    kxharness.wait_while_running(
                        proc, lambda: os.path.exists(ready) if uses_ready else running in self.recorded(),
                        "the program ended before the signal could be sent")
                finally:
                    r = kxharness.signal_and_collect(proc)
                self.assertEqual(r.returncode, 17, r.stdout[-3000:] + r.stderr[-3000:])
                tags = self.recorded()
                self.assertIn(running, tags)
                self.assertEqual("snapshot-create-as" in tags, snapshot, tags)
                if running == "kxfd":
                    self.assertIn("kxfd got TERM", tags)
                self.assertIn("Module was terminated. PID: %d" % proc.pid, self.sb.read(kxharness.LOG_FILE))
                # The snapshot directory stays only once the data mover has
                # used it: a stop before then removes it.
                self.assert_left_behind(r, merged=merged, snapshot_directory=running in ("kxfd", "blockcommit vda"))
                self.assert_next_backup()


class BackupDirectoryFullTest(BackupFaultsFixture, unittest.TestCase):
    def test_temporary_directory_full(self):
        # The program runs behind a small shell in the sandbox that mounts a
        # tmpfs of FREE + 1 pages over the temporary directory and fills one
        # page with a file of the client's; afterwards it lists the directory
        # for the test (the tmpfs goes away with the namespace).
        wrapper = (
            'mount -t tmpfs -o size=$(( (KX_FREE_PAGES + 1) * 4 ))k kxfull "$KX_OP" || exit 125\n'
            'head -c 4096 /dev/zero > "$KX_OP/client-file" || exit 125\n'
            '"$0" "$@"\n'
            'rc=$?\n'
            'ls -A "$KX_OP" > "$KX_LISTING"\n'
            'exit $rc\n')
        both = ("vda", "vdb")
        # free pages (each file takes at least one), exit code, Error text,
        # snapshot tried, merged disks, work files left
        cases = [
            (0, 6, "Can't create virtual machine config file", False, (), (".vm.config",)),
            (1, 6, "Can't create snapshot", True, (), ()),
            (2, 6, "Can't create snapshot", True, (), ()),
            (3, 6, "failed to add paths to resource list file", True, both, (".kxfd.list",)),
            (4, 6, "No space left on device", True, both, ()),
            (5, 0, "", True, both, None),
        ]
        for free, code, error, snapshot, merged, work_files in cases:
            with self.subTest(free_pages=free):
                self.fresh()
                self.cluster(guest_scripts={"before": {"exitcode": 0}, "after": {"exitcode": 0}})
                listing_path = os.path.join(self.sb.work, "listing")
                env = self.env(KX_FREE_PAGES=free, KX_OP=self.op, KX_LISTING=listing_path)
                r = self.sb.run(["-c", wrapper, kxharness.INSTALLED_PROGRAM] + self.args(), env=env,
                                program="/bin/sh")
                self.assertEqual(r.returncode, code, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertIn(error, r.stderr)
                self.assertEqual("snapshot-create-as" in self.recorded(), snapshot)
                with open(listing_path) as f:
                    listing = sorted(f.read().split())
                self.assertIn("client-file", listing)
                listing.remove("client-file")
                if code == 0:
                    self.assertEqual(listing, [ARCHIVE + ".snap"])
                    members = self.archive_members(ARCHIVE)
                    self.assertEqual((members["disk-a"], members["disk-b"]),
                                     (self.originals["vda"], self.originals["vdb"]))
                    self.assertEqual(self.active_overlays(), [])
                else:
                    # The data mover runs once the resource list is written.
                    self.assert_left_behind(r, merged=merged, work_files=work_files, op_listing=listing,
                                            snapshot_directory=free >= 4)
                self.assert_next_backup()
                if code == 0:
                    # The configuration file was written whole.
                    self.assertEqual(members["vm.config"], self.archive_members("next")["vm.config"])


if __name__ == "__main__":
    unittest.main()
