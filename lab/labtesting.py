"""What the lab's tests share: their arguments, the skip without root, and the end of every log,
shown once when the first test fails.

A test script defines its TestCase on LabTestCase and calls `main()`.
"""

import argparse
import sys
import unittest

import tindrel_lab

_arguments = None


def arguments():
    """--node, --orchestrator and --domain of the command line."""
    return _arguments


class LabTestCase(unittest.TestCase):
    """Tests on one lab, built by `make_lab`, started before the first test and closed after the
    last; `prepare` does what the tests need of the started lab."""

    lab = None

    @classmethod
    def make_lab(cls, arguments):
        raise NotImplementedError

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.lab = cls.make_lab(arguments())
        try:
            cls.lab.start()
            cls.prepare()
        except BaseException:
            sys.stderr.write("\n" + cls.lab.logs() + "\n")
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.lab is not None:
            cls.lab.close()

    def run(self, result=None):
        outcome = super().run(result)
        if result is not None and (result.failures or result.errors) and not getattr(self.lab, "shown", False):
            self.lab.shown = True
            sys.stderr.write("\n" + self.lab.logs() + "\n")
        return outcome


def main():
    """Runs the calling script's tests on the lab's program arguments; exits 77 (skipped) when not
    run as root."""
    global _arguments
    parser = argparse.ArgumentParser()
    tindrel_lab.add_program_arguments(parser)
    _arguments = parser.parse_known_args()[0]
    tindrel_lab.run_test_cases(parser)
