"""The evaluation service: kestrin.main wired to the application.

`load_kestrin()` imports kestrin with the application's modules (the folder
`outside/`) first on sys.path; `check_request(request)` refuses a request
the application could not use, in the terms of the request itself;
`evaluate(request)` returns the JSON text kestrin.main gives for it, read
from one database file throughout.  The command line and the HTTP service
both evaluate through here.

`Limits` bounds the work one request may ask for: its windows, its
sampling instants (one every five minutes in each window, summed over the
windows) and the comparisons of its condition.  The cost of a count grows
with the instants each window lays out, times the comparisons tested at
each, so a few dozen bytes of window text, or a condition filling the body,
could otherwise buy seconds of a worker's time.  `json_integer` reads the
whole numbers of a request's JSON text the same way on every Python
version, and `check_text` refuses text that UTF-8 cannot hold.
"""

import json
import os
import sys

from kestrin_app import OUTSIDE_MODULES, store
from kestrin_app.cleaning import conditions, explain, windows
from kestrin_app.cleaning.counting import resolve_tags
from kestrin_app.cleaning.explain import NO_VERSION
from kestrin_app.errors import (SHOWN_LENGTH, AppError, LimitError, UsageError, cut, kind, shown,
                                unencodable)

# kestrin lays out the instants of every window five minutes apart
SAMPLING_STEP_MS = 5 * 60 * 1000
# the defaults of the limits: room for every day of a month as a window of
# its own many times over, for a leap year of instants, and for conditions
# far longer than any a person writes
DEFAULT_MAX_WINDOWS = 1000
DEFAULT_MAX_INSTANTS = 366 * 24 * 12
DEFAULT_MAX_COMPARISONS = 100
# No number in a request has more digits than this (no model id or count is
# near it; Python 3.11 and later refuse to read ones of over 4300 digits,
# older versions read them slowly).
MAX_DIGITS = 400


class Limits:
    """The most windows, the most sampling instants summed over the windows,
    and the most comparisons in its condition, that one request may hold."""

    def __init__(self, windows=DEFAULT_MAX_WINDOWS, instants=DEFAULT_MAX_INSTANTS,
                 comparisons=DEFAULT_MAX_COMPARISONS):
        self.windows = windows
        self.instants = instants
        self.comparisons = comparisons


DEFAULT_LIMITS = Limits()


def json_integer(text):
    """The `parse_int` of a request's JSON text: UsageError for a number of
    more than MAX_DIGITS digits, in the same words on every version."""
    digits = len(text.lstrip("-"))
    if digits > MAX_DIGITS:
        raise UsageError("the request holds a number of %d digits, longer than any value "
                         "of a request can be" % digits)
    return int(text)


def _escaped(text):
    """`text` with every character that UTF-8 cannot hold written as \\uXXXX."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _bad_text(text, where):
    position = unencodable(text)
    return UsageError("%s is not valid Unicode text: character %d is the lone surrogate "
                      "\\u%04x, which UTF-8 cannot hold"
                      % (where, position + 1, ord(text[position])))


def check_text(request):
    """Refuse a request record that holds, in any key or value at any depth,
    a text that cannot be written as UTF-8 (the database, the answer and the
    terminal all need UTF-8)."""
    if not isinstance(request, dict):
        return
    for key, value in request.items():
        if isinstance(key, str) and unencodable(key) is not None:
            raise _bad_text(key, "the request's key %s" % json.dumps(cut(key, SHOWN_LENGTH)))
        name = cut(_escaped(key), SHOWN_LENGTH) if isinstance(key, str) else shown(key)
        if isinstance(value, str):
            if unencodable(value) is not None:
                raise _bad_text(value, "the request's %s" % name)
            continue
        # the texts inside a list or an object, without recursion: JSON may
        # nest as deeply as the parser allows
        pending = [value]
        while pending:
            item = pending.pop()
            if isinstance(item, dict):
                pending.extend(item.keys())
                pending.extend(item.values())
            elif isinstance(item, (list, tuple)):
                pending.extend(item)
            elif isinstance(item, str) and unencodable(item) is not None:
                raise _bad_text(item, "a text inside the request's %s" % name)


def _instants(spans):
    return sum(-(-(end - start) // SAMPLING_STEP_MS) for start, end in spans)


def check_limits(window_text, limits):
    """The windows of `window_text` as (start_ms, end_ms), read in full;
    LimitError when there are more of them, or more sampling instants in
    them, than `limits` allows."""
    count = window_text.count(";") + 1
    if limits.windows is not None and count > limits.windows:
        raise LimitError("the request's time holds %d windows, more than the limit of %d "
                         "windows per request" % (count, limits.windows))
    spans = windows.check_window_text(window_text)
    if limits.instants is not None:
        total = _instants(spans)
        if total > limits.instants:
            raise LimitError("the request's windows hold %d sampling instants (one every "
                             "five minutes), more than the limit of %d instants per request"
                             % (total, limits.instants))
    return spans


def outside_folder():
    """The folder holding the application's modules that kestrin imports."""
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(package, "outside")


