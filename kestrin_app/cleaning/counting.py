"""The cleaning service: counting the samples that survive a condition.

`count_samples(items, windows, condition, interval)` is what `clean.
get_clean_data_from_exa` does.  With `interval` the sampling step in
milliseconds (kestrin passes 300000, five minutes), it takes the sampling
instants of the windows (see `windows`) and counts those at which

1. every item's point has a value;
2. no item whose `ClearDeadZone` is "true" is in a dead zone, that is, has
   the same value as at the previous instant (one step earlier; an instant
   whose previous value is missing is no dead zone);
3. the condition holds (see `conditions`).

The value of a tag at an instant t is its latest sample in (t - step, t]:
the database holds five-minute samples, so on the five-minute grid that is
the sample at t itself, and between grid points the one before.  A tag
without a sample there has no value at t.  Instants outside the stored data
are left out before counting.

The result is the tuple (instants, count, excluded): the number of sampling
instants looked at, the count, and a dict telling how many instants were
left out for having no data, for a dead zone and for the condition.  Each
call is also noted, with what it was handed, for `explain`.

Input the service cannot use raises CleanError (ConditionError,
UnknownTagError, WindowError, ItemError): a condition that is not a text of
the condition language, a tag the database does not hold, a window that
cannot be read, an item list of the wrong shape, a step that is not a
positive whole number of milliseconds.
"""

import bisect

from kestrin_app import store
from kestrin_app.cleaning import conditions, explain, windows
from kestrin_app.errors import CleanError, ItemError, UnknownTagError, kind, shown


class _Item:
    __slots__ = ("name", "dead_zone")

    def __init__(self, name, dead_zone):
        self.name = name
        self.dead_zone = dead_zone


def _flag(value, number):
    if value is True or value is False:
        return value
    if isinstance(value, str) and value.strip().lower() in ("true", "false"):
        return value.strip().lower() == "true"
    raise ItemError("item %d: ClearDeadZone must be \"true\" or \"false\", not %s"
                    % (number, shown(value)))


def read_items(items):
    """[_Item, ...] for an item list: records with `ItemName` (a tag name)
    and `ClearDeadZone` ("true" or "false")."""
    if isinstance(items, (str, bytes)) or items is None:
        raise ItemError("the items must be a list of item records, not %s" % kind(items))
    try:
        records = list(items)
    except TypeError:
        raise ItemError("the items must be a list of item records, not %s" % kind(items))
    found = []
    for number, record in enumerate(records, 1):
        try:
            name = record["ItemName"]
            flag = record["ClearDeadZone"]
        except (KeyError, IndexError, TypeError) as error:
            raise ItemError("item %d is not a record with ItemName and ClearDeadZone (%s)"
                            % (number, error.__class__.__name__))
        if not isinstance(name, str):
            raise ItemError("item %d: ItemName must be a tag name, not %s" % (number, shown(name)))
        found.append(_Item(name, _flag(flag, number)))
    return found


def read_step(interval):
    if isinstance(interval, bool) or not isinstance(interval, int) or interval <= 0:
        raise CleanError("the sampling step must be a positive whole number of milliseconds, "
                         "not %s" % shown(interval))
    return interval


class _Series:
    """The samples of one tag around the instants, and its value lookup."""

    def __init__(self, rows, step):
        self.moments = [row[0] for row in rows]
        self.values = [row[1] for row in rows]
        self.step = step

    def at(self, moment):
        index = bisect.bisect_right(self.moments, moment) - 1
        if index >= 0 and self.moments[index] > moment - self.step:
            return self.values[index]
        return None


def resolve_tags(conn, condition, items):
    """{name: tag_id} for every tag named; UnknownTagError for the first one
    the database does not hold (condition first, in text order, then items)."""
    names = condition.tag_names() + [item.name for item in items]
    known = store.tag_ids(conn, names)
    for ref in condition.tag_refs:
        if ref.name not in known:
            raise UnknownTagError("unknown tag %s in the condition at column %d"
                                  % (shown(ref.name), ref.column), ref.name)
    for number, item in enumerate(items, 1):
        if item.name not in known:
            raise UnknownTagError("unknown tag %s (item %d)" % (shown(item.name), number),
                                  item.name)
    return known


def count_samples(items, sampling_windows, condition_text, interval):
    seen = explain.CountingPass(condition_text)
    explain.note(seen)
    try:
        return _count(seen, items, sampling_windows, condition_text, interval)
    except CleanError as error:
        seen.error = error
        raise


def _count(seen, items, sampling_windows, condition_text, interval):
    step = read_step(interval)
    seen.step = step
    condition = conditions.parse(condition_text)
    item_list = read_items(items)
    seen.items = [(item.name, item.dead_zone) for item in item_list]
    records = windows.read_window_records(sampling_windows)
    seen.windows = records
    spans = [(start, end) for _, _, start, end in records]
    with store.database() as conn:
        known = resolve_tags(conn, condition, item_list)
        first, last = store.span(conn)
        seen.stored = (first, last)
        seen.per_window = [windows.window_instants(start, end, step, first, last)
                           for start, end in spans]
        moments = windows.instants(spans, step, first, last + step - 1)
        series = {}
        if moments:
            low = moments[0] - 2 * step + 1
            high = moments[-1]
            for name, tag_id in known.items():
                series[name] = _Series(store.samples(conn, tag_id, low, high), step)

    names = sorted(known)
    dead_zone_names = sorted({item.name for item in item_list if item.dead_zone})
    item_names = sorted({item.name for item in item_list})
    excluded = {"no_data": 0, "dead_zone": 0, "condition": 0}
    count = 0
    for moment in moments:
        values = {name: series[name].at(moment) for name in names}
        if any(values[name] is None for name in item_names):
            excluded["no_data"] += 1
            continue
        if any(series[name].at(moment - step) == values[name] for name in dead_zone_names):
            excluded["dead_zone"] += 1
            continue
        if not condition.holds(values):
            excluded["condition"] += 1
            continue
        count += 1
    seen.instants, seen.count, seen.excluded = len(moments), count, dict(excluded)
    return len(moments), count, excluded
