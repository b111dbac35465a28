"""Representative calls of kestrin.main: one for every path through it.

Every entry of PATHS is a `Path`: a setup function that arranges the
stand-in application (tests/app) and, where the path needs it, rebinds names
in kestrin's namespace or in builtins, and returns the argument of the call;
plus what the call gives: `Returns(json_text)` or `Raises(type, line, ...)`.
Together they cover each way through main:

- every success path: both registry operations, the loose condition from the
  request or by the unit, the window list from a text or from objects with
  their own split, the default window, point lists walked by index or by
  iteration, accepted and rejected points, every form of the alarm part, the
  counting passes on tuples, lists and iterators, late-bound names found in
  builtins, and every handler that catches (KeyError in steps 6, 7 and 10,
  CleanError in both passes, ZeroDivisionError in step 12);
- every failure that leaves main, one per failing operation of the traceback
  line table, including failures inside handlers (they show the caught
  exception as their context) and in the final JSON step;
- the wrong calls refused before the evaluation starts.

`Scenario(kestrin_module, path)` installs a path (a context manager) and
makes calls: `call()` runs main the way a caller would, inside an `except`
block of the caller's own exception, and returns an `Outcome` that holds only
plain values (no reference to anything the call touched). The scenario also
knows every object handed to main or to the stand-ins (`held`), so that a
test can compare their reference counts, and it checks after each call that
the lists and records that kestrin made and handed to the stand-ins are not
referenced from anywhere but the stand-ins' own records
(`stray_references()`).

Each call starts from the same state: the service's answers are laid out
anew, the stand-ins' records are emptied and per-call counters reset. Answers
that raise make a fresh exception every time, so no exception (and no
traceback holding frames) outlives a call.

Every service answer checks the condition text it receives, so a path that
no longer builds the condition it is meant to build fails with an
AssertionError from the service instead of passing unnoticed.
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
from helpers import MISSING, Bindings  # noqa: E402

CleanError = exceptions.CleanError
MAIN = "kestrin.main"
FILE = "<kestrin>"

LOOSE_UNIT_1 = "[QF_D1_10CCS:MW.OUT]>100"
LOOSE_OTHER = "[QF_D2_20CCS:MW.OUT]>100"
STRICT = "[P1]>0 and [P1]<50  and ([P1]>=5)"
TIME = "2020-02-01 00:00:00,2020-02-02 00:00:00"
WINDOWS = [{"StartingTime": "2020-02-01 00:00:00", "TerminalTime": "2020-02-02 00:00:00"}]
TYPICAL_JSON = '{"expectedSampleNum": 144, "actualSampleNum": 120, "load_coverage": 0.83}'


ANY = object()


def fresh(text):
    """A text object of its own: equal to `text`, shared with nothing (for
    texts longer than one character), so that its reference count tells
    what kestrin did with it."""
    return "".join(list(text))


def big(number):
    """An integer equal to `number`, outside the small-integer cache where
    it can be: numbers from -5 to 256 are shared objects whatever we do."""
    return int(str(number))


def shared(obj):
    """Objects of the interpreter's own caches, referenced from anywhere:
    their reference counts say nothing about kestrin."""
    if type(obj) is int and -5 <= obj <= 256:
        return True
    if type(obj) is str and len(obj) <= 1:
        return True
    return obj is None or obj is True or obj is False or obj is Ellipsis or obj is NotImplemented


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

    value: the returned text (None when the call raised).
    chain: the exception raised and its __context__ chain, as Failures, down
        to (not including) the caller's own handled exception.
    chain_ends_at_caller: whether that chain ends at the caller's exception.
    caller_intact: whether the caller's exception was still the one being
        handled after the call, with its traceback and context unchanged.
    """

    __slots__ = ("value", "returned", "chain", "chain_ends_at_caller", "caller_intact")

    def __init__(self):
        self.value = None
        self.returned = False
        self.chain = ()
        self.chain_ends_at_caller = True
        self.caller_intact = False

    @property
    def error(self):
        return self.chain[0] if self.chain else None

    def key(self):
        return (self.returned, self.value, tuple(f.key() for f in self.chain),
                self.chain_ends_at_caller, self.caller_intact)

    def __eq__(self, other):
        return isinstance(other, Outcome) and self.key() == other.key()

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        if self.returned:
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
            return ["expected %s, returned %r" % (self.type.__name__, outcome.value)]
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


def describe(exc, caller):
    chain = []
    seen = 0
    current = exc
    while current is not None and current is not caller and seen < 10:
        lines, files = main_entries(current)
        chain.append(Failure(type(current), str(current), lines, files))
        current = current.__context__
        seen += 1
    return tuple(chain), current is caller


class CallerError(Exception):
    """The exception that the caller is handling while it calls main."""


# ---------------------------------------------------------------------------
# The scenario: a path installed, and calls of it


class Path(object):
    """A path: `setup(scenario)` arranges it and returns the argument,
    `expect` is what the call gives, `invoke(main, argument)` makes the
    call. `real_clock` marks the paths that read the host's clock (the
    default window): behind it, the host's own time and strftime machinery
    keeps some caches that settle slowly, which a count of allocated blocks
    may see."""

    def __init__(self, name, setup, expect, invoke=None, real_clock=False):
        self.name = name
        self.setup = setup
        self.expect = expect
        self.invoke = invoke or (lambda main, argument: main(argument))
        self.real_clock = real_clock
        self.doc = (setup.__doc__ or "").strip()

    def __repr__(self):
        return "Path(%s)" % self.name


