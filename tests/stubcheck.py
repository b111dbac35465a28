"""Compares the stub package of the installed kestrin with the module itself,
with mypy's stubtest.

    python tests/stubcheck.py [--outside DIR] [STUBTEST OPTION ...]

kestrin imports the application's modules when it is imported, so DIR (by
default the stand-ins in tests/app) goes first on the import path. When
kestrin cannot be imported, this says so, with the error, and exits 2
before stubtest runs: a failed import leaves the incomplete module in
sys.modules, and stubtest, which imports the module again, would compare
the stub with that one and report every name as not present at run time.
Otherwise it exits with stubtest's own status. The allowlist beside this
file (stubtest-allowlist.txt) names what stubtest cannot judge.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ALLOWLIST = os.path.join(HERE, "stubtest-allowlist.txt")


def main(argv):
    outside = os.path.join(HERE, "app")
    if argv[:1] == ["--outside"]:
        outside, argv = argv[1], argv[2:]
    sys.path.insert(0, os.path.abspath(outside))
    try:
        import kestrin
    except Exception as error:  # anything the import raised is the answer
        sys.stderr.write("stubcheck: kestrin cannot be imported with the application's modules "
                         "from %s, so stubtest cannot compare its stub: %s: %s\n"
                         % (outside, type(error).__name__, error))
        return 2
    sys.stderr.write("stubcheck: kestrin from %s\n" % kestrin.__file__)
    from mypy import stubtest

    sys.argv = ["stubtest", "--allowlist", ALLOWLIST] + argv + ["kestrin"]
    return stubtest.main()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
