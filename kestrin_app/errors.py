"""Exception classes of the reference application.

`CleanError` is the failure that `kestrin` tolerates from the cleaning
service: a pass that raises it (or a subclass) counts 0.  Problems that are
not about the request's cleaning input, a broken database for example, are
deliberately *not* `CleanError`s, so that they end the evaluation instead of
silently turning into a zero count.

Messages name values the way the user wrote them (JSON spellings: null,
true, a text in quotes) and never echo more than a few dozen characters of
one value: see `shown` and `kind`.  These are the one vocabulary of users'
mistakes: the command line and the HTTP service describe a value in the
same words ("a text", "a list", ...), and every message that quotes a long
text cuts it with `cut`.
"""

import math

SHOWN_LENGTH = 60


class AppError(Exception):
    """Base class of every error the reference application raises."""


class CleanError(AppError):
    """The cleaning service cannot count samples for the input it was given."""


class ConditionError(CleanError):
    """A condition text that the condition language cannot read.

    `position` is the 1-based column of the offending character (None when
    the problem is not at one place, such as a text that is not a string).
    """

    def __init__(self, message, text=None, position=None):
        CleanError.__init__(self, message)
        self.text = text
        self.position = position


class UnknownTagError(CleanError):
    """A tag name that the database does not hold."""

    def __init__(self, message, tag=None):
        CleanError.__init__(self, message)
        self.tag = tag


class WindowError(CleanError):
    """A sampling window, or a time in one, that cannot be read."""


class ItemError(CleanError):
    """An item list that is not shaped as the cleaning service expects."""


class ModelNotFoundError(AppError, LookupError):
    """The registry holds no model of that id (and version).

    A LookupError, but not a KeyError: kestrin treats KeyError specially in
    some of its steps, and an unknown model must simply end the call.
    """


class DatabaseError(AppError):
    """The database file cannot be opened, created or read."""


class UsageError(AppError):
    """Input that the application refuses before anything is evaluated."""


class LimitError(UsageError):
    """A request that asks for more work than the limits of the service (or
    the command) allow: too many windows, or too many sampling instants."""


class RetryableError(AppError):
    """A failure that passes by itself: another process is seeding the
    database, or holds it locked.  The same command succeeds when tried
    again a moment later."""


def kind(value):
    """What sort of value `value` is, in the terms of a JSON request: "null",
    "true", "a number", "a text", "a list", "an object"."""
    if value is None:
        return "null"
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a text"
    if isinstance(value, (list, tuple)):
        return "a list"
    if isinstance(value, dict):
        return "an object"
    return "a %s object" % type(value).__name__


def shown(value, limit=SHOWN_LENGTH):
    """`value` as it goes into a message: a text in quotes, cut after `limit`
    characters; a number in digits (a huge one by its size); null, true and
    false by their JSON names; anything else by its kind."""
    if value is None or value is True or value is False:
        return kind(value)
    if isinstance(value, int):
        if value.bit_length() > 3 * limit:
            # str() of a huge int is slow, and refused by newer Pythons
            return "a whole number of about %d digits" % int(value.bit_length() * 0.30103 + 1)
        text = str(value)
        if len(text) > limit:
            return "%s... (a whole number of %d digits)" % (text[:limit], len(text.lstrip("-")))
        return text
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "Infinity" if value > 0 else "-Infinity"
        return repr(value)
    if isinstance(value, str):
        if len(value) > limit:
            return "%s... (%d characters)" % (repr(value[:limit]), len(value))
        return repr(value)
    return kind(value)


def cut(text, limit, keep=None, mark="... (%d more characters)"):
    """`text` itself when it has at most `limit` characters; else its first
    `keep` characters (default `limit`) and `mark`, which may say with a %d
    how many characters are gone."""
    if len(text) <= limit:
        return text
    keep = limit if keep is None else keep
    if "%d" in mark:
        mark = mark % (len(text) - keep)
    return text[:keep] + mark


def unencodable(text):
    """The position (0-based) of the first character of `text` that cannot be
    written as UTF-8 (a lone surrogate, such as JSON's "\\ud800" or a
    command-line byte that was not UTF-8), or None when there is none."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        return error.start
    return None


def ascii_digits(text):
    """Whether `text` is one or more of the digits 0 to 9 (no other digit
    that str.isdigit would take, no sign, no blanks)."""
    return bool(text) and all("0" <= ch <= "9" for ch in text)
