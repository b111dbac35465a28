"""Shared helpers for the kestrin tests.

- reading the traceback entries that kestrin adds to an exception;
- building request records, model records and cleaning-service answers;
- rebinding names of a module (or of builtins) for the length of a test;
- running a script in a fresh interpreter whose import path the test chooses,
  for everything that happens at import time.
"""
import ast
import contextlib
import gc
import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap
import traceback
import weakref

TESTS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(TESTS)
APP = os.path.join(TESTS, "app")
IMPORTCASES = os.path.join(TESTS, "importcases")

# Function names of the traceback entries that kestrin adds.
MAIN = "kestrin.main"
INIT = "init kestrin"

# The outside modules of the application, in the order kestrin imports them.
APP_MODULES = ("exceptions", "clean", "get_data", "PCA_Test", "config")

# The names kestrin binds at import, in the order of binding.
NAMESPACE = (
    "__builtins__",
    "json",
    "datetime",
    "CleanError",
    "get_clean_data_from_exa",
    "get_data_from_database",
    "is_number",
    "PCA_Test",
    "config",
    "main",
    "__test__",
)

# The typical request: model 12, a version other than "v-test", one window.
MODEL_ID = 12
EXAMPLE_START = "2020-02-01 00:00:00"
EXAMPLE_END = "2020-02-02 00:00:00"
EXAMPLE_TIME = EXAMPLE_START + "," + EXAMPLE_END
EXAMPLE_WINDOWS = [{"StartingTime": EXAMPLE_START, "TerminalTime": EXAMPLE_END}]
# Loose conditions used when the request has no `constraints`.
LOOSE_UNIT_1 = "[QF_D1_10CCS:MW.OUT]>100"
LOOSE_OTHER_UNIT = "[QF_D2_20CCS:MW.OUT]>100"
# Strict condition for one point P1 with limits 0 and 50 and the alarm
# condition [P1]>=5.
EXAMPLE_STRICT = "[P1]>0 and [P1]<50  and ([P1]>=5)"
# The fourth argument of every call of the cleaning service.
SERVICE_LIMIT = 300000
# JSON text of the typical request when the service counts 144, then 120.
EXAMPLE_JSON = '{"expectedSampleNum": 144, "actualSampleNum": 120, "load_coverage": 0.83}'


class _Missing(object):
    """Marks a key to leave out of a record, or a name to unbind."""

    def __repr__(self):
        return "MISSING"


MISSING = _Missing()


