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

The expected line of a site comes from SITE_LINES below: for each function
of ours, which operations of the traceback line table its call sites carry
out, and where the same function serves several operations (the two counting
passes, the two item lists, the two clock readings, lower and upper limits),
what tells them apart in the call. A site of a function that the table does
not know yet is checked against the lines of the steps its source file
carries out, and listed in the output.
"""
import collections
import concurrent.futures
import ctypes
import gc
import glob
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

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
# The call sites in the source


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


_FUNCTION = re.compile(r"^(?!namespace|struct|class|using|return|template|#|}|//)[A-Za-z_].*?(~?\w+)\s*\(")


class SourceFile(object):
    def __init__(self, relative):
        self.relative = relative  # "coverage/request.cpp"
        self.name = os.path.basename(relative)
        with open(os.path.join(SRC, relative)) as handle:
            self.raw = handle.read().split("\n")
        self.code = _strip_comments_and_literals("\n".join(self.raw)).split("\n")

    def here_lines(self):
        """{line: number of HERE tokens on it}, comments and texts aside."""
        found = {}
        for number, text in enumerate(self.code, 1):
            count = len(re.findall(r"\bHERE\b", text))
            if count:
                found[number] = count
        return found

    def function_at(self, line):
        """The name of the function whose body holds `line`."""
        for number in range(line, 0, -1):
            text = self.code[number - 1]
            match = _FUNCTION.match(text)
            if match and not text.rstrip().endswith(";"):
                return match.group(1)
        return "?"

    def text(self, line):
        return self.raw[line - 1].strip()


def source_files():
    found = glob.glob(os.path.join(SRC, "**", "*.cpp"), recursive=True)
    return [SourceFile(os.path.relpath(p, SRC).replace(os.sep, "/")) for p in sorted(found)]


# ---------------------------------------------------------------------------
# The faults build and its records


class Site(object):
    def __init__(self, index, file, line, source):
        self.index = index
        self.file = file  # as compiled: "src/coverage/request.cpp"
        self.line = line
        self.relative = file.split("src/", 1)[-1]
        self.name = os.path.basename(file)
        self.source = source
        self.function = source.function_at(line) if source else "?"
        self.text = source.text(line) if source else "?"
        self.message = "injected fault at %s:%d" % (file, line)

    def __repr__(self):
        return "site %d %s:%d %s() `%s`" % (self.index, self.relative, self.line, self.function, self.text)


class FaultLibrary(object):
    """The fault-injection functions of the faults build, through ctypes."""

    def __init__(self, path):
        lib = ctypes.PyDLL(path)
        lib.kestrin_fault_count.restype = ctypes.c_ssize_t
        lib.kestrin_fault_count.argtypes = []
        lib.kestrin_fault_site.restype = ctypes.c_int
        lib.kestrin_fault_site.argtypes = [ctypes.c_ssize_t, ctypes.POINTER(ctypes.c_char_p),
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
        self._reached = ctypes.c_ulong()
        self.count = lib.kestrin_fault_count()

    def site(self, index):
        if self.lib.kestrin_fault_site(index, ctypes.byref(self._file), ctypes.byref(self._line),
                                       ctypes.byref(self._reached)) != 0:
            raise IndexError(index)
        return self._file.value.decode(), self._line.value, self._reached.value

    def reached(self):
        return [self.site(i)[2] for i in range(self.count)]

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


def _load_as_kestrin(path):
    """Imports the built library as a module named kestrin, leaving
    sys.modules as it was (another kestrin may be imported there)."""
    saved = sys.modules.pop("kestrin", None)
    try:
        spec = importlib.util.spec_from_file_location("kestrin", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        sys.modules.pop("kestrin", None)
        if saved is not None:
            sys.modules["kestrin"] = saved
    return module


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
        self.module = _load_as_kestrin(path)
        self.lib = FaultLibrary(path)
        sources = {s.relative: s for s in source_files()}
        self.sites = []
        for index in range(self.lib.count):
            file, line, _ = self.lib.site(index)
            self.sites.append(Site(index, file, line, sources.get(file.split("src/", 1)[-1])))
        self.traceback_site = [s for s in self.sites if s.function == "failed_at"]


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
# A rule gives the set of lines allowed for a fault at a site, from the
# site's source text and from what the call had done when it failed (`Ctx`).

class Ctx(object):
    def __init__(self, site, nth, reached, registry_operation, sites_of):
        self.site = site
        self.nth = nth  # the site failed the nth time it was reached in the call
        self.reached = reached  # how often each site was reached in the faulted call
        self.registry_operation = registry_operation  # as the path's clean call made it
        self.sites_of = sites_of  # function name (or group) -> its sites

    def reaches_of(self, function):
        return sum(self.reached[s.index] for s in self.sites_of.get(function, ()))


STEP_LINES = {
    1: {22}, 2: {23, 24}, 3: {25, 26, 28}, 4: {30}, 5: {31}, 6: {33, 34, 35, 36, 38},
    7: {41, 42, 43}, 8: {46, 47, 48, 50}, 9: {52}, 10: set(range(54, 63)) | {66, 67, 68, 69},
    11: {73, 74, 75, 77}, 12: {79, 80, 81}, 13: {82},
}
# the steps that each unit of the source carries out
FILE_STEPS = {
    "request.cpp": (2, 3, 4, 5, 9), "windows.cpp": (6,), "conditions.cpp": (7, 10),
    "counting.cpp": (8, 11, 12), "main.cpp": (1, 13),
}
TRACEBACK = "traceback entry"


def by_text(*pairs):
    """The first (token, rule) whose token is in the site's source line."""
    def rule(ctx):
        for token, value in pairs:
            if token in ctx.site.text:
                return value(ctx) if callable(value) else value
        return None
    return rule


