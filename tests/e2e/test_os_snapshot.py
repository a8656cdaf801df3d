"""OS block-device snapshots end to end.

No operation of the real program calls the facility, so a stand-in module
(tests/standins/os_snapshot_module.cpp, built as kx_os_snapshot_module) runs
its steps the way a file-system module would. It runs in the sandbox against
a real ext4 file system on a loop device, mounted inside the namespace; the
LVM tools, lsblk (where a test needs an LVM volume) and the dattobd side are
stand-ins. A test that cannot attach a loop device here is skipped.
"""
import json
import os
import subprocess
import unittest

from kxharness import SANDBOX, STANDINS, Sandbox, environment, scaled

BINARY_DIR = os.environ.get("KX_BINARY_DIR") or os.path.join(
    os.path.dirname(STANDINS), "..", "build")
MODULE = os.path.join(BINARY_DIR, "tests", "kx_os_snapshot_module")
IMAGE_SIZE = 16 * 1048576


class OsSnapshotTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        self.sb = Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.work = self.sb.work
        self.record = os.path.join(self.work, "record.jsonl")
        self.fakesbin = os.path.join(self.sb.root, "fakesbin")
        os.makedirs(self.fakesbin)
        self.image = os.path.join(self.work, "fs.img")
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_SIZE)
        if subprocess.run(["mkfs.ext4", "-q", "-F", self.image], capture_output=True).returncode != 0:
            self.skipTest("mkfs.ext4 is not available")
        loop = subprocess.run(["losetup", "-f", "--show", self.image], capture_output=True, text=True)
        if loop.returncode != 0:
            self.skipTest("no loop device: " + loop.stderr.strip())
        self.loop = loop.stdout.strip()
        self.addCleanup(self.detach_loops)
        self.mnt = os.path.join(self.work, "my disk")  # a blank, as the mount table escapes it
        self.tmp = os.path.join(self.work, "op")
        os.makedirs(self.tmp)

    def detach_loops(self):
        """Every loop device still attached to this test's images."""
        for name in os.listdir(self.work):
            path = os.path.join(self.work, name)
            if not name.startswith("fs.img"):
                continue
            out = subprocess.run(["losetup", "-j", path], capture_output=True, text=True).stdout
            for line in out.splitlines():
                subprocess.run(["losetup", "-d", line.split(":")[0]], check=False)

    def add_sbin(self, name, standin):
        dest = os.path.join(self.fakesbin, name)
        with open(os.path.join(STANDINS, standin), "rb") as src, open(dest, "wb") as out:
            out.write(src.read())
        os.chmod(dest, 0o755)

    def script(self, name, body):
        """A snapshot script in /opt/korvanex/scripts that records its call."""
        text = ("#!/bin/sh\nprintf '%%s\\n' \"{\\\"program\\\": \\\"script\\\", \\\"argv\\\": [\\\"%s\\\", \\\"$1\\\"]}\" "
                ">> '%s'\n%s\n") % (name, self.record, body)
        return self.sb.write("/opt/korvanex/scripts/" + name, text, mode=0o755)

    def run_module(self, resource, params, steps, prelude="", env=None):
        """Mounts the loop device at self.mnt inside the sandbox (after
        `prelude`), then runs the stand-in module's steps there."""
        shell = ("set -e\n%s\nmkdir -p \"$MNT\"\nmount \"$DEV\" \"$MNT\"\nmkdir -p \"$MNT/it's data\"\n"
                 "echo frozen > \"$MNT/it's data/file\"\nsync\nexec \"$@\"\n") % prelude
        cmd = [SANDBOX, "--root", self.sb.root, "--fakebin", self.sb.fakebin, "--fakesbin", self.fakesbin,
               "--private-dev", "--", "/bin/sh", "-c", shell, "sh",
               MODULE, resource, self.tmp, "42", params] + steps
        full_env = environment({"KX_FAKE_OS_RECORD": self.record, "MNT": self.mnt, "DEV": self.loop})
        full_env.update(env or {})
        proc = subprocess.run(cmd, capture_output=True, text=True, env=full_env, timeout=scaled(120),
                              cwd=self.work, stdin=subprocess.DEVNULL)
        results = {}
        for line in proc.stdout.splitlines():
            if line.startswith("RESULT\t"):
                words = line.split("\t")
                results[words[1]] = dict(w.split("=", 1) for w in words[2:] if "=" in w)
        return proc, results

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def lvm_volume(self, fstype="ext4"):
        """The loop device presented as the LVM volume vg0-data."""
        scenario = os.path.join(self.work, "lsblk.json")
        with open(scenario, "w") as f:
            json.dump({self.loop: {
                "-bJ": {"name": "vg0-data", "size": IMAGE_SIZE, "ro": False, "type": "lvm"},
                "-bfJ": {"fstype": fstype, "fsavail": "1000", "mountpoints": [self.mnt]}}}, f)
        self.sb.add_fakebin("lsblk", os.path.join(STANDINS, "fake_lsblk"))
        self.add_sbin("lvcreate", "fake_lvm")
        self.add_sbin("lvremove", "fake_lvm")
        return ({"KX_FAKE_LSBLK": scenario},
                "mkdir -p /dev/mapper\nln -s \"$DEV\" /dev/mapper/vg0-data\n")

    def test_probing_a_real_device(self):
        resource = os.path.join(self.mnt, "it's data")
        proc, results = self.run_module(resource, "", ["probe:" + resource])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        probe = results["probe"]
        self.assertEqual(probe["mountpoint"], self.mnt)
        self.assertEqual(probe["device"], self.loop)
        self.assertEqual(probe["resolved"], self.loop)
        self.assertEqual(probe["info"], "true")
        self.assertEqual(probe["name"], os.path.basename(self.loop))
        self.assertEqual(probe["size"], str(IMAGE_SIZE))
        self.assertEqual(probe["type"], "loop")
        self.assertGreater(int(probe["fsavail"]), 0)
        self.assertIn('"%s";' % self.mnt, proc.stdout)

    def test_lvm_snapshot_lifecycle(self):
        env, prelude = self.lvm_volume()
        self.script("before.sh", "")
        # The after-script changes the origin and reads the mounted snapshot.
        self.script("after.sh", "echo changed > '%s/it'\\''s data/file'\ncat '%s/42/it'\\''s data/file' > '%s/seen'"
                    % (self.mnt, self.tmp, self.work))
        # Given outside the scripts directory, it still runs from there.
        outside = os.path.join(self.work, "after.sh")
        with open(outside, "w") as f:
            f.write("#!/bin/sh\nexit 99\n")
        params = ("use_snapshot:true,snapshot_type:lvm,snapshot_size:50,"
                  "script_before_snapshot:/opt/korvanex/scripts/before.sh,script_after_snapshot:" + outside)
        proc, results = self.run_module(os.path.join(self.mnt, "it's data"), params,
                                        ["create-mount", "remove"], prelude=prelude, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        snap = "/dev/mapper/vg0-data--kx--snap--42"
        self.assertEqual(results["create-mount"], {
            "ok": "true", "device": snap, "mount_dir": self.tmp + "/42", "mountpoint": self.mnt,
            "defect": "false"}, proc.stdout + proc.stderr)
        self.assertEqual(results["remove"], {"ok": "true"}, proc.stdout + proc.stderr)
        self.assertEqual(
            [(c["program"], c["argv"]) for c in self.calls() if c["program"] != "lsblk"],
            [("script", ["before.sh", "before"]),
             ("lvcreate", ["--size=%dB" % (IMAGE_SIZE // 2), "--snapshot", "--name", snap, "/dev/mapper/vg0-data"]),
             ("script", ["after.sh", "after"]),
             ("lvremove", ["-y", snap])])
        with open(os.path.join(self.work, "seen")) as f:
            self.assertEqual(f.read(), "frozen\n")
        self.assertIn("Change script path to: /opt/korvanex/scripts", proc.stdout)
        self.assertIn("Mount: %s/42, block device: %s" % (self.tmp, snap), proc.stdout)
        self.assertIn("Unmount successful: %s/42" % self.tmp, proc.stdout)
        self.assertFalse(os.path.exists(self.tmp + "/42"))
        self.assertEqual([n for n in os.listdir(self.work) if ".snap-" in n], [])

    def test_failed_creations(self):
        resource = os.path.join(self.mnt, "it's data")
        cases = [
            # (name, params, environment, setup, log pieces, programs that must not run)
            ("lvcreate fails, error script runs",
             "lvm_snapshot_size:10,script_error_snapshot:/opt/korvanex/scripts/error.sh",
             {"KX_FAKE_LVM_FAIL": "lvcreate"}, "lvm",
             ["Unable create LVM snapshot for /dev/mapper/vg0-data", "LVM snapshot wasn't created",
              "Run script '/opt/korvanex/scripts/error.sh' after snapshot creation failed"],
             ["lvremove"]),
            ("before-script exits with 3",
             "lvm_snapshot_size:10,script_before_snapshot:/opt/korvanex/scripts/fail.sh", {}, "lvm",
             ["Script returned code: 3", "Script returns code is not NULL"], ["lvcreate"]),
            ("dattobd not loaded", "use_snapshot:true,snapshot_type:dattobd", {}, "dattobd",
             ["Dattobd is not ready or not installed"], ["dbdctl"]),
            ("dattobd loaded, no state file", "use_snapshot:true,snapshot_type:dattobd",
             {"KX_FAKE_DATTOBD": "loaded"}, "dattobd",
             ["can't check weather dattobd snapshot exists for the device: " + self.loop], ["dbdctl"]),
        ]
        self.script("error.sh", "")
        self.script("fail.sh", "exit 3")
        self.add_sbin("lsmod", "fake_dattobd")
        self.add_sbin("dbdctl", "fake_dattobd")
        for name, params, env, kind, logs, never in cases:
            with self.subTest(name):
                if os.path.exists(self.record):
                    os.unlink(self.record)
                fake_lsblk = os.path.join(self.sb.fakebin, "lsblk")
                if os.path.exists(fake_lsblk):
                    os.unlink(fake_lsblk)  # dattobd takes the real device as it is
                prelude = ""
                if kind == "lvm":
                    lvm_env, prelude = self.lvm_volume()
                    env = dict(env, **lvm_env)
                proc, results = self.run_module(resource, params, ["create-mount"], prelude=prelude, env=env)
                output = proc.stdout + proc.stderr
                self.assertEqual(results["create-mount"]["ok"], "false", output)
                self.assertEqual(results["create-mount"]["defect"], "true", output)
                for piece in logs:
                    self.assertIn(piece, output)
                programs = [c["program"] for c in self.calls()]
                for program in never:
                    self.assertNotIn(program, programs)
                if "error" in name:
                    self.assertIn({"program": "script", "argv": ["error.sh", "error"]}, self.calls())
                self.assertFalse(os.path.exists(self.tmp + "/42"))


if __name__ == "__main__":
    unittest.main()