PATHS = []


def path(expect, invoke=None, real_clock=False):
    def register(setup):
        if any(p.name == setup.__name__ for p in PATHS):
            raise ValueError("two paths named %s" % setup.__name__)
        PATHS.append(Path(setup.__name__, setup, expect, invoke, real_clock))
        return setup
    return register


def by_name(name):
    for p in PATHS:
        if p.name == name:
            return p
    raise KeyError(name)


MODEL_ID = big(1000012)


class Scenario(object):
    """A path installed on the stand-ins and on a kestrin module."""

    def __init__(self, kestrin, path):
        self.kestrin = kestrin
        self.path = path
        self.request = None
        self.answers = []
        self.per_call = []
        self.extra_held = []
        self._bindings = Bindings()

    # -- used by the setup functions ------------------------------------
    def model(self, record):
        """The model record that the registry gives for MODEL_ID."""
        PCA_Test.models[MODEL_ID] = record
        return record

    def serve(self, *entries):
        """What the service answers, one entry per pass of each call."""
        self.answers = list(entries)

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
        self.request = self.path.setup(self)
        self.held = self._collect_held()
        return self

    def __exit__(self, *exc_info):
        self._bindings.restore()
        for module in (clean, get_data, PCA_Test):
            module.reset()
        self.request = None
        self.held = []
        self.answers = []
        self.per_call = []
        self.extra_held = []
        return False

    def _collect_held(self):
        """Everything handed to main or the stand-ins that outlives a call:
        the request, the model records and the service's answers with all
        they contain (dicts, lists and tuples are walked), the objects that
        the setup named with hold(), and the stand-ins themselves."""
        held = []
        seen = set()
        todo = [(self.request, 0)]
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
        del clean.calls[:]
        del get_data.calls[:]
        del PCA_Test.calls[:]
        for reset in self.per_call:
            reset()

    def call(self):
        """One call of main, made while the caller handles CallerError."""
        self.start_call()
        caller = CallerError("the caller's own")
        try:
            raise caller
        except CallerError:
            outcome = self._call_while_handling(caller)
        caller.__traceback__ = None
        # answers a failed call did not reach are dropped, so that every
        # call ends with the same references held
        del clean.answers[:]
        return outcome

    def _call_while_handling(self, caller):
        outcome = Outcome()
        before = caller.__traceback__
        try:
            value = self.path.invoke(self.kestrin.main, self.request)
        except BaseException as exc:  # every outcome is recorded
            outcome.chain, outcome.chain_ends_at_caller = describe(exc, caller)
        else:
            outcome.returned = True
            outcome.value = value
            del value
        outcome.caller_intact = (sys.exc_info()[1] is caller and caller.__traceback__ is before
                                 and caller.__context__ is None)
        return outcome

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
        del clean.calls[:]
        del get_data.calls[:]
        del PCA_Test.calls[:]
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


# ---------------------------------------------------------------------------
# Records and answers


def point(point_id="P1", lower=0, upper=50):
    record = {}
    for key, value in (("PointId", point_id), ("Lower", lower), ("Upper", upper)):
        if value is not MISSING:
            record[key] = fresh(value) if isinstance(value, str) and type(value) is str else value
    return record


def model(points=None, unit="1", alarm="[P1]>=5", alarmmodelset=ANY):
    record = {"pointInfo": [point()] if points is None else points}
    if unit is not MISSING:
        record["unit"] = fresh(unit) if type(unit) is str else unit
    if alarmmodelset is ANY:
        alarmmodelset = {"alarmcondition": fresh(alarm) if type(alarm) is str else alarm}
    if alarmmodelset is not MISSING:
        record["alarmmodelset"] = alarmmodelset
    return record


def request(time=TIME, constraints=MISSING, version="v1", model_id=ANY, **extra):
    record = {"model_id": MODEL_ID if model_id is ANY else model_id,
              "version": fresh(version) if type(version) is str else version}
    if time is not MISSING:
        record["time"] = fresh(time) if type(time) is str else time
    if constraints is not MISSING:
        record["constraints"] = fresh(constraints) if type(constraints) is str else constraints
    record.update(extra)
    return record


class Count(object):
    """A service answer: (first, count, *rest) when the condition (and the
    windows, when given) are the expected ones; an AssertionError otherwise.
    `shape` turns the items into the answer object (tuple by default)."""

    def __init__(self, count, condition=ANY, windows=ANY, shape=tuple, rest=("rest",)):
        self.count = count
        self.condition = condition
        self.windows = windows
        self.shape = shape
        self.rest = rest

    def __call__(self, items, windows, condition, step):
        if self.condition is not ANY and condition != self.condition:
            raise AssertionError("condition %r, expected %r" % (condition, self.condition))
        if self.windows is not ANY and not _windows_match(self.windows, windows):
            raise AssertionError("windows %r, expected %r" % (windows, self.windows))
        return self.shape(("items", self.count) + tuple(self.rest))

    def __repr__(self):
        return "Count(%r)" % (self.count,)


def _windows_match(expected, windows):
    if callable(expected):
        return expected(windows)
    return windows == expected


