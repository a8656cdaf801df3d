"""Client-defined storages of a task, run in the sandbox: the task-secret and
methods files, the refusal of a task whose storages the module cannot use,
the deletion request and its exit codes."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standins"))

import kxharness  # noqa: E402
import methods_file  # noqa: E402

TASKS = "/opt/korvanex/var/tasks/"
SECRET = "task secret of seventy-seven, longer than the thirty-two key bytes"
# A storage record whose method carries access settings: never to be shown.
S3_RECORD = '{"id":9,"method":{"s3":{"bucket":"b1","secret_key":"AKIA-DO-NOT-SHOW"}}}'
LOCAL_RECORD = '{"id":5,"method":{"local-directory":"/tmp"}}'
MAIN_ERROR = "int main(int, char**): wrong combination of options"
PREPARE_ERROR = "can't prepare the module to work with client defined storage"
LOAD_ERROR = "Can't load cliend defined storages info"


class StoragesTest(kxharness.SandboxTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.sb.write_logger_config(level="Debug")
        self.sb.write_module_config("https://127.0.0.1:1")

    def write_task(self, task_id="77", secret=SECRET, records=None, key=None):
        """The client's files of a task; `key` encrypts with another secret."""
        if secret is not None:
            self.sb.write(TASKS + "/task_secret_" + task_id, secret + "\n", mode=0o600)
        if records is not None:
            text = "\n".join(records) + "\n"
            self.sb.write(TASKS + task_id + ".client_defined_storages",
                          methods_file.methods_file_bytes(key or secret, text), mode=0o600)

    def run_module(self, args):
        r = self.sb.run(args)
        log = self.sb.log()
        return r, log

    def test_task_with_storages_is_refused_in_init_for_every_storage_operation(self):
        self.write_task(records=[LOCAL_RECORD, "", S3_RECORD])
        work = self.sb.work
        operations = [
            ["-b", "vm-1", "-d", work, "-n", "a1", "-m", "ms", "-T", "77"],
            ["-r", "1234", "-d", work, "-m", "ms", "-T", "77"],
            ["--delete_from_client_defined_storage", '{"a":"local-directory:5@x"}', "-T", "77"],
            ["--verify_in_client_defined_storage", "-T", "77", "--esign", "{}"],
        ]
        for args in operations:
            with self.subTest(args=args[0]):
                r, log = self.run_module(args)
                self.assertEqual(r.returncode, 14, r.stdout + r.stderr)
                self.assertIn(PREPARE_ERROR, r.stderr)
                self.assertIn(MAIN_ERROR, r.stderr)
                self.assertIn("The module doesn't support client defined storage type: 1", log)
                self.assertIn("CLient defined methods of access to the storage: 2", log)
                self.assertNotIn("MODULE PID:", r.stdout)
                for text in (r.stdout, r.stderr, log):
                    self.assertNotIn("AKIA-DO-NOT-SHOW", text)
                    self.assertNotIn(SECRET, text)

    def test_loading_outcomes(self):
        # (files of task 77, task id, exit code, piece of standard error or None)
        delete = ["--delete_from_client_defined_storage", '{"a":"local-directory:5@arch1"}', "-T"]
        cases = [
            ("no methods file", dict(records=None), "77", 0, None),
            ("records under another secret", dict(records=[LOCAL_RECORD], key="another secret"), "77", 0,
             "split_client_defined_storage_record"),
            ("no task-secret file", dict(secret=None), "77", 14,
             "task secret file doesn't exist: /opt/korvanex/var/tasks//task_secret_77"),
            ("empty secret", dict(secret="", records=None), "77", 0, "task secret is empty"),
            ("task id with a path", dict(records=None), "../tasks/77", 14, "task id is not a single path component"),
        ]
        for name, files, task_id, code, err in cases:
            with self.subTest(name):
                self.reset_task_files()
                self.write_task(**files)
                r, log = self.run_module(delete + [task_id])
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                if err is not None:
                    self.assertIn(err, r.stderr)
                if code == 0:
                    self.assertIn("The module doesn't support deletion from client defined storage", log)
                    self.assertIn("Type: 1 5@arch1", log)
                else:
                    self.assertIn(LOAD_ERROR, r.stderr)

    def test_deletion_request_exit_codes(self):
        self.write_task(records=None)
        cases = [
            ('{"a":"local-directory:5@arch1","b":"s3/9@arch2","c":"nfs:1@x"}', 0,
             ["Type: 1 5@arch1", "Type: 2 9@arch2", "wrong client defined storage type here: nfs:1@x"]),
            ("{}", 0, ["Type: 3 "]),
            ("", 14, ["Empty json content"]),
            ('["local-directory:5@a"]', 12, ["json value is not an object", "can't parse json"]),
            ("{broken", 12, ["can't parse json"]),
        ]
        for text, code, pieces in cases:
            with self.subTest(json=text):
                r, log = self.run_module(["--delete_from_client_defined_storage", text, "-T", "77"])
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                for piece in pieces:
                    self.assertIn(piece, log)

    def test_deletion_unpacks_the_snapshot_file_into_a_private_directory(self):
        # The operation takes no -d: the container goes into a directory of
        # the run under the tasks directory, which is removed afterwards.
        self.write_task(records=None)
        src = os.path.join(self.sb.work, "src")
        os.makedirs(src)
        with open(os.path.join(src, "arch1.meta"), "w") as f:
            f.write("{}")
        # (name, container bytes or None for a real one, exit code, log pieces)
        cases = [
            ("valid container", None, 0, ["Type: 1 5@arch1", "Removing obsolete snapshot file: "]),
            ("damaged container", b"not a tar file", 2, ["Unable to unpack snapshot file: "]),
        ]
        for name, data, code, pieces in cases:
            with self.subTest(name):
                container = os.path.join(self.sb.work, "arch1.snap")
                if data is None:
                    subprocess.run(["tar", "czf", container, "-C", src, "."], check=True)
                else:
                    with open(container, "wb") as f:
                        f.write(data)
                r, log = self.run_module(["--delete_from_client_defined_storage", '{"a":"local-directory:5@arch1"}',
                                          "-T", "77", "-M", container])
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                for piece in pieces:
                    self.assertIn(piece, log)
                self.assertEqual(os.path.exists(container), code != 0)
                self.assertEqual(os.listdir(self.sb.host_path(TASKS)), ["task_secret_77"])
                if os.path.exists(container):
                    os.remove(container)
                os.remove(self.sb.host_path(kxharness.LOG_FILE))

    def test_need_esign_answer_does_not_load_storages(self):
        self.write_task(records=[LOCAL_RECORD])
        r, log = self.run_module(["--need_esign", "--verify_in_client_defined_storage", "-T", "77"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("Check method of access to client defined storage", log)

    def reset_task_files(self):
        """Forgets the task files and the log of an earlier case."""
        for name in os.listdir(self.sb.host_path(TASKS)):
            os.remove(os.path.join(self.sb.host_path(TASKS), name))
        if self.sb.exists(kxharness.LOG_FILE):
            os.remove(self.sb.host_path(kxharness.LOG_FILE))


if __name__ == "__main__":
    unittest.main()
