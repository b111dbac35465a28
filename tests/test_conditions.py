"""The two condition texts: the loose condition of the first counting pass
(from the request, or a default chosen by the model's unit) and the strict
condition of the second pass (range clauses from the point limits accepted
by is_number, and the rewritten alarm condition).

Both are observed as the third argument of the two calls of the cleaning
service.
"""
import decimal
import fractions
import random
import sys

import pytest

import kestrin
from helpers import (
    LOOSE_OTHER_UNIT, LOOSE_UNIT_1, MISSING, MODEL_ID, BadBool, Boom, EqObject, EqStr, Falsy,
    LookupMissing, Recorder, Truthy, WithDefaults, fails, host_error, kestrin_lines, model, point,
    raising_eq, request,
)


def loose_of(app):
    return app.clean.calls[0][0][2]


def strict_of(app):
    assert len(app.clean.calls) == 2
    return app.clean.calls[1][0][2]


def is_number_args(app):
    return [call[0] for call in app.get_data.calls]


def run(app, points, alarm="A=1", decide=None, **extra):
    """The strict condition of a call on a model of `points` and the alarm
    condition `alarm` (MISSING: a model without an alarm set)."""
    if alarm is MISSING:
        app.registry.models[MODEL_ID] = model(points, alarmmodelset=MISSING)
    else:
        app.registry.models[MODEL_ID] = model(points, alarm=alarm)
    if decide is not None:
        app.get_data.decide = decide
    kestrin.main(request(**extra))
    return strict_of(app)


def accept(limits):
    return True


def reject(limits):
    return False


# ---------------------------------------------------------------------------
# loose condition


@pytest.mark.parametrize(
    "value",
    ["", None, 0, 3.5, -1, "x>1", "".join(["[A]", ">1"]), LOOSE_OTHER_UNIT, object(), ["a"], {"k": 1},
     b"raw"],
)
def test_request_constraints_are_the_loose_condition_as_found(app, value):
    # the model has no unit: it is not read when the request has constraints
    record = Recorder(model([point("P1")], unit=MISSING))
    app.registry.models[MODEL_ID] = record
    kestrin.main(request(constraints=value))
    assert loose_of(app) is value
    assert "unit" not in record.log


class PlainStr(str):
    pass


class Empty(object):
    def __len__(self):
        return 0


@pytest.mark.parametrize(
    "unit, expected",
    [
        ("1", LOOSE_UNIT_1),
        ("".join(["1"]), LOOSE_UNIT_1),
        (PlainStr("1"), LOOSE_UNIT_1),
        (1, LOOSE_OTHER_UNIT),
        (1.0, LOOSE_OTHER_UNIT),
        (True, LOOSE_OTHER_UNIT),
        ("01", LOOSE_OTHER_UNIT),
        ("1 ", LOOSE_OTHER_UNIT),
        (" 1", LOOSE_OTHER_UNIT),
        ("1.0", LOOSE_OTHER_UNIT),
        ("2", LOOSE_OTHER_UNIT),
        ("", LOOSE_OTHER_UNIT),
        (None, LOOSE_OTHER_UNIT),
        (b"1", LOOSE_OTHER_UNIT),
        (PlainStr("2"), LOOSE_OTHER_UNIT),
    ],
)
def test_default_loose_condition_by_unit(app, unit, expected):
    app.registry.models[MODEL_ID] = model([point("P1")], unit=unit)
    kestrin.main(request())
    assert loose_of(app) == expected
    assert type(loose_of(app)) is str


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: EqStr("2", True), LOOSE_UNIT_1),
        (lambda: EqStr("1", False), LOOSE_OTHER_UNIT),
        (lambda: EqStr("1", NotImplemented), LOOSE_UNIT_1),
        (lambda: EqStr("2", NotImplemented), LOOSE_OTHER_UNIT),
        (lambda: EqObject(True), LOOSE_UNIT_1),
        (lambda: EqObject("yes"), LOOSE_UNIT_1),
        (lambda: EqObject(Truthy()), LOOSE_UNIT_1),
        (lambda: EqObject(Falsy()), LOOSE_OTHER_UNIT),
        (lambda: EqObject(Empty()), LOOSE_OTHER_UNIT),
        (lambda: EqObject(0), LOOSE_OTHER_UNIT),
        (lambda: EqObject(NotImplemented), LOOSE_OTHER_UNIT),
    ],
)
def test_unit_comparison_goes_through_the_unit_object(app, make, expected):
    unit = make()
    app.registry.models[MODEL_ID] = model([point("P1")], unit=unit)
    kestrin.main(request())
    assert loose_of(app) == expected
    assert len(unit.seen) == 1
    assert unit.seen[0] == "1" and type(unit.seen[0]) is str


class WatchingKey(object):
    """A key of the model record that shares the hash of "unit": reading
    the unit compares it with this key, which notes what is being handled."""

    def __init__(self):
        self.handled = []

    def __hash__(self):
        return hash("unit")

    def __eq__(self, other):
        if other == "unit":
            self.handled.append(sys.exc_info()[1])
        return False


@pytest.mark.parametrize(
    "unit, expected", [("1", LOOSE_UNIT_1), ("2", LOOSE_OTHER_UNIT), (None, LOOSE_OTHER_UNIT)])
def test_code_run_while_the_unit_is_read_sees_the_caught_key_error(app, unit, expected):
    watching = WatchingKey()
    record = {watching: "other"}
    record.update(model([point("P1")], unit=unit))
    del watching.handled[:]
    app.registry.models[MODEL_ID] = record
    kestrin.main(request())
    assert loose_of(app) == expected
    # one read of the unit, which may compare with the key more than once
    caught = watching.handled[0]
    assert watching.handled == [caught] * len(watching.handled)
    assert type(caught) is KeyError and caught.args == ("constraints",)
    assert kestrin_lines(caught) == [41]
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize(
    "make",
    [
        lambda: Recorder(request(), missing=LookupMissing),
        lambda: Recorder(request(), raises={"constraints": LookupMissing("constraints")}),
    ],
)
def test_key_error_subclass_from_the_request_selects_the_default(app, make):
    app.registry.models[MODEL_ID] = model([point("P1")], unit="1")
    kestrin.main(make())
    assert loose_of(app) == LOOSE_UNIT_1


