"""The two counting passes through the cleaning service, the coverage ratio
and the JSON text that main returns.

Where a test needs the result document itself (to check that a count is the
very object the service returned), kestrin.json is bound to a stand-in whose
dumps() hands the document back unchanged.
"""
import builtins
import gc
import json
import math
import shutil
import struct
import sys
import weakref

import pytest

import kestrin
from exceptions import CleanError
from helpers import (
    EXAMPLE_STRICT, EXAMPLE_TIME, LOOSE_UNIT_1, MISSING, MODEL_ID, Boom, Draws, DrawnFrom, Limit, Recording,
    app_copy, fails, fresh, host_error, model, point, rebound, recorded, request, run_fresh, yielding,
)

KEYS = ["expectedSampleNum", "actualSampleNum", "load_coverage"]


class Cleaner(CleanError):
    """A failure class of the service's own, derived from CleanError."""


class Grandchild(Cleaner):
    pass


@pytest.fixture
def svc(app):
    """The stand-in application with one model: one point P1 (0..50),
    unit "1", alarm condition [P1]>=5."""
    app.registry.models[MODEL_ID] = model()
    return app


def answer(app, *entries):
    app.clean.answers.extend(entries)


class DocumentBack(object):
    """Stands in for the json module: dumps() returns the document."""

    def __init__(self):
        self.calls = []

    def dumps(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return args[0]


@pytest.fixture
def document(monkeypatch):
    back = DocumentBack()
    monkeypatch.setattr(kestrin, "json", back)
    return back


def run_document(document):
    result = kestrin.main(request())
    [(args, kwargs)] = document.calls
    assert args == (result,) and kwargs == {}
    assert type(result) is dict
    assert list(result) == KEYS
    return result


def text(expected, actual, coverage):
    return '{"expectedSampleNum": %s, "actualSampleNum": %s, "load_coverage": %s}' % (expected, actual, coverage)


# ---------------------------------------------------------------------------
# the calls of the service


def test_service_is_called_twice_with_positional_arguments(svc):
    answer(svc, ("a", 8, "b"), ("c", 2, "d"))
    assert kestrin.main(request()) == text(8, 2, 0.25)
    assert len(svc.clean.calls) == 2
    (first, first_kw), (second, second_kw) = svc.clean.calls
    assert first_kw == {} and second_kw == {}
    assert len(first) == 4 and len(second) == 4
    assert first[0] == [{"ItemName": "P1", "ClearDeadZone": "false"}]
    assert second[0] == [{"ItemName": "P1", "ClearDeadZone": "true"}]
    windows = [{"StartingTime": "2020-02-01 00:00:00", "TerminalTime": "2020-02-02 00:00:00"}]
    assert first[1] == windows and second[1] is first[1]
    assert first[2] == LOOSE_UNIT_1 and second[2] == EXAMPLE_STRICT
    for args in (first, second):
        assert args[3] == 300000 and type(args[3]) is int


def test_the_typical_request(svc):
    answer(svc, ("rows", 144, "stats"), ("rows", 120, "stats"))
    assert kestrin.main(request()) == '{"expectedSampleNum": 144, "actualSampleNum": 120, "load_coverage": 0.83}'
    assert [call[0] for call in svc.get_data.calls] == [["0", "50"]]
    assert [call[0] for call in svc.registry.calls] == ["get_model_by_id_and_version"]


def test_first_pass_ends_before_the_strict_list_is_built(svc):
    seen = []

    def first(items, windows, condition, limit):
        # nothing of the second pass has happened yet
        seen.append((len(svc.get_data.calls), [dict(item) for item in items]))
        return (0, 3, 0)

    answer(svc, first, (0, 3, 0))
    kestrin.main(request())
    assert seen == [(0, [{"ItemName": "P1", "ClearDeadZone": "false"}])]
    assert len(svc.get_data.calls) == 1


# ---------------------------------------------------------------------------
# what the service returns


class Token(object):
    """An item that is not a count; weakly referencable."""

    def __init__(self, name):
        self.name = name


def generator(log, items):
    for item in items:
        log.append(("yield", item))
        yield item
    log.append("exhausted")


class Iterable(object):
    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class OldSequence(object):
    def __init__(self, items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]


class Count(int):
    pass


class ReversedList(list):
    def __iter__(self):
        return iter(list(reversed(self)))


class Share(float):
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda c: ("a", c, "b"),
        lambda c: [Token("a"), c],
        lambda c: (None, c),
        lambda c: iter([1, c, 3, 4, 5]),
        lambda c: Iterable([0, c]),
        lambda c: OldSequence([0, c, 0]),
        lambda c: generator([], [0, c, 0, 0]),
        lambda c: {0: None, c: None},
        # a list subclass is iterated through its own __iter__
        lambda c: ReversedList([c, Token("a")]),
    ],
    ids=["tuple", "list", "pair", "iterator", "iterable", "old-sequence", "generator", "dict-keys", "list-subclass"],
)
@pytest.mark.parametrize(
    "expected, actual",
    [(Count(8), Count(1)), (Share(2.0), Share(1.5)), (7, 7)],
)
def test_count_is_the_second_item_itself(svc, document, make, expected, actual):
    answer(svc, make(expected), make(actual))
    result = run_document(document)
    assert result["expectedSampleNum"] is expected
    assert result["actualSampleNum"] is actual
    assert result["load_coverage"] == round(actual / expected, 2)


