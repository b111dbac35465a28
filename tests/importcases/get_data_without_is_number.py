"""A `get_data` module with `get_data_from_database` and without `is_number`."""


def get_data_from_database(*args, **kwargs):
    raise AssertionError("never called")
