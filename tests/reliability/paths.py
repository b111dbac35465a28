"""Representative calls of kestrin.main: one for every path through it.

Every entry of PATHS is a `Path` of the harness (harness.py): a setup that
arranges the stand-in application and, where the path needs it, rebinds
names in kestrin's namespace or in builtins, and returns the argument of
the call; plus what the call gives: `Returns(json_text)` or
`Raises(type, line, ...)`. Together they cover each way through main:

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

Most paths are rows (`row`): a model record, the service's answers, an
is_number decision, names rebound, a clock of our own and the request's
values, each left at the typical one where the row names none. The paths
that need objects of their own made for every scenario are setup functions
(`@path`).

Answers that raise make a fresh exception every time, so no exception (and no
traceback holding frames) outlives a call. Every service answer checks the
condition text it receives, so a path that no longer builds the condition it
is meant to build fails with an AssertionError from the service instead of
passing unnoticed.

test_faults reaches the harness through this module too (Scenario,
check_outcome, quiet, FILE, PCA_Test, builtins).
"""
import builtins  # noqa: F401 (for test_faults)
import json as real_json
import types

# (the harness puts tests/ and tests/app on the import path first)
from harness import (  # noqa: F401 (FILE, PCA_Test, Scenario, check_outcome, quiet: for test_faults)
    FILE, CleanError, FakeJson, Path, PCA_Test, Raise, Raises, Returns, Scenario, big,
    check_outcome, quiet,
)
import helpers
from helpers import (
    EXAMPLE_JSON, EXAMPLE_STRICT, EXAMPLE_TIME, EXAMPLE_WINDOWS, LOOSE_OTHER_UNIT, LOOSE_UNIT_1,
    MISSING, BadBool, Boom, Limit, Truthy, fresh, model, point,
)

ANY = object()

# ---------------------------------------------------------------------------
# The table


PATHS = []


def _register(entry):
    if any(p.name == entry.name for p in PATHS):
        raise ValueError("two paths named %s" % entry.name)
    PATHS.append(entry)


def path(expect, invoke=None, real_clock=False):
    """Registers a setup function as the path of its name."""
    def register(setup):
        _register(Path(setup.__name__, setup, expect, invoke, real_clock))
        return setup
    return register


def row(name, expect, doc, model=None, serve=(), decide=None, bind=None, builtin=None, clock=None,
        span=None, request=None, invoke=None, real_clock=False):
    """Registers a path of the common shape: `model` is the record the
    registry gives (None: the typical one, made for each scenario; MISSING:
    none registered), `serve` the service's answers, `decide` is_number's
    decision, `bind` and `builtin` map names of kestrin's namespace and of
    builtins to what they are bound to (held, to watch their reference
    counts), `clock` binds datetime to a clock of our own that gives those
    readings (`span`: its timedelta), `request` the values of the request
    record (helpers.request). What a row names is made once, when the
    table is built: objects without a state of their own, shared by every
    scenario of the path; the scenario gives the records' texts fresh
    copies each time it registers them."""
    def setup(s):
        for name_, value in (bind or {}).items():
            s.bind(name_, value)
            if value is not MISSING:
                s.hold(value)
        for name_, value in (builtin or {}).items():
            s.builtin(name_, value)
            s.hold(value)
        if clock is not None:
            s.bind("datetime", fake_datetime(s, clock, span))
        if model is None:
            s.model(helpers.model())
        elif model is not MISSING:
            s.model(model)
        if serve:
            s.serve(*serve)
        if decide is not None:
            s.decide(decide)
        return s.request(**(request or {}))

    _register(Path(name, setup, expect, invoke, real_clock, doc=doc))


def by_name(name):
    for p in PATHS:
        if p.name == name:
            return p
    raise KeyError(name)


# ---------------------------------------------------------------------------
# Records and answers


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
        return BadBool()

    __hash__ = object.__hash__


class StrRaises(object):
    def __str__(self):
        raise Boom("str failed")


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


def counts(expected, actual, loose=LOOSE_UNIT_1, strict=EXAMPLE_STRICT, windows=ANY):
    return (Count(expected, loose, windows), Count(actual, strict, windows))


def json_of(expected, actual, coverage):
    return real_json.dumps({"expectedSampleNum": expected, "actualSampleNum": actual,
                            "load_coverage": coverage})


