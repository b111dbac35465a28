"""Hostile objects for kestrin.main, built from plain plans.

A *plan* is a nest of tuples, dicts, texts and small integers that
hypothesis generates (see hostile_plans). `HostilePath(plan, app)` turns it
into a path for the harness's `Scenario` (harness.py), which installs and
calls it: a request record for kestrin.main together with stand-in
behaviours (registry, is_number, cleaning service) and the world they act
on. The objects are made here, after hypothesis has drawn the plan, so that
nothing but the scenario holds them and their reference counts can be
compared between repeated calls.

Every hostile object counts itself in `World.live` while it exists, so a
reference that kestrin keeps after a call shows up as a count that does not
go back down.

Vocabulary of a plan:

- behaviour: (effect, outcome). The effect runs first, then the outcome
  decides what the method does: ("ok",) behaves like the value it stands
  for, ("raise", kind) raises a fresh exception of that kind, ("odd", k)
  returns ODD[k], ("fresh", effect) (lookups only) returns a fresh copy of
  the value that runs `effect` when it is released.
- effect: ("none",), ("gc",) gc.collect(), ("rebind", name, variant)
  changes a name in kestrin's namespace (variant 0 removes it), ("builtin",
  name) removes it from the namespace and offers a stand-in through the
  builtins module, ("points", op) grows, shrinks, clears or reorders the
  model's pointInfo list, ("limits", op) changes the list that is_number
  was given, ("answer", op) changes the last list the service returned,
  ("garbage", effect) leaves a reference cycle whose finaliser runs
  `effect` at the next collection, ("nested",) calls kestrin.main again,
  ("handled",) raises and handles an exception of its own.
"""
import builtins
import gc
import sys
import warnings

import kestrin

# (the harness puts tests/ and tests/app on the import path first)
import harness
from harness import FakeJson, Raise
from helpers import fresh, request

# The class kestrin tolerates in its counting passes, as bound at import.
CLEAN_ERROR = vars(kestrin)["CleanError"]

# ---------------------------------------------------------------------------
# Exceptions that hostile objects raise; one class per kind, each a subclass
# of the builtin it is named after so that kestrin's handlers match them.


class HostileValueError(ValueError):
    pass


class HostileKeyError(KeyError):
    pass


class HostileCleanError(CLEAN_ERROR):
    pass


class HostileZeroDivision(ZeroDivisionError):
    pass


class HostileIndexError(IndexError):
    pass


class HostileTypeError(TypeError):
    pass


class HostileAttributeError(AttributeError):
    pass


class HostileMemoryError(MemoryError):
    pass


EXCEPTIONS = {
    "value": HostileValueError,
    "key": HostileKeyError,
    "clean": HostileCleanError,
    "zero": HostileZeroDivision,
    "index": HostileIndexError,
    "type": HostileTypeError,
    "attr": HostileAttributeError,
    "memory": HostileMemoryError,
    "stop": StopIteration,
}
EXCEPTION_KINDS = tuple(sorted(EXCEPTIONS))

# Names of kestrin's namespace that effects rebind; each has stand-ins, and
# variant 0 removes the name.
REBIND_NAMES = ("json", "CleanError", "get_clean_data_from_exa", "is_number", "PCA_Test", "datetime")
REBIND_VARIANTS = 4

# Methods that kestrin may reach on a text, a number and a mapping.
TEXT_METHODS = ("__eq__", "__bool__", "__str__", "__format__", "__add__", "__radd__", "__iadd__",
                "__len__", "__getitem__", "__iter__", "replace", "split")
NUMBER_METHODS = ("__truediv__", "__rtruediv__", "__round__", "__eq__", "__bool__", "__hash__")
SEQUENCE_METHODS = ("__iter__", "__len__", "__getitem__")

# Per call: keep growing lists finite, and keep finalisers that call main
# again from leaving more such finalisers behind without end.
MAX_MUTATIONS = 6
MAX_GARBAGE = 8
MAX_NESTED = 2


