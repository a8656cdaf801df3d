"""The work sets of backups in the client's directory (NAME.snap_dir,
NAME.reference, NAME.vm.config) and the snapshot containers handed over with
-s and -M, run in the sandbox against the stand-in cluster of vmcluster.py
("web" running as vm-1, "db" stopped as vm-2):

- a FIFO or directory given as the container ends the run with an Error at
  once, and entries named *.meta in a container that are no files are no
  meta file;
- a work directory that another user made, or that others may write, is
  neither used nor removed: the backup is refused;
- an ApplyReplica into a directory where a backup of the container's name
  runs is turned away, and unpacks into a directory of its own;
- a refused backup, or one stopped before its data mover, leaves none of its
  work files behind (the shutdown's deadline names those that stay).
"""
import json
import os
import re
import shutil
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, TASK_ID, VmCluster  # noqa: E402

# A run that waited for a writer of a FIFO would never end; every run here
# is bounded generously (scaled).
RUN_BOUND = 120
OTHER_USER = 65534
BUSY = "are busy by another process!"


def output(r):
    return r.stdout[-3000:] + r.stderr[-3000:]


class WorkSetCase(kxharness.SandboxTestCase):
    """The stand-in cluster and the client's directory self.op."""

    def setUp(self):
        super().setUp()
        self.cluster = VmCluster(self.sb, vair_extra=self.vair_extra())
        self.addCleanup(self.cluster.stop)
        self.op = os.path.join(self.sb.work, "op")
        os.makedirs(self.op)

    def vair_extra(self):
        return None

    def env(self, **extra):
        env = {"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario}
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def run_program(self, args, **extra):
        return self.sb.run(args, timeout=RUN_BOUND, env=self.env(**extra))

    def backup_args(self, vm_id, archive, level="-1", extra=(), directory=None):
        return [level, "-b", vm_id, "-d", directory or self.op, "-n", archive, "-m", MEDIA, "-T", TASK_ID] + \
            list(extra)

    def full_backup(self, vm_id, archive, directory):
        os.makedirs(directory, exist_ok=True)
        r = self.run_program(self.backup_args(vm_id, archive, directory=directory))
        self.assertEqual(r.returncode, 0, output(r))
        return os.path.join(directory, archive + ".snap")

    def given(self, container, file_name):
        """A copy of `container` as the client hands it over, as `file_name`."""
        directory = os.path.join(self.sb.work, "given")
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, file_name)
        shutil.copy2(container, path)
        return path

    def kxfd_runs(self):
        path = self.sb.host_path("/opt/korvanex/bin/kxfd.calls")
        if not os.path.exists(path):
            return []
        return [e["argv"] for e in kxharness.read_records(path) if "argv" in e]

    @staticmethod
    def meta_of(container):
        """The meta file inside a snapshot container, as JSON."""
        with tarfile.open(container) as tar:
            metas = [m for m in tar.getmembers() if m.name.endswith(".meta")]
            return json.loads(tar.extractfile(metas[0]).read())