def test_the_whole_result_is_drawn(svc):
    log = []
    answer(svc, generator(log, ["a", 4, "b", "c"]), generator(log, ["d", 1, "e"]))
    assert kestrin.main(request()) == text(4, 1, 0.25)
    assert log == [
        ("yield", "a"), ("yield", 4), ("yield", "b"), ("yield", "c"), "exhausted",
        ("yield", "d"), ("yield", 1), ("yield", "e"), "exhausted",
    ]


def test_items_other_than_the_count_are_released(svc):
    tokens = [Token(name) for name in "abcde"]
    refs = [weakref.ref(t) for t in tokens]
    answer(svc, (tokens[0], 8, tokens[1], tokens[2]), [tokens[3], 2, tokens[4]])
    del tokens
    assert kestrin.main(request()) == text(8, 2, 0.25)
    gc.collect()
    assert [ref() for ref in refs] == [None] * 5


@pytest.mark.parametrize("kind", [list, tuple])
def test_first_item_is_released_before_the_second_pass(svc, kind):
    # item 0 goes at once; the items after the count stay with main until
    # the next pass brings its own
    first, rest = Token("first"), Token("rest")
    refs = weakref.ref(first), weakref.ref(rest)
    seen = []

    def second(items, windows, condition, limit):
        gc.collect()
        seen.append((refs[0]() is None, refs[1]() is None))
        return ("x", 2, "y")

    answer(svc, kind([first, 4, rest]), second)
    del first, rest
    assert kestrin.main(request()) == text(4, 2, 0.5)
    assert seen == [(True, False)]
    gc.collect()
    assert refs[1]() is None


# ---------------------------------------------------------------------------
# when the answer's items, its iterator and the answer itself are let go,
# next to Python's own `_, count, *_ = answer`


class Pair(tuple):
    pass


def items_of(recording, name, count, rest):
    """A watched first item, the count, `rest` watched items after it."""
    items = [recording.watch(name + " first"), count]
    items += [recording.watch("%s rest %d" % (name, n)) for n in range(rest)]
    return items


# (shape, factory(recording, pass name, count) of a service answer)
ANSWER_SHAPES = [
    ("iterator", lambda r, name, c: Draws(r, name, items_of(r, name, c, 1))),
    ("iterable", lambda r, name, c: DrawnFrom(r, name, items_of(r, name, c, 1))),
    ("generator", lambda r, name, c: yielding(r, name, items_of(r, name, c, 1))),
    ("list", lambda r, name, c: items_of(r, name, c, 1)),
    ("tuple", lambda r, name, c: tuple(items_of(r, name, c, 1))),
    ("pair", lambda r, name, c: tuple(items_of(r, name, c, 0))),
    ("tuple-subclass", lambda r, name, c: Pair(items_of(r, name, c, 1))),
    ("too-short", lambda r, name, c: Draws(r, name, items_of(r, name, c, 0)[:1])),
    ("too-short-tuple", lambda r, name, c: tuple(items_of(r, name, c, 0)[:1])),
    ("too-long", lambda r, name, c: Draws(r, name, items_of(r, name, c, 3))),
    ("too-long-generator", lambda r, name, c: yielding(r, name, items_of(r, name, c, 3))),
    ("clean-error-before-the-count",
     lambda r, name, c: Draws(r, name, items_of(r, name, c, 0)[:1], CleanError("short"))),
    ("clean-error-in-the-rest", lambda r, name, c: Draws(r, name, items_of(r, name, c, 2), CleanError("late"))),
    ("other-error-in-the-rest", lambda r, name, c: Draws(r, name, items_of(r, name, c, 2), Boom("late"))),
]


