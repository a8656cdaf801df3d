"""What the hypervisor's node says, and what it cannot say while it is out
of reach: a domain that the hypervisor reports as not running has no
snapshot job, so the run does not wait for one; an action that failed only
because the node could not be reached ("after", a merge, an overlay's
removal) is tried again once the node answers in the same run, and named in
an Error only when it never could be.

The backups are of the running VM "web" (disks vda and vdb) of the
stand-in cluster."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from test_children_groups import SCRIPT, SCRIPTS, ChildrenRunMixin  # noqa: E402
from test_run_ends_whole import FAKE_VIRSH  # noqa: E402
from vmcluster import VmCluster  # noqa: E402


def error_lines(log):
    return [line for line in log.splitlines() if "Error" in line]


class FreshRunMixin(ChildrenRunMixin):
    """Several backups of "web" in one test, each in a directory of its own
    and with a fresh hypervisor state."""

    def fresh_backup(self, name, go=True, **hypervisor):
        """Starts the backup; with `go` false the data mover waits for
        self.go."""
        self.work = os.path.join(self.sb.work, re.sub(r"\W+", "-", name))
        os.makedirs(self.work)
        for path in (self.ready, self.kxfd_calls, self.cluster.hv_scenario + ".state"):
            if os.path.exists(path):
                os.remove(path)
        self.cluster.set_hypervisor(**dict({"guest": {"agent": True, "scripts": {SCRIPT: {}}}}, **hypervisor))
        if go:
            open(self.go, "w").close()
        self.guest_before = len(self.guest_runs())
        self.agent_before = len(self.cluster.hypervisor_calls("qemu-agent-command"))
        self.log_before = len(self.log()) if self.sb.exists(kxharness.LOG_FILE) else 0
        return self.run_backup(SCRIPTS)

    def run_log(self):
        return self.log()[self.log_before:]

    def agent_starts(self):
        """The argument lists of the guest programs that the run asked the
        agent to start, whether or not the agent took them."""
        starts = []
        for argv in self.cluster.hypervisor_calls("qemu-agent-command")[self.agent_before:]:
            request = json.loads(argv[-1])
            if request.get("execute") == "guest-exec":
                starts.append(request["arguments"]["arg"])
        return starts


class GuestThatShutsDownAtTheSnapshotTest(ChildrenRunMixin, unittest.TestCase):
    def test_the_wait_ends_at_once_and_the_block_device_list_decides(self):
        # The state that vAIR gives says running; the guest shuts down as the
        # snapshot is asked, which the hypervisor then refuses, as it refuses
        # domjobinfo; every block-device list shows each disk on its image.
        # The client's locale must not hide what the hypervisor said.
        self.cluster.set_hypervisor(shut_off_at=["snapshot-create-as"])
        open(self.go, "w").close()
        for locale in ({}, {"LC_ALL": "ru_RU.UTF-8", "LC_MESSAGES": "ru_RU.UTF-8"}):
            with self.subTest(locale=locale):
                self.work = os.path.join(self.sb.work, "run-%s" % bool(locale))
                os.makedirs(self.work)
                state = self.cluster.hv_scenario + ".state"
                if os.path.exists(state):
                    os.remove(state)
                log_before = len(self.log()) if self.sb.exists(kxharness.LOG_FILE) else 0
                looks_before = len(self.cluster.hypervisor_calls("domjobinfo"))
                proc = self.start(**locale)
                code, out, err = self.finish(proc, bound=kxharness.scaled(60))
                self.assertEqual(code, 6, err[-3000:])
                log = self.log()[log_before:]
                self.assertIn("domain is not running", log)
                # One look at the job: the domain runs no more.
                self.assertEqual(len(self.cluster.hypervisor_calls("domjobinfo")) - looks_before, 1)
                self.assertIn("VM web is not running, so no snapshot job of it runs", log)
                for target in ("vda", "vdb"):
                    self.assertIn("disk %s does not run on an overlay of this run, nothing to merge" % target, log)
                # No overlay was made, and no Error says there may be one.
                self.assertEqual([line for line in error_lines(log) if "overlay" in line], [])
                self.assertEqual(self.cluster.overlays_left(), {})
                self.assertEqual([n for n in os.listdir(self.work) if n.endswith(".qcow2")], [])


class ShutdownDuringABriefOutageTest(ChildrenRunMixin, unittest.TestCase):
    def test_after_reaches_the_guest_once_the_node_answers_again(self):
        # The snapshot's virsh loses its connection, and every call fails
        # for the next 2 s; the daemon completes the snapshot at 3 s. The
        # release's first "after" comes during the outage. With a SIGTERM
        # during the outage the shutdown's release tries "after" first, also
        # during the outage.
        for sig in (signal.SIGTERM, None):
            with self.subTest(signal=sig):
                self.work = os.path.join(self.sb.work, "run-%s" % sig)
                os.makedirs(self.work)
                ready = os.path.join(self.work, "snapshot.ready")
                state = self.cluster.hv_scenario + ".state"
                if os.path.exists(state):
                    os.remove(state)
                self.cluster.set_hypervisor(
                    complete_later={"snapshot-create-as": {"ready": ready, "seconds": 3, "exit": 1, "down": 2}},
                    guest={"agent": True, "scripts": {SCRIPT: {}}})
                if not self.cluster.daemons:
                    self.cluster.start_hypervisor_daemon()
                open(self.go, "w").close()
                guest_before = len(self.guest_runs())
                log_before = len(self.log()) if self.sb.exists(kxharness.LOG_FILE) else 0
                proc = self.run_backup(SCRIPTS)
                kxharness.wait_while_running(proc, lambda: os.path.exists(ready), "the snapshot never began")
                if sig is not None:
                    time.sleep(0.5)
                    proc.send_signal(sig)
                code, out, err = self.finish(proc, bound=kxharness.scaled(60))
                self.assertEqual(code, 17 if sig else 6, err[-3000:])
                self.settled_hypervisor()
                self.assert_merged()
                self.assertEqual(self.guest_runs()[guest_before:], [["before"], ["after"]])
                log = self.log()[log_before:]
                self.assertIn("could not be reached; it is started again once the node answers", log)
                self.assertNotIn("may stay as the script before the snapshot left them", log)


class OutageDuringTheReleaseTest(ChildrenRunMixin, unittest.TestCase):
    def test_each_action_stopped_by_the_outage_is_tried_again_once_the_node_answers(self):
        cases = [
            # The merge of vda loses its connection, and so does the look at
            # the disks after it; the merge of vdb finds the node again.
            ("merge", {"blockcommit:vda": {"calls": 2}}, 0,
             "could not be reached for the merge of disk vda of VM web"),
            # The removal of vda's merged overlay cannot reach the node.
            ("removal", {"ssh:/bin/rm": {"calls": 1}}, 0, "could not be removed yet"),
            # "after" cannot reach the node, nor can the release's "after"
            # and the first merge after it; the rest of the merges can.
            ("after", {"guest-exec:after": {"calls": 3}}, 6, "it is started again once the node answers"),
        ]
        for name, outage, expected_code, postponed in cases:
            with self.subTest(name):
                self.work = os.path.join(self.sb.work, name)
                os.makedirs(self.work)
                for path in (self.ready, self.kxfd_calls):
                    if os.path.exists(path):
                        os.remove(path)
                state = self.cluster.hv_scenario + ".state"
                if os.path.exists(state):
                    os.remove(state)
                self.cluster.set_hypervisor(outage=outage, guest={"agent": True, "scripts": {SCRIPT: {}}})
                open(self.go, "w").close()
                guest_before = len(self.guest_runs())
                log_before = len(self.log()) if self.sb.exists(kxharness.LOG_FILE) else 0
                proc = self.run_backup(SCRIPTS)
                code, out, err = self.finish(proc, bound=kxharness.scaled(60))
                self.assertEqual(code, expected_code, err[-3000:])
                self.assert_merged()
                self.assertEqual(self.guest_runs()[guest_before:], [["before"], ["after"]])
                log = self.log()[log_before:]
                self.assertIn(postponed, log)
                # Nothing is left, so no Error names the VM's disks or guest.
                self.assertEqual([line for line in error_lines(log)
                                  if re.search(r"of VM web|obsolete file", line)], [])


class OutageAtTheLastActionTest(FreshRunMixin, unittest.TestCase):
    def test_the_release_looks_at_the_node_itself_and_does_what_it_put_off(self):
        # No later step of the release reaches the node after the outage:
        # the release looks at the node itself, and does what it put off
        # once the node answers. When it never answers within the bound,
        # the Error names what stays. Standard error holds no Error for
        # what the run made good.
        cases = [
            # The merge of the last disk loses its connection, and so does
            # the look at the disks after it.
            ("merge of the last disk", {"blockcommit:vdb": {"calls": 2}}, 0,
             "could not be reached for the merge of disk vdb of VM web", None, []),
            # The removal of the second (the last) merged overlay.
            ("removal of the last overlay", {"ssh:/bin/rm#2": {"calls": 1}}, 0, "could not be removed yet", None,
             []),
            # "after" of the preparation and of the release, and both merges
            # with their looks: nothing of the release reaches the node. The
            # preparation failed with its "after", hence 6 and its Error.
            ("after and every merge", {"guest-exec:after": {"calls": 6}}, 6,
             "it is started again once the node answers", None, ["Can't execute script inside VM"]),
            ("the node never answers again", {"blockcommit:vdb": {"calls": 1000}}, 6,
             "could not be reached for the merge of disk vdb of VM web",
             "disk vdb of VM web may still run on the overlay", ["may still run on the overlay"]),
        ]
        for name, outage, expected_code, postponed, stays, errors in cases:
            with self.subTest(name):
                proc = self.fresh_backup(name, outage=outage)
                code, out, err = self.finish(proc, bound=kxharness.scaled(90))
                self.assertEqual(code, expected_code, err[-3000:])
                log = self.run_log()
                self.assertIn(postponed, log)
                named = [line for line in error_lines(log) if re.search(r"of VM web|obsolete file", line)]
                self.assertEqual(len(error_lines(err)), len(errors), err[-3000:])
                for line, text in zip(error_lines(err), errors):
                    self.assertIn(text, line)
                if stays is None:
                    self.assert_merged()
                    self.assertEqual(self.guest_runs()[self.guest_before:], [["before"], ["after"]])
                    self.assertEqual(named, [])
                else:
                    # What stays is named in an Error, and nothing else is.
                    self.assertEqual(list(self.cluster.overlays_left()), ["web/vdb"])
                    self.assertEqual(len(named), 1, named)
                    self.assertIn(stays, named[0])
                    self.assertIn(stays, err)


class LookBoundWhenTheNodeHangsTest(FreshRunMixin, unittest.TestCase):
    def test_the_final_look_keeps_its_bound_when_each_look_hangs(self):
        # The node drops every packet from the merge of the last disk on:
        # each call waits 4 s before it fails. The Warning promises a look
        # of up to NodeOutage::kLookSeconds (10 s); looks that hang must not
        # stretch that to six looks (about half a minute here, and six TCP
        # time-outs on a real node).
        proc = self.fresh_backup("hanging node", outage={"blockcommit:vdb": {"calls": 1000, "hang": 4}})
        code, out, err = self.finish(proc, bound=kxharness.scaled(120))
        self.assertEqual(code, 6, err[-3000:])
        self.assertIn("looks at the node for up to 10 seconds", self.run_log())
        calls = kxharness.read_records(os.path.join(self.sb.work, "hypervisor.calls"))
        virsh = [c["argv"] for c in calls if c.get("program") == "virsh"]
        merge = max(i for i, argv in enumerate(virsh) if "blockcommit" in argv and "vdb" in argv)
        # After the merge: its own look at the disks, then the final looks.
        final_looks = [argv for argv in virsh[merge + 1:] if "domblklist" in argv][1:]
        self.assertGreaterEqual(len(final_looks), 1)
        self.assertLessEqual(len(final_looks), 3, final_looks)
        self.assertEqual(list(self.cluster.overlays_left()), ["web/vdb"])


class MergeMadeGoodTest(FreshRunMixin, unittest.TestCase):
    def test_a_merge_that_the_run_made_good_leaves_no_error_line(self):
        # The first disk's merge loses its connection (and with 2 calls the
        # look at the disks after it as well); the retry merges it.
        for calls in (1, 2):
            with self.subTest(calls=calls):
                proc = self.fresh_backup("calls %d" % calls, outage={"blockcommit:vda": {"calls": calls}})
                code, out, err = self.finish(proc, bound=kxharness.scaled(60))
                self.assertEqual(code, 0, err[-3000:])
                self.assert_merged()
                self.assertEqual(error_lines(err), [])
                self.assertEqual(error_lines(self.run_log()), [])
                self.assertIn("could not be reached for the merge of disk vda of VM web", self.run_log())
                self.assertIn("Blockcommited: vda", self.run_log())


class GuestThatShutsDownDuringTheBackupTest(FreshRunMixin, unittest.TestCase):
    def test_the_guests_part_ends_with_the_hypervisors_answer(self):
        # The guest shuts down as the hypervisor is asked for the call named
        # (before its work): from then on the hypervisor answers that the
        # domain is not running. No further agent call comes, and no line
        # speaks of a script's effects.
        cases = [
            ("before", ["guest-exec:before"], [["before"]]),
            ("the snapshot", ["snapshot-create-as"], [["before"]]),
            ("after", ["guest-exec:after"], [["before"], ["after"]]),
        ]
        for name, shut_off_at, starts in cases:
            with self.subTest(name):
                proc = self.fresh_backup(name, shut_off_at=shut_off_at)
                code, out, err = self.finish(proc, bound=kxharness.scaled(60))
                self.assertEqual(code, 6, err[-3000:])
                self.assertEqual(self.agent_starts(), starts)
                log = self.run_log()
                self.assertNotIn("may stay as the script before the snapshot left them", log)
                self.assertNotIn("has not got the script after the snapshot", log)
                self.assertEqual(err.count("VM web shut down during the backup"), 1, err[-3000:])

    def test_a_guest_that_says_so_itself_is_not_taken_for_shut_down(self):
        # The guest's agent answers the status of "after" with an error of
        # its own words: only the hypervisor tells that the domain is not
        # running, and the VM, which runs on, is merged.
        said = "Requested operation is not valid: domain is not running"
        cases = [("in its line", said), ("on a line of its own", "x\nerror: " + said)]
        for name, text in cases:
            with self.subTest(name):
                proc = self.fresh_backup(name, guest={"agent": True,
                                                      "scripts": {SCRIPT: {"after": {"agent_error": text}}}})
                code, out, err = self.finish(proc, bound=kxharness.scaled(60))
                self.assert_merged()
                self.assertNotIn("shut down during the backup", err)
                self.assertNotIn("which is shut off", err)


def log_seconds(line):
    """The time of a log line ("[YYYY-MM-DD HH:MM:SS] ..."), in seconds."""
    return time.mktime(time.strptime(line[1:20], "%Y-%m-%d %H:%M:%S"))


class ReleaseOnceMixin(FreshRunMixin):
    """The node stops answering as the guest's "after" is asked and never
    answers again: the release (from the preparation, and once more from
    its guard) waits once and says each thing once."""

    def test_a_node_that_stays_out_from_after_on_gets_one_release(self):
        proc = self.fresh_backup("stays out", outage={"guest-exec:after": {"calls": 1000}})
        code, out, err = self.finish(proc, bound=kxharness.scaled(90))
        self.assertEqual(code, 6, err[-3000:])
        log = self.run_log()
        self.assertEqual(log.count("it is started again once the node answers"), 1, log[-3000:])
        self.assertEqual(err.count("The guest script after the snapshot failed"), 1, err[-3000:])
        targets = [target for _, target in self.cluster.VMS[0][3]]
        self.assertEqual(sorted(self.cluster.overlays_left()), ["web/" + t for t in targets])
        for target in targets:
            self.assertEqual(log.count("merge of disk %s of VM web (" % target), 1, log[-3000:])
            self.assertEqual(err.count("disk %s of VM web may still run on the overlay" % target), 1, err[-3000:])
        # One final look: at most one look every 2 s within its 10 s.
        virsh = [c["argv"] for c in kxharness.read_records(os.path.join(self.sb.work, "hypervisor.calls"))
                 if c.get("program") == "virsh"]
        last_merge = max(i for i, argv in enumerate(virsh) if "blockcommit" in argv)
        self.assertLessEqual(len([argv for argv in virsh[last_merge:] if "domblklist" in argv]), 1 + 5)


class OneDiskCluster(VmCluster):
    VMS = (("vm-1", "web", True, (("web-root", "vda"),)),)


class ThreeDiskCluster(VmCluster):
    VMS = (("vm-1", "web", True, (("web-root", "vda"), ("web-data", "vdb"), ("web-logs", "vdc"))),)


class ReleaseOnceOneDiskTest(ReleaseOnceMixin, unittest.TestCase):
    cluster_class = OneDiskCluster


class ReleaseOnceThreeDisksTest(ReleaseOnceMixin, unittest.TestCase):
    cluster_class = ThreeDiskCluster


class LookTheNodeMissedAfterAMergeTest(FreshRunMixin, unittest.TestCase):
    def test_a_merge_whose_look_the_node_missed_is_looked_at_again(self):
        # The merge succeeds; the block-device list right after it is lost
        # to a moment's outage. That is no answer: the disk is looked at
        # again (for the last disk, by the release's final look).
        for target in ("vda", "vdb"):
            with self.subTest(target):
                merges_before = len(self.cluster.hypervisor_calls("blockcommit"))
                proc = self.fresh_backup(target, outage={"blockcommit:" + target: {"next": True}})
                code, out, err = self.finish(proc, bound=kxharness.scaled(60))
                self.assertEqual(code, 0, err[-3000:])
                self.assert_merged()
                self.assertEqual(error_lines(err), [])
                log = self.run_log()
                self.assertIn("could not be read after the merge of disk %s" % target, log)
                self.assertIn("disk %s of VM web runs on its image again" % target, log)
                # Each disk's merge was asked once.
                self.assertEqual(len(self.cluster.hypervisor_calls("blockcommit")) - merges_before, 2)


class GuestThatShutsDownAfterTheSnapshotTest(FreshRunMixin, unittest.TestCase):
    def test_each_overlay_that_stays_is_named_as_the_image_of_a_vm_that_is_shut_off(self):
        cases = [
            # name, shut_off_at, disks left on their overlays
            ("while the data mover runs", None, ["vda", "vdb"]),
            ("as the last merge is asked", ["blockcommit:vdb"], ["vdb"]),
        ]
        for name, shut_off_at, left in cases:
            with self.subTest(name):
                merges_before = len(self.cluster.hypervisor_calls("blockcommit"))
                proc = self.fresh_backup(name, go=shut_off_at is not None, shut_off_at=shut_off_at or [])
                if shut_off_at is None:
                    kxharness.wait_while_running(proc, lambda: os.path.exists(self.ready),
                                                 "the data mover never ran")
                    subprocess.run([FAKE_VIRSH, "--shut-off", "web"], check=True,
                                   env=dict(os.environ, KX_FAKE_HV_SCENARIO=self.cluster.hv_scenario))
                    open(self.go, "w").close()
                code, out, err = self.finish(proc, bound=kxharness.scaled(60))
                self.assertEqual(code, 6, err[-3000:])
                self.assertEqual(sorted(self.cluster.overlays_left()), ["web/" + t for t in left])
                self.assertEqual(err.count("VM web shut down during the backup"), 1, err[-3000:])
                for target in left:
                    overlay = self.cluster.overlays_left()["web/" + target]
                    named = [line for line in error_lines(err) if overlay in line]
                    self.assertEqual(len(named), 1, err[-3000:])
                    self.assertIn("is the current image of disk %s of VM web, which is shut off" % target,
                                  named[0])
                for text in ("still runs", "may still run", "still run on"):
                    self.assertNotIn(text, self.run_log())
                # One merge is refused for the domain that is not running;
                # none is asked after it.
                self.assertEqual(len(self.cluster.hypervisor_calls("blockcommit")) - merges_before, 3 - len(left))


class FinalLookOnANodeThatDropsPacketsTest(FreshRunMixin, unittest.TestCase):
    def test_the_final_look_ends_with_its_bound_even_when_its_look_hangs(self):
        # The removal of the last overlay cannot reach the node, and from
        # then on each virsh call waits longer than the whole bound before
        # it fails. The look is ended when the bound runs out.
        hang = 10 + kxharness.scaled(4)
        proc = self.fresh_backup("drops packets", outage={"ssh:/bin/rm#2": {"calls": 1000, "hang": hang}})
        code, out, err = self.finish(proc, bound=kxharness.scaled(120))
        log = self.run_log()
        promise = [line for line in log.splitlines() if "could not be removed yet" in line]
        error = [line for line in log.splitlines() if "can't remove obsolete file" in line]
        self.assertEqual(len(promise), 1, log[-3000:])
        self.assertIn("looks at the node for up to 10 seconds", promise[0])
        self.assertEqual(len(error), 1, log[-3000:])
        self.assertLessEqual(log_seconds(error[0]) - log_seconds(promise[0]), 10 + kxharness.scaled(1))
        # The look that was ended ends with all it started.
        self.assert_nothing_left()


class MergeJobThatOutlivesItsVirshTest(FreshRunMixin, unittest.TestCase):
    def test_a_merge_job_left_running_is_followed_and_pivoted_not_asked_again(self):
        # The merge's virsh loses its connection at once, while the
        # hypervisor's commit job goes on and then waits for its pivot.
        # For the last disk the node is out for a second as well, so the
        # release's final look finds it again.
        # A look at the job that the node misses tells nothing: the job is
        # looked at again.
        cases = [("vda", "vda", {}, {}), ("vdb", "vdb", {"down": 1}, {}),
                 ("a look at the job is lost", "vda", {"seconds": 4}, {"outage": {"blockjob#2": {"calls": 1}}}),
                 # A job that has only just begun shows 100 % before it
                 # knows its size: its pivot is refused, and it is waited
                 # for all the same.
                 ("a job shows 100 % before it is ready", "vdb", {"seconds": 5, "unsized": 3}, {"outage": {}})]
        for name, target, extra, hypervisor in cases:
            with self.subTest(name):
                job = dict({"ready": os.path.join(self.sb.work, re.sub(r"\W+", "-", name) + ".job"), "seconds": 3,
                            "exit": 1}, **extra)
                merges_before = len(self.cluster.hypervisor_calls("blockcommit"))
                proc = self.fresh_backup(name, complete_later={"blockcommit:" + target: job}, **hypervisor)
                code, out, err = self.finish(proc, bound=kxharness.scaled(60))
                self.assertEqual(code, 0, err[-3000:])
                self.assert_merged()
                self.assertEqual(error_lines(err), [])
                log = self.run_log()
                self.assertIn("the merge job of disk %s of VM web has reached its end in the hypervisor; it is "
                              "pivoted" % target, log)
                self.assertIn("Blockcommited: " + target, log)
                # Each disk's merge was asked once.
                self.assertEqual(len(self.cluster.hypervisor_calls("blockcommit")) - merges_before, 2)

    def test_a_shutdown_while_the_job_is_waited_for_follows_the_job(self):
        # The shutdown's release finds the merge of vda running in the
        # hypervisor: it waits for the job and pivots it, and asks for no
        # new merge, which the hypervisor would refuse.
        job = {"ready": os.path.join(self.sb.work, "shutdown.job"), "seconds": 6, "exit": 1}
        merges_before = len(self.cluster.hypervisor_calls("blockcommit"))
        proc = self.fresh_backup("shutdown", complete_later={"blockcommit:vda": job}, outage={})
        kxharness.wait_until(proc, lambda: self.sb.exists(kxharness.LOG_FILE) and
                             "still runs in the hypervisor; it is waited for" in self.run_log(),
                             "the merge job was never waited for")
        proc.send_signal(signal.SIGTERM)
        code, out, err = self.finish(proc, bound=kxharness.scaled(60))
        self.assertEqual(code, 17, err[-3000:])
        self.assert_merged()
        self.assertEqual(error_lines(err), [])
        self.assertIn("the merge job of disk vda of VM web has reached its end in the hypervisor; it is pivoted",
                      self.run_log())
        self.assertEqual(len(self.cluster.hypervisor_calls("blockcommit")) - merges_before, 2)


if __name__ == "__main__":
    unittest.main()