def load_kestrin():
    """Import kestrin with the application's modules first on sys.path.

    The folder goes first so that no other module of the same generic name
    (a `config` in the current directory, say) is taken instead.  If one of
    those names is already imported from elsewhere, kestrin would be wired to
    the wrong module, so that is refused."""
    folder = outside_folder()
    for name in OUTSIDE_MODULES:
        module = sys.modules.get(name)
        if module is None:
            continue
        where = getattr(module, "__file__", None) or "(built in)"
        if os.path.dirname(os.path.abspath(where)) != folder:
            raise AppError("a module named %r is already loaded from %s, so kestrin cannot be "
                           "given the application's own" % (name, where))
    while folder in sys.path:
        sys.path.remove(folder)
    sys.path.insert(0, folder)
    try:
        import kestrin
    except ImportError as error:
        if getattr(error, "name", None) == "kestrin":
            raise AppError("the kestrin extension is not installed in this Python "
                           "(%s): install the project with pip first" % sys.executable)
        raise
    return kestrin


def _comparisons(condition):
    """How many comparisons the parsed `condition` tests at each instant."""
    count = 0
    pending = [condition.tree]
    while pending:
        node = pending.pop()
        parts = getattr(node, "parts", None)
        if parts is not None:
            pending.extend(parts)
        else:
            count += 1
    return count


def check_condition(condition, limits):
    """LimitError when the parsed `condition` has more comparisons than
    `limits` allows."""
    count = _comparisons(condition)
    if limits.comparisons is not None and count > limits.comparisons:
        raise LimitError("the request's constraints hold %d comparisons, more than the limit "
                         "of %d comparisons per request" % (count, limits.comparisons))


def check_request(request, limits=DEFAULT_LIMITS):
    """Refuse a request that the application could not use, in the terms of
    the request itself.  Windows and the loose condition are read in full:
    the cleaning service would raise CleanError for a bad one, which kestrin
    tolerates as a zero count, so the mistake would pass unseen.  A request
    over `limits` is refused with LimitError."""
    if not isinstance(request, dict):
        raise UsageError("the request must be a JSON object such as "
                         "{\"model_id\": 12, \"version\": \"1.0\"}, not %s" % kind(request))
    check_text(request)
    for key in ("model_id", "version"):
        if key not in request:
            raise UsageError("the request has no %r" % key)
    model_id = request["model_id"]
    if isinstance(model_id, bool) or not isinstance(model_id, (int, str)):
        raise UsageError("the request's model_id must be a whole number such as 12, not %s"
                         % shown(model_id))
    if not isinstance(request["version"], str):
        raise UsageError("the request's version must be a text such as \"1.0\" (or %s for the "
                         "model's current version), not %s"
                         % (json.dumps(NO_VERSION), shown(request["version"])))
    if "time" in request:
        if not isinstance(request["time"], str):
            raise UsageError("the request's time must be a window text "
                             "\"start,end;start,end\", not %s" % kind(request["time"]))
        check_limits(request["time"], limits)
    if "constraints" in request:
        if not isinstance(request["constraints"], str):
            raise UsageError("the request's constraints must be a condition text such as "
                             "\"[QF_D1_10CCS:MW.OUT]>100\", not %s" % kind(request["constraints"]))
        condition = conditions.parse(request["constraints"])
        check_condition(condition, limits)
        with store.database() as conn:
            resolve_tags(conn, condition, [])


def evaluate(request, events=None, check=True, limits=DEFAULT_LIMITS):
    """The JSON text that kestrin.main returns for `request` (checked first
    with `check_request` and `limits` when `check`), read from one database
    file throughout.  What the
    application was asked on the way (see explain) is appended to `events`
    when given, also when the evaluation fails."""
    kestrin = load_kestrin()
    with explain.watching() as seen:
        try:
            with store.database():
                if check:
                    check_request(request, limits)
                return kestrin.main(request)
        finally:
            if events is not None:
                events.extend(seen)