def counting(first, second):
    """A line of a counting pass: which pass is told by how many passes have
    looked up the service so far (each does so once, first thing)."""
    def rule(ctx):
        return first if ctx.reaches_of("service_lookup") <= 1 else second
    return rule


def registry(ctx):
    # the operation the path's call uses: seen at the registry, or (for a
    # registry without operations) told by the line of the clean call's error
    return {"get_model_by_ID": 26, "get_model_by_id_and_version": 28}.get(ctx.registry_operation, {26, 28})


def item_list(ctx):
    # the loose list before the first counting pass, the strict one after
    return 31 if ctx.reaches_of("service_lookup") == 0 else 52


def window_split(ctx):
    # the time text is split first (34); then pieces: start (33), end (34)
    return 34 if ctx.reaches_of("split") == 1 else {33, 34}


def piece_field(ctx):
    # field 0 of a piece is its start (33), field 1 its end (34)
    return 33 if ctx.nth % 2 == 1 else 34


def clock_reading(ctx):
    return 36 if ctx.nth == 1 else 38


def first_limit_lookup(ctx):
    # each point reads Lower, then Upper
    return 55 if ctx.nth % 2 == 1 else 56


def replace_call(ctx):
    # the first replace is read at 66 and called at 67, the second and third
    # are read and called at 67, the one for line feeds at 68; an alarm
    # condition of an exact text is rewritten in one go (rewritten_text),
    # and then only the line feeds are replaced here
    if ctx.reaches_of("rewritten_text"):
        return 68
    started = ctx.reaches_of("replaced_start")
    if "getattr" in ctx.site.text and started == 1:
        return 66
    return 67 if started <= 3 else 68


SITE_LINES = {
    ("main.cpp", "failed_at"): TRACEBACK,
    ("main.cpp", "create_result"): 22,
    ("main.cpp", "render"): 82,
    ("request.cpp", "read_identity"): by_text(("fixed.model_id", 23), ("fixed.version", 24)),
    ("request.cpp", "registry_operation"): registry,
    ("request.cpp", "fetch_model"): by_text(("equals_text", 25), ("ev.model_id, ev.version", 28),
                                            ("ev.model_id)", 26)),
    ("request.cpp", "build_point_list"): 30,
    ("request.cpp", "item_list"): item_list,
    ("windows.cpp", "split"): window_split,
    ("windows.cpp", "piece_field"): piece_field,
    ("windows.cpp", "window_record"): 33,
    ("windows.cpp", "window_record_in"): by_text(("new_dict", 33), ("Ref field = first", 33), ("StartingTime", 33),
                                                 ("field = second", 34), ("TerminalTime", 33)),
    ("windows.cpp", "windows_in_text"): by_text(("injected", 34), ("append", 33)),
    ("windows.cpp", "windows_from_text"): by_text(("new_list", 33), ("append", 33), ("fixed.time", 34),
                                                  ("walk.", 34)),
    ("windows.cpp", "clock_reading"): clock_reading,
    ("windows.cpp", "default_start"): 36,
    ("windows.cpp", "default_end"): 38,
    ("windows.cpp", "default_window"): 36,
    ("windows.cpp", "build_windows"): by_text(("take_over", 35)),
    ("conditions.cpp", "choose_loose_condition"): by_text(("fixed.constraints", 41), ("take_over", 42),
                                                          ("fixed.unit", 43), ("equals_text", 43)),
    ("conditions.cpp", "limit_text"): by_text(("Ref limit = ", first_limit_lookup), ("limit = ", {55, 56}),
                                              ("str_of", {55, 56})),
    ("conditions.cpp", "limit_list"): 55,
    ("conditions.cpp", "accepted"): 57,
    ("conditions.cpp", "add_range_clause"): by_text(("limits, 1", 60), ("upper", 60), ("HERE", 59)),
    ("conditions.cpp", "add_range_clauses"): 54,
    ("conditions.cpp", "cut_last_and"): 62,
    ("conditions.cpp", "replaced"): replace_call,
    ("conditions.cpp", "rewritten_text"): 67,
    ("conditions.cpp", "with_alarm_clause"): by_text(
        ("text_with_blank_line_feeds", 68), ("condition.value", 68), ("alarmmodelset", 66),
        ("alarmcondition", 66), ("text_of", 66), ("join", 66), ("add_in_place", 66)),
    ("conditions.cpp", "build_strict_condition"): by_text(("take_over", 69)),
    ("counting.cpp", "unpack_count"): counting(46, 73),
    ("counting.cpp", "draw_count"): counting(46, 73),
    ("counting.cpp", "counting_pass"): by_text(
        ("CleanError", counting(47, 74)), ("take_over", counting(47, 74)),
        ("lines.tolerated", counting(48, 75)), ("lines.counted", counting(50, 77))),
    ("counting.cpp", "insert_ratio"): 79,
    ("counting.cpp", "insert_coverage"): by_text(("take_over", 80), ("fixed.infinite", 81)),
}

