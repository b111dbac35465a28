"""The benchmark's cleaning service: fixed answers, nothing computed.

`get_clean_data_from_exa` answers the two passes of one evaluation in turn,
144 samples for the first and 120 for the second, so the coverage comes
out as 0.83. `fail_first_pass` is the service of the CleanError scenario:
it raises CleanError for the first pass and answers 120 for the second.
Both alternate between their two answers, which holds as long as every
evaluation makes both passes (every benchmark scenario does).
"""
import itertools

from exceptions import CleanError

EXPECTED = ("items", 144, "rest")
ACTUAL = ("items", 120, "rest")

_answers = itertools.cycle((EXPECTED, ACTUAL)).__next__
_fails = itertools.cycle((True, False)).__next__


def get_clean_data_from_exa(items_info, sampling_time, constraints, step):
    return _answers()


def fail_first_pass(items_info, sampling_time, constraints, step):
    if _fails():
        raise CleanError("no samples")
    return ACTUAL


def restart():
    """Puts both services back at the first pass."""
    global _answers, _fails
    _answers = itertools.cycle((EXPECTED, ACTUAL)).__next__
    _fails = itertools.cycle((True, False)).__next__
