"""What kestrin asked of the application during one evaluation, and why the
counts came out as they did.

Inside a `watching()` block, the registry notes every model it hands out
(`ModelLookup`) and the cleaning service every count it makes
(`CountingPass`: the windows and the condition it was handed, the sampling
instants it looked at, and how many it left out for each reason).  Nothing
is noted outside such a block, and a block sees only the notes of its own
thread, so concurrent evaluations keep theirs apart.

`explanation(events)` turns the notes into the lines of `--explain`, and
`outside_windows(events)` into the warning for windows in which the
database holds no samples.
"""

import contextlib
import threading

from kestrin_app.cleaning import windows
from kestrin_app.errors import cut, shown

NO_VERSION = "v-test"

# Limits of what one explanation prints.
SHOWN_WINDOWS = 20
SHOWN_CONDITION = 200
SHOWN_ITEMS = 20

_local = threading.local()


@contextlib.contextmanager
def watching():
    """Collect the notes made on this thread inside the block: yields the
    list they are appended to."""
    previous = getattr(_local, "events", None)
    events = []
    _local.events = events
    try:
        yield events
    finally:
        _local.events = previous


def note(event):
    """Record `event` in the innermost `watching()` block of this thread."""
    events = getattr(_local, "events", None)
    if events is not None:
        events.append(event)


class ModelLookup:
    """The registry handed out a model: asked by id alone (`version` None,
    the model's current version) or by id and version."""

    def __init__(self, model_id, version, found_version, error=None):
        self.model_id = model_id
        self.version = version
        self.found_version = found_version  # None when it found none
        self.error = error


class CountingPass:
    """One call of the cleaning service, filled in as far as it got."""

    def __init__(self, condition):
        self.condition = condition
        self.items = None      # [(tag name, clear dead zone)] once read
        self.windows = None    # [(start text, end text, start ms, end ms)] once read
        self.stored = None     # (first, last) stored sample, epoch ms
        self.step = None       # the sampling step, ms
        self.per_window = None  # [(instants, instants with stored samples)]
        self.instants = None   # distinct instants looked at
        self.count = None
        self.excluded = None   # {"no_data": n, "dead_zone": n, "condition": n}
        self.error = None      # the CleanError it raised


def passes(events):
    return [event for event in events if isinstance(event, CountingPass)]


def _windows_of(events):
    for event in passes(events):
        if event.windows is not None and event.per_window is not None:
            return event
    return None


def outside_windows(events):
    """The warning (one line, without the program's prefix) for windows in
    which the database holds no samples at all, or None."""
    seen = _windows_of(events)
    if seen is None:
        return None
    empty = [number for number, (total, inside) in enumerate(seen.per_window, 1)
             if total > 0 and inside == 0]
    if not empty:
        return None
    first, last = seen.stored
    named = []
    for number in empty[:3]:
        start, end = seen.windows[number - 1][:2]
        named.append("window %d (%s to %s)" % (number, windows.bare(start), windows.bare(end)))
    if len(empty) > 3:
        named.append("%d more" % (len(empty) - 3))
    return ("the database holds no samples in %s, so nothing was counted there; it holds "
            "samples from %s to %s. Run `kestrin-app reseed` for a month of samples ending "
            "now, or choose windows inside that span"
            % (", ".join(named), windows.format_millis(first), windows.format_millis(last)))




def _model_lines(events):
    lines = []
    for event in events:
        if not isinstance(event, ModelLookup):
            continue
        if event.error is not None:
            lines.append("model %s%s: the registry has none (%s), so nothing was counted"
                         % (shown(event.model_id),
                            "" if event.version is None else ", version %s" % shown(event.version),
                            cut(str(event.error), 200)))
        elif event.version is None:
            lines.append("model %s: version %s, its current version (the request's version "
                         "is %r, so kestrin asked for the current one)"
                         % (shown(event.model_id), event.found_version, NO_VERSION))
        else:
            lines.append("model %s: version %s" % (shown(event.model_id), event.found_version))
    return lines


def _items_text(items):
    if items is None:
        return "items not readable"
    parts = ["%s (%s)" % (cut(name, 60), "dead zones cleared" if dead else "dead zones kept")
             for name, dead in items[:SHOWN_ITEMS]]
    if len(items) > SHOWN_ITEMS:
        parts.append("%d more" % (len(items) - SHOWN_ITEMS))
    return "items " + ", ".join(parts) if parts else "no items"


def _condition_text(condition):
    if isinstance(condition, str):
        return "condition " + cut(repr(condition), SHOWN_CONDITION)
    return "condition %s (not a text)" % shown(condition)


def explanation(events):
    """The lines of `--explain` for the notes of one evaluation."""
    lines = _model_lines(events)
    seen = _windows_of(events)
    if seen is not None:
        first, last = seen.stored
        lines.append("the database holds samples from %s to %s"
                     % (windows.format_millis(first), windows.format_millis(last)))
        lines.append("windows handed to the cleaning service (instants every %d ms):"
                     % seen.step)
        for number, (window, counts) in enumerate(zip(seen.windows, seen.per_window), 1):
            if number > SHOWN_WINDOWS:
                lines.append("  ... %d more windows" % (len(seen.windows) - SHOWN_WINDOWS))
                break
            total, inside = counts
            if total == inside:
                where = "all with stored samples" if total else "none"
            elif inside == 0:
                where = "none with stored samples"
            else:
                where = "%d with stored samples, %d outside them" % (inside, total - inside)
            lines.append("  %d: %s to %s: %d instants, %s"
                         % (number, windows.bare(window[0]), windows.bare(window[1]), total, where))
    names = ("expected count (expectedSampleNum)", "actual count (actualSampleNum)")
    for number, event in enumerate(passes(events), 1):
        what = names[number - 1] if number <= 2 else "count"
        lines.append("pass %d, %s: %s; %s" % (number, what, _condition_text(event.condition),
                                             _items_text(event.items)))
        if event.error is not None:
            lines.append("  the cleaning service refused this input, so kestrin counts 0: %s"
                         % cut(str(event.error), 300))
            continue
        excluded = event.excluded
        lines.append("  %d instants looked at; left out: %d missing value, %d dead zone, "
                     "%d condition false; counted %d"
                     % (event.instants, excluded["no_data"], excluded["dead_zone"],
                        excluded["condition"], event.count))
    if not lines:
        lines.append("kestrin asked nothing of the application (the request was refused "
                     "before it got that far)")
    return lines