# ---------------------------------------------------------------------------
# Success paths

row("typical", Returns(EXAMPLE_JSON),
    "One window, no constraints, unit \"1\", one accepted point, an alarm.",
    serve=counts(big(144), big(120), windows=EXAMPLE_WINDOWS))
row("version_v_test", Returns(json_of(8, 3, 0.38)),
    "Version \"v-test\": the model comes from get_model_by_ID(model_id).",
    model=Registered(model(), arguments=1), serve=counts(8, 3), request=dict(version="v-test"))
row("request_constraints", Returns(json_of(3, 2, 0.67)),
    "The request's constraints are the loose condition; unit is not read.",
    model=model(unit=MISSING), serve=counts(3, 2, loose="[P1]>1"), request=dict(constraints="[P1]>1"))
row("other_unit", Returns(json_of(4, 7, 1.75)),
    "A unit other than \"1\" gives the second default condition.",
    model=model(unit="2"), serve=counts(4, 7, loose=LOOSE_OTHER_UNIT))
row("unit_object", Returns(json_of(5, 0, 0.0)),
    "A unit of its own type, compared by its own __eq__, whose answer is tested for truth.",
    model=model(unit=EqualsAll()), serve=counts(5, 0))
row("none_version_and_unit", Returns(json_of(6, 3, 0.5)),
    "Version None and unit None: unequal without a comparison.",
    model=model(unit=None), serve=counts(6, 3, loose=LOOSE_OTHER_UNIT), request=dict(version=None))
row("default_window", Returns(EXAMPLE_JSON),
    "No time: the default ten-day window from the clock.",
    serve=counts(144, 120, windows=is_default_window), request=dict(time=MISSING), real_clock=True)


@path(Returns(EXAMPLE_JSON))
def default_window_own_clock(s):
    """No time, and datetime bound to a clock of our own: the default window
    built from its readings."""
    end = Moment()
    s.bind("datetime", fake_datetime(s, [Moment(end), end]))
    s.model(model())
    windows = [{"StartingTime": "2020-02-02 00:00:00", "TerminalTime": "2020-02-02 00:00:00"}]
    s.serve(*counts(144, 120, windows=windows))
    return s.request(time=MISSING)


row("several_windows", Returns(json_of(10, 5, 0.5)),
    "Two pieces; the second has a third field, which is ignored.",
    serve=counts(10, 5, windows=[{"StartingTime": "a1", "TerminalTime": "b1"},
                                 {"StartingTime": "a2", "TerminalTime": "b2"}]),
    request=dict(time="a1,b1;a2,b2,c2"))


@path(Returns(json_of(2, 1, 0.5)))
def window_objects(s):
    """A time value with its own split, giving an iterable of pieces with
    their own split, whose fields are subscripted by the host."""
    start, end = fresh("s-1"), fresh("e-1")
    pieces = Iterable([Piece(start, end)])
    s.hold(pieces, pieces.items[0], pieces.items[0].fields)
    s.model(model())
    s.serve(*counts(2, 1, windows=[{"StartingTime": start, "TerminalTime": end}]))
    return s.request(time=Text(pieces))


class TimeText(str):
    pass


row("window_text_subclass", Returns(EXAMPLE_JSON),
    "A time text of a str subclass: its split is looked up and called.",
    serve=counts(144, 120, windows=EXAMPLE_WINDOWS), request=dict(time=TimeText(EXAMPLE_TIME)))


@path(Returns(EXAMPLE_JSON), real_clock=True)
def time_key_error_subclass(s):
    """A request mapping whose lookup of time raises a KeyError subclass:
    the default window."""
    s.model(model())
    s.serve(*counts(144, 120, windows=is_default_window))
    record = Mapping(s.request(time=MISSING), fail={"time": KeyErrorChild})
    s.each_call(record.reset)
    return record


row("split_key_error", Returns(EXAMPLE_JSON),
    "A KeyError from the split of the time value selects the default window as well.",
    serve=counts(144, 120, windows=is_default_window), request=dict(time=SplitRaises(KeyError)),
    real_clock=True)

MIXED_STRICT = "[P1]>0.5 and [P1]<50 and [P3]>1.5 and [P3]<2  and ([P1]>=5 and [P3]==1)"

