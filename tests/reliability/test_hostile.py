"""kestrin.main against hostile objects.

The property tests draw whole scenarios (hostile_plans): request and model
records whose lookups raise or answer strange values, texts and numbers whose
methods misbehave, pointInfo lists that change while they are walked,
stand-ins that rebind kestrin's names, collect garbage or call main again,
and objects whose release runs Python code. Whatever happens, main gives a
text or raises an ordinary exception, the caller's handled exception is
still the one being handled, and nothing that the calls touched stays
referenced.

KESTRIN_HOSTILE_EXAMPLES sets the number of examples per property (default
200) for a long run.

The named cases below pin the outcome of particular hostile situations
exactly.
"""
import gc
import json
import os
import sys

import pytest
from hypothesis import HealthCheck, given, settings

import kestrin
from helpers import MODEL_ID, model, point, request

import hostile_kit as kit
import hostile_plans as plans

EXAMPLES = int(os.environ.get("KESTRIN_HOSTILE_EXAMPLES", "200"))

_checks = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much]
if hasattr(HealthCheck, "function_scoped_fixture"):
    # The app fixture is reset by each example itself (the harness's Scenario).
    _checks.append(HealthCheck.function_scoped_fixture)
HOSTILE = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=_checks)


def test_the_module_under_test_is_the_expected_build():
    """The sanitizer run names the build it means to test; make sure that
    is the one imported."""
    expected = os.environ.get("KESTRIN_EXPECT_MODULE")
    if not expected:
        pytest.skip("KESTRIN_EXPECT_MODULE is not set")
    assert os.path.realpath(kestrin.__file__) == os.path.realpath(expected)


@HOSTILE
@given(plan=plans.SCENARIO)
def test_main_survives_hostile_scenarios(app, plan):
    def body(scenario):
        for outcome in kit.check_stable(scenario, repeats=2):
            kit.check_outcome(outcome)

    kit.with_scenario(plan, app, body)


