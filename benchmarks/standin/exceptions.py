"""The benchmark's `exceptions`: the cleaning service's failure type."""


class CleanError(Exception):
    """The cleaning service could not count the samples."""