def python_passes(service, between):
    """The two passes of main as Python writes them."""
    expected_num = 0
    try:
        _, expected_num, *_ = service()
    except CleanError:
        pass
    between()
    actual_num = 0
    try:
        _, actual_num, *_ = service()
    except CleanError:
        pass
    return expected_num, actual_num


@pytest.mark.parametrize("shape", [make for _, make in ANSWER_SHAPES], ids=[name for name, _ in ANSWER_SHAPES])
def test_answer_items_are_let_go_where_python_unpacking_lets_them_go(svc, shape):
    def answers(recording):
        return [lambda *args: shape(recording, "pass 1", 8), lambda *args: shape(recording, "pass 2", 2)]

    python = Recording()
    service = answers(python)
    events = recorded(lambda: python_passes(lambda: service.pop(0)(), lambda: python.note("is_number")), python)

    ours = Recording()
    answer(svc, *answers(ours))
    svc.get_data.decide = lambda limits: ours.note("is_number") or True
    assert recorded(lambda: kestrin.main(request()), ours) == events
    # the first item is watched, and goes during the call, in no handler
    assert ("del", "pass 1 first", "Caller") in events
    assert ("weakref", "pass 1 first", "Caller") in events


class StopsWith(object):
    """An iterator that yields `items`, then ends with `end` (an exception
    instance, StopIteration included)."""

    def __init__(self, items, end):
        self.items = list(items)
        self.end = end

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop(0)
        raise self.end


class NotAnIterator(object):
    def __iter__(self):
        return 5


@pytest.mark.parametrize(
    "make, exc_type, message",
    [
        (lambda: [], ValueError, "need more than 0 values to unpack"),
        (lambda: (), ValueError, "need more than 0 values to unpack"),
        (lambda: iter([]), ValueError, "need more than 0 values to unpack"),
        (lambda: (42,), ValueError, "need more than 1 value to unpack"),
        (lambda: generator([], [42]), ValueError, "need more than 1 value to unpack"),
        (lambda: StopsWith([], StopIteration()), ValueError, "need more than 0 values to unpack"),
        (lambda: StopsWith([1], StopIteration("done")), ValueError, "need more than 1 value to unpack"),
        (lambda: "", ValueError, "need more than 0 values to unpack"),
        (lambda: 5, TypeError, "'int' object is not iterable"),
        (lambda: None, TypeError, "'NoneType' object is not iterable"),
        (lambda: NotAnIterator(), TypeError, None),
        (lambda: StopsWith([], Boom("before item 0")), Boom, "before item 0"),
        (lambda: StopsWith([1], Boom("before item 1")), Boom, "before item 1"),
        (lambda: StopsWith([1, 2], Boom("after item 1")), Boom, "after item 1"),
        (lambda: StopsWith([1, 2, 3, 4], Boom("in the rest")), Boom, "in the rest"),
        (lambda: Boom("the call"), Boom, "the call"),
        (lambda: ValueError("service"), ValueError, "service"),
        (lambda: KeyError("service"), KeyError, "'service'"),
        (lambda: ZeroDivisionError("service"), ZeroDivisionError, "service"),
        (lambda: Exception("base"), Exception, "base"),
    ],
)
@pytest.mark.parametrize("failing_pass, line", [(1, 46), (2, 73)])
def test_unusable_result_ends_the_call(svc, make, exc_type, message, failing_pass, line):
    bad = make()
    if failing_pass == 1:
        answer(svc, bad)
    else:
        answer(svc, (0, 5, 0), bad)
    exc = fails(exc_type, line, request())
    if message is not None:
        assert str(exc) == message
    if isinstance(bad, BaseException):
        assert exc is bad
    if isinstance(bad, StopsWith) and isinstance(bad.end, Boom):
        assert exc is bad.end
    # no later pass runs
    assert len(svc.clean.calls) == failing_pass


# ---------------------------------------------------------------------------
# CleanError is tolerated anywhere in a pass


