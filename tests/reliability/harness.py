"""The harness that installs a scenario on the stand-ins and calls main.

A `Scenario(kestrin_module, path)` installs a `Path` (a context manager)
and makes calls. The path's `setup(scenario)` arranges the stand-in
application (tests/app) through the scenario: the model record the registry
gives (`model`), the service's answers (`serve`, `default`), is_number's
decision (`decide`), names rebound in kestrin's namespace or in builtins
(`bind`, `builtin`), objects to watch (`hold`) and what to reset before each
call (`each_call`); it returns the argument of the call, for which
`request(...)` makes the usual record.

`call()` runs main the way a caller would, inside an `except` block of the
caller's own exception (`CallerError`), and returns an `Outcome` that holds
only plain values (no reference to anything the call touched). The scenario
also knows every object handed to main or to the stand-ins (`held`), so
that a test can compare their reference counts, and it checks after each
call that the lists and records that kestrin made and handed to the
stand-ins are not referenced from anywhere but the stand-ins' own records
(`stray_references()`).

Each call starts from the same state: the service's answers are laid out
anew, the stand-ins' records are emptied and per-call counters reset. Texts
of the records that the scenario registers or makes are objects of their
own (`freshen`), so that their reference counts tell what kestrin did with
them.

The table of paths (paths.py) and the hostile scenarios (hostile_kit.py)
are both installed and called through this harness.
"""
import builtins
import datetime as real_datetime
import gc
import json as real_json
import os
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
APP = os.path.join(TESTS, "app")
for _folder in (TESTS, APP):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)

import PCA_Test  # noqa: E402
import clean  # noqa: E402
import exceptions  # noqa: E402
import get_data  # noqa: E402
from helpers import MAIN, Bindings, fresh, request  # noqa: E402

CleanError = exceptions.CleanError
FILE = "<kestrin>"


def big(number):
    """An integer equal to `number`, outside the small-integer cache where
    it can be: numbers from -5 to 256 are shared objects whatever we do."""
    return int(str(number))


# The model id of the scenarios' requests: an integer of its own.
MODEL_ID = big(1000012)


def shared(obj):
    """Objects of the interpreter's own caches, referenced from anywhere:
    their reference counts say nothing about kestrin."""
    if type(obj) is int and -5 <= obj <= 256:
        return True
    if type(obj) is str and len(obj) <= 1:
        return True
    return obj is None or obj is True or obj is False or obj is Ellipsis or obj is NotImplemented


def freshen(record, depth=0):
    """Makes every exact text in `record` (a dict or a list, with the dicts,
    lists and tuples it holds) an object of its own, in place; returns
    `record`. Keys stay as they are: they are interned and shared with
    every dict that uses them, kestrin's own among them."""
    if depth > 6:
        return record
    if isinstance(record, dict):
        for key, value in list(dict.items(record)):
            if type(value) is str:
                dict.__setitem__(record, key, fresh(value))
            else:
                freshen(value, depth + 1)
    elif type(record) is list:
        for index, value in enumerate(record):
            if type(value) is str:
                record[index] = fresh(value)
            else:
                freshen(value, depth + 1)
    elif type(record) is tuple:
        for value in record:
            freshen(value, depth + 1)
    return record


# ---------------------------------------------------------------------------
# Stand-ins that more than one kind of scenario uses


class Raise(object):
    """A stand-in entry that raises a fresh exception on every call."""

    def __init__(self, exc_type, *args):
        self.type = exc_type
        self.args = args

    def __call__(self, *ignored, **keywords):
        raise self.type(*self.args)

    def __repr__(self):
        return "Raise(%s)" % self.type.__name__


class FakeJson(object):
    """A json module of its own, whose dumps is `dumps`."""

    def __init__(self, dumps):
        self.dumps = dumps


# ---------------------------------------------------------------------------
# Expectations and outcomes


def type_name(exc_type):
    module = exc_type.__module__
    return exc_type.__name__ if module == "builtins" else "%s.%s" % (module, exc_type.__name__)


class Failure(object):
    """One exception of an outcome's chain, as plain values: the names of its
    type and of the type's bases (so that an outcome holds no reference to a
    class, whose reference count the tests watch), its message, and the
    lines and file names of its kestrin.main entries."""

    __slots__ = ("type", "mro", "message", "lines", "files")

    def __init__(self, exc_type, message, lines, files):
        self.type = type_name(exc_type)
        self.mro = tuple(type_name(t) for t in exc_type.__mro__)
        self.message = message
        self.lines = lines
        self.files = files

    def is_a(self, exc_type):
        """Whether the exception was an instance of exc_type."""
        return type_name(exc_type) in self.mro

    def key(self):
        return (self.type, self.message, self.lines, self.files)

    def __eq__(self, other):
        return isinstance(other, Failure) and self.key() == other.key()

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return "%s(%r) at %s" % (self.type, self.message, list(self.lines))


