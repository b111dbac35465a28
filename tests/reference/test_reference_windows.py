"""Window texts, window times and sampling instants of the reference
cleaning service."""

import datetime

import pytest

from kestrin_app.cleaning import windows
from kestrin_app.errors import CleanError, WindowError

MINUTE = 60000
STEP = 5 * MINUTE


def local_ms(*fields):
    return int(round(datetime.datetime(*fields).timestamp() * 1000))


@pytest.mark.parametrize("text, fields", [
    ("2020-02-01 00:00:00", (2020, 2, 1, 0, 0, 0)),
    ("2020-02-01 13:45:07", (2020, 2, 1, 13, 45, 7)),
    ("  2020-02-01 13:45:07 ", (2020, 2, 1, 13, 45, 7)),
    ("2020-02-01T13:45:07", (2020, 2, 1, 13, 45, 7)),
    ("2020-02-01 13:45:07.250000", (2020, 2, 1, 13, 45, 7, 250000)),
    ("2020-02-01 13:45", (2020, 2, 1, 13, 45)),
    ("2020-02-01", (2020, 2, 1)),
])
def test_times_that_are_read(text, fields):
    assert windows.parse_time(text) == local_ms(*fields)


@pytest.mark.parametrize("text", [
    "", " ", "yesterday", "2020-13-01 00:00:00", "2020-02-30 00:00:00", "2020-02-01 24:00:00",
    "01.02.2020", "2020-02-01 00:00:00; DROP TABLE samples", "2020-02-01 00:00:00' OR '1'='1",
    "1580515200",
])
def test_times_that_are_refused(text):
    with pytest.raises(WindowError) as caught:
        windows.parse_time(text, "window 2: StartingTime")
    assert isinstance(caught.value, CleanError)
    assert str(caught.value) == ("window 2: StartingTime %r is not a time "
                                 "(expected YYYY-MM-DD HH:MM:SS)" % text)


@pytest.mark.parametrize("value, named", [
    (None, "null"), (1580515200, "a number"), (datetime.datetime(2020, 2, 1), "a datetime object"),
])
def test_a_time_that_is_not_a_text_is_refused(value, named):
    with pytest.raises(WindowError) as caught:
        windows.parse_time(value)
    assert str(caught.value) == "time must be a text, not %s" % named


@pytest.mark.parametrize("text, pairs", [
    ("a,b", [("a", "b")]),
    ("a,b;c,d", [("a", "b"), ("c", "d")]),
    ("a,b,c", [("a", "b")]),
    ("2020-02-01 00:00:00, ", [("2020-02-01 00:00:00", " ")]),
    (",", [("", "")]),
])
def test_window_texts_are_cut_like_kestrin_cuts_them(text, pairs):
    assert windows.split_window_text(text) == pairs


@pytest.mark.parametrize("text, message", [
    ("", "window 1 ('') has no ','"),
    ("2020-02-01 00:00:00", "window 1 ('2020-02-01 00:00:00') has no ','"),
    ("2020-02-01,2020-02-02;", "window 2 ('') has no ','"),
    ("2020-02-01,2020-02-02;;2020-02-03,2020-02-04", "window 2 ('') has no ','"),
])
def test_window_texts_kestrin_cannot_cut(text, message):
    with pytest.raises(WindowError, match=message.replace("(", r"\(").replace(")", r"\)")):
        windows.check_window_text(text)


@pytest.mark.parametrize("text, message", [
    ("2020-02-02,2020-02-01", "window 1 ends (2020-02-01) before it starts (2020-02-02)"),
    ("2020-02-01,2020-02-02;2020-02-01,soon", "window 2: TerminalTime 'soon' is not a time"),
    ("x,2020-02-02", "window 1: StartingTime 'x' is not a time"),
])
def test_window_texts_with_unreadable_windows(text, message):
    with pytest.raises(WindowError) as caught:
        windows.check_window_text(text)
    assert str(caught.value).startswith(message)


def test_window_records():
    spans = windows.read_windows([
        {"StartingTime": "2020-02-01 00:00:00", "TerminalTime": "2020-02-01 01:00:00"},
        {"StartingTime": "2020-02-03", "TerminalTime": "2020-02-03 00:00:00"},
    ])
    assert spans == [(local_ms(2020, 2, 1), local_ms(2020, 2, 1, 1)),
                     (local_ms(2020, 2, 3), local_ms(2020, 2, 3))]


@pytest.mark.parametrize("value, message", [
    (None, "the windows must be a list of window records, not null"),
    ("2020-02-01,2020-02-02", "the windows must be a list of window records, not a text"),
    (5, "the windows must be a list of window records, not a number"),
    ([{"StartingTime": "2020-02-01"}], "window 1 has no TerminalTime"),
    ([{"StartingTime": "2020-02-01", "TerminalTime": "2020-02-02"}, "x"],
     "window 2 has no StartingTime"),
    ([{"StartingTime": None, "TerminalTime": "2020-02-02"}],
     "window 1: StartingTime must be a text, not null"),
])
def test_window_records_of_the_wrong_shape(value, message):
    with pytest.raises(WindowError) as caught:
        windows.read_windows(value)
    assert str(caught.value) == message


T0 = 1000 * STEP  # an instant on the five-minute grid


@pytest.mark.parametrize("spans, limits, expected", [
    # half-open: the end is not an instant
    ([(T0, T0 + 3 * STEP)], (None, None), [T0, T0 + STEP, T0 + 2 * STEP]),
    ([(T0, T0 + 3 * STEP + 1)], (None, None), [T0, T0 + STEP, T0 + 2 * STEP, T0 + 3 * STEP]),
    ([(T0, T0)], (None, None), []),
    # the grid starts at the window's start, wherever that is
    ([(T0 + 7, T0 + 2 * STEP)], (None, None), [T0 + 7, T0 + STEP + 7]),
    # windows that meet share nothing; overlapping ones count shared instants once
    ([(T0, T0 + STEP), (T0 + STEP, T0 + 2 * STEP)], (None, None), [T0, T0 + STEP]),
    ([(T0, T0 + 3 * STEP), (T0 + STEP, T0 + 4 * STEP)], (None, None),
     [T0, T0 + STEP, T0 + 2 * STEP, T0 + 3 * STEP]),
    ([(T0 + 2 * STEP, T0 + 3 * STEP), (T0, T0 + STEP)], (None, None), [T0, T0 + 2 * STEP]),
    # clipped to the stored data, keeping the window's own grid
    ([(T0 + 7, T0 + 10 * STEP)], (T0 + 3 * STEP, T0 + 5 * STEP),
     [T0 + 3 * STEP + 7, T0 + 4 * STEP + 7]),
    ([(T0, T0 + 10 * STEP)], (T0 + 3 * STEP, T0 + 5 * STEP),
     [T0 + 3 * STEP, T0 + 4 * STEP, T0 + 5 * STEP]),
    ([(T0, T0 + 10 * STEP)], (T0 + 20 * STEP, T0 + 30 * STEP), []),
])
def test_instants(spans, limits, expected):
    assert windows.instants(spans, STEP, *limits) == expected


def test_instants_are_capped():
    year = 366 * 24 * 60 * MINUTE
    with pytest.raises(WindowError, match="more than 2000000 sampling instants"):
        windows.instants([(0, 1000 * year)], STEP)
    with pytest.raises(WindowError, match="more than 2000000 sampling instants"):
        windows.instants([(0, 1500000), (2000000, 3000000)], 1)