def tolerated_failures():
    """(name, factory of a service answer that fails with the given class)"""
    return [
        ("the-call", lambda cls: cls("call")),
        ("before-item-0", lambda cls: StopsWith([], cls("0"))),
        ("before-item-1", lambda cls: StopsWith([1], cls("1"))),
        ("after-item-1", lambda cls: StopsWith([1, 99], cls("2"))),
        ("in-the-rest", lambda cls: StopsWith([1, 99, 3, 4], cls("rest"))),
        ("lazily-in-a-generator", lambda cls: raising_generator([1, 99, 3], cls("gen"))),
    ]


def raising_generator(items, error):
    for item in items:
        yield item
    raise error


FAILURES = tolerated_failures()


@pytest.mark.parametrize("make", [f for _, f in FAILURES], ids=[n for n, _ in FAILURES])
@pytest.mark.parametrize("cls", [CleanError, Cleaner, Grandchild])
@pytest.mark.parametrize(
    "which, expected",
    [
        ("first", text(0, 40, '"Inf"')),
        ("second", text(8, 0, 0.0)),
        ("both", text(0, 0, '"Inf"')),
    ],
)
def test_clean_error_gives_the_count_zero(svc, make, cls, which, expected):
    first = make(cls) if which in ("first", "both") else ("x", 8, "y")
    second = make(cls) if which in ("second", "both") else ("x", 40, "y")
    answer(svc, first, second)
    assert kestrin.main(request()) == expected
    assert len(svc.clean.calls) == 2


def test_tolerated_clean_error_is_not_the_context_of_later_failures(svc):
    later = Boom("second pass")
    answer(svc, CleanError("first pass"), later)
    exc = fails(Boom, 73, request())
    assert exc is later
    assert exc.__context__ is None


def test_count_stays_zero_when_clean_error_follows_the_count(svc, document):
    answer(svc, StopsWith([1, Count(5)], CleanError("late")), (0, Count(3), 0))
    result = run_document(document)
    assert result["expectedSampleNum"] == 0 and type(result["expectedSampleNum"]) is int
    assert result["load_coverage"] == "Inf"


# ---------------------------------------------------------------------------
# the names CleanError and get_clean_data_from_exa are read when needed


@pytest.mark.parametrize(
    "bound, raised, tolerated",
    [
        (ValueError, ValueError, True),
        (ValueError, CleanError, False),
        (LookupError, KeyError, True),
        (Exception, Boom, True),
        (Cleaner, CleanError, False),
        (Cleaner, Grandchild, True),
    ],
)
def test_rebound_clean_error_changes_what_is_tolerated(svc, monkeypatch, bound, raised, tolerated):
    monkeypatch.setattr(kestrin, "CleanError", bound)
    error = raised("service")
    answer(svc, ("x", 4, "y"), error)
    if tolerated:
        assert kestrin.main(request()) == text(4, 0, 0.0)
    else:
        assert fails(raised, 73, request()) is error


def test_clean_error_is_looked_up_after_the_pass_raised(svc, monkeypatch):
    def rebind_then_raise(items, windows, condition, limit):
        monkeypatch.setattr(kestrin, "CleanError", Boom)
        raise Boom("rebound first")

    answer(svc, rebind_then_raise, ("x", 2, "y"))
    assert kestrin.main(request()) == text(0, 2, '"Inf"')


@pytest.mark.parametrize("failing_pass, line", [(1, 47), (2, 74)])
def test_clean_error_unbound(svc, monkeypatch, failing_pass, line):
    monkeypatch.delattr(kestrin, "CleanError")
    failure = CleanError("service")
    answer(svc, *([failure] if failing_pass == 1 else [("x", 3, "y"), failure]))
    exc = fails(NameError, line, request())
    assert str(exc) == "name 'CleanError' is not defined"
    # the service's exception is dropped, not chained
    assert exc.__context__ is None
    assert len(svc.clean.calls) == failing_pass


def test_clean_error_unbound_is_not_needed_when_no_pass_raises(svc, monkeypatch):
    monkeypatch.delattr(kestrin, "CleanError")
    answer(svc, ("x", 3, "y"), ("x", 1, "y"))
    assert kestrin.main(request()) == text(3, 1, 0.33)