def is_default_window(windows):
    """The default window: one record of two 19-character clock texts."""
    if type(windows) is not list or len(windows) != 1:
        return False
    record = windows[0]
    return (list(record) == ["StartingTime", "TerminalTime"]
            and all(type(v) is str and len(v) == 19 for v in record.values())
            and record["StartingTime"] < record["TerminalTime"])


class Registered(object):
    """A registry entry that gives `record` only to a call with that many
    arguments: get_model_by_ID has one, get_model_by_id_and_version two."""

    def __init__(self, record, arguments):
        self.record = record
        self.arguments = arguments

    def __call__(self, *args):
        if len(args) != self.arguments:
            raise AssertionError("registry called with %r" % (args,))
        return self.record


class Raise(object):
    """A stand-in entry that raises a fresh exception on every call."""

    def __init__(self, exc_type, *args):
        self.type = exc_type
        self.args = args

    def __call__(self, *ignored, **keywords):
        raise self.type(*self.args)

    def __repr__(self):
        return "Raise(%s)" % self.type.__name__


class Boom(Exception):
    """Raised by the hostile objects of the paths."""


class CleanErrorChild(CleanError):
    pass


class KeyErrorChild(KeyError):
    pass


class ZeroDivisionChild(ZeroDivisionError):
    pass


def generator_answer(*items, **kwargs):
    """A service answer that yields `items`, then raises `then` if given."""
    then = kwargs.get("then")

    def answer(*args):
        def produce():
            for item in items:
                yield item
            if then is not None:
                raise then[0](*then[1:])
        return produce()
    return answer


class Iterable(object):
    """A re-iterable object that is no list or tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


class RaisingIterable(object):
    """Yields its items, then raises."""

    def __init__(self, items, exc_type=Boom):
        self.items = list(items)
        self.exc_type = exc_type

    def __iter__(self):
        for item in self.items:
            yield item
        raise self.exc_type("iteration failed")


class Truthy(object):
    def __bool__(self):
        return True


class TruthRaises(object):
    def __bool__(self):
        raise Boom("truth test failed")


class EqualsAll(object):
    """Equal to "1" by its own comparison, which answers an object."""

    def __eq__(self, other):
        return Truthy()

    __hash__ = object.__hash__


class EqRaises(object):
    def __eq__(self, other):
        raise Boom("comparison failed")

    __hash__ = object.__hash__


class EqAnswersRaising(object):
    def __eq__(self, other):
        return TruthRaises()

    __hash__ = object.__hash__


class StrRaises(object):
    def __str__(self):
        raise Boom("str failed")


class Limit(object):
    """A limit whose str form is its own."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Tag(str):
    """A tag name whose concatenations stay Tags, so that the condition is
    built with the host's own + and +=, sliced and searched as an object."""

    def __add__(self, other):
        return Tag(str.__add__(self, other))

    def __radd__(self, other):
        return Tag(str.__add__(other, self))

    def __getitem__(self, index):
        return Tag(str.__getitem__(self, index))


class LengthRaisingTag(Tag):
    def __add__(self, other):
        return LengthRaisingTag(str.__add__(self, other))

    def __radd__(self, other):
        return LengthRaisingTag(str.__add__(other, self))

    def __len__(self):
        raise Boom("len failed")


class ReplaceRaisingTag(Tag):
    def __add__(self, other):
        return ReplaceRaisingTag(str.__add__(self, other))

    def __radd__(self, other):
        return ReplaceRaisingTag(str.__add__(other, self))

    def __getitem__(self, index):
        return ReplaceRaisingTag(str.__getitem__(self, index))

    def replace(self, *args):
        raise Boom("replace failed")


class Alarm(object):
    """An alarm condition of its own type: each replace gives the next step;
    the third gives `final`."""

    def __init__(self, final, step=0):
        self.final = final
        self.step = step

    def replace(self, old, new):
        if self.step == 2:
            return self.final
        return Alarm(self.final, self.step + 1)


class Formatted(object):
    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        return self.text


class FormatRaises(object):
    def __format__(self, spec):
        raise Boom("format failed")


class ReplaceRaises(object):
    def replace(self, *args):
        raise Boom("replace failed")


class Text(object):
    """A window text of its own type: split gives `pieces`."""

    def __init__(self, pieces):
        self.pieces = pieces

    def split(self, separator):
        return self.pieces


class Fields(object):
    """What a piece's split gives: subscriptable, no list."""

    def __init__(self, *fields):
        self.fields = fields

    def __getitem__(self, index):
        return self.fields[index]


class Piece(object):
    def __init__(self, *fields):
        self.fields = Fields(*fields)

    def split(self, separator):
        return self.fields


class SplitRaises(object):
    def __init__(self, exc_type):
        self.exc_type = exc_type

    def split(self, separator):
        raise self.exc_type("split failed")


class Mapping(dict):
    """A record of a dict subclass: lookups go through __getitem__; `fail`
    maps a key to the exception type its lookup raises, from the nth lookup
    of that key in a call on (`nth`, default 1)."""

    def __init__(self, data, fail=None, nth=None):
        dict.__init__(self, data)
        self.fail = fail or {}
        self.nth = nth or {}
        self.reads = {}

    def reset(self):
        self.reads.clear()

    def __getitem__(self, key):
        self.reads[key] = self.reads.get(key, 0) + 1
        if key in self.fail and self.reads[key] >= self.nth.get(key, 1):
            raise self.fail[key](key)
        return dict.__getitem__(self, key)