class ContainersThatAreNoFilesTest(WorkSetCase, unittest.TestCase):
    def test_fifo_or_directory_as_the_container_ends_with_an_error_at_once(self):
        key = os.path.join(self.sb.work, "public.pem")
        with open(key, "w") as f:
            f.write("key")
        esign = json.dumps({"archive_name": "local-directory:1@arch1", "archive_sign": "00", "snapshot_sign": "00"})
        base = os.path.join(self.sb.work, "restore")
        os.makedirs(base)
        # operation, its arguments around the container
        operations = [
            ("reference of an incremental backup (-s)", lambda c: self.backup_args("vm-2", "incr1", "-2", ["-s", c])),
            ("snapshot of a restore (-M)", lambda c: ["-r", "12", "-M", c, "-m", MEDIA, "-T", TASK_ID, "-d", base]),
            ("snapshot of a replica (-M)", lambda c: ["-R", "12", "-M", c, "-m", MEDIA, "-T", TASK_ID, "-d", base]),
            ("snapshot of a verification (-M)",
             lambda c: ["--verify_in_client_defined_storage", "-T", TASK_ID, "-k", key, "--sign_hash", "sha256",
                        "--esign", esign, "-M", c]),
        ]
        kinds = [("a FIFO", os.mkfifo), ("a directory", os.mkdir)]
        for kind, make in kinds:
            for operation, arguments in operations:
                with self.subTest(kind=kind, operation=operation):
                    container = os.path.join(self.sb.work, "given", "ref.snap")
                    os.makedirs(os.path.dirname(container), exist_ok=True)
                    if os.path.isdir(container):
                        os.rmdir(container)
                    elif os.path.lexists(container):
                        os.remove(container)
                    make(container)
                    r = self.run_program(arguments(container))
                    self.assertEqual(r.returncode, 2, output(r))
                    self.assertIn('the snapshot file "%s" is not used: it is not a regular file' % container,
                                  r.stderr)
                    self.assertEqual(self.kxfd_runs(), [])
                    self.assertTrue(os.path.lexists(container))
        # Nothing was unpacked anywhere (a restore keeps the restore
        # directory that it made before the unpacking failed).
        self.assertEqual(os.listdir(self.op), [])
        made = [os.path.join(d, n) for top in (base, os.path.dirname(container))
                for d, dirs, files in os.walk(top) for n in dirs + files if ".snap_dir" in n]
        self.assertEqual(made, [])

    def test_entries_named_meta_that_are_no_files_are_no_meta_file(self):
        container = os.path.join(self.sb.work, "given", "ref.snap")
        os.makedirs(os.path.dirname(container))
        with tarfile.open(container, "w:gz") as tar:
            for name, kind in (("./a.meta", tarfile.DIRTYPE), ("./b.meta", tarfile.FIFOTYPE),
                               ("./c.meta", tarfile.SYMTYPE)):
                info = tarfile.TarInfo(name)
                info.type = kind
                info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
                if kind == tarfile.SYMTYPE:
                    info.linkname = "/etc/hostname"
                tar.addfile(info)
        r = self.run_program(self.backup_args("vm-2", "incr1", "-2", ["-s", container]))
        self.assertEqual(r.returncode, 2, output(r))
        self.assertIn("Snapshot doesn't contain any metafile!", r.stderr)
        self.assertEqual(self.kxfd_runs(), [])


    def test_key_file_or_list_of_files_that_is_no_file_ends_the_run(self):
        # The data mover would wait on a FIFO for a writer until a signal
        # ended the run.
        fifo = os.path.join(self.sb.work, "given", "named.fifo")
        os.makedirs(os.path.dirname(fifo))
        os.mkfifo(fifo)
        container = self.full_backup("vm-2", "base", os.path.join(self.sb.work, "earlier"))
        base = os.path.join(self.sb.work, "restore")
        os.makedirs(base)

        def restore(*extra):
            # A fresh copy of the container for each run, as the client gives it.
            return lambda: ["-r", "12", "-M", self.given(container, "base.snap"), "-m", MEDIA, "-T", TASK_ID,
                            "-d", base] + list(extra)

        # operation, arguments, exit code, what the Error names
        cases = [("backup with -C and -k", lambda: self.backup_args("vm-2", "arch1", extra=["-C", "gost", "-k", fifo]),
                  6, 'Backup module: the key file (-k) "%s" is not used: it is not a regular file' % fifo),
                 ("restore with -C and -k", restore("-C", "gost", "-k", fifo), 7,
                  'the key file (-k) "%s" is not used: it is not a regular file' % fifo),
                 ("restore with -f", restore("-f", fifo), 7,
                  'the list of files (-f) "%s" is not used: it is not a regular file' % fifo)]
        for operation, args, code, error in cases:
            with self.subTest(operation):
                runs = len(self.kxfd_runs())
                r = self.run_program(args())
                self.assertEqual(r.returncode, code, output(r))
                self.assertIn(error, r.stderr)
                self.assertEqual(self.kxfd_runs()[runs:], [])
        self.assertEqual(os.listdir(self.op), [])