def test_clean_error_found_among_the_builtins(svc, monkeypatch):
    monkeypatch.delattr(kestrin, "CleanError")
    answer(svc, KeyError("service"), ("x", 1, "y"))
    with rebound(builtins, CleanError=KeyError):
        result = kestrin.main(request())
    assert result == text(0, 1, '"Inf"')


def test_rebound_service_is_called(svc, monkeypatch):
    calls = []

    def service(*args, **kwargs):
        calls.append((args, kwargs))
        return (None, 10 - 5 * len(calls), None)

    monkeypatch.setattr(kestrin, "get_clean_data_from_exa", service)
    assert kestrin.main(request()) == text(5, 0, 0.0)
    assert svc.clean.calls == []
    assert [len(args) for args, _ in calls] == [4, 4]
    assert [kwargs for _, kwargs in calls] == [{}, {}]


def test_service_is_looked_up_for_each_pass(svc, monkeypatch):
    later = []

    def second_service(*args):
        later.append(args)
        return (None, 6, None)

    def first(items, windows, condition, limit):
        monkeypatch.setattr(kestrin, "get_clean_data_from_exa", second_service)
        return (None, 8, None)

    answer(svc, first)
    assert kestrin.main(request()) == text(8, 6, 0.75)
    assert len(svc.clean.calls) == 1
    assert len(later) == 1 and later[0][2] == EXAMPLE_STRICT


def test_service_unbound(svc, monkeypatch):
    monkeypatch.delattr(kestrin, "get_clean_data_from_exa")
    exc = fails(NameError, 46, request())
    assert str(exc) == "name 'get_clean_data_from_exa' is not defined"
    assert svc.clean.calls == []


def test_service_lookup_is_inside_the_protected_part(svc, monkeypatch):
    # with NameError standing for CleanError, the failed lookup is tolerated
    monkeypatch.delattr(kestrin, "get_clean_data_from_exa")
    monkeypatch.setattr(kestrin, "CleanError", NameError)
    assert kestrin.main(request()) == text(0, 0, '"Inf"')


# ---------------------------------------------------------------------------
# coverage ratio


@pytest.mark.parametrize(
    "expected, actual, coverage",
    [
        (3, 2, "0.67"),
        (8, 1, "0.12"),
        (8, 3, "0.38"),
        (8, 5, "0.62"),
        (16, 1, "0.06"),
        (200, 1, "0.01"),
        (4, 7, "1.75"),
        (5, 0, "0.0"),
        (1, 1, "1.0"),
        (3, -1, "-0.33"),
        (7, 1, "0.14"),
        (2.0, 1, "0.5"),
        (3, 1.0, "0.33"),
        (10 ** 20, 10 ** 20, "1.0"),
        (0, 5, '"Inf"'),
        (0, 0, '"Inf"'),
        (0.0, 3, '"Inf"'),
        (-0.0, 1, '"Inf"'),
        (0, 2.5, '"Inf"'),
    ],
)
def test_coverage_ratio_and_json_text(svc, expected, actual, coverage):
    answer(svc, ("x", expected, "y"), ("x", actual, "y"))
    result = kestrin.main(request())
    assert type(result) is str
    assert result == text(json.dumps(expected), json.dumps(actual), coverage)
    assert list(json.loads(result)) == KEYS


def _steps(value, ulps):
    """The float `ulps` representable steps above `value` (below, when
    negative), for a finite nonzero positive value."""
    bits = struct.unpack("<q", struct.pack("<d", value))[0]
    return struct.unpack("<d", struct.pack("<q", bits + ulps))[0]