class Moment(object):
    """A clock reading of its own: minus a span gives `start`."""

    def __init__(self, start=None):
        self.start = start

    def __sub__(self, other):
        return self.start

    def __format__(self, spec):
        return "2020-02-02 00:00:00"


def fake_datetime(scenario, readings, timedelta=None):
    """A module-like stand-in for datetime whose now() gives `readings` in
    turn (an exception type raises), reset before each call."""
    state = {"n": 0}

    class Clock(object):
        @classmethod
        def now(cls):
            reading = readings[state["n"]]
            state["n"] += 1
            if isinstance(reading, type) and issubclass(reading, BaseException):
                raise reading("clock failed")
            return reading

    def reset():
        state["n"] = 0

    scenario.each_call(reset)
    module = types.SimpleNamespace(datetime=Clock, timedelta=timedelta or (lambda days: days))
    scenario.hold(module, Clock, *readings)
    return module


class FakeJson(object):
    def __init__(self, dumps):
        self.dumps = dumps


class Num(int):
    """A count whose division gives an object that round() refuses."""

    def __truediv__(self, other):
        return Unroundable()


class Unroundable(object):
    def __round__(self, digits=None):
        raise Boom("round failed")


class DivisionChild(int):
    """A count whose division raises a subclass of ZeroDivisionError."""

    def __rtruediv__(self, other):
        raise ZeroDivisionChild("division failed")


def counts(expected, actual, loose=LOOSE_UNIT_1, strict=STRICT, windows=ANY):
    return (Count(expected, loose, windows), Count(actual, strict, windows))


def json_of(expected, actual, coverage):
    return real_json.dumps({"expectedSampleNum": expected, "actualSampleNum": actual,
                            "load_coverage": coverage})


# ---------------------------------------------------------------------------
# Success paths

@path(Returns(TYPICAL_JSON))
def typical(s):
    """One window, no constraints, unit "1", one accepted point, an alarm."""
    s.model(model())
    s.serve(*counts(big(144), big(120), windows=WINDOWS))
    return request()


@path(Returns(json_of(8, 3, 0.38)))
def version_v_test(s):
    """Version "v-test": the model comes from get_model_by_ID(model_id)."""
    s.model(Registered(model(), arguments=1))
    s.serve(*counts(8, 3))
    return request(version="v-test")


@path(Returns(json_of(3, 2, 0.67)))
def request_constraints(s):
    """The request's constraints are the loose condition; unit is not read."""
    s.model(model(unit=MISSING))
    s.serve(*counts(3, 2, loose="[P1]>1"))
    return request(constraints="[P1]>1")


@path(Returns(json_of(4, 7, 1.75)))
def other_unit(s):
    """A unit other than "1" gives the second default condition."""
    s.model(model(unit="2"))
    s.serve(*counts(4, 7, loose=LOOSE_OTHER))
    return request()


@path(Returns(json_of(5, 0, 0.0)))
def unit_object(s):
    """A unit of its own type, compared by its own __eq__, whose answer is
    tested for truth."""
    s.model(model(unit=EqualsAll()))
    s.serve(*counts(5, 0))
    return request()


@path(Returns(json_of(6, 3, 0.5)))
def none_version_and_unit(s):
    """Version None and unit None: unequal without a comparison."""
    s.model(model(unit=None))
    s.serve(*counts(6, 3, loose=LOOSE_OTHER))
    return request(version=None)


@path(Returns(TYPICAL_JSON), real_clock=True)
def default_window(s):
    """No time: the default ten-day window from the clock."""
    s.model(model())
    s.serve(*counts(144, 120, windows=is_default_window))
    return request(time=MISSING)


@path(Returns(TYPICAL_JSON))
def default_window_own_clock(s):
    """No time, and datetime bound to a clock of our own: the default window
    built from its readings."""
    end = Moment()
    s.bind("datetime", fake_datetime(s, [Moment(end), end]))
    s.model(model())
    windows = [{"StartingTime": "2020-02-02 00:00:00", "TerminalTime": "2020-02-02 00:00:00"}]
    s.serve(*counts(144, 120, windows=windows))
    return request(time=MISSING)


@path(Returns(json_of(10, 5, 0.5)))
def several_windows(s):
    """Two pieces; the second has a third field, which is ignored."""
    s.model(model())
    windows = [{"StartingTime": "a1", "TerminalTime": "b1"}, {"StartingTime": "a2", "TerminalTime": "b2"}]
    s.serve(*counts(10, 5, windows=windows))
    return request(time="a1,b1;a2,b2,c2")


@path(Returns(json_of(2, 1, 0.5)))
def window_objects(s):
    """A time value with its own split, giving an iterable of pieces with
    their own split, whose fields are subscripted by the host."""
    start, end = fresh("s-1"), fresh("e-1")
    pieces = Iterable([Piece(start, end)])
    s.hold(pieces, pieces.items[0], pieces.items[0].fields)
    s.model(model())
    s.serve(*counts(2, 1, windows=[{"StartingTime": start, "TerminalTime": end}]))
    return request(time=Text(pieces))


class TimeText(str):
    pass


@path(Returns(TYPICAL_JSON))
def window_text_subclass(s):
    """A time text of a str subclass: its split is looked up and called."""
    s.model(model())
    s.serve(*counts(144, 120, windows=WINDOWS))
    return request(time=TimeText(TIME))


