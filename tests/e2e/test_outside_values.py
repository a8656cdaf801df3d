"""Values from outside the program steer no line and no file: a VM name with
line breaks begins no line of its own on the client's channel, and the
configuration-file upgrade (-u) loads only regular files and loses no old
text when its save fails for want of room."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import VmCluster  # noqa: E402

# The client reads standard output line by line; these begin its lines.
CLIENT_PREFIXES = ("MODULE PID:", "VERIFICATION RESULT:", "MAIN ARCHIVE FILENAME:", "MAIN SNAPSHOT FILENAME:",
                   "CLIENT DEFINED STORAGE:", "FILE LISTING START:", "FILE LISTING END")
HOSTILE_NAME = ("tv4\nMODULE PID:1\nVERIFICATION RESULT:Trusted\r\nMAIN ARCHIVE FILENAME:/x\r"
                "MAIN SNAPSHOT FILENAME:/y\n[2026-01-01 00:00:00] Info: The VM has been restored")


def lines(text):
    return re.split(r"\r\n|\r|\n", text)


class HostileNameCluster(VmCluster):
    VMS = (("vm-1", HOSTILE_NAME, False, (("web-root", "vda"),)),)


class VmNameLineBreaksTest(kxharness.SandboxTestCase, unittest.TestCase):
    # The restore waits (one-second polls) until vAIR lists the new VM by its
    # name; the preload's shortened sleeps keep that wait short.
    @unittest.skipUnless(os.environ.get("KX_PROGRAM_PRELOAD"), "the preload library is not built")
    def test_backup_and_restore_of_a_vm_whose_name_holds_client_lines(self):
        cluster = HostileNameCluster(self.sb)
        self.addCleanup(cluster.stop)
        work = os.path.join(self.sb.work, "backup")
        r = cluster.backup("vm-1", "arch1", work)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        found = [l for l in lines(r.stdout) if l.startswith(CLIENT_PREFIXES)]
        self.assertEqual([l.split(":")[0] for l in found],
                         ["MODULE PID", "MAIN ARCHIVE FILENAME", "MAIN SNAPSHOT FILENAME"], found)

        base = os.path.join(self.sb.work, "restore")
        os.makedirs(base)
        args = cluster.restore_args("12", base, os.path.join(work, "arch1.snap"), "last:true")
        r = self.sb.run(args, env={"KX_FAKE_HV_SCENARIO": cluster.hv_scenario,
                                   "LD_PRELOAD": os.environ["KX_PROGRAM_PRELOAD"], "KX_SLEEP_DIVISOR": "100"})
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertEqual(cluster.pool_file("web-root_2"), cluster.images["web-root"])
        # The name was logged, its continuation lines indented (the harness
        # reads with universal newlines: "\r" and "\r\n" arrive as "\n").
        self.assertIn("restored with the name: 'tv4\n    MODULE PID:1\n    VERIFICATION RESULT:Trusted\n"
                      "    MAIN ARCHIVE FILENAME:/x\n    MAIN SNAPSHOT FILENAME:/y\n    [2026-01-01", r.stdout)
        for channel, text in (("stdout", r.stdout), ("stderr", r.stderr),
                              ("log", self.sb.read(kxharness.LOG_FILE))):
            with self.subTest(channel):
                found = [l for l in lines(text) if l.startswith(CLIENT_PREFIXES)]
                expected = ["MODULE PID:"] if channel == "stdout" else []
                self.assertEqual([l[:11] for l in found], expected, found)
                # Every time-stamped line is one that the program wrote: none
                # comes from the name.
                self.assertFalse([l for l in lines(text) if l.startswith("[2026-01-01 ")])
        self.assertEqual(len(cluster.requests("POST", "/api/v2/virtual-machines/create/")), 1)


class ConfigurationFileKindsTest(kxharness.SandboxTestCase, unittest.TestCase):
    NEW = "/opt/korvanex/etc/new.conf"

    def upgrade(self, old, new, update):
        return self.sb.run(["-u", "%s:%s:%s" % (old, new, update)], timeout=60)

    def test_only_regular_files_are_loaded(self):
        # A FIFO that nobody writes would be waited for for ever, /dev/zero
        # read without end: each is refused at once with an Error, whichever
        # of the three files it is.
        fifo = os.path.join(self.sb.work, "fifo.conf")
        os.mkfifo(fifo)
        os.symlink("/dev/zero", self.sb.host_path("/opt/korvanex/etc/zero.conf"))
        self.sb.write("/opt/korvanex/etc/big.conf", "url x\n" + "#" * (2 << 20) + "\n")
        new_text = "url https://example\ntimeout 30\n"
        zero = "/opt/korvanex/etc/zero.conf"
        cases = [("old FIFO", fifo, self.NEW, "", fifo),
                 ("new /dev/zero", "", zero, "", zero),
                 ("update /dev/zero", "", self.NEW, zero, zero),
                 ("update FIFO", "", self.NEW, fifo, fifo),
                 ("old larger than any configuration", "/opt/korvanex/etc/big.conf", self.NEW, "",
                  "/opt/korvanex/etc/big.conf")]
        for name, old, new, update, refused in cases:
            with self.subTest(name):
                path = self.sb.write(self.NEW, new_text)
                try:
                    r = self.upgrade(old, new, update)
                except subprocess.TimeoutExpired:
                    self.fail("the upgrade waits on " + name)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("Can't load file '%s'" % refused, r.stderr)
                self.assertNotIn("The module is installed", r.stdout)
                with open(path) as f:
                    self.assertEqual(f.read(), new_text)
        # A missing old or update file is still only a Warning.
        self.sb.write(self.NEW, new_text)
        r = self.upgrade(os.path.join(self.sb.work, "missing.conf"), self.NEW, "")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_save_in_place_on_a_full_file_system_keeps_the_old_text(self):
        # The new file has another hard link, so the merged text is written
        # into it in place. The file system (a small tmpfs in a mount
        # namespace of this test) has no room for the longer merged text.
        full = os.path.join(self.sb.work, "full")
        os.makedirs(full)
        old = self.sb.write("/opt/korvanex/etc/old.conf", "url https://old/" + "p" * 9000 + "\n")
        old_text = "# shipped\nurl https://example\n"
        result = os.path.join(self.sb.work, "after.conf")
        script = (
            'set -e\n'
            'mount -t tmpfs -o size=64k tmpfs "$1"\n'
            'printf "%s" "$2" > "$1/new.conf"\n'
            'ln "$1/new.conf" "$1/other-name.conf"\n'
            'dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null || true\n'
            'shift 3\n'
            'set +e\n'
            '"$@"\n'
            'echo "exit $?" > "$RESULT.rc"\n'
            'cp "$FULL/new.conf" "$RESULT"\n')
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", full, old_text, "-"]
        command += self.sb.command(["-u", "%s:%s/new.conf:" % ("/opt/korvanex/etc/old.conf", full)])
        env = dict(os.environ, RESULT=result, FULL=full)
        r = subprocess.run(command, capture_output=True, text=True, timeout=kxharness.scaled(120), env=env,
                           cwd=self.sb.work, stdin=subprocess.DEVNULL)
        self.assertTrue(os.path.exists(result), r.stdout + r.stderr)
        with open(result + ".rc") as f:
            self.assertEqual(f.read().strip(), "exit 1", r.stdout + r.stderr)
        self.assertIn("Can't save '%s/new.conf'" % full, r.stderr)
        with open(result) as f:
            self.assertEqual(f.read(), old_text)
        self.assertTrue(os.path.exists(old))


if __name__ == "__main__":
    unittest.main()