@settings(HOSTILE, max_examples=max(5, EXAMPLES // 20))
@given(plan=plans.SCENARIO)
def test_hostile_scenarios_do_not_grow_memory(app, plan):
    """Many calls of one scenario allocate no more blocks than a few calls:
    what a call takes, it gives back."""
    calls = 40
    if sys.getallocatedblocks() == 0:
        pytest.skip("the allocator does not count blocks (PYTHONMALLOC=malloc)")

    def body(scenario):
        def call():
            # The stand-ins log every call they get; those logs are the
            # test's own growth, not kestrin's.
            for log in (app.clean.calls, app.get_data.calls, app.registry.calls):
                del log[:]
            kit.call_once(scenario)

        for _ in range(5):
            call()
        # A leak shows in every round; the host's own caches (3.12 and 3.13
        # fill some for a while when the default window is formatted) settle.
        grown = None
        for _ in range(3):
            gc.collect()
            before = sys.getallocatedblocks()
            for _ in range(calls):
                call()
            gc.collect()
            grown = sys.getallocatedblocks() - before
            if grown < calls // 2:
                break
        return grown

    grown = kit.with_scenario(plan, app, body)
    # A leak of one block per call would be 40 blocks in every round; free
    # lists and caches that fill up once stay well below half of that.
    assert grown < calls // 2, "%d blocks more after %d calls, three times over" % (grown, calls)


# ---------------------------------------------------------------------------
# Named hostile situations, with their exact outcome.


def _conditions(app):
    return [args[2] for args, _ in app.clean.calls]


def _item_names(app, call):
    return [item["ItemName"] for item in app.clean.calls[call][0][0]]


class GrowingPoint(dict):
    """A point record whose PointId lookup appends another point to the
    model's pointInfo, once."""

    def __init__(self, values, target, extra):
        dict.__init__(self, values)
        self.target = target
        self.extra = extra

    def __getitem__(self, key):
        if key == "PointId" and self.extra is not None:
            self.target.append(self.extra)
            self.extra = None
        return dict.__getitem__(self, key)


def test_point_list_takes_points_appended_while_it_is_walked(app):
    points = []
    points.append(GrowingPoint(point("P1"), points, point("P2", 1, 2)))
    app.registry.models[MODEL_ID] = model(points)
    text = kestrin.main(request())
    assert json.loads(text)["expectedSampleNum"] == 0
    assert _item_names(app, 0) == ["P1", "P2"]
    assert _item_names(app, 1) == ["P1", "P2"]
    assert _conditions(app)[1] == "[P1]>0 and [P1]<50 and [P2]>1 and [P2]<2  and ([P1]>=5)"


LIMITS = {"P1": ["0", "50"], "P2": ["1", "2"], "P3": ["3", "4"], "P4": ["5", "6"]}


@pytest.mark.parametrize("change, walked, condition", [
    # is_number empties pointInfo at the first point: the walk ends there.
    ("clear", ["P1"], "[P1]>0 and [P1]<50  and ([P1]>=5)"),
    # it drops the last point: the walk stops one point early.
    ("shrink", ["P1", "P2"], "[P1]>0 and [P1]<50 and [P2]>1 and [P2]<2  and ([P1]>=5)"),
    # it appends a point: the walk reaches the new one too.
    ("grow", ["P1", "P2", "P3", "P4"],
     "[P1]>0 and [P1]<50 and [P2]>1 and [P2]<2 and [P3]>3 and [P3]<4 and [P4]>5 and [P4]<6  and ([P1]>=5)"),
    # it reverses the list: index 1 is still P2, index 2 is now P1.
    ("reverse", ["P1", "P2", "P1"],
     "[P1]>0 and [P1]<50 and [P2]>1 and [P2]<2 and [P1]>0 and [P1]<50  and ([P1]>=5)"),
])
def test_strict_walk_follows_changes_made_by_is_number(app, change, walked, condition):
    points = [point("P1"), point("P2", 1, 2), point("P3", 3, 4)]
    app.registry.models[MODEL_ID] = model(points)
    seen = []

    def decide(limits):
        seen.append(limits[:])
        if len(seen) == 1:
            if change == "clear":
                del points[:]
            elif change == "shrink":
                points.pop()
            elif change == "grow":
                points.append(point("P4", 5, 6))
            else:
                points.reverse()
        return True

    app.get_data.decide = decide
    text = kestrin.main(request())
    assert json.loads(text)["actualSampleNum"] == 0
    # the loose list was built before, from all three points
    assert _item_names(app, 0) == ["P1", "P2", "P3"]
    # the strict item list comes from the point list, not from pointInfo
    assert _item_names(app, 1) == ["P1", "P2", "P3"]
    assert seen == [LIMITS[pid] for pid in walked]
    assert _conditions(app)[1] == condition


class Trap(object):
    """Part of a reference cycle; when the collector frees it, it empties
    the list it was given and fills it with other objects."""

    def __init__(self, answer):
        self.answer = answer
        self.me = self

    def __del__(self):
        del self.answer[:]
        self.answer.extend(range(1000))


@pytest.mark.parametrize("threshold", [1, 2, 3])
def test_answer_list_emptied_by_a_finaliser_while_it_is_unpacked(app, threshold):
    """The service's answer is a list that a finaliser empties when the
    collector runs, and collections come at every few allocations. The
    items after the count are held by that list alone, so they are freed
    when it is emptied: kestrin must neither read the list's old storage
    nor keep using items that are gone. A collection that comes before the
    two items are drawn (the iterator itself is an allocation) finds the
    list refilled, exactly as Python's own unpacking would: the count is
    then item 1 of the new contents."""
    app.registry.models[MODEL_ID] = model([point("P1")])

    def service(*args):
        answer = ["items", 7] + [object() for _ in range(40)]
        gc.collect()
        Trap(answer)
        return answer

    app.clean.default = service
    old = gc.get_threshold()
    gc.set_threshold(threshold)
    try:
        texts = [kestrin.main(request()) for _ in range(30)]
    finally:
        gc.set_threshold(*old)
    for text in texts:
        document = json.loads(text)
        assert list(document) == ["expectedSampleNum", "actualSampleNum", "load_coverage"]
        assert document["expectedSampleNum"] in (7, 1)
        assert document["actualSampleNum"] in (7, 1)
        expected = document["actualSampleNum"] / document["expectedSampleNum"]
        assert document["load_coverage"] == round(expected, 2)


@pytest.mark.parametrize("name, second_pass, failure", [
    ("json", ("items", 4, "rest"), "json"),
    ("CleanError", kit.HostileCleanError("second"), "CleanError"),
    ("get_clean_data_from_exa", ("items", 4, "rest"), "get_clean_data_from_exa"),
    ("is_number", ("items", 4, "rest"), "is_number"),
    ("PCA_Test", ("items", 4, "rest"), None),
])
def test_name_removed_by_a_finaliser_during_a_call(app, name, second_pass, failure):
    """The loose condition is a fresh object that only kestrin holds; when
    kestrin lets go of it (as the strict condition is begun) its finaliser
    removes one of kestrin's names. Every later use of that name in the
    same call finds it gone."""
    saved = vars(kestrin)[name]
    armed = [True]

    class Unbinder(str):
        def __del__(self):
            # (disarmed when the test ends, whenever the object goes)
            if armed:
                vars(kestrin).pop(name, None)

    class Request(dict):
        def __getitem__(self, key):
            value = dict.__getitem__(self, key)
            return Unbinder(value) if key == "constraints" else value

    def first_pass(*args):
        # the stand-in keeps its arguments; let go of them here
        del app.clean.calls[:]
        raise kit.HostileCleanError("first")

    app.registry.models[MODEL_ID] = model([point("P1")])
    app.clean.answers.extend([first_pass, second_pass])
    try:
        if failure is None:
            text = kestrin.main(Request(request(constraints="[x]>1")))
            assert json.loads(text) == {"expectedSampleNum": 0, "actualSampleNum": 4, "load_coverage": "Inf"}
        else:
            with pytest.raises(NameError) as info:
                kestrin.main(Request(request(constraints="[x]>1")))
            assert str(info.value) == "name '%s' is not defined" % failure
        assert name not in vars(kestrin)
    finally:
        del armed[:]
        vars(kestrin)[name] = saved