row("mixed_points", Returns(json_of(9, 4, 0.44)),
    "A tuple of three points: accepted, rejected (a None limit), accepted with text and float "
    "limits; a line feed in the alarm condition.",
    model=model((point("P1", 0.5, 50), point("P2", None, 300), point("P3", "1.5", 2)),
                alarm="[P1]>=5 and\n[P3]=1"),
    serve=counts(9, 4, strict=MIXED_STRICT))


@path(Returns(json_of(7, 7, 1.0)))
def iterable_points(s):
    """pointInfo iterable but no list, read twice; limits of their own type,
    converted by the host's str."""
    points = Iterable([point(fresh("P1"), Limit("1"), Limit("9"))])
    s.hold(points, points.items[0]["Lower"], points.items[0]["Upper"])
    s.model(model(points))
    s.serve(*counts(7, 7, strict="[P1]>1 and [P1]<9  and ([P1]>=5)"))
    return s.request()


row("no_point_accepted", Returns(json_of(3, 1, 0.33)),
    "is_number rejects every point: the range part is \"1==1\".",
    decide=lambda limits: False, serve=counts(3, 1, strict="1==1 and ([P1]>=5)"))
row("none_limits_accepted", Returns(json_of(3, 3, 1.0)),
    "Both limits None, accepted: empty limit texts in the clause.",
    model=model([point("P1", None, None)]), decide=lambda limits: True,
    serve=counts(3, 3, strict="[P1]> and [P1]<  and ([P1]>=5)"))
row("empty_point_info", Returns(json_of(2, 2, 1.0)),
    "No points: empty lists, range part \"1==1\".",
    model=model([], alarm="A=1"), serve=counts(2, 2, strict="1==1 and (A==1)"))
row("no_alarm_set", Returns(json_of(5, 4, 0.8)),
    "No alarmmodelset: the KeyError handler makes the condition \"1==1\".",
    model=model(alarmmodelset=MISSING), serve=counts(5, 4, strict="1==1"))
row("no_alarm_condition", Returns(json_of(5, 4, 0.8)),
    "An alarm set without alarmcondition: \"1==1\" as well.",
    model=model(alarmmodelset={}), serve=counts(5, 4, strict="1==1"))


@path(Returns(json_of(4, 1, 0.25)))
def alarm_object_formatted(s):
    """An alarm condition of its own type, replaced by its own replace and
    formatted with "" at the end."""
    final = Formatted("ALARM")
    s.hold(final)
    s.model(model(alarm=Alarm(final)))
    s.serve(*counts(4, 1, strict="[P1]>0 and [P1]<50  and (ALARM)"))
    return s.request()


class AlarmText(str):
    """An alarm condition of a str subclass: the first replace is read and
    called on it, and gives a plain text for the other two."""


row("alarm_text_subclass", Returns(json_of(4, 1, 0.25)),
    "An alarm condition of a str subclass, replaced by the host's replace.",
    model=model(alarm=AlarmText("[P1]>=5\n[P1]=2")),
    serve=counts(4, 1, strict="[P1]>0 and [P1]<50  and ([P1]>=5 [P1]==2)"))


@path(Returns(json_of(4, 1, 0.25)))
def alarm_object_number(s):
    """An alarm condition whose last replace gives an integer."""
    final = big(7)
    s.model(model(alarm=Alarm(final)))
    s.hold(final)
    s.serve(*counts(4, 1, strict="[P1]>0 and [P1]<50  and (7)"))
    return s.request()


row("tag_point_ids", Returns(json_of(4, 2, 0.5)),
    "PointId of a str subclass whose sums stay of that type: the strict condition is built, cut "
    "and searched for line feeds as an object.",
    model=model([point(Tag("P1"), 0, 50), point(Tag("P2"), 1, 2)], alarm="[P1]>=5\n"),
    serve=counts(4, 2, strict="[P1]>0 and [P1]<50 and [P2]>1 and [P2]<2  and ([P1]>=5 )"))


class TextSliceTag(Tag):
    """A Tag whose slices are plain texts: the condition is an object until
    it is cut, a text again after."""

    def __add__(self, other):
        return TextSliceTag(str.__add__(self, other))

    def __radd__(self, other):
        return TextSliceTag(str.__add__(other, self))

    __getitem__ = str.__getitem__


