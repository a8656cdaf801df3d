"""The program's standard streams as a client hands them over, with the real
program in the sandbox: a client (a job runner, a daemon) may start it with
some of standard input, output and error closed. What the program writes to
a closed stream is lost, but nothing else changes: its own descriptors (the
signal worker's pipe, sockets, lock files) never take those numbers, so the
version query, a listing and a backup end as they would with all three
open."""
import os
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, TASK_ID, VmCluster  # noqa: E402

# The standard descriptors that a client leaves closed, by case.
CLOSED_SETS = ((0, 1), (0, 2), (1, 2), (0, 1, 2))


class ClosedStandardStreamsTest(kxharness.SandboxTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.cluster = VmCluster(self.sb)
        self.addCleanup(self.cluster.stop)

    def run_closed(self, args, closed):
        """Runs the program with the descriptors `closed` closed (the
        sandbox passes them on as it got them); the others are captured."""
        def close_them():
            for fd in closed:
                os.close(fd)
        self.log_before = len(self.sb.log())
        return subprocess.run(self.sb.command(args), capture_output=True, text=True,
                               timeout=kxharness.scaled(120), cwd=self.sb.work, stdin=subprocess.DEVNULL,
                               env=kxharness.environment({"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario}),
                               preexec_fn=close_them)

    def assert_ended_as_with_open_streams(self, r, closed, stdout=None):
        what = "closed %s: %r %r" % (closed, r.stdout[-2000:], r.stderr[-2000:])
        self.assertEqual(r.returncode, 0, what)
        if 1 not in closed and stdout is not None:
            self.assertEqual(r.stdout, stdout, what)
        self.assertNotIn("Module was terminated", r.stdout + r.stderr + self.sb.log()[self.log_before:], what)

    def test_version_listing_and_backup_with_two_or_three_streams_closed(self):
        for closed in CLOSED_SETS:
            with self.subTest(closed=closed):
                self.assert_ended_as_with_open_streams(self.run_closed(["-V"], closed), closed, "2.1.0\n")

                listing = self.run_closed(["-L"], closed)
                self.assert_ended_as_with_open_streams(listing, closed)
                if 1 not in closed:
                    self.assertIn("web", listing.stdout)

                archive = "closed%s" % "".join(str(fd) for fd in closed)
                work = os.path.join(self.sb.work, archive)
                os.makedirs(work)
                backup = self.run_closed(["-b", "vm-1", "-1", "-d", work, "-n", archive, "-m", MEDIA,
                                          "-T", TASK_ID], closed)
                self.assert_ended_as_with_open_streams(backup, closed)
                # The archive holds the disks' bytes.
                path = self.sb.host_path("/opt/korvanex/bin/kxfd-media/%s/%s.tar" % (MEDIA, archive))
                with tarfile.open(path) as tar:
                    members = {os.path.basename(m.name): tar.extractfile(m).read()
                               for m in tar.getmembers() if m.isfile()}
                for disk in ("web-root", "web-data"):
                    self.assertEqual(members.get(disk), self.cluster.images[disk], (closed, disk, sorted(members)))


if __name__ == "__main__":
    unittest.main()
