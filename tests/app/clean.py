"""Stand-in for the application's cleaning service.

Every call is recorded in `calls` as the tuple of positional arguments (and
keywords, which kestrin never passes). What a call returns or raises is
decided by `answers`: a list consumed one entry per call, each entry either
a value to return, an exception instance to raise, or a callable that gets
the arguments and returns the value. When `answers` is empty, `default`
is used in the same way.
"""

calls = []
answers = []
default = ("items", 0, "rest")


def _answer(entry, args):
    if isinstance(entry, BaseException):
        raise entry
    if callable(entry):
        return entry(*args)
    return entry


def get_clean_data_from_exa(*args, **kwargs):
    calls.append((args, kwargs))
    entry = answers.pop(0) if answers else default
    return _answer(entry, args)


def reset():
    global default
    del calls[:]
    del answers[:]
    default = ("items", 0, "rest")
