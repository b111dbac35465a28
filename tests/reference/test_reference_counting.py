"""The reference cleaning service on the seeded database: counts, dead
zones, windows, and the input it refuses."""

import time

import pytest

import kestrin_reference_series as ref
from kestrin_stores import table_counts
from kestrin_app.store import settings
from kestrin_app.cleaning import counting
from kestrin_app.errors import (
    CleanError,
    ConditionError,
    ItemError,
    UnknownTagError,
    WindowError,
)

STEP = ref.STEP_MS
NOW_INDEX = int(time.time()) // 300


def at(index):
    return index * STEP


def window(start_ms, end_ms):
    return {"StartingTime": ref.local_text(start_ms), "TerminalTime": ref.local_text(end_ms)}


def items(*pairs):
    return [{"ItemName": name, "ClearDeadZone": flag} for name, flag in pairs]


def clean_flat_stretch():
    """The index of the start of a flat stretch of P1 that no other rule of
    the series interrupts, five to six days back."""
    for i in range(NOW_INDEX - 6 * ref.DAY, NOW_INDEX - 5 * ref.DAY):
        stretch = range(i - 5, i + 20)
        if i % 61 == 30 and all(j % ref.DAY < 200 or j % ref.DAY >= 250 for j in stretch) \
                and all(j % 97 >= 12 for j in stretch):
            return i
    raise AssertionError("no clean flat stretch in a day of P1")


@pytest.mark.parametrize("flag, dead", [
    ("true", True), ("false", False), (" TRUE ", True), (True, True), (False, False),
])
def test_dead_zone_instants_are_left_out_only_when_asked(use_store, flag, dead):
    i0 = clean_flat_stretch()
    spans = [(at(i0 - 5), at(i0 + 20))]
    result = counting.count_samples(items(("P1", flag)), [window(*spans[0])], "1==1", STEP)
    expected = ref.expected_count(spans, [("P1", dead)], lambda v: True)
    assert result[:2] == (25, expected)
    # the stretch repeats its first sample 14 times
    assert expected == (25 - 14 if dead else 25)
    assert result[2] == {"no_data": 0, "dead_zone": 25 - expected, "condition": 0}


def strict_21_v10(v):
    te, pt = v["TE_2201"], v["PT_2202"]
    return 400 < te < 600 and 5.5 < pt < 18 and te >= 450 and pt <= 16


def strict_21_v11(v):
    te, pt = v["TE_2201"], v["PT_2202"]
    return (400 < te < 600 and 5.5 < pt < 18 and te >= 460
            and (pt <= 16 or v["QF_D2_20CCS:MW.OUT"] != 0))


CASES = [
    (items(("P1", "false")), "[QF_D1_10CCS:MW.OUT]>100",
     [("P1", False)], lambda v: v["QF_D1_10CCS:MW.OUT"] > 100),
    (items(("P1", "true")), "[P1]>0 and [P1]<50  and ([P1]>=5)",
     [("P1", True)], lambda v: 0 < v["P1"] < 50 and v["P1"] >= 5),
    (items(("TE_2201", "false"), ("PT_2202", "false")), "[QF_D2_20CCS:MW.OUT]>100",
     [], lambda v: v["QF_D2_20CCS:MW.OUT"] > 100),
    (items(("TE_2201", "true"), ("PT_2202", "true")),
     "[TE_2201]>400 and [TE_2201]<600 and [PT_2202]>5.5 and [PT_2202]<18  and "
     "([TE_2201]>=450 and [PT_2202]<=16)",
     [("TE_2201", True), ("PT_2202", True)], strict_21_v10),
    (items(("TE_2201", "true"), ("PT_2202", "true")),
     "[TE_2201]>400 and [TE_2201]<600 and [PT_2202]>5.5 and [PT_2202]<18  and "
     "([TE_2201]>=460 and ([PT_2202]<=16 or [QF_D2_20CCS:MW.OUT]!==0))",
     [("TE_2201", True), ("PT_2202", True)], strict_21_v11),
    (items(("FT_3001", "true")), "1==1 and ([FT_3001]>=80 or [QF_D1_10CCS:MW.OUT]====0)",
     [("FT_3001", True)], lambda v: v["FT_3001"] >= 80 or v["QF_D1_10CCS:MW.OUT"] == 0),
    (items(("FT_3001", "true")), "1==1", [("FT_3001", True)], lambda v: True),
    ([], "[QF_D1_10CCS:MW.OUT]<=100 or [QF_D2_20CCS:MW.OUT]<=100", [],
     lambda v: v["QF_D1_10CCS:MW.OUT"] <= 100 or v["QF_D2_20CCS:MW.OUT"] <= 100),
]


@pytest.mark.parametrize("item_list, condition, reference_items, holds", CASES)
def test_counts_match_the_seeded_series(use_store, item_list, condition, reference_items, holds):
    # three days ending two days back, the first window off the five-minute
    # grid by 150 s (values then come from the sample before), the second on it
    base = NOW_INDEX - 5 * ref.DAY
    spans = [(at(base) + 150000, at(base + ref.DAY + 17)),
             (at(base + ref.DAY + 40), at(base + 3 * ref.DAY))]
    instants, count, excluded = counting.count_samples(
        item_list, [window(*span) for span in spans], condition, STEP)
    assert instants == len(ref.grid_instants(spans))
    assert count == ref.expected_count(spans, reference_items, holds)
    assert 0 < count < instants
    assert count + sum(excluded.values()) == instants


