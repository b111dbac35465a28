"""Importing kestrin: the namespace it builds, its failures and the version check.

Every import here happens in a fresh interpreter whose import path holds a
copy of the installed kestrin and a copy of the stand-in application (or a
variant of it), so that each test sees kestrin's initialisation run once.
"""
import fcntl
import importlib.util
import inspect
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from helpers import APP_MODULES, NAMESPACE, REPO, app_copy, run_fresh

# Names bound before each import step, so a failure in that step leaves
# exactly these in the partly built module.
BOUND_BEFORE = {
    "json": NAMESPACE[:1],
    "datetime": NAMESPACE[:2],
    "exceptions": NAMESPACE[:3],
    "clean": NAMESPACE[:4],
    "get_data": NAMESPACE[:5],
    "PCA_Test": NAMESPACE[:7],
    "config": NAMESPACE[:8],
}
# Traceback line of the "init kestrin" entry for a failure of each import.
IMPORT_LINE = {
    "json": 11, "datetime": 12, "exceptions": 13, "clean": 14, "get_data": 15,
    "PCA_Test": 16, "config": 17,
}
# What the host sets on a module object itself; everything else in the
# namespace is kestrin's.
HOST_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def ours(names):
    """The names of a namespace listing that kestrin binds, in their order."""
    return [name for name in names if name in NAMESPACE]


@pytest.fixture(scope="session")
def kestrin_origin():
    spec = importlib.util.find_spec("kestrin")
    assert spec is not None and spec.origin, "kestrin is not installed in the test interpreter"
    return spec.origin


@pytest.fixture(scope="session")
def kestrin_home(tmp_path_factory, kestrin_origin):
    """A folder holding only a copy of the installed kestrin."""
    home = tmp_path_factory.mktemp("kestrin-home")
    shutil.copy(kestrin_origin, str(home))
    return str(home)


def fresh(home, app, body):
    return run_fresh(body, [home, app])


# ---------------------------------------------------------------------------
# Successful import

def test_namespace_holds_the_bound_names_in_order(kestrin_home, tmp_path):
    app = app_copy(str(tmp_path / "app"))
    report = fresh(kestrin_home, app, """
        import warnings
        warnings.simplefilter("error")   # a build for this host warns about nothing
        import kestrin
        import builtins, json, datetime, exceptions, clean, get_data, PCA_Test, config
        ns = vars(kestrin)
        report["names"] = names_of(kestrin)
        report["registered"] = sys.modules.get("kestrin") is kestrin
        report["same"] = {
            "__builtins__": ns["__builtins__"] is builtins,
            "json": ns["json"] is json,
            "datetime": ns["datetime"] is datetime,
            "CleanError": ns["CleanError"] is exceptions.CleanError,
            "get_clean_data_from_exa": ns["get_clean_data_from_exa"] is clean.get_clean_data_from_exa,
            "get_data_from_database": ns["get_data_from_database"] is get_data.get_data_from_database,
            "is_number": ns["is_number"] is get_data.is_number,
            "PCA_Test": ns["PCA_Test"] is PCA_Test,
            "config": ns["config"] is config,
        }
        report["test_dict"] = (type(ns["__test__"]).__name__, len(ns["__test__"]))
        report["doc"] = kestrin.__doc__
        report["name"] = kestrin.__name__
    """)
    names = report["names"]
    assert ours(names) == list(NAMESPACE)
    assert set(names) - set(NAMESPACE) <= HOST_ATTRIBUTES
    assert report["registered"]
    assert report["same"] == {name: True for name in report["same"]}
    assert report["test_dict"] == ("dict", 0)
    assert (report["name"], report["doc"]) == ("kestrin", "kestrin")


def test_from_list_reaches_a_package_submodule(kestrin_home, tmp_path):
    # `exceptions` as a package without a CleanError attribute: importing it
    # with the from-list [CleanError] makes the host import the submodule
    # exceptions.CleanError, which is then the name kestrin binds.
    app = app_copy(str(tmp_path / "app"), replace={"exceptions": None})
    package = tmp_path / "app" / "exceptions"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "CleanError.py").write_text("")
    report = fresh(kestrin_home, app, """
        import kestrin
        report["bound"] = kestrin.CleanError is sys.modules.get("exceptions.CleanError")
        report["main"] = hasattr(kestrin, "main")
    """)
    assert report == {"bound": True, "main": True}


