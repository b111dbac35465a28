"""The condition language of the reference cleaning service: what it
accepts, how it groups, what it refuses and how conditions evaluate."""

import os

import pytest

from kestrin_app.cleaning import conditions
from kestrin_app.cleaning.data import is_number
from kestrin_app.errors import CleanError, ConditionError


def rewrite_alarm(text):
    """What kestrin does to an alarm condition before it reaches the service."""
    return text.replace("=", "==").replace(">=", ">").replace("<=", "<")


@pytest.mark.parametrize("text, canonical", [
    ("[QF_D1_10CCS:MW.OUT]>100", "[QF_D1_10CCS:MW.OUT] > 100.0"),
    ("[QF_D2_20CCS:MW.OUT]>100", "[QF_D2_20CCS:MW.OUT] > 100.0"),
    ("1==1", "1.0 == 1.0"),
    # the strict condition of model 12, with the double blank before "and ("
    ("[P1]>0 and [P1]<50  and ([P1]>=5)", "([P1] > 0.0 and [P1] < 50.0 and [P1] >= 5.0)"),
    ("1==1 and ([P101]<=250)", "(1.0 == 1.0 and [P101] <= 250.0)"),
    ("[P101]>10 and [P101]<80.5 and [P102]>0.5 and [P102]<2  and ([P101]>=20 and [P102]==1)",
     "([P101] > 10.0 and [P101] < 80.5 and [P102] > 0.5 and [P102] < 2.0 and "
     "([P101] >= 20.0 and [P102] == 1.0))"),
    # `and` binds tighter than `or`; parentheses override
    ("[A]>1 or [B]<2 and [C]==3", "([A] > 1.0 or ([B] < 2.0 and [C] == 3.0))"),
    ("[A]>1 and [B]<2 or [C]==3", "(([A] > 1.0 and [B] < 2.0) or [C] == 3.0)"),
    ("([A]>1 or [B]<2) and [C]==3", "(([A] > 1.0 or [B] < 2.0) and [C] == 3.0)"),
    ("[A]>1 or [B]>2 or [C]>3", "([A] > 1.0 or [B] > 2.0 or [C] > 3.0)"),
    ("((([A]>1)))", "[A] > 1.0"),
    ("[A]>1 AND [B]<2 Or [C]>3", "(([A] > 1.0 and [B] < 2.0) or [C] > 3.0)"),
    # the spellings kestrin's rewrite produces
    ("[A]====1", "[A] == 1.0"),
    ("[A]!==1", "[A] != 1.0"),
    ("[A]!=1", "[A] != 1.0"),
    ("[A]<=1", "[A] <= 1.0"),
    # numbers as str() writes limits
    ("[A]>-5 and [A]<+7.", "([A] > -5.0 and [A] < 7.0)"),
    ("[A]>1e-05 and [A]<.5", "([A] > 1e-05 and [A] < 0.5)"),
    ("[A]<1.5E+3", "[A] < 1500.0"),
    ("[A] > 2", "[A] > 2.0"),
    ("5<[A]", "5.0 < [A]"),
    ("[A]<[B]", "[A] < [B]"),
    # blanks of every kind, a carriage return left over from "\r\n"
    ("\t[A]\r >\n1 ", "[A] > 1.0"),
    ("1==1and(1==1)", "(1.0 == 1.0 and 1.0 == 1.0)"),
    # a tag name is everything between the brackets, quotes and all
    ("[x';DROP TABLE tags;--]>1", "[x';DROP TABLE tags;--] > 1.0"),
    ("[ P1 ]>1", "[ P1 ] > 1.0"),
])
def test_accepted_conditions_and_their_grouping(text, canonical):
    assert conditions.parse(text).canonical() == canonical


