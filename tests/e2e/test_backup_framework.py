"""The framework's backup road with the fixed paths of the installed program.

The in-process tests that need "/opt/korvanex" (the data mover at
/opt/korvanex/bin/kxfd, the lock directory) are part of the framework's
unit-test program; this suite runs them inside the sandbox with the fake
data mover installed.
"""
import os
import subprocess
import unittest

from kxharness import SANDBOX, STANDINS, environment, install_standin, scaled

BINARY_DIR = os.environ.get("KX_BINARY_DIR", "")
UNIT_PROGRAM = os.path.join(BINARY_DIR, "tests", "unit_module_framework")


class BackupFrameworkInSandbox(unittest.TestCase):
    def test_sandboxed_unit_tests(self):
        self.assertTrue(os.path.exists(UNIT_PROGRAM), UNIT_PROGRAM)
        import tempfile, shutil
        root = tempfile.mkdtemp(prefix="kx-e2e-backup-")
        self.addCleanup(shutil.rmtree, root, True)
        bin_dir = os.path.join(root, "korvanex", "bin")
        os.makedirs(bin_dir)
        install_standin(os.path.join(STANDINS, "fake_kxfd"), os.path.join(bin_dir, "kxfd"))
        env = environment({"KX_SANDBOXED": "1"})
        run = subprocess.run([SANDBOX, "--root", root, "--", UNIT_PROGRAM,
                              "--gtest_filter=BackupSandbox*"],
                             capture_output=True, text=True, timeout=scaled(300), env=env,
                             stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stdout[-6000:] + run.stderr[-3000:])
        self.assertNotIn("SKIPPED", run.stdout)
        self.assertIn("[  PASSED  ]", run.stdout)


if __name__ == "__main__":
    unittest.main()