def test_main_is_the_described_function():
    import kestrin

    main = kestrin.main
    assert (main.__name__, main.__qualname__, main.__module__, main.__doc__) == (
        "main", "main", "kestrin", "web interface")
    parameters = list(inspect.signature(main).parameters.values())
    assert [parameter.name for parameter in parameters] == ["input_info"]
    assert parameters[0].kind in (inspect.Parameter.POSITIONAL_ONLY,
                                  inspect.Parameter.POSITIONAL_OR_KEYWORD)
    assert parameters[0].default is inspect.Parameter.empty


# ---------------------------------------------------------------------------
# Failed imports

IMPORT_FAILURE_BODY = """
    try:
        import kestrin
    except BaseException as exc:
        report["error"] = describe(exc)
    else:
        report["error"] = None
    partial = sys.modules.get("kestrin")
    report["registered"] = partial is not None
    report["names"] = names_of(partial) if partial is not None else None
    report["builtins"] = partial is not None and vars(partial).get("__builtins__") is sys.modules["builtins"]
    report["bound"] = {name: repr(value) for name, value in vars(partial).items()
                       if name in ("CleanError", "get_data_from_database")} if partial is not None else None
"""


def missing(module):
    return pytest.param({module: None}, "ModuleNotFoundError", "No module named '%s'" % module,
                        IMPORT_LINE[module], BOUND_BEFORE[module], id="missing-" + module)


def raising(module):
    # A module that raises while it runs: the error reaches the importer unchanged.
    return pytest.param({module: "raising.py"}, "LookupError", "outside module failed: " + module,
                        IMPORT_LINE[module], BOUND_BEFORE[module], id="raising-" + module)


@pytest.mark.parametrize("replace, error_type, message, line, bound", [
    missing(module) for module in APP_MODULES
] + [
    raising(module) for module in ("json", "datetime") + APP_MODULES
] + [
    pytest.param({"exceptions": "exceptions_without_clean_error.py"}, "ImportError",
                 "cannot import name CleanError", 13, NAMESPACE[:3], id="no-CleanError"),
    pytest.param({"clean": "clean_without_service.py"}, "ImportError",
                 "cannot import name get_clean_data_from_exa", 14, NAMESPACE[:4], id="no-service"),
    pytest.param({"get_data": "get_data_without_database.py"}, "ImportError",
                 "cannot import name get_data_from_database", 15, NAMESPACE[:5], id="no-database"),
    pytest.param({"get_data": "get_data_without_is_number.py"}, "ImportError",
                 "cannot import name is_number", 15, NAMESPACE[:6], id="no-is_number"),
])
def test_failed_import_step(kestrin_home, tmp_path, replace, error_type, message, line, bound):
    app = app_copy(str(tmp_path / "app"), replace=replace)
    report = fresh(kestrin_home, app, IMPORT_FAILURE_BODY)
    error = report["error"]
    assert error is not None, "the import succeeded"
    assert (error["type"], error["builtin_type"], error["message"]) == (error_type, True, message)
    assert error["init_lines"] == [line]
    assert error["main_lines"] == []
    # The entry registered in sys.modules stays, holding what was bound so far.
    assert report["registered"] and report["builtins"]
    assert ours(report["names"]) == list(bound)
    if "get_data_from_database" in bound:
        assert report["bound"]["get_data_from_database"].startswith("<function get_data_from_database")


@pytest.mark.parametrize("raised, error_type, message", [
    # an AttributeError, or a subclass of it, becomes the ImportError
    ("AttributeError('gone')", "ImportError", "cannot import name CleanError"),
    ("type('Vanished', (AttributeError,), {})('gone')", "ImportError",
     "cannot import name CleanError"),
    # anything else passes unchanged
    ("ZeroDivisionError('lookup failed')", "ZeroDivisionError", "lookup failed"),
    ("KeyError('CleanError')", "KeyError", "'CleanError'"),
], ids=["AttributeError", "AttributeError-subclass", "other-error", "KeyError"])
def test_failing_from_list_lookup(kestrin_home, tmp_path, raised, error_type, message):
    # An `exceptions` module object whose CleanError attribute raises when read.
    app = app_copy(str(tmp_path / "app"))
    report = fresh(kestrin_home, app, ["""
        import types

        class Guarded(types.ModuleType):
            @property
            def CleanError(self):
                raise %s

        sys.modules["exceptions"] = Guarded("exceptions")
    """ % raised, IMPORT_FAILURE_BODY])
    error = report["error"]
    assert (error["type"], error["message"]) == (error_type, message)
    assert error["init_lines"] == [13]
    assert ours(report["names"]) == list(NAMESPACE[:3])