class World(object):
    """Everything a scenario's objects act on, and the means to put it back."""

    def __init__(self, app):
        self.app = app
        self.closed = False
        self.quiet = False
        self.live = 0
        self.mutations = 0
        self.garbage = 0
        self.nested = 0
        self.depth = 0
        self.point_lists = []   # (list, its contents as built)
        self.answers = []       # lists the service returned in this call
        self.limits = None      # the list of the latest is_number call
        self.tracked = []       # objects whose reference counts must not move
        self.json_touched = False
        self.nested_request = None
        self.alternatives = {}
        self._namespace = dict(vars(kestrin))
        self._builtins = {name: vars(builtins)[name] for name in REBIND_NAMES if name in vars(builtins)}
        self._gc_threshold = gc.get_threshold()
        self._gc_enabled = gc.isenabled()

    def track(self, value):
        kind = type(value)
        # shared objects (None, small numbers and texts, the empty tuple)
        # have reference counts that the rest of the process moves
        if value is None or kind in (bool, int, float, bytes) or (kind is str and len(value) <= 1) or \
                (kind is tuple and not value):
            return value
        self.tracked.append(value)
        return value

    def refcounts(self):
        return [sys.getrefcount(value) for value in self.tracked]

    # --- putting everything back ------------------------------------------

    def restore(self):
        namespace = vars(kestrin)
        for name in list(namespace):
            if name not in self._namespace:
                del namespace[name]
        namespace.update(self._namespace)
        names = vars(builtins)
        for name in REBIND_NAMES:
            if name in self._builtins:
                names[name] = self._builtins[name]
            else:
                names.pop(name, None)
        gc.set_threshold(*self._gc_threshold)
        if self._gc_enabled:
            gc.enable()
        for values, contents in self.point_lists:
            values[:] = contents
        del self.answers[:]
        self.limits = None
        self.mutations = 0
        self.garbage = 0
        self.nested = 0
        self.depth = 0
        self.json_touched = False

    # --- effects ----------------------------------------------------------

    def close(self):
        """Ends the scenario: puts everything back and disarms every effect.
        The scenario's objects hold their world and the world holds them, so
        the collector frees them at some later moment, when their release
        effects must no longer touch anything."""
        self.closed = True
        self.restore()

    def run(self, effect):
        kind = effect[0]
        if kind == "none" or self.closed or self.quiet:
            return
        if kind == "gc":
            gc.collect()
        elif kind == "rebind":
            self.rebind(effect[1], effect[2])
        elif kind == "builtin":
            name = effect[1]
            vars(kestrin).pop(name, None)
            setattr(builtins, name, self.alternatives[name][1])
            self.json_touched = self.json_touched or name == "json"
        elif kind == "points":
            self._mutate_points(effect[1])
        elif kind == "limits":
            self._mutate(self.limits, effect[1])
        elif kind == "answer":
            for answer in self.answers[-1:]:
                self._mutate(answer, effect[1])
        elif kind == "garbage":
            if self.garbage < MAX_GARBAGE:
                self.garbage += 1
                Finaliser(self, effect[1]).cycle()
        elif kind == "nested":
            self._nested()
        elif kind == "handled":
            try:
                raise HostileValueError("handled inside")
            except HostileValueError:
                pass

    def rebind(self, name, variant):
        namespace = vars(kestrin)
        self.json_touched = self.json_touched or name == "json"
        if variant == 0:
            namespace.pop(name, None)
        else:
            namespace[name] = self.alternatives[name][variant]

    def _mutate_points(self, op):
        for values, _ in self.point_lists:
            self._mutate(values, op)

    def _mutate(self, values, op):
        if not isinstance(values, list) or self.mutations >= MAX_MUTATIONS:
            return
        self.mutations += 1
        if op == "grow":
            values.append(values[0] if values else plain_point(self))
        elif op == "shrink":
            if values:
                values.pop()
        elif op == "clear":
            del values[:]
        elif op == "reverse":
            values.reverse()
        elif op == "swap":
            if values:
                values[0] = ODD[13](self)
        elif op == "extend":
            values.extend(range(64))

    def _nested(self):
        if self.depth > 0 or self.nested >= MAX_NESTED or self.nested_request is None:
            return
        self.nested += 1
        self.depth += 1
        try:
            text = kestrin.main(self.nested_request)
            if not isinstance(text, str) and not self.json_touched:
                raise AssertionError("nested main returned %r" % (text,))
        except AssertionError:
            raise
        except Exception:
            pass
        finally:
            self.depth -= 1


