"""Nothing that a call of main touches accumulates, on any path.

Every path of paths.py (each described in words of its own) is called
many times (KESTRIN_LEAK_CALLS, default 2000) after a warm-up, by a caller
that is itself handling an exception. Over those calls:

- every call gives the same outcome as the first, which is the one the path
  describes, and leaves the caller's handled exception as it was;
- the reference count of every object handed to main or to the stand-ins
  (the request and everything in it, the model records, the service's
  answers and counts, custom objects, the stand-in modules, functions and
  classes, kestrin's own module, namespace and main) is the same after the
  calls as before;
- the lists and records that kestrin made and handed to the stand-ins are
  referenced by nothing but the stand-ins' records once the call is over;
- the number of memory blocks the interpreter has allocated
  (sys.getallocatedblocks) has not grown by more than BLOCK_TOLERANCE, and on
  a debug interpreter the total reference count (sys.gettotalrefcount) has
  not grown by more than REFTOTAL_TOLERANCE.

The tolerances allow for the interpreter's own caches that may still settle
after the warm-up (free lists, the method cache, a dict resized once; on
3.12 and 3.13 the clock and strftime machinery behind the default window,
which grows by fits and starts over the first ten thousand calls, with or
without kestrin). They are far below the number of calls, so an object or a
reference lost on every call, or even on one call in a hundred, cannot hide
in them.

The blocks are counted while no other thread of the test process runs
(harness.quiet: the thread that pytest-xdist keeps allocates as messages come
in), less what a round without calls gains (the measurement's own values),
over up to ROUNDS rounds of calls: the first round within the tolerances
passes, as a leak shows in every round.
"""
import gc
import os
import sys

import pytest

import kestrin

import harness
import paths

WARMUP = 50
CALLS = int(os.environ.get("KESTRIN_LEAK_CALLS", "2000"))
BLOCK_TOLERANCE = 16  # per CALLS calls: less than one block per hundred calls
REFTOTAL_TOLERANCE = 16
ROUNDS = 8


def _total_refs():
    counter = getattr(sys, "gettotalrefcount", None)
    return counter() if counter is not None else 0


def test_paths_are_described():
    """Every path says what it is, in words of its own (the table itself
    refuses a name given twice); and the table was built whole."""
    assert len(paths.PATHS) > 90
    undescribed = [p.name for p in paths.PATHS if not p.doc]
    assert undescribed == [], "paths without a description: %s" % undescribed
    told = {}
    for p in paths.PATHS:
        told.setdefault(p.doc, []).append(p.name)
    alike = [names for names in told.values() if len(names) > 1]
    assert alike == [], "paths that share a description: %s" % alike


def _run_calls(scenario, first, calls):
    """`calls` calls; (the first call that differed, the first stray
    references, blocks gained, references gained in all)."""
    # twice: what the first collection frees may leave garbage of its own
    gc.collect()
    gc.collect()
    total = _total_refs()
    blocks = sys.getallocatedblocks()
    differing = stray = None
    for number in range(calls):
        outcome = scenario.call()
        if outcome != first:
            differing = (number, repr(outcome))
            break
        found = scenario.stray_references()
        if found:
            stray = (number, found)
            break
    outcome = found = None
    gc.collect()
    return differing, stray, sys.getallocatedblocks() - blocks, _total_refs() - total


@pytest.mark.parametrize("path", paths.PATHS, ids=lambda p: p.name)
def test_repeated_calls_leave_nothing_behind(path):
    with harness.Scenario(kestrin, path) as scenario:
        first = scenario.call()
        assert harness.check_outcome(path.expect, first) == []
        assert scenario.stray_references() == []
        for _ in range(WARMUP):
            scenario.call()
            scenario.stray_references()
        gc.collect()
        refcounts = scenario.refcounts()
        with harness.quiet():
            _, _, idle_blocks, idle_total = _run_calls(scenario, first, 0)
        idle_blocks, idle_total = max(idle_blocks, 0), max(idle_total, 0)
        rounds = []
        for _ in range(ROUNDS):
            with harness.quiet():
                differing, stray, grown_blocks, grown_total = _run_calls(scenario, first, CALLS)
            grown_blocks -= idle_blocks
            grown_total -= idle_total
            assert differing is None, "call %d gave %s, the first %r" % (differing[0], differing[1], first)
            assert not stray, "call %d left references to what kestrin handed over: %r" % stray
            rounds.append((grown_blocks, grown_total))
            if grown_blocks <= BLOCK_TOLERANCE and grown_total <= REFTOTAL_TOLERANCE:
                break
        changes = scenario.refcount_changes(refcounts)

    assert changes == [], "reference counts changed over the calls: %r" % (changes,)
    assert grown_blocks <= BLOCK_TOLERANCE, \
        "allocated blocks gained in each round of %d calls: %r" % (CALLS, [r[0] for r in rounds])
    assert grown_total <= REFTOTAL_TOLERANCE, \
        "references gained in all in each round of %d calls: %r" % (CALLS, [r[1] for r in rounds])
