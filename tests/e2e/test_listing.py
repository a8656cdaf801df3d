"""Client check, VM listings, backup options and start-up of the program,
run in the sandbox against the fake vAIR."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402

VMS = [
    {"id": "vm-1", "name": "web", "alias": "Web server", "description": "front|end"},
    {"id": "vm-2", "name": "db", "alias": "", "description": ""},
]
VM_LINES = "vm-1|web|Web server|front|end\nvm-2|db||\n"
HEADER = "ID|Name|Alias|Description\n"
MODULE_VERSION = "2.1.0.7337b0d"


class ListingTest(kxharness.SandboxTestCase, unittest.TestCase):
    def serve(self, **scenario):
        scenario.setdefault("vms", VMS)
        scenario.setdefault("credentials", {"login": "admin", "password": "pw"})
        vair = FakeVair(scenario).start()
        self.addCleanup(vair.stop)
        self.sb.write_logger_config()
        self.sb.write_module_config(vair.url)
        return vair

    def log(self):
        return self.sb.log()

    def test_check_client_platform_versions(self):
        # version, exit code, "Aerodisk cluster" line shown, Warning expected
        cases = [
            ("3.7.1", 0, True, False),
            ("3.6.0", 0, True, False),
            ("3.8.0", 0, False, True),
            ("1.2.3", 0, False, True),
            ("3.7.1-beta", 0, False, True),
            ("3.9.0", 2, False, True),
            ("4.0.0", 2, False, True),
            ("2.9.0", 2, False, True),
            ("3.7", 2, False, True),
            ("latest", 2, False, True),
        ]
        for version, code, shown, warned in cases:
            with self.subTest(version=version):
                self.renew_sandbox()
                self.serve(version=version)
                r = self.sb.run(["-t"])
                self.assertEqual(r.returncode, code, r.stderr)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[0], MODULE_VERSION)
                self.assertEqual("Aerodisk cluster: " + version in lines, shown, r.stdout)
                self.assertEqual("Warning" in self.log(), warned, self.log())
                # Warnings stay in the log file.
                self.assertNotIn("Warning", r.stdout + r.stderr)
                if version in ("3.9.0", "2.9.0"):
                    self.assertIn("unsupported platform version: " + version, r.stderr)

    def test_listings_print_exact_lines(self):
        self.serve()
        for args, out in ((["-l"], VM_LINES), (["-L"], HEADER + VM_LINES), (["-c"], HEADER)):
            with self.subTest(args=args):
                r = self.sb.run(args)
                self.assertEqual((r.returncode, r.stdout), (0, out), r.stderr)

    def test_empty_vm_list_gives_only_the_header(self):
        self.serve(vms=[])
        r = self.sb.run(["-L"])
        self.assertEqual((r.returncode, r.stdout), (0, HEADER), r.stderr)

    def test_settings_the_configuration_file_accepts_keep_the_listing_working(self):
        # A negative time-out sets no limit on the requests; domain and
        # machine accounts are accounts, and a listing never uses one.
        cases = [
            ("negative time-out", {"timeout": -1}),
            ("domain account", {"local_backup_admin": "svc@corp.local"}),
            ("machine account", {"local_backup_admin": "backup$"}),
        ]
        for name, settings in cases:
            with self.subTest(name):
                self.renew_sandbox()
                vair = self.serve()
                self.sb.write_module_config(vair.url, **settings)
                for args, out in ((["-L"], HEADER + VM_LINES), (["-t"], None)):
                    r = self.sb.run(args)
                    self.assertEqual(r.returncode, 0, (args, r.stdout + r.stderr))
                    if out is not None:
                        self.assertEqual(r.stdout, out)
                if "timeout" in settings:
                    self.assertIn("timeout -1 in %s is negative: requests to vAIR have no time limit"
                                  % kxharness.MODULE_CONFIG, self.log())

    def test_time_out_that_is_no_number_names_the_setting_and_the_file(self):
        for value, what in (("abc", "is no number of seconds"), ("99999999999", "is out of the range of seconds")):
            with self.subTest(value=value):
                self.renew_sandbox()
                vair = self.serve()
                self.sb.write_module_config(vair.url, timeout=value)
                r = self.sb.run(["-L"])
                self.assertEqual(r.returncode, 13, r.stdout + r.stderr)
                self.assertIn("Database error: the setting 'timeout' in %s, line 4, %s: \"%s\""
                              % (kxharness.MODULE_CONFIG, what, value), r.stderr)
                self.assertEqual(vair.requests(), [])

    def test_listing_failures_give_exit_code_2(self):
        cases = [
            ("wrong password", {"credentials": {"login": "admin", "password": "other"}}, "can't login to url"),
            ("VM list unreadable", {"replies": [{"method": "GET", "path": "/api/v2/virtual-machines/",
                                                 "status": 500}]}, ""),
            ("platform refused", {"version": "3.9.0"}, "Unable to run the module on this client. Reason: 2"),
        ]
        for name, scenario, message in cases:
            with self.subTest(name):
                self.renew_sandbox()
                self.serve(**scenario)
                r = self.sb.run(["-L"])
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                # The header was written before the failure, nothing after it.
                self.assertEqual(r.stdout, HEADER)
                self.assertIn(message, r.stderr)
                self.assertIn("Error", r.stderr)

    def test_missing_or_broken_configuration(self):
        for name, text in (("missing", None), ("bad timeout", "url http://x\ntimeout abc\n")):
            with self.subTest(name):
                self.renew_sandbox()
                self.sb.write_logger_config()
                if text is not None:
                    self.sb.write(kxharness.MODULE_CONFIG, text)
                for args in (["-t"], ["-l"], ["-L"], ["-c"]):
                    r = self.sb.run(args)
                    if text is None:
                        self.assertEqual(r.returncode, 2, args)
                        self.assertIn("Unable to load configuration from config file.", r.stderr)
                    else:
                        self.assertEqual(r.returncode, 13, args)

    def test_backup_options(self):
        self.sb.write_logger_config()
        r = self.sb.run(["--show-backup-options"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, (
            "backup_if_shutdown\t : [boolean] \t- Perform a backup if the VM is shut down\n"
            "script_before_snapshot\t : [string] \t- Path to a script to be executed the snapshot(s) creation\n"
            "script_after_snapshot\t : [string] \t"
            "- Path to a script to be executed after the snapshot(s) creation\n"
            "execution_script_timeout : [integer] \t- Script timeout, seconds\n"))

    def test_no_arguments_and_log_file_named_after_the_program(self):
        self.sb.write_logger_config()
        link = "/opt/korvanex/modules/kx_other-name"
        os.symlink("kx_module_aerodisk-vm", self.sb.host_path(link))
        for program, log_file in ((kxharness.INSTALLED_PROGRAM, kxharness.LOG_FILE),
                                  (link, "/opt/korvanex/log/kx_other-name.log")):
            with self.subTest(program=program):
                r = self.sb.run([], program=program)
                self.assertEqual(r.returncode, 14)
                self.assertIn("int main(int, char**): wrong combination of options", r.stderr)
                self.assertIn("wrong combination of options", self.sb.read(log_file))

    def test_empty_argument_vector(self):
        # A launcher may start the program with no argv[0] at all.
        self.sb.write_logger_config()
        launcher = (
            "import ctypes, os, sys\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "argv = (ctypes.c_char_p * 1)(None)\n"
            "env = (ctypes.c_char_p * 1)(None)\n"
            "libc.execve(sys.argv[1].encode(), argv, env)\n"
            "sys.exit(126)\n")
        r = subprocess.run(self.sb.command(["-c", launcher, kxharness.INSTALLED_PROGRAM], program="python3"),
                           capture_output=True, text=True, timeout=kxharness.scaled(60),
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 14, r.stderr)
        self.assertIn("int main(int, char**): wrong combination of options", r.stderr)
        self.assertIn("wrong combination of options", self.log())


if __name__ == "__main__":
    unittest.main()
