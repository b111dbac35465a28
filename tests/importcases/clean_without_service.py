"""A `clean` module that lacks `get_clean_data_from_exa`."""


def get_clean_data(*args):
    raise AssertionError("never called")
