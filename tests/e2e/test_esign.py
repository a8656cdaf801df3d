"""E-signature verification of a backup in a client-defined storage, run in
the sandbox with the real OpenSSL (keys made here) for the snapshot file and
the fake data mover's verify mode for the archive."""
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kxharness  # noqa: E402

OPENSSL = "/usr/bin/openssl"
KXFD = "/opt/korvanex/bin/kxfd"
ARCHIVE_SIGN = "/opt/korvanex/var/tasks/task_77.archive.sign"
SNAPSHOT_SIGN = "/opt/korvanex/var/tasks/task_77.snapshot.sign"
TRUSTED = "VERIFICATION RESULT:Trusted"
WRONG = "VERIFICATION RESULT:Wrong status"


def result_lines(stdout):
    """The result lines among the log lines that also reach standard output."""
    return [line for line in stdout.splitlines() if line.startswith("VERIFICATION RESULT:")]


class EsignTest(kxharness.SandboxTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.sb.write_logger_config(level="Debug")
        self.sb.write_module_config("https://127.0.0.1:1")
        # The client's task secret; the task has no client-defined storages file.
        self.sb.write("/opt/korvanex/var/tasks//task_secret_77", "secret\n", mode=0o600)
        kxharness.install_standin(os.path.join(kxharness.STANDINS, "fake_kxfd"), self.sb.host_path(KXFD))
        w = self.sb.work
        self.key = os.path.join(w, "priv.pem")
        self.pub = os.path.join(w, "pub.pem")
        self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", self.key)
        self.openssl("pkey", "-in", self.key, "-pubout", "-out", self.pub)
        self.archive = os.path.join(w, "store", "a1.kxfd")
        os.makedirs(os.path.dirname(self.archive))
        with open(self.archive, "wb") as f:
            f.write(b"archive bytes")

    def openssl(self, *args):
        subprocess.run([OPENSSL] + list(args), check=True, capture_output=True)

    def sign_hex(self, path, digest="sha256"):
        out = subprocess.run([OPENSSL, "dgst", "-" + digest, "-sign", self.key, path], check=True,
                             capture_output=True).stdout
        return out.hex()

    def esign(self, snapshot, **overrides):
        body = {"archive_name": "local-directory:1@" + self.archive,
                "archive_sign": self.sign_hex(self.archive),
                "snapshot_sign": self.sign_hex(snapshot)}
        body.update(overrides)
        return json.dumps({k: v for k, v in body.items() if v is not None})

    def verify(self, esign, meta_file, verify_env="valid", sign_hash="sha256", task_id="77"):
        args = ["--verify_in_client_defined_storage"] + (["-T", task_id] if task_id is not None else []) + [
            "-k", self.pub, "--sign_hash", sign_hash, "--esign", esign, "-M", meta_file]
        env = {"KXFD_VERIFY": verify_env} if verify_env else {"KXFD_VERIFY": "no"}
        return self.sb.run(args, env=env)

    def kxfd_calls(self):
        return [e["argv"] for e in kxharness.read_records(self.sb.host_path("/opt/korvanex/bin/kxfd.calls"))]

    def write_meta(self, text=b'{"archive": "a1"}'):
        path = os.path.join(self.sb.work, "a1.meta")
        with open(path, "wb") as f:
            f.write(text)
        return path

    def write_other(self):
        """A snapshot file of other bytes, whose signature matches no other file."""
        path = os.path.join(self.sb.work, "other.meta")
        with open(path, "wb") as f:
            f.write(b"another snapshot")
        return path

    def test_result_line_by_case(self):
        meta = self.write_meta()
        other = self.write_other()
        # (name, esign overrides, data-mover verdict, digest, expected line)
        cases = [
            ("both signatures hold", {}, "valid", "sha256", TRUSTED),
            ("archive signature refused by the data mover", {}, None, "sha256", WRONG),
            ("snapshot signed over other bytes", {"snapshot_sign": self.sign_hex(other)}, "valid", "sha256", WRONG),
            ("no snapshot signature", {"snapshot_sign": None}, "valid", "sha256", WRONG),
            ("other digest", {}, "valid", "sha512", WRONG),
            ("digest named by its OID", {}, "valid", "2.16.840.1.101.3.4.2.1", TRUSTED),
            ("odd digit and a non-hex pair are dropped", {"snapshot_sign": self.sign_hex(meta) + "zz7"}, "valid",
             "sha256", TRUSTED),
        ]
        for name, overrides, verdict, digest, line in cases:
            with self.subTest(name):
                r = self.verify(self.esign(meta, **overrides), meta, verdict, digest)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(result_lines(r.stdout), [line])
                self.assertFalse(self.sb.exists(ARCHIVE_SIGN))
                self.assertFalse(self.sb.exists(SNAPSHOT_SIGN))
        # The data mover was asked about the archive the client named.
        self.assertEqual(self.kxfd_calls()[0],
                         ["-n", self.archive, "-g", ARCHIVE_SIGN, "--verify", "--public-key", self.pub])

    def make_container(self, name, files):
        """A snapshot container (gzip tar) holding `files` (name -> bytes)."""
        src = os.path.join(self.sb.work, name + ".src")
        os.makedirs(src)
        for file_name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, file_name)), exist_ok=True)
            with open(os.path.join(src, file_name), "wb") as f:
                f.write(data)
        path = os.path.join(self.sb.work, name + ".snap")
        subprocess.run(["tar", "czf", path, "-C", src, "."], check=True)
        return path

    def test_snapshot_container_is_checked_as_named(self):
        other = os.path.join(self.sb.work, "other.bin")
        with open(other, "wb") as f:
            f.write(b"other bytes")
        # (name, container files, sign the container itself, exit code, result lines, error text)
        cases = [
            ("valid signature of the container", {"a1.meta": b"meta"}, True, 0, [TRUSTED], None),
            ("signature of other bytes", {"a1.meta": b"meta"}, False, 0, [WRONG], None),
            ("container without a meta file", {"sub/a1.meta": b"meta"}, True, 2, [],
             "Snapshot doesn't contain any metafile!"),
        ]
        for i, (name, files, own_signature, code, lines, err) in enumerate(cases):
            with self.subTest(name):
                container = self.make_container("c%d" % i, files)
                esign = self.esign(container if own_signature else other)
                r = self.verify(esign, container)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual(result_lines(r.stdout), lines)
                if err:
                    self.assertIn(err, r.stderr)
                    self.assertIn('Unable to unpack snapshot file: "%s".' % container, r.stderr)
                # The container goes only after it was checked; nothing is
                # left in the tasks directory but the task secret.
                self.assertEqual(os.path.exists(container), code != 0)
                self.assertEqual(os.listdir(self.sb.host_path("/opt/korvanex/var/tasks")), ["task_secret_77"])

    def test_sigterm_during_the_check_removes_the_unpacking_directory(self):
        container = self.make_container("c", {"a1.meta": b"meta"})
        ready = os.path.join(self.sb.work, "kxfd-ready")
        args = ["--verify_in_client_defined_storage", "-T", "77", "-k", self.pub, "--sign_hash", "sha256",
                "--esign", self.esign(container), "-M", container]
        proc = self.sb.popen(args, env={"KXFD_VERIFY": "valid", "KXFD_READY_FILE": ready,
                                        "KXFD_WAIT_FILE": ready + ".never"})
        tasks = self.sb.host_path("/opt/korvanex/var/tasks")
        try:
            kxharness.wait_while_running(proc, lambda: os.path.exists(ready),
                                         "the program ended before the data mover ran")
            # The container is unpacked in a directory of the run by now.
            self.assertTrue([n for n in os.listdir(tasks) if n.startswith("kx_unpack.")])
        finally:
            r = kxharness.signal_and_collect(proc)
        self.assertEqual(r.returncode, 17, r.stdout + r.stderr)
        self.assertEqual([n for n in os.listdir(tasks) if n.startswith("kx_unpack.")], [])

    def test_two_verifications_under_one_task_id_at_once(self):
        # Two backups, each with its archive and snapshot file, verified
        # under one task id (or none): the first run is held in the data
        # mover's check while the second one starts. The second waits for
        # the first, or is turned away as busy; neither misreads the other's
        # signatures or removes its files.
        other_archive = os.path.join(self.sb.work, "store", "b1.kxfd")
        with open(other_archive, "wb") as f:
            f.write(b"other archive bytes")
        tasks = self.sb.host_path("/opt/korvanex/var/tasks")
        rounds = [("77", "meta file"), (None, "meta file"), ("77", "container"), (None, "container")]
        for n, (task_id, kind) in enumerate(rounds):
            with self.subTest(task_id=task_id, snapshot=kind):
                snapshots = []
                for k in range(2):
                    name = "r%d-%d" % (n, k)
                    if kind == "container":
                        snapshots.append(self.make_container(name, {"a1.meta": name.encode()}))
                    else:
                        snapshots.append(os.path.join(self.sb.work, name + ".meta"))
                        with open(snapshots[-1], "wb") as f:
                            f.write(name.encode())
                esigns = [self.esign(snapshots[0]),
                          self.esign(snapshots[1], archive_name="local-directory:1@" + other_archive,
                                     archive_sign=self.sign_hex(other_archive))]

                def args(k):
                    return ["--verify_in_client_defined_storage"] + (["-T", task_id] if task_id else []) + [
                        "-k", self.pub, "--sign_hash", "sha256", "--esign", esigns[k], "-M", snapshots[k]]

                ready = os.path.join(self.sb.work, "ready-%d" % n)
                go = os.path.join(self.sb.work, "go-%d" % n)
                first = self.sb.popen(args(0), env={"KXFD_VERIFY": "valid", "KXFD_READY_FILE": ready,
                                                    "KXFD_WAIT_FILE": go})
                self.addCleanup(kxharness.drain_and_kill, first)
                kxharness.wait_while_running(first, lambda: os.path.exists(ready),
                                             "the first verification ended before its check")
                logged = len(self.sb.log())
                second = self.sb.popen(args(1), env={"KXFD_VERIFY": "valid"})
                self.addCleanup(kxharness.drain_and_kill, second)
                kxharness.wait_until(None, lambda: second.poll() is not None or
                                     "waiting for it" in self.sb.log()[logged:],
                                     "the second verification neither ended nor waited")
                open(go, "w").close()
                r1 = kxharness.collect(first)
                r2 = kxharness.collect(second)
                self.assertEqual(r1.returncode, 0, r1.stdout + r1.stderr)
                self.assertEqual(result_lines(r1.stdout), [TRUSTED])
                if r2.returncode == 2:
                    self.assertIn("busy", r2.stderr)
                    self.assertEqual(result_lines(r2.stdout), [])
                else:
                    self.assertEqual(r2.returncode, 0, r2.stdout + r2.stderr)
                    self.assertEqual(result_lines(r2.stdout), [TRUSTED])
                self.assertEqual(os.listdir(tasks), ["task_secret_77"])

    def test_public_key_that_is_no_file_to_read_ends_the_run_at_once(self):
        # OpenSSL would wait for a writer of a FIFO until a signal ends the
        # run, read /dev/zero or a sparse file for minutes, and find no key
        # in a directory.
        meta = self.write_meta()
        fifo = os.path.join(self.sb.work, "key.fifo")
        os.mkfifo(fifo)
        sparse = os.path.join(self.sb.work, "sparse.pem")
        with open(sparse, "wb") as f:
            f.truncate(2 << 30)
        directory = os.path.join(self.sb.work, "keys")
        os.mkdir(directory)
        cases = [(fifo, "it is not a regular file"), ("/dev/zero", "it is not a regular file"),
                 (directory, "it is not a regular file"), (sparse, "it is larger than 1048576 bytes")]
        for key, why in cases:
            with self.subTest(key=key):
                r = self.sb.run(["--verify_in_client_defined_storage", "-T", "77", "-k", key, "--sign_hash",
                                 "sha256", "--esign", self.esign(meta), "-M", meta], timeout=30,
                                env={"KXFD_VERIFY": "valid"})
                self.assertEqual(r.returncode, 12, r.stdout + r.stderr)
                self.assertIn('the key file (-k) "%s" is not used: %s' % (key, why), r.stderr)
                self.assertEqual(result_lines(r.stdout), [])
                self.assertEqual(os.listdir(self.sb.host_path("/opt/korvanex/var/tasks")), ["task_secret_77"])
        self.assertEqual(self.kxfd_calls(), [])

    def test_refused_requests_end_with_twelve_and_no_result_line(self):
        meta = self.write_meta()
        cases = [
            ("default storage", self.esign(meta, archive_name="default:1@x"), "sha256",
             "unsupported client defined storage here: default:1@x"),
            ("s3 storage", self.esign(meta, archive_name="s3:1@x"), "sha256",
             "unsupported client defined storage here: s3:1@x"),
            ("not json", "{broken", "sha256", "can't parse json: {broken"),
        ]
        for name, esign, digest, err in cases:
            with self.subTest(name):
                r = self.verify(esign, meta, sign_hash=digest)
                self.assertEqual(r.returncode, 12, r.stdout + r.stderr)
                self.assertEqual(result_lines(r.stdout), [])
                self.assertIn(err, r.stderr)
                self.assertFalse(self.sb.exists(ARCHIVE_SIGN))
        self.assertEqual(self.kxfd_calls(), [])

    def test_without_a_task_id_the_signature_files_are_named_task_(self):
        meta = self.write_meta()
        r = self.verify(self.esign(meta), meta, sign_hash="2.16.840.1.101.3.4.2.1", task_id=None)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(result_lines(r.stdout), [TRUSTED])
        tasks = "/opt/korvanex/var/tasks/"
        self.assertEqual(self.kxfd_calls(), [["-n", self.archive, "-g", tasks + "task_.archive.sign", "--verify",
                                              "--public-key", self.pub]])
        self.assertIn("Create e-sign " + tasks + "task_.snapshot.sign", r.stdout)
        self.assertEqual(os.listdir(self.sb.host_path(tasks)), ["task_secret_77"])

    def test_hostile_digest_names_and_task_ids_run_no_injected_command(self):
        meta = self.write_meta()
        # Each would create the file "injected" in the program's working
        # directory if the shell ran it.
        marker = os.path.join(self.sb.work, "injected")
        payloads = ["$(touch injected)", "'$(touch injected)'", "`touch injected`", "'; touch injected; '",
                    '"; touch injected; "', " && touch injected"]
        tasks = self.sb.host_path("/opt/korvanex/var/tasks")
        for payload in payloads:
            with self.subTest(digest=payload):
                # OpenSSL is asked for a digest of that whole name, which it
                # does not know: the snapshot check fails, nothing else runs.
                r = self.verify(self.esign(meta), meta, sign_hash="sha256" + payload)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(result_lines(r.stdout), [WRONG])
                self.assertFalse(os.path.exists(marker))
            with self.subTest(task_id=payload):
                task_id = "7 " + payload
                self.sb.write("/opt/korvanex/var/tasks/task_secret_" + task_id, "secret\n", mode=0o600)
                r = self.verify(self.esign(meta), meta, task_id=task_id)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(result_lines(r.stdout), [TRUSTED])
                self.assertFalse(os.path.exists(marker))
                self.assertEqual(self.kxfd_calls()[-1][3], "/opt/korvanex/var/tasks/task_%s.archive.sign" % task_id)
                os.remove(os.path.join(tasks, "task_secret_" + task_id))
                self.assertEqual(os.listdir(tasks), ["task_secret_77"])

    def build_marker_library(self, marker):
        """A shared library that creates `marker` when it is loaded."""
        src = os.path.join(self.sb.work, "marker.c")
        lib = os.path.join(self.sb.work, "marker.so")
        with open(src, "w") as f:
            f.write('#include <stdio.h>\n__attribute__((constructor)) static void loaded(void)'
                    ' { FILE* f = fopen("%s", "w"); if (f) fclose(f); }\n' % marker)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", lib, src], check=True)
        return lib

    def test_digest_names_and_paths_reach_openssl_only_as_what_they_are(self):
        meta = self.write_meta()
        other = self.write_other()
        loaded = os.path.join(self.sb.work, "library-loaded")
        lib = self.build_marker_library(loaded)
        written = os.path.join(self.sb.work, "written-by-openssl")
        before = sorted(os.listdir(self.sb.work))
        # Each is one of OpenSSL's options or no digest at all; the snapshot
        # signature does not match, so "list" or "help" exiting with 0 would
        # show as a trusted backup.
        hostile = ["engine=" + lib, "out=" + written, "writerand=" + written, "list", "help", "-sha256",
                   "-list", "=sha256", "sha256=x", "nosuchdigest"]
        for digest in hostile:
            with self.subTest(digest=digest):
                r = self.verify(self.esign(meta, snapshot_sign=self.sign_hex(other)), meta, sign_hash=digest)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertFalse(os.path.exists(loaded), "OpenSSL loaded the library")
                self.assertEqual(sorted(os.listdir(self.sb.work)), before)
                self.assertEqual(result_lines(r.stdout), [WRONG])
                self.assertTrue('OpenSSL knows no digest named "%s"' % digest in self.sb.read(kxharness.LOG_FILE),
                                "no Warning")
        # Names, aliases and OIDs that OpenSSL knows still verify.
        for digest in ("SHA256", "sha256", "2.16.840.1.101.3.4.2.1"):
            with self.subTest(digest=digest):
                esign = self.esign(meta)
                r = self.verify(esign, meta, sign_hash=digest)
                self.assertEqual(result_lines(r.stdout), [TRUSTED], r.stdout + r.stderr)
                with open(meta, "ab") as f:
                    f.write(b"changed")
                r = self.verify(esign, meta, sign_hash=digest)
                self.assertEqual(result_lines(r.stdout), [WRONG], r.stdout + r.stderr)
                meta = self.write_meta()
        # A snapshot file whose relative path begins with a dash is a file.
        written = os.path.join(self.sb.work, "written.meta")
        dashed = "-out=" + os.path.basename(written)
        with open(os.path.join(self.sb.work, dashed), "wb") as f:
            f.write(b"dashed snapshot")
        esign = self.esign(os.path.join(self.sb.work, dashed))
        r = self.sb.run(["--verify_in_client_defined_storage", "-T", "77", "-k", self.pub, "--sign_hash", "sha256",
                         "--esign", esign, "-M" + dashed], env={"KXFD_VERIFY": "valid"})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(result_lines(r.stdout), [TRUSTED])
        self.assertFalse(os.path.exists(written))
        self.assertEqual(os.listdir(self.sb.host_path("/opt/korvanex/var/tasks")), ["task_secret_77"])

    def test_openssl_must_say_verified_ok(self):
        # An OpenSSL that ends with 0 but never says "Verified OK".
        silent = os.path.join(self.sb.work, "openssl")
        with open(silent, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        self.sb.add_fakebin("openssl", silent)
        meta = self.write_meta()
        r = self.verify(self.esign(meta), meta)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(result_lines(r.stdout), [WRONG])

    def test_digest_list_without_indentation_is_read(self):
        # OpenSSL before version 3 lists one digest a line, unindented.
        real = os.path.join(self.sb.work, "openssl.real")
        shutil.copy2(OPENSSL, real)
        wrapper = os.path.join(self.sb.work, "openssl")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nif [ "$1 $2" = "list -digest-algorithms" ]; then\n'
                    '  printf "MD5\\nRSA-SHA256 => SHA256\\nSHA256\\nSHA512\\n"; exit 0\nfi\n'
                    'exec %s "$@"\n' % real)
        os.chmod(wrapper, 0o755)
        self.sb.add_fakebin("openssl", wrapper)
        meta = self.write_meta()
        for digest in ("sha256", "SHA256"):
            with self.subTest(digest=digest):
                r = self.verify(self.esign(meta), meta, sign_hash=digest)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(result_lines(r.stdout), [TRUSTED], r.stdout + r.stderr)
        r = self.verify(self.esign(meta), meta, sign_hash="sha3-256")
        self.assertEqual(result_lines(r.stdout), [WRONG], r.stdout + r.stderr)

    def test_signature_file_is_never_written_through_a_link_or_over_anothers_file(self):
        meta = self.write_meta()
        victim = os.path.join(self.sb.work, "victim")
        tasks = self.sb.host_path("/opt/korvanex/var/tasks")

        def symlink(path):
            os.symlink(victim, path)

        def hard_link(path):
            os.link(victim, path)

        def others_file(path):
            with open(path, "w") as f:
                f.write("another user's file\n")
            os.chown(path, 12345, 12345)

        for name, plant in (("symbolic link", symlink), ("hard link", hard_link), ("another user's", others_file)):
            for sign_file in (ARCHIVE_SIGN, SNAPSHOT_SIGN):
                with self.subTest(name, sign_file=sign_file):
                    with open(victim, "w") as f:
                        f.write("precious\n")
                    path = self.sb.host_path(sign_file)
                    plant(path)
                    planted = os.lstat(path)
                    planted_text = open(path).read()
                    r = self.verify(self.esign(meta), meta)
                    self.assertEqual(r.returncode, 12, r.stdout + r.stderr)
                    self.assertEqual(result_lines(r.stdout), [])
                    self.assertIn("can't create: " + sign_file, r.stderr)
                    with open(victim) as f:
                        self.assertEqual(f.read(), "precious\n")
                    # What stood there stays; nothing of this run is left.
                    self.assertEqual(os.lstat(path).st_ino, planted.st_ino)
                    self.assertEqual(open(path).read(), planted_text)
                    self.assertEqual(sorted(os.listdir(tasks)), sorted(["task_secret_77", os.path.basename(path)]))
                    os.remove(path)

    def test_task_ids_that_leave_the_tasks_directory_are_refused(self):
        meta = self.write_meta()
        # The task's storages are read before the verification, so the
        # refusal comes from there, with its exit code.
        for task_id in ("..", "../77", "7\n8"):
            with self.subTest(task_id=task_id):
                r = self.verify(self.esign(meta), meta, task_id=task_id)
                self.assertEqual(r.returncode, 14, r.stdout + r.stderr)
                self.assertEqual(result_lines(r.stdout), [])
                self.assertIn("task id is not a single path component", r.stderr)
        self.assertEqual(self.kxfd_calls(), [])


if __name__ == "__main__":
    unittest.main()
