"""An ApplyReplica (-R) works in a directory of its own inside the client's
directory (-d), in the sandbox against the stand-in cluster of vmcluster.py
(a full backup of the running VM "web", disks web-root and web-data in the
RDFS pool pool1): the data mover extracts there, whatever its listing of the
record looks like, so nothing that stands in -d is written over; the
deployment reads there; and the run removes that directory with everything
in it at its end, after a success as after a failure, so that the next
replica into the same -d works. A shutdown removes it as well, and what the
shutdown's deadline leaves is named.
"""
import fcntl
import json
import os
import re
import shutil
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, POOL_ROOT, TASK_ID, BackedUpClusterMixin  # noqa: E402

CREATE_DISK = ("POST", "/api/v2/volumes/create/")
DELETE_DISK = ("POST", "/api/v2/volumes/delete/")
CREATE_VM = ("POST", "/api/v2/virtual-machines/create/")
LOGIN = ("POST", "/api/v2/auth/login/")
PRELOAD = os.environ.get("KX_PROGRAM_PRELOAD")
OWN_DIRECTORY = re.compile(r"^given\.replica\.[A-Za-z0-9]{6}$")
MAKING = re.compile(r"^given\.replica-new\.[A-Za-z0-9]{6}$")
LEFT = ('Warning: The directory "%s" in the directory given with -d was left by a replica run that was ended '
        "before it could remove it; it is not used, and may be removed with what it holds")


def files_of(directory):
    """{name: (inode, bytes)} of the entries of `directory` (None for the
    bytes of a directory)."""
    files = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        if stat.S_ISDIR(st.st_mode):
            files[name] = (st.st_ino, None)
        else:
            with open(path, "rb") as f:
                files[name] = (st.st_ino, f.read())
    return files


