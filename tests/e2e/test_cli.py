"""The program's command line: capability queries, refused combinations,
the usage and report texts and their exit codes, run in the sandbox."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kxharness  # noqa: E402

PROGRAM = kxharness.INSTALLED_PROGRAM
MAIN_ERROR = "int main(int, char**): wrong combination of options"
NO_CONFIG = "Unable to load configuration from config file."

PROPERTIES = (
    "Module properties:\n\n"
    "Only one data source backup operation is allowed at one time       : true\n"
    "Does the module support working in the client's autonomous mode    : false\n"
    "Does the module support incremental backup                         : true\n"
    "Does the module support differential backup                        : true\n"
    "Does this module support deduplication                             : true\n"
    "Does this module support archiving                                 : true\n"
    "Location of the restriction list                                   : "
    "/opt/korvanex/etc/korvanex_restriction.list.aerodisk-vm")

BACKUP_OPTIONS = (
    "backup_if_shutdown\t : [boolean] \t- Perform a backup if the VM is shut down\n"
    "script_before_snapshot\t : [string] \t- Path to a script to be executed the snapshot(s) creation\n"
    "script_after_snapshot\t : [string] \t- Path to a script to be executed after the snapshot(s) creation\n"
    "execution_script_timeout : [integer] \t- Script timeout, seconds\n")


class CommandLineTest(kxharness.SandboxTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.sb.write_logger_config()

    def test_exit_codes_and_outputs(self):
        # arguments, exit code, exact standard output (None: not compared),
        # a piece of standard error (None: standard error must be empty)
        cases = [
            (["-V"], 0, "2.1.0\n", None),
            (["-1"], 0, "", None),
            (["-2"], 0, "", None),
            (["-3"], 0, "", None),
            (["-D"], 0, "", None),
            (["-a"], 0, "", None),
            (["--autonomous"], 14, "", None),
            (["-o"], 0, "", None),
            (["--show-module-properties"], 0, PROPERTIES, None),
            (["--show-backup-options"], 0, BACKUP_OPTIONS, None),
            (["--need_esign", "--verify_in_client_defined_storage"], 0, "", None),
            (["--need_esign", "-b", "vm-1", "-d", "/tmp", "-n", "a", "-m", "ms", "-T", "7"], 14, "", None),
            (["-1", "-2"], 14, "", MAIN_ERROR),
            (["-V", "-t"], 14, "", MAIN_ERROR),
            (["--unknown-option"], 14, "", "parse_module_options(int, char**, KxModuleOptions&): "),
            (["-b", "vm-1", "-s", "ref"], 14, "", "Reference snapshot cannot be defined for full backup."),
            (["-t", "-T", "7"], 14, "", "Operation 1 incompatible with task ID"),
            (["-b", "vm-1", "-m", "ms", "--autonomous"], 14, "", "Can't use media server with autonomous mode"),
            (["-b", "vm-1", "-d", "/tmp", "-n", "a", "-m", "ms", "-e", "kxd_block_size:x"], 14, "", MAIN_ERROR),
            (["-l"], 2, None, NO_CONFIG),
            (["-t"], 2, None, NO_CONFIG),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                r = self.sb.run(args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                if out is not None:
                    self.assertEqual(r.stdout, out)
                if err is None:
                    self.assertEqual(r.stderr, "")
                else:
                    self.assertIn(err, r.stderr)
                self.assertNotIn("MODULE PID:", r.stdout)

    def test_usage_without_arguments_and_with_help(self):
        for args, code in (([], 14), (["-h"], 1), (["-t", "-h"], 1)):
            with self.subTest(args=args):
                r = self.sb.run(args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertTrue(r.stdout.startswith(
                    "\nVersion: 2.1.0.7337b0d\nUsage: %s\n       -V (show version)\n" % PROGRAM), r.stdout)
                self.assertIn("(apply remote replica)\n", r.stdout)
                self.assertEqual("Options description:" in r.stdout, code == 1)
                self.assertEqual(MAIN_ERROR in r.stderr, code == 14, r.stderr)

    def test_configuration_upgrade(self):
        old = self.sb.write("/opt/korvanex/etc/old.conf", "url https://old\npassword secret\nremoved 1\n")
        new = self.sb.write("/opt/korvanex/etc/new.conf", "# vAIR address\nurl https://example\n"
                                                           "password\ntimeout 30\n")
        update = self.sb.write("/opt/korvanex/etc/update.conf", "timeout 60\n")
        paths = ["/opt/korvanex/etc/%s.conf" % n for n in ("old", "new", "update")]
        r = self.sb.run(["-u", ":".join(paths)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("The module is installed", r.stdout)
        with open(new) as f:
            self.assertEqual(f.read(), "# Description variables\n# vAIR address\n#url https://example\n"
                                       "#password \n#timeout 30\n#\n# Variables value\n"
                                       "url https://old\npassword secret\ntimeout 60\n")
        self.assertTrue(os.path.exists(old) and os.path.exists(update))

        r = self.sb.run(["-u", "%s:%s" % (paths[0], paths[1])])
        self.assertEqual(r.returncode, 1)
        self.assertIn("Incorrect configuration file format", r.stderr)

    def test_configuration_upgrade_writes_through_a_link(self):
        # The new file's path is a symbolic link to the file shipped elsewhere:
        # the merged text goes into that file and the link stays.
        shipped = self.sb.write("/opt/korvanex/etc/shipped/new.conf", "url https://example\ntimeout 30\n")
        self.sb.write("/opt/korvanex/etc/old.conf", "url https://old\n")
        link = self.sb.host_path("/opt/korvanex/etc/new.conf")
        os.symlink("shipped/new.conf", link)
        r = self.sb.run(["-u", "/opt/korvanex/etc/old.conf:/opt/korvanex/etc/new.conf:"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), "shipped/new.conf")
        with open(shipped) as f:
            self.assertEqual(f.read(), "# Description variables\n#url https://example\n#timeout 30\n#\n"
                                       "# Variables value\nurl https://old\ntimeout \n")
        self.assertEqual(sorted(os.listdir(os.path.dirname(shipped))), ["new.conf"])


if __name__ == "__main__":
    unittest.main()
