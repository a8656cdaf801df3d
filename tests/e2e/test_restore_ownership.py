"""A restore uses only what it proved its own, in the sandbox against the
stand-in cluster of vmcluster.py: a disk whose creation task never completed,
a VM that vAIR never lists, a volume file that is not the run's, a list that
vAIR reports as failed, a redirect, an archive whose names repeat, a
restore directory that another user planted or may swap, a task reply that
reports an error and a copy destination off the pool's file system are each
a failed restore (7) that names what may remain and touches nothing that is
not the run's; a volume of the chosen name in another pool is never taken
for the run's. Restores as nodes are really set up (a first volume on a
share mounted under another spelling than vAIR's, the restore directory on
the cluster's storage) deploy, the images byte for byte.
"""
import hashlib
import io
import json
import os
import shutil
import stat
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
from vmcluster import MEDIA, POOL_ROOT, TASK_ID, BackedUpClusterMixin, VmCluster  # noqa: E402

RECORD = "12"
CREATE_DISK = ("POST", "/api/v2/volumes/create/")
DELETE_DISK = ("POST", "/api/v2/volumes/delete/")
CREATE_VM = ("POST", "/api/v2/virtual-machines/create/")
VOLUMES = "/api/v2/volumes/"
VMS = "/api/v2/virtual-machines/"
TEMPLATES = "/api/v2/virtual-machines-templates/"
PRELOAD = os.environ.get("KX_PROGRAM_PRELOAD")