class ForeignWorkDirectoriesTest(WorkSetCase, unittest.TestCase):
    def test_work_directory_of_another_user_or_open_to_others_is_refused(self):
        reference = self.full_backup("vm-2", "base", os.path.join(self.sb.work, "earlier"))
        # directory, owner, mode, the reason in the Error
        cases = [("arch1.snap_dir", OTHER_USER, 0o755, "belongs to another user (uid %d)" % OTHER_USER),
                 ("arch1.reference", OTHER_USER, 0o755, "belongs to another user (uid %d)" % OTHER_USER),
                 ("arch1.snap_dir", 0, 0o777, "may be written by other users"),
                 ("arch1.reference", 0, 0o757, "may be written by other users")]
        for name, owner, mode, why in cases:
            with self.subTest(directory=name, owner=owner, mode=oct(mode)):
                shutil.rmtree(self.op)
                os.makedirs(self.op)
                planted = os.path.join(self.op, name)
                os.makedirs(planted)
                forged = os.path.join(planted, "arch1.meta")
                with open(forged, "w") as f:
                    f.write('{"archive": "forged", "files": []}')
                os.chown(planted, owner, owner)
                os.chown(forged, owner, owner)
                os.chmod(planted, mode)
                runs = len(self.kxfd_runs())
                # An incremental backup, so that a reference would be unpacked.
                given = self.given(reference, "base.snap")
                r = self.run_program(self.backup_args("vm-2", "arch1", "-2", ["-s", given]))
                self.assertEqual(r.returncode, 6, output(r))
                self.assertIn('the work directory "%s" %s' % (planted, why), r.stderr)
                self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)
                self.assertEqual(self.kxfd_runs()[runs:], [])
                # The directory is left as it was found, and nothing else stays.
                self.assertEqual(os.listdir(planted), ["arch1.meta"])
                with open(forged) as f:
                    self.assertEqual(f.read(), '{"archive": "forged", "files": []}')
                self.assertEqual(os.listdir(self.op), [name])


class ForeignContainerPathTest(WorkSetCase, unittest.TestCase):
    """What stands at NAME.snap and is not the run's: tar would block on a
    FIFO, and write another user's file or the file of another name in
    place."""

    def plant(self, kind, path):
        """Puts a thing of `kind` at `path`; returns a check that it is as it was."""
        if kind == "a FIFO":
            os.mkfifo(path)
            return lambda: self.assertTrue(os.path.exists(path) and not os.path.isfile(path))
        if kind == "a file of another user":
            with open(path, "w") as f:
                f.write("theirs")
            os.chown(path, OTHER_USER, OTHER_USER)
            target = path
        else:  # another name of a file kept elsewhere
            target = os.path.join(self.sb.work, "kept-elsewhere")
            with open(target, "w") as f:
                f.write("theirs")
            os.link(target, path)

        def unchanged():
            with open(target) as f:
                self.assertEqual(f.read(), "theirs")
        return unchanged

    KINDS = [("a file of another user", "belongs to another user (uid %d)" % OTHER_USER),
             ("a hard link", "has other hard links"),
             ("a FIFO", "is not a regular file")]

    def setUp(self):
        super().setUp()
        self.container = os.path.join(self.op, "arch1.snap")

    def clear(self):
        shutil.rmtree(self.op)
        os.makedirs(self.op)
        kept = os.path.join(self.sb.work, "kept-elsewhere")
        if os.path.exists(kept):
            os.remove(kept)

    def test_refused_before_the_data_mover(self):
        for kind, why in self.KINDS:
            with self.subTest(kind):
                self.clear()
                unchanged = self.plant(kind, self.container)
                runs = len(self.kxfd_runs())
                r = self.run_program(self.backup_args("vm-2", "arch1"))
                self.assertEqual(r.returncode, 6, output(r))
                self.assertIn('the work file "%s" %s' % (self.container, why), r.stderr)
                self.assertEqual(self.kxfd_runs()[runs:], [])
                unchanged()

    def test_planted_while_the_data_mover_runs_is_not_written(self):
        ready = os.path.join(self.sb.work, "kxfd.ready")
        go = os.path.join(self.sb.work, "kxfd.go")
        for kind, why in self.KINDS:
            with self.subTest(kind):
                self.clear()
                for flag in (ready, go):
                    if os.path.exists(flag):
                        os.remove(flag)
                backup = self.sb.popen(self.backup_args("vm-2", "arch1"),
                                       env=self.env(KXFD_READY_FILE=ready, KXFD_WAIT_FILE=go))
                try:
                    kxharness.wait_while_running(backup, lambda: os.path.exists(ready),
                                                 "the backup's data mover never ran")
                    unchanged = self.plant(kind, self.container)
                    open(go, "w").close()
                    r = kxharness.collect(backup)
                finally:
                    if backup.poll() is None:
                        backup.kill()
                        backup.communicate()
                self.assertEqual(r.returncode, 6, output(r))
                self.assertIn('Unable to pack snapshot file: "%s" %s' % (self.container, why), r.stderr)
                self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)
                unchanged()


