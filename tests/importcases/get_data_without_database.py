"""A `get_data` module with `is_number` and without `get_data_from_database`."""


def is_number(limits):
    return True
