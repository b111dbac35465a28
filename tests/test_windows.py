"""The window list: sampling windows cut from the request's time text, or
the default ten-day window read from the clock.

The window list is observed where it leaves kestrin, as the second argument
of both calls of the cleaning service. The clock is replaced by binding a
stand-in for the datetime module as kestrin.datetime.
"""
import builtins
import datetime
import functools
import re
import sys

import pytest

import kestrin
from helpers import (
    MISSING, MODEL_ID, Boom, Draws, DrawnFrom, LookupMissing, Recorder, Recording, Watched, fails, host_error,
    kestrin_lines, model, rebound, recorded, request, yielding,
)

FMT = "%Y-%m-%d %H:%M:%S"


@pytest.fixture
def registered(app):
    """The stand-in application with the typical model registered."""
    app.registry.models[MODEL_ID] = model()
    return app


# The requests of these tests: a loose condition of their own (so that no
# other step handles a KeyError) and, unless a test gives one, no time.
loose_request = functools.partial(request, time=MISSING, constraints="loose")


def windows_of(app):
    """The window list of the first pass, after checking that the second
    pass got the very same list."""
    assert len(app.clean.calls) == 2
    first, second = app.clean.calls[0][0][1], app.clean.calls[1][0][1]
    assert first is second
    return first


def check_shape(windows):
    assert type(windows) is list
    for record in windows:
        assert type(record) is dict
        assert list(record) == ["StartingTime", "TerminalTime"]


# ---------------------------------------------------------------------------
# a stand-in for the datetime module


class Clock(object):
    """Stands in for the datetime module. `readings` are the moments that
    successive calls of datetime.now() return; every attribute read, call,
    subtraction and formatting is appended to `log`."""

    def __init__(self, readings, fail=None):
        self.log = []
        self.readings = list(readings)
        self.fail = fail or {}
        clock = self

        class Moment(object):
            def __init__(self, value, name):
                self.value = value
                self.name = name

            def __sub__(self, other):
                clock.log.append(("sub", self.name, other))
                clock.check("sub")
                return Moment(self.value - other, "difference")

            def __format__(self, spec):
                clock.log.append(("format", self.name, spec))
                clock.check("format " + self.name)
                if clock.fail.get("format returns") is not None:
                    return clock.fail["format returns"]
                return self.value.strftime(spec)

        class DateTime(object):
            def __getattribute__(self, name):
                clock.log.append(("attr", name))
                return object.__getattribute__(self, name)

            def now(self, *args, **kwargs):
                clock.log.append(("call now", args, kwargs))
                index = len(clock.readings_taken)
                clock.check("now %d" % index)
                moment = Moment(clock.readings[index], "reading %d" % index)
                clock.readings_taken.append(moment)
                return moment

        self.readings_taken = []
        self._datetime = DateTime()

    def check(self, what):
        if what in self.fail:
            raise self.fail[what]

    @property
    def datetime(self):
        self.log.append(("attr", "datetime"))
        return self._datetime

    @property
    def timedelta(self):
        self.log.append(("attr", "timedelta"))
        if "timedelta missing" in self.fail:
            raise AttributeError("timedelta")
        return self.make_timedelta

    def make_timedelta(self, *args, **kwargs):
        self.log.append(("call timedelta", args, kwargs))
        self.check("timedelta")
        return datetime.timedelta(*args, **kwargs)


EXPECTED_CLOCK_LOG = [
    ("attr", "datetime"),
    ("attr", "now"),
    ("call now", (), {}),
    ("attr", "timedelta"),
    ("call timedelta", (), {"days": 10}),
    ("sub", "reading 0", datetime.timedelta(days=10)),
    ("format", "difference", FMT),
    ("attr", "datetime"),
    ("attr", "now"),
    ("call now", (), {}),
    ("format", "reading 1", FMT),
]

T0 = datetime.datetime(2020, 2, 11, 0, 0, 0)


