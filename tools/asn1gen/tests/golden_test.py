#!/usr/bin/env python3
"""Golden test of the generator: the output for golden/sample.asn and golden/tables.asn (function and
class codecs, and the object sets' header of tables.asn) equals the committed copy in golden/expected, and a second run gives the same octets.

    golden_test.py           compare
    golden_test.py --update  rewrite golden/expected after a reviewed change of the generator
"""
import filecmp
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "..", "asn1gen.py")
MODULES = [os.path.join(HERE, "golden", name) for name in ("sample.asn", "tables.asn")]
EXPECTED = os.path.join(HERE, "golden", "expected")


def generate(out):
    for module in MODULES:
        for flags in ([], ["--classes"]):
            subprocess.run([sys.executable, GEN, "--out", out, "--property"] + flags + [module], check=True)
    subprocess.run([sys.executable, GEN, "--out", out, "--objects", "asn1data/tableobjects.h", MODULES[1]], check=True)


def files(root):
    # Dot files (the formatter's switch beside the expected output) are not generator output.
    return sorted(
        os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs if not f.startswith("."))


def main():
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        generate(a)
        generate(b)
        if "--update" in sys.argv:
            subprocess.run(["rm", "-rf", EXPECTED], check=True)
            subprocess.run(["cp", "-r", a, EXPECTED], check=True)
            return 0
        failures = []
        if files(a) != files(b) or any(not filecmp.cmp(os.path.join(a, f), os.path.join(b, f), shallow=False)
                                       for f in files(a)):
            failures.append("two runs differ")
        if files(a) != files(EXPECTED):
            failures.append(f"files differ: {files(a)} vs {files(EXPECTED)}")
        else:
            for f in files(a):
                if not filecmp.cmp(os.path.join(a, f), os.path.join(EXPECTED, f), shallow=False):
                    failures.append(f"{f} differs from golden/expected (diff it; --update once reviewed)")
        for f in failures:
            print("golden:", f, file=sys.stderr)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