@path(Returns(TYPICAL_JSON), real_clock=True)
def time_key_error_subclass(s):
    """A request mapping whose lookup of time raises a KeyError subclass:
    the default window."""
    s.model(model())
    s.serve(*counts(144, 120, windows=is_default_window))
    record = Mapping(request(time=MISSING), fail={"time": KeyErrorChild})
    s.each_call(record.reset)
    return record


@path(Returns(TYPICAL_JSON), real_clock=True)
def split_key_error(s):
    """A KeyError from the split of the time value selects the default
    window as well."""
    s.model(model())
    s.serve(*counts(144, 120, windows=is_default_window))
    return request(time=SplitRaises(KeyError))


MIXED_STRICT = "[P1]>0.5 and [P1]<50 and [P3]>1.5 and [P3]<2  and ([P1]>=5 and [P3]==1)"


@path(Returns(json_of(9, 4, 0.44)))
def mixed_points(s):
    """A tuple of three points: accepted, rejected (a None limit), accepted
    with text and float limits; a line feed in the alarm condition."""
    points = (point("P1", 0.5, 50), point("P2", None, 300), point("P3", "1.5", 2))
    s.model(model(points, alarm="[P1]>=5 and\n[P3]=1"))
    s.serve(*counts(9, 4, strict=MIXED_STRICT))
    return request()


@path(Returns(json_of(7, 7, 1.0)))
def iterable_points(s):
    """pointInfo iterable but no list, read twice; limits of their own type,
    converted by the host's str."""
    points = Iterable([point("P1", Limit("1"), Limit("9"))])
    s.hold(points, points.items[0]["Lower"], points.items[0]["Upper"])
    s.model(model(points))
    s.serve(*counts(7, 7, strict="[P1]>1 and [P1]<9  and ([P1]>=5)"))
    return request()


@path(Returns(json_of(3, 1, 0.33)))
def no_point_accepted(s):
    """is_number rejects every point: the range part is "1==1"."""
    s.model(model())
    s.decide(lambda limits: False)
    s.serve(*counts(3, 1, strict="1==1 and ([P1]>=5)"))
    return request()


@path(Returns(json_of(3, 3, 1.0)))
def none_limits_accepted(s):
    """Both limits None, accepted: empty limit texts in the clause."""
    s.model(model([point("P1", None, None)]))
    s.decide(lambda limits: True)
    s.serve(*counts(3, 3, strict="[P1]> and [P1]<  and ([P1]>=5)"))
    return request()


@path(Returns(json_of(2, 2, 1.0)))
def empty_point_info(s):
    """No points: empty lists, range part "1==1"."""
    s.model(model([], alarm="A=1"))
    s.serve(*counts(2, 2, strict="1==1 and (A==1)"))
    return request()


@path(Returns(json_of(5, 4, 0.8)))
def no_alarm_set(s):
    """No alarmmodelset: the KeyError handler makes the condition "1==1"."""
    s.model(model(alarmmodelset=MISSING))
    s.serve(*counts(5, 4, strict="1==1"))
    return request()


@path(Returns(json_of(5, 4, 0.8)))
def no_alarm_condition(s):
    """An alarm set without alarmcondition: "1==1" as well."""
    s.model(model(alarmmodelset={}))
    s.serve(*counts(5, 4, strict="1==1"))
    return request()


@path(Returns(json_of(4, 1, 0.25)))
def alarm_object_formatted(s):
    """An alarm condition of its own type, replaced by its own replace and
    formatted with "" at the end."""
    final = Formatted("ALARM")
    s.hold(final)
    s.model(model(alarm=Alarm(final)))
    s.serve(*counts(4, 1, strict="[P1]>0 and [P1]<50  and (ALARM)"))
    return request()


class AlarmText(str):
    """An alarm condition of a str subclass: the first replace is read and
    called on it, and gives a plain text for the other two."""


@path(Returns(json_of(4, 1, 0.25)))
def alarm_text_subclass(s):
    s.model(model(alarm=AlarmText("[P1]>=5\n[P1]=2")))
    s.serve(*counts(4, 1, strict="[P1]>0 and [P1]<50  and ([P1]>=5 [P1]==2)"))
    return request()


@path(Returns(json_of(4, 1, 0.25)))
def alarm_object_number(s):
    """An alarm condition whose last replace gives an integer."""
    final = big(7)
    s.model(model(alarm=Alarm(final)))
    s.hold(final)
    s.serve(*counts(4, 1, strict="[P1]>0 and [P1]<50  and (7)"))
    return request()


@path(Returns(json_of(4, 2, 0.5)))
def tag_point_ids(s):
    """PointId of a str subclass whose sums stay of that type: the strict
    condition is built, cut and searched for line feeds as an object."""
    s.model(model([point(Tag("P1"), 0, 50), point(Tag("P2"), 1, 2)], alarm="[P1]>=5\n"))
    s.serve(*counts(4, 2, strict="[P1]>0 and [P1]<50 and [P2]>1 and [P2]<2  and ([P1]>=5 )"))
    return request()


class TextSliceTag(Tag):
    """A Tag whose slices are plain texts: the condition is an object until
    it is cut, a text again after."""

    def __add__(self, other):
        return TextSliceTag(str.__add__(self, other))

    def __radd__(self, other):
        return TextSliceTag(str.__add__(other, self))

    __getitem__ = str.__getitem__