@pytest.fixture
def clock(monkeypatch):
    made = Clock([T0, T0])
    monkeypatch.setattr(kestrin, "datetime", made)
    return made


DEFAULT_T0 = [{"StartingTime": "2020-02-01 00:00:00", "TerminalTime": "2020-02-11 00:00:00"}]


# ---------------------------------------------------------------------------
# windows from the time text


class SplitText(str):
    """A text whose split is str's own, reached through the method."""


@pytest.mark.parametrize(
    "text, expected",
    [
        ("a,b", [("a", "b")]),
        ("2020-02-01 00:00:00,2020-02-02 00:00:00", [("2020-02-01 00:00:00", "2020-02-02 00:00:00")]),
        ("2020-02-01 00:00:00, ", [("2020-02-01 00:00:00", " ")]),
        (" a , b ", [(" a ", " b ")]),
        ("\ta\n,\nb\t", [("\ta\n", "\nb\t")]),
        ("a,b;c,d", [("a", "b"), ("c", "d")]),
        ("c,d;a,b", [("c", "d"), ("a", "b")]),
        ("a,b;a,b;a,b", [("a", "b")] * 3),
        (" a,b ; c,d ", [(" a", "b "), (" c", "d ")]),
        ("a,b,c", [("a", "b")]),
        ("a,b,,c;d,e,f,g", [("a", "b"), ("d", "e")]),
        (",b", [("", "b")]),
        ("a,", [("a", "")]),
        (",", [("", "")]),
        (",,", [("", "")]),
        ("never,parsed", [("never", "parsed")]),
        ("\u00e9t\u00e9,hiver", [("\u00e9t\u00e9", "hiver")]),
        ("\u20ac,\U0001F600;a,\xe9", [("\u20ac", "\U0001F600"), ("a", "\xe9")]),
        (";".join("s%d,e%d" % (n, n) for n in range(200)), [("s%d" % n, "e%d" % n) for n in range(200)]),
        ("x" * 5000 + "," + "y" * 5000, [("x" * 5000, "y" * 5000)]),
    ],
)
@pytest.mark.parametrize("kind", [str, SplitText], ids=["text", "text-subclass"])
def test_time_text_gives_one_window_per_piece(registered, clock, text, expected, kind):
    # an exact text is read in place; a subclass's own split makes the pieces
    kestrin.main(loose_request(time=kind(text)))
    windows = windows_of(registered)
    check_shape(windows)
    assert [(w["StartingTime"], w["TerminalTime"]) for w in windows] == expected
    for record in windows:
        assert type(record["StartingTime"]) is str and type(record["TerminalTime"]) is str
    # the clock is not read when the text gives the windows
    assert clock.log == []


@pytest.mark.parametrize(
    "value, exc_type",
    [
        ("a,b;", IndexError),
        ("", IndexError),
        (";", IndexError),
        ("a", IndexError),
        ("a;b", IndexError),
        ("a,b;c", IndexError),
        ("a,b;;c,d", IndexError),
        (None, AttributeError),
        (5, AttributeError),
        (["a,b"], AttributeError),
        (b"a,b", TypeError),
    ],
)
def test_unusable_time_fails_without_default_window(registered, clock, value, exc_type):
    argument = Recorder(loose_request(time=value))
    exc = fails(exc_type, 34, argument)
    if exc_type is IndexError:
        assert str(exc) == "list index out of range"
    else:
        assert str(exc) == str(host_error(lambda: value.split(";")))
    assert clock.log == []
    assert registered.clean.calls == []
    # the call ends in the window step: the loose condition is not taken
    assert argument.log == ["model_id", "version", "time"]


# ---------------------------------------------------------------------------
# time values and split results that are not texts and lists


class Text(object):
    """A window text stand-in: split() records and returns `pieces`."""

    def __init__(self, log, pieces, error=None):
        self.log = log
        self.pieces = pieces
        self.error = error

    def split(self, *args, **kwargs):
        self.log.append(("time", args, kwargs))
        if self.error is not None:
            raise self.error
        return self.pieces