class _Restore(BackedUpClusterMixin):
    """A backed-up cluster and the last run of a restore of it, with the
    program's sleeps shortened when the preload library is built."""

    def setUp(self):
        super().setUp()
        self.runs = 0

    def fresh(self):
        """A new sandbox for the next case of a table."""
        self.sb.cleanup()
        self.sb = kxharness.Sandbox()
        self.addCleanup(self.sb.cleanup)

    def restore_args(self):
        self.runs += 1
        given = os.path.join(self.sb.work, "given-%d.snap" % self.runs)
        shutil.copy2(self.snapshot, given)
        return ["-r", RECORD, "-M", given, "-m", MEDIA, "-T", TASK_ID, "-d", self.base, "-e", "last:true"]

    def restore(self, replies=()):
        self.cluster.vair.state.replies = [dict(reply) for reply in replies]
        env = {"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario}
        if PRELOAD:
            env.update({"LD_PRELOAD": PRELOAD, "KX_SLEEP_DIVISOR": "1000"})
        r = self.sb.run(self.restore_args(), env=env, timeout=540)
        self.out = r.stdout[-3000:] + r.stderr[-3000:]
        return r

    def created_disk_names(self):
        return [json.loads(q["body"])["name"] for q in self.cluster.requests(*CREATE_DISK)]

    def deleted_ids(self, path=DELETE_DISK[1]):
        return [json.loads(q["body"])["id"] for q in self.cluster.requests("POST", path)]

    def requests_naming(self, text):
        return [q for q in self.cluster.vair.requests() if text in q["path"] or text in q["body"]]


@unittest.skipUnless(PRELOAD, "the preload library is not built")
class RestoreDiskTaskTest(_Restore, kxharness.SandboxTestCase, unittest.TestCase):
    """A disk whose creation task is never read as completed is not the
    run's, even when the one new volume of its name is listed."""

    def test_incomplete_disk_task_with_a_foreign_volume_of_the_name(self):
        # The run's volume (vol-1, task-2) is listed only once its task has
        # completed, which never happens; another party's web-root_2 appears
        # at the run's first look for its new volume.
        foreign = {"id": "vol-foreign", "name": "web-root_2", "pool_id": "p1", "pool_name": "pool1",
                   "abspath": POOL_ROOT + "/foreign-disk"}
        appears = {"method": "GET", "path": VOLUMES, "skip": 3, "times": 1, "adds": {"rdfs": [foreign]}}
        no_data = {"method": "GET", "path": "/api/v2/task/task-2/", "json": {"status": "success"}}
        for case, replies, tasks in (("state 0", [appears], {"task-2": [0]}),
                                     ("no data", [appears, no_data], {})):
            with self.subTest(case=case):
                self.fresh()
                self.backed_up()
                self.cluster.vair.state.volumes_after_task = True
                self.cluster.vair.state.tasks.update(tasks)
                with open(self.sb.host_path(foreign["abspath"]), "wb") as f:
                    f.write(b"FOREIGN")
                r = self.restore(replies)
                self.assertEqual(r.returncode, 7, self.out)
                self.assertIn("Can't create disk: web-root_2 in the pool: pool1: its creation task task-2 did not "
                              "complete within 300 polls", r.stderr)
                self.assertIn("deployment: the disk 'web-root_2' is not deleted: its creation was not confirmed",
                              r.stderr)
                self.assertEqual(self.cluster.pool_file("foreign-disk"), b"FOREIGN")
                self.assertEqual(self.requests_naming("vol-foreign"), [], self.out)
                self.assertEqual(self.deleted_ids(), [])
                self.assertEqual(self.cluster.requests(*CREATE_VM), [])
                self.assertEqual(self.cluster.pool_file("web-root_2"), b"")  # nothing copied


@unittest.skipUnless(PRELOAD, "the preload library is not built")
class RestoreVmProofTest(_Restore, kxharness.SandboxTestCase, unittest.TestCase):
    """Success needs the new VM listed under a new id; a VM of the chosen
    name made meanwhile stops the run before its request."""

    # The VM's creation accepted under the task "task-x" while vAIR makes
    # no VM, so none is ever listed.
    ACCEPTED_ONLY = {"method": CREATE_VM[0], "path": CREATE_VM[1], "status": 201,
                     "json": {"status": "success", "id": "task-x"}}

    def test_vm_never_listed(self):
        task = "/api/v2/task/task-x/"
        not_listed = "deployment: the new virtual machine 'web_2' is not listed in Aerodisk VAIR"
        # A task reply with an error status is a failed request at once.
        failed_poll = ("int curlAPI::get_task_state(const string&, int&): the reply to GET /api/v2/task/task-x/ "
                       "reports the status 'error'")
        cases = (("task not found", {"method": "GET", "path": task,
                                     "json": {"status": "error", "detail": "Task not found"}}, failed_poll),
                 ("status only", {"method": "GET", "path": task, "json": {"status": "success"}}, not_listed),
                 ("completed", {"method": "GET", "path": task, "json": {"status": "success", "data": {"state": 3}}},
                  not_listed))
        for case, poll, message in cases:
            with self.subTest(case=case):
                self.fresh()
                self.backed_up()
                r = self.restore([self.ACCEPTED_ONLY, poll])
                self.assertEqual(r.returncode, 7, self.out)
                self.assertIn(message, r.stderr)
                self.assertIn("deployment: the disks stay in Aerodisk VAIR: they belong to the VM 'web_2' that "
                              "Aerodisk VAIR was asked to create with them: 'web-root_2' (ID: 'vol-1'), "
                              "'web-data_2' (ID: 'vol-3')", r.stderr)
                self.assertEqual(self.deleted_ids(), [])
                self.assertEqual(sorted(vm["name"] for vm in self.cluster.vair.state.vms), ["db", "web"])

    def test_vm_of_the_chosen_name_made_before_the_request(self):
        # The second look at the VM list (the one just before the request)
        # finds a VM "web_2" of another party, made after the free-name check.
        other = {"id": "vm-other", "name": "web_2", "alias": "", "description": ""}
        appears = {"method": "GET", "path": VMS, "skip": 1, "times": 1, "adds_vms": [other]}
        self.backed_up()
        r = self.restore([appears])
        self.assertEqual(r.returncode, 7, self.out)
        self.assertIn("Can't deploy VM: the name 'web_2' was taken meanwhile by the VM with ID 'vm-other'", r.stderr)
        self.assertEqual(self.cluster.requests(*CREATE_VM), [])
        # The disks are still the run's alone: deleted again.
        self.assertEqual(self.deleted_ids(), ["vol-1", "vol-3"], self.out)


class RestoreListStatusTest(_Restore, kxharness.SandboxTestCase, unittest.TestCase):
    """A list is read only as vAIR gives it: a failed status is a failed
    request, and every listed volume has an id as a text."""

    def test_vm_or_template_list_with_an_error_status(self):
        for path in (VMS, TEMPLATES):
            with self.subTest(path=path):
                self.fresh()
                self.backed_up()
                r = self.restore([{"method": "GET", "path": path, "times": 1,
                                   "json": {"status": "error", "data": []}}])
                self.assertEqual(r.returncode, 7, self.out)
                self.assertIn("int curlAPI::get_free_instance_name(std::string&): the reply to GET %s reports "
                              "the status 'error'" % path, r.stderr)
                self.assertEqual(self.cluster.requests(*CREATE_VM), [], self.out)

    def test_volume_without_an_id_as_text(self):
        for case, volume in (("missing", {}), ("null", {"id": None}), ("empty", {"id": ""}),
                             ("number", {"id": 7})):
            with self.subTest(case=case):
                self.fresh()
                self.backed_up()
                volume = dict(volume, name="someone-else", pool_id="p1", pool_name="pool1")
                with self.cluster.vair.state.lock:
                    self.cluster.vair.state.volumes["rdfs"].append(volume)
                r = self.restore()
                self.assertEqual(r.returncode, 7, self.out)
                self.assertIn("bool curlAPI::disk_exists_by_name(disk_to_create&, bool&): a volume in the list of "
                              "pool type rdfs has no id as a text", r.stderr)
                self.assertEqual(self.created_disk_names(), [], self.out)
                self.assertEqual(self.cluster.requests(*CREATE_VM), [])


class RestoreRedirectTest(_Restore, kxharness.SandboxTestCase, unittest.TestCase):
    """A creation or deletion follows no redirect; a login follows none to
    another place."""

    def test_deletion_answered_by_a_redirect(self):
        # vAIR refuses the VM; each deletion is answered 302 to the volume
        # list, whose success would otherwise read as the deletion's.
        refused = {"method": CREATE_VM[0], "path": CREATE_VM[1], "times": 1, "status": 403,
                   "json": {"detail": "You do not have permission to perform this action."}}
        moved = {"method": DELETE_DISK[0], "path": DELETE_DISK[1], "status": 302, "text": "",
                 "headers": {"Location": VOLUMES}}
        self.backed_up()
        r = self.restore([refused, moved])
        self.assertEqual(r.returncode, 7, self.out)
        self.assertEqual(self.deleted_ids(), ["vol-1", "vol-3"], self.out)
        for disk in ("'web-root_2' (ID: 'vol-1')", "'web-data_2' (ID: 'vol-3')"):
            self.assertIn("deployment: the disk %s may remain in Aerodisk VAIR: its deletion was not confirmed"
                          % disk, r.stderr)
        # Nothing was sent on behalf of a deletion: no look at the list after it.
        requests = self.cluster.vair.requests()
        first = next(i for i, q in enumerate(requests) if (q["method"], q["path"]) == DELETE_DISK)
        self.assertEqual([q["path"] for q in requests[first:] if q["method"] == "GET"], [], self.out)

    def test_login_redirected_to_another_port(self):
        elsewhere = FakeVair({}).start()
        self.addCleanup(elsewhere.stop)
        login = "/api/v2/auth/login/"
        self.cluster = VmCluster(self.sb)
        self.addCleanup(self.cluster.stop)
        self.cluster.vair.state.replies = [{"method": "POST", "path": login, "status": 307, "text": "",
                                            "headers": {"Location": elsewhere.url + login}}]
        r = self.sb.run(["-t"])
        self.assertEqual(r.returncode, 2, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertIn("int curlAPI::login(): the reply (HTTP 307) redirects to '%s%s'" % (elsewhere.url, login),
                      r.stderr)
        self.assertEqual(elsewhere.requests(), [])


def _share(share_id, name, kind="nfs"):
    """A pool object of an ACFS or NFS share, mounted on this node."""
    return {"id": share_id, ("address" if kind == "nfs" else "name"): name, "available_volume_size": 1 << 30,
            "nodes": [{"node": os.uname().nodename, "state": True, "is_mounted": True}]}


def _share_volume(volume_id, name, share_id, share_name, abspath, kind="nfs"):
    """A volume object of an ACFS or NFS share."""
    keys = {"nfs": ("share_id", "address"), "acfs": ("acfsid", "acfs_name")}[kind]
    return {"id": volume_id, "name": name, keys[0]: share_id, keys[1]: share_name, "abspath": abspath}


class RestoreTaskReplyTest(_Restore, kxharness.SandboxTestCase, unittest.TestCase):
    """A task reply is read with its status, and a create-VM request answered
    by a redirect made no VM."""

    def test_task_reply_with_an_error_status(self):
        # task-2 is the first disk's creation task, task-6 the VM's.
        cases = (("disk task", "task-2",
                  "deployment: the disk 'web-root_2', ID: 'vol-1' is not deleted: its creation was not confirmed"),
                 ("VM task", "task-6",
                  "deployment: the disks stay in Aerodisk VAIR: they belong to the VM 'web_2'"))
        for case, task, left in cases:
            with self.subTest(case=case):
                self.fresh()
                self.backed_up()
                r = self.restore([{"method": "GET", "path": "/api/v2/task/%s/" % task,
                                   "json": {"status": "error", "data": {"state": 3}}}])
                self.assertEqual(r.returncode, 7, self.out)
                self.assertIn("int curlAPI::get_task_state(const string&, int&): the reply to GET /api/v2/task/%s/ "
                              "reports the status 'error'" % task, r.stderr)
                self.assertIn(left, r.stderr)
                self.assertEqual(self.deleted_ids(), [])
                if task == "task-2":
                    self.assertEqual(self.cluster.requests(*CREATE_VM), [])
                    self.assertEqual(self.cluster.pool_file("web-root_2"), b"")  # nothing copied

    def test_create_vm_answered_by_a_redirect(self):
        for status in (302, 307):
            with self.subTest(status=status):
                self.fresh()
                self.backed_up()
                r = self.restore([{"method": CREATE_VM[0], "path": CREATE_VM[1], "status": status, "text": "",
                                   "headers": {"Location": VMS}}])
                self.assertEqual(r.returncode, 7, self.out)
                self.assertIn("got unexpected http code: %d" % status, r.stderr)
                self.assertNotIn("the disks stay in Aerodisk VAIR", r.stderr)
                self.assertEqual(self.deleted_ids(), ["vol-1", "vol-3"], self.out)
                self.assertEqual(len(self.cluster.requests(*CREATE_VM)), 1)


class RestoreCopyDestinationTest(_Restore, kxharness.SandboxTestCase, unittest.TestCase):
    """Only the run's own volume file receives a restored image: the disks
    go to an NFS share (or an ACFS), whose new volume vAIR lists with a
    wrong path."""

    SHARE = "/vair/nfs1"

    def nfs_cluster(self, abspath, kind="nfs"):
        """backed_up(), with every restored disk going to the share nfs1 (an
        ACFS of that name with `kind` "acfs") and the new volume web-root
        listed with `abspath`."""
        self.backed_up()
        self.kind = kind
        self.share = self.sb.host_path(self.SHARE)
        os.makedirs(self.share)
        self.other = os.path.join(self.share, "other-disk")
        with open(self.other, "wb") as f:
            f.write(b"OTHER VOLUME")
        state = self.cluster.vair.state
        with state.lock:
            state.pools[kind] = [_share("s1", "nfs1", kind)]
            state.volumes[kind] = [_share_volume("vol-other", "other-disk", "s1", "nfs1",
                                                 self.SHARE + "/other-disk", kind)]
            state.volume_dir = self.share
            # vAIR lists a volume by its path on this node: the share's
            # mount point as the program sees it.
            state.volume_abspaths = {"web-root": abspath(self), "web-data": self.SHARE + "/web-data"}
        self.sb.write_module_config(self.cluster.vair.url, pool_type=kind, pool_name="nfs1")

    def tree(self):
        """Every file under the sandbox's /vair and work directory with a
        digest of its bytes, but the run's own new volume files."""
        files = {}
        for top in (self.sb.host_path("/vair"), self.sb.work):
            for root, dirs, names in os.walk(top):
                for name in names:
                    path = os.path.join(root, name)
                    if path.startswith(self.share + "/web-") or path.startswith(self.base):
                        continue
                    if os.path.islink(path) or not os.path.isfile(path):
                        files[path] = "other"
                        continue
                    with open(path, "rb") as f:
                        files[path] = hashlib.sha256(f.read()).hexdigest()
        return files

    def test_wrong_volume_paths(self):
        cases = (("null", lambda t: None), ("number", lambda t: 5),
                 ("another volume's file", lambda t: t.SHARE + "/other-disk"),
                 ("a directory", lambda t: t.SHARE),
                 ("relative", lambda t: "web-root"))
        for case, abspath in cases:
            with self.subTest(case=case):
                self.fresh()
                self.nfs_cluster(abspath)
                files = self.tree()
                r = self.restore()
                self.assertEqual(r.returncode, 7, self.out)
                self.assertIn("the file of the new disk 'web-root' (ID: 'vol-1') is not usable", r.stderr)
                self.assertEqual(self.tree(), files, self.out)
                self.assertEqual(sorted(os.listdir(self.share)), ["other-disk"], self.out)
                self.assertEqual(self.deleted_ids("/api/v2/nfs/disks/delete/"), ["vol-1"], self.out)
                self.assertEqual(self.cluster.requests(*CREATE_VM), [])

    def test_paths_off_the_share(self):
        # The new volume listed at a file of the node, at the module's
        # configuration, at another VM's RDFS disk (by its path under the
        # mount root, which vAIR lists as that disk's) and at the other
        # image in the restore directory.
        node_file = "/opt/korvanex/etc/node-file"
        cases = (("a file of the node", node_file),
                 ("the module configuration", "/opt/korvanex/etc/kx_module_aerodisk-vm.conf"),
                 ("another VM's RDFS disk", POOL_ROOT + "/db-root"),
                 ("the restore directory's image", None))
        for case, path in cases:
            with self.subTest(case=case):
                self.fresh()
                if path is None:
                    self.nfs_cluster(lambda t: os.path.join(t.base, RECORD + ".rest", "web-data"))
                else:
                    self.nfs_cluster(lambda t: path)
                    if path == node_file:
                        self.sb.write(node_file, "NODE FILE")
                    with open(self.sb.host_path(path), "rb") as f:
                        before = f.read()
                files = self.tree()
                r = self.restore()
                self.assertEqual(r.returncode, 7, self.out)
                self.assertIn("the file of the new disk 'web-root' (ID: 'vol-1') is not usable", r.stderr)
                self.assertNotIn("Copy: ", self.sb.log())
                if path is not None:
                    with open(self.sb.host_path(path), "rb") as f:
                        self.assertEqual(f.read(), before)
                self.assertEqual(self.tree(), files, self.out)
                self.assertEqual(self.deleted_ids("/api/v2/nfs/disks/delete/"), ["vol-1"], self.out)
                self.assertEqual(self.cluster.requests(*CREATE_VM), [])

    def test_own_volume_path_receives_the_image(self):
        for kind in ("nfs", "acfs"):
            with self.subTest(kind=kind):
                self.fresh()
                self.nfs_cluster(lambda t: t.SHARE + "/web-root", kind)
                r = self.restore()
                self.assertEqual(r.returncode, 0, self.out)
                with open(os.path.join(self.share, "web-root"), "rb") as f:
                    self.assertEqual(f.read(), self.cluster.images["web-root"])
                with open(os.path.join(self.share, "web-data"), "rb") as f:
                    self.assertEqual(f.read(), self.cluster.images["web-data"])
                with open(self.other, "rb") as f:
                    self.assertEqual(f.read(), b"OTHER VOLUME")


class RestoreOnOrdinaryNodesTest(_Restore, kxharness.SandboxTestCase, unittest.TestCase):
    """Restores as nodes are really set up: a share mounted by host name where
    vAIR names its IP, with a trailing "/", as NFSv4 "host:/" with the share
    a sub-path, an ACFS mounted from a device, each holding no volume yet;
    the restore directory kept on the cluster's storage. Each deploys, the
    images byte for byte. Where nothing shows where the share lies, a file of
    the node, another VM's disk or the restore directory's own image listed
    as the new volume's file is still refused."""

    ADDRESS = "10.0.0.5:/export/nfs1"

    def share_cluster(self, kind, pool_text, mount_source, mount_dir, share_dir):
        """backed_up(), every restored disk going to the empty share (or ACFS)
        `pool_text`, which the node mounts from `mount_source` on `mount_dir`;
        vAIR lists each new volume as share_dir/NAME."""
        self.backed_up()
        self.sb.add_share(mount_source, mount_dir)
        self.share = self.sb.host_path(share_dir)
        os.makedirs(self.share, exist_ok=True)
        state = self.cluster.vair.state
        with state.lock:
            state.pools[kind] = [_share("s1", pool_text, kind)]
            state.volume_dir = self.share
            state.volume_abspaths = {name: share_dir + "/" + name for name in ("web-root", "web-data")}
        self.sb.write_module_config(self.cluster.vair.url, pool_type=kind, pool_name=pool_text)

    def assert_deployed(self, r, files):
        """Exit 0, each disk's image byte for byte in `files` (disk -> host path)."""
        self.assertEqual(r.returncode, 0, self.out)
        for disk, path in files.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), self.cluster.images[disk], disk)
        self.assertEqual(len(self.cluster.requests(*CREATE_VM)), 1)
        self.assertEqual(self.deleted_ids("/api/v2/nfs/disks/delete/") + self.deleted_ids(), [])

    def test_first_volume_on_a_share_mounted_under_another_spelling(self):
        # kind, vAIR's name of the share, the mount's source, its mount
        # point, the share's directory; whether the mount table names the
        # share (else an Info line says that nothing does)
        cases = (("nfs", self.ADDRESS, "nas01.corp.local:/export/nfs1", "/vair/NFS/nfs1", "/vair/NFS/nfs1", False),
                 ("nfs", self.ADDRESS, self.ADDRESS + "/", "/vair/NFS/nfs1", "/vair/NFS/nfs1", True),
                 ("nfs", self.ADDRESS, "10.0.0.5:/", "/vair/NFS/nas01", "/vair/NFS/nas01/export/nfs1", False),
                 ("acfs", "acfs1", "/dev/vairacfs/acfs1", "/vair/ACFS/acfs1", "/vair/ACFS/acfs1", False))
        for kind, text, source, mount_dir, share_dir, named in cases:
            with self.subTest(source=source):
                self.fresh()
                self.share_cluster(kind, text, source, mount_dir, share_dir)
                r = self.restore()
                self.assert_deployed(r, {d: os.path.join(self.share, d) for d in ("web-root", "web-data")})
                self.assertEqual("No mount-table entry has the source '%s' and no other volume of the pool is "
                                 "listed" % text in r.stdout, not named, self.out)
                if not named:
                    self.assertIn("lies on the mount on '%s' (source '%s'), none of the node's own file systems"
                                  % (mount_dir, source), r.stdout)

    def test_restore_directory_on_the_clusters_storage(self):
        # -d on the share that receives the disks, and under the RDFS mount
        # root beside the pool.
        cases = (("nfs", "/vair/NFS/nfs1/kxwork"), ("rdfs", "/vair/ARDFS/kxwork"))
        for kind, base in cases:
            with self.subTest(kind=kind):
                self.fresh()
                if kind == "nfs":
                    self.share_cluster("nfs", self.ADDRESS, self.ADDRESS, "/vair/NFS/nfs1", "/vair/NFS/nfs1")
                    files = {d: os.path.join(self.share, d) for d in ("web-root", "web-data")}
                else:
                    self.backed_up()
                    files = {d: self.sb.host_path(POOL_ROOT + "/" + d + "_2") for d in ("web-root", "web-data")}
                self.base = base
                r = self.restore()
                self.assert_deployed(r, files)
                self.assertEqual(os.listdir(self.sb.host_path(base)), [])

    def test_first_volume_listed_at_a_file_that_is_not_its_own(self):
        # The new volume listed at a file of the node (also on the node's
        # /tmp, and on a mount of its own below /var or /dev, as the sandbox
        # binds /var/tmp and the machine mounts /dev/shm), at another VM's
        # RDFS disk (a volume that vAIR lists) and at the other image of the
        # restore directory, while nothing shows where the share lies (or
        # vAIR alone, listing another volume of the share beside the file);
        # and off the share where the mount table names it.
        node_file = "/opt/korvanex/etc/node-file"
        share = ("nas01.corp.local:/export/nfs1", "/vair/NFS/nfs1")
        unique = "kx-e2e-node-file-%d" % os.getpid()
        cases = (("a file of the node", share, node_file, "lies on the file system of '/opt/korvanex' of this node"),
                 ("a file on the node's /tmp", share, "/tmp/" + unique,
                  "lies on the file system of '/tmp' of this node"),
                 ("a file below /var", share, "/var/tmp/" + unique, "(source '"),
                 ("a file below /var beside a volume that vAIR lists", share, "/var/tmp/" + unique, "(source '"),
                 ("a file below /dev", share, "/dev/shm/" + unique, "(source '"),
                 ("another VM's RDFS disk", share, POOL_ROOT + "/db-root", "is the file of another volume"),
                 ("the restore directory's image", share, None, "lies inside the restore directory"),
                 ("off the share that the mount table names", (self.ADDRESS, "/vair/NFS/nfs1"),
                  "/vair/NFS/elsewhere/web-root", "does not lie on the file system of the pool, which is the mount "
                  "on '/vair/NFS/nfs1' (source '%s')" % self.ADDRESS))
        for case, (source, mount_dir), path, reason in cases:
            with self.subTest(case=case):
                self.fresh()
                self.share_cluster("nfs", self.ADDRESS, source, mount_dir, mount_dir)
                before = None
                if path is None:
                    path = os.path.join(self.base, RECORD + ".rest", "web-data")
                else:
                    if not self.sb.exists(path):
                        self.sb.write(path, "NOT THE RUN'S")
                        if path.endswith(unique):
                            self.addCleanup(os.unlink, path)
                    with open(self.sb.host_path(path), "rb") as f:
                        before = f.read()
                self.cluster.vair.state.volume_abspaths["web-root"] = path
                if "beside" in case:
                    neighbour = self.sb.write(path + "-other", "OTHER VOLUME")
                    self.addCleanup(os.unlink, neighbour)
                    self.cluster.vair.state.volumes["nfs"] = [_share_volume("vol-other", "other", "s1", self.ADDRESS,
                                                                             neighbour)]
                r = self.restore()
                self.assertEqual(r.returncode, 7, self.out)
                self.assertIn("the file of the new disk 'web-root' (ID: 'vol-1') is not usable", r.stderr)
                self.assertIn(reason, r.stderr)
                if path.startswith(("/var/", "/dev/")):
                    self.assertIn("at or below '%s' of this node" % path[:4], r.stderr)
                self.assertNotIn("Copy: ", self.sb.log())
                if before is not None:
                    with open(self.sb.host_path(path), "rb") as f:
                        self.assertEqual(f.read(), before)
                self.assertEqual(self.deleted_ids("/api/v2/nfs/disks/delete/"), ["vol-1"], self.out)
                self.assertEqual(self.cluster.requests(*CREATE_VM), [])


