"""The install rule: `cmake --install` of a build tree, staged into a
temporary DESTDIR, puts the program at its fixed path and nothing else."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

BINARY_DIR = os.environ["KX_BINARY_DIR"]
PROGRAM = os.environ["KX_PROGRAM"]
CMAKE = os.environ.get("KX_CMAKE", "cmake")
INSTALLED = "opt/korvanex/modules/kx_module_aerodisk-vm"


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.destdir = tempfile.mkdtemp(prefix="kx-install-")
        self.addCleanup(shutil.rmtree, self.destdir, ignore_errors=True)

    def installed_files(self):
        found = []
        for top, dirs, files in os.walk(self.destdir):
            for name in dirs + files:
                found.append(os.path.relpath(os.path.join(top, name), self.destdir))
        return sorted(found)

    def test_destdir_receives_only_the_program_at_its_fixed_path(self):
        env = dict(os.environ, DESTDIR=self.destdir)
        r = subprocess.run([CMAKE, "--install", BINARY_DIR], env=env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.installed_files(),
                         ["opt", "opt/korvanex", "opt/korvanex/modules", INSTALLED])
        program = os.path.join(self.destdir, INSTALLED)
        mode = os.stat(program).st_mode
        self.assertTrue(stat.S_ISREG(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o755)
        with open(program, "rb") as installed, open(PROGRAM, "rb") as built:
            self.assertEqual(installed.read(), built.read())


if __name__ == "__main__":
    unittest.main()
