"""The sandbox itself, run as a user runs it (tools/sandbox): what it mounts
where, that nothing it changes reaches this machine, and its exit codes."""
import os
import shutil
import subprocess
import tempfile
import unittest

from kxharness import BINARY_DIR, SOURCE_DIR, environment, scaled

SANDBOX_SCRIPT = os.path.join(SOURCE_DIR, "tools", "sandbox")
BUILT_SANDBOX = os.path.join(BINARY_DIR, "tests", "kx_sandbox")


class SandboxTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kx-e2e-sandbox-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.fakebin = os.path.join(self.root, "fake bin")
        os.makedirs(self.fakebin)
        with open(os.path.join(self.fakebin, "kx-sandbox-probe"), "w") as f:
            f.write("#!/bin/sh\necho probe \"$@\"\n")
        os.chmod(os.path.join(self.fakebin, "kx-sandbox-probe"), 0o644)

    def sandbox(self, *args, env=None):
        return subprocess.run([SANDBOX_SCRIPT] + list(args), capture_output=True, text=True,
                              timeout=scaled(30), cwd=self.root,
                              env=environment(dict({"KX_BINARY_DIR": BINARY_DIR}, **(env or {}))))

    def test_mounts_and_nothing_reaches_the_machine(self):
        script = ("set -e; echo inside > /opt/korvanex/made; echo pool > /vair/made; "
                  "echo x > /usr/bin/kx-sandbox-written; kx-sandbox-probe ok; "
                  "test -x /usr/bin/kx-sandbox-probe; pwd; echo $$")
        proc = subprocess.Popen([SANDBOX_SCRIPT, "--root", self.root, "--fakebin", self.fakebin, "--",
                                 "sh", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, cwd=self.root, env=environment({"KX_BINARY_DIR": BINARY_DIR}))
        out, err = proc.communicate(timeout=scaled(30))
        self.assertEqual(proc.returncode, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], "probe ok")
        # The command runs in the caller's directory and keeps the pid that
        # the caller started (everything is exec'd), so a test can signal it.
        self.assertEqual(lines[1], self.root)
        self.assertEqual(lines[2], str(proc.pid))
        with open(os.path.join(self.root, "korvanex", "made")) as f:
            self.assertEqual(f.read(), "inside\n")
        with open(os.path.join(self.root, "vair", "made")) as f:
            self.assertEqual(f.read(), "pool\n")
        for path in ("/usr/bin/kx-sandbox-written", "/usr/bin/kx-sandbox-probe", "/opt/korvanex/made",
                     "/vair/made"):
            self.assertFalse(os.path.lexists(path), path)
        # The source of a program placed in /usr/bin keeps its own mode.
        self.assertEqual(os.stat(os.path.join(self.fakebin, "kx-sandbox-probe")).st_mode & 0o777, 0o644)

    def test_exit_codes(self):
        cases = (
            (["--root", self.root, "--", "kx-no-such-program"], 127, "kx-no-such-program"),
            (["--root", self.root, "--", os.path.join(self.fakebin, "kx-sandbox-probe")], 126,
             "Permission denied"),
            (["--root", self.root, "--", "sh", "-c", "exit 7"], 7, ""),
            (["--root", self.root, "--bogus", "--", "true"], 125, "unknown option --bogus"),
            (["--", "true"], 125, "--root is required"),
            (["--root", self.root], 125, "usage"),
            (["--root", self.root, "--fakebin", os.path.join(self.root, "missing"), "--", "true"], 125,
             "--fakebin is no directory"),
        )
        for args, code, text in cases:
            with self.subTest(args=args):
                r = self.sandbox(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)

    def test_the_commands_environment(self):
        """PWD names the directory the command runs in (the caller's PWD when
        it does; a subprocess started with cwd= has a stale one). Without
        PATH, the command is found where a shell looks, /usr/sbin too, and
        runs without PATH."""
        fakesbin = os.path.join(self.root, "fake sbin")
        os.makedirs(fakesbin)
        # The env program itself: a shell in between would mend PWD itself.
        shutil.copy("/usr/bin/env", os.path.join(fakesbin, "kx-sandbox-env"))
        link = os.path.join(self.root, "link")
        os.symlink(self.root, link)
        path = {"PATH": "/usr/sbin:/usr/bin:/bin"}
        cases = (  # what, environment, directory, PWD= and PATH= lines of the command's environment
            ("stale PWD", dict(path, PWD="/usr"), self.root, ["PATH=" + path["PATH"], "PWD=" + self.root]),
            ("PWD through a link", dict(path, PWD=link), link, ["PATH=" + path["PATH"], "PWD=" + link]),
            ("no PATH", {}, self.root, ["PWD=" + self.root]),
        )
        for what, env, cwd, expected in cases:
            with self.subTest(what):
                r = subprocess.run([BUILT_SANDBOX, "--root", self.root, "--fakesbin", fakesbin, "--",
                                    "kx-sandbox-env"], capture_output=True, text=True, timeout=scaled(30), cwd=cwd,
                                   env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(line for line in r.stdout.splitlines() if line.startswith(("PWD=", "PATH="))),
                                 expected)

    def test_root_below_the_mount_base(self):
        """A root below /mnt, where the sandbox mounts its own tmpfs: the
        command's files still reach ROOT/korvanex and ROOT/vair."""
        try:
            root = tempfile.mkdtemp(prefix="kx-e2e-sandbox-", dir="/mnt")
        except OSError as e:
            self.skipTest("no directory can be made in /mnt here: %s" % e)
        self.addCleanup(shutil.rmtree, root, True)
        r = self.sandbox("--root", root, "--", "sh", "-c", "echo k > /opt/korvanex/made; echo v > /vair/made")
        self.assertEqual(r.returncode, 0, r.stderr)
        for sub, text in (("korvanex", "k\n"), ("vair", "v\n")):
            with open(os.path.join(root, sub, "made")) as f:
                self.assertEqual(f.read(), text)

    def test_script_started_through_a_link_or_with_cdpath(self):
        """The script finds its tree (and the build/ in it) when it is
        started through a link to it, and with an exported CDPATH (where a
        relative cd prints the directory)."""
        tree = os.path.join(self.root, "tree")
        os.makedirs(os.path.join(tree, "tools"))
        shutil.copy2(SANDBOX_SCRIPT, os.path.join(tree, "tools", "sandbox"))
        os.symlink(BINARY_DIR, os.path.join(tree, "build"))
        link = os.path.join(self.root, "sandbox-link")
        os.symlink(os.path.join(tree, "tools", "sandbox"), link)
        env = environment()
        env.pop("KX_BINARY_DIR", None)
        for what, script, cwd, extra in (
                ("link", link, self.root, {}),
                ("CDPATH", "tools/sandbox", tree, {"CDPATH": ".:" + self.root})):
            with self.subTest(what):
                r = subprocess.run([script, "--root", self.root, "--", "true"], capture_output=True, text=True,
                                   timeout=scaled(30), cwd=cwd, env=dict(env, **extra))
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_script_without_a_built_program_says_so(self):
        r = self.sandbox("--root", self.root, "--", "true", env={"KX_BINARY_DIR": self.root})
        self.assertEqual(r.returncode, 125)
        self.assertIn("is not built", r.stderr)


if __name__ == "__main__":
    unittest.main()
