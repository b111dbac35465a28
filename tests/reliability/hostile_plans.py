"""hypothesis strategies for the plans of hostile_kit.

Plans are plain data, so hypothesis can shrink a failing one to something
readable; hostile_kit builds the objects from them. Each strategy leans
towards values that behave, so that most examples get far into main before
something goes wrong.
"""
from hypothesis import strategies as st

import hostile_kit as kit

NONE = ("none",)
OK = ("ok",)


def _often(value, others, weight=3):
    """`value` about `weight` times as often as each of the others."""
    return st.one_of(*([st.just(value)] * weight + list(others)))


EXCEPTION_KIND = st.sampled_from(kit.EXCEPTION_KINDS)
ODD_INDEX = st.integers(0, len(kit.ODD) - 1)
MUTATION = st.sampled_from(("grow", "shrink", "clear", "reverse", "swap", "extend"))

_simple_effect = st.one_of(
    st.just(("gc",)),
    st.tuples(st.just("rebind"), st.sampled_from(kit.REBIND_NAMES), st.integers(0, kit.REBIND_VARIANTS - 1)),
    st.tuples(st.just("builtin"), st.sampled_from(kit.REBIND_NAMES)),
    st.tuples(st.just("points"), MUTATION),
    st.tuples(st.just("limits"), MUTATION),
    st.tuples(st.just("answer"), MUTATION),
    st.just(("nested",)),
    st.just(("handled",)),
)
EFFECT = _often(NONE, [_simple_effect, st.tuples(st.just("garbage"), _simple_effect)], weight=6)

OUTCOME = _often(OK, [
    st.tuples(st.just("raise"), EXCEPTION_KIND),
    st.tuples(st.just("odd"), ODD_INDEX),
], weight=4)
LOOKUP_OUTCOME = st.one_of(OUTCOME, st.tuples(st.just("fresh"), EFFECT))

BEHAVIOUR = st.tuples(EFFECT, OUTCOME)
LOOKUP_BEHAVIOUR = st.tuples(EFFECT, LOOKUP_OUTCOME)


def _methods(names):
    return st.dictionaries(st.sampled_from(names), BEHAVIOUR, max_size=3)


def text(candidates):
    """A text slot: one of `candidates` as it is, as a hostile subclass of
    str, as a hostile wrapper, or an odd value."""
    texts = st.sampled_from(candidates)
    return st.one_of(
        st.tuples(st.just("plain"), texts),
        st.tuples(st.just("plain"), texts),
        st.tuples(st.just("sub"), texts, _methods(kit.TEXT_METHODS)),
        st.tuples(st.just("wrap"), texts, _methods(kit.TEXT_METHODS)),
        st.tuples(st.just("odd"), ODD_INDEX),
    )


NUMBER = st.one_of(
    st.tuples(st.just("int"), st.integers(0, 300)),
    st.tuples(st.just("int"), st.integers(0, 300)),
    st.tuples(st.just("float"), st.sampled_from((0.0, 2.5, float("inf")))),
    st.tuples(st.just("hnum"), st.integers(0, 300), _methods(kit.NUMBER_METHODS)),
    st.tuples(st.just("odd"), ODD_INDEX),
)

LIMIT = st.one_of(
    st.tuples(st.just("int"), st.integers(-5, 100)),
    st.tuples(st.just("plain"), st.sampled_from((None, "", "x", "5", 2.5))),
    text(("7", "a\nb", "", "1e3")),
    st.tuples(st.just("hnum"), st.integers(0, 9), _methods(kit.NUMBER_METHODS + ("__str__",))),
)


def _entry(key, value, required):
    """(key, value) or None for an absent key: a required key is absent in
    one example of twelve, an optional one in one of three."""
    present = st.sampled_from([True] * (11 if required else 2) + [False])
    return st.tuples(present, value).map(lambda drawn: (key, drawn[1]) if drawn[0] else None)


