"""The README's sample module configuration, copied as a user copies it: with
its URL replaced by the stand-in vAIR's, the client check passes against the
stand-in, and every line is read as the README says."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import kxharness  # noqa: E402
from fake_vair import FakeVair  # noqa: E402

README = os.path.join(kxharness.SOURCE_DIR, "README.md")
SETTINGS = ("url", "username", "password", "timeout", "local_backup_admin", "ardfs_mount_point",
            "pool_type", "pool_name", "curl_verbose", "ignore_destination_directory")


def readme_sample_configuration():
    """The README's indented block that holds a "url" line, as file text."""
    with open(README) as f:
        text = f.read()
    blocks, block = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block:
            blocks.append(block)
            block = []
    samples = [b for b in blocks if any(re.match(r"url\s", line) for line in b)]
    if len(samples) != 1:
        raise AssertionError("README.md has %d sample configurations with a url line" % len(samples))
    return "\n".join(samples[0]) + "\n"


def setting(text, key):
    """The value of the last line of `key`, as the program reads it."""
    value = None
    for line in text.splitlines():
        line = " ".join(line.replace("\t", " ").split())
        if line.startswith(key + " "):
            value = line[len(key) + 1:]
    return value


class ReadmeSampleConfigurationTest(kxharness.SandboxTestCase, unittest.TestCase):
    def check_client(self, text):
        """Runs -t with `text` as the module configuration, its URL replaced
        by that of a stand-in that accepts the sample's own credentials."""
        vair = FakeVair({"credentials": {"login": setting(text, "username"),
                                         "password": setting(text, "password")}}).start()
        self.addCleanup(vair.stop)
        # As a user does: the address is replaced, the rest of the line stays.
        text, count = re.subn(r"(?m)^(\s*url\s+)\S+", r"\g<1>" + vair.url, text)
        self.assertEqual(count, 1, text)
        self.sb.write_logger_config()
        self.sb.write(kxharness.MODULE_CONFIG, text, mode=0o600)
        r = self.sb.run(["-t"])
        log = self.sb.log()
        return r, log

    def test_sample_passes_the_client_check(self):
        sample = readme_sample_configuration()
        for key in ("url", "username", "password", "local_backup_admin", "ardfs_mount_point"):
            self.assertIsNotNone(setting(sample, key), "README's sample has no %s line" % key)
        r, log = self.check_client(sample)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + log)
        self.assertIn("Aerodisk cluster: 3.7.1", r.stdout.splitlines())
        self.assertEqual(r.stderr, "")
        self.assertNotIn("wrong definition", log)
        # A comment after a value would become part of it.
        for key in SETTINGS:
            self.assertNotIn("#", setting(sample, key) or "", key)

    def test_commented_settings_are_valid_when_uncommented(self):
        # The sample shows optional settings as comments; removing the "#"
        # must give lines that the program reads, not a wrong definition.
        sample = readme_sample_configuration()
        pattern = r"(?m)^(\s*)#\s*((?:%s)\s)" % "|".join(SETTINGS)
        uncommented, count = re.subn(pattern, r"\1\2", sample)
        self.assertGreater(count, 0, "README's sample shows no optional setting")
        for key in SETTINGS:
            self.assertNotIn("#", setting(uncommented, key) or "", key)
        r, log = self.check_client(uncommented)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + log)
        self.assertNotIn("wrong definition", log)


if __name__ == "__main__":
    unittest.main()