CREATE_WITHOUT_BUILTINS_BODY = """
    import builtins
    import importlib.util
    spec = importlib.util.find_spec("kestrin")
    saved = {name: getattr(builtins, name) for name in REMOVED}
    for name in REMOVED:
        delattr(builtins, name)
    try:
        # the loader's own call of the initialisation, without the rest of
        # the import machinery, which needs some of these builtins itself
        spec.loader.create_module(spec)
    except BaseException as exc:
        error = exc
    else:
        error = None
    finally:
        for name, value in saved.items():
            setattr(builtins, name, value)
    report["error"] = describe(error)
    partial = sys.modules.get("kestrin")
    report["names"] = names_of(partial) if partial is not None else None
"""


@pytest.mark.parametrize("removed, reported", [
    (["KeyError"], "KeyError"),
    (["format"], "format"),
    (["round"], "round"),
    (["ZeroDivisionError"], "ZeroDivisionError"),
    # read in the order KeyError, format, round, ZeroDivisionError; the first
    # missing one is reported
    (["ZeroDivisionError", "round", "format"], "format"),
    (["ZeroDivisionError", "round"], "round"),
])
def test_missing_builtin_at_import(kestrin_home, tmp_path, removed, reported):
    app = app_copy(str(tmp_path / "app"))
    report = fresh(kestrin_home, app, ["REMOVED = %r" % (removed,), CREATE_WITHOUT_BUILTINS_BODY])
    error = report["error"]
    assert (error["type"], error["message"]) == ("NameError", "name '%s' is not defined" % reported)
    assert error["init_lines"] == [1]
    # registered, with only __builtins__ of our names: nothing was imported
    assert ours(report["names"]) == ["__builtins__"]


@pytest.mark.parametrize("raised", ["AttributeError('hidden')", "ZeroDivisionError('hostile')"],
                         ids=["AttributeError", "other-error"])
def test_unreadable_builtin_at_import_is_a_name_error(kestrin_home, tmp_path, raised):
    # a builtins module (the one in the module table at import) whose `round`
    # cannot be read, whatever the reason
    app = app_copy(str(tmp_path / "app"))
    report = fresh(kestrin_home, app, """
        import builtins
        import importlib.util
        import types

        class Hostile(types.ModuleType):
            @property
            def round(self):
                raise %s

        hostile = Hostile("builtins")
        vars(hostile).update(vars(builtins))
        del vars(hostile)["round"]
        spec = importlib.util.find_spec("kestrin")
        sys.modules["builtins"] = hostile
        try:
            spec.loader.create_module(spec)
        except BaseException as exc:
            error = exc
        else:
            error = None
        finally:
            sys.modules["builtins"] = builtins
        report["error"] = describe(error)
    """ % raised)
    error = report["error"]
    assert (error["type"], error["message"]) == ("NameError", "name 'round' is not defined")
    assert error["init_lines"] == [1]


def test_import_uses_the_builtins_module_of_the_module_table(kestrin_home, tmp_path):
    # sys.modules["builtins"] replaced while kestrin initialises: that module
    # becomes __builtins__, its round is the one cached, and main falls back
    # to it for names missing from the namespace.
    app = app_copy(str(tmp_path / "app"))
    report = fresh(kestrin_home, app, """
        import builtins
        import types
        replacement = types.ModuleType("builtins")
        vars(replacement).update(vars(builtins))
        rounded = []

        def custom_round(value, digits):
            rounded.append((value, digits))
            return "custom-round"

        replacement.round = custom_round
        sys.modules["builtins"] = replacement
        try:
            import kestrin
        finally:
            sys.modules["builtins"] = builtins
        replacement.round = lambda *args: "changed after import"

        import PCA_Test, clean
        PCA_Test.models[12] = {"pointInfo": [{"PointId": "P1", "Lower": 0, "Upper": 50}],
                               "unit": "1", "alarmmodelset": {"alarmcondition": "[P1]>=5"}}
        request = {"model_id": 12, "version": "v1", "time": "a,b"}
        clean.answers[:] = [("items", 3, "rest"), ("items", 1, "rest")]
        report["builtins"] = kestrin.__builtins__ is replacement
        report["text"] = kestrin.main(request)
        report["rounded"] = rounded
        del kestrin.json
        replacement.json = types.SimpleNamespace(dumps=lambda document: "from the kept builtins")
        report["fallback"] = kestrin.main(request)
    """)
    assert report["builtins"]
    assert report["text"] == (
        '{"expectedSampleNum": 3, "actualSampleNum": 1, "load_coverage": "custom-round"}')
    assert report["rounded"] == [(1 / 3, 2)]
    assert report["fallback"] == "from the kept builtins"


