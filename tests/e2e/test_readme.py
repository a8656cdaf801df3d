"""The README's sample module configuration, copied as a user copies it: with
its URL replaced by the stand-in vAIR's, the client check passes against the
stand-in, and every line is read as the README says. The roads of the
README's exit-code table that need no VM, run as the table names them, and
what becomes of the snapshot container handed to a run."""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402
from test_backup_preparation_checks import ClusterCase  # noqa: E402
from vmcluster import MEDIA as CLUSTER_MEDIA, TASK_ID as CLUSTER_TASK  # noqa: E402

README = os.path.join(kxharness.SOURCE_DIR, "README.md")
SETTINGS = ("url", "username", "password", "timeout", "local_backup_admin", "ardfs_mount_point",
            "pool_type", "pool_name", "curl_verbose", "ignore_destination_directory")


def readme_sample_configuration():
    """The README's indented block that holds a "url" line, as file text."""
    with open(README) as f:
        text = f.read()
    blocks, block = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block:
            blocks.append(block)
            block = []
    samples = [b for b in blocks if any(re.match(r"url\s", line) for line in b)]
    if len(samples) != 1:
        raise AssertionError("README.md has %d sample configurations with a url line" % len(samples))
    return "\n".join(samples[0]) + "\n"


def setting(text, key):
    """The value of the last line of `key`, as the program reads it."""
    value = None
    for line in text.splitlines():
        line = " ".join(line.replace("\t", " ").split())
        if line.startswith(key + " "):
            value = line[len(key) + 1:]
    return value


class ReadmeSampleConfigurationTest(kxharness.SandboxTestCase, unittest.TestCase):
    def check_client(self, text):
        """Runs -t with `text` as the module configuration, its URL replaced
        by that of a stand-in that accepts the sample's own credentials."""
        vair = FakeVair({"credentials": {"login": setting(text, "username"),
                                         "password": setting(text, "password")}}).start()
        self.addCleanup(vair.stop)
        # As a user does: the address is replaced, the rest of the line stays.
        text, count = re.subn(r"(?m)^(\s*url\s+)\S+", r"\g<1>" + vair.url, text)
        self.assertEqual(count, 1, text)
        self.sb.write_logger_config()
        self.sb.write(kxharness.MODULE_CONFIG, text, mode=0o600)
        r = self.sb.run(["-t"])
        log = self.sb.log()
        return r, log

    def test_sample_passes_the_client_check(self):
        sample = readme_sample_configuration()
        for key in ("url", "username", "password", "local_backup_admin", "ardfs_mount_point"):
            self.assertIsNotNone(setting(sample, key), "README's sample has no %s line" % key)
        r, log = self.check_client(sample)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + log)
        self.assertIn("Aerodisk cluster: 3.7.1", r.stdout.splitlines())
        self.assertEqual(r.stderr, "")
        self.assertNotIn("wrong definition", log)
        # A comment after a value would become part of it.
        for key in SETTINGS:
            self.assertNotIn("#", setting(sample, key) or "", key)

    def test_commented_settings_are_valid_when_uncommented(self):
        # The sample shows optional settings as comments; removing the "#"
        # must give lines that the program reads, not a wrong definition.
        sample = readme_sample_configuration()
        pattern = r"(?m)^(\s*)#\s*((?:%s)\s)" % "|".join(SETTINGS)
        uncommented, count = re.subn(pattern, r"\1\2", sample)
        self.assertGreater(count, 0, "README's sample shows no optional setting")
        for key in SETTINGS:
            self.assertNotIn("#", setting(uncommented, key) or "", key)
        r, log = self.check_client(uncommented)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + log)
        self.assertNotIn("wrong definition", log)


MEDIA = "media1"
TASK = "77"
MAIN_ERROR = "int main(int, char**): wrong combination of options"


def backup(*extra, task=TASK, media=MEDIA, directory="/tmp", name="arch1"):
    """A full backup's command line of VM vm-1; None leaves an option out."""
    args = ["-b", "vm-1", "-1"]
    for option, value in (("-d", directory), ("-n", name), ("-m", media), ("-T", task)):
        if value is not None:
            args += [option, value]
    return args + list(extra)


def restore(*extra, record="5", task=TASK, media=MEDIA, directory="/tmp"):
    """A restore's command line of record `record`; None leaves an option out."""
    args = ["-r", record]
    for option, value in (("-d", directory), ("-m", media), ("-T", task)):
        if value is not None:
            args += [option, value]
    return args + list(extra)