class Outcome(object):
    """What one call gave, as plain values.

    returned: whether the call returned.
    value: the returned text (None when the call raised or returned an
        object that is no text).
    value_type: the name of the returned object's type.
    chain: the exception raised and its __context__ chain, as Failures, down
        to (not including) the caller's own handled exception.
    chain_ends_at_caller: whether that chain ends at the caller's exception.
    caller_intact: whether the caller's exception was still the one being
        handled after the call, with its traceback and context unchanged.
    """

    __slots__ = ("value", "value_type", "returned", "chain", "chain_ends_at_caller", "caller_intact")

    def __init__(self):
        self.value = None
        self.value_type = None
        self.returned = False
        self.chain = ()
        self.chain_ends_at_caller = True
        self.caller_intact = False

    @property
    def error(self):
        return self.chain[0] if self.chain else None

    def key(self):
        return (self.returned, self.value, self.value_type, tuple(f.key() for f in self.chain),
                self.chain_ends_at_caller, self.caller_intact)

    def __eq__(self, other):
        return isinstance(other, Outcome) and self.key() == other.key()

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        if self.returned:
            if self.value is None:
                text = "returned a %s" % (self.value_type,)
            else:
                text = "returned %r" % (self.value,)
        else:
            text = "raised " + " <- ".join(repr(f) for f in self.chain)
        if not self.chain_ends_at_caller:
            text += " (context chain does not end at the caller's exception)"
        if not self.caller_intact:
            text += " (caller's handled exception disturbed)"
        return text


class Returns(object):
    def __init__(self, text):
        self.text = text

    def problems(self, outcome):
        if outcome.returned and outcome.value == self.text:
            return []
        return ["expected to return %r, %r" % (self.text, outcome)]


class Raises(object):
    """The call raises `exc_type` (exactly) with one kestrin.main entry at
    `line` (None: no entry at all, for the wrong calls); `message` (when
    given) is str() of the exception; `context` is (type, line) of the
    exception that a handler had caught when this one was raised."""

    def __init__(self, exc_type, line, message=None, context=None):
        self.type = exc_type
        self.line = line
        self.message = message
        self.context = context

    def problems(self, outcome):
        found = []
        if outcome.returned:
            return ["expected %s, %r" % (self.type.__name__, outcome)]
        error = outcome.error
        if error.type != type_name(self.type):
            found.append("expected %s, %r" % (self.type.__name__, outcome))
        lines = () if self.line is None else (self.line,)
        if error.lines != lines:
            found.append("expected traceback lines %s, %r" % (list(lines), outcome))
        if any(name != FILE for name in error.files):
            found.append("traceback entry files %r" % (error.files,))
        if self.message is not None and error.message != self.message:
            found.append("expected message %r, %r" % (self.message, outcome))
        if self.context is None:
            if len(outcome.chain) != 1:
                found.append("expected no context but the caller's, %r" % (outcome,))
        else:
            context_type, context_line = self.context
            if len(outcome.chain) != 2 or not outcome.chain[1].is_a(context_type) or \
                    outcome.chain[1].lines != (context_line,):
                found.append("expected context %s at %s, %r" % (context_type.__name__, context_line, outcome))
        return found


def check_outcome(expect, outcome):
    """Problems of an outcome against an expectation, the caller's side included."""
    found = list(expect.problems(outcome))
    if not outcome.caller_intact:
        found.append("the caller's handled exception was disturbed: %r" % (outcome,))
    if not outcome.chain_ends_at_caller:
        found.append("the exception's context chain does not end at the caller's exception: %r" % (outcome,))
    return found


def main_entries(exc):
    """(lines, file names) of the kestrin.main entries of exc's traceback."""
    lines = []
    files = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name == MAIN:
            lines.append(tb.tb_lineno)
            files.append(code.co_filename)
        tb = tb.tb_next
    return tuple(lines), tuple(files)


def _message(exc):
    try:
        return str(exc)
    except Exception:  # an argument with a hostile str or repr
        return "<%s with an unprintable message>" % type_name(type(exc))


def describe(exc, caller):
    chain = []
    seen = 0
    current = exc
    while current is not None and current is not caller and seen < 10:
        lines, files = main_entries(current)
        chain.append(Failure(type(current), _message(current), lines, files))
        current = current.__context__
        seen += 1
    return tuple(chain), current is caller


class CallerError(Exception):
    """The exception that the caller is handling while it calls main."""


def call_while_handling(call):
    """call() made inside the caller's handler of a CallerError of its own,
    the way the web service calls main; the Outcome."""
    caller = CallerError("the caller's own")
    try:
        raise caller
    except CallerError:
        outcome = _call_while_handling(call, caller)
    caller.__traceback__ = None
    return outcome