row("tag_sliced_to_text", Returns(json_of(4, 2, 0.5)),
    "PointId sums stay objects, the cut gives a text again.",
    model=model([point(TextSliceTag("P1"), 0, 50)]),
    serve=counts(4, 2, strict="[P1]>0 and [P1]<50  and ([P1]>=5)"))
row("answers_list_and_generator", Returns(json_of(5, 4, 0.8)),
    "The first answer an exact list of two, the second a generator of four.",
    serve=(Count(5, LOOSE_UNIT_1, shape=list, rest=()), generator_answer("items", 4, "a", "b")))
row("answers_iterable_floats", Returns(json_of(2.5, 1.0, 0.4)),
    "Answers that are iterable objects of their own, with float counts.",
    serve=(Count(2.5, LOOSE_UNIT_1, shape=Iterable), Count(1.0, EXAMPLE_STRICT, shape=Iterable)))
row("first_pass_clean_error", Returns(json_of(0, 40, "Inf")),
    "The first pass raises CleanError: 0, and the ratio is \"Inf\".",
    serve=(Raise(CleanError, "no data"), Count(40, EXAMPLE_STRICT)))
row("second_pass_clean_error", Returns(json_of(8, 0, 0.0)),
    "The second pass raises CleanError: 0.",
    serve=(Count(8, LOOSE_UNIT_1), Raise(CleanError, "no data")))
row("both_passes_clean_error", Returns(json_of(0, 0, "Inf")),
    "Both passes raise CleanError, the first a subclass of it.",
    serve=(Raise(CleanErrorChild, "first"), Raise(CleanError, "second")))
row("clean_error_while_drawing", Returns(json_of(0, 3, "Inf")),
    "A CleanError from the answer's iterator after the count is drawn.",
    serve=(generator_answer("items", 9, then=(CleanError, "late")), Count(3, EXAMPLE_STRICT)))
row("zero_expected", Returns(json_of(0, 5, "Inf")),
    "Expected count 0: ZeroDivisionError is caught, the ratio is \"Inf\".",
    serve=counts(0, 5))
row("zero_division_subclass", Returns(json_of(3, 2, "Inf")),
    "A subclass of ZeroDivisionError from the counts' own division.",
    serve=counts(DivisionChild(3), 2))
row("json_from_builtins", Returns(EXAMPLE_JSON),
    "json unbound in the namespace, found among the builtins.",
    bind={"json": MISSING}, builtin={"json": real_json}, serve=counts(144, 120))


def _six_counted(items, windows, condition, step):
    return ("items", 6, "rest")


row("rebound_service", Returns(json_of(6, 6, 1.0)),
    "A service bound to kestrin's namespace after import is called.",
    bind={"get_clean_data_from_exa": _six_counted})
row("rebound_clean_error", Returns(json_of(0, 2, "Inf")),
    "CleanError rebound to ValueError: a ValueError is tolerated.",
    bind={"CleanError": ValueError}, serve=(Raise(ValueError, "tolerated"), Count(2, EXAMPLE_STRICT)))
row("empty_keywords", Returns(EXAMPLE_JSON),
    "An empty keyword mapping counts as none.",
    serve=counts(144, 120), invoke=lambda main, argument: main(argument, **{}))


# ---------------------------------------------------------------------------
# Failures leaving main, in the order of the traceback line table

row("no_model_id", Raises(KeyError, 23, "'model_id'"),
    "The request has no model_id.",
    request=dict(model_id=MISSING))


@path(Raises(TypeError, 23))
def request_none(s):
    """The request is None."""
    return None


row("no_version", Raises(KeyError, 24, "'version'"),
    "The request has no version.",
    request=dict(version=MISSING))
row("version_comparison_raises", Raises(Boom, 25, "comparison failed"),
    "The version's own == raises.",
    request=dict(version=EqRaises()))
row("version_truth_raises", Raises(Boom, 25, "truth"),
    "The truth test of what the version's == answers raises.",
    request=dict(version=EqAnswersRaising()))
row("registry_by_id_raises", Raises(Boom, 26, "registry failed"),
    "get_model_by_ID raises.",
    model=Raise(Boom, "registry failed"), request=dict(version="v-test"))