def snapshot_container(work):
    """A snapshot container (arch0.snap in `work`) that holds a meta file."""
    src = os.path.join(work, "src")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "arch0.meta"), "w") as f:
        f.write("{}")
    path = os.path.join(work, "arch0.snap")
    subprocess.run(["tar", "czf", path, "-C", src, "."], check=True)
    return path


class ReadmeExitCodeRoadsTest(kxharness.SandboxTestCase, unittest.TestCase):
    """Each case is one road of a row of the README's exit-code table. The
    runs need no vAIR: every road ends before the program asks it."""

    def setUp(self):
        super().setUp()
        self.sb.write_logger_config()
        self.sb.write("/opt/korvanex/var/tasks/task_secret_" + TASK, "task secret\n", mode=0o600)
        # vAIR is never reached: a closed port on the loopback.
        self.sb.write_module_config("http://127.0.0.1:9")

    def run_cases(self, cases):
        """`cases`: (what, arguments, exit code, a piece of standard error,
        or "" for an empty standard error). In the arguments "$WORK" is the
        test's scratch directory and "$SNAP" a fresh snapshot container."""
        for what, args, code, err in cases:
            with self.subTest(what, args=args):
                args = [a.replace("$WORK", self.sb.work) for a in args]
                args = [snapshot_container(self.sb.work) if a == "$SNAP" else a for a in args]
                r = self.sb.run(args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                if err:
                    self.assertIn(err, r.stderr)
                else:
                    self.assertEqual(r.stderr, "")

    def test_no_operation_ends_with_1_silently(self):
        self.run_cases([
            ("-p 2", ["-p", "2"], 1, ""),
            ("-M x", ["-M", "x"], 1, ""),
            ("-G 5", ["-G", "5"], 1, ""),
        ])

    def test_refused_command_lines_and_tasks_end_with_14(self):
        self.run_cases([
            ("no arguments", [], 14, MAIN_ERROR),
            ("two operations", ["-1", "-2"], 14, MAIN_ERROR),
            ("the autonomous query", ["--autonomous"], 14, ""),
            # The need_esign query answers no: no Error, no operation.
            ("need_esign with a backup", ["--need_esign"] + backup(), 14, ""),
            ("missing task secret", backup(task="99"), 14, "task secret file doesn't exist"),
            ("task id with a dash, no secret file (backup)", backup(task="-x"), 14,
             "task secret file doesn't exist"),
            ("task id with a dash, no secret file (restore)", restore(task="-x"), 14,
             "task secret file doesn't exist"),
            ("empty deletion", ["--delete_from_client_defined_storage", "", "-T", TASK], 14, "Empty json content"),
        ])

    def test_backup_roads_4_5_and_6(self):
        self.sb.write("/opt/korvanex/var/tasks/task_secret_-x", "task secret\n", mode=0o600)
        work = "$WORK"
        self.run_cases([
            ("no -d", backup(directory=None), 4, "you must define tmp_operation_directory"),
            ("no -n", backup(directory=work, name=None), 5, "you must define archive name"),
            ("-n with a slash", backup(directory=work, name="a/b"), 5, "not a single path component"),
            ("empty task id", backup(directory=work, task=""), 6, "task ID is empty"),
            ("media server with a dash", backup(directory=work, media="-x"), 6,
             'the media server "-x" begins with "-"'),
            ("archive name with a dash", backup(directory=work, name="-x"), 6,
             'the archive name "-x" begins with "-"'),
            ("task id with a dash and its secret file", backup(directory=work, task="-x"), 6,
             'the task ID "-x" begins with "-"'),
        ])

    def test_restore_roads_7_and_the_unpacking_2(self):
        self.sb.write("/opt/korvanex/var/tasks/task_secret_-x", "task secret\n", mode=0o600)
        broken = os.path.join(self.sb.work, "broken.snap")
        with open(broken, "w") as f:
            f.write("not a container\n")
        self.run_cases([
            ("no container", restore(directory="$WORK"), 7, "snapshot file (-M) is not defined"),
            ("empty task id", restore("-M", "$SNAP", directory="$WORK", task=""), 7, "task id is not defined"),
            ("record id with a dash", restore("-M", "$SNAP", directory="$WORK", record="-x"), 7,
             'record id "-x" begins with "-"'),
            ("media server with a dash", restore("-M", "$SNAP", directory="$WORK", media="-x"), 7,
             'media server "-x" begins with "-"'),
            ("task id with a dash and its secret file",
             restore("-M", "$SNAP", directory="$WORK", task="-x"), 7,
             'task id "-x" begins with "-"'),
            ("a container that does not unpack", restore("-M", broken, directory="$WORK"), 2,
             "Unable to unpack snapshot file"),
        ])

    def test_configuration_roads_2_and_13(self):
        from fake_vair import FakeVair
        vair = FakeVair({}).start()
        self.addCleanup(vair.stop)
        cases = [
            # local_backup_admin has a default: a file without it is read.
            ("without local_backup_admin", {}, 0, ""),
            # The account is checked where ssh or virsh would use it; the
            # client check never does.
            ("local_backup_admin read as an option", {"local_backup_admin": "-x"}, 0, ""),
            ("timeout no number", {"timeout": "soon"}, 13, "the setting 'timeout' in %s" % kxharness.MODULE_CONFIG),
            # A negative timeout is kept: requests have no time limit.
            ("timeout negative", {"timeout": "-1"}, 0, ""),
        ]
        for what, settings, code, err in cases:
            with self.subTest(what):
                self.sb.write_module_config(vair.url, **settings)
                r = self.sb.run(["-t"])
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                if err:
                    self.assertIn(err, r.stderr)
        self.sb.write(kxharness.MODULE_CONFIG, "#" * (1 << 20) + "\n", mode=0o600)
        r = self.sb.run(["-t"])
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)