class ReplicaCase(BackedUpClusterMixin, kxharness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.backed_up()
        self.kxfd_calls = os.path.join(self.sb.work, "kxfd.calls")
        self.ready = os.path.join(self.sb.work, "kxfd.ready")
        self.go = os.path.join(self.sb.work, "kxfd.go")

    def replica_args(self, target, snapshot=None, name="given", record="12"):
        """The arguments of a replica of `snapshot` (the backup of "web" by
        default) into `target`, with the container `name`.snap; the program
        removes the container it was given, so each run gets a copy."""
        given = os.path.join(self.sb.work, name + ".snap")
        shutil.copy2(snapshot or self.snapshot, given)
        return ["-R", record, "-M", given, "-m", MEDIA, "-T", TASK_ID, "-d", target]

    def env(self, **extra):
        extra.update({"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario, "KXFD_RECORD": self.kxfd_calls})
        return extra

    def apply_replica(self, target, snapshot=None, name="given", record="12", **env):
        r = self.sb.run(self.replica_args(target, snapshot, name, record), env=self.env(**env), timeout=540)
        self.out = r.stdout[-3000:] + r.stderr[-3000:]
        return r

    def start(self, target, umask=None, **env):
        popen_args = {} if umask is None else {"umask": umask}
        proc = self.sb.popen(self.replica_args(target), env=self.env(**env), **popen_args)
        self.addCleanup(kxharness.drain_and_kill, proc)
        return proc

    def held_at_the_data_mover(self, client):
        """A replica into `client` whose data mover waits for the go file."""
        proc = self.start(client, KXFD_READY_FILE=self.ready, KXFD_WAIT_FILE=self.go)
        kxharness.wait_until(proc, lambda: os.path.exists(self.ready), "the data mover runs")
        return proc

    def killed_run_left(self, client):
        """Makes `client` and kills a replica into it (SIGKILL) while its
        data mover runs; the names of the replica directories left there."""
        os.makedirs(client)
        proc = self.held_at_the_data_mover(client)
        proc.kill()
        proc.communicate()
        os.remove(self.ready)
        return self.own_directories(client)

    def replica_runs(self):
        return [c["argv"] for c in kxharness.read_records(self.kxfd_calls) if "-E" in c.get("argv", [])]

    def own_directories(self, target):
        return [n for n in os.listdir(target) if OWN_DIRECTORY.match(n)]

    def made_vms(self):
        return [json.loads(q["body"])["name"] for q in self.cluster.requests(*CREATE_VM)]

    def assert_deployed(self, disks=("web-root", "web-data"), created_before=0):
        """Each disk of `disks` was made anew and holds the backed-up bytes."""
        names = [json.loads(q["body"])["name"] for q in self.cluster.requests(*CREATE_DISK)[created_before:]]
        self.assertEqual(len(names), len(disks), self.out)
        for disk, name in zip(disks, names):
            self.assertTrue(name.startswith(disk + "_"), name)
            self.assertEqual(self.cluster.pool_file(name), self.cluster.images[disk])


class ReplicaDestinationTest(ReplicaCase, unittest.TestCase):

    def test_pool_directory_keeps_every_file_and_no_listing_is_asked_for(self):
        # -d the live pool directory, which holds the running VM's disks;
        # the guest has written to web-root since the backup.
        pool = self.sb.host_path(POOL_ROOT)
        with open(os.path.join(pool, "web-root"), "r+b") as f:
            f.write(b"the guest's later writes\n")
        before = files_of(pool)
        r = self.apply_replica(POOL_ROOT)
        self.assertEqual(r.returncode, 0, self.out)
        # Every file of the pool keeps its inode and bytes; what is new is
        # the deployment's disks alone.
        after = files_of(pool)
        for name, (inode, data) in before.items():
            self.assertEqual(after.get(name), (inode, data), name)
        new = sorted(set(after) - set(before))
        self.assertEqual([n.split("_")[0] for n in new], ["web-data", "web-root"], new)
        # The data mover was asked for nothing but the extraction, into the
        # run's own directory.
        calls = [c["argv"] for c in kxharness.read_records(self.kxfd_calls)]
        self.assertEqual(calls, self.replica_runs())
        target = calls[0][calls[0].index("-d") + 1]
        self.assertEqual(os.path.dirname(target), POOL_ROOT)
        self.assertRegex(os.path.basename(target), OWN_DIRECTORY)
        self.assert_deployed()

    def test_two_replicas_into_one_directory_both_deploy(self):
        client = os.path.join(self.sb.work, "client")
        os.makedirs(client)
        with open(os.path.join(client, "notes"), "w") as f:
            f.write("the client's own\n")
        before = files_of(client)
        r = self.cluster.backup("vm-2", "arch2", os.path.join(self.sb.work, "backup2"))
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        db = os.path.join(self.sb.work, "backup2", "arch2.snap")
        runs = (("web", None, ("web-root", "web-data")), ("web again", None, ("web-root", "web-data")),
                ("db", db, ("db-root",)))
        for case, snapshot, disks in runs:
            with self.subTest(replica=case):
                created = len(self.cluster.requests(*CREATE_DISK))
                r = self.apply_replica(client, snapshot)
                self.assertEqual(r.returncode, 0, self.out)
                self.assert_deployed(disks, created)
                # -d holds nothing that the run added.
                self.assertEqual(files_of(client), before)
        self.assertEqual(self.made_vms(), ["web_2", "web_3", "db_2"])

    def test_a_data_mover_that_fails_halfway_leaves_nothing(self):
        client = os.path.join(self.sb.work, "client")
        os.makedirs(client)
        before = files_of(client)
        r = self.apply_replica(client, KXFD_FAIL_AFTER_MEMBERS="2")
        self.assertEqual(r.returncode, 7, self.out)
        self.assertIn("kxfd: error: told to fail halfway", r.stderr)
        self.assertEqual(files_of(client), before)
        self.assertEqual(self.cluster.requests(*CREATE_DISK), [])
        self.assertNotIn("Unable to remove", self.out)

    def test_nothing_that_the_run_writes_is_readable_by_others_under_umask_0(self):
        client = os.path.join(self.sb.work, "new", "client")
        proc = self.start(client, umask=0, KXFD_WAIT_AT="end", KXFD_READY_FILE=self.ready, KXFD_WAIT_FILE=self.go)
        kxharness.wait_until(proc, lambda: os.path.exists(self.ready), "the data mover extracted the replica")
        # -d, made by the run, holds only the run's directory: nobody else
        # may enter it, so the extracted configuration (with the console
        # password) and images are out of reach.
        for made in (os.path.dirname(client), client):
            self.assertEqual(stat.S_IMODE(os.stat(made).st_mode), 0o755, made)
        own = self.own_directories(client)
        self.assertEqual(len(own), 1, os.listdir(client))
        self.assertEqual(os.listdir(client), own)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(client, own[0])).st_mode), 0o700)
        self.assertIn("vm.config", os.listdir(os.path.join(client, own[0])))
        open(self.go, "w").close()
        r = kxharness.collect(proc, timeout=540)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        self.assertEqual(os.listdir(client), [])

    def test_directory_left_by_a_killed_run_is_named_and_blocks_nothing(self):
        client = os.path.join(self.sb.work, "client")
        left = self.killed_run_left(client)
        open(self.go, "w").close()
        self.assertEqual(len(left), 1, os.listdir(client))
        r = self.apply_replica(client)
        self.assertEqual(r.returncode, 0, self.out)
        self.assert_deployed()
        self.assertIn(LEFT % os.path.join(client, left[0]), self.sb.log())
        self.assertEqual(os.listdir(client), left)

    def test_a_replica_of_another_name_names_what_a_killed_run_left_and_not_what_a_running_one_holds(self):
        # A nightly job whose container has another name each night: the
        # run of the next name names the directory of the killed run, while
        # the directory of a replica that still runs in -d is not called
        # left.
        client = os.path.join(self.sb.work, "client")
        left = self.killed_run_left(client)
        self.assertEqual(len(left), 1, os.listdir(client))
        running = self.held_at_the_data_mover(client)
        held = [n for n in self.own_directories(client) if n not in left]
        self.assertEqual(len(held), 1, os.listdir(client))
        r = self.apply_replica(client, name="night2", record="13")
        self.assertEqual(r.returncode, 0, self.out)
        self.assertIn(LEFT % os.path.join(client, left[0]), self.sb.log())
        self.assertNotIn(LEFT % os.path.join(client, held[0]), self.sb.log())
        open(self.go, "w").close()
        self.assertEqual(kxharness.collect(running, timeout=540).returncode, 0)
        self.assertEqual(os.listdir(client), left)

    def test_a_directory_of_that_name_that_no_run_made_is_not_called_a_runs(self):
        # Directories in -d that read like the run's own, but that no run of
        # this program made: another user's, and one that others may enter
        # (mkdtemp makes 0700). Nothing says a run left them or invites the
        # removal of what they hold; they stay as they are.
        client = os.path.join(self.sb.work, "client")
        os.makedirs(client)
        planted = {"given.replica.Abc123": (1234, 0o700), "given.replica.Def456": (0, 0o755)}
        for name, (uid, mode) in planted.items():
            path = os.path.join(client, name)
            os.makedirs(path)
            with open(os.path.join(path, "data"), "w") as f:
                f.write("not the run's\n")
            os.chown(path, uid, uid)
            os.chmod(path, mode)
        r = self.apply_replica(client)
        self.assertEqual(r.returncode, 0, self.out)
        self.assert_deployed()
        self.assertNotIn("was left by a replica run", self.sb.log())
        self.assertEqual(sorted(os.listdir(client)), sorted(planted))


    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_a_directory_is_named_only_under_its_name_and_is_locked_from_its_first_moment(self):
        # One replica is held just before its directory gets its name, then
        # just after; replicas of other names look at -d meanwhile.
        client = os.path.join(self.sb.work, "client")
        os.makedirs(client)
        trigger = os.path.join(self.sb.work, "hold-rename")
        open(trigger, "w").close()
        self.addCleanup(lambda: [os.remove(p) for p in (trigger, trigger + ".before") if os.path.exists(p)])
        held = self.start(client, LD_PRELOAD=PRELOAD, KX_HOLD_RENAME_TRIGGER=trigger)
        kxharness.wait_until(held, lambda: os.path.exists(trigger + ".before"), "the directory is being made")
        self.assertEqual(len([n for n in os.listdir(client) if MAKING.match(n)]), 1, os.listdir(client))
        self.assertEqual(self.apply_replica(client, name="night2", record="13").returncode, 0, self.out)
        os.remove(trigger + ".before")
        kxharness.wait_until(held, lambda: os.path.exists(trigger + ".after"), "the directory has its name")
        own = self.own_directories(client)
        self.assertEqual(os.listdir(client), own)
        with open(os.path.join(client, own[0], ".lock." + own[0][-6:]), "wb") as lock:
            self.assertRaises(BlockingIOError, fcntl.flock, lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.assertEqual(self.apply_replica(client, name="night3", record="14").returncode, 0, self.out)
        self.assertNotIn("was left by a replica run", self.sb.log())
        os.remove(trigger)
        self.assertEqual(kxharness.collect(held, timeout=540).returncode, 0)
        self.assertEqual(os.listdir(client), [])

    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_a_file_system_without_a_rename_that_replaces_nothing(self):
        client = os.path.join(self.sb.work, "client")
        os.makedirs(client)
        r = self.apply_replica(client, LD_PRELOAD=PRELOAD, KX_RENAME_NOREPLACE_UNSUPPORTED="1")
        self.assertEqual(r.returncode, 0, self.out)
        self.assert_deployed()
        target = self.replica_runs()[-1][self.replica_runs()[-1].index("-d") + 1]
        self.assertRegex(os.path.basename(target), OWN_DIRECTORY)
        self.assertEqual(os.listdir(client), [])

    def test_a_container_that_is_refused_makes_nothing(self):
        # -d is missing and would be made with its parent.
        client = os.path.join(self.sb.work, "new", "client")
        fifo = os.path.join(self.sb.work, "piped.snap")
        os.mkfifo(fifo)
        given = os.path.join(self.sb.work, "given.tar")
        shutil.copy2(self.snapshot, given)
        for case, container, line in (("extension", given, "Invalid snapshot file extension: \"%s\"" % given),
                                       ("FIFO", fifo, "is not used")):
            with self.subTest(container=case):
                r = self.sb.run(["-R", "12", "-M", container, "-m", MEDIA, "-T", TASK_ID, "-d", client],
                                env=self.env())
                self.assertEqual(r.returncode, 2, r.stderr[-3000:])
                self.assertIn(line, r.stderr)
                self.assertIn("Unable to unpack snapshot file: \"%s\"." % container, r.stderr)
                self.assertFalse(os.path.exists(os.path.dirname(client)))

    def test_a_directory_that_cannot_be_made_is_an_unpacking_failure(self):
        blocker = os.path.join(self.sb.work, "file")
        open(blocker, "w").close()
        client = os.path.join(blocker, "client")
        r = self.apply_replica(client)
        self.assertEqual(r.returncode, 2, self.out)
        self.assertIn("Error: The replica is not applied: cannot create '%s': it is not a directory" % blocker,
                      r.stderr)
        self.assertIn("Unable to unpack snapshot file: \"%s\"." % os.path.join(self.sb.work, "given.snap"),
                      r.stderr)

    def test_a_container_name_that_a_backup_takes_is_taken_by_a_replica(self):
        client = os.path.join(self.sb.work, "client")
        os.makedirs(client)
        for length in (241, 246):
            with self.subTest(length=length):
                name = "n" * (length - len(".snap"))
                created = len(self.cluster.requests(*CREATE_DISK))
                r = self.apply_replica(client, name=name, record=str(length))
                self.assertEqual(r.returncode, 0, self.out)
                self.assert_deployed(created_before=created)
                self.assertEqual(os.listdir(client), [])


class ReplicaShutdownTest(ReplicaCase, unittest.TestCase):
    """SIGTERM during the data mover and during the deployment: the run's
    directory goes with everything in it; when the shutdown's deadline
    strikes first, its line names what stays."""

    def setUp(self):
        super().setUp()
        self.client = os.path.join(self.sb.work, "client")
        os.makedirs(self.client)
        with open(os.path.join(self.client, "notes"), "w") as f:
            f.write("the client's own\n")
        self.before = files_of(self.client)

    def during_the_data_mover(self, **env):
        proc = self.start(self.client, KXFD_READY_FILE=self.ready, KXFD_WAIT_FILE=self.go, **env)
        kxharness.wait_until(proc, lambda: os.path.exists(self.ready), "the data mover runs")
        return proc

    def during_the_deployment(self, **env):
        # The second disk's creation task keeps running.
        self.cluster.vair.state.tasks["task-4"] = [0]
        proc = self.start(self.client, **env)
        kxharness.wait_until(proc, lambda: self.cluster.requests("GET", "/api/v2/task/task-4/"),
                             "the second disk's task is followed")
        return proc

    def test_sigterm_removes_the_runs_directory(self):
        for case, start in (("data mover", self.during_the_data_mover),
                            ("deployment", self.during_the_deployment)):
            with self.subTest(during=case):
                proc = start()
                self.assertEqual(len(self.own_directories(self.client)), 1)
                r = kxharness.signal_and_collect(proc)
                self.assertEqual(r.returncode, 17, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertEqual(files_of(self.client), self.before)
                self.assertNotIn("Unable to remove", r.stderr)

    @unittest.skipUnless(PRELOAD, "the preload library is not built")
    def test_deadline_names_the_runs_directory(self):
        # The program's timers run 40 times faster: its deadline strikes
        # after 3 s. During the data mover the shutdown's removal of the
        # unpacked meta file is held; during the deployment the clean-up's
        # login is never answered.
        trigger = os.path.join(self.sb.work, "hold-removal")
        held_removal = {"LD_PRELOAD": PRELOAD, "KX_SLEEP_DIVISOR": "40", "KX_HOLD_REMOVAL_TRIGGER": trigger,
                        "KX_HOLD_REMOVAL_NAME": "arch1.meta", "KX_HOLD_REMOVAL_ANY_THREAD": "1"}
        for case, start, env in (("data mover", self.during_the_data_mover, held_removal),
                                 ("deployment", self.during_the_deployment,
                                  {"LD_PRELOAD": PRELOAD, "KX_SLEEP_DIVISOR": "40"})):
            with self.subTest(during=case):
                proc = start(**env)
                own = os.path.join(self.client, self.own_directories(self.client)[0])
                if case == "data mover":
                    open(trigger, "w").close()
                    self.addCleanup(lambda: os.path.exists(trigger) and os.remove(trigger))
                else:
                    self.cluster.vair.state.replies = [{"method": LOGIN[0], "path": LOGIN[1], "hold": "login"}]
                    self.addCleanup(self.cluster.vair.state.release, "login")
                r = kxharness.signal_and_collect(proc)
                self.assertEqual(r.returncode, 17, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertRegex(r.stderr, r"Error: The shutdown did not finish within 120 seconds; .*the replica's "
                                 r"work directory '%s' may remain with the files restored into it" % re.escape(own))
                self.assertTrue(os.path.isdir(own))
                shutil.rmtree(own)
                if os.path.exists(trigger):
                    os.remove(trigger)
                self.assertEqual(files_of(self.client), self.before)


if __name__ == "__main__":
    unittest.main()
