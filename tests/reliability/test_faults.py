"""Every fallible call site of kestrin, made to fail on purpose.

The "faults" build (kestrin_build.py faults OUTDIR) keeps a record for every
call site of ours that can fail (each `HERE` in src/**/*.cpp); through ctypes
a site can be armed to fail the nth time it is reached, with
MemoryError("injected fault at FILE:LINE"). The build is made once per test
session into a temporary folder.

Import-time sites are armed in fresh interpreters: the nth = 1 fault through
KESTRIN_FAULT_ARM, later reaches through kestrin_fault_arm before the import.
Call-time sites are armed in this process, for every path of paths.py and
every time the path reaches the site. Each injected fault must give:

- no crash, and no result: the call (or import) raises;
- the injected MemoryError itself, with exactly one traceback entry of ours
  ("kestrin.main" or "init kestrin", file "<kestrin>") whose line is the one
  the traceback line table gives to the operation that failed; except where
  the failure turns into another exception by design (a builtin that cannot
  be read at import is a NameError) or is absorbed by design (a traceback
  entry that cannot be made leaves the exception as it was, without that
  entry);
- an exception raised inside a handler has the caught exception as its
  context, and the context chain ends at the caller's own handled
  exception, which is still being handled, untouched, after the call;
- nothing leaked: the reference counts of everything handed to main and of
  the stand-ins are unchanged, the lists kestrin handed to the stand-ins are
  referenced by nothing else, the allocated blocks do not grow over repeated
  faulted calls, and a failed import leaves nothing behind either: importing
  again in the same process works and main then gives the right answer.

The expected line of a site comes from the built module itself: each site
record holds the traceback line a failure there reports (the line written
in its `HERE(line)`) and what the failure shows (`host::SiteKind`: the
failure itself, a traceback entry left out, or a NameError). A record whose
line is no line of the traceback line tables fails the tests; nothing here
reads the C++ source for expectations.
"""
import collections
import concurrent.futures
import ctypes
import gc
import glob
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import helpers
import paths

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
REPO = os.path.dirname(TESTS)
SRC = os.path.join(REPO, "src")
APP = os.path.join(TESTS, "app")

INIT = "init kestrin"
# Leak measurements: allocated blocks over repeated faulted calls (or failed
# imports) after a warm-up. An object lost on each of them would add at
# least one block each time; the tolerances leave room only for a cache
# that settles late (a dict resized once; for imports, the import system's
# own caches, which grow by fits and starts on 3.12 and 3.13).
REPEATS = 20
BLOCK_TOLERANCE = 10  # half a block per faulted call
IMPORT_REPEATS = 60
# A failed import that leaked would leave its module, namespace and fixed
# values behind: dozens of blocks each time. 3.12 and 3.13 themselves grow
# by up to about one block per import of a module that raises, for a while.
IMPORT_BLOCK_TOLERANCE = 2 * IMPORT_REPEATS  # two blocks per failed import
BLOCK_PATHS = 2  # paths per site that also count blocks over repeated faults

# ---------------------------------------------------------------------------
# The HERE tokens in the source, only to count them against the records