def _call_while_handling(call, caller):
    outcome = Outcome()
    before = caller.__traceback__
    try:
        value = call()
    except BaseException as exc:  # every outcome is recorded
        outcome.chain, outcome.chain_ends_at_caller = describe(exc, caller)
    else:
        outcome.returned = True
        outcome.value_type = type(value).__name__
        if isinstance(value, str):
            outcome.value = value
        del value
    outcome.caller_intact = (sys.exc_info()[1] is caller and caller.__traceback__ is before
                             and caller.__context__ is None)
    return outcome


# ---------------------------------------------------------------------------
# The scenario: a path installed, and calls of it


class Path(object):
    """A path: `setup(scenario)` arranges it and returns the argument,
    `expect` is what the call gives, `invoke(main, argument)` makes the
    call, `doc` says what the path is (by default the setup's docstring).
    `real_clock` marks the paths that read the host's clock (the default
    window): behind it, the host's own time and strftime machinery keeps
    some caches that settle slowly, which a count of allocated blocks may
    see."""

    def __init__(self, name, setup, expect, invoke=None, real_clock=False, doc=None):
        self.name = name
        self.setup = setup
        self.expect = expect
        self.invoke = invoke or (lambda main, argument: main(argument))
        self.real_clock = real_clock
        self.doc = " ".join((setup.__doc__ if doc is None else doc or "").split())

    def __repr__(self):
        return "Path(%s)" % self.name


class Scenario(object):
    """A path installed on the stand-ins and on a kestrin module."""

    def __init__(self, kestrin, path):
        self.kestrin = kestrin
        self.path = path
        self.argument = None
        self.answers = []
        self.per_call = []
        self.extra_held = []
        self._held = None
        self._bindings = Bindings()

    # -- used by the setup functions ------------------------------------
    def model(self, record, model_id=MODEL_ID):
        """The model record that the registry gives for `model_id` (a
        callable record is called with the registry's arguments)."""
        PCA_Test.models[model_id] = freshen(record)
        return record

    def request(self, **values):
        """The usual request record for MODEL_ID (see helpers.request)."""
        values.setdefault("model_id", MODEL_ID)
        return freshen(request(**values))

    def serve(self, *entries):
        """What the service answers, one entry per pass of each call."""
        self.answers = list(entries)

    def default(self, answer):
        """What the service answers once the entries of serve() are used up."""
        clean.default = answer

    def decide(self, decide):
        get_data.decide = decide

    def bind(self, name, value):
        """Rebinds `name` in kestrin's namespace (MISSING removes it)."""
        self._bindings.set(self.kestrin, name, value)

    def builtin(self, name, value):
        self._bindings.set(builtins, name, value)

    def hold(self, *objects):
        self.extra_held.extend(objects)

    def each_call(self, reset):
        self.per_call.append(reset)

    # -- installing -------------------------------------------------------
    def __enter__(self):
        for module in (clean, get_data, PCA_Test):
            module.reset()
        self.argument = self.path.setup(self)
        return self

    def __exit__(self, *exc_info):
        self._bindings.restore()
        for module in (clean, get_data, PCA_Test):
            module.reset()
        self.argument = None
        self._held = None
        self.answers = []
        self.per_call = []
        self.extra_held = []
        return False

    @property
    def held(self):
        """Everything handed to main or the stand-ins that outlives a call:
        the request, the model records and the service's answers with all
        they contain (dicts, lists and tuples are walked), the objects that
        the setup named with hold(), and the stand-ins themselves. Made on
        first use (walking the records takes their own iteration)."""
        if self._held is None:
            self._held = self._collect_held()
        return self._held

    def _collect_held(self):
        held = []
        seen = set()
        todo = [(self.argument, 0)]
        todo += [(record, 0) for record in PCA_Test.models.values()]
        todo += [(entry, 0) for entry in self.answers]
        todo += [(obj, 0) for obj in self.extra_held]
        while todo:
            obj, depth = todo.pop()
            if id(obj) in seen or depth > 6:
                continue
            seen.add(id(obj))
            if not shared(obj):
                held.append(obj)
            if isinstance(obj, dict):
                # the keys are the record keys, texts interned and shared
                # with every dict that uses them (kestrin's own among them)
                todo.extend((value, depth + 1) for value in obj.values())
            elif isinstance(obj, (list, tuple)):
                todo.extend((item, depth + 1) for item in obj)
        k = self.kestrin
        stand_ins = [k, vars(k), k.main, clean, clean.get_clean_data_from_exa, get_data,
                     get_data.is_number, PCA_Test, PCA_Test.get_model_by_ID,
                     PCA_Test.get_model_by_id_and_version, exceptions, CleanError,
                     real_json, real_json.dumps, real_datetime, real_datetime.datetime,
                     real_datetime.timedelta, builtins.format, builtins.round, KeyError,
                     ZeroDivisionError, CallerError]
        if get_data.decide is not None:
            stand_ins.append(get_data.decide)
        for obj in stand_ins:
            if id(obj) not in seen:  # not walked: a namespace holds shared texts
                seen.add(id(obj))
                held.append(obj)
        return held

    # -- calling ------------------------------------------------------------
    def start_call(self):
        clean.answers[:] = self.answers
        self.clear_records()
        for reset in self.per_call:
            reset()

    def call(self):
        """One call of main, made while the caller handles CallerError."""
        self.start_call()
        outcome = call_while_handling(lambda: self.path.invoke(self.kestrin.main, self.argument))
        # answers a failed call did not reach are dropped, so that every
        # call ends with the same references held
        del clean.answers[:]
        return outcome

    def clear_records(self):
        """Empties the stand-ins' records of the calls they got."""
        del clean.calls[:]
        del get_data.calls[:]
        del PCA_Test.calls[:]

    # -- checking -----------------------------------------------------------
    def refcounts(self):
        """The reference counts of the held objects, to compare with later."""
        self._entry_frames = entry_frame_references(vars(self.kestrin))
        return self._counts()

    def _counts(self):
        return [sys.getrefcount(obj) for obj in self.held]

    def refcount_changes(self, before):
        """(repr, change) of every held object whose count differs from `before`.

        kestrin keeps the frame of a traceback entry for the next entry of
        the same line, and that frame refers to the module's namespace: the
        first failure at a line adds such references once. A change of the
        namespace's count that those frames account for is no change; it
        becomes part of `before` for the next comparison."""
        after = self._counts()
        namespace = vars(self.kestrin)
        for i, obj in enumerate(self.held):
            if obj is namespace and after[i] != before[i]:
                frames = entry_frame_references(namespace)
                if after[i] - before[i] == frames - self._entry_frames:
                    before[i] = after[i]
                    self._entry_frames = frames
        return [(_short(self.held[i]), after[i] - before[i])
                for i in range(len(before)) if after[i] != before[i]]

    def stray_references(self):
        """The lists and records that kestrin handed to the stand-ins in the
        last call, each with the number of references to it beyond those
        the stand-ins' own records hold; empty when there are none.

        Then empties the records."""
        found = _handed_over()
        stray = []
        for entry in found.values():
            # the entry list and getrefcount's argument, then every holder
            extra = sys.getrefcount(entry[0]) - 2 - entry[1]
            if extra:
                stray.append((_short(entry[0]), extra))
        found.clear()
        self.clear_records()
        return stray