def test_request_of_a_dict_subclass_supplies_constraints(app):
    record = Recorder(model([point("P1")], unit=MISSING))
    app.registry.models[MODEL_ID] = record
    kestrin.main(WithDefaults(request(), {"constraints": "supplied"}))
    assert loose_of(app) == "supplied"
    assert "unit" not in record.log


@pytest.mark.parametrize(
    "make_model, exc_type, args",
    [
        (lambda: model([point("P1")], unit=MISSING), KeyError, ("unit",)),
        (lambda: Recorder(model([point("P1")], unit=MISSING), missing=LookupMissing), LookupMissing, ("unit",)),
        (lambda: model([point("P1")], unit=raising_eq(Boom("eq"))), Boom, ("eq",)),
        (lambda: model([point("P1")], unit=EqObject(BadBool())), Boom, ("truth",)),
    ],
)
def test_failure_while_choosing_the_default_carries_the_caught_key_error(app, make_model, exc_type, args):
    app.registry.models[MODEL_ID] = make_model()
    exc = fails(exc_type, 43, request())
    assert exc.args == args
    context = exc.__context__
    assert type(context) is KeyError and context.args == ("constraints",)
    assert kestrin_lines(context) == [41]
    assert app.clean.calls == []


def test_other_failure_of_the_constraints_lookup_ends_the_call(app):
    record = Recorder(model([point("P1")]))
    app.registry.models[MODEL_ID] = record
    error = Boom("lookup")
    argument = Recorder(request(), raises={"constraints": error})
    exc = fails(Boom, 41, argument)
    assert exc is error
    assert "unit" not in record.log
    assert app.clean.calls == []


# ---------------------------------------------------------------------------
# strict condition: texts


P101 = point("P101", 10, 80.5)
P102 = point("P102", 0.5, 2)
EXAMPLE = "[P101]>10 and [P101]<80.5 and [P102]>0.5 and [P102]<2  and ([P101]>=20 and [P102]==1)"


@pytest.mark.parametrize(
    "points, alarm, decide, expected, limits",
    [
        ([P101, P102], "[P101]>=20 and\n[P102]=1", None, EXAMPLE, [["10", "80.5"], ["0.5", "2"]]),
        ([P101, P102], MISSING, None, "1==1", [["10", "80.5"], ["0.5", "2"]]),
        ([point("P101", None, 300)], "[P101]<=250", None, "1==1 and ([P101]<=250)", [["", "300"]]),
        ([], "A=1", None, "1==1 and (A==1)", []),
        ([], "", None, "1==1 and ()", []),
        ([point("P1")], "", None, "[P1]>0 and [P1]<50  and ()", [["0", "50"]]),
        ([point("P1", None, None)], "A=1", accept, "[P1]> and [P1]<  and (A==1)", [["", ""]]),
        ([point("P1", None, None)], "A=1", None, "1==1 and (A==1)", [["", ""]]),
        ([point("P1", "", 5)], "A=1", accept, "[P1]> and [P1]<5  and (A==1)", [["", "5"]]),
        ([point("P1", 0, 0)], "A=1", None, "[P1]>0 and [P1]<0  and (A==1)", [["0", "0"]]),
        ([point("P1", 10.0, -3)], "A=1", None, "[P1]>10.0 and [P1]<-3  and (A==1)", [["10.0", "-3"]]),
        ([point("P1", 10 ** 20, 1e-07)], "A=1", None,
         "[P1]>100000000000000000000 and [P1]<1e-07  and (A==1)", [["100000000000000000000", "1e-07"]]),
        ([point("P1", True, decimal.Decimal("1.50"))], "A=1", accept,
         "[P1]>True and [P1]<1.50  and (A==1)", [["True", "1.50"]]),
        ([point("P1", fractions.Fraction(1, 2), "x y")], "A=1", accept,
         "[P1]>1/2 and [P1]<x y  and (A==1)", [["1/2", "x y"]]),
        # accepted and rejected points keep their order
        ([point("P1", 1, 2), point("P2", 3, "high"), point("P3", 4, 5)], "A=1", None,
         "[P1]>1 and [P1]<2 and [P3]>4 and [P3]<5  and (A==1)", [["1", "2"], ["3", "high"], ["4", "5"]]),
        ([point("P1", "low", 2), point("P2", None, 3)], "A=1", None, "1==1 and (A==1)", [["low", "2"], ["", "3"]]),
        ([point("P1"), point("P1")], "A=1", None,
         "[P1]>0 and [P1]<50 and [P1]>0 and [P1]<50  and (A==1)", [["0", "50"], ["0", "50"]]),
        # the length is counted in characters
        ([point("P\u00e9\U0001F600", 1, 2)], "\u00e9=1", None,
         "[P\u00e9\U0001F600]>1 and [P\u00e9\U0001F600]<2  and (\u00e9==1)", [["1", "2"]]),
    ],
    ids=[
        "two-points",
        "no-alarmmodelset",
        "rejected-none-lower",
        "no-points",
        "empty-alarm-no-points",
        "empty-alarm",
        "both-none-accepted",
        "both-none-rejected",
        "empty-lower-text",
        "zero-limits",
        "float-and-negative",
        "big-int-and-exponent",
        "bool-and-decimal",
        "fraction-and-text",
        "mixed-acceptance",
        "none-accepted",
        "duplicate-points",
        "non-ascii",
    ],
)
def test_strict_condition_text(app, points, alarm, decide, expected, limits):
    strict = run(app, points, alarm, decide)
    assert strict == expected
    assert type(strict) is str
    assert is_number_args(app) == limits


def clause(pid, lower, upper):
    return "[" + pid + "]>" + lower + " and [" + pid + "]<" + upper + " and "


LATIN = "\xe9\xe8"
BMP = "\u20ac\u4e2d"
ASTRAL = "\U0001F600\U00010348"


