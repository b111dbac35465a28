"""Stand-in for the application's `get_data` module.

`is_number` accepts a list of limit texts when every text parses as a
float, like the application's; a test can replace the decision through
`decide` (a callable taking the list) and read every call in `calls` (a
copy of the list as it arrived, and the list object itself).
"""

calls = []
decide = None


def _parses(limits):
    try:
        for text in limits:
            float(text)
    except (TypeError, ValueError):
        return False
    return True


def is_number(limits, *more, **kwargs):
    calls.append((list(limits) if isinstance(limits, list) else limits, limits, more, kwargs))
    if decide is not None:
        return decide(limits)
    return _parses(limits)


def get_data_from_database(*args, **kwargs):
    raise AssertionError("kestrin never calls get_data_from_database")


def reset():
    global decide
    del calls[:]
    decide = None