class ReplicaWorkSetTest(WorkSetCase, unittest.TestCase):
    def test_replica_during_a_backup_of_the_same_name_is_turned_away(self):
        # An older archive of "db" named "web", as the client keeps it.
        older = self.given(self.full_backup("vm-2", "web", os.path.join(self.sb.work, "older")), "web.snap")
        ready = os.path.join(self.sb.work, "kxfd.ready")
        go = os.path.join(self.sb.work, "kxfd.go")
        backup = self.sb.popen(self.backup_args("vm-1", "web"),
                               env=self.env(KXFD_READY_FILE=ready, KXFD_WAIT_FILE=go))
        try:
            kxharness.wait_while_running(backup, lambda: os.path.exists(ready), "the backup's data mover never ran")
            replica = self.run_program(["-R", "12", "-M", older, "-m", MEDIA, "-T", TASK_ID, "-d", self.op])
            open(go, "w").close()
            r = kxharness.collect(backup)
        finally:
            if backup.poll() is None:
                backup.kill()
                backup.communicate()
        self.assertEqual(replica.returncode, 2, output(replica))
        self.assertIn('work files "%s/web" %s' % (self.op, BUSY), replica.stderr)
        self.assertTrue(os.path.exists(older), "the replica's container was used")
        self.assertEqual(r.returncode, 0, output(r))
        # The backup's container describes its own archive.
        meta = self.meta_of(os.path.join(self.op, "web.snap"))
        self.assertEqual(sorted(name for name, _ in meta["files"]), ["vm.config", "web-data", "web-root"])
        self.assertEqual(os.listdir(self.op), ["web.snap"])

    def test_replica_unpacks_into_a_directory_of_its_own(self):
        older = self.given(self.full_backup("vm-2", "web", os.path.join(self.sb.work, "older")), "web.snap")
        # What a run of the name "web" keeps in the client's directory.
        work_set = os.path.join(self.op, "web.snap_dir")
        os.makedirs(work_set)
        with open(os.path.join(work_set, "web.meta"), "w") as f:
            f.write("being written by another run")
        self.run_program(["-R", "12", "-M", older, "-m", MEDIA, "-T", TASK_ID, "-d", self.op])
        replica_runs = [argv for argv in self.kxfd_runs() if "-E" in argv]
        self.assertEqual(len(replica_runs), 1, self.kxfd_runs())
        meta = replica_runs[0][replica_runs[0].index("-m") + 1]
        self.assertEqual(os.path.basename(meta), "web.meta")
        self.assertEqual(os.path.basename(os.path.dirname(meta)), "web.snap_dir")
        own = os.path.dirname(os.path.dirname(meta))
        self.assertTrue(os.path.basename(own).startswith("web.replica."), meta)
        self.assertEqual(os.path.dirname(own), self.op)
        self.assertEqual(os.listdir(work_set), ["web.meta"])
        with open(os.path.join(work_set, "web.meta")) as f:
            self.assertEqual(f.read(), "being written by another run")
        self.assertFalse(os.path.exists(own))