@pytest.mark.parametrize("text, column, message", [
    ("", None, "the condition is empty"),
    ("  \t", None, "the condition is empty"),
    ("[P1]=5", 5, "'=' is not an operator"),
    ("[P1]===5", 5, "unknown operator '==='"),
    ("[P1]=>5", 5, "unknown operator '=>'"),
    ("[P1]!5", 5, "unknown operator '!'"),
    ("[P1]>", 6, "found the end of the text"),
    ("[P1]", 5, "expected a comparison operator after [P1]"),
    ("[P1]>5 and", 11, "expected a comparison"),
    ("[P1]>5 and (", 13, "found the end of the text"),
    ("([P1]>5", 8, "expected ')' to close the '(' at column 1"),
    ("[P1]>5)", 7, "')' without an opening '('"),
    ("1==1 and ()", 11, "expected a comparison (a [tag] or a number), found ')'"),
    ("[P1>5", 1, "has no closing ']'"),
    ("[P1\n]>5", 1, "has no closing ']'"),
    ("[a[b]>5", 3, "'[' inside the tag name"),
    ("P1]>5", 1, "unexpected word 'P1'"),
    ("A==1", 1, "unexpected word 'A' (a tag name goes in square brackets"),
    ("[]>1", 1, "empty tag name"),
    ("1<[A]<5", 6, "comparisons cannot be chained"),
    ("[A]>1 [B]>2", 7, "expected 'and', 'or' or the end of the condition"),
    ("[A]>1 and or [B]>2", 11, "expected a comparison"),
    ("[A]>-", 5, "unexpected character '-'"),
    ("[A]>1e999", 5, "number '1e999' is out of range"),
    ("[A]>nan", 5, "unexpected word 'nan'"),
    ("[A]>0x10", 6, "unexpected word 'x10'"),
    ("[A]>1; DROP TABLE samples", 6, "unexpected character ';'"),
    ("[A]>1 -- comment", 7, "unexpected character '-'"),
    ("__import__('os').system('true')", 1, "unexpected word '__import__'"),
    ("[A]>1 or not [B]>1", 10, "unexpected word 'not'"),
    ("[A]>'5'", 5, "unexpected character \"'\""),
])
def test_refused_conditions_say_what_and_where(text, column, message):
    with pytest.raises(ConditionError) as caught:
        conditions.parse(text)
    error = caught.value
    assert isinstance(error, CleanError)
    assert message in str(error)
    assert error.position == column
    if column is not None:
        assert str(error).endswith("at column %d" % column)


@pytest.mark.parametrize("value, named", [
    (None, "null"), (5, "a number"), (b"[A]>1", "a bytes object"), (["[A]>1"], "a list"),
])
def test_a_condition_that_is_not_a_text_is_refused(value, named):
    with pytest.raises(ConditionError) as caught:
        conditions.parse(value)
    assert str(caught.value) == "the condition must be a text, not %s" % named


def test_deep_nesting_is_refused_without_exhausting_the_stack():
    conditions.parse("(" * conditions.MAX_NESTING + "1==1" + ")" * conditions.MAX_NESTING)
    deep = "(" * 5000 + "1==1" + ")" * 5000
    with pytest.raises(ConditionError, match="nested deeper than 100 levels at column 101"):
        conditions.parse(deep)


def test_conditions_are_never_executed(tmp_path):
    marker = tmp_path / "ran"
    hostile = [
        "open(%r, 'w')" % str(marker),
        "[A]>1 or open(%r, 'w')" % str(marker),
        "[A]>(open(%r, 'w'))" % str(marker),
    ]
    for text in hostile:
        with pytest.raises(ConditionError):
            conditions.parse(text)
    assert not os.path.exists(str(marker))