class ReadmeSnapshotContainerTest(kxharness.SandboxTestCase, unittest.TestCase):
    """The README: a run that unpacks the container given with -s or -M
    removes that file, also when it then refuses its input; a backup
    refused before the unpacking leaves it."""

    def setUp(self):
        super().setUp()
        self.sb.write_logger_config()
        self.sb.write("/opt/korvanex/var/tasks/task_secret_" + TASK, "task secret\n", mode=0o600)
        self.sb.write_module_config("http://127.0.0.1:9")

    def container(self):
        return snapshot_container(self.sb.work)

    def test_refused_restores_remove_the_container(self):
        for what, args in (("record id with a dash", restore(record="-x")),
                           ("empty task id", restore(task=""))):
            with self.subTest(what):
                snap = self.container()
                work = os.path.join(self.sb.work, "op")
                os.makedirs(work, exist_ok=True)
                args = [work if a == "/tmp" else a for a in args]
                r = self.sb.run(args + ["-M", snap])
                self.assertEqual(r.returncode, 7, r.stdout + r.stderr)
                self.assertFalse(os.path.lexists(snap), "the container was left")

    def test_a_container_that_does_not_unpack_is_left(self):
        snap = os.path.join(self.sb.work, "broken.snap")
        with open(snap, "w") as f:
            f.write("not a container\n")
        r = self.sb.run(restore("-M", snap, directory=self.sb.work))
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertTrue(os.path.exists(snap))

    def test_restore_directories_reused_and_refused(self):
        # What stands at DIR/5.rest before a restore of record 5: reused
        # when it is a directory of this user that neither group nor others
        # may write; anything else ends the restore with 7 before the
        # container is touched.
        def directory(mode):
            def make(path):
                os.mkdir(path)
                os.chmod(path, mode)
            return make

        def link(path):
            os.mkdir(path + ".elsewhere", 0o700)
            os.symlink(path + ".elsewhere", path)

        def regular_file(path):
            with open(path, "w") as f:
                f.write("x")

        refused = "the restore directory is not used"
        cases = [
            ("own directory 0700", directory(0o700), None),
            ("own directory 0750", directory(0o750), None),
            ("group may write", directory(0o770), "may be written by other users"),
            ("others may write", directory(0o707), "may be written by other users"),
            ("a symbolic link", link, "is a symbolic link"),
            ("a file", regular_file, "is not a directory"),
        ]
        for what, make, why in cases:
            with self.subTest(what):
                base = tempfile.mkdtemp(dir=self.sb.work)
                make(os.path.join(base, "5.rest"))
                snap = self.container()
                r = self.sb.run(restore("-M", snap, directory=base))
                # No data mover is installed: a reused directory fails later.
                self.assertEqual(r.returncode, 7, r.stdout + r.stderr)
                if why is None:
                    self.assertNotIn(refused, r.stderr)
                    self.assertFalse(os.path.exists(snap))
                else:
                    self.assertIn(refused, r.stderr)
                    self.assertIn(why, r.stderr)
                    self.assertTrue(os.path.exists(snap))

    def test_modes_of_the_directories_above_the_restore_directory(self):
        # The README names the mode of the missing directories that a
        # restore makes above its restore directory, per umask: each claim
        # is checked by a restore under that umask (no data mover is
        # installed, so it fails after making them, and leaves them).
        with open(README) as f:
            text = " ".join(f.read().split())
        paragraph = text[text.index("A restore makes its restore directory"):]
        paragraph = paragraph[:paragraph.index("BASE is")]
        claims = {}
        for mode, masks in re.findall(r"\b(0[0-7]{3}) under umask (0[0-7]{2,3}(?: or 0[0-7]{2,3})*)", paragraph):
            for mask in masks.split(" or "):
                claims[int(mask, 8)] = int(mode, 8)
        self.assertIn(0o077, claims, "the README names no mode under umask 077: " + paragraph)
        self.assertIn(0o002, claims, "the README names no mode under umask 002: " + paragraph)
        for mask, mode in sorted(claims.items()):
            with self.subTest(umask=oct(mask)):
                base = tempfile.mkdtemp(dir=self.sb.work)
                os.chmod(base, 0o755)
                r = kxharness.collect(self.sb.popen(restore("-M", self.container(), directory=base + "/new/a"),
                                                    umask=mask), timeout=120)
                self.assertEqual(r.returncode, 7, r.stdout + r.stderr)
                for made in ("new", "new/a"):
                    self.assertEqual(oct(stat.S_IMODE(os.stat(os.path.join(base, made)).st_mode)), oct(mode), made)

    def test_backup_of_a_vm_that_vair_does_not_list_removes_the_container(self):
        # vAIR is asked about the VM only after the unpacking.
        vair = FakeVair({}).start()
        self.addCleanup(vair.stop)
        self.sb.write_module_config(vair.url)
        snap = self.container()
        r = self.sb.run(["-b", "vm-9", "-2", "-d", self.sb.work, "-n", "arch1", "-m", MEDIA, "-T", TASK, "-s", snap])
        self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
        self.assertIn("backup: can't get configuration of VM 'vm-9'", r.stderr)
        self.assertFalse(os.path.exists(snap))

    def test_a_backup_refused_before_the_unpacking_keeps_the_container(self):
        snap = self.container()
        args = ["-b", "vm-1", "-2", "-d", self.sb.work, "-n", "arch1", "-m", MEDIA, "-T", "", "-s", snap]
        r = self.sb.run(args)
        self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
        self.assertTrue(os.path.exists(snap))


