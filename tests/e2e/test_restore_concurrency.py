"""Restores that run at the same time on one node, in the sandbox against
the stand-in cluster: a second run of a record that is being restored is
refused as busy, and two restores of different records never choose the
same free disk or VM name, even against a platform that would accept a
name twice (as the fake vAIR does)."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, TASK_ID, BackedUpClusterMixin  # noqa: E402

CREATE_DISK = ("POST", "/api/v2/volumes/create/")
CREATE_VM = ("POST", "/api/v2/virtual-machines/create/")
WAITING = "Another deployment on this node is choosing its names; waiting for it"


class RestoreConcurrencyTest(BackedUpClusterMixin, kxharness.SandboxTestCase, unittest.TestCase):
    def restore_args(self, record, run):
        given = os.path.join(self.sb.work, "given-%s.snap" % run)
        shutil.copy2(self.snapshot, given)
        return ["-r", record, "-M", given, "-m", MEDIA, "-T", TASK_ID, "-d", self.base, "-e", "last:true"]

    def start(self, args, **env):
        proc = self.sb.popen(args, env=dict(env, KX_FAKE_HV_SCENARIO=self.cluster.hv_scenario))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    @staticmethod
    def collect(proc):
        out, err = proc.communicate(timeout=kxharness.scaled(300))
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def restore_two_while_the_first_is_held(self, held_request, **env):
        """Restores the records 12 and 13 at once: the first restore runs
        until vAIR holds its `held_request` (held under the name "first"),
        the second until it waits for the first one's free names; then the
        request goes on, and both must end with 0. The held request must
        outlast the second restore's way to its names however slow the
        machine is, so requests get ten minutes (scaled) here."""
        self.sb.write_module_config(self.cluster.vair.url, timeout=int(kxharness.scaled(600)))
        first = self.start(self.restore_args("12", "first"), **env)
        kxharness.wait_while_running(first, lambda: self.cluster.requests(*held_request),
                                     "the first restore ended before its request was held")
        second = self.start(self.restore_args("13", "second"), **env)
        kxharness.wait_while_running(second, lambda: WAITING in self.log(),
                                     "the second restore went on without waiting for the first one's names")
        self.cluster.vair.state.release("first")
        for proc in (first, second):
            r = self.collect(proc)
            self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])

    def log(self):
        return self.sb.log()

    def second_run_is_busy(self, first_args, second_args, directory, busy):
        """Starts the restore `first_args`, held in its data mover's
        extraction into `directory`, and runs `second_args` meanwhile: the
        second ends with 2 and the Error `busy`, touching neither the
        directory nor vAIR; then the first goes on and restores the VM."""
        ready = os.path.join(self.sb.work, "kxfd.ready")
        go = os.path.join(self.sb.work, "kxfd.go")
        first = self.start(first_args, KXFD_READY_FILE=ready, KXFD_WAIT_FILE=go)
        kxharness.wait_while_running(first, lambda: os.path.exists(ready), "the first restore ended early")
        before = sorted(os.listdir(directory))

        second = self.sb.run(second_args, env={"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario})
        self.assertEqual(second.returncode, 2, second.stdout[-3000:] + second.stderr[-3000:])
        self.assertIn(busy, second.stderr)
        # The second run touched neither the first one's directory nor vAIR.
        self.assertEqual(sorted(os.listdir(directory)), before)
        self.assertEqual(self.cluster.requests(*CREATE_DISK), [])

        open(go, "w").close()
        r = self.collect(first)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertEqual(len(self.cluster.requests(*CREATE_VM)), 1)
        self.assertEqual(self.cluster.pool_file("web-data_2"), self.cluster.images["web-data"])

    def test_second_run_of_a_record_being_restored_is_busy(self):
        self.backed_up()
        self.second_run_is_busy(self.restore_args("12", "first"), self.restore_args("12", "second"),
                                os.path.join(self.base, "12.rest"), 'resource "12" is busy by another process!')

    def test_two_restores_patching_one_directory(self):
        # Records 12 and 13 restored at once into the directory that -i
        # names: the second is busy and leaves the directory and what the
        # first unpacked there as they are.
        self.backed_up()
        patched = os.path.join(self.base, "old.rest")
        os.mkdir(patched, 0o700)
        self.second_run_is_busy(self.restore_args("12", "first") + ["-i", "old"],
                                self.restore_args("13", "second") + ["-i", "old"], patched,
                                'the restore directory "%s" is busy by another process!' % patched)
        self.assertFalse(os.path.exists(patched))

    def test_two_restores_at_once_choose_different_names(self):
        # The first restore's first disk creation is held in vAIR, so that
        # restore stands between choosing a free name and vAIR taking it.
        # The second restore, of another record of the same VM, must wait
        # for it instead of choosing the same name.
        hold = {"method": CREATE_DISK[0], "path": CREATE_DISK[1], "times": 1, "hold": "first"}
        self.backed_up(replies=[hold])
        self.restore_two_while_the_first_is_held(CREATE_DISK)

        disks = [json.loads(q["body"])["name"] for q in self.cluster.requests(*CREATE_DISK)]
        # A taken disk name gets the next suffix appended (d_2, then d_2_3).
        self.assertEqual(sorted(disks), ["web-data_2", "web-data_2_3", "web-root_2", "web-root_2_3"])
        bodies = [json.loads(q["body"]) for q in self.cluster.requests(*CREATE_VM)]
        self.assertEqual(sorted(b["name"] for b in bodies), ["web_2", "web_3"])
        # Each VM has disks of its own, each holding the bytes backed up.
        used = [[name.split("/", 1)[1] for name in b["disk_name"]] for b in bodies]
        self.assertEqual(sorted(used[0] + used[1]), sorted(disks))
        for name in disks:
            original = name.split("_", 1)[0]
            self.assertEqual(self.cluster.pool_file(name), self.cluster.images[original], name)

    def test_vm_listed_late_keeps_its_name_reserved(self):
        # vAIR lists a new VM two seconds after it made it. The first
        # restore's VM request is held while the second restore waits for
        # the free names; once vAIR has made the first VM, the second must
        # not find its name free before the VM is listed. Short sleeps (where
        # the preload library is built) bring the second restore to its VM
        # name well within the two seconds.
        hold = {"method": CREATE_VM[0], "path": CREATE_VM[1], "times": 1, "hold": "first"}
        self.backed_up(replies=[hold])
        self.cluster.vair.state.vm_list_delay = 2
        env = {}
        if os.environ.get("KX_PROGRAM_PRELOAD"):
            env = {"LD_PRELOAD": os.environ["KX_PROGRAM_PRELOAD"], "KX_SLEEP_DIVISOR": "20"}
        self.restore_two_while_the_first_is_held(CREATE_VM, **env)

        bodies = [json.loads(q["body"]) for q in self.cluster.requests(*CREATE_VM)]
        self.assertEqual([b["name"] for b in bodies], ["web_2", "web_3"])
        self.assertEqual(sorted(vm["name"] for vm in self.cluster.vair.state.vms), ["db", "web", "web_2", "web_3"])


if __name__ == "__main__":
    unittest.main()
