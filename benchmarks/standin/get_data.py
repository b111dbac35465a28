"""The benchmark's `get_data`.

`is_number` does what the application's does: it accepts the list of limit
texts when both parse as finite floats. It is the one stand-in that does
real work, because its cost grows with the model like kestrin's own.
"""
import math

_isfinite = math.isfinite


def is_number(limits):
    try:
        return _isfinite(float(limits[0])) and _isfinite(float(limits[1]))
    except (TypeError, ValueError):
        return False


def get_data_from_database(*args):
    raise AssertionError("kestrin never calls get_data_from_database")
