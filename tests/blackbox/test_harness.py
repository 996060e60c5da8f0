"""The end of every black-box script (harness.main): its exit status tells CTest whether its cases
passed, failed, or were all skipped (ALL_SKIPPED, which CTest shows as skipped rather than
passed), and its output names every case it skipped and why."""
import os
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import main

HEAD = "import unittest\nimport harness\n\n"
TAIL = "\n\nif __name__ == '__main__':\n    harness.main()\n"

# (what the cases do, exit status, lines the output must hold)
CASES = [
    ("class T(unittest.TestCase):\n"
     "    @classmethod\n"
     "    def setUpClass(cls):\n"
     "        raise unittest.SkipTest('no phones here')\n"
     "    def test_a(self):\n"
     "        pass\n",
     harness.ALL_SKIPPED, ["setUpClass (T): no phones here"]),
    ("class T(unittest.TestCase):\n"
     "    def test_a(self):\n"
     "        self.skipTest('first')\n"
     "    def test_b(self):\n"
     "        self.skipTest('second')\n",
     harness.ALL_SKIPPED, ["T.test_a: first", "T.test_b: second"]),
    ("class T(unittest.TestCase):\n"
     "    def test_a(self):\n"
     "        pass\n"
     "    def test_b(self):\n"
     "        self.skipTest('no linphone')\n",
     0, ["T.test_b: no linphone"]),
    # A skipped sub-test leaves its case run.
    ("class T(unittest.TestCase):\n"
     "    def test_a(self):\n"
     "        for n in (1, 2):\n"
     "            with self.subTest(n=n):\n"
     "                if n == 2:\n"
     "                    self.skipTest('two')\n",
     0, ["T.test_a (n=2): two"]),
    ("class T(unittest.TestCase):\n"
     "    def test_a(self):\n"
     "        self.fail('broken')\n"
     "    def test_b(self):\n"
     "        self.skipTest('later')\n",
     1, ["T.test_b: later"]),
    ("class T(unittest.TestCase):\n"
     "    def test_a(self):\n"
     "        pass\n",
     0, []),
]


class ScriptEnd(unittest.TestCase):
    def test_exit_status_and_the_cases_named_as_skipped(self):
        folder = tempfile.mkdtemp(prefix="harness-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        for i, (body, status, lines) in enumerate(CASES):
            with self.subTest(case=i):
                script = os.path.join(folder, "test_case%d.py" % i)
                with open(script, "w") as f:
                    f.write(HEAD + body + TAIL)
                r = subprocess.run([sys.executable, script], capture_output=True, timeout=60,
                                   env=dict(os.environ, PYTHONPATH=os.path.dirname(harness.__file__)))
                self.assertEqual(r.returncode, status, r.stderr.decode())
                out = r.stderr.decode()
                for line in lines:
                    self.assertIn("\n  %s\n" % line, out)
                self.assertEqual("skipped:\n" in out, bool(lines), out)


# Three case classes that each print their name; a long script is split into parts that name
# classes (unittest's own argument) or leave them to the others (--without).
PARTS_BODY = "".join(
    "class %s(unittest.TestCase):\n"
    "    def test_a(self):\n"
    "        print('ran %s', flush=True)\n" % (c, c) for c in ("A", "B", "C"))
# (arguments, exit status, the classes that ran)
PARTS = [
    ([], 0, {"A", "B", "C"}),
    (["A"], 0, {"A"}),
    (["--without", "A,C"], 0, {"B"}),
    (["B", "C"], 0, {"B", "C"}),
    # Every class left to another part: the run found nothing, which is no pass.
    (["--without", "A,B,C"], 5, set()),
    # A name that is no case class (a typo, a class since renamed) would run twice what it names.
    (["--without", "A,Nope"], 1, set()),
    (["--without", "HEAD"], 1, set()),
    (["--without"], 1, set()),
]


class ScriptParts(unittest.TestCase):
    def test_each_part_runs_the_classes_it_names_or_those_the_others_leave(self):
        folder = tempfile.mkdtemp(prefix="harness-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        script = os.path.join(folder, "test_parts.py")
        with open(script, "w") as f:
            f.write(HEAD + "HEAD = 1\n\n" + PARTS_BODY + TAIL)
        for args, status, ran in PARTS:
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, script, *args], capture_output=True, timeout=60,
                                   env=dict(os.environ, PYTHONPATH=os.path.dirname(harness.__file__)))
                self.assertEqual(r.returncode, status, r.stderr.decode())
                out = r.stdout.decode()
                self.assertEqual({c for c in "ABC" if "ran %s\n" % c in out}, ran, out)
                if status == 1:
                    self.assertIn("--without", r.stderr.decode())


if __name__ == "__main__":
    main()
