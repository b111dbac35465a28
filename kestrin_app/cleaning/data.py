"""Limit test and raw sample reading (what the `get_data` module offers)."""

from kestrin_app import store
from kestrin_app.cleaning import conditions, windows
from kestrin_app.errors import UnknownTagError, shown


def is_number(limits):
    """Whether a model point's limits can go into a range clause.

    `limits` is the list [lower text, upper text]; it is accepted when it is
    a list or tuple of exactly two texts that both spell finite numbers in
    the condition language (blanks around them allowed), so "10", "80.5",
    "-3", "1e-05" pass and "", "n/a", "inf", "nan", "1_000", "0x10" do not.
    The list is not changed.
    """
    if not isinstance(limits, (list, tuple)) or len(limits) != 2:
        return False
    return all(conditions.parse_number(text) is not None for text in limits)


def read_samples(tag, start, end):
    """The stored samples of `tag` from `start` to `end` (local time texts,
    both ends included) as a list of (time text, value) pairs in time order.
    UnknownTagError for a tag the database does not hold, WindowError for a
    time that cannot be read."""
    first = windows.parse_time(start, "start")
    last = windows.parse_time(end, "end")
    with store.database() as conn:
        found = store.tag_ids(conn, [tag])
        if tag not in found:
            raise UnknownTagError("unknown tag %s" % shown(tag), tag)
        rows = store.samples(conn, found[tag], first, last)
    return [(windows.format_millis(moment), value) for moment, value in rows]
