"""A VM-creation task whose state vAIR gives as the text "3" (not a
number): the restore counts it as still running, polls it once a second to
the limit of 300 polls, logs the time-out and succeeds with the disks in
place. The program's sleeps are shortened (a preload library), so the 300
one-second polls take seconds."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, TASK_ID, BackedUpClusterMixin  # noqa: E402

VM_TASK = "/api/v2/task/task-6/"


class RestoreTaskLimitTest(BackedUpClusterMixin, kxharness.SandboxTestCase, unittest.TestCase):
    @unittest.skipUnless(os.environ.get("KX_PROGRAM_PRELOAD"), "the preload library is not built")
    def test_vm_task_state_as_text_is_polled_to_the_limit(self):
        # The fake's objects: vol-1 (task-2), vol-3 (task-4), the VM's task-6.
        text_state = {"method": "GET", "path": VM_TASK, "json": {"status": "success", "data": {"state": "3"}}}
        self.backed_up(replies=[text_state])
        cluster, base = self.cluster, self.base

        r = self.sb.run(["-r", "12", "-M", self.snapshot, "-m", MEDIA, "-T", TASK_ID,
                         "-d", base, "-e", "last:true"],
                        env={"KX_FAKE_HV_SCENARIO": cluster.hv_scenario,
                             "LD_PRELOAD": os.environ["KX_PROGRAM_PRELOAD"], "KX_SLEEP_DIVISOR": "1000"},
                        timeout=540)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertEqual(len(cluster.requests("GET", VM_TASK)), 300)
        self.assertIn("Didn't get task state \"Completed\", stop waiting due timeout 300 sec... ", r.stdout)
        self.assertNotIn("VM deployment completed", r.stdout)
        self.assertEqual(r.stderr, "")

        self.assertEqual(cluster.requests("POST", "/api/v2/volumes/delete/"), [])
        vm = cluster.requests("POST", "/api/v2/virtual-machines/create/")
        self.assertEqual([json.loads(q["body"])["name"] for q in vm], ["web_2"])
        for disk in ("web-root", "web-data"):
            self.assertEqual(cluster.pool_file(disk + "_2"), cluster.images[disk], disk)
        self.assertEqual(os.listdir(base), [])


if __name__ == "__main__":
    unittest.main()