row("registry_by_id_missing", Raises(AttributeError, 26),
    "PCA_Test bound to a registry without get_model_by_ID.",
    model=MISSING, bind={"PCA_Test": types.SimpleNamespace()}, request=dict(version="v-test"))
row("registry_raises", Raises(Boom, 28, "registry failed"),
    "get_model_by_id_and_version raises.",
    model=Raise(Boom, "registry failed"))
row("registry_unbound", Raises(NameError, 28, "name 'PCA_Test' is not defined"),
    "PCA_Test unbound.",
    model=MISSING, bind={"PCA_Test": MISSING})
row("registry_operation_missing", Raises(AttributeError, 28),
    "PCA_Test bound to a registry without get_model_by_id_and_version.",
    model=MISSING, bind={"PCA_Test": types.SimpleNamespace()})
row("model_none", Raises(TypeError, 30),
    "The registry gives None.",
    model=lambda *args: None)
row("no_point_info", Raises(KeyError, 30, "'pointInfo'"),
    "The model record has no pointInfo.",
    model={"unit": "1"})
row("point_info_not_iterable", Raises(TypeError, 30),
    "pointInfo is an integer.",
    model=model(points=big(5)))
row("point_without_id", Raises(KeyError, 30, "'PointId'"),
    "The second point record has no PointId.",
    model=model([point("P1"), point(MISSING)]))
row("point_iteration_raises", Raises(Boom, 30, "iteration failed"),
    "Walking pointInfo raises after the first point.",
    model=model(RaisingIterable([point("P1")])))
row("piece_split_raises", Raises(Boom, 33, "split failed"),
    "The split of a piece raises.",
    request=dict(time=Text([SplitRaises(Boom)])))
row("time_none", Raises(AttributeError, 34),
    "The time is None: no split.",
    request=dict(time=None))
row("trailing_separator", Raises(IndexError, 34),
    "An empty last piece has no second field.",
    request=dict(time=EXAMPLE_TIME + ";"))
row("pieces_not_iterable", Raises(TypeError, 34),
    "The time's split gives an integer.",
    request=dict(time=Text(big(3))))

# The default window, when the time is missing: each failure carries the
# caught KeyError as its context.
row("default_window_unbound", Raises(NameError, 36, "name 'datetime' is not defined", context=(KeyError, 34)),
    "datetime unbound.",
    bind={"datetime": MISSING}, request=dict(time=MISSING))
row("first_reading_raises", Raises(Boom, 36, "clock failed", context=(KeyError, 34)),
    "The first reading of the clock raises.",
    clock=[Boom], request=dict(time=MISSING))
row("time_span_raises", Raises(Boom, 36, "span failed", context=(KeyError, 34)),
    "The ten-day span cannot be made.",
    clock=[Moment()], span=Raise(Boom, "span failed"), request=dict(time=MISSING))
row("start_format_raises", Raises(Boom, 36, "format failed", context=(KeyError, 34)),
    "The start of the window cannot be formatted.",
    clock=[Moment(FormatRaises())], request=dict(time=MISSING))
row("second_reading_raises", Raises(Boom, 38, "clock failed", context=(KeyError, 34)),
    "The second reading of the clock raises.",
    clock=[Moment(Moment()), Boom], request=dict(time=MISSING))
row("end_format_raises", Raises(Boom, 38, "format failed", context=(KeyError, 34)),
    "The end of the window cannot be formatted.",
    clock=[Moment(Moment()), FormatRaises()], request=dict(time=MISSING))


@path(Raises(TypeError, 41, "constraints"))
def constraints_lookup_raises(s):
    """The request's lookup of constraints raises a TypeError."""
    s.model(model())
    record = Mapping(s.request(), fail={"constraints": TypeError})
    s.each_call(record.reset)
    return record


row("no_unit", Raises(KeyError, 43, "'unit'", context=(KeyError, 41)),
    "The unit is read in the handler of the missing constraints, and is missing too.",
    model=model(unit=MISSING))
row("unit_comparison_raises", Raises(Boom, 43, "comparison failed", context=(KeyError, 41)),
    "The unit's own == raises.",
    model=model(unit=EqRaises()))

# The first counting pass.
row("service_raises", Raises(Boom, 46, "service failed"),
    "The service raises.",
    serve=(Raise(Boom, "service failed"),))