class quiet(object):
    """A with block in which no other thread of the process runs (unless
    this one blocks): the interpreter's switch interval is made very long.
    Counting allocated blocks needs it, for pytest-xdist keeps a thread that
    reads the controller's messages and allocates as they come in."""

    def __enter__(self):
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(60.0)
        time.sleep(0.002)  # lets a thread that waits for the lock have its turn first
        return self

    def __exit__(self, *exc_info):
        sys.setswitchinterval(self.interval)
        return False


def _handed_over():
    """{id: [object, number of holders]} of the lists and records that the
    stand-ins' records hold: the item and window lists that the service got,
    their records, and the limits lists that is_number got."""
    found = {}

    def note(obj):
        entry = found.get(id(obj))
        if entry is None:
            found[id(obj)] = [obj, 1]
        else:
            entry[1] += 1

    def note_args(args):
        for argument in args[:2]:  # item list, window list
            if type(argument) in (list, dict):
                note(argument)

    def note_records(entry):
        if type(entry[0]) is list:
            for record in entry[0]:
                if type(record) is dict:
                    note(record)

    for call in clean.calls:
        note_args(call[0])
    for entry in list(found.values()):
        note_records(entry)
    for call in get_data.calls:
        if type(call[1]) is list:  # the limits list itself
            note(call[1])
    return found


def entry_frame_references(namespace):
    """How many references to `namespace` the frames of kestrin's traceback
    entries hold, directly or (from 3.11 on) through their function."""
    found = 0
    for holder in gc.get_referrers(namespace):
        if isinstance(holder, types.FrameType):
            code = holder.f_code
        elif isinstance(holder, types.FunctionType):
            code = holder.__code__
        else:
            continue
        if code.co_filename == "<kestrin>":
            found += sum(1 for referent in gc.get_referents(holder) if referent is namespace)
    return found


def _short(obj):
    try:
        text = repr(obj)
    except Exception:  # a hostile repr
        text = object.__repr__(obj)
    return text if len(text) <= 80 else text[:77] + "..."
