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

mypy looks for a module in the current folder before site-packages (for
kestrin whenever the folder has an entry named kestrin.*, such as the
kestrin.egg-info that a build leaves), so run from the root of a checkout
it would find the working tree's kestrin-stubs rather than the installed
one. stubtest therefore runs in an
empty temporary folder; the files named in MYPYPATH and by the options
--mypy-config-file, --allowlist and --custom-typeshed-dir are taken
relative to the folder this was started in, as usual. (A relative
mypy_path in a mypy configuration file would be read from the empty
folder: write it with $MYPY_CONFIG_FILE_DIR.)
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ALLOWLIST = os.path.join(HERE, "stubtest-allowlist.txt")

# stubtest's options whose value names a file or a folder
PATH_OPTIONS = ("--mypy-config-file", "--allowlist", "--whitelist", "--custom-typeshed-dir")


def absolute_paths(argv):
    """argv with the values of the options that name files made absolute,
    given as "--option VALUE" or "--option=VALUE"."""
    result = []
    takes_path = False
    for arg in argv:
        if takes_path:
            result.append(os.path.abspath(arg))
            takes_path = False
            continue
        name, equals, value = arg.partition("=")
        if name in PATH_OPTIONS and equals:
            arg = name + "=" + os.path.abspath(value)
        elif arg in PATH_OPTIONS:
            takes_path = True
        result.append(arg)
    return result


def absolute_search_path(value):
    """A MYPYPATH value with each of its folders made absolute."""
    return os.pathsep.join(os.path.abspath(entry) for entry in value.split(os.pathsep) if entry)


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

    sys.argv = ["stubtest", "--allowlist", ALLOWLIST] + absolute_paths(argv) + ["kestrin"]
    if os.environ.get("MYPYPATH"):
        os.environ["MYPYPATH"] = absolute_search_path(os.environ["MYPYPATH"])
    started_in = os.getcwd()
    empty = tempfile.mkdtemp(prefix="kestrin-stubcheck-")
    os.chdir(empty)
    try:
        return stubtest.main()
    finally:
        os.chdir(started_in)
        shutil.rmtree(empty, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
