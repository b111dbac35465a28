"""The fast paths against the general path.

A copy of kestrin is built with every fast path switched off
(KESTRIN_GENERAL_* of src/host/fast_paths.hpp) and loaded beside the one
under test. Each case runs the same request through both, on the same
stand-in application, and compares everything the caller and the outside
modules see: the JSON text or the exception (its type, its message and
kestrin's traceback lines, with its context), the registry calls, the
arguments of every call of the cleaning service and of is_number.

The cases are chosen for the fast paths: number texts (str() of the
limits), rounding (the coverage ratio), the window fields read in place,
the default loose condition chosen without a KeyError, the one-pass
rewrite of the alarm condition (written straight into the strict
condition), the point records read once and the range clause written into
the condition (with hostile point records, texts and is_number alike);
lists made with room for their items, the counting answer kept whole for
what follows the count, and the handled-exception state of the handlers
(the default window's KeyError as the clock sees it). A copy that counts
the fast paths it takes (KESTRIN_COUNT_FAST_PATHS) shows that the typical
request takes every one of them.
"""
import ctypes
import fcntl
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kestrin
from helpers import (MISSING, REPO, Bindings, EqStr, Recorder, counted, kestrin_lines, load_as_kestrin, model, point,
                     request)

SWITCHES = ("KESTRIN_GENERAL_NUMBER_TEXT", "KESTRIN_GENERAL_ROUNDING", "KESTRIN_GENERAL_WINDOW_FIELDS",
            "KESTRIN_GENERAL_QUIET_UNIT", "KESTRIN_GENERAL_ALARM_REWRITE", "KESTRIN_GENERAL_POINT_READS",
            "KESTRIN_GENERAL_RANGE_CLAUSE", "KESTRIN_GENERAL_LIST_ROOM", "KESTRIN_GENERAL_ANSWER_REST")
