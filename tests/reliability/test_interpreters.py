"""kestrin and the interpreter's life cycle, each case in a fresh process.

kestrin keeps what it made at import for the life of the process, made of
the objects of the interpreter that imported it. So:

- an import from any interpreter but the main one fails with ImportError,
  and leaves the main interpreter's module as it was, before or after;
- once the interpreter that imported kestrin has ended (an embedding
  program that finalises the interpreter and initialises it again), the
  next import initialises afresh instead of handing back the old module;
- a `main` whose module's initialisation failed (or whose interpreter
  ended) raises RuntimeError instead of running over released state, and
  so does the main interpreter's `main` called from another interpreter.

The sub-interpreter cases need _testcapi.run_in_subinterp; the isolated ones
the interpreters module of 3.12 and later; the embedding program a C
compiler and the interpreter's own library; each case is skipped where its
means are missing.
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from helpers import APP, run_fresh
from test_faults import faults  # noqa: F401  (the fixture: the faults build, made once a session)

REFUSED = "kestrin can be imported in the main interpreter only: its state is the process's"
# what 3.12 and later say themselves when an isolated interpreter imports a
# single-phase module they have seen before
HOST_REFUSED = "module kestrin does not support loading in subinterpreters"
UNDONE = "kestrin.main: the module's initialisation failed or was undone; import kestrin again"
FOREIGN = "kestrin.main: called from an interpreter other than the main one, which imported kestrin"

EXPECTED = {"expectedSampleNum": 4, "actualSampleNum": 2, "load_coverage": 0.5}

# Sets up the stand-ins for one call of main and defines call(), which
# gives its JSON text, parsed; run in the main interpreter.
CALL = r'''
import json
import clean
import PCA_Test


def call(module):
    PCA_Test.models[12] = {"pointInfo": [{"PointId": "P1", "Lower": 0, "Upper": 50}],
                           "unit": "1", "alarmmodelset": {"alarmcondition": "[P1]>=5"}}
    clean.answers[:] = [("items", 4, "rest"), ("items", 2, "rest")]
    return json.loads(module.main({"model_id": 12, "version": "v1", "time": "a,b"}))
'''

# Run in the other interpreter: tries the import and, should it work, a
# call of main; writes what happened to the file OUT.
SUB = r'''
import json, sys
sys.path[0:0] = PATH
found = {}
try:
    import kestrin
except BaseException as exc:
    found["error"] = [type(exc).__name__, str(exc)]
else:
    found["error"] = None
    try:
        found["main"] = kestrin.main({"model_id": 12, "version": "v1", "time": "a,b"})
    except BaseException as exc:
        found["main"] = [type(exc).__name__, str(exc)]
with open(OUT, "w") as handle:
    json.dump(found, handle)
'''


@pytest.fixture(scope="module")
def kestrin_home(tmp_path_factory):
    """A folder holding only a copy of the kestrin under test."""
    import kestrin

    home = tmp_path_factory.mktemp("kestrin-home")
    shutil.copy(kestrin.__file__, str(home))
    return str(home)


def _sub_script(home, out):
    return SUB.replace("PATH", repr([home, APP])).replace("OUT", repr(str(out)))


def _main_then_other(order, run_other):
    """The main interpreter's part of a case: `run_other` is the statement
    that runs the other interpreter's script SUB_SCRIPT; `order` says
    whether the main interpreter imports kestrin before or after."""
    return [CALL, """
        ORDER = %r
        if ORDER == "main first":
            import kestrin
            first = kestrin
            report["before"] = call(kestrin)
        %s
        with open(OUT) as handle:
            report["other"] = json.load(handle)
        import kestrin
        if ORDER == "main first":
            report["same_module"] = kestrin is first and sys.modules["kestrin"] is first
        report["names"] = [name for name in vars(kestrin) if not name.startswith("__")]
        report["after"] = call(kestrin)
    """ % (order, run_other)]


def _check_refused(report, order, messages=(REFUSED,)):
    other = report["other"]
    assert other["error"] is not None, "the other interpreter imported kestrin: %r" % (other,)
    assert other["error"][0] == "ImportError" and other["error"][1] in messages, other
    assert "main" not in other
    if order == "main first":
        assert report["before"] == EXPECTED
        assert report["same_module"]
    assert report["names"] == ["json", "datetime", "CleanError", "get_clean_data_from_exa",
                               "get_data_from_database", "is_number", "PCA_Test", "config", "main"]
    assert report["after"] == EXPECTED


ORDERS = ["main first", "other first"]


@pytest.mark.parametrize("order", ORDERS)
def test_sub_interpreter_import_is_refused(kestrin_home, tmp_path, order):
    """A sub-interpreter (sharing the main one's allocator and lock) that
    imports kestrin and calls main: the import fails, before and after the
    main interpreter's own import, whose module keeps working."""
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no _testcapi.run_in_subinterp")
    out = tmp_path / "sub.json"
    body = _main_then_other(order, """
        import _testcapi
        _testcapi.run_in_subinterp(SUB_SCRIPT)
    """)
    body.insert(0, "OUT = %r\nSUB_SCRIPT = %r\n" % (str(out), _sub_script(kestrin_home, out)))
    report = _fresh(body, kestrin_home)
    _check_refused(report, order)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated interpreters come with 3.12")
@pytest.mark.parametrize("order", ORDERS)
def test_isolated_interpreter_import_is_refused(kestrin_home, tmp_path, order):
    """An isolated interpreter (own allocator, own lock) that imports
    kestrin: refused, by kestrin or by the host itself, and the main
    interpreter's import, before or after, works."""
    if not any(_importable(name) for name in ("_interpreters", "_xxsubinterpreters")):
        pytest.skip("no module to make interpreters with")
    out = tmp_path / "isolated.json"
    body = _main_then_other(order, """
        try:
            import _interpreters as interpreters
            make = lambda: interpreters.create("isolated")
        except ImportError:
            import _xxsubinterpreters as interpreters
            make = lambda: interpreters.create(isolated=True)
        other = make()
        try:
            interpreters.run_string(other, SUB_SCRIPT)
        finally:
            interpreters.destroy(other)
    """)
    body.insert(0, "OUT = %r\nSUB_SCRIPT = %r\n" % (str(out), _sub_script(kestrin_home, out)))
    report = _fresh(body, kestrin_home)
    _check_refused(report, order, (REFUSED, HOST_REFUSED))


# Run in a sub-interpreter: takes the main interpreter's `main` by its
# address and calls it; writes what happened to the file OUT.
FOREIGN_CALL = r'''
import ctypes, json
found = {}
main = ctypes.cast(ADDRESS, ctypes.py_object).value
try:
    found["main"] = ["text", main({"model_id": 12, "version": "v1", "time": "a,b"})]
except BaseException as exc:
    found["main"] = [type(exc).__name__, str(exc)]
del main
with open(OUT, "w") as handle:
    json.dump(found, handle)
'''


def test_main_called_from_another_interpreter_raises(kestrin_home, tmp_path):
    """The main interpreter's `main`, reached from a sub-interpreter by its
    address, raises RuntimeError there instead of running over the main
    interpreter's objects; in the main interpreter it goes on working."""
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no _testcapi.run_in_subinterp")
    out = tmp_path / "foreign.json"
    body = [CALL, """
        import _testcapi
        import kestrin
        report["before"] = call(kestrin)
        script = FOREIGN_CALL.replace("ADDRESS", repr(id(kestrin.main))).replace("OUT", repr(OUT))
        _testcapi.run_in_subinterp(script)
        with open(OUT) as handle:
            report["other"] = json.load(handle)
        report["after"] = call(kestrin)
    """]
    body.insert(0, "OUT = %r\nFOREIGN_CALL = %r\n" % (str(out), FOREIGN_CALL))
    report = _fresh(body, kestrin_home)
    assert report["other"]["main"] == ["RuntimeError", FOREIGN]
    assert report["before"] == EXPECTED and report["after"] == EXPECTED


def _importable(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


def _fresh(body, home):
    return run_fresh(body, [home, APP], timeout=120)


# ---------------------------------------------------------------------------
# An embedding program that finalises and initialises again

EMBEDDING = r'''
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>

/* Runs the script argv[1] in a fresh interpreter argv[2] times over,
   finalising it after each round. */
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int rounds = atoi(argv[2]);
    for (int round = 0; round < rounds; ++round) {
        Py_Initialize();
        int failed = PyRun_SimpleString(argv[1]) != 0;
        if (Py_FinalizeEx() < 0) failed = 1;
        printf("round %d: %s\n", round, failed ? "failed" : "ok");
        fflush(stdout);
        if (failed) return 1;
    }
    return 0;
}
'''

ROUND = r'''
import json, sys
import kestrin
import clean, PCA_Test
PCA_Test.models[12] = {"pointInfo": [{"PointId": "P1", "Lower": 0, "Upper": 50}],
                       "unit": "1", "alarmmodelset": {"alarmcondition": "[P1]>=5"}}
clean.answers[:] = [("items", 4, "rest"), ("items", 2, "rest")]
print("main:", json.loads(kestrin.main({"model_id": 12, "version": "v1", "time": "a,b"})) == %r)
''' % (EXPECTED,)


def _embed_flags():
    """Compiler and linker arguments for a program that embeds this
    interpreter, from its own build configuration (what python3-config
    --embed prints); None when it has no library to link with."""
    var = sysconfig.get_config_var
    libdir, version = var("LIBDIR"), var("LDVERSION") or var("VERSION")
    include = sysconfig.get_paths()["include"]
    if not (libdir and version and include):
        return None
    shared = os.path.join(libdir, "libpython%s.so" % version)
    static = os.path.join(var("LIBPL") or libdir, "libpython%s.a" % version)
    if var("Py_ENABLE_SHARED") and os.path.exists(shared):
        link = ["-L" + libdir, "-lpython" + version, "-Wl,-rpath," + libdir]
    elif os.path.exists(static):
        # extension modules find the interpreter's functions in the program
        link = [static, "-rdynamic"]
    else:
        return None
    return ["-I" + include], link + (var("LIBS") or "").split() + (var("SYSLIBS") or "").split()


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    flags = _embed_flags()
    if flags is None:
        pytest.skip("this interpreter has no library to embed it with")
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("embedding")
    source = folder / "embed.c"
    source.write_text(EMBEDDING)
    program = str(folder / "embed")
    compile_args, link_args = flags
    proc = subprocess.run([compiler] + compile_args + [str(source), "-o", program] + link_args,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert proc.returncode == 0, proc.stdout
    return program


def _embedding_env(embedding_program, kestrin_home):
    """The environment of the embedding program; skips the test where the
    host cannot import the modules kestrin imports again."""
    env = dict(os.environ)
    env["PYTHONHOME"] = sys.base_prefix
    env["PYTHONPATH"] = os.pathsep.join([kestrin_home, APP])
    env.pop("PYTHONSTARTUP", None)
    # The host's own modules that kestrin imports, alone: some releases
    # (3.12.1, for one) cannot initialise datetime again and die.
    control = subprocess.run([embedding_program, "import json, datetime", "3"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True, env=env, timeout=120)
    if control.returncode != 0:
        pytest.skip("this interpreter cannot import json and datetime again once initialised again: "
                    + control.stdout.strip().replace("\n", "; "))
    return env


def test_interpreter_initialised_again_imports_afresh(embedding_program, kestrin_home):
    """Three rounds of Py_Initialize, import kestrin and call main,
    Py_FinalizeEx: every round gets a working module."""
    env = _embedding_env(embedding_program, kestrin_home)
    proc = subprocess.run([embedding_program, ROUND, "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    expected = []
    for number in range(3):
        expected += ["main: True", "round %d: ok" % number]
    assert proc.stdout.splitlines() == expected, proc.stdout + proc.stderr


# Each round: an import that fails at a step adding the entry "init kestrin"
# (config cannot be imported), the entry's code object watched by a weak
# reference; then, or not, a good import and a call of main. A failed
# import keeps nothing: once the exception is gone, so is the code object,
# in this interpreter and so in the next.
FAILED_ROUND = r'''
import gc, json, sys, weakref
sys.modules["config"] = None
try:
    import kestrin
except ImportError as exc:
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name == "init kestrin":
            entries.append((tb.tb_lineno, weakref.ref(tb.tb_frame.f_code)))
        tb = tb.tb_next
    del tb
print("entries:", [line for line, _ in entries])
gc.collect()
print("code kept:", [code() is not None for _, code in entries])
del sys.modules["config"]
if GOOD_IMPORT:
    # (the half-made module is left in sys.modules)
    del sys.modules["kestrin"]
    import kestrin
    import clean, PCA_Test
    PCA_Test.models[12] = {"pointInfo": [{"PointId": "P1", "Lower": 0, "Upper": 50}],
                           "unit": "1", "alarmmodelset": {"alarmcondition": "[P1]>=5"}}
    clean.answers[:] = [("items", 4, "rest"), ("items", 2, "rest")]
    print("main:", json.loads(kestrin.main({"model_id": 12, "version": "v1", "time": "a,b"})) == %r)
''' % (EXPECTED,)


@pytest.mark.parametrize("good_import", [False, True], ids=["failed-only", "then-good"])
def test_failed_import_keeps_nothing_into_the_next_interpreter(embedding_program, kestrin_home, good_import):
    """Twenty rounds of Py_Initialize, an import of kestrin that fails at a
    step adding a traceback entry (and, or not, a good import and a call of
    main after it), Py_FinalizeEx: every round builds its entry afresh of
    objects of its own interpreter, and nothing of it outlives the
    exception."""
    env = _embedding_env(embedding_program, kestrin_home)
    rounds = 20
    script = FAILED_ROUND.replace("GOOD_IMPORT", repr(good_import))
    proc = subprocess.run([embedding_program, script, str(rounds)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    expected = []
    for number in range(rounds):
        expected += ["entries: [17]", "code kept: [False]"]
        if good_import:
            expected.append("main: True")
        expected.append("round %d: ok" % number)
    assert proc.stdout.splitlines() == expected, proc.stdout + proc.stderr


# ---------------------------------------------------------------------------
# A failed import at every step, then whatever main is left

FAILED_IMPORT = r'''
import ctypes, json, os, sys
sys.dont_write_bytecode = True
LIB, APP_DIR = sys.argv[1:3]
SITE, NTH = int(sys.argv[3]), int(sys.argv[4])
sys.path[0:0] = [os.path.dirname(LIB), APP_DIR]
lib = ctypes.PyDLL(LIB)
lib.kestrin_fault_fired.restype = ctypes.c_int
lib.kestrin_fault_arm.argtypes = [ctypes.c_ssize_t, ctypes.c_ulong]
lib.kestrin_fault_site.argtypes = [ctypes.c_ssize_t, ctypes.POINTER(ctypes.c_char_p),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
lib.kestrin_fault_count.restype = ctypes.c_ssize_t
import PCA_Test
PCA_Test.models[12] = {"pointInfo": [], "unit": "1", "alarmmodelset": {"alarmcondition": "A"}}
REQUEST = {"model_id": 12, "version": "v1", "time": "a,b"}
report = {}
lib.kestrin_fault_arm(SITE, NTH)
try:
    import kestrin
except BaseException as exc:
    report["error"] = type(exc).__name__
else:
    report["error"] = None
report["fired"] = lib.kestrin_fault_fired()
lib.kestrin_fault_arm(-1, 0)
f, l, r = ctypes.c_char_p(), ctypes.c_int(), ctypes.c_ulong()
reports, kind = ctypes.c_int(), ctypes.c_int()
report["reached"] = []
for i in range(lib.kestrin_fault_count()):
    lib.kestrin_fault_site(i, ctypes.byref(f), ctypes.byref(l), ctypes.byref(reports), ctypes.byref(kind),
                           ctypes.byref(r))
    report["reached"].append(r.value)
left = sys.modules.get("kestrin")
stale = vars(left).get("main") if left is not None else None
report["main_left"] = stale is not None


def outcome(main):
    try:
        return ["text", main(REQUEST)]
    except BaseException as exc:
        return [type(exc).__name__, str(exc)]


if stale is not None:
    report["stale"] = outcome(stale)
# the next import, without the fault, starts afresh
sys.modules.pop("kestrin", None)
import kestrin
report["again"] = outcome(kestrin.main)
if stale is not None and stale is not kestrin.main:
    report["stale_after"] = outcome(stale)
print("@@REPORT@@" + json.dumps(report))
'''


def test_main_left_by_a_failed_import_raises(faults, tmp_path):
    """Each call site of the initialisation made to fail, at each time an
    import reaches it: whatever main the half-made module holds raises
    RuntimeError when called, before and after a later import; that import
    works."""
    def run(job):
        index, nth = job
        proc = subprocess.run([sys.executable, "-I", "-S", "-c", FAILED_IMPORT, faults.path, APP,
                               str(index), str(nth)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              cwd=str(tmp_path), timeout=120)
        for line in proc.stdout.splitlines():
            if line.startswith("@@REPORT@@") and proc.returncode == 0:
                return json.loads(line[len("@@REPORT@@"):])
        return {"crash": "exit %s\n%s\n%s" % (proc.returncode, proc.stdout[-2000:], proc.stderr[-3000:])}

    clean = run((-1, 0))
    assert "crash" not in clean, clean["crash"]
    assert clean["error"] is None and clean["stale"][0] == "text", clean
    jobs = [(site.index, nth) for site in faults.sites for nth in range(1, clean["reached"][site.index] + 1)]
    assert jobs
    workers = max(2, min(8, os.cpu_count() or 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        reports = list(pool.map(run, jobs))
    problems = []
    stale_seen = 0
    for (index, nth), report in zip(jobs, reports):
        site = "%r, reach %d" % (faults.sites[index], nth)
        if "crash" in report:
            problems.append("%s: the interpreter died: %s" % (site, report["crash"]))
            continue
        if not report["fired"] or report["error"] is None:
            problems.append("%s: the fault did not make the import fail: %r" % (site, report))
        if report["main_left"]:
            stale_seen += 1
            for key in ("stale", "stale_after"):
                if report.get(key) != ["RuntimeError", UNDONE]:
                    problems.append("%s: the main left behind gave %r (%s)" % (site, report.get(key), key))
        again = report["again"]
        if again[0] != "text" or json.loads(again[1])["expectedSampleNum"] != 0:
            problems.append("%s: the import after the failure, then main: %r" % (site, again))
    assert not problems, "\n".join(problems)
    # a failure at the last step (binding __test__) leaves main bound
    assert stale_seen >= 1