def plain_point(world):
    return {"PointId": "PX", "Lower": 1, "Upper": 2}


class Counted(object):
    """Mixin: counts the object in its world's `live` while it exists; its
    release runs the object's release effect, if it has one."""

    _world = None
    _release = ("none",)

    def _count(self):
        self._world.live += 1

    def __del__(self):
        world = self._world
        world.live -= 1
        try:
            world.run(self._release)
        except Exception:
            pass


class Finaliser(Counted):
    """A reference cycle whose finaliser runs an effect when the collector
    frees it, at whatever allocation triggers the collection."""

    def __init__(self, world, effect):
        self._world = world
        self._release = effect
        self._count()

    def cycle(self):
        self.me = self


# ---------------------------------------------------------------------------
# Methods made from behaviours.


def _ok(self, name, args):
    """What the method `name` does on the value the object stands for: the
    base type's method on the object itself for a subclass of str, int or
    list, the value's own method for a wrapper."""
    base = getattr(type(self), "_base", None)
    target = self if base is not None else self._value
    kind = base if base is not None else type(target)
    if name == "__bool__":
        method = getattr(kind, "__bool__", None)
        if method is not None:
            return method(target)
        return kind.__len__(target) != 0
    if name == "__radd__" and not hasattr(kind, "__radd__"):
        other = args[0]
        if isinstance(other, str) and issubclass(kind, str):
            return other + kind.__str__(target)
        return NotImplemented
    if name == "__iadd__" and not hasattr(kind, "__iadd__"):
        return NotImplemented
    method = getattr(kind, name, None)
    if method is None:
        return NotImplemented
    return method(target, *args)


def _method(name, behaviour):
    effect, outcome = behaviour

    def method(self, *args):
        world = self._world
        world.run(effect)
        kind = outcome[0]
        if kind == "raise":
            raise EXCEPTIONS[outcome[1]]("%s of a hostile %s" % (name, type(self).__name__))
        if kind == "odd" and name != "__hash__":
            # (CPython itself leaks the odd value a __hash__ returns, so
            # hashes stay integers.)
            return ODD[outcome[1]](world)
        return _ok(self, name, args)

    method.__name__ = name
    return method


def _class(bases, name, behaviours, extra=None):
    namespace = {"_base": bases[-1] if bases[-1] is not Counted else None}
    for method_name, behaviour in sorted(behaviours.items()):
        namespace[method_name] = _method(method_name, behaviour)
    if "__eq__" in namespace and "__hash__" not in namespace:
        namespace["__hash__"] = _method("__hash__", (("none",), ("ok",)))
    namespace.update(extra or {})
    return type(name, bases, namespace)


def _init_value(self, world, value, release=("none",)):
    self._world = world
    self._value = value
    self._release = release
    self._count()


def hostile_text(world, value, behaviours, subclass, release=("none",)):
    """A text that behaves like `value` except where `behaviours` say. A
    subclass of str goes through kestrin's paths for other texts; a plain
    object goes through the generic ones."""
    if subclass:
        def new(cls, world, value, release=("none",)):
            return str.__new__(cls, value)
        cls = _class((Counted, str), "HostileStr", behaviours,
                     {"__new__": new, "__init__": _init_value})
    else:
        cls = _class((Counted,), "HostileText", behaviours,
                     {"__init__": _init_value, "__getattr__": _delegate})
        if "__str__" not in behaviours:
            cls.__str__ = _method("__str__", (("none",), ("ok",)))
    return cls(world, value, release)


def _delegate(self, name):
    """A wrapper offers the other methods of its value (split, replace)."""
    if name.startswith("_"):
        raise AttributeError(name)
    return getattr(self._value, name)


def hostile_number(world, value, behaviours):
    def new(cls, world, value):
        return int.__new__(cls, value)

    cls = _class((Counted, int), "HostileInt", behaviours,
                 {"__new__": new, "__init__": lambda self, world, value: _init_value(self, world, int(value))})
    return cls(world, value)


def hostile_sequence(world, values, behaviours):
    """A list subclass: kestrin walks it through the iteration protocol."""
    def init(self, world, values):
        list.__init__(self, values)
        self._world = world
        self._count()

    cls = _class((Counted, list), "HostileList", behaviours, {"__init__": init})
    return cls(world, values)