class NoLeftoversTest(WorkSetCase, unittest.TestCase):
    def vair_extra(self):
        # The second read of vm-1 (its state) fails.
        return {"replies": [{"method": "GET", "path": "/api/v2/virtual-machines/vm-1", "skip": 1, "times": 1,
                             "status": 500, "json": {"status": "error", "detail": "Internal server error"}}]}

    def test_refused_backups_leave_no_work_files(self):
        # name, VM, module parameters, the Error
        cases = [("stopped VM refused", "vm-2", ["-e", "backup_if_shutdown:no"],
                  "Flag 'backup_if_shutdown' is not set - can't backup offline VM: 'vm-2'"),
                 ("VM state unreadable", "vm-1", [], "backup: can't get state of VM: 'vm-1'")]
        for name, vm_id, params, error in cases:
            with self.subTest(name):
                r = self.run_program(self.backup_args(vm_id, "arch1", extra=params))
                self.assertEqual(r.returncode, 6, output(r))
                self.assertIn(error, r.stderr)
                self.assertEqual(self.kxfd_runs(), [])
                self.assertEqual(os.listdir(self.op), [])


class StoppedBackupLeftoversTest(WorkSetCase, unittest.TestCase):
    def test_backup_stopped_while_the_guest_prepares_leaves_no_work_files(self):
        # The guest's script before the snapshot runs on when SIGTERM comes.
        # Stopped: the release gives the guest "after", and nothing of the
        # run stays. With "after" never ending either and the program's
        # timers 40 times faster, the shutdown's deadline (3 s) strikes
        # first: its line names the work files and directory that stay.
        script = "/opt/guest/hooks.sh"
        params = ["-e", "script_before_snapshot:%s,script_after_snapshot:%s,execution_script_timeout:1000"
                  % (script, script)]
        calls = os.path.join(self.sb.work, "hypervisor.calls")
        preload = os.environ.get("KX_PROGRAM_PRELOAD")
        cases = [("stopped", {"before": {"polls": 1000}}, {})]
        if preload:
            cases.append(("deadline", {"before": {"polls": 1000}, "after": {"polls": 100000}},
                          {"LD_PRELOAD": preload, "KX_SLEEP_DIVISOR": "40"}))
        for name, runs, env in cases:
            with self.subTest(name):
                self.cluster.set_hypervisor(guest={"agent": True, "scripts": {script: runs}})
                op = os.path.join(self.sb.work, name)
                os.makedirs(op)
                guest_runs = lambda: [c["arg"] for c in kxharness.read_records(calls)  # noqa: E731
                                      if c.get("program") == "guest" and c.get("path") == script]
                before = len(guest_runs())
                proc = self.sb.popen(self.backup_args("vm-1", "arch1", extra=params, directory=op),
                                     env=self.env(**env))
                self.addCleanup(kxharness.drain_and_kill, proc)
                kxharness.wait_until(proc, lambda: guest_runs()[before:] == [["before"]], "before runs")
                self.assertEqual(sorted(os.listdir(op)), ["arch1.snap_dir", "arch1.vm.config"])
                r = kxharness.signal_and_collect(proc, timeout=RUN_BOUND)
                self.assertEqual(r.returncode, 17, output(r))
                if name == "stopped":
                    self.assertEqual(os.listdir(op), [])
                    continue
                self.assertRegex(r.stderr, "Error: The shutdown did not finish within 120 seconds; .*the work file "
                                 "'%s/arch1.vm.config' may remain; the work directory '%s/arch1.snap_dir' may "
                                 "remain" % (re.escape(op), re.escape(op)))
                self.assertEqual(sorted(os.listdir(op)), ["arch1.snap_dir", "arch1.vm.config"])


if __name__ == "__main__":
    unittest.main()
