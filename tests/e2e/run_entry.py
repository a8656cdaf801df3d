#!/usr/bin/env python3
"""Runs one test entry of the build: the unittest names given (a module, a
class or a test method, as "module.Class.test_x"), with unittest's verbose
report, as `python3 -m unittest -v NAME...` runs them.

    run_entry.py NAME...

Exit status: 0 when the tests ran and passed; 1 when one failed or none ran;
SKIPPED (77) when every test was skipped as a whole (a test that skips on
this machine: no libvirt-clients, no loop device, no preload library), so
that ctest, told so by the entry's SKIP_RETURN_CODE, reports the entry as
skipped instead of passed. A test that skips only some of its subtests has
run, and counts as passed.
"""
import sys
import unittest

SKIPPED = 77


def test_ids(suite):
    """The ids of the tests in `suite`, nested suites flattened."""
    if isinstance(suite, unittest.TestSuite):
        return {i for test in suite for i in test_ids(test)}
    return {suite.id()}


def exit_status(result, ids):
    if not result.wasSuccessful():
        return 1
    # A skipped subtest is reported under an id of its own; a test skipped
    # whole (by a decorator, in setUp or in its body) under the test's id,
    # and a class skipped in setUpClass under none of the tests' ids, with
    # none of them run.
    skipped_whole = {test.id() for test, _ in result.skipped} & ids
    if result.testsRun == 0:
        return SKIPPED if result.skipped else 1
    return SKIPPED if skipped_whole >= ids else 0


def main(names):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    # Read before the run, which lets go of each test once it has run.
    ids = test_ids(suite)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return exit_status(result, ids)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