def _ratio_counts():
    """(expected, actual) pairs whose quotients cover the rounding: exact
    ties (odd multiples of 1/8, ties of the hundredths), their neighbours
    one and two steps off, decimals ending in 5 that are no ties, negative
    and tiny quotients that round to zero, quotients on both sides of the
    largest one rounded without the host, huge, infinite and NaN ones, and
    random pairs."""
    import random
    chosen = random.Random(20260114)
    pairs = [(8, 1), (8, 3), (8, 5), (8, 7), (8, 21), (8, -1), (-8, 3), (8, 999), (1, 2.675),
             (1, 1.005), (1, 0.005), (1, 0.015), (1, 0.025), (1, 0.045), (1, -0.125), (1, 0.0),
             (1, -0.0), (-1, 0.0), (1000, -1), (1000, 1), (1, -0.001), (1, -0.004999),
             (1, 5e-324), (1, -5e-324), (3, 2), (3, -2), (7, 100), (1, 1e13), (1, 1.1258999068426e13),
             (100, 2 ** 50), (100, 2 ** 50 - 1), (100, -2 ** 50 + 1), (1, 2.0 ** 52 + 1), (3, 10 ** 17),
             (1, 1e300), (1e-10, 1e300), (1, float("inf")), (-1, float("inf")), (1, float("-inf")),
             (float("inf"), float("inf")), (1, float("nan")), (10 ** 20, 10 ** 20 + 1)]
    for tie in [(2 * i + 1) / 8 for i in range(-40, 40)] + [(2 * i + 1) / 8 * 2 ** 40 for i in range(10)]:
        pairs.append((1, tie))
        for ulps in (-2, -1, 1, 2):
            pairs.append((1, math.copysign(_steps(abs(tie), ulps), tie)))
    for k in range(-400, 400, 2):
        pairs.append((1, (10 * k + 5) / 1000))
    for _ in range(1500):
        pairs.append((chosen.randint(1, 10 ** 6), chosen.randint(-10 ** 6, 10 ** 6)))
        pairs.append((chosen.uniform(-1, 1) * 10 ** chosen.randint(-5, 5),
                      chosen.uniform(-1, 1) * 10 ** chosen.randint(-5, 15)))
    return pairs


def _bits(value):
    return struct.pack("<d", value)


def test_ratio_of_float_quotients_is_the_builtin_rounds(svc, document):
    pairs = _ratio_counts()
    for expected, actual in pairs:
        answer(svc, ("x", expected, "y"), ("x", actual, "y"))
    found = []
    for _ in pairs:
        del document.calls[:]
        found.append(run_document(document)["load_coverage"])
    wanted = [round(actual / expected, 2) for expected, actual in pairs]
    assert [type(ratio) for ratio in found] == [float] * len(pairs)
    # bit for bit: the sign of a zero and the very NaN included
    assert [_bits(ratio) for ratio in found] == [_bits(ratio) for ratio in wanted]
    assert math.copysign(1.0, found[pairs.index((1, -0.001))]) == -1.0


class Hundredths(float):
    """A float with a rounding of its own."""

    def __round__(self, *args):
        return ["own round", float(self), list(args)]


class GivesHundredths(int):
    """A count whose reflected division gives a Hundredths."""

    def __rtruediv__(self, other):
        return Hundredths(other / int(self))


def test_float_subclass_quotient_is_rounded_by_its_own_round(svc, document):
    answer(svc, ("x", GivesHundredths(8), "y"), ("x", 1, "y"))
    assert run_document(document)["load_coverage"] == ["own round", 0.125, [2]]


def test_inf_is_a_text_and_the_ratio_a_float(svc, document):
    answer(svc, ("x", 0, "y"), ("x", 3, "y"), ("x", 8, "y"), ("x", 1, "y"))
    first = run_document(document)
    assert first["load_coverage"] == "Inf" and type(first["load_coverage"]) is str
    document.calls[:] = []
    second = run_document(document)
    assert second["load_coverage"] == 0.12 and type(second["load_coverage"]) is float
    assert first is not second


@pytest.mark.parametrize(
    "expected, actual",
    [("a", 3), (3, "a"), ("4", "2"), (None, 3), (3, None), ([1], [2]), (Token("e"), 1)],
)
def test_counts_that_cannot_be_divided(svc, expected, actual):
    answer(svc, ("x", expected, "y"), ("x", actual, "y"))
    exc = fails(TypeError, 79, request())
    assert str(exc) == str(host_error(lambda: actual / expected))
    assert len(svc.clean.calls) == 2


class Quantity(object):
    """A count with division and rounding of its own, recorded in `log`."""

    def __init__(self, log, name, fail=None):
        self.log = log
        self.name = name
        self.fail = fail or {}

    def _check(self, what):
        if what in self.fail:
            raise self.fail[what]

    def __truediv__(self, other):
        self.log.append(("truediv", self.name, getattr(other, "name", other)))
        self._check("truediv")
        return Quantity(self.log, self.name + "/" + getattr(other, "name", str(other)), self.fail)

    def __rtruediv__(self, other):
        self.log.append(("rtruediv", self.name, getattr(other, "name", other)))
        self._check("rtruediv")
        return Quantity(self.log, str(other) + "/" + self.name, self.fail)

    def __round__(self, *args, **kwargs):
        self.log.append(("round", self.name, args, kwargs))
        self._check("round")
        return "rounded " + self.name


