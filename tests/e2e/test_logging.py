"""The program's log file and the logger's settings file in real runs.

Each run uses an unknown option, which the program reports as two Error
lines (log file and standard error) before it exits with code 14.
"""
import collections
import os
import re
import subprocess
import unittest

import kxharness
from kxharness import LOG_FILE, LOGGER_CONFIG, scaled

DEFAULT_SETTINGS = (
    "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
    "log_level Info\n"
    "#Maximum size of log file in Mb\n"
    "log_file_max_size 1\n"
    "#Number of stored log file rotations, log file itself is not included\n"
    "log_file_max_rotate 10\n")

STAMP = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] "
ERROR_LINE = re.compile(STAMP + r"\x1b\[1;31mError: .* \x1b\[0m\n")
COPY_NAME = re.compile(re.escape(os.path.basename(LOG_FILE)) + r"\.\d+-\d+-\d+H\d+-\d+-\d+$")
MIB = 1048576
STAMP_PREFIX = re.compile(r"^\[[^\]]*\] ")


class LoggingTest(kxharness.SandboxTestCase, unittest.TestCase):
    def run_failing(self):
        result = self.sb.run(["--bogus"])
        self.assertEqual(result.returncode, 14, result.stderr)
        return result

    def log_dir(self):
        return os.path.dirname(self.sb.host_path(LOG_FILE))

    def copies(self):
        return sorted(n for n in os.listdir(self.log_dir()) if COPY_NAME.match(n))

    def assert_only_error_lines(self, text):
        self.assertTrue(text)
        rest = ERROR_LINE.sub("", text)
        self.assertEqual(rest, "", text)

    def test_missing_or_incomplete_settings_are_replaced_by_defaults(self):
        absent_file = ("Warning: KxLogStream config file is absent: Can't open file '%s'\n"
                       % LOGGER_CONFIG)
        absent_key = "Warning: KxLogStream config variable is absent: log_file_max_rotate\n"
        cases = [
            (None, absent_file),
            ("log_level Debug\nlog_file_max_size 3\n", absent_key),
        ]
        for settings, warning in cases:
            with self.subTest(settings=settings):
                if settings is None:
                    if self.sb.exists(LOGGER_CONFIG):
                        os.remove(self.sb.host_path(LOGGER_CONFIG))
                else:
                    self.sb.write(LOGGER_CONFIG, settings)
                result = self.run_failing()
                self.assertTrue(result.stderr.startswith(warning), result.stderr)
                self.assert_only_error_lines(result.stderr[len(warning):])
                self.assertEqual(self.sb.read(LOGGER_CONFIG), DEFAULT_SETTINGS)

    def test_valid_settings_are_kept_and_applied(self):
        cases = [
            # (level, errors written)
            ("Info", True),
            ("debug", True),     # not a level name: Info
            ("FuncAll", False),  # a mask without the Error bit
        ]
        for level, written in cases:
            with self.subTest(level=level):
                settings = "log_level %s\nlog_file_max_size 1\nlog_file_max_rotate 10\n" % level
                self.sb.write(LOGGER_CONFIG, settings)
                if self.sb.exists(LOG_FILE):
                    os.remove(self.sb.host_path(LOG_FILE))
                result = self.run_failing()
                self.assertEqual(self.sb.read(LOGGER_CONFIG), settings)
                if written:
                    self.assert_only_error_lines(result.stderr)
                    self.assert_only_error_lines(self.sb.read(LOG_FILE))
                else:
                    self.assertEqual(result.stderr, "")
                    self.assertFalse(self.sb.exists(LOG_FILE))

    def test_log_file_rotates_when_over_its_limit(self):
        self.sb.write(LOGGER_CONFIG, "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 2\n")
        for size, rotated in ((1000, False), (MIB + 1, True)):
            with self.subTest(size=size):
                for name in self.copies():
                    os.remove(os.path.join(self.log_dir(), name))
                old = b"o" * size
                self.sb.write(LOG_FILE, old)
                self.run_failing()
                live = self.sb.read(LOG_FILE)
                if rotated:
                    self.assert_only_error_lines(live)
                    copies = self.copies()
                    self.assertTrue(copies)
                    for name in copies:
                        with open(os.path.join(self.log_dir(), name), "rb") as f:
                            self.assertEqual(f.read(), old)
                else:
                    self.assertTrue(live.startswith("o" * size))
                    self.assert_only_error_lines(live[size:])
                    self.assertEqual(self.copies(), [])

    def test_only_the_newest_copies_are_kept(self):
        self.sb.write(LOGGER_CONFIG, "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 2\n")
        base = os.path.basename(LOG_FILE)
        old_copies = [base + ".2020-1-%dH1-1-1" % day for day in (1, 2, 3)]
        for age, name in enumerate(old_copies):
            path = os.path.join(self.log_dir(), name)
            with open(path, "w") as f:
                f.write(name)
            os.utime(path, (1600000000 + age * 60,) * 2)
        self.sb.write(LOG_FILE, b"x" * (MIB + 1))
        self.run_failing()
        kept = self.copies()
        self.assertEqual([n for n in kept if n in old_copies], old_copies[-1:])
        made = [n for n in kept if n not in old_copies]
        self.assertTrue(made, kept)
        for name in made:
            with open(os.path.join(self.log_dir(), name), "rb") as f:
                self.assertEqual(f.read(), b"x" * (MIB + 1))

    def test_concurrent_runs_lose_no_line(self):
        """Many runs at once share the log file, which rotates again and
        again, several times within one second: every line that a run wrote
        is found whole, exactly once, in the live file or in a rotated copy.
        Each run names a different unknown option, so its Error lines (on its
        standard error and in the log) are its own."""
        runs = 40
        cases = [
            # (log_file_max_size in MiB, characters of the option)
            (0, 20),       # every line finds the file over its limit
            (1, 100000),   # lines of 100 KB, a rotation every ten of them
        ]
        for size, length in cases:
            with self.subTest(size=size, length=length):
                for name in self.copies() + [os.path.basename(LOG_FILE)]:
                    path = os.path.join(self.log_dir(), name)
                    if os.path.exists(path):
                        os.remove(path)
                self.sb.write(LOGGER_CONFIG, "log_level Info\nlog_file_max_size %d\n"
                                             "log_file_max_rotate 1000\n" % size)
                procs = []
                for run in range(runs):
                    err = open(os.path.join(self.sb.work, "stderr-%d" % run), "w+b")
                    self.addCleanup(err.close)
                    option = "--bogus-run%d-%s" % (run, "x" * length)
                    procs.append((subprocess.Popen(
                        self.sb.command([option]), stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=err, cwd=self.sb.work), err))
                written = collections.Counter()
                for proc, err in procs:
                    self.assertEqual(proc.wait(timeout=scaled(300)), 14)
                    err.seek(0)
                    lines = err.read().decode(errors="replace").splitlines(keepends=True)
                    self.assertEqual(len(lines), 2, lines[:1])
                    written.update(STAMP_PREFIX.sub("", line) for line in lines)

                found = collections.Counter()
                names = self.copies() + [os.path.basename(LOG_FILE)]
                self.assertGreater(len(names), 1, "the log file never rotated")
                for name in names:
                    with open(os.path.join(self.log_dir(), name), "rb") as f:
                        text = f.read().decode(errors="replace")
                    found.update(STAMP_PREFIX.sub("", line) for line in text.splitlines(keepends=True))
                missing = written - found
                extra = found - written
                self.assertEqual((sum(missing.values()), sum(extra.values())), (0, 0),
                                 "%d lines written, %d found in %d files; first missing: %r"
                                 % (sum(written.values()), sum(found.values()), len(names),
                                    next(iter(missing), "")[:120]))


if __name__ == "__main__":
    unittest.main()
