"""Stand-in for the application's `exceptions` module."""


class CleanError(Exception):
    """The cleaning service could not count the samples."""