def _strip_comments_and_literals(text):
    """The C++ source with comments, string and character literals blanked
    (newlines kept, so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(" ")
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


# The macros that each make one site record (src/host/site.hpp).
SITE_MACROS = ("HERE", "HERE_ENTRY", "HERE_NAME_ERROR")


def _identifiers(line):
    word = []
    for c in line + " ":
        if c.isalnum() or c == "_":
            word.append(c)
        elif word:
            yield "".join(word)
            word = []


def here_tokens():
    """{(file relative to src/, line): number of site macros written there}."""
    found = collections.Counter()
    for path in sorted(glob.glob(os.path.join(SRC, "**", "*.cpp"), recursive=True)):
        relative = os.path.relpath(path, SRC).replace(os.sep, "/")
        with open(path) as handle:
            code = _strip_comments_and_literals(handle.read()).split("\n")
        for number, text in enumerate(code, 1):
            count = sum(1 for word in _identifiers(text) if word in SITE_MACROS)
            if count:
                found[(relative, number)] += count
    return found


# ---------------------------------------------------------------------------
# The faults build and its records


# What a failure at a site shows (host::SiteKind).
FAULT, ENTRY, NAME_ERROR = 0, 1, 2
KINDS = {FAULT: "fault", ENTRY: "entry", NAME_ERROR: "NameError"}


class Site(object):
    def __init__(self, index, file, line, reports, kind):
        self.index = index
        self.file = file  # as compiled: "src/coverage/request.cpp"
        self.line = line  # where its HERE is written
        self.reports = reports  # the traceback line a failure here shows
        self.kind = kind
        self.relative = file.split("src/", 1)[-1]
        self.name = os.path.basename(file)
        self.message = "injected fault at %s:%d" % (file, line)

    def __repr__(self):
        return "site %d %s:%d (%s, line %d)" % (self.index, self.relative, self.line,
                                                KINDS.get(self.kind, self.kind), self.reports)


class FaultLibrary(object):
    """The fault-injection functions of the faults build, through ctypes."""

    def __init__(self, path):
        lib = ctypes.PyDLL(path)
        lib.kestrin_fault_count.restype = ctypes.c_ssize_t
        lib.kestrin_fault_count.argtypes = []
        lib.kestrin_fault_site.restype = ctypes.c_int
        lib.kestrin_fault_site.argtypes = [ctypes.c_ssize_t, ctypes.POINTER(ctypes.c_char_p),
                                           ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                           ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        lib.kestrin_fault_arm.restype = None
        lib.kestrin_fault_arm.argtypes = [ctypes.c_ssize_t, ctypes.c_ulong]
        lib.kestrin_fault_fired.restype = ctypes.c_int
        lib.kestrin_fault_fired.argtypes = []
        lib.kestrin_fault_reset_counts.restype = None
        lib.kestrin_fault_reset_counts.argtypes = []
        self.lib = lib
        self._file = ctypes.c_char_p()
        self._line = ctypes.c_int()
        self._reports = ctypes.c_int()
        self._kind = ctypes.c_int()
        self._reached = ctypes.c_ulong()
        self.count = lib.kestrin_fault_count()

    def site(self, index):
        """(file, line, reported line, kind, times reached) of site `index`."""
        if self.lib.kestrin_fault_site(index, ctypes.byref(self._file), ctypes.byref(self._line),
                                       ctypes.byref(self._reports), ctypes.byref(self._kind),
                                       ctypes.byref(self._reached)) != 0:
            raise IndexError(index)
        return (self._file.value.decode(), self._line.value, self._reports.value, self._kind.value,
                self._reached.value)

    def reached(self):
        return [self.site(i)[4] for i in range(self.count)]

    def arm(self, index, nth):
        self.lib.kestrin_fault_arm(index, nth)

    def disarm(self):
        self.lib.kestrin_fault_arm(-1, 0)

    def fired(self):
        return self.lib.kestrin_fault_fired() == 1

    def reset(self):
        self.lib.kestrin_fault_reset_counts()


def _missing_tools():
    if importlib.util.find_spec("setuptools") is None:
        return "setuptools is not installed for %s" % sys.executable
    for var in ("CC", "CXX"):
        command = (sysconfig.get_config_var(var) or "").split()
        if command and shutil.which(command[0]) is None:
            return "no compiler: %s=%s is not on PATH" % (var, command[0])
    if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
        return "no CPython headers (Python.h) for %s" % sys.executable
    return None


def _build_faults(root):
    """Builds the faults variant into root/faults once, shared by the test
    processes of one session; returns the built library's path."""
    import fcntl

    os.makedirs(root, exist_ok=True)
    out = os.path.join(root, "faults")
    done = os.path.join(root, "faults.built")
    with open(os.path.join(root, "faults.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(done):
            with open(done) as handle:
                built = handle.read()
            if built:
                return built
            pytest.fail("the faults build failed in another test process; see its log in %s" % root)
        proc = subprocess.run(
            [sys.executable, os.path.join(REPO, "kestrin_build.py"), "faults", out],
            cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        lines = proc.stdout.strip().splitlines()
        built = lines[-1].strip() if proc.returncode == 0 and lines else ""
        with open(os.path.join(root, "faults.log"), "w") as handle:
            handle.write(proc.stdout)
        with open(done, "w") as handle:
            handle.write(built if os.path.exists(built) else "")
        if not os.path.exists(built):
            pytest.fail("building the faults variant failed:\n" + proc.stdout[-4000:])
        return built


class Breadcrumb(object):
    """The fault being injected, kept in a file of the build folder while it
    runs: when the interpreter dies on one, the file names it (the CI stage
    prints what it finds)."""

    def __init__(self, folder):
        worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
        self.file = os.path.join(folder, "injecting-%s.txt" % worker)
        self.handle = None

    def __enter__(self):
        self.handle = open(self.file, "w")
        return self

    def note(self, text):
        self.handle.seek(0)
        self.handle.write(text + "\n")
        self.handle.truncate()
        self.handle.flush()

    def __exit__(self, *exc_info):
        self.handle.close()
        os.remove(self.file)
        return False


class Faults(object):
    def __init__(self, path):
        self.path = path
        self.folder = os.path.dirname(os.path.dirname(path))
        self.module = helpers.load_as_kestrin(path)
        self.lib = FaultLibrary(path)
        self.sites = []
        for index in range(self.lib.count):
            file, line, reports, kind, _ = self.lib.site(index)
            self.sites.append(Site(index, file, line, reports, kind))


@pytest.fixture(scope="session")
def faults(tmp_path_factory):
    missing = _missing_tools()
    if missing:
        # the CI stage sets KESTRIN_FAULTS_REQUIRED: there a skip would pass
        # unnoticed
        if os.environ.get("KESTRIN_FAULTS_REQUIRED") == "1":
            pytest.fail("cannot build the faults variant: " + missing)
        pytest.skip("cannot build the faults variant: " + missing)
    base = tmp_path_factory.getbasetemp()
    root = str(base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base)
    built = _build_faults(os.path.join(root, "kestrin-faults-%d%d" % sys.version_info[:2]))
    return Faults(built)


# ---------------------------------------------------------------------------
# Which line a failing site must show
#
# The record of each site says it. These are the lines of the traceback
# line tables, to tell a record with a line of its own from one with no
# known line: the lines of "kestrin.main" and those of "init kestrin".

MAIN_LINES = frozenset([22, 23, 24, 25, 26, 28, 30, 31, 33, 34, 35, 36, 38, 41, 42, 43, 46, 47, 48, 50,
                        52, 54, 55, 56, 57, 58, 59, 60, 62, 66, 67, 68, 69, 73, 74, 75, 77, 79, 80, 81, 82])
INIT_LINES = (1, 11, 12, 13, 14, 15, 16, 17, 20)
TRACEBACK = "traceback entry"


def site_problem(site):
    """Why the record of `site` tells no expectation, or None."""
    if site.kind == ENTRY:
        return None if site.reports == 0 else "a traceback-entry site with line %d" % site.reports
    if site.kind == NAME_ERROR:
        return None if site.reports in INIT_LINES else "a NameError site at line %d" % site.reports
    if site.kind != FAULT:
        return "unknown kind %r" % (site.kind,)
    if site.reports not in MAIN_LINES and site.reports not in INIT_LINES:
        return "line %d is in no traceback line table" % site.reports
    return None


def allowed_lines(site):
    """The set of lines a fault at a call-time `site` may show, or TRACEBACK."""
    if site.kind == ENTRY:
        return TRACEBACK
    return {site.reports} if site.kind == FAULT and site.reports in MAIN_LINES else set()


# Lines run inside a handler: an exception raised there has the caught
# exception (its type, and the line of its own entry) as context.
HANDLER_CONTEXT = {
    36: (KeyError, 34), 38: (KeyError, 34), 43: (KeyError, 41),
    48: (BaseException, 46), 75: (BaseException, 73), 81: (ZeroDivisionError, 79),
}


def _entries(outcome):
    return [(depth, line) for depth, failure in enumerate(outcome.chain) for line in failure.lines]


def _shape(outcome):
    return (outcome.returned, outcome.value,
            tuple((f.type, f.message) for f in outcome.chain), outcome.chain_ends_at_caller)


def judge_traceback_fault(outcome, clean, nth, total):
    """A traceback entry that could not be made: the call goes on as without
    the fault, and the exception concerned lacks that one entry."""
    if _shape(outcome) != _shape(clean):
        return ["with the traceback entry failing, %r; without the fault %r" % (outcome, clean)]
    missing = collections.Counter(_entries(clean)) - collections.Counter(_entries(outcome))
    added = collections.Counter(_entries(outcome)) - collections.Counter(_entries(clean))
    problems = []
    if added or sum(missing.values()) > 1:
        problems.append("entries %r, without the fault %r" % (_entries(outcome), _entries(clean)))
    if nth == total and not clean.returned and clean.error.lines and outcome.error.lines:
        problems.append("the last entry could not be made, yet the exception shows %r" % (outcome,))
    return problems


# A failure in the protected part of a counting pass is matched against
# CleanError, looked up then; when that lookup fails, its NameError (at the
# pass's matching line) ends the call in place of the failure.
MATCHING_LINE = {46: 47, 73: 74}


def judge_fault(site, outcome, allowed, clean_error_bound=True):
    """The injected MemoryError with one entry at an allowed line, raised in
    a handler with the caught exception as context, nothing else."""
    if outcome.returned:
        return ["returned %r although the fault fired" % (outcome.value,)]
    error = outcome.error
    problems = []
    wanted = ("MemoryError", site.message)
    if not clean_error_bound and allowed & set(MATCHING_LINE):
        allowed = {MATCHING_LINE[line] for line in allowed & set(MATCHING_LINE)}
        wanted = ("NameError", "name 'CleanError' is not defined")
    if (error.type, error.message) != wanted:
        problems.append("raised %r, expected %s(%r)" % (outcome, wanted[0], wanted[1]))
    if len(error.lines) != 1:
        problems.append("%d kestrin.main entries (%s), not one: %r" % (len(error.lines), list(error.lines), outcome))
        return problems
    if set(error.files) != {paths.FILE}:
        problems.append("entry file %r" % (error.files,))
    line = error.lines[0]
    if line not in allowed:
        problems.append("traceback line %d, expected %s" % (line, sorted(allowed)))
        return problems
    context = HANDLER_CONTEXT.get(line)
    if context is None:
        if len(outcome.chain) != 1:
            problems.append("context %r, expected only the caller's exception" % (outcome,))
    elif (len(outcome.chain) != 2 or not outcome.chain[1].is_a(context[0])
          or outcome.chain[1].lines != (context[1],)):
        problems.append("expected the caught %s (line %d) as context: %r" % (context[0].__name__, context[1], outcome))
    return problems


# ---------------------------------------------------------------------------
# The source and the records agree


def test_every_here_has_one_record(faults):
    """As many site records as site macros in src/**/*.cpp, on the same
    lines; a record lost (or doubled) by the compiler or the linker shows
    here."""
    tokens = here_tokens()
    records = collections.Counter((site.relative, site.line) for site in faults.sites)
    assert sum(tokens.values()) == faults.lib.count
    assert records == tokens, "without a record: %r; records without a HERE: %r" % (
        sorted((tokens - records).elements()), sorted((records - tokens).elements()))


def test_every_site_reports_a_known_line(faults):
    """Each record names a line of the traceback line tables (or is the
    traceback entry's own site): a site whose line is unknown fails here,
    and the fault tests below fail on it too."""
    problems = ["%r: %s" % (site, site_problem(site)) for site in faults.sites if site_problem(site)]
    assert not problems, "\n".join(problems)
    kinds = collections.Counter(site.kind for site in faults.sites)
    # the entries of main and of the initialisation, the builtins read at import
    assert kinds[ENTRY] == 2 and kinds[NAME_ERROR] == 1, kinds


# ---------------------------------------------------------------------------
# Import-time faults, in fresh interpreters

_IMPORT_SCRIPT = r'''
import ctypes, gc, json, os, sys
sys.dont_write_bytecode = True
LIB, APP_DIR, RELIABILITY = sys.argv[1:4]
SITE, NTH, REPEAT, THEN = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7] == "1"
TOLERANCE = int(sys.argv[8])
sys.path[0:0] = [os.path.dirname(LIB), APP_DIR, RELIABILITY]
lib = ctypes.PyDLL(LIB)
lib.kestrin_fault_arm.argtypes = [ctypes.c_ssize_t, ctypes.c_ulong]
lib.kestrin_fault_site.argtypes = [ctypes.c_ssize_t, ctypes.POINTER(ctypes.c_char_p),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
lib.kestrin_fault_count.restype = ctypes.c_ssize_t
HOST = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def reached():
    f, l, r = ctypes.c_char_p(), ctypes.c_int(), ctypes.c_ulong()
    reports, kind = ctypes.c_int(), ctypes.c_int()
    out = []
    for i in range(lib.kestrin_fault_count()):
        lib.kestrin_fault_site(i, ctypes.byref(f), ctypes.byref(l), ctypes.byref(reports), ctypes.byref(kind),
                               ctypes.byref(r))
        out.append(r.value)
    return out


class Caller(Exception):
    pass


def entries(exc, name):
    found = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name == name:
            found.append([tb.tb_lineno, tb.tb_frame.f_code.co_filename])
        tb = tb.tb_next
    return found


def attempt():
    caller = Caller()
    result = {}
    try:
        raise caller
    except Caller:
        try:
            import kestrin
        except BaseException as exc:
            result["error"] = [type(exc).__name__, str(exc), entries(exc, "init kestrin"),
                               exc.__context__ is caller]
        else:
            result["error"] = None
        result["caller_intact"] = sys.exc_info()[1] is caller
    caller.__traceback__ = None
    module = sys.modules.get("kestrin")
    result["registered"] = module is not None
    result["names"] = [n for n in vars(module) if n not in HOST] if module is not None else None
    return result


report = {}
if SITE >= 0 and NTH >= 1 and not os.environ.get("KESTRIN_FAULT_ARM"):
    lib.kestrin_fault_arm(SITE, NTH)
report["first"] = attempt()
report["fired"] = lib.kestrin_fault_fired()
report["reached"] = reached()
# KESTRIN_FAULT_ARM arms every initialisation of the process; the ones
# below are armed through the library
os.environ.pop("KESTRIN_FAULT_ARM", None)

# The same failure again and again: after a warm-up nothing may accumulate.
# The interpreter's own caches keep growing over the first failed imports
# (for thirty or forty on 3.11; on 3.12 and 3.13, whose import system grows
# the same way without kestrin, for a few hundred when a module raises) and
# now and then later; a leak grows in every window of attempts, so up to
# WINDOWS windows, until one stays within the tolerance.
WARMUP, WINDOWS = 200, 6
total_refs = getattr(sys, "gettotalrefcount", lambda: 0)


def failing_again():
    sys.modules.pop("kestrin", None)
    lib.kestrin_fault_arm(SITE, max(NTH, 1))
    again = attempt()
    # a failed import leaves reference cycles of the import system's own
    # frames; collected at once they would fill the free lists
    gc.collect()
    if again["error"] != report["first"]["error"]:
        report["repeat_differs"] = again["error"]
        return False
    return True


report["grown_blocks"] = report["grown_refs"] = 0
if REPEAT:
    for i in range(WARMUP):
        if not failing_again():
            break
    for window in range(WINDOWS):
        if "repeat_differs" in report:
            break
        gc.collect()
        refs = total_refs()
        before = sys.getallocatedblocks()
        for i in range(REPEAT):
            if not failing_again():
                break
        gc.collect()
        report["grown_blocks"] = sys.getallocatedblocks() - before
        report["grown_refs"] = total_refs() - refs
        if report["grown_blocks"] <= TOLERANCE and report["grown_refs"] <= TOLERANCE:
            break
lib.kestrin_fault_arm(-1, 0)

# and then an import that works, and a call of main that works (when the
# application is all there)
report["then"] = [None, []]
if THEN:
    sys.modules.pop("kestrin", None)
    import kestrin
    import paths
    with paths.Scenario(kestrin, paths.by_name("typical")) as scenario:
        outcome = scenario.call()
        report["then"] = [repr(outcome), paths.check_outcome(scenario.path.expect, outcome)]
print("@@REPORT@@" + json.dumps(report))
'''


class Apps(object):
    """Private copies of the stand-in application for the fresh
    interpreters: the whole one, and variants with a module left out or
    replaced. Nothing else writes into them, so the import system's
    directory caches stay put while a subprocess measures its allocations."""

    def __init__(self, root):
        self.root = root
        self.whole = self.variant("app", {})
        self.without_clean = self.variant("app-without-clean", {"clean.py": None})

    def variant(self, name, changes):
        """A copy of the application named `name`; `changes` maps a file name
        to its new text, or to None to leave it out."""
        folder = os.path.join(self.root, name)
        if os.path.isdir(folder):
            return folder
        os.makedirs(folder)
        for entry in os.listdir(APP):
            if entry.endswith(".py") and entry not in changes:
                shutil.copy(os.path.join(APP, entry), os.path.join(folder, entry))
        for entry, text in changes.items():
            if text is not None:
                with open(os.path.join(folder, entry), "w") as handle:
                    handle.write(text)
        return folder


@pytest.fixture(scope="module")
def apps(tmp_path_factory):
    return Apps(str(tmp_path_factory.mktemp("apps")))


def _run_import(faults, apps, site, nth, repeat=0, app=None, env_arm=False):
    env = dict(os.environ)
    env.pop("KESTRIN_FAULT_ARM", None)
    if env_arm:
        env["KESTRIN_FAULT_ARM"] = str(site)
    proc = subprocess.run(
        [sys.executable, "-I", "-S", "-c", _IMPORT_SCRIPT, faults.path, app or apps.whole, HERE,
         str(site), str(nth), str(repeat), "1" if app in (None, apps.whole) else "0",
         str(IMPORT_BLOCK_TOLERANCE)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env,
        cwd=apps.root, timeout=300)
    for line in proc.stdout.splitlines():
        if line.startswith("@@REPORT@@") and proc.returncode == 0:
            return json.loads(line[len("@@REPORT@@"):])
    return {"crash": "exit %s\n%s\n%s" % (proc.returncode, proc.stdout[-2000:], proc.stderr[-3000:])}


# The names kestrin binds at import, in order.
NAMESPACE = ["__builtins__", "json", "datetime", "CleanError", "get_clean_data_from_exa",
             "get_data_from_database", "is_number", "PCA_Test", "config", "main", "__test__"]
BUILTINS = ["KeyError", "format", "round", "ZeroDivisionError"]


class ImportExpect(object):
    """What a failed import shows: the exception, the line of its one
    "init kestrin" entry, whether "kestrin" was registered in sys.modules
    (None: either), and how many names of NAMESPACE are bound (a range, or
    a set of counts)."""

    def __init__(self, line, registered=True, bound=(1, 1), error=None):
        self.line = line  # an int, or a tuple of the lines allowed
        self.registered = registered
        self.bound = bound
        self.error = error  # (type name, message); None: the injected fault

    def bound_allows(self, count):
        if isinstance(self.bound, (set, frozenset)):
            return count in self.bound
        low, high = self.bound
        return low <= count <= high


def _bound_before(line):
    # names bound before the step of `line` starts, and once it has bound
    # all but its last name
    return {11: (1, 1), 12: (2, 2), 13: (3, 3), 14: (4, 4), 15: (5, 6), 16: (7, 7), 17: (8, 8),
            20: (9, 9)}[line]


def _import_rule(site, nth):
    """What a fault at an import-time site gives, from its record; None for
    a site that reports no line of the initialisation."""
    if site.kind == NAME_ERROR and site.reports == 1:
        # a builtin that cannot be read: the NameError naming it, the
        # module registered with __builtins__ alone bound
        return ImportExpect(1, error=("NameError", "name '%s' is not defined" % BUILTINS[nth - 1]))
    if site.kind != FAULT or site.reports not in INIT_LINES:
        return None
    if site.reports == 1:
        # the set-up: before the module is registered, nothing is left in
        # sys.modules; after, the module with __builtins__ alone (before
        # the imports) or with everything but __test__ (after them)
        return ImportExpect(1, registered=None, bound={1, 10})
    return ImportExpect(site.reports, bound=_bound_before(site.reports))


def judge_import(site, nth, report, expect):
    if "crash" in report:
        return ["the interpreter died: " + report["crash"]]
    first = report["first"]
    problems = []
    if not report["fired"]:
        problems.append("did not fire")
    if first["error"] is None:
        return problems + ["the import succeeded although the fault fired"]
    name, message, entries, context_is_caller = first["error"]
    wanted = expect.error or ("MemoryError", site.message)
    if [name, message] != list(wanted):
        problems.append("raised %s(%r), expected %s(%r)" % (name, message, wanted[0], wanted[1]))
    allowed = expect.line if isinstance(expect.line, tuple) else (expect.line,)
    if len(entries) != 1 or entries[0][0] not in allowed:
        problems.append("init kestrin entries %r, expected one at line %s" % (entries, "/".join(map(str, allowed))))
    if any(file != paths.FILE for _, file in entries):
        problems.append("entry files %r" % (entries,))
    if not context_is_caller or not first["caller_intact"]:
        problems.append("the importer's handled exception was not kept")
    if expect.registered is not None and first["registered"] != expect.registered:
        problems.append("kestrin %s in sys.modules" % ("is" if first["registered"] else "is not"))
    if first["registered"]:
        names = first["names"]
        if names != NAMESPACE[:len(names)] or not expect.bound_allows(len(names)):
            problems.append("the incomplete module holds %r, expected the first %r of %r"
                            % (names, expect.bound, NAMESPACE))
    if "repeat_differs" in report:
        problems.append("the same fault again gave %r" % (report["repeat_differs"],))
    if report["grown_blocks"] > IMPORT_BLOCK_TOLERANCE:
        problems.append("%d more allocated blocks after %d failed imports" % (report["grown_blocks"], IMPORT_REPEATS))
    if report["grown_refs"] > IMPORT_BLOCK_TOLERANCE:
        problems.append("%d more references in all after %d failed imports" % (report["grown_refs"], IMPORT_REPEATS))
    then_repr, then_problems = report["then"]
    if then_problems:
        problems.append("the import after the failure, then main: %s" % (then_problems,))
    return problems


def _clean_import(faults, apps, app=None):
    report = _run_import(faults, apps, -1, 0, app=app)
    assert "crash" not in report, report.get("crash")
    return report


def test_every_import_time_fault(faults, apps):
    """Each import-time site, failing at each time it is reached."""
    report = _clean_import(faults, apps)
    assert report["first"]["error"] is None and report["then"][1] == []
    reached = report["reached"]
    jobs = []
    unknown = []
    for site in faults.sites:
        for nth in range(1, reached[site.index] + 1):
            expect = _import_rule(site, nth)
            if expect is None:
                unknown.append(site)
                break
            jobs.append((site, nth, expect))
    assert not unknown, "import-time sites that report no line of the initialisation:\n" + \
        "\n".join(map(repr, unknown))

    def run(job):
        site, nth, expect = job
        found = _run_import(faults, apps, site.index, nth, repeat=IMPORT_REPEATS if nth == 1 else 0,
                            env_arm=nth == 1)
        return job, judge_import(site, nth, found, expect)

    workers = max(2, min(8, os.cpu_count() or 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(run, jobs))
    failures = ["%r, reach %d: %s" % (job[0], job[1], "; ".join(found)) for job, found in results if found]
    print("import-time faults: %d sites, %d faults injected" % (len({j[0].index for j in jobs}), len(jobs)))
    assert not failures, "\n".join(failures)


def test_failed_init_traceback_entry(faults, apps):
    """An import that fails for want of `clean` shows its error with the
    entry at line 14; when that entry cannot be made, the error as it was,
    without it."""
    app = apps.without_clean
    plain = _clean_import(faults, apps, app=app)["first"]["error"]
    assert plain is not None and plain[0] in ("ImportError", "ModuleNotFoundError")
    assert [line for line, _ in plain[2]] == [14]
    (site,) = [s for s in faults.sites if s.name == "init.cpp" and s.kind == ENTRY]
    for env_arm in (True, False):
        report = _run_import(faults, apps, site.index, 1, app=app, env_arm=env_arm)
        assert "crash" not in report, report.get("crash")
        error = report["first"]["error"]
        assert report["fired"]
        assert error[:2] == plain[:2] and error[2] == [] and error[3]


# Imports that fail without any injected fault, for want of a module or a
# name, or because a module raises: (name, changes to the application, the
# error, the line of its "init kestrin" entry).
FAILING_IMPORTS = [
    ("no exceptions module", {"exceptions.py": None}, "ModuleNotFoundError", 13),
    ("no CleanError", {"exceptions.py": "class Other(Exception):\n    pass\n"}, "ImportError", 13),
    ("no clean module", {"clean.py": None}, "ModuleNotFoundError", 14),
    ("no is_number", {"get_data.py": "def get_data_from_database():\n    pass\n"}, "ImportError", 15),
    ("no PCA_Test module", {"PCA_Test.py": None}, "ModuleNotFoundError", 16),
    ("config raises", {"config.py": "raise RuntimeError('config failed')\n"}, "RuntimeError", 17),
]


@pytest.mark.parametrize("name,changes,error,line", FAILING_IMPORTS, ids=[c[0] for c in FAILING_IMPORTS])
def test_failed_imports_leave_nothing_behind(faults, apps, name, changes, error, line):
    """The same failing import, again and again in one process: the error
    and its entry each time, and no allocated block gained."""
    app = apps.variant(name.replace(" ", "-"), changes)
    report = _run_import(faults, apps, -1, 0, repeat=IMPORT_REPEATS, app=app)
    assert "crash" not in report, report["crash"]
    first = report["first"]["error"]
    assert first[0] == error and [entry[0] for entry in first[2]] == [line], first
    assert "repeat_differs" not in report, report["repeat_differs"]
    assert report["grown_blocks"] <= IMPORT_BLOCK_TOLERANCE, \
        "%d more allocated blocks after %d failed imports" % (report["grown_blocks"], IMPORT_REPEATS)
    assert report["grown_refs"] <= IMPORT_BLOCK_TOLERANCE, \
        "%d more references in all after %d failed imports" % (report["grown_refs"], IMPORT_REPEATS)


# ---------------------------------------------------------------------------
# Call-time faults, for every path


@pytest.mark.parametrize("path", paths.PATHS, ids=lambda p: p.name)
def test_every_fault_on_the_path(faults, measured_paths, path):
    """Every call site that the path reaches, failing at each time it is
    reached; for some of them the same fault twenty times more, counting
    blocks."""
    lib = faults.lib
    problems = []
    injected = 0
    with paths.Scenario(faults.module, path) as scenario:
        for _ in range(3):
            scenario.call()
            scenario.stray_references()
        lib.disarm()
        lib.reset()
        clean = scenario.call()
        reached = lib.reached()
        scenario.stray_references()
        assert paths.check_outcome(path.expect, clean) == [], "the path itself: %r" % (clean,)
        gc.collect()
        refcounts = scenario.refcounts()
        clean_error_bound = "CleanError" in vars(faults.module) or hasattr(paths.builtins, "CleanError")
        with Breadcrumb(faults.folder) as crumb:
            for site in faults.sites:
                total = reached[site.index]
                for nth in range(1, total + 1):
                    crumb.note("path %s, %r, reach %d" % (path.name, site, nth))
                    lib.reset()
                    lib.arm(site.index, nth)
                    outcome = scenario.call()
                    fired = lib.fired()
                    lib.disarm()
                    counts = lib.reached()
                    stray = scenario.stray_references()
                    changes = scenario.refcount_changes(refcounts)
                    injected += 1
                    found = []
                    if not fired:
                        found.append("did not fire, though reached %d times without faults" % total)
                    elif not allowed_lines(site):
                        found.append("the site reports no line of kestrin.main: %s" % site_problem(site)
                                     if site_problem(site) else "an import-time line reached by a call")
                    else:
                        allowed = allowed_lines(site)
                        if allowed is TRACEBACK:
                            found += judge_traceback_fault(outcome, clean, nth, total)
                        else:
                            found += judge_fault(site, outcome, allowed, clean_error_bound)
                    if not outcome.caller_intact:
                        found.append("the caller's handled exception was disturbed")
                    if not outcome.chain_ends_at_caller:
                        found.append("the context chain does not end at the caller's exception")
                    if stray:
                        found.append("references left to what kestrin handed over: %r" % (stray,))
                    if changes:
                        found.append("reference counts changed: %r" % (changes,))
                        refcounts = scenario.refcounts()
                    if nth == 1 and fired and not found and path.name in measured_paths[site.index]:
                        for _ in range(3):  # a leak shows each time, a stray allocation not
                            with paths.quiet():
                                grown, refs = _blocks_over_repeats(scenario, lib, site.index)
                            if grown <= BLOCK_TOLERANCE and refs <= BLOCK_TOLERANCE:
                                break
                        if grown > BLOCK_TOLERANCE:
                            found.append("%d more allocated blocks after %d faulted calls" % (grown, REPEATS))
                        if refs > BLOCK_TOLERANCE:
                            found.append("%d more references in all after %d faulted calls" % (refs, REPEATS))
                    if found:
                        problems.append("%r, reach %d of %d: %s" % (site, nth, total, "; ".join(found)))
        lib.disarm()
    print("%s: %d faults injected" % (path.name, injected))
    assert not problems, "\n".join(problems)


def _total_refs():
    counter = getattr(sys, "gettotalrefcount", None)  # debug interpreters only
    return counter() if counter is not None else 0


def _blocks_over_repeats(scenario, lib, index):
    """Allocated blocks (and, on a debug interpreter, references) gained over
    REPEATS calls with the site failing.

    Measured between two full collections, which also empty the
    interpreter's free lists: a faulted call leaves one more tuple in the
    tuple free list each time until the list is full, which is no leak."""
    def faulted_call():
        lib.arm(index, 1)
        scenario.call()
        lib.disarm()
        scenario.stray_references()

    for _ in range(3):
        faulted_call()
    gc.collect()
    refs = _total_refs()
    before = sys.getallocatedblocks()
    for _ in range(REPEATS):
        faulted_call()
    gc.collect()
    return sys.getallocatedblocks() - before, _total_refs() - refs


@pytest.fixture(scope="session")
def measured_paths(faults):
    """{site index: names of the paths that measure its blocks}: the first
    BLOCK_PATHS paths (in table order) that reach the site, leaving out
    those that read the host's clock (its caches settle slowly) unless no
    other path reaches it."""
    reaching = collections.defaultdict(list)
    for path in paths.PATHS:
        with paths.Scenario(faults.module, path) as scenario:
            faults.lib.reset()
            scenario.call()
            scenario.stray_references()
            for index, count in enumerate(faults.lib.reached()):
                if count:
                    reaching[index].append(path)
    chosen = {}
    for index, found in reaching.items():
        quiet = [p for p in found if not p.real_clock]
        chosen[index] = [p.name for p in (quiet or found)[:BLOCK_PATHS]]
    return collections.defaultdict(list, chosen)


# ---------------------------------------------------------------------------
# No site left out


def test_every_site_is_driven(faults, apps):
    """Every call site is reached by the import, by a failing import, or by
    some path of paths.py; so every one of them was made to fail above."""
    lib = faults.lib
    driven = set()
    for app in (apps.whole, apps.without_clean):
        report = _clean_import(faults, apps, app=app)
        driven.update(i for i, count in enumerate(report["reached"]) if count)
    for path in paths.PATHS:
        with paths.Scenario(faults.module, path) as scenario:
            lib.reset()
            scenario.call()
            scenario.stray_references()
            driven.update(i for i, count in enumerate(lib.reached()) if count)
    never = [site for site in faults.sites if site.index not in driven]
    known = [site for site in never if _unreachable(site)]
    print("%d sites, %d driven; unreachable by design:" % (len(faults.sites), len(driven)))
    for site in known:
        print("  %r: %s" % (site, _unreachable(site)))
    unknown = [site for site in never if not _unreachable(site)]
    assert not unknown, "sites that no import and no path reaches:\n" + "\n".join(map(repr, unknown))
    listed = [key for key in UNREACHABLE
              if not any((s.name, s.reports) == key and s in never for s in faults.sites)]
    assert not listed, "listed as unreachable, yet reached (or gone): %r" % (listed,)


# Sites that no call can reach, by (file name, reported line), each with the
# reason. They are listed, not left out: the test above fails when one of
# them is reached after all (or no longer exists), so that the list stays
# true.
UNREACHABLE = {}


def _unreachable(site):
    return UNREACHABLE.get((site.name, site.reports))