def load_as_kestrin(path):
    """Imports a built library at `path` as a module named kestrin, leaving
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


def kestrin_lines(exc, name=MAIN):
    """Line numbers of the traceback entries of `exc` named `name`, outermost first."""
    return [entry.lineno for entry in traceback.extract_tb(exc.__traceback__) if entry.name == name]


def _record(pairs):
    return {key: value for key, value in pairs if value is not MISSING}


def point(point_id="P1", lower=0, upper=50):
    """A point record; MISSING leaves a key out."""
    return _record([("PointId", point_id), ("Lower", lower), ("Upper", upper)])


def model(points=None, unit="1", alarm="[P1]>=5", alarmmodelset=None):
    """A model record: by default the typical one, one point P1 (0, 50),
    unit "1" and the alarm condition [P1]>=5.

    `alarm` is the alarm condition (MISSING: an alarm set without one);
    `alarmmodelset` replaces the whole alarm set (MISSING: no alarm set).
    MISSING leaves `unit` out too. For a value None of `alarmmodelset`
    itself, write dict(model(), alarmmodelset=None)."""
    if alarmmodelset is None:
        alarmmodelset = _record([("alarmcondition", alarm)])
    return _record([
        ("pointInfo", [point()] if points is None else points),
        ("unit", unit),
        ("alarmmodelset", alarmmodelset),
    ])


def request(model_id=MODEL_ID, version="v1", time=EXAMPLE_TIME, constraints=MISSING, **extra):
    """A request record: by default the typical one (no `constraints`)."""
    record = _record([
        ("model_id", model_id), ("version", version), ("time", time), ("constraints", constraints),
    ])
    record.update(extra)
    return record


def counted(count, first="items", rest="rest"):
    """An answer of the cleaning service whose count is `count`."""
    return (first, count, rest)


def host_error(operation):
    """The exception that the host raises for `operation` (a callable)."""
    try:
        operation()
    except BaseException as exc:  # any exception is the answer
        return exc
    raise AssertionError("%r raised nothing" % (operation,))


def same_error(actual, expected):
    """True when two exceptions have the same type and the same arguments."""
    return type(actual) is type(expected) and actual.args == expected.args


class Bindings(object):
    """Rebinds or removes names of modules and puts them all back on restore().

    `set(target, name, value)` binds `name` in the namespace of `target` (a
    module, builtins included) to `value`, or removes it when `value` is
    MISSING. restore() undoes every change, newest first."""

    def __init__(self):
        self._undo = []

    def set(self, target, name, value):
        namespace = vars(target)
        self._undo.append((namespace, name, name in namespace, namespace.get(name)))
        if value is MISSING:
            namespace.pop(name, None)
        else:
            namespace[name] = value

    def restore(self):
        while self._undo:
            namespace, name, had, old = self._undo.pop()
            if had:
                namespace[name] = old
            else:
                namespace.pop(name, None)


@contextlib.contextmanager
def rebound(target, **values):
    """Rebinds names of `target` for the length of a with block."""
    bindings = Bindings()
    try:
        for name, value in values.items():
            bindings.set(target, name, value)
        yield bindings
    finally:
        bindings.restore()


# ---------------------------------------------------------------------------
# Fresh interpreters

_PRELUDE = r'''
import sys
sys.dont_write_bytecode = True
sys.path[0:0] = @PATH@
report = {}


def frames_of(exc):
    tb = exc.__traceback__
    found = []
    while tb is not None:
        found.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


def describe(exc, depth=2):
    """What the test needs to know of an exception, as plain literals."""
    if exc is None:
        return None
    frames = frames_of(exc)
    return {
        "type": type(exc).__name__,
        "builtin_type": type(exc).__module__ == "builtins",
        "message": str(exc),
        "args": repr(exc.args),
        "init_lines": [line for name, line in frames if name == "init kestrin"],
        "main_lines": [line for name, line in frames if name == "kestrin.main"],
        "context": describe(exc.__context__, depth - 1) if depth > 0 else None,
    }


def names_of(module):
    return list(vars(module))

'''

_MARK = "@@KESTRIN-REPORT@@"
_EPILOGUE = "\nprint(%r + repr(report))\n" % _MARK


class FreshRunError(AssertionError):
    pass


def run_fresh(body, path, timeout=600):
    """Runs `body` in a fresh interpreter (no site, no environment) whose
    import path starts with the folders `path`, then the standard library.

    `body` is a script text or a sequence of them, each dedented on its own
    and run in order. It fills the dict `report` with plain literals and may
    use describe(exc), frames_of(exc) and names_of(module). The report comes
    back as the result."""
    parts = [body] if isinstance(body, str) else list(body)
    script = _PRELUDE.replace("@PATH@", repr([os.fspath(p) for p in path]))
    script += "\n".join(textwrap.dedent(part) for part in parts) + _EPILOGUE
    proc = subprocess.run(
        [sys.executable, "-I", "-S", "-c", script],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
        timeout=timeout,
    )
    for line in proc.stdout.splitlines():
        if line.startswith(_MARK):
            if proc.returncode != 0:
                break
            return ast.literal_eval(line[len(_MARK):])
    raise FreshRunError("fresh interpreter failed (exit %s)\n--- stdout\n%s\n--- stderr\n%s"
                        % (proc.returncode, proc.stdout, proc.stderr))


def app_copy(dest, replace=None):
    """Copies the stand-in application into the folder `dest` and returns it.

    `replace` maps a module name to a file of tests/importcases that takes its
    place, or to None to leave the module out."""
    os.makedirs(dest, exist_ok=True)
    for name in os.listdir(APP):
        if name.endswith(".py"):
            shutil.copy(os.path.join(APP, name), os.path.join(dest, name))
    for module, case in (replace or {}).items():
        target = os.path.join(dest, module + ".py")
        if os.path.exists(target):
            os.remove(target)
        if case is not None:
            shutil.copy(os.path.join(IMPORTCASES, case), target)
    return dest


def fails(exc_type, line, argument):
    """Calls main with `argument`, which must raise exactly `exc_type` with
    one "kestrin.main" entry at `line`; returns the exception."""
    import pytest
    import kestrin
    with pytest.raises(BaseException) as info:
        kestrin.main(argument)
    assert type(info.value) is exc_type
    assert kestrin_lines(info.value) == [line]
    return info.value


class Boom(Exception):
    """An exception of the tests' own, raised by hostile objects."""


class LookupMissing(KeyError):
    """A KeyError subclass, as a mapping's own lookup may raise."""