@pytest.mark.parametrize(
    "pid, lower, upper, alarm",
    [
        ("P1", LATIN, BMP, ASTRAL + "=1"),
        (LATIN, "1", "2", "A=1"),
        (BMP, ASTRAL, "2", LATIN + "<=" + BMP),
        (ASTRAL, "1", LATIN, "A=1"),
        ("P1", "1", ASTRAL, "A=1"),
        ("P" + ASTRAL + "\n", BMP + "\n", LATIN + "\n", BMP + "=\n" + LATIN),
        ("P" * 3000, "1" * 2000, BMP * 1000, "A" * 4000 + "=1"),
    ],
    ids=["latin-bmp-astral", "latin-id", "bmp-id", "astral-id", "astral-upper", "line-feeds", "long"],
)
@pytest.mark.parametrize("count", [1, 2, 150])
def test_strict_condition_with_texts_of_every_width(app, pid, lower, upper, alarm, count):
    points = [point(pid + str(n), lower, upper) for n in range(count)]
    strict = run(app, points, alarm, accept)
    expected = "".join(clause(pid + str(n), lower, upper) for n in range(count))[:-4]
    expected += " and (" + alarm.replace("=", "==").replace(">=", ">").replace("<=", "<") + ")"
    assert strict == expected.replace("\n", " ")
    assert type(strict) is str