def test_ratio_uses_the_counts_own_division_and_rounding(svc, document):
    log = []
    expected, actual = Quantity(log, "E"), Quantity(log, "A")
    answer(svc, ("x", expected, "y"), ("x", actual, "y"))
    result = run_document(document)
    assert log == [("truediv", "A", "E"), ("round", "A/E", (2,), {})]
    assert type(log[1][2][0]) is int
    assert result["expectedSampleNum"] is expected
    assert result["actualSampleNum"] is actual
    assert result["load_coverage"] == "rounded A/E"


def test_ratio_falls_back_to_the_expected_counts_reflected_division(svc, document):
    log = []
    expected = Quantity(log, "E")
    answer(svc, ("x", expected, "y"), ("x", 3, "y"))
    result = run_document(document)
    assert log == [("rtruediv", "E", 3), ("round", "3/E", (2,), {})]
    assert result["load_coverage"] == "rounded 3/E"


class TinyZero(ZeroDivisionError):
    pass


@pytest.mark.parametrize(
    "fail, outcome",
    [
        ({"truediv": ZeroDivisionError("custom")}, "Inf"),
        ({"truediv": TinyZero("custom")}, "Inf"),
        ({"round": TinyZero("round")}, "Inf"),
        ({"truediv": ArithmeticError("wider")}, ArithmeticError),
        ({"truediv": Boom("division")}, Boom),
        ({"round": Boom("round")}, Boom),
        ({"round": KeyError("round")}, KeyError),
    ],
)
def test_zero_division_in_division_or_rounding_gives_inf(svc, document, fail, outcome):
    log = []
    answer(svc, ("x", Quantity(log, "E"), "y"), ("x", Quantity(log, "A", fail), "y"))
    if outcome == "Inf":
        result = run_document(document)
        assert result["load_coverage"] == "Inf"
    else:
        [raised] = fail.values()
        assert fails(outcome, 79, request()) is raised


def test_round_replaced_among_the_builtins_is_not_used(svc):
    def other_round(*args):
        raise AssertionError("kestrin used the replaced round")

    answer(svc, ("x", 8, "y"), ("x", 1, "y"))
    with rebound(builtins, round=other_round):
        result = kestrin.main(request())
    assert result == text(8, 1, 0.12)


REPLACED_ROUND_BODY = """
    import builtins
    import datetime, json  # imported by kestrin; datetime rounds as it loads
    calls = []
    REPLACEMENTS = {
        # a function of Python
        "function": lambda value, digits: calls.append((value, digits)) or "replaced",
        # a C function of the builtins module, but not round
        "max": builtins.max,
    }
    genuine = builtins.round
    builtins.round = REPLACEMENTS[REPLACEMENT]
    try:
        import kestrin
    finally:
        builtins.round = genuine
    import PCA_Test, clean
    PCA_Test.models[12] = {"pointInfo": [{"PointId": "P1", "Lower": 0, "Upper": 50}],
                           "unit": "1", "alarmmodelset": {"alarmcondition": "[P1]>=5"}}
    clean.answers[:] = [("items", 8, "rest"), ("items", 1, "rest")]
    report["text"] = kestrin.main({"model_id": 12, "version": "v1", "time": "a,b"})
    report["calls"] = calls
"""


@pytest.mark.parametrize("replacement, coverage, calls", [
    ("function", '"replaced"', [(0.125, 2)]),
    ("max", "2", []),
])
def test_round_replaced_among_the_builtins_before_import_is_used(tmp_path, replacement, coverage, calls):
    home = tmp_path / "home"
    home.mkdir()
    shutil.copy(kestrin.__file__, str(home))
    report = run_fresh(["REPLACEMENT = %r" % replacement, REPLACED_ROUND_BODY],
                       [str(home), app_copy(str(tmp_path / "app"))])
    assert report == {"text": text(8, 1, coverage), "calls": calls}


def test_zero_division_error_replaced_among_the_builtins_is_not_used(svc):
    answer(svc, ("x", 0, "y"), ("x", 1, "y"))
    with rebound(builtins, ZeroDivisionError=Boom):
        result = kestrin.main(request())
    assert result == text(0, 1, '"Inf"')