@pytest.mark.parametrize("text, values, holds", [
    ("[A]>1", {"A": 2.0}, True),
    ("[A]>1", {"A": 1.0}, False),
    ("[A]<1", {"A": 1.0}, False),
    ("[A]>=1", {"A": 1.0}, True),
    ("[A]<=1", {"A": 1.0}, True),
    ("[A]==1", {"A": 1.0}, True),
    ("[A]====1", {"A": 1.0}, True),
    ("[A]====1", {"A": 1.5}, False),
    ("[A]!=1", {"A": 1.0}, False),
    ("[A]!==1", {"A": 1.5}, True),
    ("[A]!==1", {"A": 1.0}, False),
    ("[A]<[B]", {"A": 1.0, "B": 2.0}, True),
    ("1==1", {}, True),
    ("1==2", {}, False),
    # and before or: true or (false and false) is true ...
    ("[A]>1 or [B]>1 and [C]>1", {"A": 2.0, "B": 0.0, "C": 0.0}, True),
    # ... and (true or false) and false is false
    ("([A]>1 or [B]>1) and [C]>1", {"A": 2.0, "B": 0.0, "C": 0.0}, False),
    ("[A]>1 and [B]>1 or [C]>1", {"A": 0.0, "B": 0.0, "C": 2.0}, True),
    # a tag without a value makes its comparison false, whatever the operator
    ("[A]!=1", {}, False),
    ("[A]<1", {"A": None}, False),
    ("[A]>1 or 1==1", {}, True),
    ("[A]>1 or [B]>1", {"B": 2.0}, True),
])
def test_evaluation(text, values, holds):
    assert conditions.parse(text).holds(values) is holds


@pytest.mark.parametrize("alarm, meaning", [
    ("[A]=5", lambda a: a == 5),
    ("[A]==5", lambda a: a == 5),
    ("[A]!=5", lambda a: a != 5),
    ("[A]>=5", lambda a: a >= 5),
    ("[A]<=5", lambda a: a <= 5),
    ("[A]>5", lambda a: a > 5),
    ("[A]<5", lambda a: a < 5),
    ("[A]>=5 and [A]!=6 or [A]=1", lambda a: (a >= 5 and a != 6) or a == 1),
])
def test_rewritten_alarm_conditions_keep_their_meaning(alarm, meaning):
    rewritten = rewrite_alarm(alarm)
    condition = conditions.parse(rewritten)
    for value in (0.0, 1.0, 4.0, 5.0, 6.0, 7.0):
        assert condition.holds({"A": value}) is meaning(value), (rewritten, value)


def test_the_rewrite_produces_the_doubled_spellings():
    assert rewrite_alarm("[A]==1 and [B]!=2 and [C]=3") == "[A]====1 and [B]!==2 and [C]==3"
    tags = conditions.parse(rewrite_alarm("[A]==1 and [B]!=2 and [A]=3")).tag_names()
    assert tags == ["A", "B"]


@pytest.mark.parametrize("limits, accepted", [
    (["0", "50"], True),
    (["10", "80.5"], True),
    (["0.5", "2"], True),
    (["-3", "+4"], True),
    (["1e-05", "1.5e+20"], True),
    ([" 10", "20 "], True),
    (("1", "2"), True),
    (["", "300"], False),
    (["", ""], False),
    (["n/a", "5"], False),
    (["inf", "5"], False),
    (["nan", "5"], False),
    (["1e999", "5"], False),
    (["1_000", "5"], False),
    (["0x10", "5"], False),
    (["\u00a010", "5"], False),
    (["\u0661", "5"], False),  # an Arabic-Indic digit: float() takes it, conditions do not
    ([0, 50], False),
    (["1", "2", "3"], False),
    (["1"], False),
    ("12", False),
    (None, False),
])
def test_is_number(limits, accepted):
    assert is_number(limits) is accepted


@pytest.mark.parametrize("lower, upper", [("0", "50"), ("-2.5", "1e-05"), (" 7", "8 "), ("+1", ".5")])
def test_accepted_limits_read_back_as_the_same_numbers(lower, upper):
    assert is_number([lower, upper])
    # the range clause kestrin builds from them
    text = "[P]>" + lower + " and [P]<" + upper + "  and (1==1)"
    condition = conditions.parse(text)
    low, high = float(lower), float(upper)
    assert condition.holds({"P": (low + high) / 2.0}) is (low < high)
    assert condition.holds({"P": low}) is False
    assert condition.holds({"P": high}) is False