def stored_span(location):
    """(first, last) stored sample moment, as the store tells it."""
    from kestrin_app import store
    previous = settings._chosen
    settings.use_database(location)
    try:
        with store.database() as conn:
            return store.span(conn)
    finally:
        settings._chosen = previous


def test_instants_outside_the_stored_data_hold_no_sample(use_store):
    first, last = stored_span(use_store)
    # a window across the end: the last sample still holds for one step
    spans = [(last - 2 * STEP, last + 3 * STEP)]
    assert counting.count_samples([], [window(*spans[0])], "1==1", STEP)[:2] == (3, 3)
    # ... and one across the start: the first stored sample has no previous
    # value, so it is no dead zone
    i = first // STEP
    spans = [(first - 3 * STEP, first + 2 * STEP)]
    result = counting.count_samples(items(("P1", "true")), [window(*spans[0])], "1==1", STEP)
    assert result[:2] == (2, 1 + (ref.p1(i + 1) != ref.p1(i)))
    # windows wholly before or after the data, and no window at all
    for span in [(last + STEP, last + 100 * STEP), (first - 100 * STEP, first - STEP)]:
        assert counting.count_samples(items(("P1", "true")), [window(*span)], "1==1",
                                      STEP)[:2] == (0, 0)
    assert counting.count_samples(items(("P1", "true")), [], "1==1", STEP)[:2] == (0, 0)


HOSTILE_TAGS = [
    "x'; DROP TABLE samples; --",
    "P1' OR '1'='1",
    'P1" OR "1"="1',
    "P1); DELETE FROM samples; --",
    "%",
    "P_",
    "p1",
    "P1 ",
]


@pytest.mark.parametrize("tag", HOSTILE_TAGS)
def test_hostile_tag_names_are_unknown_tags(use_store, tag):
    before = table_counts(use_store)
    spans = [window(at(NOW_INDEX - 3 * ref.DAY), at(NOW_INDEX - 2 * ref.DAY))]
    with pytest.raises(UnknownTagError) as in_condition:
        counting.count_samples(items(("P1", "true")), spans, "[P1]>1 or [%s]>1" % tag, STEP)
    assert str(in_condition.value) == "unknown tag %r in the condition at column 11" % tag
    with pytest.raises(UnknownTagError) as in_items:
        counting.count_samples(items(("P1", "true"), (tag, "true")), spans, "1==1", STEP)
    assert str(in_items.value) == "unknown tag %r (item 2)" % tag
    assert in_items.value.tag == tag
    assert table_counts(use_store) == before


GOOD_WINDOWS = [{"StartingTime": "2020-02-01 00:00:00", "TerminalTime": "2020-02-02 00:00:00"}]
GOOD_ITEMS = [{"ItemName": "P1", "ClearDeadZone": "true"}]


@pytest.mark.parametrize("arguments, kind, message", [
    ((GOOD_ITEMS, GOOD_WINDOWS, "1==1", 0), CleanError, "positive whole number of milliseconds"),
    ((GOOD_ITEMS, GOOD_WINDOWS, "1==1", -300000), CleanError, "not -300000"),
    ((GOOD_ITEMS, GOOD_WINDOWS, "1==1", True), CleanError, "not true"),
    ((GOOD_ITEMS, GOOD_WINDOWS, "1==1", "300000"), CleanError, "not '300000'"),
    ((GOOD_ITEMS, GOOD_WINDOWS, "1==1", 300000.0), CleanError, "not 300000.0"),
    ((GOOD_ITEMS, GOOD_WINDOWS, None, 300000), ConditionError, "must be a text, not null"),
    ((GOOD_ITEMS, GOOD_WINDOWS, "", 300000), ConditionError, "the condition is empty"),
    ((GOOD_ITEMS, GOOD_WINDOWS, "[P1]=>5", 300000), ConditionError, "unknown operator"),
    ((None, GOOD_WINDOWS, "1==1", 300000), ItemError, "not null"),
    (("P1", GOOD_WINDOWS, "1==1", 300000), ItemError, "not a text"),
    (([{"ItemName": "P1"}], GOOD_WINDOWS, "1==1", 300000), ItemError,
     "item 1 is not a record with ItemName and ClearDeadZone"),
    (([["P1", "true"]], GOOD_WINDOWS, "1==1", 300000), ItemError, "item 1 is not a record"),
    (([{"ItemName": 5, "ClearDeadZone": "true"}], GOOD_WINDOWS, "1==1", 300000), ItemError,
     "ItemName must be a tag name, not 5"),
    (([{"ItemName": "P1", "ClearDeadZone": "yes"}], GOOD_WINDOWS, "1==1", 300000), ItemError,
     "ClearDeadZone must be \"true\" or \"false\", not 'yes'"),
    ((GOOD_ITEMS, [{"StartingTime": "2020-02-01 00:00:00", "TerminalTime": " "}],
      "1==1", 300000), WindowError, "window 1: TerminalTime ' ' is not a time"),
    ((GOOD_ITEMS, "2020-02-01,2020-02-02", "1==1", 300000), WindowError, "not a text"),
    ((GOOD_ITEMS, GOOD_WINDOWS, "[NO_SUCH_TAG]>1", 300000), UnknownTagError,
     "unknown tag 'NO_SUCH_TAG' in the condition at column 1"),
])
def test_unusable_input_raises_clean_errors(use_store, arguments, kind, message):
    with pytest.raises(kind) as caught:
        counting.count_samples(*arguments)
    assert isinstance(caught.value, CleanError)
    assert message in str(caught.value)