class RestoreForeignPoolTest(_Restore, kxharness.SandboxTestCase, unittest.TestCase):
    """While the run's disk task runs, another party creates a volume of the
    chosen name in another pool of the same type, and vAIR lists the run's
    own new volume late: only the volume in the pool that the run asked for
    is the run's."""

    def test_volume_of_the_name_in_another_pool(self):
        nfs = ("nfs", "/api/v2/nfs/disks/", "/vair/nfs2/web-root", "web-root",
               _share_volume("vol-foreign", "web-root", "s2", "nfs2", "/vair/nfs2/web-root"))
        rdfs = ("rdfs", VOLUMES, "/vair/ARDFS/pool2/web-root_2", "web-root_2",
                {"id": "vol-foreign", "name": "web-root_2", "pool_id": "p2", "pool_name": "pool2",
                 "abspath": "/vair/ARDFS/pool2/web-root_2"})
        for kind, volumes, foreign_path, own_name, foreign in (nfs, rdfs):
            with self.subTest(kind=kind):
                self.fresh()
                self.backed_up()
                state = self.cluster.vair.state
                if kind == "nfs":
                    share = self.sb.host_path("/vair/nfs1")
                    os.makedirs(share)
                    with open(os.path.join(share, "other-disk"), "wb") as f:
                        f.write(b"OTHER VOLUME")
                    with state.lock:
                        state.pools["nfs"] = [_share("s1", "nfs1"), _share("s2", "nfs2")]
                        state.volumes["nfs"] = [_share_volume("vol-other", "other-disk", "s1", "nfs1",
                                                              "/vair/nfs1/other-disk")]
                        state.volume_dir = share
                        state.volume_abspaths = {name: "/vair/nfs1/" + name for name in ("web-root", "web-data")}
                    self.sb.write_module_config(self.cluster.vair.url, pool_type="nfs", pool_name="nfs1")
                    own_file = os.path.join(share, own_name)
                else:
                    with state.lock:
                        state.pools["rdfs"].append(dict(_share("p2", "pool2", "rdfs")))
                    own_file = self.sb.host_path(POOL_ROOT + "/" + own_name)
                os.makedirs(os.path.dirname(self.sb.host_path(foreign_path)), exist_ok=True)
                with open(self.sb.host_path(foreign_path), "wb") as f:
                    f.write(b"FOREIGN")
                # Before the run's first look for its new volume, the free
                # name was looked up and the volumes of it listed: the
                # foreign volume appears at that first look, while the run's
                # own is left out of its first two looks (the first wait look
                # and the one right after the task completes).
                state.volumes_hidden_looks = 2
                skip = 2 if kind == "nfs" else 3
                r = self.restore([{"method": "GET", "path": volumes, "skip": skip, "times": 1,
                                   "adds": {kind: [foreign]}}])
                with open(self.sb.host_path(foreign_path), "rb") as f:
                    self.assertEqual(f.read(), b"FOREIGN", self.out)
                self.assertEqual(self.requests_naming("vol-foreign"), [], self.out)
                # The run goes on with its own volume once vAIR lists it.
                self.assertEqual(r.returncode, 0, self.out)
                with open(own_file, "rb") as f:
                    self.assertEqual(f.read(), self.cluster.images["web-root"])
                self.assertIn("A new disk '%s', ID: 'vol-1'" % own_name, self.sb.log())