class Piece(object):
    """A piece stand-in: each split() call returns the next of `results`
    (an exception instance is raised instead)."""

    def __init__(self, log, name, results):
        self.log = log
        self.name = name
        self.results = list(results)

    def split(self, *args, **kwargs):
        self.log.append((self.name, args, kwargs))
        result = self.results.pop(0)
        if isinstance(result, BaseException):
            raise result
        return result


class Indexed(object):
    """A split result that answers integer subscripts and records them."""

    def __init__(self, log, values):
        self.log = log
        self.values = values

    def __getitem__(self, index):
        self.log.append(("index", index, type(index)))
        return self.values[index]


def test_each_piece_is_split_twice_and_elements_taken_from_separate_results(registered, clock):
    log = []
    s1, e1, s2, e2 = object(), object(), object(), object()
    p1 = Piece(log, "p1", [[s1, "ignored"], ["ignored", e1]])
    p2 = Piece(log, "p2", [(s2, "x", "y"), ("z", e2, "w")])
    kestrin.main(loose_request(time=Text(log, [p1, p2])))
    assert log == [
        ("time", (";",), {}),
        ("p1", (",",), {}),
        ("p1", (",",), {}),
        ("p2", (",",), {}),
        ("p2", (",",), {}),
    ]
    windows = windows_of(registered)
    check_shape(windows)
    assert len(windows) == 2
    assert windows[0]["StartingTime"] is s1 and windows[0]["TerminalTime"] is e1
    assert windows[1]["StartingTime"] is s2 and windows[1]["TerminalTime"] is e2
    assert clock.log == []


def test_element_lookup_is_an_integer_subscript(registered, clock):
    log = []
    piece = Piece(log, "p", [Indexed(log, {0: "s", 1: "x"}), Indexed(log, {0: "x", 1: "e"})])
    kestrin.main(loose_request(time=Text(log, [piece])))
    assert [entry for entry in log if entry[0] == "index"] == [("index", 0, int), ("index", 1, int)]
    assert windows_of(registered) == [{"StartingTime": "s", "TerminalTime": "e"}]


class ReversedList(list):
    def __iter__(self):
        return iter(list(reversed(self)))


def plain_piece(text):
    return Piece([], text, [text.split(","), text.split(",")])


@pytest.mark.parametrize(
    "make_pieces, expected",
    [
        (lambda ps: ps, ["a", "b", "c"]),
        (lambda ps: tuple(ps), ["a", "b", "c"]),
        (lambda ps: (p for p in ps), ["a", "b", "c"]),
        (lambda ps: iter(ps), ["a", "b", "c"]),
        (lambda ps: ReversedList(ps), ["c", "b", "a"]),
    ],
    ids=["list", "tuple", "generator", "iterator", "list-subclass"],
)
def test_pieces_are_walked_in_their_own_order(registered, clock, make_pieces, expected):
    pieces = [plain_piece(name + "0," + name + "1") for name in "abc"]
    kestrin.main(loose_request(time=Text([], make_pieces(pieces))))
    windows = windows_of(registered)
    assert [(w["StartingTime"], w["TerminalTime"]) for w in windows] == [(n + "0", n + "1") for n in expected]


# ---------------------------------------------------------------------------
# when the walk lets go of the time value, the pieces and each piece, next
# to Python's own loop


class WatchedText(Watched):
    """A time value whose split(";") gives `make()`."""

    def __init__(self, recording, make):
        Watched.__init__(self, recording, "time")
        self.make = make

    def split(self, separator):
        self.recording.note("split", self.name)
        return self.make()


class WatchedPiece(Watched):
    def split(self, separator):
        self.recording.note("split", self.name)
        return ["start of " + self.name, "end of " + self.name]


class FreshTime(dict):
    """A request whose time value is made afresh at each read, so that
    nothing but the step holds it."""

    def __init__(self, make, *args):
        dict.__init__(self, *args)
        self.make = make

    def __getitem__(self, key):
        if key == "time":
            return self.make()
        return dict.__getitem__(self, key)


