"""Files that the program reads, when something other than the small text
file it expects stands at their path (a FIFO, a device, a huge file): each
run ends with an Error and its failure code instead of waiting for a writer
or reading for ever, and a settings file that cannot be loaded is never
overwritten. Run in the sandbox against the stand-ins."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standins"))

import kxharness  # noqa: E402
from vmcluster import MEDIA, TASK_ID, VmCluster  # noqa: E402

MODULE_CONFIG = kxharness.MODULE_CONFIG
LOGGER_CONFIG = kxharness.LOGGER_CONFIG
TASK_SECRET = "/opt/korvanex/var/tasks/task_secret_" + TASK_ID
RESTRICTIONS = "/opt/korvanex/etc/korvanex_restriction.list.aerodisk-vm"
NOT_REGULAR = "it is not a regular file"
# The whole run is bounded generously; a run that waited for a writer of a
# FIFO or read /dev/zero would never end.
RUN_BOUND = 300


def output(r):
    return r.stdout[-3000:] + r.stderr[-3000:]


class OtherFilesMixin:
    """Puts a FIFO, or a link to /dev/zero, at a fixed path of the sandbox."""

    def others(self, fixed_path):
        """(name, maker) for each kind of file that is no readable file."""
        host = self.sb.host_path(fixed_path) if fixed_path.startswith(("/opt/", "/vair")) else fixed_path

        def fifo():
            os.makedirs(os.path.dirname(host), exist_ok=True)
            if os.path.lexists(host):
                os.remove(host)
            os.mkfifo(host, 0o600)

        def zero():
            os.makedirs(os.path.dirname(host), exist_ok=True)
            if os.path.lexists(host):
                os.remove(host)
            os.symlink("/dev/zero", host)

        return [("a FIFO", fifo), ("/dev/zero", zero)]


class ModuleConfigurationTest(OtherFilesMixin, kxharness.SandboxTestCase, unittest.TestCase):
    def test_fifo_or_device_as_the_module_configuration_ends_with_2(self):
        self.sb.write_logger_config()
        for name, make in self.others(MODULE_CONFIG):
            with self.subTest(name):
                make()
                r = self.sb.run(["-t"], timeout=RUN_BOUND)
                self.assertEqual(r.returncode, 2, output(r))
                self.assertIn("load_module_config(): unable to open config file: %s: %s" % (MODULE_CONFIG, NOT_REGULAR),
                              r.stderr)
                self.assertIn("Unable to load configuration from config file.", r.stderr)


class LocalAdminSettingTest(kxharness.SandboxTestCase, unittest.TestCase):
    def test_admin_that_is_no_user_name_ends_the_backup_before_anything_runs(self):
        marker = os.path.join(self.sb.work, "proxy-ran")
        cluster = VmCluster(self.sb, module_settings={"local_backup_admin": "-oProxyCommand=touch " + marker})
        self.addCleanup(cluster.stop)
        kxfd_calls = os.path.join(self.sb.work, "kxfd.calls")
        r = self.sb.run(["-b", "vm-1", "-1", "-d", os.path.join(self.sb.work, "op"), "-n", "arch1", "-m", MEDIA,
                         "-T", TASK_ID],
                        env={"KX_FAKE_HV_SCENARIO": cluster.hv_scenario, "KXFD_RECORD": kxfd_calls},
                        timeout=RUN_BOUND)
        # Refused where the account is used: after the VM's state was read,
        # before any ssh or virsh command.
        self.assertEqual(r.returncode, 6, output(r))
        self.assertIn('the local administrator account "-oProxyCommand=touch %s" (local_backup_admin) begins '
                      "with '-'" % marker, r.stderr)
        self.assertFalse(os.path.exists(marker))
        self.assertFalse(os.path.exists(os.path.join(self.sb.work, "hypervisor.calls")))
        self.assertFalse(os.path.exists(kxfd_calls))


class TaskSecretTest(OtherFilesMixin, kxharness.SandboxTestCase, unittest.TestCase):
    def test_fifo_or_device_as_the_task_secret_ends_with_14(self):
        cluster = VmCluster(self.sb)
        self.addCleanup(cluster.stop)
        kxfd_calls = os.path.join(self.sb.work, "kxfd.calls")
        for name, make in self.others(TASK_SECRET):
            with self.subTest(name):
                make()
                r = self.sb.run(["-b", "vm-1", "-1", "-d", os.path.join(self.sb.work, "op"), "-n", "arch1",
                                 "-m", MEDIA, "-T", TASK_ID],
                                env={"KX_FAKE_HV_SCENARIO": cluster.hv_scenario, "KXFD_RECORD": kxfd_calls},
                                timeout=RUN_BOUND)
                self.assertEqual(r.returncode, 14, output(r))
                self.assertIn("can't read task secret file: /opt/korvanex/var/tasks//task_secret_%s: %s"
                              % (TASK_ID, NOT_REGULAR), r.stderr)
                self.assertFalse(os.path.exists(kxfd_calls))


class ResourceListFileTest(OtherFilesMixin, kxharness.SandboxTestCase, unittest.TestCase):
    def test_fifo_or_device_as_the_resource_list_ends_with_14(self):
        self.sb.write_logger_config()
        listed = os.path.join(self.sb.work, "resources.json")
        for name, make in self.others(listed):
            with self.subTest(name):
                make()
                r = self.sb.run(["-B", listed, "-1", "-d", self.sb.work, "-n", "arch1", "-m", MEDIA, "-T", "7"],
                                timeout=RUN_BOUND)
                self.assertEqual(r.returncode, 14, output(r))
                self.assertIn("parse_json_file(const string&): unable to read the resource list file: %s: %s"
                              % (listed, NOT_REGULAR), r.stderr)


class RestrictionListTest(OtherFilesMixin, kxharness.SandboxTestCase, unittest.TestCase):
    def test_fifo_or_device_as_the_restriction_list_is_an_unreadable_list(self):
        # An unreadable list restricts nothing: the backup goes on.
        cluster = VmCluster(self.sb)
        self.addCleanup(cluster.stop)
        for name, make in self.others(RESTRICTIONS):
            with self.subTest(name):
                make()
                work = os.path.join(self.sb.work, "op-" + name.strip("/ ").replace(" ", "-").replace("/", "-"))
                os.makedirs(work)
                calls = os.path.join(work, "kxfd-calls.jsonl")
                r = self.sb.run(["-b", "vm-2", "-1", "-j", "-d", work, "-n", "arch1", "-m", MEDIA,
                                 "-T", TASK_ID], env={"KX_FAKE_HV_SCENARIO": cluster.hv_scenario,
                                                      "KXFD_RECORD": calls},
                                timeout=RUN_BOUND)
                self.assertEqual(r.returncode, 0, output(r))
                self.assertIn("read_local_restrictions() const: unable to open %s: %s" % (RESTRICTIONS, NOT_REGULAR),
                              r.stderr)
                # The data mover reads the list it is named itself: a FIFO
                # would hold it for ever, so it is not named.
                runs = [e["argv"] for e in kxharness.read_records(calls) if "argv" in e]
                self.assertTrue(runs, output(r))
                for argv in runs:
                    self.assertNotIn("-X", argv)


class RestoredVmConfigTest(kxharness.SandboxTestCase, unittest.TestCase):
    def test_fifo_as_the_restored_vm_config_ends_with_7(self):
        cluster = VmCluster(self.sb)
        self.addCleanup(cluster.stop)
        work = os.path.join(self.sb.work, "backup")
        r = cluster.backup("vm-1", "arch1", work)
        self.assertEqual(r.returncode, 0, output(r))
        base = os.path.join(self.sb.work, "restore")
        os.makedirs(base)
        args = cluster.restore_args("12", base, os.path.join(work, "arch1.snap"), "last:true")
        r = self.sb.run(args, env={"KX_FAKE_HV_SCENARIO": cluster.hv_scenario, "KXFD_FIFO_MEMBER": "vm.config"},
                        timeout=RUN_BOUND)
        self.assertEqual(r.returncode, 7, output(r))
        # Whichever check meets the FIFO first names the file as no regular file.
        self.assertRegex(r.stderr, r"%s/12\.rest/vm\.config.* is not a regular file" % re.escape(base))
        self.assertEqual(cluster.requests("POST", "/api/v2/volumes/create/"), [])
        self.assertEqual(cluster.requests("POST", "/api/v2/virtual-machines/create/"), [])


class LoggerSettingsTest(kxharness.SandboxTestCase, unittest.TestCase):
    """A settings file that exists and cannot be loaded stays as it is."""

    def setUp(self):
        super().setUp()
        self.sb.write_module_config("http://127.0.0.1:1")
        self.path = self.sb.host_path(LOGGER_CONFIG)

    def check_run(self):
        r = self.sb.run(["-t"], timeout=RUN_BOUND)
        self.assertEqual(r.returncode, 2, output(r))  # nothing answers at the configured address
        return r

    def test_large_file_is_left_whole(self):
        text = ("# settings\n" + "log_level Debug\n" * 131072).encode()
        self.assertGreater(len(text), 2 << 20)
        with open(self.path, "wb") as f:
            f.write(text)
        r = self.check_run()
        self.assertIn("Warning: KxLogStream config file is absent: Can't load file '%s': it is larger than"
                      % LOGGER_CONFIG, r.stderr)
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), text)

    def test_loop_device_behind_the_path_is_not_written(self):
        image = os.path.join(self.sb.work, "loop.img")
        data = os.urandom(256 * 1024)
        with open(image, "wb") as f:
            f.write(data)
        made = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if made.returncode != 0:
            self.skipTest("no loop device here: " + made.stderr.strip())
        device = made.stdout.strip()
        try:
            os.symlink(device, self.path)
            self.check_run()
        finally:
            subprocess.run(["losetup", "-d", device], check=False)
        with open(image, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertTrue(os.path.islink(self.path))

    def test_fifo_with_a_reader_gets_nothing(self):
        os.mkfifo(self.path, 0o600)
        reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            self.check_run()
            try:
                got = os.read(reader, 4096)
            except BlockingIOError:
                got = b""
        finally:
            os.close(reader)
        self.assertEqual(got, b"")

    def test_missing_file_is_written_with_the_defaults(self):
        self.check_run()
        with open(self.path) as f:
            self.assertIn("log_level Info\n", f.read())


class NetworksThatAreNoObjectsTest(kxharness.SandboxTestCase, unittest.TestCase):
    def test_number_among_the_networks_is_skipped(self):
        cluster = VmCluster(self.sb)
        self.addCleanup(cluster.stop)
        db = next(vm for vm in cluster.vair.state.vms if vm["name"] == "db")
        db["config"]["networks"] = [5, {"bridge": "br1", "mac": "52:54:00:00:00:09", "model": "e1000",
                                        "type": "bridge"}]
        work = os.path.join(self.sb.work, "backup")
        r = cluster.backup("vm-2", "arch1", work)
        self.assertEqual(r.returncode, 0, output(r))

        base = os.path.join(self.sb.work, "restore")
        os.makedirs(base)
        r = cluster.restore("12", base, os.path.join(work, "arch1.snap"), "last:true")
        self.assertEqual(r.returncode, 0, output(r))
        created = cluster.requests("POST", "/api/v2/virtual-machines/create/")
        self.assertEqual(len(created), 1)
        body = json.loads(created[0]["body"])
        self.assertEqual(body["network_model"], ["e1000"], created[0]["body"])


class CleanupEntryTest(kxharness.SandboxTestCase, unittest.TestCase):
    def test_cleanup_argument_by_hand_is_an_unknown_option(self):
        self.sb.write_logger_config()
        # Standard input from nothing, and from a pipe (but no result pipe).
        for name, stdin in (("none", {"stdin": subprocess.DEVNULL}), ("pipe", {"input": ""})):
            with self.subTest(stdin=name):
                r = subprocess.run(self.sb.command(["--kx-internal-deployment-cleanup"]), capture_output=True,
                                   text=True, timeout=RUN_BOUND, cwd=self.sb.work, **stdin)
                self.assertEqual(r.returncode, 14, output(r))
                self.assertIn("parse_module_options(int, char**, KxModuleOptions&): ", r.stderr)
                self.assertIn("int main(int, char**): wrong combination of options", r.stderr)

    def test_internal_entries_given_by_hand_with_their_pipes_are_an_ordinary_run(self):
        # The program starts itself, through its running image, as the
        # watcher of the data mover's group ("kx_group_watch" alone on the
        # command line, a pipe at 3) and as the clean-up process of a
        # shutdown (its argument, pipes at 0 and 3). A client that gives the
        # same words and happens to leave pipes open there gets an ordinary
        # run: the name alone is a run without options, the argument an
        # unknown option. Neither waits for the client's pipe, nor ends the
        # client's process group once the pipe closes (the run gets a
        # session of its own here, so the test's group is safe either way).
        self.sb.write_logger_config()
        cases = (("the watcher's name", 'exec 3<&0 0</dev/null; exec -a kx_group_watch "$0"',
                  "Usage: kx_group_watch"),
                 ("the clean-up argument", 'exec 3>&1; exec "$0" --kx-internal-deployment-cleanup',
                  "int main(int, char**): wrong combination of options"))
        for name, script, expected in cases:
            with self.subTest(entry=name):
                read_end, write_end = os.pipe()
                try:
                    proc = subprocess.Popen(self.sb.command(["-c", script, kxharness.INSTALLED_PROGRAM],
                                                            program="/bin/bash"),
                                            stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            text=True, cwd=self.sb.work, env=kxharness.environment(),
                                            start_new_session=True)
                    os.close(read_end)
                    read_end = -1
                    try:
                        out, err = proc.communicate(timeout=kxharness.scaled(30))
                    except subprocess.TimeoutExpired:
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.communicate()
                        self.fail("the run waited for the client's pipe")
                finally:
                    for fd in (read_end, write_end):
                        if fd >= 0:
                            os.close(fd)
                self.assertEqual(proc.returncode, 14, out[-3000:] + err[-3000:])
                self.assertIn(expected, out + err)


class ProgramNameInRotationTest(kxharness.SandboxTestCase, unittest.TestCase):
    def test_program_named_dot_star_keeps_other_logs_copies(self):
        self.sb.write("/opt/korvanex/etc/kx_logger.config",
                      "log_level Info\nlog_file_max_size 0\nlog_file_max_rotate 1\n")
        log_dir = self.sb.host_path("/opt/korvanex/log")
        others = ["kx_module_other.log.2020-1-%dH1-1-1" % day for day in (1, 2, 3)]
        for n, name in enumerate(others):
            with open(os.path.join(log_dir, name), "w") as f:
                f.write("another program's log\n")
            os.utime(os.path.join(log_dir, name), (1600000000 + n, 1600000000 + n))
        with open(os.path.join(log_dir, ".*.log"), "w") as f:
            f.write("an earlier line\n")
        for _ in range(2):
            r = self.sb.run(["-c", 'exec -a ".*" "$0" "$@"', kxharness.INSTALLED_PROGRAM, "--unknown-option"],
                            program="/bin/bash", timeout=RUN_BOUND)
            self.assertEqual(r.returncode, 14, output(r))
        left = sorted(os.listdir(log_dir))
        for name in others:
            self.assertIn(name, left)
        self.assertIn(".*.log", left)


class ProgramNamesOfAnyCharacterInRotationTest(kxharness.SandboxTestCase, unittest.TestCase):
    def test_own_copies_are_pruned_and_others_kept_whatever_the_name(self):
        # Characters that an expression reads as assertions or operators
        # when escaped ("\\<" a word start, "\\`" the start of the text).
        limit = 1
        for program in ("<kx_module_other", "`x", "quote'name", "kx_module_other>"):
            with self.subTest(program=program):
                self.renew_sandbox()
                self.sb.write("/opt/korvanex/etc/kx_logger.config",
                              "log_level Info\nlog_file_max_size 0\nlog_file_max_rotate %d\n" % limit)
                log_dir = self.sb.host_path("/opt/korvanex/log")
                others = ["kx_module_other.log.2020-1-%dH1-1-1" % day for day in (1, 2, 3)]
                own = [program + ".log.2020-1-%dH1-1-1" % day for day in (1, 2, 3)]
                for n, name in enumerate(others + own):
                    with open(os.path.join(log_dir, name), "w") as f:
                        f.write(name + "\n")
                    os.utime(os.path.join(log_dir, name), (1600000000 + n, 1600000000 + n))
                with open(os.path.join(log_dir, program + ".log"), "w") as f:
                    f.write("an earlier line\n")
                r = self.sb.run(["-c", 'exec -a "$1" "$0" --unknown-option', kxharness.INSTALLED_PROGRAM, program],
                                program="/bin/bash", timeout=RUN_BOUND)
                self.assertEqual(r.returncode, 14, output(r))
                left = sorted(os.listdir(log_dir))
                self.assertEqual([n for n in left if n.startswith("kx_module_other.")], others)
                copies = [n for n in left if n.startswith(program + ".log.")]
                self.assertEqual(len(copies), limit, left)
                # The copy kept is the newest: one this run made, never one of
                # the old copies. The run writes two lines; when they fall in
                # different seconds (a busy machine), the second rotates the
                # first away too, and the copy kept holds that first line.
                self.assertNotIn(copies[0], own)
                with open(os.path.join(log_dir, copies[0])) as f:
                    kept = f.read()
                if kept != "an earlier line\n":
                    self.assertIn("unrecognised option '--unknown-option'", kept)
                    self.assertEqual(kept.count("\n"), 1, kept)


class TraceLinesTest(kxharness.SandboxTestCase, unittest.TestCase):
    def test_header_with_carriage_returns_begins_no_line(self):
        from fake_vair import FakeVair

        vair = FakeVair({
            "credentials": {"login": "admin", "password": "pw"},
            "replies": [{"method": "GET", "path": "/api/v2/cluster-fs/",
                         "json": {"status": "success", "data": [{"name": "cluster", "version": "3.7.1"}]},
                         "headers": {"X-Note": "first\rMODULE PID:1\r\rKXFD PID: 2"}}],
        }).start()
        self.addCleanup(vair.stop)
        self.sb.write_logger_config()
        self.sb.write_module_config(vair.url, curl_verbose="yes")
        r = self.sb.run(["-t"], timeout=RUN_BOUND)
        self.assertEqual(r.returncode, 0, output(r))
        self.assertIn("< X-Note: first", r.stderr)
        lines = r.stderr.replace("\r\n", "\n").replace("\r", "\n").split("\n")
        self.assertIn("    MODULE PID:1", lines)
        for line in lines:
            self.assertFalse(line.startswith(("MODULE PID:", "KXFD PID:")), repr(line))


class EsignWithoutLibcryptoFileTest(kxharness.SandboxTestCase, unittest.TestCase):
    """The OpenSSL program that verifies decides which digest names exist,
    whatever file its library has: libcrypto.so.3 is hidden from the
    program, and OpenSSL runs from a copy with its libraries."""

    OPENSSL = "/usr/bin/openssl"
    LIBDIR = "/usr/lib/x86_64-linux-gnu"

    def setUp(self):
        super().setUp()
        if not os.path.exists(os.path.join(self.LIBDIR, "libcrypto.so.3")):
            self.skipTest("no libcrypto.so.3 on this machine to hide")
        w = self.sb.work
        self.sb.write_logger_config()
        self.sb.write_module_config("https://127.0.0.1:1")
        self.sb.write("/opt/korvanex/var/tasks//task_secret_77", "secret\n", mode=0o600)
        kxharness.install_standin(os.path.join(kxharness.STANDINS, "fake_kxfd"),
                                  self.sb.host_path("/opt/korvanex/bin/kxfd"))
        libs = os.path.join(w, "libs")
        os.makedirs(libs)
        for lib in ("libcrypto.so.3", "libssl.so.3"):
            shutil.copy2(os.path.join(self.LIBDIR, lib), libs)
        shutil.copy2(self.OPENSSL, os.path.join(w, "openssl.real"))
        wrapper = os.path.join(w, "openssl.wrapper")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' % (libs, os.path.join(w, "openssl.real")))
        self.sb.add_fakebin("openssl", wrapper)
        self.key = os.path.join(w, "priv.pem")
        self.pub = os.path.join(w, "pub.pem")
        subprocess.run([self.OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                        self.key], check=True, capture_output=True)
        subprocess.run([self.OPENSSL, "pkey", "-in", self.key, "-pubout", "-out", self.pub], check=True,
                       capture_output=True)

    def sign_hex(self, path):
        return subprocess.run([self.OPENSSL, "dgst", "-sha256", "-sign", self.key, path], check=True,
                              capture_output=True).stdout.hex()

    def test_valid_signature_is_trusted(self):
        w = self.sb.work
        archive = os.path.join(w, "store", "a1.kxfd")
        os.makedirs(os.path.dirname(archive))
        with open(archive, "wb") as f:
            f.write(b"archive bytes")
        meta = os.path.join(w, "a1.meta")
        with open(meta, "wb") as f:
            f.write(b'{"archive": "a1"}')
        esign = json.dumps({"archive_name": "local-directory:1@" + archive, "archive_sign": self.sign_hex(archive),
                            "snapshot_sign": self.sign_hex(meta)})
        # The library file is covered inside the sandbox only (a bind mount
        # in its private mount namespace), then the program runs.
        hide = 'mount --bind /dev/null "$1" && shift && exec "$@"'
        r = self.sb.run(["-c", hide, "sh", os.path.join(self.LIBDIR, "libcrypto.so.3"), kxharness.INSTALLED_PROGRAM,
                         "--verify_in_client_defined_storage", "-T", "77", "-k", self.pub, "--sign_hash", "sha256",
                         "--esign", esign, "-M", meta],
                        program="/bin/sh", env={"KXFD_VERIFY": "valid"}, timeout=RUN_BOUND)
        self.assertEqual(r.returncode, 0, output(r))
        lines = [l for l in r.stdout.splitlines() if l.startswith("VERIFICATION RESULT:")]
        self.assertEqual(lines, ["VERIFICATION RESULT:Trusted"], output(r))
        self.assertNotIn("libcrypto", r.stderr)