row("answer_not_iterable", Raises(TypeError, 46),
    "The service answers an integer.",
    serve=(big(5),))
row("answer_empty_list", Raises(ValueError, 46, "need more than 0 values to unpack"),
    "The service answers an empty list.",
    serve=(lambda *args: [],))
row("answer_one_item", Raises(ValueError, 46, "need more than 1 value to unpack"),
    "The service answers a tuple of one.",
    serve=(lambda *args: ("items",),))
row("answer_empty_iterator", Raises(ValueError, 46, "need more than 0 values to unpack"),
    "The service answers an empty generator.",
    serve=(generator_answer(),))
row("answer_short_iterator", Raises(ValueError, 46, "need more than 1 value to unpack"),
    "The service answers a generator of one.",
    serve=(generator_answer("items"),))
row("answer_iterator_raises_before_count", Raises(Boom, 46, "drawing failed"),
    "The answer's generator raises before the count.",
    serve=(generator_answer("items", then=(Boom, "drawing failed")),))
row("answer_iterator_raises_after_count", Raises(Boom, 46, "drawing failed"),
    "The answer's generator raises after the count.",
    serve=(generator_answer("items", 3, "more", then=(Boom, "drawing failed")),))
row("clean_error_unbound", Raises(NameError, 47, "name 'CleanError' is not defined"),
    "CleanError unbound when the first pass raises it.",
    bind={"CleanError": MISSING}, serve=(Raise(CleanError, "no data"),))
row("clean_error_rebound_elsewhere", Raises(CleanError, 46, "no data"),
    "CleanError rebound to ValueError: the service's CleanError ends the call.",
    bind={"CleanError": ValueError}, serve=(Raise(CleanError, "no data"),))


@path(Raises(Boom, 54, "pointInfo"))
def point_info_second_read_raises(s):
    """The second read of pointInfo, for the strict condition, raises."""
    record = Mapping(model(), fail={"pointInfo": Boom}, nth={"pointInfo": 2})
    s.each_call(record.reset)
    s.model(record)
    s.serve(Count(5, LOOSE_UNIT_1))
    return s.request()


# The strict condition, after a first pass that counts 5.
FIRST_PASS = (Count(5, LOOSE_UNIT_1),)

row("no_lower", Raises(KeyError, 55, "'Lower'"),
    "A point record without Lower.",
    model=model([point(lower=MISSING)]), serve=FIRST_PASS)
row("lower_text_raises", Raises(Boom, 55, "str failed"),
    "The str of the lower limit raises.",
    model=model([point(lower=StrRaises())]), serve=FIRST_PASS)
row("no_upper", Raises(KeyError, 56, "'Upper'"),
    "A point record without Upper.",
    model=model([point(upper=MISSING)]), serve=FIRST_PASS)
row("upper_text_raises", Raises(Boom, 56, "str failed"),
    "The str of the upper limit raises.",
    model=model([point(upper=StrRaises())]), serve=FIRST_PASS)
row("is_number_raises", Raises(Boom, 57, "is_number failed"),
    "is_number raises.",
    decide=Raise(Boom, "is_number failed"), serve=FIRST_PASS)
row("is_number_unbound", Raises(NameError, 57, "name 'is_number' is not defined"),
    "is_number unbound.",
    bind={"is_number": MISSING}, serve=FIRST_PASS)
row("is_number_truth_raises", Raises(Boom, 57, "truth"),
    "The truth test of is_number's answer raises.",
    decide=lambda limits: BadBool(), serve=FIRST_PASS)
row("accepted_number_point_id", Raises(TypeError, 59),
    "An accepted point whose PointId is an integer: no text to join.",
    model=model([point(big(7))]), serve=FIRST_PASS)


@path(Raises(Boom, 59, "PointId"))
def point_id_third_read_raises(s):
    """The second read of PointId in the clause (its third in the call)."""
    record = Mapping(point(), fail={"PointId": Boom}, nth={"PointId": 3})
    s.each_call(record.reset)
    s.model(model([record]))
    s.serve(Count(5, LOOSE_UNIT_1))
    return s.request()


def _emptied(limits):
    del limits[:]
    return True


def _shortened(limits):
    del limits[1:]
    return True