class RestoreArchiveNamesTest(_Restore, kxharness.SandboxTestCase, unittest.TestCase):
    """An archive whose vm.config names a disk like itself, or two disks
    alike, is refused before any disk is created."""

    def archive_with_disk_names(self, old, new):
        """Renames the disk `old` to `new` in the vm.config of the backup."""
        archive = self.sb.host_path("/opt/korvanex/bin/kxfd-media/%s/arch1.tar" % MEDIA)
        with tarfile.open(archive) as tar:
            members = [(m, tar.extractfile(m).read()) for m in tar.getmembers()]
        with tarfile.open(archive, "w") as tar:
            for member, data in members:
                if member.name == "vm.config":
                    marker = (" %d %s " % (len(old), old)).encode()
                    self.assertIn(marker, data)
                    data = data.replace(marker, (" %d %s " % (len(new), new)).encode())
                    member.size = len(data)
                tar.addfile(member, io.BytesIO(data))

    def test_repeated_names(self):
        cases = (("web-data", "vm.config", "a disk in %s is named like the VM configuration: 'vm.config'"),
                 ("web-data", "web-root", "two disks in %s are named 'web-root'"))
        for old, new, message in cases:
            with self.subTest(new=new):
                self.fresh()
                self.backed_up()
                self.archive_with_disk_names(old, new)
                volumes = sorted(v["id"] for v in self.cluster.vair.state.volumes["rdfs"])
                r = self.restore()
                self.assertEqual(r.returncode, 7, self.out)
                config = os.path.join(self.base, RECORD + ".rest", "vm.config")
                self.assertIn(message % config, r.stderr)
                self.assertEqual(self.created_disk_names(), [], self.out)
                self.assertEqual(sorted(v["id"] for v in self.cluster.vair.state.volumes["rdfs"]), volumes)
                self.assertEqual(self.cluster.requests(*CREATE_VM), [])