def watched_pieces(recording):
    return [WatchedPiece(recording, "piece %d" % n) for n in range(3)]


# (shape, factory(recording) of the pieces)
PIECE_SHAPES = [
    ("list", lambda r: watched_pieces(r)),
    ("tuple", lambda r: tuple(watched_pieces(r))),
    ("iterator", lambda r: Draws(r, "pieces", watched_pieces(r))),
    ("iterable", lambda r: DrawnFrom(r, "pieces", watched_pieces(r))),
    ("generator", lambda r: yielding(r, "pieces", watched_pieces(r))),
]


def python_windows(input_info):
    """The window list as Python writes it."""
    sampling_time = []
    for item in input_info["time"].split(";"):
        sampling_time.append({"StartingTime": item.split(",")[0], "TerminalTime": item.split(",")[1]})
    return sampling_time


@pytest.mark.parametrize("shape", [make for _, make in PIECE_SHAPES], ids=[name for name, _ in PIECE_SHAPES])
def test_piece_walk_lets_go_where_python_loop_lets_go(registered, shape):
    def stopping_service(recording):
        def service(*args):
            recording.note("service", args[1])
            raise Boom("stop")
        return service

    def argument(recording):
        return FreshTime(lambda: WatchedText(recording, lambda: shape(recording)), loose_request(time="unused"))

    python = Recording()
    service = stopping_service(python)
    events = recorded(lambda: service(None, python_windows(argument(python))), python)

    ours = Recording()
    registered.clean.answers.append(stopping_service(ours))
    assert recorded(lambda: kestrin.main(argument(ours)), ours) == events
    assert ("del", "piece 2", "Caller") in events


def test_pieces_list_is_walked_while_below_its_current_length(registered, clock):
    pieces = []

    class Growing(Piece):
        def split(self, *args, **kwargs):
            if not self.log:
                pieces.append(plain_piece("late0,late1"))
            return Piece.split(self, *args, **kwargs)

    pieces.append(Growing([], "first", [["s", "x"], ["x", "e"]]))
    kestrin.main(loose_request(time=Text([], pieces)))
    assert windows_of(registered) == [
        {"StartingTime": "s", "TerminalTime": "e"},
        {"StartingTime": "late0", "TerminalTime": "late1"},
    ]


def absent(log):
    return loose_request()


def mapping_missing(log):
    return Recorder(loose_request(), missing=LookupMissing)


def text_with(pieces=None, error=None):
    return lambda log: loose_request(time=Text(log, pieces, error))


@pytest.mark.parametrize(
    "make",
    [
        absent,
        mapping_missing,
        text_with(error=KeyError(";")),
        text_with(error=LookupMissing(";")),
        lambda log: loose_request(time=Text(log, [Piece(log, "p", [KeyError("first")])])),
        lambda log: loose_request(time=Text(log, [Piece(log, "p", [["s", "e"], LookupMissing("second")])])),
        # a result that is not a list: its own element lookup raises KeyError
        lambda log: loose_request(time=Text(log, [Piece(log, "p", [{1: "e"}, {1: "e"}])])),
        lambda log: loose_request(time=Text(log, [Piece(log, "p", [{0: "s"}, {0: "s"}])])),
        # a KeyError from a later piece replaces the windows of earlier ones
        lambda log: loose_request(time=Text(log, [plain_piece("a,b"), Piece(log, "p", [["s", "e"], {}])])),
        lambda log: loose_request(time=Text(log, (p for p in [plain_piece("a,b"), Piece(log, "p", [KeyError("x")])]))),
    ],
    ids=[
        "absent",
        "mapping-subclass-error",
        "text-split",
        "text-split-subclass",
        "piece-first-split",
        "piece-second-split",
        "element-0-lookup",
        "element-1-lookup",
        "later-piece",
        "later-piece-generator",
    ],
)
def test_key_error_in_window_building_selects_the_default_window(registered, clock, make):
    kestrin.main(make([]))
    windows = windows_of(registered)
    check_shape(windows)
    assert windows == DEFAULT_T0
    assert clock.log == EXPECTED_CLOCK_LOG