# ---------------------------------------------------------------------------
# Initialisation seen from outside, repeated imports

def observed(tmp_path):
    return app_copy(str(tmp_path / "app"), replace={
        "config": "observer_config.py", "observer_log": "observer_log.py"})


def test_module_imported_during_initialisation_is_the_incomplete_one(kestrin_home, tmp_path):
    report = fresh(kestrin_home, observed(tmp_path), """
        import kestrin
        import observer_log
        (run,) = observer_log.runs
        report["entry"] = run["entry"] is kestrin
        report["received"] = run["received"] is kestrin
        report["error"] = run["error"]
        report["names"] = run["names"]
        report["final"] = names_of(kestrin)
    """)
    assert (report["entry"], report["received"], report["error"]) == (True, True, None)
    # everything up to PCA_Test; config, main and __test__ come later
    assert ours(report["names"]) == list(NAMESPACE[:8])
    assert ours(report["final"]) == list(NAMESPACE)


def test_existing_module_table_entry_is_not_replaced(kestrin_home, tmp_path):
    report = fresh(kestrin_home, observed(tmp_path), """
        import importlib.machinery
        import importlib.util
        import types
        placeholder = types.ModuleType("kestrin")
        sys.modules["kestrin"] = placeholder
        spec = importlib.machinery.PathFinder.find_spec("kestrin")
        module = importlib.util.module_from_spec(spec)
        import observer_log
        (run,) = observer_log.runs
        report["entry"] = run["entry"] is placeholder
        report["received"] = run["received"] is placeholder
        report["module"] = module is not placeholder and hasattr(module, "main")
    """)
    assert report == {"entry": True, "received": True, "module": True}


def test_second_import_is_served_by_the_host(kestrin_home, tmp_path):
    report = fresh(kestrin_home, observed(tmp_path), """
        import kestrin
        first = kestrin
        del sys.modules["kestrin"]
        del sys.modules["config"]
        import kestrin
        import observer_log
        report["runs"] = len(observer_log.runs)
        report["config_imported_again"] = "config" in sys.modules
        report["same_main"] = kestrin.main is first.main
        report["names"] = names_of(kestrin)
        report["registered"] = sys.modules["kestrin"] is kestrin
    """)
    assert report["runs"] == 1
    assert not report["config_imported_again"]
    assert report["same_main"] and report["registered"]
    assert ours(report["names"]) == list(NAMESPACE)


def test_direct_second_initialisation_returns_the_same_module(kestrin_home, tmp_path):
    report = fresh(kestrin_home, observed(tmp_path), """
        import ctypes
        import kestrin
        library = ctypes.PyDLL(kestrin.__file__)
        init = library.PyInit_kestrin
        init.argtypes = []
        init.restype = ctypes.py_object
        again = init()
        import observer_log
        report["same"] = again is kestrin
        report["registered"] = sys.modules["kestrin"] is kestrin
        report["runs"] = len(observer_log.runs)
    """)
    assert report == {"same": True, "registered": True, "runs": 1}


def test_initialisation_starts_again_after_a_failure(kestrin_home, tmp_path):
    report = fresh(kestrin_home, observed(tmp_path), """
        import builtins
        import ctypes
        import importlib.util
        spec = importlib.util.find_spec("kestrin")
        saved = builtins.round
        del builtins.round
        try:
            spec.loader.create_module(spec)
        except BaseException as exc:
            error = exc
        else:
            error = None
        finally:
            builtins.round = saved
        partial = sys.modules.get("kestrin")
        init = ctypes.PyDLL(spec.origin).PyInit_kestrin
        init.argtypes = []
        init.restype = ctypes.py_object
        retried = init()
        import observer_log
        report["error"] = describe(error)
        report["partial"] = names_of(partial)
        report["retried"] = names_of(retried)
        report["distinct"] = retried is not partial
        report["still_registered"] = sys.modules.get("kestrin") is partial
        report["seen"] = [(run["entry"] is partial, run["received"] is partial)
                          for run in observer_log.runs]
    """)
    assert report["error"]["message"] == "name 'round' is not defined"
    assert ours(report["partial"]) == ["__builtins__"]
    assert ours(report["retried"]) == list(NAMESPACE)
    assert report["distinct"]
    # the retry found the entry of the failed attempt and left it in place
    assert report["still_registered"]
    assert report["seen"] == [(True, True)]


# ---------------------------------------------------------------------------
# Version check, on copies built to declare another build version