def mapping(entries):
    """A record: an exact dict, a dict subclass or another mapping, holding
    `entries` (key, value strategy, whether the key is required), with a
    behaviour for some of its lookups."""
    keys = [key for key, _, _ in entries]
    present = st.tuples(*[_entry(key, value, required) for key, value, required in entries]).map(
        lambda pairs: tuple(pair for pair in pairs if pair is not None))
    behaviours = st.dictionaries(st.sampled_from(keys + ["time"]), LOOKUP_BEHAVIOUR, max_size=2).map(
        lambda found: tuple(sorted(found.items())))
    missing = st.one_of(st.none(), st.none(), BEHAVIOUR)
    return st.tuples(st.just("map"), st.sampled_from(("exact", "exact", "dict", "object")),
                     present, behaviours, missing)


POINT = mapping([
    ("PointId", text(("P1", "P2", "P\n3", "\u00e9t\u00e9", "\U0001f600")), True),
    ("Lower", LIMIT, True),
    ("Upper", LIMIT, True),
])


def _sequence(items):
    return st.one_of(
        st.tuples(st.just("seq"), st.just("list"), items, st.just(())),
        st.tuples(st.just("seq"), st.just("list"), items, st.just(())),
        st.tuples(st.just("seq"), st.just("tuple"), items, st.just(())),
        st.tuples(st.just("seq"), st.just("hlist"), items,
                  st.dictionaries(st.sampled_from(kit.SEQUENCE_METHODS), BEHAVIOUR, max_size=2).map(
                      lambda found: tuple(sorted(found.items())))),
        st.tuples(st.just("seq"), st.just("iter"), items, st.tuples(st.integers(0, 3), BEHAVIOUR)),
        st.tuples(st.just("seq"), st.just("gen"), items, st.one_of(st.none(), EXCEPTION_KIND)),
        st.tuples(st.just("odd"), ODD_INDEX),
    )


POINT_INFO = _sequence(st.lists(POINT, max_size=3))

ALARM_SET = st.one_of(
    mapping([("alarmcondition", text(("[P1]>=5", "A=1\nB<=2", "", "x!=y")), True)]),
    st.tuples(st.just("odd"), ODD_INDEX),
)

MODEL = mapping([
    ("pointInfo", POINT_INFO, True),
    ("unit", text(("1", "2", "01")), False),
    ("alarmmodelset", ALARM_SET, True),
])

REQUEST = mapping([
    ("model_id", st.one_of(
        st.just(("int", kit.MODEL_ID)), st.just(("int", kit.MODEL_ID)),
        st.tuples(st.just("hnum"), st.just(kit.MODEL_ID), _methods(("__eq__", "__hash__"))),
        st.tuples(st.just("odd"), ODD_INDEX),
    ), True),
    ("version", text(("v1", "v-test", "V-TEST", "v-test ")), True),
    ("time", text(("a,b", "a,b;c,d", "a,b;c,d", "", "a;b", ",", "a,b,c;", "2020-02-01 00:00:00, ")), False),
    ("constraints", st.one_of(text(("", "[x]>1")), st.just(("plain", None))), False),
])

_CONTAINER = st.sampled_from(("tuple", "tuple", "list", "list", "trap", "hlist", "iter", "gen"))
ANSWER = st.one_of(
    st.tuples(_CONTAINER, st.lists(NUMBER, min_size=2, max_size=5)),
    st.tuples(_CONTAINER, st.lists(NUMBER, min_size=2, max_size=5)),
    st.tuples(_CONTAINER, st.lists(NUMBER, max_size=2)),
    st.tuples(st.just("odd"), ODD_INDEX),
    st.tuples(st.just("raise"), st.sampled_from(("clean", "clean", "value", "key", "zero", "stop"))),
)
PASS = st.tuples(EFFECT, ANSWER)

DECISION = st.tuples(EFFECT, _often(OK, [
    st.tuples(st.just("raise"), EXCEPTION_KIND),
    st.tuples(st.just("odd"), ODD_INDEX),
]))

SCENARIO = st.fixed_dictionaries({
    "request": REQUEST,
    "model": MODEL,
    "registry": st.tuples(EFFECT, _often(OK, [
        st.tuples(st.just("raise"), EXCEPTION_KIND), st.tuples(st.just("odd"), ODD_INDEX)], weight=8)),
    "is_number": st.lists(DECISION, min_size=1, max_size=3),
    "service": st.lists(PASS, min_size=2, max_size=2),
    "gc": st.one_of(st.none(), st.none(), st.sampled_from((1, 2, 3, 7, 50))),
})