class Unwalkable(object):
    pass


def failing_iterable(pieces, error):
    def walk():
        for p in pieces:
            yield p
        raise error

    return walk()


@pytest.mark.parametrize(
    "make, exc_type, line",
    [
        (lambda: Text([], None, Boom("time split")), Boom, 34),
        (lambda: Text([], 5), TypeError, 34),
        (lambda: Text([], Unwalkable()), TypeError, 34),
        (lambda: Text([], failing_iterable([plain_piece("a,b")], Boom("walk"))), Boom, 34),
        (lambda: Text([], [Piece([], "p", [Boom("start split")])]), Boom, 33),
        (lambda: Text([], [Piece([], "p", [["s", "e"], Boom("end split")])]), Boom, 34),
        (lambda: Text([], [Piece([], "p", [None, ["s", "e"]])]), TypeError, 33),
        (lambda: Text([], [Piece([], "p", [["s", "e"], None])]), TypeError, 34),
        (lambda: Text([], [Piece([], "p", [[], ["s", "e"]])]), IndexError, 33),
        (lambda: Text([], [Piece([], "p", [["s", "e"], ["s"]])]), IndexError, 34),
        (lambda: Text([], [5]), AttributeError, 33),
        (lambda: Text([], [plain_piece("a,b"), None]), AttributeError, 33),
    ],
    ids=[
        "text-split-raises",
        "pieces-not-iterable",
        "pieces-unwalkable",
        "pieces-iterator-raises",
        "start-split-raises",
        "end-split-raises",
        "start-result-none",
        "end-result-none",
        "start-result-empty",
        "end-result-short",
        "piece-without-split",
        "later-piece-without-split",
    ],
)
def test_other_failures_in_window_building_end_the_call(registered, clock, make, exc_type, line):
    fails(exc_type, line, loose_request(time=make()))
    assert clock.log == []
    assert registered.clean.calls == []


# ---------------------------------------------------------------------------
# the default window


def test_default_window_reads_the_clock_in_a_fixed_order(registered, clock):
    kestrin.main(loose_request())
    assert clock.log == EXPECTED_CLOCK_LOG
    days = clock.log[4][2]["days"]
    assert type(days) is int
    assert windows_of(registered) == DEFAULT_T0


class FixedClock(object):
    """A datetime module stand-in whose datetime.now() answers the given
    moments in turn; timedelta is the host's."""

    timedelta = datetime.timedelta

    def __init__(self, moments):
        pending = list(moments)

        class FixedDateTime(datetime.datetime):
            @classmethod
            def now(cls, tz=None):
                return pending.pop(0)

        self.datetime = FixedDateTime


@pytest.mark.parametrize(
    "first, second, start, end",
    [
        (T0, T0, "2020-02-01 00:00:00", "2020-02-11 00:00:00"),
        (
            datetime.datetime(2020, 3, 1, 12, 30, 45, 999999),
            datetime.datetime(2020, 3, 1, 12, 30, 46, 1),
            "2020-02-20 12:30:45",
            "2020-03-01 12:30:46",
        ),
        (
            datetime.datetime(2021, 1, 5, 23, 59, 59, 500000),
            datetime.datetime(2021, 1, 5, 23, 59, 59, 999999),
            "2020-12-26 23:59:59",
            "2021-01-05 23:59:59",
        ),
    ],
)
def test_default_window_texts(registered, monkeypatch, first, second, start, end):
    monkeypatch.setattr(kestrin, "datetime", FixedClock([first, second]))
    kestrin.main(loose_request())
    assert windows_of(registered) == [{"StartingTime": start, "TerminalTime": end}]