def _shared_build_root(tmp_path_factory):
    base = tmp_path_factory.getbasetemp()
    # pytest-xdist workers share the parent of their own temporary folders
    return base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base


def _build_declared(tmp_path_factory, major, minor):
    """Builds (once for all workers of a run) a copy declaring major.minor."""
    if importlib.util.find_spec("setuptools") is None:
        pytest.skip("setuptools is not installed in the test interpreter; "
                    "cannot build the declared-version copy")
    compiler = (sysconfig.get_config_var("CXX") or "c++").split()[0]
    if shutil.which(compiler) is None:
        pytest.skip("no C++ compiler (%s) to build the declared-version copy" % compiler)
    if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
        pytest.skip("the interpreter's C headers are not installed")
    root = _shared_build_root(tmp_path_factory) / ("declared-%d.%d" % (major, minor))
    with open(str(root) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done, log = root / "built", root / "build.log"
        if not done.exists() and not log.exists():
            root.mkdir(parents=True, exist_ok=True)
            proc = subprocess.run(
                [sys.executable, "kestrin_build.py", "declared", str(root / "out"),
                 "KESTRIN_BUILD_MAJOR=%d" % major, "KESTRIN_BUILD_MINOR=%d" % minor],
                cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                universal_newlines=True)
            built = proc.stdout.strip().splitlines()[-1:] if proc.returncode == 0 else []
            if built and os.path.isfile(built[0]):
                done.write_text(built[0])
            else:
                log.write_text("exit %s\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr))
        if not done.exists():
            pytest.fail("building the copy declaring %d.%d failed:\n%s"
                        % (major, minor, log.read_text()))
        return os.path.dirname(done.read_text())


def _host_minor():
    return sys.version_info[1]


def _mismatched_minor():
    # a minor number whose first digit differs from the host's
    return 7 if str(_host_minor())[0] == "6" else 6


def _truncated_minor():
    # a minor number that differs from the host's but starts with the same
    # digit, so that the three compared characters agree
    digits = str(_host_minor())
    return int(digits[0]) if digits == digits[0] + "0" else int(digits[0] + "0")


@pytest.fixture(scope="session")
def mismatched_build(tmp_path_factory):
    return _build_declared(tmp_path_factory, 3, _mismatched_minor())


@pytest.fixture(scope="session")
def truncated_build(tmp_path_factory):
    return _build_declared(tmp_path_factory, 3, _truncated_minor())


WARNINGS_BODY = """
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import kestrin
    report["warnings"] = [(w.category.__name__, str(w.message)) for w in caught]
    report["main"] = hasattr(kestrin, "main")
    # the host serves a second import without initialising again
    del sys.modules["kestrin"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import kestrin
    report["again"] = [(w.category.__name__, str(w.message)) for w in caught]
"""


def mismatch_message():
    # only three characters of each version: a 3.10 or later host is "3.1"
    host = "3.1" if sys.version_info >= (3, 10) else "3.%d" % _host_minor()
    return ("compiletime version 3.%d of module 'kestrin' does not match runtime version %s"
            % (_mismatched_minor(), host))


def test_declared_version_mismatch_warns_once(mismatched_build, tmp_path):
    report = run_fresh(WARNINGS_BODY, [mismatched_build, app_copy(str(tmp_path / "app"))])
    assert report["warnings"] == [("RuntimeWarning", mismatch_message())]
    assert report["main"]
    assert report["again"] == []


def test_only_the_first_minor_digit_is_compared(truncated_build, tmp_path):
    report = run_fresh(WARNINGS_BODY, [truncated_build, app_copy(str(tmp_path / "app"))])
    assert report == {"warnings": [], "main": True, "again": []}


def test_mismatch_under_warnings_as_errors_fails_the_import(mismatched_build, tmp_path):
    report = run_fresh("""
        import warnings
        warnings.simplefilter("error")
        try:
            import kestrin
        except BaseException as exc:
            report["error"] = describe(exc)
        report["registered"] = "kestrin" in sys.modules
        # the failed initialisation left nothing behind: a later import starts again
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import kestrin
        report["retry"] = [(w.category.__name__, str(w.message)) for w in caught]
        report["main"] = hasattr(kestrin, "main")
    """, [mismatched_build, app_copy(str(tmp_path / "app"))])
    error = report["error"]
    assert (error["type"], error["message"]) == ("RuntimeWarning", mismatch_message())
    assert error["init_lines"] == [] and error["main_lines"] == []
    assert not report["registered"]
    assert report["retry"] == [("RuntimeWarning", mismatch_message())]
    assert report["main"]