@path(Returns(json_of(4, 2, 0.5)))
def tag_sliced_to_text(s):
    """PointId sums stay objects, the cut gives a text again."""
    s.model(model([point(TextSliceTag("P1"), 0, 50)]))
    s.serve(*counts(4, 2, strict="[P1]>0 and [P1]<50  and ([P1]>=5)"))
    return request()


@path(Returns(json_of(5, 4, 0.8)))
def answers_list_and_generator(s):
    """The first answer an exact list of two, the second a generator of four."""
    first = Count(5, LOOSE_UNIT_1, shape=list, rest=())
    s.serve(first, generator_answer("items", 4, "a", "b"))
    s.model(model())
    return request()


@path(Returns(json_of(2.5, 1.0, 0.4)))
def answers_iterable_floats(s):
    """Answers that are iterable objects of their own, with float counts."""
    s.serve(Count(2.5, LOOSE_UNIT_1, shape=Iterable), Count(1.0, STRICT, shape=Iterable))
    s.model(model())
    return request()


@path(Returns(json_of(0, 40, "Inf")))
def first_pass_clean_error(s):
    """The first pass raises CleanError: 0, and the ratio is "Inf"."""
    s.serve(Raise(CleanError, "no data"), Count(40, STRICT))
    s.model(model())
    return request()


@path(Returns(json_of(8, 0, 0.0)))
def second_pass_clean_error(s):
    s.serve(Count(8, LOOSE_UNIT_1), Raise(CleanError, "no data"))
    s.model(model())
    return request()


@path(Returns(json_of(0, 0, "Inf")))
def both_passes_clean_error(s):
    s.serve(Raise(CleanErrorChild, "first"), Raise(CleanError, "second"))
    s.model(model())
    return request()


@path(Returns(json_of(0, 3, "Inf")))
def clean_error_while_drawing(s):
    """A CleanError from the answer's iterator after the count is drawn."""
    s.serve(generator_answer("items", 9, then=(CleanError, "late")), Count(3, STRICT))
    s.model(model())
    return request()


@path(Returns(json_of(0, 5, "Inf")))
def zero_expected(s):
    """Expected count 0: ZeroDivisionError is caught, the ratio is "Inf"."""
    s.serve(*counts(0, 5))
    s.model(model())
    return request()


@path(Returns(json_of(3, 2, "Inf")))
def zero_division_subclass(s):
    """A subclass of ZeroDivisionError from the counts' own division."""
    s.serve(*counts(DivisionChild(3), 2))
    s.model(model())
    return request()


@path(Returns(TYPICAL_JSON))
def json_from_builtins(s):
    """json unbound in the namespace, found among the builtins."""
    s.bind("json", MISSING)
    s.builtin("json", real_json)
    s.serve(*counts(144, 120))
    s.model(model())
    return request()


@path(Returns(json_of(6, 6, 1.0)))
def rebound_service(s):
    """A service bound to kestrin's namespace after import is called."""
    def service(items, windows, condition, step):
        return ("items", 6, "rest")
    s.bind("get_clean_data_from_exa", service)
    s.hold(service)
    s.model(model())
    return request()


@path(Returns(json_of(0, 2, "Inf")))
def rebound_clean_error(s):
    """CleanError rebound to ValueError: a ValueError is tolerated."""
    s.bind("CleanError", ValueError)
    s.serve(Raise(ValueError, "tolerated"), Count(2, STRICT))
    s.model(model())
    return request()


@path(Returns(TYPICAL_JSON), invoke=lambda main, argument: main(argument, **{}))
def empty_keywords(s):
    """An empty keyword mapping counts as none."""
    s.serve(*counts(144, 120))
    s.model(model())
    return request()


# ---------------------------------------------------------------------------
# Failures leaving main, in the order of the traceback line table

@path(Raises(KeyError, 23, "'model_id'"))
def no_model_id(s):
    s.model(model())
    record = request()
    del record["model_id"]
    return record


@path(Raises(TypeError, 23))
def request_none(s):
    return None


@path(Raises(KeyError, 24, "'version'"))
def no_version(s):
    s.model(model())
    record = request()
    del record["version"]
    return record


@path(Raises(Boom, 25, "comparison failed"))
def version_comparison_raises(s):
    s.model(model())
    return request(version=EqRaises())


@path(Raises(Boom, 25, "truth test failed"))
def version_truth_raises(s):
    s.model(model())
    return request(version=EqAnswersRaising())


@path(Raises(Boom, 26, "registry failed"))
def registry_by_id_raises(s):
    s.model(Raise(Boom, "registry failed"))
    return request(version="v-test")


@path(Raises(AttributeError, 26))
def registry_by_id_missing(s):
    registry = types.SimpleNamespace()
    s.bind("PCA_Test", registry)
    s.hold(registry)
    return request(version="v-test")


@path(Raises(Boom, 28, "registry failed"))
def registry_raises(s):
    s.model(Raise(Boom, "registry failed"))
    return request()


@path(Raises(NameError, 28, "name 'PCA_Test' is not defined"))
def registry_unbound(s):
    s.bind("PCA_Test", MISSING)
    return request()


@path(Raises(AttributeError, 28))
def registry_operation_missing(s):
    registry = types.SimpleNamespace()
    s.bind("PCA_Test", registry)
    s.hold(registry)
    return request()


@path(Raises(TypeError, 30))
def model_none(s):
    s.model(lambda *args: None)
    return request()