def test_default_window_with_the_real_clock(registered):
    before = datetime.datetime.now().replace(microsecond=0)
    kestrin.main(loose_request())
    after = datetime.datetime.now()
    [window] = windows_of(registered)
    check_shape([window])
    for text in window.values():
        assert type(text) is str
        assert re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", text)
    start = datetime.datetime.strptime(window["StartingTime"], FMT)
    end = datetime.datetime.strptime(window["TerminalTime"], FMT)
    ten_days = datetime.timedelta(days=10)
    assert before - ten_days <= start <= after - ten_days
    assert before <= end <= after
    assert end - start >= ten_days


def test_every_call_reads_the_clock_anew(registered, monkeypatch):
    monkeypatch.setattr(kestrin, "datetime", FixedClock([T0, T0, T0 + datetime.timedelta(days=1)] * 2))
    kestrin.main(loose_request())
    kestrin.main(loose_request())
    assert registered.clean.calls[0][0][1] == DEFAULT_T0
    assert registered.clean.calls[2][0][1] == [
        {"StartingTime": "2020-02-02 00:00:00", "TerminalTime": "2020-02-11 00:00:00"},
    ]
    assert registered.clean.calls[0][0][1] is not registered.clean.calls[2][0][1]


@pytest.mark.parametrize(
    "fail, exc_type, line",
    [
        ({"now 0": Boom("first reading")}, Boom, 36),
        ({"timedelta": Boom("span")}, Boom, 36),
        ({"timedelta missing": True}, AttributeError, 36),
        ({"sub": Boom("subtraction")}, Boom, 36),
        ({"format difference": Boom("start format")}, Boom, 36),
        ({"format returns": 5}, TypeError, 36),
        ({"now 1": Boom("second reading")}, Boom, 38),
        ({"format reading 1": Boom("end format")}, Boom, 38),
        # the KeyError handler is already running: a KeyError here is not
        # caught again
        ({"now 0": KeyError("clock")}, KeyError, 36),
        ({"now 1": LookupMissing("clock")}, LookupMissing, 38),
    ],
)
def test_failure_while_building_the_default_window(registered, monkeypatch, fail, exc_type, line):
    monkeypatch.setattr(kestrin, "datetime", Clock([T0, T0], fail))
    exc = fails(exc_type, line, loose_request())
    for raised in fail.values():
        if isinstance(raised, BaseException):
            assert exc is raised
    context = exc.__context__
    assert type(context) is KeyError and context.args == ("time",)
    assert kestrin_lines(context) == [34]
    assert registered.clean.calls == []


def test_default_window_without_datetime_bound(registered, monkeypatch):
    monkeypatch.delattr(kestrin, "datetime")
    exc = fails(NameError, 36, loose_request())
    assert str(exc) == "name 'datetime' is not defined"
    assert type(exc.__context__) is KeyError
    assert registered.clean.calls == []


def test_caught_key_error_is_dropped_once_the_default_window_is_built(registered, clock):
    error = Boom("service down")
    registered.clean.answers.append(error)
    exc = fails(Boom, 46, loose_request())
    assert exc is error
    assert exc.__context__ is None
    assert registered.clean.calls[0][0][1] == DEFAULT_T0


@pytest.mark.parametrize("time", [None, "a,b;c,d"], ids=["default", "text"])
def test_the_same_unchanged_window_list_reaches_both_passes(registered, clock, time):
    argument = loose_request() if time is None else loose_request(time=time)
    snapshots = []
    registered.clean.answers.extend(
        [
            lambda items, windows, cond, limit: snapshots.append([dict(w) for w in windows]) or (0, 4, 0),
            lambda items, windows, cond, limit: snapshots.append([dict(w) for w in windows]) or (0, 2, 0),
        ]
    )
    kestrin.main(argument)
    windows = windows_of(registered)
    assert snapshots[0] == snapshots[1] == windows
    assert len(windows) == (1 if time is None else 2)