LENGTHS = [0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1024, 4097]


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("char", ["a", "\xe9", "\u20ac", "\U0001F600"], ids=["ascii", "latin", "bmp", "astral"])
def test_strict_condition_for_pieces_of_many_lengths(app, length, char):
    pid = char * length
    lower = "1" * length
    upper = (char + "2") * (length // 2)
    alarm = (char + "=") * (length // 3)
    strict = run(app, [point(pid, lower, upper), point("Q", lower, "9")], alarm, accept)
    expected = (clause(pid, lower, upper) + clause("Q", lower, "9"))[:-4]
    expected += " and (" + alarm.replace("=", "==") + ")"
    assert strict == expected
    assert len(strict) == len(expected)


@pytest.mark.parametrize(
    "alarm, rewritten",
    [
        ("a=b", "a==b"),
        ("a>=b", "a>=b"),
        ("a<=b", "a<=b"),
        ("a>b", "a>b"),
        ("a<b", "a<b"),
        ("a==b", "a====b"),
        ("a!=b", "a!==b"),
        ("=", "=="),
        ("==", "===="),
        ("=>", "==>"),
        (">==", ">==="),
        ("<=>", "<=>"),
        ("a=>=b", "a==>=b"),
        ("<<==", "<<==="),
        ("[A]>=1 and [B]<=2 or [C]=3", "[A]>=1 and [B]<=2 or [C]==3"),
        ("x = 'a=b'", "x == 'a==b'"),
        ("no operators", "no operators"),
    ],
)
def test_alarm_condition_rewrite(app, alarm, rewritten):
    assert run(app, [], alarm) == "1==1 and (" + rewritten + ")"


@pytest.mark.parametrize("wide", ["", "\xe9", "\u20ac", "\U0001F600"], ids=["ascii", "latin", "bmp", "astral"])
def test_alarm_rewrite_matches_the_three_replacements(app, wide):
    # runs of "=" after every kind of character, at the start and the end,
    # in texts of each width
    chosen = random.Random(5)
    alphabet = "=" * 6 + "<>!a " + (wide or "b")
    alarms = ["".join(chosen.choice(alphabet) for _ in range(chosen.randint(0, 14))) for _ in range(300)]
    app.registry.models[MODEL_ID] = model([], alarm="")
    for alarm in alarms:
        app.registry.models[MODEL_ID]["alarmmodelset"]["alarmcondition"] = alarm
        del app.clean.calls[:]
        kestrin.main(request())
        expected = "1==1 and (" + alarm.replace("=", "==").replace(">=", ">").replace("<=", "<") + ")"
        assert strict_of(app) == expected, alarm


@pytest.mark.parametrize(
    "points, alarm, decide, expected",
    [
        ([point("P\n1")], "A=1", None, "[P 1]>0 and [P 1]<50  and (A==1)"),
        ([point("P1", "1\n", 2)], "A=1", accept, "[P1]>1  and [P1]<2  and (A==1)"),
        ([point("P1", 1, "\n\n")], "A=1", accept, "[P1]>1 and [P1]<    and (A==1)"),
        ([], "A=1\nB=2\n", None, "1==1 and (A==1 B==2 )"),
        ([], "A=1\r\nB=2", None, "1==1 and (A==1\r B==2)"),
        ([], "A=1\rB=2", None, "1==1 and (A==1\rB==2)"),
        ([point("P\r1")], "A=1", None, "[P\r1]>0 and [P\r1]<50  and (A==1)"),
        ([point("P\r\n1")], "A=1", None, "[P\r 1]>0 and [P\r 1]<50  and (A==1)"),
        # the line feed stays where the alarm part falls back to "1==1"
        ([point("P\n1")], MISSING, None, "1==1"),
    ],
)
def test_line_feeds_become_blanks_in_the_whole_text(app, points, alarm, decide, expected):
    assert run(app, points, alarm, decide) == expected


# ---------------------------------------------------------------------------
# strict condition: is_number


def test_is_number_gets_a_new_list_of_the_two_texts_for_every_point(app):
    points = [point("P1", 1, 2), point("P2", None, None), point("P3", "a", 3.5)]
    run(app, points)
    assert len(app.get_data.calls) == 3
    for (copy, limits, more, kwargs), expected in zip(app.get_data.calls, [["1", "2"], ["", ""], ["a", "3.5"]]):
        assert type(limits) is list
        assert copy == expected
        assert all(type(text) is str for text in copy)
        assert more == () and kwargs == {}
    assert len(set(id(call[1]) for call in app.get_data.calls)) == 3


@pytest.mark.parametrize(
    "answer, accepted",
    [
        (True, True),
        (False, False),
        (None, False),
        (1, True),
        (0, False),
        (0.0, False),
        ("", False),
        ("no", True),
        ([], False),
        ([0], True),
        (Truthy(), True),
        (Falsy(), False),
        (Empty(), False),
    ],
)
def test_only_the_truth_of_is_number_counts(app, answer, accepted):
    strict = run(app, [point("P1", 1, 2)], "A=1", lambda limits: answer)
    expected = "[P1]>1 and [P1]<2  and (A==1)" if accepted else "1==1 and (A==1)"
    assert strict == expected


def edit(index, value):
    def decide(limits):
        limits[index] = value
        return True

    return decide


def extend(limits):
    limits.append("extra")
    return True


@pytest.mark.parametrize(
    "decide, expected",
    [
        (edit(0, "LO"), "[P1]>LO and [P1]<2  and (A==1)"),
        (edit(1, "HI"), "[P1]>1 and [P1]<HI  and (A==1)"),
        (edit(-1, "\n"), "[P1]>1 and [P1]<   and (A==1)"),
        (extend, "[P1]>1 and [P1]<2  and (A==1)"),
    ],
)
def test_range_clause_uses_the_limits_list_as_left_by_is_number(app, decide, expected):
    assert run(app, [point("P1", 1, 2)], "A=1", decide) == expected


def shorten(keep):
    def decide(limits):
        del limits[keep:]
        return True

    return decide


@pytest.mark.parametrize(
    "decide, exc_type, line",
    [
        (shorten(1), IndexError, 60),
        (shorten(0), IndexError, 59),
        (edit(0, 5), TypeError, 59),
        (edit(1, 5), TypeError, 60),
        (edit(0, None), TypeError, 59),
        (lambda limits: BadBool(), Boom, 57),
    ],
)
def test_is_number_leaving_unusable_limits_ends_the_call(app, decide, exc_type, line):
    app.registry.models[MODEL_ID] = model([point("P1", 1, 2)])
    app.get_data.decide = decide
    exc = fails(exc_type, line, request())
    if exc_type is IndexError:
        assert str(exc) == "list index out of range"
    assert len(app.clean.calls) == 1


def test_is_number_exception_passes_unchanged(app):
    error = Boom("predicate")

    def decide(limits):
        raise error

    app.registry.models[MODEL_ID] = model([point("P1", 1, 2), point("P2")])
    app.get_data.decide = decide
    assert fails(Boom, 57, request()) is error
    assert len(app.get_data.calls) == 1


@pytest.mark.parametrize("error", [KeyError("limits"), LookupMissing("limits")])
def test_key_error_from_is_number_is_not_caught(app, error):
    # only the alarm part falls back on KeyError, not the range part
    def decide(limits):
        raise error

    app.registry.models[MODEL_ID] = model([point("P1", 1, 2)])
    app.get_data.decide = decide
    assert fails(type(error), 57, request()) is error
    assert len(app.clean.calls) == 1


def test_is_number_is_looked_up_for_every_point(app, monkeypatch):
    seen = []

    def replacement(limits):
        seen.append(list(limits))
        return False

    def decide(limits):
        # from the next point on, kestrin must call the replacement
        monkeypatch.setattr(kestrin, "is_number", replacement)
        return True

    strict = run(app, [point("P1", 1, 2), point("P2", 3, 4), point("P3", 5, 6)], "A=1", decide)
    assert is_number_args(app) == [["1", "2"]]
    assert seen == [["3", "4"], ["5", "6"]]
    assert strict == "[P1]>1 and [P1]<2  and (A==1)"


def test_is_number_unbound(app, monkeypatch):
    monkeypatch.delattr(kestrin, "is_number")
    app.registry.models[MODEL_ID] = model([point("P1")])
    exc = fails(NameError, 57, request())
    assert str(exc) == "name 'is_number' is not defined"


def test_is_number_unbound_is_not_needed_without_points(app, monkeypatch):
    monkeypatch.delattr(kestrin, "is_number")
    assert run(app, [], "A=1") == "1==1 and (A==1)"


# ---------------------------------------------------------------------------
# strict condition: reading the point records


class Sequenced(object):
    """A point record that answers successive lookups of a key with
    successive values; every lookup is recorded."""

    def __init__(self, **answers):
        self.answers = {key: list(values) for key, values in answers.items()}
        self.log = []

    def __getitem__(self, key):
        self.log.append(key)
        values = self.answers[key]
        return values.pop(0) if len(values) > 1 else values[0]


@pytest.mark.parametrize(
    "record, decide, reads",
    [
        (Sequenced(PointId=["P1"], Lower=[1], Upper=[2]), accept,
         ["PointId", "Lower", "Lower", "Upper", "Upper", "PointId", "PointId"]),
        (Sequenced(PointId=["P1"], Lower=[1], Upper=[2]), reject, ["PointId", "Lower", "Lower", "Upper", "Upper"]),
        (Sequenced(PointId=["P1"], Lower=[None], Upper=[2]), reject, ["PointId", "Lower", "Upper", "Upper"]),
        (Sequenced(PointId=["P1"], Lower=[None], Upper=[None]), accept,
         ["PointId", "Lower", "Upper", "PointId", "PointId"]),
    ],
)
def test_point_record_reads(app, record, decide, reads):
    run(app, [record], "A=1", decide)
    assert record.log == reads


@pytest.mark.parametrize(
    "record, expected, limits",
    [
        # the text is made from the value of the second lookup
        (Sequenced(PointId=["P1"], Lower=[5, 7], Upper=[8, 9]), "[P1]>7 and [P1]<9  and (A==1)", ["7", "9"]),
        (Sequenced(PointId=["P1"], Lower=[5, None], Upper=[8]), "[P1]>None and [P1]<8  and (A==1)", ["None", "8"]),
        # PointId is looked up anew for both halves of the clause
        (Sequenced(PointId=["S", "X", "Y"], Lower=[1], Upper=[2]), "[X]>1 and [Y]<2  and (A==1)", ["1", "2"]),
    ],
)
def test_point_record_values_are_taken_from_each_lookup(app, record, expected, limits):
    assert run(app, [record], "A=1", accept) == expected
    assert is_number_args(app) == [limits]


class Colliding(object):
    """A key that shares the hash of a record key and is compared with it on
    every lookup of that key, before the key itself is found (how many times
    a lookup compares depends on where the hash puts the two in the table:
    `per_read`). `changes` maps the number of a read to a value stored under
    the key as that read begins."""

    def __init__(self, key):
        self.key = key
        self.changes = {}
        self.seen = 0
        self.per_read = 1
        self.changing = False

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        if other == self.key and not self.changing:
            self.seen += 1
            read, step = divmod(self.seen - 1, self.per_read)
            if step == 0 and read + 1 in self.changes:
                # storing compares with this key too: not a read of kestrin's
                self.changing = True
                self.record[self.key] = self.changes[read + 1]
                self.changing = False
        return False


@pytest.mark.parametrize(
    "key, changes, reads, expected, limits",
    [
        # step 4 reads PointId once, the range clause twice
        ("PointId", {}, 3, "[P1]>0 and [P1]<50  and (A==1)", ["0", "50"]),
        ("PointId", {3: "Q"}, 3, "[P1]>0 and [Q]<50  and (A==1)", ["0", "50"]),
        ("Lower", {}, 2, "[P1]>0 and [P1]<50  and (A==1)", ["0", "50"]),
        ("Lower", {2: 7}, 2, "[P1]>7 and [P1]<50  and (A==1)", ["7", "50"]),
        ("Upper", {2: 9.5}, 2, "[P1]>0 and [P1]<9.5  and (A==1)", ["0", "9.5"]),
    ],
    ids=["id", "id-changed", "lower", "lower-changed", "upper-changed"],
)
def test_exact_record_with_a_key_of_its_own_is_read_on_every_lookup(app, key, changes, reads, expected, limits):
    # an exact dict whose keys are not all texts: every read is made, and a
    # change between two reads of the same key shows
    colliding = Colliding(key)
    record = {colliding: "other"}
    record.update(point("P1"))
    colliding.record = record
    colliding.seen = 0
    record[key]
    colliding.per_read, colliding.seen, colliding.changes = colliding.seen, 0, changes
    assert colliding.per_read >= 1
    assert run(app, [record], "A=1", accept) == expected
    assert colliding.seen == reads * colliding.per_read
    assert is_number_args(app) == [limits]


class BadStr(object):
    def __init__(self, result):
        self.result = result

    def __str__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize(
    "second, decide, exc_type, line, args",
    [
        ({"PointId": "P2", "Upper": 1}, reject, KeyError, 55, ("Lower",)),
        ({"PointId": "P2", "Lower": 1}, reject, KeyError, 56, ("Upper",)),
        ({"PointId": "P2", "Lower": None}, accept, KeyError, 56, ("Upper",)),
        (Recorder({"PointId": "P2", "Upper": 1}, missing=LookupMissing), reject, LookupMissing, 55, ("Lower",)),
        (point("P2", BadStr(Boom("lower")), 1), reject, Boom, 55, ("lower",)),
        (point("P2", 1, BadStr(Boom("upper"))), reject, Boom, 56, ("upper",)),
        (point("P2", BadStr(5), 1), reject, TypeError, 55, None),
        (point("P2", 1, BadStr(None)), reject, TypeError, 56, None),
        (point(7), accept, TypeError, 59, host_error(lambda: "[" + 7).args),
        (point(None), accept, TypeError, 59, host_error(lambda: "[" + None).args),
    ],
    ids=[
        "no-lower",
        "no-upper",
        "no-upper-after-none-lower",
        "no-lower-subclass",
        "lower-str-raises",
        "upper-str-raises",
        "lower-str-not-text",
        "upper-str-not-text",
        "int-point-id",
        "none-point-id",
    ],
)
def test_unusable_point_record_ends_the_call(app, second, decide, exc_type, line, args):
    app.registry.models[MODEL_ID] = model([point("P1"), second])
    app.get_data.decide = decide
    exc = fails(exc_type, line, request())
    if args is not None:
        assert exc.args == args
    # the first point was decided; the broken one never reached is_number
    # unless the limits were complete
    expected_calls = 2 if line == 59 else 1
    assert len(app.get_data.calls) == expected_calls
    assert len(app.clean.calls) == 1


class RaisingSequenced(Sequenced):
    def __getitem__(self, key):
        value = Sequenced.__getitem__(self, key)
        if isinstance(value, BaseException):
            raise value
        return value


def test_point_id_missing_only_in_the_clause(app):
    # Sequenced hands back the exception object; make the second PointId
    # lookup raise it
    record = RaisingSequenced(PointId=["P2", LookupMissing("PointId")], Lower=[1], Upper=[2])
    app.registry.models[MODEL_ID] = model([record])
    app.get_data.decide = accept
    exc = fails(LookupMissing, 59, request())
    assert exc.args == ("PointId",)


class SecondWalk(object):
    """pointInfo value whose second walk goes wrong."""

    def __init__(self, points, error):
        self.points = points
        self.error = error
        self.walks = 0

    def __iter__(self):
        self.walks += 1
        for p in self.points:
            yield p
        if self.walks == 2:
            raise self.error


def test_failure_walking_point_info_again_ends_the_call(app):
    error = Boom("second walk")
    app.registry.models[MODEL_ID] = model(SecondWalk([point("P1")], error))
    exc = fails(Boom, 54, request())
    assert exc is error
    assert len(app.get_data.calls) == 1


class Vanishing(Recorder):
    """A model record that loses pointInfo after its first lookup."""

    def __getitem__(self, key):
        value = Recorder.__getitem__(self, key)
        if key == "pointInfo":
            self.data.pop("pointInfo")
        return value


@pytest.mark.parametrize(
    "replacement, exc_type",
    [(MISSING, KeyError), (5, TypeError), (None, TypeError)],
)
def test_point_info_read_afresh_for_the_strict_condition(app, replacement, exc_type):
    record = Vanishing(model([point("P1")]))

    def after_first_pass(items, windows, condition, limit):
        if replacement is not MISSING:
            record.data["pointInfo"] = replacement
        return (0, 1, 0)

    app.clean.answers.append(after_first_pass)
    app.registry.models[MODEL_ID] = record
    exc = fails(exc_type, 54, request(constraints="c"))
    if exc_type is KeyError:
        assert exc.args == ("pointInfo",)
    assert record.log == ["pointInfo", "pointInfo"]


# ---------------------------------------------------------------------------
# strict condition: the alarm part


@pytest.mark.parametrize(
    "make_model",
    [
        lambda ps: model(ps, alarmmodelset=MISSING),
        lambda ps: dict(model(ps, alarmmodelset=MISSING), alarmmodelset={}),
        lambda ps: dict(model(ps, alarmmodelset=MISSING), alarmmodelset={"alarmCondition": "A=1"}),
        lambda ps: Recorder(model(ps, alarmmodelset=MISSING), missing=LookupMissing),
        lambda ps: dict(model(ps, alarmmodelset=MISSING), alarmmodelset=Recorder({}, missing=LookupMissing)),
    ],
    ids=["no-alarmmodelset", "no-alarmcondition", "other-key", "subclass-model", "subclass-alarmmodelset"],
)
def test_missing_alarm_condition_falls_back(app, make_model):
    app.registry.models[MODEL_ID] = make_model([P101, P102])
    kestrin.main(request())
    strict = strict_of(app)
    assert strict == "1==1" and type(strict) is str
    # the range part was still built: both points were decided
    assert is_number_args(app) == [["10", "80.5"], ["0.5", "2"]]


@pytest.mark.parametrize(
    "alarmmodelset, exc_type, line",
    [
        (None, TypeError, 66),
        (["alarmcondition"], TypeError, 66),
        (5, TypeError, 66),
        ("alarmcondition", TypeError, 66),
        ({"alarmcondition": None}, AttributeError, 66),
        ({"alarmcondition": 5}, AttributeError, 66),
        ({"alarmcondition": 2.5}, AttributeError, 66),
        ({"alarmcondition": ["A=1"]}, AttributeError, 66),
        ({"alarmcondition": b"A=1"}, TypeError, 67),
    ],
)
def test_unusable_alarm_part_ends_the_call(app, alarmmodelset, exc_type, line):
    record = dict(model([P101], alarmmodelset=MISSING), alarmmodelset=alarmmodelset)
    app.registry.models[MODEL_ID] = record
    exc = fails(exc_type, line, request())
    # the host's own error for the failing operation
    host = host_error(lambda: alarmmodelset["alarmcondition"].replace("=", "=="))
    assert type(host) is exc_type and str(exc) == str(host)
    assert len(app.clean.calls) == 1


def test_failing_alarm_condition_lookup_ends_the_call(app):
    error = Boom("lookup")
    alarmmodelset = Recorder({}, raises={"alarmcondition": error})
    app.registry.models[MODEL_ID] = dict(model([P101], alarmmodelset=MISSING), alarmmodelset=alarmmodelset)
    assert fails(Boom, 66, request()) is error
    assert len(app.clean.calls) == 1


class Chain(object):
    """An alarm condition stand-in: replace() records its arguments and
    returns the next object of the chain (or raises it)."""

    def __init__(self, log, name, following):
        self.log = log
        self.name = name
        self.following = following

    def replace(self, *args, **kwargs):
        self.log.append((self.name, args, kwargs))
        if isinstance(self.following, BaseException):
            raise self.following
        return self.following


def chain(log, final):
    third = Chain(log, "third", final)
    second = Chain(log, "second", third)
    return Chain(log, "first", second)


REPLACES = [
    ("first", ("=", "=="), {}),
    ("second", (">=", ">"), {}),
    ("third", ("<=", "<"), {}),
]


class Formatted(object):
    def __init__(self, log, text):
        self.log = log
        self.text = text

    def __format__(self, spec):
        self.log.append(("format", spec))
        return self.text


class OnlyStr(object):
    def __str__(self):
        return "from str"


class FormatStr(str):
    def __format__(self, spec):
        return "formatted str subclass"


class FormatInt(int):
    def __format__(self, spec):
        return "formatted int subclass"


@pytest.mark.parametrize(
    "make_final, text, formats",
    [
        (lambda log: "X==1", "X==1", []),
        (lambda log: "a\nb", "a b", []),
        (lambda log: 5, "5", []),
        (lambda log: 2.5, "2.5", []),
        (lambda log: 1e16, "1e+16", []),
        (lambda log: True, "True", []),
        (lambda log: None, "None", []),
        (lambda log: Formatted(log, "F"), "F", [("format", "")]),
        (lambda log: OnlyStr(), "from str", []),
        (lambda log: FormatStr("plain"), "formatted str subclass", []),
        (lambda log: FormatInt(3), "formatted int subclass", []),
    ],
)
def test_replace_chain_on_an_alarm_condition_that_is_not_a_text(app, make_final, text, formats):
    log = []
    strict = run(app, [point("P1", 1, 2)], chain(log, make_final(log)))
    assert log[:3] == REPLACES
    assert log[3:] == formats
    assert strict == "[P1]>1 and [P1]<2  and (" + text + ")"
    assert type(strict) is str


class RecordingStr(str):
    """A text whose replace() is its own."""

    log = None

    def replace(self, old, new, *rest):
        RecordingStr.log.append((str(self), old, new) + rest)
        return RecordingStr(str.replace(self, old, new, *rest))


def test_replace_of_a_text_subclass_is_called(app, monkeypatch):
    monkeypatch.setattr(RecordingStr, "log", [])
    strict = run(app, [], RecordingStr("a>=1 and b=2"))
    assert RecordingStr.log == [
        ("a>=1 and b=2", "=", "=="),
        ("a>==1 and b==2", ">=", ">"),
        ("a>=1 and b==2", "<=", "<"),
    ]
    assert strict == "1==1 and (a>=1 and b==2)"
    assert type(strict) is str


class NoReplace(object):
    pass


class BadFormat(object):
    def __init__(self, error):
        self.error = error

    def __format__(self, spec):
        raise self.error


@pytest.mark.parametrize(
    "make_final, exc_type, line",
    [
        (lambda: Boom("third replace"), Boom, 67),
        (lambda: BadFormat(Boom("format")), Boom, 66),
        (lambda: Formatted([], 5), TypeError, 66),
    ],
)
def test_failing_rewrite_ends_the_call(app, make_final, exc_type, line):
    final = make_final()
    app.registry.models[MODEL_ID] = model([point("P1")], alarm=chain([], final))
    exc = fails(exc_type, line, request())
    if isinstance(final, BaseException):
        assert exc is final
    assert len(app.clean.calls) == 1


@pytest.mark.parametrize(
    "alarm, exc_type, line",
    [
        (lambda log: NoReplace(), AttributeError, 66),
        (lambda log: Chain(log, "first", Boom("first replace")), Boom, 67),
        (lambda log: Chain(log, "first", NoReplace()), AttributeError, 67),
        (lambda log: Chain(log, "first", Chain(log, "second", NoReplace())), AttributeError, 67),
        (lambda log: Chain(log, "first", Chain(log, "second", Boom("second replace"))), Boom, 67),
    ],
)
def test_failing_replace_chain_ends_the_call(app, alarm, exc_type, line):
    app.registry.models[MODEL_ID] = model([point("P1")], alarm=alarm([]))
    fails(exc_type, line, request())
    assert len(app.clean.calls) == 1


@pytest.mark.parametrize(
    "alarm",
    [
        lambda log: Chain(log, "first", KeyError("first")),
        lambda log: Chain(log, "first", Chain(log, "second", LookupMissing("second"))),
        lambda log: chain(log, LookupMissing("third")),
        lambda log: chain(log, BadFormat(KeyError("format"))),
    ],
)
def test_key_error_in_the_alarm_part_falls_back(app, alarm):
    assert run(app, [point("P1")], alarm([])) == "1==1"


# ---------------------------------------------------------------------------
# strict condition: + and += of objects that are not plain texts


def show(value):
    return value.text if isinstance(value, Recording) else value


class Recording(object):
    """Concatenation, length, slicing and replace, recorded in `log`."""

    def __add__(self, other):
        self.log.append(("add", self.text, show(other)))
        return self.make(self.log, self.text + show(other))

    def __radd__(self, other):
        self.log.append(("radd", show(other), self.text))
        return self.make(self.log, show(other) + self.text)

    def __iadd__(self, other):
        self.log.append(("iadd", self.text, show(other)))
        return self.make(self.log, self.text + show(other))

    def __len__(self):
        self.log.append(("len", self.text))
        return len(self.text)

    def __getitem__(self, key):
        assert isinstance(key, slice)
        self.log.append(("slice", key.start, key.stop, key.step))
        return self.make(self.log, self.text[key])

    def replace(self, old, new):
        self.log.append(("replace", self.text, old, new))
        return self.make(self.log, self.text.replace(old, new))


class Part(Recording):
    def __init__(self, log, text):
        self.log = log
        self.text = text

    @classmethod
    def make(cls, log, text):
        return cls(log, text)


class Tag(Recording, str):
    """The same behaviour on a str subclass."""

    def __new__(cls, log, text):
        self = str.__new__(cls, text)
        self.log = log
        self.text = text
        return self

    @classmethod
    def make(cls, log, text):
        return cls(log, text)

    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


def normalise(log):
    """Slices may start at None or 0: both mean "from the start"."""
    return [("slice", 0) + entry[2:] if entry[0] == "slice" and entry[1] is None else entry for entry in log]


CLAUSE = "[P1]>0 and [P1]<50 and "


@pytest.mark.parametrize("kind", [Part, Tag])
def test_range_clause_is_concatenated_left_to_right(app, kind):
    log = []
    pid = kind(log, "P1")
    strict = run(app, [point(pid)], "A=1", accept)
    assert normalise(log) == [
        ("radd", "[", "P1"),
        ("add", "[P1", "]>"),
        ("add", "[P1]>", "0"),
        ("add", "[P1]>0", " and "),
        ("add", "[P1]>0 and ", "["),
        ("add", "[P1]>0 and [", "P1"),
        ("add", "[P1]>0 and [P1", "]<"),
        ("add", "[P1]>0 and [P1]<", "50"),
        ("add", "[P1]>0 and [P1]<50", " and "),
        # the empty condition text += the clause
        ("radd", "", CLAUSE),
        ("len", CLAUSE),
        ("slice", 0, len(CLAUSE) - 4, None),
        ("iadd", CLAUSE[:-4], " and (A==1)"),
        ("replace", CLAUSE[:-4] + " and (A==1)", "\n", " "),
    ]
    assert type(strict) is kind
    assert strict.text == "[P1]>0 and [P1]<50  and (A==1)"


def test_later_clauses_are_appended_with_in_place_add(app):
    log = []
    strict = run(app, [point(Part(log, "P1")), point("P2", 1, 2)], MISSING, accept)
    second = "[P2]>1 and [P2]<2 and "
    whole = CLAUSE + second
    assert normalise(log[9:]) == [
        ("radd", "", CLAUSE),
        ("iadd", CLAUSE, second),
        ("len", whole),
        ("slice", 0, len(whole) - 4, None),
    ]
    # without an alarm condition the built text is dropped
    assert strict == "1==1"


def test_limit_replaced_by_is_number_joins_through_its_own_add(app):
    log = []

    def decide(limits):
        limits[0] = Part(log, "LO")
        return True

    strict = run(app, [point("P1", 1, 2)], "A=1", decide)
    clause = "[P1]>LO and [P1]<2 and "
    assert normalise(log) == [
        ("radd", "[P1]>", "LO"),
        ("add", "[P1]>LO", " and "),
        ("add", "[P1]>LO and ", "["),
        ("add", "[P1]>LO and [", "P1"),
        ("add", "[P1]>LO and [P1", "]<"),
        ("add", "[P1]>LO and [P1]<", "2"),
        ("add", "[P1]>LO and [P1]<2", " and "),
        ("radd", "", clause),
        ("len", clause),
        ("slice", 0, len(clause) - 4, None),
        ("iadd", clause[:-4], " and (A==1)"),
        ("replace", clause[:-4] + " and (A==1)", "\n", " "),
    ]
    assert strict.text == "[P1]>LO and [P1]<2  and (A==1)"


def test_clause_after_plain_clauses_starts_from_its_own_text(app):
    # the clauses before are plain texts; the one that meets an object is
    # still built from its own pieces alone, and added to them with +=
    log = []

    def decide(limits):
        if len(app.get_data.calls) == 3:
            limits[0] = Part(log, "LO")
        return True

    strict = run(app, [point("P0", 1, 2), point("P\xe9", 3, 4), point("P2", 5, 6)], MISSING, decide)
    before = "[P0]>1 and [P0]<2 and [P\xe9]>3 and [P\xe9]<4 and "
    clause = "[P2]>LO and [P2]<6 and "
    assert normalise(log)[:2] == [("radd", "[P2]>", "LO"), ("add", "[P2]>LO", " and ")]
    assert normalise(log)[7:9] == [("radd", before, clause), ("len", before + clause)]
    assert strict == "1==1"


class KeyErrorOnReplace(Part):
    def replace(self, old, new):
        raise LookupMissing("replace")


class BoomOnReplace(Part):
    def replace(self, old, new):
        raise Boom("final replace")


def test_key_error_from_the_final_replace_falls_back(app):
    strict = run(app, [point(KeyErrorOnReplace([], "P1"))], "A=1", accept)
    assert strict == "1==1" and type(strict) is str


def test_other_failure_of_the_final_replace_ends_the_call(app):
    app.registry.models[MODEL_ID] = model([point(BoomOnReplace([], "P1"))], alarm="A=1")
    app.get_data.decide = accept
    fails(Boom, 68, request())
    assert len(app.clean.calls) == 1


class NoLength(Part):
    def __len__(self):
        raise Boom("length")


def test_failing_length_of_the_condition_text_ends_the_call(app):
    app.registry.models[MODEL_ID] = model([point(NoLength([], "P1"))], alarm="A=1")
    app.get_data.decide = accept
    fails(Boom, 62, request())


class FailingAppend(Part):
    """A condition text whose in-place add fails once it holds `after`."""

    error = None
    after = None

    def __iadd__(self, other):
        if self.text.endswith(self.after):
            raise self.error
        return Part.__iadd__(self, other)


class FailingSlice(Part):
    error = None

    def __getitem__(self, key):
        raise self.error


def failing(cls, error, **attrs):
    return type(cls.__name__, (cls,), dict(attrs, error=error))


@pytest.mark.parametrize(
    "cls, points, outcome",
    [
        # appending a range clause is not protected: even KeyError ends the call
        (failing(FailingAppend, LookupMissing("append"), after="[P1]<50 and "),
         [point("P2", 1, 2)], (LookupMissing, 59)),
        (failing(FailingAppend, Boom("append"), after="[P1]<50 and "), [point("P2", 1, 2)], (Boom, 59)),
        (failing(FailingSlice, LookupMissing("slice")), [], (LookupMissing, 62)),
        (failing(FailingSlice, Boom("slice")), [], (Boom, 62)),
        # appending the alarm clause is: KeyError falls back, others end the call
        (failing(FailingAppend, LookupMissing("append"), after="[P1]<50 "), [], "1==1"),
        (failing(FailingAppend, Boom("append"), after="[P1]<50 "), [], (Boom, 66)),
    ],
    ids=["range-append-key-error", "range-append-other", "slice-key-error", "slice-other",
         "alarm-append-key-error", "alarm-append-other"],
)
def test_failing_condition_text_operations(app, cls, points, outcome):
    app.registry.models[MODEL_ID] = model([point(cls([], "P1"))] + points, alarm="A=1")
    app.get_data.decide = accept
    if outcome == "1==1":
        kestrin.main(request())
        assert strict_of(app) == "1==1"
        return
    exc_type, line = outcome
    exc = fails(exc_type, line, request())
    assert exc is cls.error
    assert len(app.clean.calls) == 1


def _number_limits():
    """Floats and integers whose str() forms cover every layout: random bit
    patterns (including infinities and NaNs), both sides of the switches to
    exponent notation, subnormals, signed zeros, short decimals of either
    sign and their neighbours, and integers on both sides of 64 bits."""
    import random
    import struct
    chosen = random.Random(20261222)
    floats = [0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 2.5, 10.0, 80.5, 1e15, 1e16, 1e17, 1e22, 1e100,
              9999999999999998.0, 1234567890123456.0, 12345678901234567.0, 0.0001, 0.00012,
              0.00001, 1.5e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
              float("inf"), float("-inf"), float("nan")]
    for _ in range(4000):
        floats.append(struct.unpack("<d", struct.pack("<Q", chosen.getrandbits(64)))[0])
        floats.append(chosen.random() * 10 ** chosen.randint(-25, 25))
    # short decimals, whose digits are found without the general conversion,
    # and their neighbours, which are not short
    floats += [0.3, 100.5, 1e-05, 5e-05, 0.001, 123456789012345.0, 999999999999999.9,
               99999999999999.99, 1e14, 1e-17, 1.5e-17, 1e-18, 0.30000000000000004, 1 / 3,
               12345.678901234, 1.2345678901234e-10, 4503599627370496.5, 2.0 ** 52, 2.0 ** 53]
    for _ in range(3000):
        short = round(chosen.uniform(-1e6, 1e6), chosen.randint(0, 8))
        floats += [short, short / 1000, short * 1e6, float(chosen.randint(-10 ** 15, 10 ** 15))]
        floats.append(float("%.*e" % (chosen.randint(0, 16), chosen.uniform(-1, 1) * 10 ** chosen.randint(-18, 18))))
    floats += [-value for value in floats[-30:]]
    integers = [0, -1, 1, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 10 ** 30, -10 ** 19]
    integers += [chosen.getrandbits(72) - 2 ** 71 for _ in range(500)]
    return floats, integers


def test_number_limits_give_their_str_forms(app):
    floats, integers = _number_limits()
    points = [{"PointId": "P", "Lower": low, "Upper": integers[i % len(integers)]}
              for i, low in enumerate(floats)]
    app.registry.models[12] = {"pointInfo": points, "unit": "1"}
    app.get_data.decide = lambda limits: False
    kestrin.main({"model_id": 12, "version": "v1", "time": "a,b", "constraints": ""})
    received = [call[0] for call in app.get_data.calls]
    assert received == [[str(point["Lower"]), str(point["Upper"])] for point in points]
