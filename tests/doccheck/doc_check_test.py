#!/usr/bin/env python3
"""The document check (tools/doc-check.py) on copies of this tree: the tree as
it is passes, and each fault put into a copy fails with exactly its one line.

usage: python3 tests/doccheck/doc_check_test.py [-v]

The lint tier (tools/lint.sh) runs it. Exit status 0 when every case holds.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "tools", "doc-check.py")
SKIPPED = {".git", "build"}


def copy_tree(dest):
    """The tree without its build trees: what the check reads."""
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if not (top == ROOT and d in SKIPPED)]
        rel = os.path.relpath(top, ROOT)
        os.makedirs(os.path.join(dest, rel), exist_ok=True)
        for name in files:
            shutil.copy2(os.path.join(top, name), os.path.join(dest, rel, name))


def append(path, text):
    with open(path, "a", encoding="utf-8") as handle:
        handle.write(text)


def line_count(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read().count("\n")


class DocCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pristine = tempfile.mkdtemp(prefix="doc-check-")
        copy_tree(cls.pristine)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pristine)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="doc-check-case-")
        shutil.rmtree(self.root)
        shutil.copytree(self.pristine, self.root, symlinks=True)
        self.addCleanup(shutil.rmtree, self.root)

    def run_check(self):
        run = subprocess.run([sys.executable, CHECK, "--root", self.root],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return run.returncode, run.stdout.splitlines()

    def test_the_tree_as_it_is_passes(self):
        status, lines = self.run_check()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertRegex(lines[-1], r"^doc-check: \d+ pages, \d+ links, \d+ paths, \d+ variables: every one holds$")

    def test_each_fault_fails_with_its_one_line(self):
        with open(os.path.join(self.root, "docs", "testing.md"), encoding="utf-8") as page:
            home = next(number for number, line in enumerate(page, 1) if line.startswith("| `CAMCFG_VERBOSE"))
        # (what is put in, the page, the lines appended to it, which of them is
        # at fault, the failure's text)
        cases = [
            ("a broken link", "README.md", ["See [the tiers](docs/tiers.md)."], 0,
             "broken link: docs/tiers.md (no such file in the tree)"),
            ("a broken anchor", "README.md", ["See [the tiers](docs/testing.md#tiers)."], 0,
             "broken link: docs/testing.md#tiers (no heading '#tiers' in docs/testing.md)"),
            ("a missing path", "README.md", ["The rules are in `src/lifetime/Rules.h`."], 0,
             "missing path: src/lifetime/Rules.h (not in the tree)"),
            ("a misspelt variable", "README.md", ["```sh", "CAMCFG_SKIP_KERNAL=1 bash tools/test.sh", "```"], 1,
             "CAMCFG_SKIP_KERNAL is named here, but no script reads it"),
            ("a variable with two homes", "docs/testing.md", ["| `CAMCFG_VERBOSE=1` | again |"], 0,
             "CAMCFG_VERBOSE has its home at docs/testing.md:%d already" % home),
            ("an unlinked mention", "README.md", ["Quieter with `CAMCFG_VERBOSE=0`."], 0,
             "CAMCFG_VERBOSE is mentioned without a link to its home, docs/testing.md"),
        ]
        for what, page, lines, fault, message in cases:
            with self.subTest(what):
                self.setUp()
                path = os.path.join(self.root, page)
                number = line_count(path) + 1 + fault
                append(path, "\n".join(lines) + "\n")
                status, output = self.run_check()
                self.assertEqual(status, 1, "\n".join(output))
                self.assertEqual(output[:-1], ["%s:%d: %s" % (page, number, message)])
                self.assertRegex(output[-1], r"^doc-check: 1 failures in ")

    def test_a_variable_the_scripts_read_and_no_table_names(self):
        script = os.path.join(self.root, "tools", "demo.sh")
        number = line_count(script) + 1
        append(script, 'echo "${CAMCFG_DEMO_SPEED:-1}"\n')
        status, lines = self.run_check()
        self.assertEqual(status, 1, "\n".join(lines))
        self.assertEqual(lines[:-1], [
            "tools/demo.sh:%d: CAMCFG_DEMO_SPEED is read here, but no table of the documents says what it is"
            % number])

    def test_a_variable_read_and_given_its_row_passes(self):
        append(os.path.join(self.root, "tools", "demo.sh"), 'echo "${CAMCFG_DEMO_SPEED:-1}"\n')
        # The row may name its variable again past its first cell.
        append(os.path.join(self.root, "docs", "testing.md"),
               "| `CAMCFG_DEMO_SPEED=N` | `tools/demo.sh` | `CAMCFG_DEMO_SPEED=0` stops |\n")
        status, lines = self.run_check()
        self.assertEqual(status, 0, "\n".join(lines))

    def test_a_variable_in_a_comment_of_a_script_is_not_read(self):
        script = os.path.join(self.root, "tools", "demo.sh")
        append(script, '# echo "${CAMCFG_DEMO_SPEED:-1}"\n  #\t$CAMCFG_DEMO_SPEED, indented\n')
        status, lines = self.run_check()
        self.assertEqual(status, 0, "\n".join(lines))

    def test_the_check_and_the_scripts_know_the_same_variables(self):
        # tools/bootstrap.sh warns of every CAMCFG_* variable outside its list;
        # a variable only the check finds would be documented and warned of.
        found = importlib.util.spec_from_file_location("doc_check", CHECK)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        check = module.Check(self.root)
        found = set(check.read_variables())
        self.assertIn(module.FAMILY_NAME, found)
        found.remove(module.FAMILY_NAME)
        found |= {module.FAMILY + tier for tier in check.tiers()}
        known = subprocess.run(
            ["bash", "-c", 'CAMCFG_ROOT=$1; source "$1/tools/bootstrap.sh"; camcfg_known_variables', "-", self.root],
            env={"PATH": os.environ["PATH"]}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
        self.assertEqual(known.stderr, "")
        self.assertEqual(sorted(found), known.stdout.split())

    def test_a_bad_argument_is_refused(self):
        run = subprocess.run([sys.executable, CHECK, "--rot"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.assertEqual(run.returncode, 2)
        self.assertIn("unknown argument '--rot'", run.stderr)


if __name__ == "__main__":
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    unittest.main()