def test_caught_zero_division_is_not_the_context_of_later_failures(svc, monkeypatch):
    error = Boom("render")

    class BrokenJson(object):
        def dumps(self, document):
            raise error

    monkeypatch.setattr(kestrin, "json", BrokenJson())
    answer(svc, ("x", 0, "y"), ("x", 3, "y"))
    exc = fails(Boom, 82, request())
    assert exc is error
    assert exc.__context__ is None


def test_counts_are_kept_per_call(svc):
    answer(svc, ("x", 8, "y"), ("x", 1, "y"), CleanError("x"), ("x", 2, "y"))
    assert kestrin.main(request()) == text(8, 1, 0.12)
    assert kestrin.main(request()) == text(0, 2, '"Inf"')


# ---------------------------------------------------------------------------
# nothing handed to main is kept after the call


def _failing_decide(limits):
    raise Boom("predicate")


SCENARIOS = {
    "typical": {},
    "default-window": {"time": None},
    "constraints-object": {"constraints": True},
    "both-clean-error": {"answers": "clean-error"},
    "zero-expected": {"answers": "zero"},
    "alarm-missing": {"alarm": None},
    "index-error": {"time": "a,b;", "fails": IndexError},
    "no-unit": {"unit": None, "fails": KeyError},
    "is-number-raises": {"decide": _failing_decide, "fails": Boom},
    "alarm-set-none": {"alarm": "none-set", "fails": TypeError},
    "short-result": {"answers": "short", "fails": ValueError},
    "not-divisible": {"answers": "tokens", "fails": TypeError},
}


def build(svc, options):
    """Installs a model and service answers made of fresh objects; returns
    (the objects to watch, the request record, the containers that the
    answers share, which the caller keeps alive)."""
    pid = fresh("P-leak")
    lower, upper = Limit(fresh("1")), Limit(fresh("2"))
    alarm = fresh("[P-leak]>=1")
    tokens = [Token(fresh("t%d" % n)) for n in range(4)]
    counts = [10 ** 30 + 8, 10 ** 30 + 3]
    points = [point(pid, lower, upper)]
    unit = fresh("1") if options.get("unit", "1") is not None else MISSING
    alarm_set = options.get("alarm", "present")
    record = model(points, unit=unit, alarm=alarm, alarmmodelset=MISSING if alarm_set is None else None)
    if alarm_set == "none-set":
        record["alarmmodelset"] = None
    svc.registry.models[MODEL_ID] = record
    svc.get_data.decide = options.get("decide", lambda limits: True)
    kind = options.get("answers", "counts")
    for n in range(2):
        if kind == "clean-error":
            svc.clean.answers.append(CleanError("both"))
        elif kind == "short":
            svc.clean.answers.append(lambda *args: [tokens[0]])
        elif kind == "tokens":
            svc.clean.answers.append(lambda *args, n=n: [tokens[0], tokens[n + 1], tokens[3]])
        elif kind == "zero":
            svc.clean.answers.append(lambda *args, n=n: (tokens[0], (0, counts[1])[n], tokens[1]))
        else:
            svc.clean.answers.append(lambda *args, n=n: (tokens[0], counts[n], tokens[1], tokens[2]))
    time = options.get("time", EXAMPLE_TIME)
    constraints = object() if options.get("constraints") else None
    argument = request(version=fresh("v1"), time=MISSING if time is None else fresh(time),
                       constraints=MISSING if constraints is None else constraints)
    watched = [pid, lower, upper, alarm, points, record, argument] + tokens + counts
    watched += [value for value in (argument.get("time"), constraints, argument["version"]) if value is not None]
    return watched, argument, (tokens, counts)


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_a_call_keeps_no_reference_to_what_it_was_given(svc, name):
    options = SCENARIOS[name]
    watched, argument, shared = build(svc, options)
    before = [sys.getrefcount(value) for value in watched]
    outcome = None
    try:
        kestrin.main(argument)
    except BaseException as exc:  # the outcome is checked below
        outcome = type(exc)
    assert outcome is options.get("fails")
    for log in (svc.clean.calls, svc.clean.answers, svc.get_data.calls, svc.registry.calls):
        del log[:]
    gc.collect()
    after = [sys.getrefcount(value) for value in watched]
    assert after == before
    assert len(shared) == 2