class RestoreDirectoryTest(_Restore, kxharness.SandboxTestCase, unittest.TestCase):
    """The restore directory is the run's own: a link planted at its place
    in a base that others may write is refused and never followed."""

    def test_link_at_the_restore_directory(self):
        self.backed_up()
        os.chmod(self.base, 0o1777)
        target = os.path.join(self.sb.work, "elsewhere")
        os.makedirs(target)
        with open(os.path.join(target, "web-root"), "wb") as f:
            f.write(b"KEEP")
        os.symlink(target, os.path.join(self.base, RECORD + ".rest"))
        r = self.restore()
        self.assertEqual(r.returncode, 7, self.out)
        self.assertIn("the restore directory is not used: '%s/%s.rest' is a symbolic link" % (self.base, RECORD),
                      r.stderr)
        self.assertEqual(os.listdir(target), ["web-root"])
        with open(os.path.join(target, "web-root"), "rb") as f:
            self.assertEqual(f.read(), b"KEEP")
        self.assertTrue(os.path.islink(os.path.join(self.base, RECORD + ".rest")))
        self.assertEqual(self.created_disk_names(), [])

    def test_base_that_another_user_may_change(self):
        # The base of the restore directory owned by another user, or
        # writable by others without the sticky bit: either could swap the
        # run's directory for a link while the data mover writes into it.
        cases = (("owned by another user", 0o755, 65534,
                  "above the restore directory belongs to another user (uid 65534)"),
                 ("writable by others", 0o777, 0, "above the restore directory may be written by other users"))
        for case, mode, owner, message in cases:
            with self.subTest(case=case):
                self.fresh()
                self.backed_up()
                os.chown(self.base, owner, owner)
                os.chmod(self.base, mode)
                r = self.restore()
                self.assertEqual(r.returncode, 7, self.out)
                self.assertIn("the directory '%s' %s" % (self.base, message), r.stderr)
                self.assertEqual(os.listdir(self.base), [])
                self.assertEqual(self.created_disk_names(), [])

    def test_directory_of_another_user(self):
        self.backed_up()
        os.chmod(self.base, 0o1777)
        planted = os.path.join(self.base, RECORD + ".rest")
        os.makedirs(planted)
        os.chown(planted, 65534, 65534)
        r = self.restore()
        self.assertEqual(r.returncode, 7, self.out)
        self.assertIn("belongs to another user (uid 65534)", r.stderr)
        self.assertEqual(os.listdir(planted), [])

    def test_directories_made_under_a_umask_that_lets_the_group_write(self):
        # Root's umask is 002 on some systems. The directories that the run
        # makes below an existing share's directory are never writable by
        # others; a run that then refuses its restore directory (here a
        # name too long for the file system) removes what it made, deepest
        # first, and nothing that stood there.
        share = "/vair/NFS/nfs1"
        made = ("new", "new/a", "new/a/b")
        cases = (("deploys", RECORD, 0), ("refused", "9" * 252, 7))
        for case, record, code in cases:
            with self.subTest(case=case):
                self.fresh()
                self.backed_up()
                os.makedirs(self.sb.host_path(share))
                os.chmod(self.sb.host_path(share), 0o755)
                given = os.path.join(self.sb.work, "given-%s.snap" % case)
                shutil.copy2(self.snapshot, given)
                args = ["-r", record, "-M", given, "-m", MEDIA, "-T", TASK_ID, "-d", share + "/new/a/b",
                        "-e", "last:true"]
                env = {"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario}
                if PRELOAD:
                    env.update({"LD_PRELOAD": PRELOAD, "KX_SLEEP_DIVISOR": "50"})
                r = kxharness.collect(self.sb.popen(args, env=env, umask=0o002), timeout=540)
                out = r.stdout[-3000:] + r.stderr[-3000:]
                self.assertEqual(r.returncode, code, out)
                self.assertNotIn("may be written by other users", r.stderr)
                if code == 0:
                    for directory in made:
                        mode = os.stat(self.sb.host_path(share + "/" + directory)).st_mode
                        self.assertEqual(stat.S_IMODE(mode), 0o755, directory)
                    self.assertEqual(os.listdir(self.sb.host_path(share + "/new/a/b")), [])
                    for disk in ("web-root", "web-data"):
                        self.assertEqual(self.cluster.pool_file(disk + "_2"), self.cluster.images[disk])
                else:
                    self.assertIn("the restore directory is not used: cannot examine '%s/new/a/b/%s.rest'"
                                  % (share, record), r.stderr)
                    self.assertEqual(os.listdir(self.sb.host_path(share)), [])
                    self.assertEqual(self.created_disk_names(), [])



if __name__ == "__main__":
    unittest.main()