class SplitStr(str):
    """A text whose split() is its own: it records the call and cuts
    into texts of the same kind."""

    log = None

    def split(self, *args, **kwargs):
        SplitStr.log.append((str(self), args, kwargs))
        return [SplitStr(part) for part in str.split(self, *args, **kwargs)]


def test_split_of_a_text_subclass_is_called(registered, clock, monkeypatch):
    monkeypatch.setattr(SplitStr, "log", [])
    kestrin.main(loose_request(time=SplitStr("a,b;c,d")))
    assert SplitStr.log == [
        ("a,b;c,d", (";",), {}),
        ("a,b", (",",), {}),
        ("a,b", (",",), {}),
        ("c,d", (",",), {}),
        ("c,d", (",",), {}),
    ]
    assert windows_of(registered) == [
        {"StartingTime": "a", "TerminalTime": "b"},
        {"StartingTime": "c", "TerminalTime": "d"},
    ]


class Shifted(list):
    """A split result whose element lookup is its own."""

    def __getitem__(self, index):
        return "shifted " + list.__getitem__(self, index)


def test_element_lookup_of_a_list_subclass_is_its_own(registered, clock):
    piece = Piece([], "p", [Shifted(["s", "x"]), Shifted(["x", "e"])])
    kestrin.main(loose_request(time=Text([], [piece])))
    assert windows_of(registered) == [{"StartingTime": "shifted s", "TerminalTime": "shifted e"}]


def test_builtins_replaced_after_import_do_not_change_the_window_step(registered, clock):
    # KeyError and format are the builtins kestrin found at import
    def other_format(*args):
        raise AssertionError("kestrin used the replaced format")

    with rebound(builtins, format=other_format, KeyError=Boom):
        kestrin.main(loose_request())
    assert windows_of(registered) == DEFAULT_T0


def test_replaced_key_error_builtin_is_not_what_the_handler_catches(registered, clock):
    error = Boom("split")
    with rebound(builtins, KeyError=Boom):
        with pytest.raises(Boom) as info:
            kestrin.main(loose_request(time=Text([], None, error)))
    assert info.value is error
    assert kestrin_lines(error) == [34]
    assert clock.log == []


@pytest.mark.parametrize("length", [0, 1, 2, 7, 8, 15, 16, 31, 32, 63, 64, 255, 256, 4097])
@pytest.mark.parametrize("char", ["a", " ", "\xe9", "\u20ac", "\U0001F600"], ids=["ascii", "blank", "latin", "bmp", "astral"])
def test_window_fields_of_many_lengths(registered, clock, length, char):
    start, end, rest = char * length, (char + "e") * length, char * (length + 1)
    text = start + "," + end + "," + rest + ";" + end + "," + start + ";" + rest + ",,"
    kestrin.main(loose_request(time=text))
    assert windows_of(registered) == [
        {"StartingTime": start, "TerminalTime": end},
        {"StartingTime": end, "TerminalTime": start},
        {"StartingTime": rest, "TerminalTime": ""},
    ]


@pytest.mark.parametrize("length", [0, 1, 8, 16, 64, 4097])
@pytest.mark.parametrize("char", ["a", "\xe9", "\u20ac", "\U0001F600"], ids=["ascii", "latin", "bmp", "astral"])
def test_piece_without_comma_of_many_lengths(registered, clock, length, char):
    text = "s,e;" + char * length
    exc = fails(IndexError, 34, loose_request(time=text))
    assert str(exc) == "list index out of range"
    assert registered.clean.calls == []


def test_default_window_inside_a_caller_handler_restores_the_callers_exception(registered, clock):
    # a failure after the default window is chained to what the caller was
    # handling, not to the KeyError the window step caught
    later = Boom("service down")
    registered.clean.answers.append(later)
    outer = ValueError("caller")
    try:
        raise outer
    except ValueError:
        with pytest.raises(Boom):
            kestrin.main(loose_request())
        assert sys.exc_info()[1] is outer
    assert later.__context__ is outer
    assert registered.clean.calls[0][0][1] == DEFAULT_T0