class HostileIterable(Counted):
    """Re-iterable; each iterator yields the live contents of `source`,
    except that its __next__ at position `at` follows `behaviour`."""

    def __init__(self, world, source, at, behaviour):
        self._world = world
        self._source = source
        self._at = at
        self._behaviour = behaviour
        self._count()

    def __iter__(self):
        return HostileIterator(self._world, self._source, self._at, self._behaviour)


class HostileIterator(Counted):
    def __init__(self, world, source, at, behaviour):
        self._world = world
        self._source = source
        self._at = at
        self._behaviour = behaviour
        self._position = 0
        self._count()

    def __iter__(self):
        return self

    def __next__(self):
        position = self._position
        self._position += 1
        if position == self._at:
            effect, outcome = self._behaviour
            self._world.run(effect)
            if outcome[0] == "raise":
                raise EXCEPTIONS[outcome[1]]("__next__ of a hostile iterator")
            if outcome[0] == "odd":
                return ODD[outcome[1]](self._world)
        if position < len(self._source):
            return self._source[position]
        raise StopIteration


def generator_over(source, stop_with=None):
    for position in range(len(source) + 1):
        if position == len(source):
            break
        yield source[position]
    if stop_with is not None:
        raise EXCEPTIONS[stop_with]("generator ended badly")


class GeneratorIterable(Counted):
    def __init__(self, world, source, stop_with):
        self._world = world
        self._source = source
        self._stop_with = stop_with
        self._count()

    def __iter__(self):
        return generator_over(self._source, self._stop_with)


class HostileMapping(Counted):
    """A mapping that is not a dict: every lookup follows its key's
    behaviour; absent keys raise KeyError."""

    def __init__(self, world, store, behaviours):
        self._world = world
        self._store = store
        self._behaviours = behaviours
        self._count()

    def __getitem__(self, key):
        return _lookup(self, self._store, key, lambda: self._store[key])


def _lookup(record, store, key, ok):
    world = record._world
    behaviour = record._behaviours.get(key)
    if behaviour is None:
        return ok()
    effect, outcome = behaviour
    world.run(effect)
    kind = outcome[0]
    if kind == "raise":
        raise EXCEPTIONS[outcome[1]](key)
    if kind == "odd":
        return ODD[outcome[1]](world)
    value = ok()
    if kind == "fresh" and isinstance(value, str):
        return hostile_text(world, value, {}, True, release=outcome[1])
    return value


def hostile_dict(world, store, behaviours, missing):
    """A dict subclass with its own __getitem__ (and __missing__)."""
    def getitem(self, key):
        return _lookup(self, self, key, lambda: dict.__getitem__(self, key))

    def init(self, world, store, behaviours):
        dict.__init__(self, store)
        self._world = world
        self._behaviours = behaviours
        self._count()

    extra = {"__init__": init, "__getitem__": getitem}
    if missing is not None:
        extra["__missing__"] = _method("__missing__", missing)
    cls = type("HostileDict", (Counted, dict), extra)
    return cls(world, store, behaviours)


# ---------------------------------------------------------------------------
# Odd values: what a hostile method returns instead of the expected thing.
# Shared ones are made once per world and tracked; the others are new at
# every use.


def _shared(make):
    """An odd value made once per world (when the world is made) and then
    handed out again and again."""
    def odd(world):
        key = ("odd", make)
        if key not in world.alternatives:
            world.alternatives[key] = world.track(make(world))
        return world.alternatives[key]
    odd.shared = True
    return odd


class NonBoolTruth(Counted):
    """Its truth is not a bool."""

    def __init__(self, world):
        self._world = world
        self._count()

    def __bool__(self):
        return 2


