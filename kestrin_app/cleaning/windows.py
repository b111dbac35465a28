"""Sampling windows: reading their times and laying out the sampling instants.

A window runs from its `StartingTime` to its `TerminalTime`, both texts in
local time.  The times are read in one of these forms, blanks around them
allowed ("T" may stand for the blank between date and time):

    YYYY-MM-DD HH:MM:SS[.ffffff]
    YYYY-MM-DD HH:MM
    YYYY-MM-DD                  (midnight)

A window is half-open: its sampling instants are start, start + step,
start + 2*step, ... as long as they lie before the end, so two windows that
meet ("a,b;b,c") share no instant.  An instant that several windows contain
is counted once.  A window whose end lies before its start is an error; one
whose end equals its start holds no instant.

Times are kept as integer milliseconds since the epoch.
"""

import datetime

from kestrin_app.errors import WindowError, cut, kind, shown

TIME_FORMATS = (
    "%Y-%m-%d %H:%M:%S.%f",
    "%Y-%m-%d %H:%M:%S",
    "%Y-%m-%dT%H:%M:%S.%f",
    "%Y-%m-%dT%H:%M:%S",
    "%Y-%m-%d %H:%M",
    "%Y-%m-%dT%H:%M",
    "%Y-%m-%d",
)

TEXT_FORMAT = "%Y-%m-%d %H:%M:%S"

# No count covers more instants than this: a guard against windows of
# centuries or a step of a millisecond, which would only burn time.
MAX_INSTANTS = 2000000


def parse_time(text, where="time"):
    """Milliseconds since the epoch for a local time text; WindowError when
    the text is not a time in one of the accepted forms."""
    if not isinstance(text, str):
        raise WindowError("%s must be a text, not %s" % (where, kind(text)))
    core = text.strip()
    for layout in TIME_FORMATS:
        try:
            moment = datetime.datetime.strptime(core, layout)
        except ValueError:
            continue
        return to_millis(moment, where, text)
    raise WindowError("%s %s is not a time (expected YYYY-MM-DD HH:MM:SS)" % (where, shown(text)))


def to_millis(moment, where="time", text=None):
    """Milliseconds since the epoch for a naive local datetime."""
    try:
        seconds = moment.timestamp()
    except (OverflowError, OSError, ValueError):
        raise WindowError("%s %s lies outside the range this system can place"
                          % (where, shown(text if text is not None else str(moment))))
    return int(round(seconds * 1000))


def format_millis(millis):
    """The local time text ("YYYY-MM-DD HH:MM:SS") of a moment in ms."""
    return datetime.datetime.fromtimestamp(millis / 1000.0).strftime(TEXT_FORMAT)


SHOWN_TIME = 40


def bare(text):
    """A time text as it goes into a message: without quotes, cut (a value
    that is no text by its `shown` form)."""
    text = text if isinstance(text, str) else shown(text)
    return cut(text, SHOWN_TIME, mark="...")


def _field(record, key, number):
    try:
        return record[key]
    except (KeyError, IndexError, TypeError):
        raise WindowError("window %d has no %s" % (number, key))


def read_windows(windows):
    """[(start_ms, end_ms), ...] for a window list as kestrin hands it over:
    an iterable of records with `StartingTime` and `TerminalTime`."""
    return [(start, end) for _, _, start, end in read_window_records(windows)]


def read_window_records(windows):
    """[(start text, end text, start_ms, end_ms), ...] for a window list (see
    read_windows), the texts as the records hold them."""
    if isinstance(windows, (str, bytes)) or windows is None:
        raise WindowError("the windows must be a list of window records, not %s"
                          % kind(windows))
    try:
        records = list(windows)
    except TypeError:
        raise WindowError("the windows must be a list of window records, not %s"
                          % kind(windows))
    found = []
    for number, record in enumerate(records, 1):
        start_text = _field(record, "StartingTime", number)
        end_text = _field(record, "TerminalTime", number)
        start = parse_time(start_text, "window %d: StartingTime" % number)
        end = parse_time(end_text, "window %d: TerminalTime" % number)
        if end < start:
            raise WindowError("window %d ends (%s) before it starts (%s)"
                              % (number, bare(end_text), bare(start_text)))
        found.append((start_text, end_text, start, end))
    return found


def split_window_text(text):
    """The (start, end) texts of a window text "start,end;start,end", cut the
    way kestrin cuts it: pieces at every ";", and in each piece the text
    before the first "," and the text between the first and second ","."""
    if not isinstance(text, str):
        raise WindowError("the window text must be a text, not %s" % kind(text))
    pairs = []
    for number, piece in enumerate(text.split(";"), 1):
        parts = piece.split(",")
        if len(parts) < 2:
            raise WindowError("window %d (%s) has no ',' between its start and its end"
                              % (number, shown(piece)))
        pairs.append((parts[0], parts[1]))
    return pairs


def check_window_text(text):
    """Read a window text completely, raising WindowError for the first
    piece that kestrin or the cleaning service could not use."""
    records = [{"StartingTime": start, "TerminalTime": end}
               for start, end in split_window_text(text)]
    return read_windows(records)


def _steps_before(start, moment, step):
    """How many instants start, start + step, ... lie before `moment`."""
    return max(0, -(-(moment - start) // step))


def window_instants(start, end, step, first, last):
    """(instants of the window [start, end), those of them at which the
    stored samples first..last can give a value), for a step of `step` ms:
    an instant t has one when first <= t < last + step."""
    total = _steps_before(start, end, step)
    low = max(start, first)
    high = min(end, last + step)
    if high <= low:
        return total, 0
    return total, _steps_before(start, high, step) - _steps_before(start, low, step)


def instants(spans, step, first=None, last=None):
    """The sorted distinct sampling instants of the windows `spans` for a
    step of `step` ms, limited to first <= instant <= last when given (the
    instants outside the stored data can hold no sample anyway)."""
    found = set()
    for start, end in spans:
        k = 0
        if first is not None and start < first:
            k = -(-(first - start) // step)  # first grid point at or after `first`
        stop = end
        if last is not None and last + 1 < stop:
            stop = last + 1
        moment = start + k * step
        if moment < stop and (stop - moment) // step > MAX_INSTANTS:
            raise WindowError("the windows hold more than %d sampling instants" % MAX_INSTANTS)
        while moment < stop:
            found.add(moment)
            moment += step
        if len(found) > MAX_INSTANTS:
            raise WindowError("the windows hold more than %d sampling instants" % MAX_INSTANTS)
    return sorted(found)