class EqObject(object):
    """Not a text at all, with a configurable answer to ==; records what it
    was compared with."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def __eq__(self, other):
        self.seen.append(other)
        return self.answer

    __hash__ = object.__hash__


class EqStr(str):
    """A text whose == answers `answer`; records what it was compared with."""

    def __new__(cls, text, answer):
        self = str.__new__(cls, text)
        self.answer = answer
        self.seen = []
        return self

    def __eq__(self, other):
        self.seen.append(other)
        return self.answer

    __hash__ = str.__hash__


def raising_eq(exc):
    """An object whose == raises `exc`."""
    class RaisingEq(object):
        def __eq__(self, other):
            raise exc

        __hash__ = object.__hash__

    return RaisingEq()


class Truthy(object):
    """True by its own __bool__."""

    def __bool__(self):
        return True


class Falsy(object):
    """False by its own __bool__."""

    def __bool__(self):
        return False


class BadBool(object):
    """Its truth test raises Boom("truth")."""

    def __bool__(self):
        raise Boom("truth")


class Recorder(object):
    """A mapping that is not a dict; records in `log` every key asked for
    (`log` may be a list shared with other records). `raises` maps a key to
    the exception its lookup raises; a key it does not hold raises
    `missing`."""

    def __init__(self, data, raises=None, missing=KeyError, log=None):
        self.data = dict(data)
        self.raises = raises or {}
        self.missing = missing
        self.log = [] if log is None else log

    def __getitem__(self, key):
        self.log.append(key)
        if key in self.raises:
            raise self.raises[key]
        if key not in self.data:
            raise self.missing(key)
        return self.data[key]


class WithDefaults(dict):
    """A dict subclass whose __missing__ supplies the keys of `defaults`
    (and raises LookupMissing for any other); records every key it was
    asked for in `missing`."""

    def __init__(self, data, defaults):
        dict.__init__(self, data)
        self.defaults = defaults
        self.missing = []

    def __missing__(self, key):
        self.missing.append(key)
        if key in self.defaults:
            return self.defaults[key]
        raise LookupMissing(key)


class Iterates(object):
    """An iterable that yields `items` and then raises `error`, each time it is walked."""

    def __init__(self, items, error):
        self.items = items
        self.error = error

    def __iter__(self):
        for item in self.items:
            yield item
        raise self.error


class Limit(object):
    """A limit whose str form is `text`."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def fresh(text):
    """An equal text that is a new object, shared with nothing (for texts
    longer than one character): identity checks tell the very object from a
    copy, and its reference count tells what kestrin did with it."""
    return "".join(list(text))


# ---------------------------------------------------------------------------
# watching when objects are let go


class Recording(object):
    """The events of one run: draws, ends and releases, each release with
    the exception being handled at that moment."""

    def __init__(self):
        self.events = []
        self.weak = []

    def note(self, *event):
        self.events.append(event)

    def watch(self, name):
        return Watched(self, name)


def handled():
    """The name of the type of the exception being handled, or None."""
    kind = sys.exc_info()[0]
    return kind.__name__ if kind is not None else None


class Watched(object):
    """An item whose end shows twice: by its finaliser and by the callback
    of a weak reference to it."""

    def __init__(self, recording, name):
        self.recording = recording
        self.name = name
        recording.weak.append(weakref.ref(self, lambda ref: recording.note("weakref", name, handled())))

    def __del__(self):
        self.recording.note("del", self.name, handled())


class Draws(object):
    """An iterator that keeps nothing it has handed out; it ends with `end`
    (an exception instance) or by exhaustion."""

    def __init__(self, recording, name, items, end=None):
        self.recording, self.name, self.items, self.end = recording, name, items, end

    def __iter__(self):
        return self

    def __next__(self):
        self.recording.note("next", self.name)
        if self.items:
            return self.items.pop(0)
        self.recording.note("exhausted", self.name)
        if self.end is not None:
            end, self.end = self.end, None
            raise end
        raise StopIteration

    def __del__(self):
        self.recording.note("gone", self.name)


class DrawnFrom(object):
    """An iterable that hands out a separate iterator."""

    def __init__(self, recording, name, items):
        self.recording, self.name, self.items = recording, name, items

    def __iter__(self):
        self.recording.note("iter", self.name)
        return Draws(self.recording, self.name + " iterator", self.items)

    def __del__(self):
        self.recording.note("gone", self.name)


def yielding(recording, name, items):
    while items:
        recording.note("next", name)
        yield items.pop(0)
    recording.note("exhausted", name)


class WatchedRecord(dict):
    """A record (a dict subclass, read through its type's lookup) whose end
    shows as a Watched item's does."""

    def __init__(self, recording, name, *args, **kwargs):
        dict.__init__(self, *args, **kwargs)
        self.recording = recording
        self.name = name
        recording.weak.append(weakref.ref(self, lambda ref: recording.note("weakref", name, handled())))

    def __del__(self):
        self.recording.note("del", self.name, handled())


class Caller(Exception):
    """The exception the caller is handling while it calls."""


def recorded(run, recording):
    """The events of `run()`, called while the caller handles an exception
    of its own, ending with how it ended; collected afterwards."""
    try:
        raise Caller()
    except Caller:
        try:
            run()
            recording.note("returned", handled())
        except Exception as exc:  # the outcome is one of the events compared
            recording.note("raised", type(exc).__name__, handled())
            del exc
    gc.collect()
    return recording.events