EXAMPLES = int(os.environ.get("KESTRIN_FAST_PATH_EXAMPLES", "150"))
DIFFERENTIAL = settings(max_examples=EXAMPLES, deadline=None,
                        suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


def _built(tmp_path_factory, name, macros):
    """A copy of kestrin built with `macros`, once for all workers."""
    if importlib.util.find_spec("setuptools") is None:
        pytest.skip("setuptools is not installed; cannot build the %s copy" % name)
    compiler = (sysconfig.get_config_var("CXX") or "c++").split()[0]
    if shutil.which(compiler) is None:
        pytest.skip("no C++ compiler (%s) to build the %s copy" % (compiler, name))
    base = tmp_path_factory.getbasetemp()
    root = (base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base) / name
    with open(str(root) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = root / "built"
        if not done.exists():
            proc = subprocess.run(
                [sys.executable, "kestrin_build.py", "release", str(root / "out")] + ["%s=1" % macro for macro in macros],
                cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
            built = proc.stdout.strip().splitlines()[-1:] if proc.returncode == 0 else []
            if not built or not os.path.isfile(built[0]):
                pytest.fail("building the %s copy failed:\n%s" % (name, proc.stdout[-4000:]))
            done.write_text(built[0])
        path = done.read_text()
    module = load_as_kestrin(path)
    assert module.main is not kestrin.main
    return module


@pytest.fixture(scope="session")
def general(tmp_path_factory):
    """kestrin built with every fast path off."""
    return _built(tmp_path_factory, "general-paths", SWITCHES)


@pytest.fixture(scope="session")
def counting(tmp_path_factory):
    """kestrin built with every fast path on, counting how often each is
    taken."""
    return _built(tmp_path_factory, "counted-paths", ["KESTRIN_COUNT_FAST_PATHS"])


def _error(exc):
    if exc is None:
        return None
    return (type(exc).__name__, str(exc), kestrin_lines(exc), _error(exc.__context__))


def _run(module, app, record, the_model, answers):
    app.registry.models[12] = the_model
    app.clean.answers[:] = list(answers)
    try:
        outcome = ("returned", module.main(record))
    except Exception as exc:  # any exception is part of what is compared
        outcome = ("raised", _error(exc))
    seen = (outcome, list(app.registry.calls), [repr(call) for call in app.clean.calls],
            [repr(call[0]) for call in app.get_data.calls])
    for stand_in in (app.clean, app.get_data, app.registry):
        del stand_in.calls[:]
    return seen


def same_on_both(general, app, record, the_model=None, answers=(counted(144), counted(120))):
    """The outcome under the fast paths, which the general path gives too."""
    the_model = model() if the_model is None else the_model
    fast = _run(kestrin, app, record, the_model, answers)
    slow = _run(general, app, record, the_model, answers)
    assert fast == slow
    return fast


# ---------------------------------------------------------------- number texts

LIMITS = [0, -1, 50, 2 ** 63 - 1, -2 ** 63, 2 ** 63, 10 ** 30, -10 ** 30, True, 0.0, -0.0, 0.1, 100.5,
          1e15, 1e16, 1e17, 1234567890123456.0, 123456789012345.6, 1.5e-5, 1e-4, 0.0001234, 5e-324,
          1.7976931348623157e308, 0.30000000000000004, 1 / 3, 1e22, -2.5e-300, float("inf"),
          -float("inf"), float("nan"), None]


@pytest.mark.parametrize("limit", LIMITS, ids=repr)
def test_number_texts(general, app, limit):
    """str() of each kind of limit, in the text handed to is_number and the
    strict condition."""
    app.get_data.decide = lambda limits: True
    fast = same_on_both(general, app, request(), model(points=[point(lower=limit, upper=limit)]))
    assert fast[3][0] == repr([str(limit) if limit is not None else ""] * 2)


@DIFFERENTIAL
@given(st.lists(st.one_of(st.floats(), st.integers(), st.integers(-10 ** 6, 10 ** 6)), min_size=2, max_size=8))
def test_number_texts_drawn(general, app, limits):
    app.get_data.decide = lambda texts: True
    points = [point("P%d" % i, limits[i], limits[-1 - i]) for i in range(len(limits))]
    same_on_both(general, app, request(), model(points=points))


# -------------------------------------------------------------------- rounding

COUNTS = [(144, 120), (3, 1), (3, 2), (8, 1), (200, 1), (400, 1), (1000, 5), (3.0, 1.0), (7, 0.35),
          (1e-300, 1e-300), (1, 1e16), (1, 1e300), (1e300, 1), (1e-320, 1), (0.1, 0.3), (-3, 1),
          (3, -1), (0, 1), (0.0, 0.0), (float("inf"), 1), (1, float("inf")), (1, float("nan")),
          (2 ** 80, 2 ** 81 + 1), (True, 1)]


@pytest.mark.parametrize("expected,actual", COUNTS, ids=repr)
def test_rounding(general, app, expected, actual):
    """round(actual / expected, 2) of the two counts, or "Inf"."""
    same_on_both(general, app, request(), answers=(counted(expected), counted(actual)))


@DIFFERENTIAL
@given(st.floats(allow_nan=True), st.floats(allow_nan=True))
def test_rounding_drawn(general, app, expected, actual):
    same_on_both(general, app, request(), answers=(counted(expected), counted(actual)))


# --------------------------------------------------------------- window fields

TIMES = ["a,b", "a,b;c,d", "a,b,c", "a", "a;b,c", ",", ";", "", "a,b;", ";a,b", ",,", "a,,b",
         "\u00e9,\u20ac;\U0001d11e,x", "2020-02-01 00:00:00,2020-02-02 00:00:00"]


@pytest.mark.parametrize("time", TIMES, ids=repr)
def test_window_fields(general, app, time):
    """The window records of each window text, or its IndexError."""
    same_on_both(general, app, request(time=time))


@DIFFERENTIAL
@given(st.text(alphabet=",;a\u00e9\u20ac\U0001d11e", max_size=12))
def test_window_fields_drawn(general, app, time):
    same_on_both(general, app, request(time=time))


class Time(str):
    """A window text whose split is its own: its pieces are exact texts."""


@pytest.mark.parametrize("time", ["a,b;c,d", "a,b,c", "a", ";"], ids=repr)
def test_window_fields_of_a_text_subclass(general, app, time):
    same_on_both(general, app, request(time=Time(time)))


# ---------------------------------------------------------------- quiet unit

UNITS = ["1", "2", "", None, 1, 1.0, "1 ", "\u0661", "\U0001d7cf", MISSING, ["1"]]


@pytest.mark.parametrize("unit", UNITS, ids=repr)
@pytest.mark.parametrize("extra_key", [None, "note", 7], ids=["plain", "text key", "int key"])
def test_quiet_unit(general, app, unit, extra_key):
    """The default loose condition by each kind of unit, in a record of text
    keys only or not."""
    the_model = model(unit=unit)
    if extra_key is not None:
        the_model[extra_key] = "x"
    same_on_both(general, app, request(), the_model)


def test_quiet_unit_of_a_text_subclass(general, app):
    class Unit(str):
        def __eq__(self, other):
            return True

        __hash__ = str.__hash__

    same_on_both(general, app, request(), model(unit=Unit("2")))


# --------------------------------------------------------------- alarm rewrite

ALARMS = ["[P1]>=5", "[P1]<=5", "[P1]=5", "[P1]==5", "[P1]!=5", "=", "==", ">=", "<=", "=>", "=<", ">==",
          "<==", "><=", "", "x", "[P1]>=5\nand [P2]<=3", "\u00e9=\u20ac>=\U0001d11e<=", ">" * 3 + "=" * 5]


@pytest.mark.parametrize("alarm", ALARMS, ids=repr)
def test_alarm_rewrite(general, app, alarm):
    """The strict condition of each alarm condition."""
    same_on_both(general, app, request(), model(alarm=alarm))


@DIFFERENTIAL
@given(st.text(alphabet="=<>![]P1 \n\u00e9\u20ac\U0001d11e", max_size=16))
def test_alarm_rewrite_drawn(general, app, alarm):
    same_on_both(general, app, request(), model(alarm=alarm))


def test_each_fast_path_runs(counting, app):
    """The typical request takes every fast path (a fast path that never
    runs would be compared here with nothing), and the counting copy counts
    exactly the fast paths that have a switch."""
    library = ctypes.CDLL(counting.__file__)
    library.kestrin_fast_path_name.restype = ctypes.c_char_p
    library.kestrin_fast_path_taken.restype = ctypes.c_ulong
    library.kestrin_fast_path_reset()
    outcome = _run(counting, app, request(), model(), (counted(144), counted(120)))
    assert outcome[0] == ("returned", '{"expectedSampleNum": 144, "actualSampleNum": 120, "load_coverage": 0.83}')
    taken = dict((library.kestrin_fast_path_name(i).decode("ascii"), library.kestrin_fast_path_taken(i))
                 for i in range(library.kestrin_fast_path_count()))
    assert sorted(taken) == sorted(switch[len("KESTRIN_GENERAL_"):] for switch in SWITCHES)
    assert [name for name in sorted(taken) if taken[name] == 0] == []


def test_typical_request_alike(general, app):
    """Both copies give the typical request its known answer."""
    outcome = same_on_both(general, app, request())
    assert outcome[0] == ("returned", '{"expectedSampleNum": 144, "actualSampleNum": 120, "load_coverage": 0.83}')


# ------------------------------------------- point reads and the range clause
#
# Each case makes a fresh model for each copy, since is_number and hostile
# records may change what they are given; `log` collects what the hostile
# objects saw (reads, comparisons, additions), which both copies must show
# alike.

class Colliding(object):
    """A key of the same hash as a text, never equal to it; counts the
    comparisons the point's lookups make with it."""

    def __init__(self, text, log):
        self.text = text
        self.log = log

    def __hash__(self):
        return hash(self.text)

    def __repr__(self):
        return "Colliding(%r)" % self.text

    def __eq__(self, other):
        self.log.append(("eq", self.text, other))
        return False


class ReadLogged(dict):
    """A point record that logs every key read."""

    def __init__(self, pairs, log):
        dict.__init__(self, pairs)
        self.log = log

    def __getitem__(self, key):
        self.log.append(("read", key))
        return dict.__getitem__(self, key)


class AddLogged(str):
    """A text that logs the additions it takes part in."""

    def __new__(cls, text, log):
        self = str.__new__(cls, text)
        self.log = log
        return self

    def __add__(self, other):
        self.log.append(("add", str(self), other))
        return str.__add__(self, other)

    def __radd__(self, other):
        self.log.append(("radd", other, str(self)))
        return other + str(self)


class StrLogged(AddLogged):
    """A logging text whose str() is logged too."""

    def __str__(self):
        self.log.append(("str", str.__str__(self)))
        return str.__str__(self)


class Slots(object):
    """An object whose __dict__ is a split table: an exact dict nonetheless."""


def split_point(point_id="P1", lower=0, upper=50):
    holder = Slots()
    holder.PointId, holder.Lower, holder.Upper = point_id, lower, upper
    return vars(holder)


def with_colliding(key):
    def make(log):
        record = {Colliding(key, log): "x"}
        record.update(point())
        return record
    return make


def with_deleted_key(log):
    record = dict(point(), note="x")
    del record["note"]
    return record


# name: a point record made with the log
POINTS = {
    "plain": lambda log: point(),
    "two keys deleted and kept": with_deleted_key,
    "split table": lambda log: split_point(),
    "dict subclass": lambda log: ReadLogged(point(), log),
    "key colliding with Lower": with_colliding("Lower"),
    "key colliding with Upper": with_colliding("Upper"),
    "key colliding with PointId": with_colliding("PointId"),
    "text subclass key": lambda log: dict([(EqStr("Lower", False), 1)] + list(point().items())),
    "int key": lambda log: dict([(7, 1)] + list(point().items())),
    "PointId a logging text": lambda log: point(AddLogged("P1", log)),
    "Lower a logging text": lambda log: point(lower=StrLogged("1", log)),
    "PointId latin-1": lambda log: point("P\u00e9"),
    "PointId wide": lambda log: point("P\u20ac\U0001d11e"),
    "PointId with line feed": lambda log: point("P\n1"),
    "PointId missing": lambda log: point(MISSING),
    "PointId an int": lambda log: point(7),
    "limits None": lambda log: point(lower=None, upper=None),
    "limits texts": lambda log: point(lower="", upper="x\ny"),
}


def logged_run(module, app, make_points, decide, alarm="[P1]>=5"):
    log = []
    points = make_points(log)
    app.get_data.decide = (lambda limits: decide(limits, points, log)) if decide else (lambda limits: True)
    seen = _run(module, app, request(), model(points=points, alarm=alarm), (counted(144), counted(120)))
    return seen, [repr(entry) for entry in log]


def same_when_logged(general, app, make_points, decide=None, alarm="[P1]>=5"):
    fast = logged_run(kestrin, app, make_points, decide, alarm)
    slow = logged_run(general, app, make_points, decide, alarm)
    assert fast == slow
    return fast


@pytest.mark.parametrize("name", sorted(POINTS))
@pytest.mark.parametrize("count", [1, 3])
def test_point_reads(general, app, name, count):
    """Every kind of point record, alone and following two plain ones."""
    make = POINTS[name]
    outcome, log = same_when_logged(general, app, lambda log: [point("A"), point("B")][:count - 1] + [make(log)])
    if name in ("dict subclass", "PointId a logging text", "Lower a logging text") or name.startswith("key colliding"):
        assert log, "the hostile record saw nothing"


def _replace_items(*items):
    def decide(limits, points, log):
        limits[:] = list(items)
        return True
    return decide


def _change_point(change):
    def decide(limits, points, log):
        change(points[-1], log)
        return True
    return decide


# name: what is_number does before it accepts
DECISIONS = {
    "shortens the limits to one": _replace_items("1"),
    "empties the limits": _replace_items(),
    "lengthens the limits": _replace_items("1", "2", "3"),
    "puts numbers in": _replace_items(1, 2.5),
    "puts a logging text in": lambda limits, points, log: _replace_items("1", AddLogged("2", log))(limits, points, log),
    "puts wide texts in": _replace_items("\u20ac", "\U0001d11e"),
    "puts latin-1 texts in": _replace_items("\u00e9", "1"),
    "adds an int key to the point": _change_point(lambda record, log: record.__setitem__(7, "x")),
    "adds a colliding key to the point":
        _change_point(lambda record, log: record.__setitem__(Colliding("PointId", log), "x")),
    "drops PointId": _change_point(lambda record, log: record.pop("PointId")),
    "makes PointId an int": _change_point(lambda record, log: record.__setitem__("PointId", 3)),
    "makes PointId wide": _change_point(lambda record, log: record.__setitem__("PointId", "\U0001d11e")),
    "makes PointId a logging text":
        _change_point(lambda record, log: record.__setitem__("PointId", AddLogged("Q", log))),
    "rejects": lambda limits, points, log: False,
}


@pytest.mark.parametrize("name", sorted(DECISIONS))
@pytest.mark.parametrize("count", [1, 2])
def test_range_clause_after_is_number(general, app, name, count):
    """is_number changing the limits list or the point record before the
    clause is made, for the only point and for the second."""
    same_when_logged(general, app, lambda log: [point("A"), point("B")][:count], DECISIONS[name])


STRICT_ALARMS = ["[P1]>=5", "", "a\nb", "\u00e9>=1", "\u20ac<=2", "\U0001d11e=3", "x" * 300]


@pytest.mark.parametrize("alarm", STRICT_ALARMS, ids=repr)
@pytest.mark.parametrize("ids", [["P1"], ["P\u00e9"], ["P\u20ac", "P1"], ["P\U0001d11e"], ["P\n1", "Q" * 300], []],
                         ids=repr)
def test_strict_text(general, app, alarm, ids):
    """The strict condition as one text, for range parts and alarm texts of
    every width, with line feeds in either, long and empty."""
    same_when_logged(general, app, lambda log: [point(i) for i in ids], alarm=alarm)


def test_strict_text_of_a_text_subclass_alarm(general, app):
    log = []
    outcome, seen = same_when_logged(general, app, lambda log: [point()], alarm=AddLogged("[P1]=\n1", log))
    assert "and ([P1]== 1)" in outcome[2][1]


def test_strict_text_after_a_clause_of_its_own(general, app):
    """A PointId whose additions make the condition a host object: the rest
    goes the general way."""
    class Weird(str):
        def __radd__(self, other):
            return Clause(other + str(self))

    class Clause(str):
        def __add__(self, other):
            return Clause(str(self) + other)

        def __iadd__(self, other):
            return Clause(str(self) + other)

    same_when_logged(general, app, lambda log: [point(Weird("W")), point("P2")])


@DIFFERENTIAL
@given(st.lists(st.tuples(st.text(alphabet="P1\u00e9\u20ac\U0001d11e\n", min_size=1, max_size=4),
                          st.one_of(st.none(), st.integers(), st.floats(), st.text(alphabet="1.\n\u00e9", max_size=3)),
                          st.one_of(st.none(), st.integers(), st.floats())), max_size=5),
       st.text(alphabet="=<>P1\n\u00e9\u20ac", max_size=8))
def test_strict_condition_drawn(general, app, points, alarm):
    same_when_logged(general, app, lambda log: [point(*fields) for fields in points], alarm=alarm)


# ---------------------------------------------------- lists, answers, KeyError
#
# Lists of our own made with room for their items, the counting answer kept
# whole for the items after the count, and the default window's KeyError as
# the clock sees it while its handler runs (saved and put back only when a
# handler catches).

class GrowingPoints(dict):
    """A point record whose PointId lookup runs `effect` first (on the
    point list being walked)."""

    effect = None

    def __getitem__(self, key):
        if key == "PointId" and self.effect is not None:
            self.effect()
        return dict.__getitem__(self, key)


def _points_with(effect, count=3):
    """pointInfo as a list of GrowingPoints whose first lookup applies
    `effect` to the list itself."""
    points = []
    for index in range(count):
        record = GrowingPoints(point("P%d" % index))
        points.append(record)
    done = []

    def once():
        if not done:
            done.append(True)
            effect(points)

    points[0].effect = once
    return points


POINT_INFOS = [
    ("empty list", lambda: []),
    ("one", lambda: [point("P1")]),
    ("many", lambda: [point("P%d" % i) for i in range(40)]),
    ("tuple", lambda: tuple(point("P%d" % i) for i in range(5))),
    ("generator", lambda: (point("P%d" % i) for i in range(5))),
    ("list subclass", lambda: type("Points", (list,), {})([point("P1"), point("P2")])),
    ("grows while walked", lambda: _points_with(lambda points: points.extend([point("X1"), point("X2")]))),
    ("emptied while walked", lambda: _points_with(lambda points: points.clear())),
    ("shrinks while walked", lambda: _points_with(lambda points: points.pop())),
]


@pytest.mark.parametrize("make", [make for _, make in POINT_INFOS], ids=[name for name, _ in POINT_INFOS])
def test_list_room(general, app, make):
    """The point list and both item lists of each kind of pointInfo, also one
    changed while the point list is made."""
    app.get_data.decide = lambda limits: True
    the_model = model()
    fast = _run(kestrin, app, request(), dict(the_model, pointInfo=make()), (counted(144), counted(120)))
    slow = _run(general, app, request(), dict(the_model, pointInfo=make()), (counted(144), counted(120)))
    assert fast == slow


class Watched(object):
    """An object whose end is written to `log`."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def __del__(self):
        self.log.append("end of " + self.name)

    def __repr__(self):
        return "Watched(%r)" % self.name


class Answers(tuple):
    pass


def _answer_cases():
    # each: log -> (first answer, second answer); entries may be callables
    # of the service's arguments
    return [
        ("text first", lambda log: (("items", 144, Watched("r1", log)), ("items", 120, Watched("r2", log)))),
        ("watched first", lambda log: ((Watched("f1", log), 144, "rest"), (Watched("f2", log), 120, "rest"))),
        ("watched all", lambda log: ((Watched("f1", log), 144, Watched("r1", log), Watched("s1", log)),
                                     (Watched("f2", log), 120, Watched("r2", log)))),
        ("two items", lambda log: (("items", 144), (None, 120))),
        ("numbers first", lambda log: ((1, 144, Watched("r1", log)), (2.5, 120, Watched("r2", log)))),
        ("bool first", lambda log: ((True, 144, Watched("r1", log)), (False, 120))),
        ("text subclass first", lambda log: ((type("Text", (str,), {})("x"), 144, Watched("r1", log)),
                                             ("items", 120))),
        ("tuple subclass", lambda log: (Answers(("items", 144, Watched("r1", log))), ("items", 120))),
        ("lists", lambda log: (["items", 144, Watched("r1", log)], [Watched("f2", log), 120])),
        ("one item", lambda log: (("items",), ("items", 120))),
        ("shared", lambda log: (SHARED_ANSWER, SHARED_ANSWER)),
    ]


SHARED_ANSWER = ("items", 144, "rest")


@pytest.mark.parametrize("case", range(len(_answer_cases())), ids=[name for name, _ in _answer_cases()])
def test_answer_rest(general, app, case):
    """What each counting answer leaves alive, and when its items end,
    against the calls of the service and the end of main."""

    def run(module):
        log = []
        first, second = _answer_cases()[case][1](log)
        entries = [first, second]

        def answer(*args):
            log.append("service")
            entry = entries.pop(0)
            return entry

        seen = _run(module, app, request(), model(), (answer, answer))
        log.append("returned")
        del first, second, entries
        return seen, log

    assert run(kestrin) == run(general)


# the default window's KeyError, seen by the clock while it is handled

@pytest.fixture
def names():
    bindings = Bindings()
    yield bindings
    bindings.restore()


def _handled(exc):
    # (attributes are read by name: reading __dict__ would give it one)
    return (type(exc).__name__, repr(exc.args), kestrin_lines(exc), _error(exc.__context__), _error(exc.__cause__),
            exc.__suppress_context__, getattr(exc, "seen", "unset"), getattr(exc, "__notes__", "unset"))


def _clock(seen, touch):
    import datetime as real

    def now():
        exc = sys.exc_info()[1]
        seen.append(_handled(exc))
        touch(exc)
        return real.datetime(2020, 2, 11, 8, 30, 15)

    return types.SimpleNamespace(datetime=types.SimpleNamespace(now=now), timedelta=real.timedelta)


def _add_note(exc):
    if hasattr(exc, "add_note"):
        exc.add_note("seen")
    else:
        exc.__notes__ = ["seen"]


def _raise_from(exc):
    raise ValueError("clock broke")


TOUCHES = [
    ("nothing", lambda held, exc: None),
    ("held", lambda held, exc: held.append(exc)),
    ("held arguments", lambda held, exc: held.append(exc.args)),
    ("attribute", lambda held, exc: setattr(exc, "seen", True)),
    ("note", lambda held, exc: _add_note(exc)),
    ("cause", lambda held, exc: setattr(exc, "__cause__", ValueError("cause"))),
    ("context", lambda held, exc: setattr(exc, "__context__", ValueError("context"))),
    ("suppressed", lambda held, exc: setattr(exc, "__suppress_context__", True)),
    ("arguments", lambda held, exc: setattr(exc, "args", ("other",))),
    ("traceback", lambda held, exc: exc.with_traceback(None)),
    ("raises", lambda held, exc: _raise_from(exc)),
]

REQUESTS = [
    ("without time", lambda: request(time=MISSING)),
    ("mapping without time", lambda: Recorder(request(time=MISSING))),
    ("with time", lambda: request()),
]


@pytest.mark.parametrize("touch", [touch for _, touch in TOUCHES], ids=[name for name, _ in TOUCHES])
@pytest.mark.parametrize("outer", [False, True], ids=["plain", "inside a handler"])
def test_default_window_key_error(general, app, names, touch, outer):
    """Calls in a row without a window text (and between them one with it,
    and one with a mapping): the handled KeyError each time, as the clock
    sees it, what the clock kept of it, and each outcome."""
    import gc

    def run(module):
        seen, held, outcomes = [], [], []
        names.set(module, "datetime", _clock(seen, lambda exc: touch(held, exc)))
        for _, make in REQUESTS[:1] * 3 + REQUESTS + REQUESTS[:1] * 2:
            app.registry.models[12] = model()
            app.clean.answers[:] = [counted(144), counted(120)]
            try:
                if outer:
                    try:
                        raise KeyError("outer")
                    except KeyError:
                        outcomes.append(("returned", module.main(make())))
                else:
                    outcomes.append(("returned", module.main(make())))
            except Exception as exc:  # any exception is part of what is compared
                outcomes.append(("raised", _error(exc), _handled(exc.__context__) if exc.__context__ else None))
            # what the collector knows of once a collection has run (before
            # one, which tuples it still tracks depends on when the last
            # collection happened, which differs between any two builds)
            gc.collect()
            outcomes.append(sum(1 for found in gc.get_objects() if type(found) is tuple and len(found) == 1
                                and type(found[0]) is str and found[0] == "time"))
            outcomes.append(sorted(type(found).__name__ for found in gc.get_objects()
                                   if type(found) is KeyError and repr(found.args) == repr(("time",))))
        identities = [[a is b for b in held] for a in held]
        kept = [repr(item) for item in held]
        names.restore()
        del held[:]
        return seen, outcomes, kept, identities

    assert run(kestrin) == run(general)