# Lines run inside a handler: an exception raised there has the caught
# exception (its type, and the line of its own entry) as context.
HANDLER_CONTEXT = {
    36: (KeyError, 34), 38: (KeyError, 34), 43: (KeyError, 41),
    48: (BaseException, 46), 75: (BaseException, 73), 81: (ZeroDivisionError, 79),
}


def allowed_lines(site, ctx, notes):
    """The set of lines a fault at `site` may show, or TRACEBACK."""
    rule = SITE_LINES.get((site.name, site.function))
    value = rule(ctx) if callable(rule) else rule
    if value is TRACEBACK:
        return TRACEBACK
    if value is None:
        steps = FILE_STEPS.get(site.name) or tuple(STEP_LINES)
        value = set().union(*(STEP_LINES[s] for s in steps))
        notes.add("%r: no operation of the line table known for it; checked against the lines "
                  "of the steps of %s" % (site, site.name if site.name in FILE_STEPS else "main"))
    return {value} if isinstance(value, int) else set(value)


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
    """As many site records as HERE tokens in src/**/*.cpp, on the same lines;
    a record lost (or doubled) by the compiler or the linker shows here."""
    tokens = collections.Counter()
    for source in source_files():
        for line, count in source.here_lines().items():
            tokens[(source.relative, line)] += count
    records = collections.Counter((site.relative, site.line) for site in faults.sites)
    assert sum(tokens.values()) == faults.lib.count
    assert records == tokens, "without a record: %r; records without a HERE: %r" % (
        sorted((tokens - records).elements()), sorted((records - tokens).elements()))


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
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
lib.kestrin_fault_count.restype = ctypes.c_ssize_t
HOST = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def reached():
    f, l, r = ctypes.c_char_p(), ctypes.c_int(), ctypes.c_ulong()
    out = []
    for i in range(lib.kestrin_fault_count()):
        lib.kestrin_fault_site(i, ctypes.byref(f), ctypes.byref(l), ctypes.byref(r))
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
    "init kestrin" entry, whether "kestrin" was registered in sys.modules,
    and how many names of NAMESPACE are bound (a range)."""

    def __init__(self, line, registered=True, bound=(1, 1), error=None):
        self.line = line  # an int, or a tuple of the lines allowed
        self.registered = registered
        self.bound = bound
        self.error = error  # (type name, message); None: the injected fault


def _bound_before(line):
    # names bound before the step of `line` starts, and once it has bound
    # all but its last name
    return {11: (1, 1), 12: (2, 2), 13: (3, 3), 14: (4, 4), 15: (5, 6), 16: (7, 7), 17: (8, 8),
            20: (9, 9)}[line]


def _in_order(lines):
    """A rule for a site reached once (or equally often) per item of `lines`."""
    def rule(site, nth, reaches):
        per = max(reaches // len(lines), 1)
        line = lines[min((nth - 1) // per, len(lines) - 1)]
        return ImportExpect(line, bound=(10, 10) if line == 1 else _bound_before(line))
    return rule


INIT_LINES = (1, 11, 12, 13, 14, 15, 16, 17, 20)


def _import_rule(site, nth, reaches):
    """What a fault at an import-time site gives; None for a function that
    these rules do not know (see _unknown_import_site)."""
    key = (site.name, site.function)
    if key in (("fixed.cpp", "make_texts_and_numbers"), ("init.cpp", "bind_builtins"),
               ("init.cpp", "register_module")):
        return ImportExpect(1, registered=False)
    if key == ("fixed.cpp", "cache_builtins"):
        return ImportExpect(1, error=("NameError", "name '%s' is not defined" % BUILTINS[nth - 1]))
    if key == ("fixed.cpp", "make_tuples_and_records"):
        return ImportExpect(1)
    if key == ("init.cpp", "bind"):
        return _in_order([11, 12, 13, 14, 15, 15, 16, 17, 20, 1])(site, nth, reaches)
    if key == ("init.cpp", "import_module"):
        return _in_order([11, 12, 16, 17])(site, nth, reaches)
    if key == ("init.cpp", "import_from"):
        if "append" in site.text or "getattr" in site.text:
            return _in_order([13, 14, 15, 15])(site, nth, reaches)
        return _in_order([13, 14, 15])(site, nth, reaches)
    if key == ("init.cpp", "bind_main"):
        return ImportExpect(20, bound=(9, 9))
    if key == ("init.cpp", "bind_test_dict"):
        return ImportExpect(1, bound=(10, 10))
    return None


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
        low, high = expect.bound
        if names != NAMESPACE[:len(names)] or not low <= len(names) <= high:
            problems.append("the incomplete module holds %r, expected the first %d to %d of %r"
                            % (names, low, high, NAMESPACE))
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
    for site in faults.sites:
        for nth in range(1, reached[site.index] + 1):
            expect = _import_rule(site, nth, reached[site.index])
            if expect is None:
                # a function the rules do not know: any line of the
                # initialisation, any prefix of the namespace
                print("note: %r: not in the import rules; checked against every line of the "
                      "initialisation" % (site,))
                expect = ImportExpect(INIT_LINES, registered=None, bound=(0, len(NAMESPACE)))
            jobs.append((site, nth, expect))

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
    (site,) = [s for s in faults.sites if s.name == "init.cpp" and s.function == "initialise"]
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


def _registry_operation(clean):
    """The registry operation that the path's call uses."""
    if paths.PCA_Test.calls:
        return paths.PCA_Test.calls[0][0]
    line = clean.error.lines[0] if clean.error is not None and clean.error.lines else None
    return {26: "get_model_by_ID", 28: "get_model_by_id_and_version"}.get(line)