@path(Raises(KeyError, 30, "'pointInfo'"))
def no_point_info(s):
    s.model({"unit": fresh("1")})
    return request()


@path(Raises(TypeError, 30))
def point_info_not_iterable(s):
    s.model(model(points=big(5)))
    return request()


@path(Raises(KeyError, 30, "'PointId'"))
def point_without_id(s):
    s.model(model([point("P1"), point(MISSING)]))
    return request()


@path(Raises(Boom, 30, "iteration failed"))
def point_iteration_raises(s):
    points = RaisingIterable([point("P1")])
    s.hold(points)
    s.model(model(points))
    return request()


@path(Raises(Boom, 33, "split failed"))
def piece_split_raises(s):
    pieces = [SplitRaises(Boom)]
    s.model(model())
    return request(time=Text(pieces))


@path(Raises(AttributeError, 34))
def time_none(s):
    s.model(model())
    return request(time=None)


@path(Raises(IndexError, 34))
def trailing_separator(s):
    """An empty last piece has no second field."""
    s.model(model())
    return request(time=TIME + ";")


@path(Raises(TypeError, 34))
def pieces_not_iterable(s):
    s.model(model())
    return request(time=Text(big(3)))


@path(Raises(NameError, 36, "name 'datetime' is not defined", context=(KeyError, 34)))
def default_window_unbound(s):
    s.bind("datetime", MISSING)
    s.model(model())
    return request(time=MISSING)


@path(Raises(Boom, 36, "clock failed", context=(KeyError, 34)))
def first_reading_raises(s):
    s.bind("datetime", fake_datetime(s, [Boom]))
    s.model(model())
    return request(time=MISSING)


@path(Raises(Boom, 36, "span failed", context=(KeyError, 34)))
def time_span_raises(s):
    s.bind("datetime", fake_datetime(s, [Moment()], timedelta=Raise(Boom, "span failed")))
    s.model(model())
    return request(time=MISSING)


@path(Raises(Boom, 36, "format failed", context=(KeyError, 34)))
def start_format_raises(s):
    s.bind("datetime", fake_datetime(s, [Moment(FormatRaises())]))
    s.model(model())
    return request(time=MISSING)


@path(Raises(Boom, 38, "clock failed", context=(KeyError, 34)))
def second_reading_raises(s):
    s.bind("datetime", fake_datetime(s, [Moment(Moment()), Boom]))
    s.model(model())
    return request(time=MISSING)


@path(Raises(Boom, 38, "format failed", context=(KeyError, 34)))
def end_format_raises(s):
    s.bind("datetime", fake_datetime(s, [Moment(Moment()), FormatRaises()]))
    s.model(model())
    return request(time=MISSING)


@path(Raises(TypeError, 41, "constraints"))
def constraints_lookup_raises(s):
    s.model(model())
    record = Mapping(request(), fail={"constraints": TypeError})
    s.each_call(record.reset)
    return record


@path(Raises(KeyError, 43, "'unit'", context=(KeyError, 41)))
def no_unit(s):
    """The unit is read in the handler of the missing constraints."""
    s.model(model(unit=MISSING))
    return request()


@path(Raises(Boom, 43, "comparison failed", context=(KeyError, 41)))
def unit_comparison_raises(s):
    s.model(model(unit=EqRaises()))
    return request()


@path(Raises(Boom, 46, "service failed"))
def service_raises(s):
    s.serve(Raise(Boom, "service failed"))
    s.model(model())
    return request()


@path(Raises(TypeError, 46))
def answer_not_iterable(s):
    s.serve(big(5))
    s.model(model())
    return request()


@path(Raises(ValueError, 46, "need more than 0 values to unpack"))
def answer_empty_list(s):
    s.serve(lambda *args: [])
    s.model(model())
    return request()


@path(Raises(ValueError, 46, "need more than 1 value to unpack"))
def answer_one_item(s):
    s.serve(lambda *args: ("items",))
    s.model(model())
    return request()


@path(Raises(ValueError, 46, "need more than 0 values to unpack"))
def answer_empty_iterator(s):
    s.serve(generator_answer())
    s.model(model())
    return request()


@path(Raises(ValueError, 46, "need more than 1 value to unpack"))
def answer_short_iterator(s):
    s.serve(generator_answer("items"))
    s.model(model())
    return request()


@path(Raises(Boom, 46, "drawing failed"))
def answer_iterator_raises_before_count(s):
    s.serve(generator_answer("items", then=(Boom, "drawing failed")))
    s.model(model())
    return request()


@path(Raises(Boom, 46, "drawing failed"))
def answer_iterator_raises_after_count(s):
    s.serve(generator_answer("items", 3, "more", then=(Boom, "drawing failed")))
    s.model(model())
    return request()


@path(Raises(NameError, 47, "name 'CleanError' is not defined"))
def clean_error_unbound(s):
    s.bind("CleanError", MISSING)
    s.serve(Raise(CleanError, "no data"))
    s.model(model())
    return request()


@path(Raises(CleanError, 46, "no data"))
def clean_error_rebound_elsewhere(s):
    """CleanError rebound to ValueError: the service's CleanError ends the call."""
    s.bind("CleanError", ValueError)
    s.serve(Raise(CleanError, "no data"))
    s.model(model())
    return request()