class ReadmeOptionsTest(ClusterCase, unittest.TestCase):
    """The options of the README's list, against the stand-in cluster of
    vmcluster.py ("db", vm-2, stopped, with the RDFS disk db-root)."""

    def backed_up(self, *extra):
        r = self.run_program(self.backup_args("vm-2", extra=extra))
        self.assertEqual(r.returncode, 0, self.output(r))
        return os.path.join(self.op, "arch1.snap")

    def test_replica_applied_ends_with_7_and_leaves_nothing_in_the_directory(self):
        r = self.run_program(["-A", "vm-2", "-d", self.op, "-n", "rep1", "-m", CLUSTER_MEDIA, "-T", CLUSTER_TASK])
        self.assertEqual(r.returncode, 0, self.output(r))
        target = os.path.join(self.sb.work, "target")
        os.makedirs(target)
        r = self.run_program(["-R", "rep1", "-M", os.path.join(self.op, "rep1.snap"), "-d", target,
                              "-m", CLUSTER_MEDIA, "-T", CLUSTER_TASK])
        self.assertEqual(r.returncode, 7, self.output(r))
        # The data mover extracted the disk image into the run's own
        # directory inside DIR, which the run removes; the Error names no
        # file of it.
        self.assertIn("Error: deployment: the record holds no VM configuration (a replica made with -A)", r.stderr)
        self.assertNotIn("vm.config", r.stderr)
        self.assertEqual(os.listdir(target), [])

    def test_restore_without_a_directory_works_under_the_root(self):
        snap = self.backed_up()
        r = self.run_program(["-r", "12", "-M", snap, "-m", CLUSTER_MEDIA, "-T", CLUSTER_TASK, "-e", "last:true"])
        self.assertEqual(r.returncode, 0, self.output(r))
        self.assertEqual(self.value(self.kxfd_runs()[-1], "-d"), "/12.rest")
        self.assertEqual(self.cluster.pool_file("db-root_2"), self.cluster.images["db-root"])

    def test_options_of_the_list(self):
        # -o: no restore parameters, nothing printed.
        r = self.sb.run(["-o"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        # --dgst: the data mover signs the archive into DIR/NAME.signature.
        snap = self.backed_up("--dgst")
        self.assertEqual(self.value(self.kxfd_runs()[-1], "-g"), os.path.join(self.op, "arch1.signature"))
        # Each restore is given its own copy of the container, which it removes.
        copy = os.path.join(self.sb.work, "copy.snap")
        shutil.copy2(snap, copy)
        # -f hands the list to the data mover; -g is only kept.
        base = os.path.join(self.sb.work, "restore")
        os.makedirs(base)
        files = os.path.join(self.sb.work, "files.list")
        with open(files, "w") as f:
            f.write("db-root\n")
        r = self.run_program(["-r", "12", "-M", snap, "-m", CLUSTER_MEDIA, "-T", CLUSTER_TASK, "-d", base,
                              "-f", files, "-g", "entities"])
        self.assertEqual(r.returncode, 0, self.output(r))
        self.assertEqual(self.value(self.kxfd_runs()[-1], "-f"), files)
        self.assertNotIn("entities", self.kxfd_runs()[-1])
        # -i names a restore directory that must exist.
        runs = len(self.kxfd_runs())
        r = self.run_program(["-r", "13", "-M", copy, "-m", CLUSTER_MEDIA, "-T", CLUSTER_TASK, "-d", base,
                              "-i", "missing"])
        self.assertEqual(r.returncode, 7, self.output(r))
        self.assertIn("catalog 'archive to patch' doesn't exist: " + os.path.join(base, "missing.rest"), r.stderr)
        self.assertEqual(self.kxfd_runs()[runs:], [])


class ReadmeLayoutTest(unittest.TestCase):
    def test_every_folder_of_the_tree_is_in_the_layout_table(self):
        with open(README) as f:
            text = f.read()
        table = text[text.index("## Layout"):]
        table = table[:table.index("\n## ")]
        rows = [line.split("|")[1].strip() for line in table.splitlines() if line.startswith("| `")]
        folders = [name for name in os.listdir(kxharness.SOURCE_DIR)
                   if os.path.isdir(os.path.join(kxharness.SOURCE_DIR, name))
                   and name != ".git" and not name.startswith("build")]
        for name in folders:
            with self.subTest(name):
                self.assertTrue(any(row.startswith("`%s/" % name) for row in rows), rows)


class ReadmeSkippedEntriesTest(unittest.TestCase):
    """A test entry whose tests all skip ends with the code that ctest
    reports as skipped (tests/e2e/run_entry.py)."""

    CASES = '''
import unittest

class Cases(unittest.TestCase):
    def test_passes(self):
        pass

    @unittest.skip("no such tool here")
    def test_skipped(self):
        pass

    def test_skips_in_its_body(self):
        self.skipTest("no loop device here")

    def test_skips_a_subtest(self):
        with self.subTest(1):
            self.skipTest("one case needs a tool")
        self.assertTrue(True)

    def test_fails(self):
        self.fail("wrong")


@unittest.skip("no preload library")
class SkippedClass(unittest.TestCase):
    def test_a(self):
        pass
'''

    def test_exit_codes(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        with open(os.path.join(directory, "entry_cases.py"), "w") as f:
            f.write(self.CASES)
        runner = os.path.join(kxharness.SOURCE_DIR, "tests", "e2e", "run_entry.py")
        cases = [("passes", "Cases.test_passes", 0), ("skipped by its decorator", "Cases.test_skipped", 77),
                 ("skipped in its body", "Cases.test_skips_in_its_body", 77),
                 ("one subtest skipped", "Cases.test_skips_a_subtest", 0), ("fails", "Cases.test_fails", 1),
                 ("a skipped class", "SkippedClass", 77)]
        for what, name, code in cases:
            with self.subTest(what):
                r = subprocess.run([sys.executable, runner, "entry_cases." + name], cwd=directory,
                                   env=kxharness.environment({"PYTHONPATH": directory}), capture_output=True,
                                   text=True)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
