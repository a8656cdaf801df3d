"""The README's sample module configuration, copied as a user copies it: with
its URL replaced by the stand-in vAIR's, the client check passes against the
stand-in, and every line is read as the README says. The roads of the
README's exit-code table that need no VM, run as the table names them, and
what becomes of the snapshot container handed to a run."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402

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
            # The account is checked where ssh and virsh use it; -t does not.
            ("local_backup_admin no user name", {"local_backup_admin": "-x"}, 0, ""),
            ("timeout no number", {"timeout": "soon"}, 13, ""),
            # A negative timeout sets no request limit.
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

    def test_a_backup_refused_before_the_unpacking_keeps_the_container(self):
        snap = self.container()
        args = ["-b", "vm-1", "-2", "-d", self.sb.work, "-n", "arch1", "-m", MEDIA, "-T", "", "-s", snap]
        r = self.sb.run(args)
        self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
        self.assertTrue(os.path.exists(snap))


if __name__ == "__main__":
    unittest.main()