@path(Raises(Boom, 54, "pointInfo"))
def point_info_second_read_raises(s):
    record = Mapping(model(), fail={"pointInfo": Boom}, nth={"pointInfo": 2})
    s.each_call(record.reset)
    s.model(record)
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(KeyError, 55, "'Lower'"))
def no_lower(s):
    s.model(model([point(lower=MISSING)]))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(Boom, 55, "str failed"))
def lower_text_raises(s):
    s.model(model([point(lower=StrRaises())]))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(KeyError, 56, "'Upper'"))
def no_upper(s):
    s.model(model([point(upper=MISSING)]))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(Boom, 56, "str failed"))
def upper_text_raises(s):
    s.model(model([point(upper=StrRaises())]))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(Boom, 57, "is_number failed"))
def is_number_raises(s):
    s.model(model())
    s.decide(Raise(Boom, "is_number failed"))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(NameError, 57, "name 'is_number' is not defined"))
def is_number_unbound(s):
    s.bind("is_number", MISSING)
    s.model(model())
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(Boom, 57, "truth test failed"))
def is_number_truth_raises(s):
    s.model(model())
    s.decide(lambda limits: TruthRaises())
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(TypeError, 59))
def accepted_number_point_id(s):
    s.model(model([point(big(7))]))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(Boom, 59, "PointId"))
def point_id_third_read_raises(s):
    """The second read of PointId in the clause (its third in the call)."""
    record = Mapping(point(), fail={"PointId": Boom}, nth={"PointId": 3})
    s.each_call(record.reset)
    s.model(model([record]))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


def _emptied(limits):
    del limits[:]
    return True


def _shortened(limits):
    del limits[1:]
    return True


def _upper_number(limits):
    limits[1] = 5
    return True


@path(Raises(IndexError, 59))
def limits_emptied(s):
    s.model(model())
    s.decide(_emptied)
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(IndexError, 60))
def limits_shortened(s):
    s.model(model())
    s.decide(_shortened)
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(TypeError, 60))
def upper_limit_not_text(s):
    s.model(model())
    s.decide(_upper_number)
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(Boom, 62, "len failed"))
def condition_length_raises(s):
    s.model(model([point(LengthRaisingTag("P1"))]))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(TypeError, 66))
def alarm_set_none(s):
    s.model(model(alarmmodelset=None))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(AttributeError, 66))
def alarm_condition_none(s):
    s.model(model(alarm=None))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(Boom, 66, "format failed"))
def alarm_format_raises(s):
    final = FormatRaises()
    s.hold(final)
    s.model(model(alarm=Alarm(final)))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(Boom, 67, "replace failed"))
def alarm_replace_raises(s):
    s.model(model(alarm=ReplaceRaises()))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(AttributeError, 67))
def alarm_second_replace_missing(s):
    s.model(model(alarm=Alarm(None, step=2)))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(Boom, 68, "replace failed"))
def line_feed_replace_raises(s):
    s.model(model([point(ReplaceRaisingTag("P1"))]))
    s.serve(Count(5, LOOSE_UNIT_1))
    return request()


@path(Raises(Boom, 73, "service failed"))
def second_service_raises(s):
    s.serve(Count(5, LOOSE_UNIT_1), Raise(Boom, "service failed"))
    s.model(model())
    return request()


@path(Raises(ValueError, 73, "need more than 1 value to unpack"))
def second_answer_short(s):
    s.serve(Count(5, LOOSE_UNIT_1), generator_answer("items"))
    s.model(model())
    return request()


@path(Raises(NameError, 74, "name 'CleanError' is not defined"))
def second_clean_error_unbound(s):
    s.bind("CleanError", MISSING)
    s.serve(Count(5, LOOSE_UNIT_1), Raise(CleanError, "no data"))
    s.model(model())
    return request()


@path(Raises(TypeError, 79))
def counts_not_divisible(s):
    s.serve(*counts(fresh("many"), fresh("few")))
    s.model(model())
    return request()


@path(Raises(Boom, 79, "round failed"))
def ratio_round_raises(s):
    s.serve(*counts(4, Num(3)))
    s.model(model())
    return request()


@path(Raises(NameError, 82, "name 'json' is not defined"))
def json_unbound(s):
    s.bind("json", MISSING)
    s.serve(*counts(144, 120))
    s.model(model())
    return request()


@path(Raises(AttributeError, 82))
def json_without_dumps(s):
    stand_in = types.SimpleNamespace()
    s.bind("json", stand_in)
    s.hold(stand_in)
    s.serve(*counts(144, 120))
    s.model(model())
    return request()


@path(Raises(Boom, 82, "dumps failed"))
def json_dumps_raises(s):
    stand_in = FakeJson(Raise(Boom, "dumps failed"))
    s.bind("json", stand_in)
    s.hold(stand_in)
    s.serve(*counts(144, 120))
    s.model(model())
    return request()


# ---------------------------------------------------------------------------
# Wrong calls, refused before the evaluation

@path(Raises(TypeError, None, "main() takes exactly one argument (0 given)"),
      invoke=lambda main, argument: main())
def no_argument(s):
    return request()


@path(Raises(TypeError, None, "main() takes exactly one argument (2 given)"),
      invoke=lambda main, argument: main(argument, argument))
def two_arguments(s):
    return request()


@path(Raises(TypeError, None, "main() takes no keyword arguments"),
      invoke=lambda main, argument: main(input_info=argument))
def keyword_argument(s):
    return request()
