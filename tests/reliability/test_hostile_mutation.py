"""kestrin.main while the collector's callbacks and finalisers change the
call's own containers.

Any code that runs during a call (a collection callback, a finaliser, a
lookup on a record of the caller's, the outside modules) can find the lists
and dicts that main has made so far, through gc.get_referrers and
gc.get_objects, and change them under main's feet. Plain Python doing the
same walk would then raise or give another answer; main must do the same,
or at least raise an ordinary exception with its traceback entry: never
crash, leak or leave a damaged object behind.

The named cases pin the outcome of one change each (the point list, the
limits lists, the result document, the window list, the argument itself).
The property draws whole hostile scenarios (hostile_plans) and, at every
collection (threshold 1), lets a collection callback and finalisers change
the containers the call has made, as a seeded random choice decides.

KESTRIN_MUTATION_EXAMPLES sets the number of examples of the property
(default 100).
"""
import functools
import gc
import json
import os
import random
import sys
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kestrin
from helpers import MODEL_ID, kestrin_lines, model, point, request

import hostile_kit as kit
import hostile_plans as plans

EXAMPLES = int(os.environ.get("KESTRIN_MUTATION_EXAMPLES", "100"))
if not hasattr(gc, "freeze"):
    # (3.6: without gc.freeze every search of the collector's objects walks
    # all of the test process's, many times a call)
    EXAMPLES = max(5, EXAMPLES // 4)


class Collecting(object):
    """For the length of a with block: `callback` runs at the start of
    every collection, and a collection comes at (nearly) every allocation
    of a container."""

    def __init__(self, callback):
        self.callback = callback

    def _run(self, phase, info):
        if phase == "start":
            self.callback()

    def __enter__(self):
        self.threshold = gc.get_threshold()
        gc.callbacks.append(self._run)
        gc.set_threshold(1)
        return self

    def __exit__(self, *exc_info):
        gc.set_threshold(*self.threshold)
        gc.callbacks.remove(self._run)
        return False


# ---------------------------------------------------------------------------
# Named changes


class Tag(str):
    """A PointId the collector tracks, so that gc.get_referrers finds the
    lists and records that hold it."""


def _change_points(change, other):
    """The changes made to main's own point list, once, when a collection
    callback finds it; `other` is an object of the test's."""
    def shrink(points):
        # the change of the original report: the walk must stop at the
        # new end, and take the new last entry
        del points[5:]
        points.append(other)

    def clear(points):
        del points[:]

    def extend(points):
        points.extend([other] * 40)

    def replace(points):
        points[:] = [other, other, other]

    return {"shrink": shrink, "clear": clear, "extend": extend, "replace": replace}[change]


@pytest.mark.parametrize("change", ["shrink", "clear", "extend", "replace"])
def test_point_list_changed_while_the_item_lists_are_made(app, change):
    """Main's list of point ids, found through the ids it holds and changed
    at a collection while item records are made for it. Each item list
    holds one record per entry the list has while it is walked, as a
    Python loop over it gives: the strict one, made after the change, the
    changed entries; the loose one the original entries up to the record
    at which the collection came (wherever a free list ran out, or, from
    3.12 on, where collections wait for Python code, after the walk), the
    changed ones from there on."""
    tag = Tag("P1")
    other = object()
    app.registry.models[MODEL_ID] = model([point(tag, 0, 1)] * 100, alarm="A")
    app.clean.default = (0, 1, 0)
    changed = []
    apply = _change_points(change, other)

    def find_points():
        if changed:
            return
        for holder in gc.get_referrers(tag):
            if type(holder) is list and len(holder) == 100 and all(entry is tag for entry in holder):
                apply(holder)
                changed.append(list(holder))

    with Collecting(find_points):
        text = kestrin.main(request(time="a,b"))
    assert changed, "no collection found the point list"
    document = json.loads(text)
    assert list(document) == ["expectedSampleNum", "actualSampleNum", "load_coverage"]
    loose, strict = [[item["ItemName"] for item in args[0]] for args, _ in app.clean.calls]
    after = changed[0]
    assert _same_entries(strict, after)
    original = [tag] * 100
    # (the last: the change came after the walk)
    walks = [original[:k] + after[k:] for k in range(len(original) + 1)] + [original]
    assert any(_same_entries(loose, walk) for walk in walks), loose
    for args, _ in app.clean.calls:
        for item in args[0]:
            assert list(item) == ["ItemName", "ClearDeadZone"]


def _same_entries(a, b):
    return len(a) == len(b) and all(x is y for x, y in zip(a, b))


LOWER = "lower-limit"
UPPER = "upper-limit"


@pytest.mark.parametrize("change, error, line", [
    # emptied: limits[0] is out of range
    ("clear", IndexError, 59),
    # one element left: limits[1] is out of range
    ("shrink", IndexError, 60),
    # an element that is no text: the concatenation's TypeError
    ("number", TypeError, 59),
])
def test_limits_list_changed_while_is_number_runs(app, change, error, line):
    """The limits list, found through the limit texts it holds while
    is_number runs, and changed: the range clause reads its elements again
    afterwards, and fails where Python's indexing or concatenation fails."""
    app.registry.models[MODEL_ID] = model([point("P1", LOWER, UPPER)])
    seen = []

    def change_limits():
        for holder in gc.get_referrers(LOWER):
            if type(holder) is list and len(holder) == 2 and holder[0] is LOWER:
                seen.append(holder)
                if change == "clear":
                    del holder[:]
                elif change == "shrink":
                    del holder[1:]
                else:
                    holder[0] = 5

    def decide(limits):
        gc.collect()
        return True

    app.get_data.decide = decide
    with Collecting(change_limits):
        with pytest.raises(error) as info:
            kestrin.main(request(time="a,b"))
    assert seen, "no collection found the limits list"
    assert kestrin_lines(info.value) == [line]
    if error is IndexError:
        assert str(info.value) == "list index out of range"


class Count(int):
    """A count the collector tracks, and so the result document that holds it."""


def test_result_document_emptied_between_the_passes(app):
    """The result document, found through the first count it holds and
    emptied once: the keys inserted after that are all it has."""
    count = Count(4)
    app.registry.models[MODEL_ID] = model([point()])
    app.clean.answers.extend([("items", count, "rest"), ("items", 2, "rest")])
    emptied = []

    def empty_result():
        if emptied:
            return
        for holder in gc.get_referrers(count):
            if type(holder) is dict and holder.get("expectedSampleNum") is count:
                holder.clear()
                emptied.append(True)

    def decide(limits):
        gc.collect()
        return True

    app.get_data.decide = decide
    with Collecting(empty_result):
        text = kestrin.main(request(time="a,b"))
    assert emptied
    assert json.loads(text) == {"actualSampleNum": 2, "load_coverage": 0.5}
    assert list(json.loads(text)) == ["actualSampleNum", "load_coverage"]


def test_window_list_changed_by_the_first_pass(app):
    """The window list, found among the collector's objects and changed at
    a collection during the first pass: the second pass gets the same list,
    as it now is."""
    app.registry.models[MODEL_ID] = model([point()])
    junk = object()
    changed = []
    # a list left by an earlier test in this process may look the same:
    # only lists made during the call are main's (held, so no id is reused)
    earlier = gc.get_objects()
    known = frozenset(map(id, earlier))

    def change_windows():
        if changed:
            return
        for holder in gc.get_objects():
            if id(holder) in known:
                continue
            if type(holder) is list and len(holder) == 1 and type(holder[0]) is dict \
                    and holder[0].get("StartingTime") == "a" and holder[0].get("TerminalTime") == "b":
                holder.append(junk)
                del holder[0]
                changed.append(holder)

    def first_pass(items, windows, condition, step):
        gc.collect()
        return ("items", 3, "rest")

    app.clean.answers.append(first_pass)
    app.clean.default = ("items", 6, "rest")
    with Collecting(change_windows):
        text = kestrin.main(request(time="a,b"))
    assert changed
    assert json.loads(text) == {"expectedSampleNum": 3, "actualSampleNum": 6, "load_coverage": 2.0}
    first, second = [args[1] for args, _ in app.clean.calls]
    assert first is second is changed[0]
    assert second == [junk]


def test_argument_let_go_by_its_holder_during_the_call(app):
    """main's argument, held only by a partial whose arguments are replaced
    while main runs: main keeps reading the record it was given, as a
    Python function's parameter would."""
    app.registry.models[MODEL_ID] = model([point()])
    call = functools.partial(kestrin.main, request(time="x,y", constraints="[c]>1"))
    replaced = []

    def registry(model_id, version):
        call.__setstate__((kestrin.main, ({"model_id": 99},), None, None))
        gc.collect()
        replaced.append(True)
        return model([point()])

    app.registry.models[MODEL_ID] = registry
    text = call()
    assert replaced
    assert json.loads(text)["expectedSampleNum"] == 0
    (first_args, _), _ = app.clean.calls
    assert first_args[1] == [{"StartingTime": "x", "TerminalTime": "y"}]
    assert first_args[2] == "[c]>1"


# ---------------------------------------------------------------------------
# The property: seeded changes at every collection


class Mutator(object):
    """At collections during a call (the callback) and when its finalisers
    are freed, changes lists and dicts that the call has made: those that
    hold the scenario's own texts and numbers (gc.get_referrers), and any
    other new ones among the collector's objects (gc.get_objects). A seeded
    random choice decides when to act, what to change and how.

    A container is the call's when it did not exist as the call began (its
    id is not in the snapshot taken then) and is not one of the kit's own
    objects' attribute dicts. Acts only while the scenario's world is
    neither quiet nor closed; changes something at most MAX_ACTIONS times a
    call, and looks at most MAX_ATTEMPTS times."""

    MAX_ACTIONS = 8
    MAX_ATTEMPTS = 64
    MAX_FINALISERS = 4

    def __init__(self, seed, world, targets):
        self.seed = seed
        self.world = world
        self.targets = [target for target in targets if gc.is_tracked(target) or type(target) is str]
        self.random = random.Random(seed)
        self.before = frozenset()
        self.actions = 0
        self.attempts = 0
        self.finalisers = 0
        self.busy = False
        self.armed = False
        self.caller = None
        self.pool = []

    # --- a call -----------------------------------------------------------

    def arm(self):
        """Called right before main: from here on the callback acts."""
        self.random = random.Random(self.seed)
        self.actions = 0
        self.attempts = 0
        self.finalisers = 0
        self.before = frozenset(id(value) for value in gc.get_objects())
        self.caller = sys._getframe(1)
        self.armed = True
        for _ in range(self.random.randint(0, 2)):
            self._finaliser()

    def disarm(self):
        self.armed = False
        self.caller = None
        self.before = frozenset()
        del self.pool[:]

    def on_collection(self, phase, info):
        if phase != "start" or self.random.random() < 0.5:
            return
        self.act()

    def act(self):
        if not self.armed or self.busy or self.world.quiet or self.world.closed:
            return
        if _in_the_library(self.caller):
            return
        if self.actions >= self.MAX_ACTIONS or self.attempts >= self.MAX_ATTEMPTS:
            return
        self.busy = True
        try:
            self.attempts += 1
            found = self._containers()
            if not found:
                return
            self.actions += 1
            for holder in self.random.sample(found, min(len(found), self.random.randint(1, 3))):
                self._change(holder)
        finally:
            self.busy = False

    # --- finding ----------------------------------------------------------

    def _ours(self, holder):
        if type(holder) not in (list, dict) or id(holder) in self.before:
            return False
        if holder is warnings.filters or holder is self.pool:
            return False
        # the attribute dicts of the kit's objects (which count themselves
        # in their world) are the test's, not the call's
        if type(holder) is dict and any(type(key) is str and key.startswith("_") for key in holder):
            return False
        return True

    def _containers(self):
        if self.random.random() < 0.5 and self.targets:
            target = self.random.choice(self.targets)
            candidates = gc.get_referrers(target)
        else:
            candidates = gc.get_objects()
        found = [holder for holder in candidates if self._ours(holder)]
        # A dict of texts and numbers only is not tracked by the collector
        # (an item record, a window record): it is reached through the list
        # or dict that holds it.
        inner = []
        for holder in found:
            values = holder if type(holder) is list else list(holder.values())
            inner.extend(value for value in values if self._ours(value) and not gc.is_tracked(value))
        return found + inner

    # --- changing ---------------------------------------------------------

    def _value(self):
        kind = self.random.randrange(7)
        if kind == 0:
            return None
        if kind == 1:
            return self.random.randrange(-2, 300)
        if kind == 2:
            return self.random.choice(("", "P1", "x,y", "[P9]>1"))
        if kind == 3 and self.targets:
            return self.random.choice(self.targets)
        if kind == 4:
            value = point("PM", 1, 2)
            self.pool.append(value)
            return value
        if kind == 5:
            return [self.random.randrange(3)]
        return object()

    def _change(self, holder):
        op = self.random.randrange(5)
        if type(holder) is list:
            if op == 0:
                del holder[:]
            elif op == 1:
                del holder[len(holder) // 2:]
            elif op == 2:
                holder.extend(self._value() for _ in range(self.random.randint(1, 4)))
            elif op == 3 and holder:
                holder[self.random.randrange(len(holder))] = self._value()
            else:
                holder.reverse()
            return
        keys = list(holder)
        if op == 0:
            holder.clear()
        elif op == 1 and keys:
            holder.pop(self.random.choice(keys), None)
        elif op == 2:
            holder[self.random.choice(("PointId", "Lower", "ItemName", "StartingTime", "extra", 7))] = self._value()
        elif op == 3 and keys:
            holder[self.random.choice(keys)] = self._value()
        else:
            self._finaliser()

    def _finaliser(self):
        if self.finalisers < self.MAX_FINALISERS:
            self.finalisers += 1
            Changing(self).cycle()


STDLIB = os.path.dirname(os.path.abspath(os.__file__))


# The kit's own making of a class for a hostile object: type() holds the
# list that the new class's mro() gave while it copies it.
KIT_MAKING_CLASSES = (kit._class.__code__,)


def _in_the_library(caller):
    """Whether code of the host's standard library is running inside the
    call of main that `caller` (a frame) made (json.dumps, the warnings
    machinery), or the host's type() for the kit: its own lists and dicts
    are not the call's, and the host's C code holds some of them borrowed
    (the json encoder its list of a dict's items, type() the new class's
    mro list, for two), which is not kestrin's to answer for."""
    frame = sys._getframe(2)
    while frame is not None and frame is not caller:
        code = frame.f_code
        if code.co_filename.startswith(STDLIB) or code in KIT_MAKING_CLASSES:
            return True
        frame = frame.f_back
    return False


class Changing(object):
    """A reference cycle whose finaliser changes the call's containers
    when the collector frees it."""

    # (attributes of names in "_", which the mutator leaves alone)
    def __init__(self, mutator):
        self._mutator = mutator

    def cycle(self):
        self._me = self

    def __del__(self):
        try:
            self._mutator.act()
        except Exception:
            pass


def _targets(scenario):
    """The scenario's own keys, tags and limits: every value of its request
    and model records, their point records included."""
    found = []

    def walk(value, depth):
        if depth > 4:
            return
        found.append(value)
        # read through the base types' own methods: the hostile subclasses'
        # would run their behaviours
        if isinstance(value, dict):
            for key, item in list(dict.items(value)):
                found.append(key)
                walk(item, depth + 1)
        elif isinstance(value, list):
            for item in list(list.__iter__(value)):
                walk(item, depth + 1)
        elif isinstance(value, tuple):
            for item in list(tuple.__iter__(value)):
                walk(item, depth + 1)

    walk(scenario.path.request, 0)
    walk(scenario.path.model, 0)
    return [value for value in found if value is not None and type(value) not in (bool, int, float)]


def _arm_around_calls(scenario, mutator):
    """Arms the mutator right before each call of main that the kit makes,
    and disarms it as soon as the call is over, so that it never touches
    the test's own values nor the harness's."""
    scenario.path.before_call = mutator.arm
    scenario.path.after_call = mutator.disarm


_checks = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much]
if hasattr(HealthCheck, "function_scoped_fixture"):
    # the app fixture is reset by each example itself (the harness's Scenario)
    _checks.append(HealthCheck.function_scoped_fixture)
MUTATING = settings(max_examples=EXAMPLES, deadline=None, derandomize=True, suppress_health_check=_checks)


@MUTATING
@given(plan=plans.SCENARIO, seed=st.integers(0, 2 ** 32 - 1))
def test_main_survives_changes_to_its_own_containers(app, plan, seed):
    """Whatever the callback and the finalisers change, each call gives a
    text or raises an ordinary exception with one kestrin.main entry, the
    caller's handled exception stays, and the calls leave nothing behind."""
    plan = dict(plan, gc=1)

    def body(scenario):
        mutator = Mutator(seed, scenario.path.world, _targets(scenario))
        _arm_around_calls(scenario, mutator)
        gc.callbacks.append(mutator.on_collection)
        try:
            outcomes = kit.check_stable(scenario, repeats=2)
        finally:
            gc.callbacks.remove(mutator.on_collection)
            mutator.disarm()
        for outcome in outcomes:
            kit.check_outcome(outcome)

    kit.with_scenario(plan, app, body)


def test_the_property_changes_containers_of_the_call(app):
    """The property's mutator does reach the call's containers: over a few
    seeds on a plain scenario, it changes lists and dicts that main made."""
    plan = {
        "request": ("map", "exact", (("model_id", ("int", kit.MODEL_ID)), ("version", ("plain", "v1")),
                                     ("time", ("plain", "a,b;c,d"))), (), None),
        "model": ("map", "exact", (
            ("pointInfo", ("seq", "list", [("map", "exact", (("PointId", ("sub", "P1", {})),
                                                             ("Lower", ("int", 0)), ("Upper", ("int", 50))),
                                            (), None)] * 3, ())),
            ("unit", ("plain", "1")),
            ("alarmmodelset", ("map", "exact", (("alarmcondition", ("plain", "[P1]>=5")),), (), None)),
        ), (), None),
        "registry": (("none",), ("ok",)),
        "is_number": [(("none",), ("ok",))],
        "service": [(("none",), ("list", [("int", 1), ("int", 4)])), (("none",), ("tuple", [("int", 1), ("int", 2)]))],
        "gc": 1,
    }
    changed = []

    def body(scenario):
        for seed in range(8):
            mutator = Mutator(seed, scenario.path.world, _targets(scenario))
            original = mutator._change

            def change(holder, original=original):
                changed.append(type(holder).__name__)
                original(holder)

            mutator._change = change
            _arm_around_calls(scenario, mutator)
            gc.callbacks.append(mutator.on_collection)
            try:
                kit.check_outcome(kit.call_once(scenario))
            finally:
                gc.callbacks.remove(mutator.on_collection)
                mutator.disarm()

    kit.with_scenario(plan, app, body)
    assert "list" in changed and "dict" in changed, changed
