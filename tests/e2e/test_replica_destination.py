"""An ApplyReplica (-R) writes into the client's directory (-d) itself, in
the sandbox against the stand-in cluster of vmcluster.py (a full backup of
the running VM "web", disks web-root and web-data in the RDFS pool pool1):
a directory that already holds an entry named like one of the record's
files (as the data mover lists them) is refused before the data mover runs,
naming each such path, and nothing there is written or deleted; an empty or
new directory takes the replica as a restore would. Where the data mover's
listing cannot be had the replica is applied as asked, and its clean-up
deletes only the files that its data mover added.
"""
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, POOL_ROOT, TASK_ID, BackedUpClusterMixin  # noqa: E402

CREATE_DISK = ("POST", "/api/v2/volumes/create/")
DELETE_DISK = ("POST", "/api/v2/volumes/delete/")
CREATE_VM = ("POST", "/api/v2/virtual-machines/create/")
PRELOAD = os.environ.get("KX_PROGRAM_PRELOAD")


def snapshot_of(directory):
    """{name: bytes} of the files of `directory` (names of subdirectories
    map to None)."""
    files = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if os.path.isdir(path):
            files[name] = None
        else:
            with open(path, "rb") as f:
                files[name] = f.read()
    return files


class ReplicaDestinationTest(BackedUpClusterMixin, kxharness.SandboxTestCase, unittest.TestCase):

    def setUp(self):
        super().setUp()
        self.backed_up()
        self.kxfd_calls = os.path.join(self.sb.work, "kxfd.calls")

    def apply_replica(self, target, replies=(), **env):
        """The replica of the backup applied into `target` (as the program
        sees it); the CompletedProcess, its output in self.out."""
        given = os.path.join(self.sb.work, "given.snap")
        shutil.copy2(self.snapshot, given)
        self.cluster.vair.state.replies = [dict(reply) for reply in replies]
        env.update({"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario, "KXFD_RECORD": self.kxfd_calls})
        if PRELOAD:
            env.update({"LD_PRELOAD": PRELOAD, "KX_SLEEP_DIVISOR": "50"})
        r = self.sb.run(["-R", "12", "-M", given, "-m", MEDIA, "-T", TASK_ID, "-d", target], env=env, timeout=540)
        self.out = r.stdout[-3000:] + r.stderr[-3000:]
        return r

    def replica_runs(self):
        return [c["argv"] for c in kxharness.read_records(self.kxfd_calls) if "-E" in c.get("argv", [])]

    def test_directory_that_holds_files_of_the_record_is_refused(self):
        # -d the live pool directory, which holds the running VM's disks
        # (and another VM's); a client's directory that holds a file named
        # like the VM configuration.
        client = os.path.join(self.sb.work, "client")
        os.makedirs(client)
        with open(os.path.join(client, "vm.config"), "w") as f:
            f.write("a file of the client's own\n")
        with open(os.path.join(client, "notes"), "w") as f:
            f.write("kept\n")
        cases = (("the pool's directory", POOL_ROOT, self.sb.host_path(POOL_ROOT), ("web-root", "web-data")),
                 ("a client's directory", client, client, ("vm.config",)))
        for case, target, host_dir, taken in cases:
            with self.subTest(case=case):
                before = snapshot_of(host_dir)
                calls = len(self.replica_runs())
                r = self.apply_replica(target)
                self.assertEqual(r.returncode, 7, self.out)
                for name in taken:
                    self.assertIn('The replica is not applied: "%s/%s" already stands in the directory given with '
                                  '-d, where the data mover would restore the record\'s file "%s" over it'
                                  % (target, name, name), r.stderr)
                self.assertEqual(r.stderr.count("The replica is not applied: "), len(taken), self.out)
                # Nothing written, nothing deleted; the unpacked snapshot is gone.
                self.assertEqual(snapshot_of(host_dir), before)
                self.assertEqual(len(self.replica_runs()), calls, "the data mover ran")
                self.assertEqual(self.cluster.requests(*CREATE_DISK), [])
                self.assertEqual(self.cluster.requests(*DELETE_DISK), [])
        self.assertEqual(self.cluster.pool_file("web-root"), self.cluster.images["web-root"])
        self.assertEqual(self.cluster.pool_file("web-data"), self.cluster.images["web-data"])

    def test_empty_or_new_directory_takes_the_replica(self):
        empty = os.path.join(self.sb.work, "empty")
        os.makedirs(empty)
        for case, target in (("empty", empty), ("new", os.path.join(self.sb.work, "new", "replica"))):
            with self.subTest(case=case):
                created = len(self.cluster.requests(*CREATE_DISK))
                r = self.apply_replica(target)
                self.assertEqual(r.returncode, 0, self.out)
                self.assertNotIn("The replica is not applied", r.stderr)
                names = [json.loads(q["body"])["name"] for q in self.cluster.requests(*CREATE_DISK)[created:]]
                self.assertEqual(len(names), 2, self.out)
                for disk, name in zip(("web-root", "web-data"), names):
                    self.assertTrue(name.startswith(disk + "_"), name)
                    self.assertEqual(self.cluster.pool_file(name), self.cluster.images[disk])
                # The replica's files stay in -d, as the data mover put them.
                self.assertEqual(sorted(os.listdir(target)), ["vm.config", "web-data", "web-root"])

    def test_without_the_listing_only_the_files_the_replica_made_are_deleted(self):
        # The data mover cannot list the record: the replica is applied as
        # asked, over the client's file named web-data. vAIR then refuses the
        # VM: the clean-up deletes vm.config and web-root, which the data
        # mover added, but not web-data, which stood there before.
        target = os.path.join(self.sb.work, "client")
        os.makedirs(target)
        with open(os.path.join(target, "web-data"), "w") as f:
            f.write("the client's file\n")
        refused = {"method": CREATE_VM[0], "path": CREATE_VM[1], "status": 403, "json": {"error": "refused"}}
        r = self.apply_replica(target, replies=[refused], KXFD_LIST_EXIT="1")
        self.assertEqual(r.returncode, 7, self.out)
        self.assertIn("The data mover's listing of the record cannot be had (exit code 1), so which entries of "
                      '"%s" the replica\'s files would replace is not known; the replica is applied' % target,
                      r.stdout)
        self.assertIn('"%s/web-data" is not a file that the data mover restored into "%s" in this run (it stood '
                      "there before the run); it is neither used nor removed" % (target, target), r.stderr)
        self.assertEqual(os.listdir(target), ["web-data"])
        self.assertEqual(len(self.replica_runs()), 1)
        # The disks that the run made in vAIR are deleted again.
        made = [json.loads(q["body"])["name"] for q in self.cluster.requests(*CREATE_DISK)]
        self.assertEqual(len(self.cluster.requests(*DELETE_DISK)), len(made), self.out)


if __name__ == "__main__":
    unittest.main()