ODD = (
    lambda world: None,
    lambda world: 0,
    lambda world: -1,
    lambda world: 2 ** 70,
    lambda world: 1.5,
    lambda world: float("nan"),
    lambda world: "",
    lambda world: "v-test",
    lambda world: "1",
    lambda world: b"x,y",
    _shared(lambda world: ("a,b", "c")),
    _shared(lambda world: ["x,y", fresh("z,w")]),
    lambda world: hostile_text(world, "a,b", {}, True),
    lambda world: hostile_text(world, "c,d", {name: (("none",), ("raise", "value")) for name in TEXT_METHODS},
                               False),
    lambda world: hostile_sequence(world, [hostile_text(world, "e,f", {}, True), "g,h"], {}),
    lambda world: HostileIterable(world, ["i,j", "k"], 1, (("none",), ("raise", "key"))),
    lambda world: generator_over(["l,m", "n"]),
    lambda world: object(),
    _shared(lambda world: hostile_number(world, 3, {"__truediv__": (("none",), ("odd", 17)),
                                                    "__rtruediv__": (("none",), ("raise", "zero"))})),
    lambda world: NonBoolTruth(world),
    lambda world: {"alarmcondition": "x=1", "PointId": "PZ", "Lower": 1, "Upper": 2},
    lambda world: NotImplemented,
)


# ---------------------------------------------------------------------------
# Stand-ins for the rebound names.


class FakeRegistry(object):
    def __init__(self, model):
        self.model = model

    def get_model_by_ID(self, model_id):
        return self.model

    def get_model_by_id_and_version(self, model_id, version):
        return self.model


class FakeDatetime(object):
    """A datetime module whose clock answers an odd value."""

    def __init__(self, world):
        self.datetime = self
        self.world = world

    def now(self):
        return ODD[12](self.world)

    def timedelta(self, days):
        return days


def _fake_dumps(value):
    return "fake-json"


def _fixed_count(*args):
    return ("items", 3, "rest")


def _refuse(*args):
    raise HostileCleanError("refused")


def _accept_all(limits):
    return True


def _clear_limits(limits):
    del limits[:]
    return True


def alternatives(world):
    model = {"pointInfo": [], "unit": "2", "alarmmodelset": {"alarmcondition": "q=1"}}
    table = {
        "json": [None, FakeJson(_fake_dumps), FakeJson(Raise(HostileValueError, "fake dumps")), object()],
        "CleanError": [None, ValueError, (CLEAN_ERROR, KeyError), 42],
        "get_clean_data_from_exa": [None, _fixed_count, _refuse, 5],
        "is_number": [None, _accept_all, _clear_limits, None],
        "PCA_Test": [None, FakeRegistry(model), FakeRegistry(None), 7],
        "datetime": [None, FakeDatetime(world), object(), None],
    }
    for values in table.values():
        for value in values:
            world.track(value)
    return table


# ---------------------------------------------------------------------------
# From a plan to a scenario.

MODEL_ID = 12
NESTED_REQUEST = request(model_id=MODEL_ID, time="a,b")
QUIET_ANSWER = ("items", 1, "rest")


def build_value(world, plan, keep=True):
    """The object of a value plan. With `keep` it is tracked: the scenario
    holds it for all its calls, so its reference count must stay put."""
    track = world.track if keep else (lambda value: value)
    tag = plan[0]
    if tag == "plain":
        value = plan[1]
        return track(fresh(value) if isinstance(value, str) else value)
    if tag in ("int", "float"):
        return plan[1]
    if tag == "sub":
        return track(hostile_text(world, plan[1], plan[2], True))
    if tag == "wrap":
        return track(hostile_text(world, plan[1], plan[2], False))
    if tag == "odd":
        return track(ODD[plan[1]](world))
    if tag == "hnum":
        return track(hostile_number(world, plan[1], plan[2]))
    if tag == "map":
        return track(build_mapping(world, plan))
    if tag == "seq":
        return track(build_sequence(world, plan))
    raise ValueError("unknown plan %r" % (plan,))


def build_mapping(world, plan):
    _, form, entries, behaviours, missing = plan
    store = {}
    for key, value in entries:
        store[key] = build_value(world, value)
    if form == "exact":
        return store
    world.track(store)
    if form == "dict":
        return hostile_dict(world, store, dict(behaviours), missing)
    return HostileMapping(world, store, dict(behaviours))


def build_sequence(world, plan):
    _, form, items, extra = plan
    source = [build_value(world, item) for item in items]
    world.track(source)
    if form == "hlist":
        values = hostile_sequence(world, source, dict(extra))
        world.point_lists.append((values, list(list.__iter__(values))))
        return values
    world.point_lists.append((source, list(source)))
    if form == "list":
        return source
    if form == "tuple":
        return tuple(source)
    if form == "iter":
        return HostileIterable(world, source, extra[0], extra[1])
    return GeneratorIterable(world, source, extra)