def _upper_number(limits):
    limits[1] = 5
    return True


row("limits_emptied", Raises(IndexError, 59),
    "is_number empties the limits list it was given.",
    decide=_emptied, serve=FIRST_PASS)
row("limits_shortened", Raises(IndexError, 60),
    "is_number leaves only the lower limit.",
    decide=_shortened, serve=FIRST_PASS)
row("upper_limit_not_text", Raises(TypeError, 60),
    "is_number puts an integer in place of the upper limit.",
    decide=_upper_number, serve=FIRST_PASS)
row("condition_length_raises", Raises(Boom, 62, "len failed"),
    "The length of the condition built from a Tag raises.",
    model=model([point(LengthRaisingTag("P1"))]), serve=FIRST_PASS)
row("alarm_set_none", Raises(TypeError, 66),
    "The alarm set is None.",
    model=dict(model(), alarmmodelset=None), serve=FIRST_PASS)
row("alarm_condition_none", Raises(AttributeError, 66),
    "The alarm condition is None: no replace.",
    model=model(alarm=None), serve=FIRST_PASS)


@path(Raises(Boom, 66, "format failed"))
def alarm_format_raises(s):
    """The alarm condition's last replace gives an object whose format raises."""
    final = FormatRaises()
    s.hold(final)
    s.model(model(alarm=Alarm(final)))
    s.serve(Count(5, LOOSE_UNIT_1))
    return s.request()


row("alarm_replace_raises", Raises(Boom, 67, "replace failed"),
    "The alarm condition's replace raises.",
    model=model(alarm=ReplaceRaises()), serve=FIRST_PASS)
row("alarm_second_replace_missing", Raises(AttributeError, 67),
    "The alarm condition's first replace gives None.",
    model=model(alarm=Alarm(None, step=2)), serve=FIRST_PASS)
row("line_feed_replace_raises", Raises(Boom, 68, "replace failed"),
    "The replace of line feeds in the whole condition raises.",
    model=model([point(ReplaceRaisingTag("P1"))]), serve=FIRST_PASS)

# The second counting pass and the result.
row("second_service_raises", Raises(Boom, 73, "service failed"),
    "The service raises in the second pass.",
    serve=(Count(5, LOOSE_UNIT_1), Raise(Boom, "service failed")))
row("second_answer_short", Raises(ValueError, 73, "need more than 1 value to unpack"),
    "The second answer is a generator of one.",
    serve=(Count(5, LOOSE_UNIT_1), generator_answer("items")))
row("second_clean_error_unbound", Raises(NameError, 74, "name 'CleanError' is not defined"),
    "CleanError unbound when the second pass raises it.",
    bind={"CleanError": MISSING}, serve=(Count(5, LOOSE_UNIT_1), Raise(CleanError, "no data")))
row("counts_not_divisible", Raises(TypeError, 79),
    "The counts are texts.",
    serve=counts(fresh("many"), fresh("few")))
row("ratio_round_raises", Raises(Boom, 79, "round failed"),
    "The ratio's round raises.",
    serve=counts(4, Num(3)))
row("json_unbound", Raises(NameError, 82, "name 'json' is not defined"),
    "json unbound.",
    bind={"json": MISSING}, serve=counts(144, 120))
row("json_without_dumps", Raises(AttributeError, 82),
    "json bound to a module without dumps.",
    bind={"json": types.SimpleNamespace()}, serve=counts(144, 120))
row("json_dumps_raises", Raises(Boom, 82, "dumps failed"),
    "json's dumps raises.",
    bind={"json": FakeJson(Raise(Boom, "dumps failed"))}, serve=counts(144, 120))


# ---------------------------------------------------------------------------
# Wrong calls, refused before the evaluation

row("no_argument", Raises(TypeError, None, "main() takes exactly one argument (0 given)"),
    "main called without an argument.",
    model=MISSING, invoke=lambda main, argument: main())
row("two_arguments", Raises(TypeError, None, "main() takes exactly one argument (2 given)"),
    "main called with two arguments.",
    model=MISSING, invoke=lambda main, argument: main(argument, argument))
row("keyword_argument", Raises(TypeError, None, "main() takes no keyword arguments"),
    "main called with a keyword argument.",
    model=MISSING, invoke=lambda main, argument: main(input_info=argument))
