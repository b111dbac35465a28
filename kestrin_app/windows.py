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

from kestrin_app.errors import WindowError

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
        raise WindowError("%s must be a text, not %s" % (where, type(text).__name__))
    core = text.strip()
    for layout in TIME_FORMATS:
        try:
            moment = datetime.datetime.strptime(core, layout)
        except ValueError:
            continue
        return to_millis(moment, where, text)
    raise WindowError("%s %r is not a time (expected YYYY-MM-DD HH:MM:SS)" % (where, text))


def to_millis(moment, where="time", text=None):
    """Milliseconds since the epoch for a naive local datetime."""
    try:
        seconds = moment.timestamp()
    except (OverflowError, OSError, ValueError):
        raise WindowError("%s %r lies outside the range this system can place"
                          % (where, text if text is not None else str(moment)))
    return int(round(seconds * 1000))


def format_millis(millis):
    """The local time text ("YYYY-MM-DD HH:MM:SS") of a moment in ms."""
    return datetime.datetime.fromtimestamp(millis / 1000.0).strftime(TEXT_FORMAT)


def _field(record, key, number):
    try:
        return record[key]
    except (KeyError, IndexError, TypeError):
        raise WindowError("window %d has no %s" % (number, key))


def read_windows(windows):
    """[(start_ms, end_ms), ...] for a window list as kestrin hands it over:
    an iterable of records with `StartingTime` and `TerminalTime`."""
    if isinstance(windows, (str, bytes)) or windows is None:
        raise WindowError("the windows must be a list of window records, not %s"
                          % type(windows).__name__)
    try:
        records = list(windows)
    except TypeError:
        raise WindowError("the windows must be a list of window records, not %s"
                          % type(windows).__name__)
    spans = []
    for number, record in enumerate(records, 1):
        start = parse_time(_field(record, "StartingTime", number),
                           "window %d: StartingTime" % number)
        end = parse_time(_field(record, "TerminalTime", number),
                         "window %d: TerminalTime" % number)
        if end < start:
            raise WindowError("window %d ends (%s) before it starts (%s)"
                              % (number, record["TerminalTime"], record["StartingTime"]))
        spans.append((start, end))
    return spans


def split_window_text(text):
    """The (start, end) texts of a window text "start,end;start,end", cut the
    way kestrin cuts it: pieces at every ";", and in each piece the text
    before the first "," and the text between the first and second ","."""
    if not isinstance(text, str):
        raise WindowError("the window text must be a text, not %s" % type(text).__name__)
    pairs = []
    for number, piece in enumerate(text.split(";"), 1):
        parts = piece.split(",")
        if len(parts) < 2:
            raise WindowError("window %d (%r) has no ',' between its start and its end"
                              % (number, piece))
        pairs.append((parts[0], parts[1]))
    return pairs


def check_window_text(text):
    """Read a window text completely, raising WindowError for the first
    piece that kestrin or the cleaning service could not use."""
    records = [{"StartingTime": start, "TerminalTime": end}
               for start, end in split_window_text(text)]
    return read_windows(records)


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