def build_answer(world, plan):
    """What one call of the cleaning service returns (a fresh object)."""
    form, items = plan
    if form == "odd":
        return ODD[items](world)
    values = [build_value(world, item, keep=False) for item in items]
    if form == "tuple":
        return tuple(values)
    if form in ("list", "trap"):
        world.answers.append(values)
        if form == "trap":
            # Freed by the next collection, which may come at any allocation
            # kestrin makes while it unpacks this very list.
            Finaliser(world, ("answer", "clear")).cycle()
            Finaliser(world, ("answer", "extend")).cycle()
        return values
    if form == "hlist":
        answer = hostile_sequence(world, values, {"__iter__": (("none",), ("ok",))})
        world.answers.append(answer)
        return answer
    if form == "iter":
        return HostileIterable(world, values, len(values), (("none",), ("raise", "stop")))
    return generator_over(values)


class HostilePath(harness.Path):
    """The path of a plan, for the harness's Scenario: a request for
    kestrin.main and the stand-in behaviours around it (registry,
    is_number, cleaning service), with the world they act on."""

    def __init__(self, plan, app):
        harness.Path.__init__(self, "hostile", self._setup, expect=None, invoke=self._invoke,
                              doc="A plan of hostile_plans.")
        self.plan = plan
        self.app = app
        world = self.world = World(app)
        world.alternatives.update(alternatives(world))
        for odd in ODD:
            if getattr(odd, "shared", False):
                odd(world)
        world.nested_request = world.track(dict(NESTED_REQUEST))
        self.request = build_value(world, plan["request"])
        self.model = build_value(world, plan["model"])
        self.model_id = MODEL_ID
        self._passes = 0
        self._decisions = 0

    def _setup(self, scenario):
        scenario.model(self._registry, model_id=MODEL_ID)
        scenario.serve(self._service, self._service)
        scenario.default(QUIET_ANSWER)
        scenario.decide(self._decide)
        scenario.each_call(self._start_call)
        return self.request

    def _start_call(self):
        self._passes = 0
        self._decisions = 0
        threshold = self.plan["gc"]
        if threshold is not None:
            gc.set_threshold(threshold)

    def _invoke(self, main, argument):
        self.before_call()
        try:
            return main(argument)
        finally:
            self.after_call()

    def before_call(self):
        """Runs right before each call of main, inside the caller's handler;
        a test may put something of its own here."""

    def after_call(self):
        """Runs as soon as main has returned or raised, before the harness
        looks at the outcome; a test may put something of its own here."""

    def restore(self):
        """Puts the world back after a call."""
        self.world.restore()

    # --- stand-in behaviours ----------------------------------------------

    def _registry(self, *args):
        effect, outcome = self.plan["registry"]
        self.world.run(effect)
        if outcome[0] == "raise":
            raise EXCEPTIONS[outcome[1]]("registry")
        if outcome[0] == "odd":
            return ODD[outcome[1]](self.world)
        return self.model

    def _decide(self, limits):
        behaviours = self.plan["is_number"]
        behaviour = behaviours[self._decisions % len(behaviours)]
        self._decisions += 1
        world = self.world
        world.limits = limits
        effect, outcome = behaviour
        world.run(effect)
        if outcome[0] == "raise":
            raise EXCEPTIONS[outcome[1]]("is_number")
        if outcome[0] == "odd":
            return ODD[outcome[1]](world)
        return self.app.get_data._parses(limits)

    def _service(self, *args):
        passes = self.plan["service"]
        if self._passes >= len(passes):
            return QUIET_ANSWER
        effect, answer = passes[self._passes]
        self._passes += 1
        self.world.run(effect)
        if answer[0] == "raise":
            raise EXCEPTIONS[answer[1]]("service")
        return build_answer(self.world, answer)