@pytest.mark.parametrize("path", paths.PATHS, ids=lambda p: p.name)
def test_every_fault_on_the_path(faults, measured_paths, path):
    """Every call site that the path reaches, failing at each time it is
    reached; for some of them the same fault twenty times more, counting
    blocks."""
    lib = faults.lib
    sites_of = collections.defaultdict(list)
    for site in faults.sites:
        sites_of[site.function].append(site)
    sites_of["replaced_start"] = [s for s in sites_of.get("replaced", ())
                                  if "injected" in s.text or "getattr" in s.text]
    sites_of["service_lookup"] = [s for s in sites_of.get("draw_count", ()) if "lookup" in s.text]
    problems = []
    notes = set()
    injected = 0
    with paths.Scenario(faults.module, path) as scenario:
        for _ in range(3):
            scenario.call()
            scenario.stray_references()
        lib.disarm()
        lib.reset()
        clean = scenario.call()
        reached = lib.reached()
        operation = _registry_operation(clean)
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
                    else:
                        ctx = Ctx(site, nth, counts, operation, sites_of)
                        allowed = allowed_lines(site, ctx, notes)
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
    for note in sorted(notes):
        print("note:", note)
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
    listed = [key for key in UNREACHABLE if not any(_unreachable(s) and s in never for s in faults.sites
                                                     if (s.name, s.function, key[2]) == key and key[2] in s.text)]
    assert not listed, "listed as unreachable, yet reached (or gone): %r" % (listed,)


# Sites that no call can reach, each with the reason. They are listed, not
# left out: the test above fails when one of them is reached after all (or
# no longer exists), so that the list stays true.
UNREACHABLE = {}


def _unreachable(site):
    for (name, function, text), reason in UNREACHABLE.items():
        if site.name == name and site.function == function and text in site.text:
            return reason
    return None
