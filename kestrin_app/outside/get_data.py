"""The application's data access: the limit test and raw sample reading."""

from kestrin_app.cleaning.data import is_number as _is_number
from kestrin_app.cleaning.data import read_samples


def is_number(limits):
    """Whether both texts of [lower, upper] are finite numbers."""
    return _is_number(limits)


def get_data_from_database(tag, start, end):
    """[(time text, value), ...] of `tag` from `start` to `end`."""
    return read_samples(tag, start, end)