def with_scenario(plan, app, body):
    """body(scenario) for the harness's Scenario of `plan` (its path a
    HostilePath), which is closed afterwards.

    Every call is followed by full collections. What exists before the
    scenario (hypothesis keeps a growing record of the examples it has
    drawn) is set aside meanwhile with gc.freeze, so that the collections
    cost the same in the thousandth example as in the first; the scenario's
    own garbage is collected before that is undone. (CPython 3.6 has no
    gc.freeze.)"""
    frozen = hasattr(gc, "freeze")
    if frozen:
        gc.freeze()
    try:
        path = HostilePath(plan, app)
        scenario = harness.Scenario(kestrin, path)
        scenario.__enter__()
        try:
            return body(scenario)
        finally:
            scenario.__exit__(None, None, None)
            path.world.close()
            del scenario, path
    finally:
        gc.collect()
        if frozen:
            gc.unfreeze()


def call_once(scenario):
    """Calls main with the scenario's request while handling an exception
    of its own (the harness's Scenario.call), and puts the world back.
    Returns (outcome, detail): "text" and the JSON keys (None when json was
    touched), "other" and the name of the type main returned, or "raised"
    and (exception type, whether it is an Exception, whether it is a
    SystemError, number of kestrin.main entries). Raises AssertionError
    when the caller's handled exception was disturbed."""
    with warnings.catch_warnings():
        # The truth of NotImplemented (an odd value) is deprecated, and so,
        # on CPython 3.6, is a generator that raises StopIteration; the
        # warnings that pytest would record for them are not kestrin's.
        warnings.filterwarnings("ignore", "NotImplemented", DeprecationWarning)
        warnings.filterwarnings("ignore", "generator .* raised StopIteration", DeprecationWarning)
        return _call_once(scenario)


def _call_once(scenario):
    world = scenario.path.world
    try:
        outcome = scenario.call()
        if outcome.returned:
            if outcome.value is not None:
                plain = ("text", None if world.json_touched else outcome.value)
            else:
                plain = ("other", outcome.value_type)
        else:
            # plain data only: a type would be one more reference
            error = outcome.error
            plain = ("raised", (error.type, error.is_a(Exception), error.is_a(SystemError), len(error.lines)))
        intact = outcome.caller_intact
        del outcome
    finally:
        # Garbage the call left behind goes now, with its effects silenced:
        # a finaliser that ran here would act outside the call (a nested
        # call of main could even leave new garbage of the same kind for
        # the next call, and so on). Then everything goes back, still
        # silenced: the stand-ins' records of the call hold objects too,
        # whose release effects (a nested call of main among them) would
        # otherwise run now and leave records of their own behind.
        world.quiet = True
        try:
            gc.collect()
            scenario.path.restore()
            scenario.clear_records()
            gc.collect()
        finally:
            world.quiet = False
    if not intact:
        raise AssertionError("the caller's handled exception was disturbed")
    return plain


def check_outcome(outcome):
    """The property of one call: main gave a text (whose JSON keys, when json
    was kestrin's own, are the three keys in order) or raised an ordinary
    exception that carries one kestrin.main entry."""
    import json

    kind, detail = outcome
    if kind == "text":
        if detail is not None:
            document = json.loads(detail)
            assert list(document) == ["expectedSampleNum", "actualSampleNum", "load_coverage"], detail
        return
    assert kind == "raised", "main returned a %r, not a text" % (detail,)
    name, ordinary, system_error, entries = detail
    assert ordinary, "main raised %s, which is not an Exception" % name
    assert not system_error, "kestrin broke the C API contract: %s" % name
    assert entries == 1, "%s with %d kestrin.main entries" % (name, entries)


def check_stable(scenario, repeats):
    """Calls main `repeats` times after a warm-up call and checks that the
    scenario's objects are all released again and that the reference
    counts of the objects it keeps have not moved. Returns the outcomes."""
    world = scenario.path.world
    outcomes = [call_once(scenario)]
    gc.collect()
    live = world.live
    counts = world.refcounts()
    for _ in range(repeats):
        outcomes.append(call_once(scenario))
    gc.collect()
    assert world.live == live, "%d hostile objects outlived the calls" % (world.live - live)
    moved = [(value if isinstance(value, type) else type(value).__name__, before, after)
             for value, before, after in zip(world.tracked, counts, world.refcounts()) if before != after]
    assert not moved, "reference counts moved: %r" % (moved,)
    return outcomes
