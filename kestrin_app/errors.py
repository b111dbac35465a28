"""Exception classes of the reference application.

`CleanError` is the failure that `kestrin` tolerates from the cleaning
service: a pass that raises it (or a subclass) counts 0.  Problems that are
not about the request's cleaning input, a broken database for example, are
deliberately *not* `CleanError`s, so that they end the evaluation instead of
silently turning into a zero count.
"""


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
