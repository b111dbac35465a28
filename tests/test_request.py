"""Reading the request record, choosing the model registry operation and
building the point list and the two item lists.

The item lists are observed where they leave kestrin: the first call of the
cleaning service gets the loose list, the second one the strict list.
"""
import operator

import pytest

import kestrin
from helpers import (
    MODEL_ID, BadBool, Boom, Draws, DrawnFrom, EqObject, EqStr, Falsy, Iterates, LookupMissing, Recorder,
    Recording, Truthy, WatchedRecord, WithDefaults, fails, fresh, host_error, model, point, raising_eq,
    recorded, request, yielding,
)

BY_ID = "get_model_by_ID"
BY_VERSION = "get_model_by_id_and_version"


def item_lists(app):
    """(loose item list, strict item list) as handed to the cleaning service."""
    assert len(app.clean.calls) == 2
    return app.clean.calls[0][0][0], app.clean.calls[1][0][0]


# ---------------------------------------------------------------------------
# version rule and registry call


@pytest.mark.parametrize(
    "version, operation",
    [
        (fresh("v-test"), BY_ID),
        ("V-test", BY_VERSION),
        ("v-Test", BY_VERSION),
        ("V-TEST", BY_VERSION),
        ("v-test ", BY_VERSION),
        (" v-test", BY_VERSION),
        ("v-test\n", BY_VERSION),
        ("v_test", BY_VERSION),
        ("vtest", BY_VERSION),
        ("v-tes", BY_VERSION),
        ("", BY_VERSION),
        (None, BY_VERSION),
        (b"v-test", BY_VERSION),
        (0, BY_VERSION),
        (("v-test",), BY_VERSION),
    ],
)
def test_version_chooses_exactly_one_registry_operation(app, version, operation):
    app.registry.models[MODEL_ID] = model([point("P1")])
    kestrin.main(request(version=version))
    assert len(app.registry.calls) == 1
    name, args, kwargs = app.registry.calls[0]
    assert name == operation
    assert kwargs == {}
    if operation == BY_ID:
        assert len(args) == 1
    else:
        assert len(args) == 2
        assert args[1] is version
    assert args[0] == MODEL_ID and type(args[0]) is int


@pytest.mark.parametrize(
    "make, operation",
    [
        (lambda: EqStr("v-test", False), BY_VERSION),
        (lambda: EqStr("v-test", 0), BY_VERSION),
        (lambda: EqStr("other", True), BY_ID),
        (lambda: EqStr("other", [1]), BY_ID),
        (lambda: EqStr("other", Truthy()), BY_ID),
        (lambda: EqStr("v-test", Falsy()), BY_VERSION),
        # NotImplemented hands the question to str's own equality, which
        # compares the characters of the subclass instance
        (lambda: EqStr("v-test", NotImplemented), BY_ID),
        (lambda: EqStr("other", NotImplemented), BY_VERSION),
        (lambda: EqObject(True), BY_ID),
        (lambda: EqObject("yes"), BY_ID),
        (lambda: EqObject(False), BY_VERSION),
        (lambda: EqObject(None), BY_VERSION),
        (lambda: EqObject(NotImplemented), BY_VERSION),
    ],
)
def test_version_equality_goes_through_the_version_object(app, make, operation):
    version = make()
    app.registry.models[MODEL_ID] = model([point("P1")])
    kestrin.main(request(version=version))
    # the version is the left operand: its own __eq__ sees "v-test" first
    assert len(version.seen) == 1
    assert version.seen[0] == "v-test" and type(version.seen[0]) is str
    assert [call[0] for call in app.registry.calls] == [operation]
    args = app.registry.calls[0][1]
    assert args[0] == MODEL_ID
    if operation == BY_VERSION:
        assert args[1] is version
    else:
        assert len(args) == 1


@pytest.mark.parametrize(
    "version, exc_type",
    [
        (raising_eq(Boom("eq")), Boom),
        (raising_eq(KeyError("eq")), KeyError),
        (EqObject(BadBool()), Boom),
    ],
)
def test_failing_version_comparison_ends_the_call(app, version, exc_type):
    app.registry.models[MODEL_ID] = model([point("P1")])
    fails(exc_type, 25, request(version=version))
    assert app.registry.calls == []
    assert app.clean.calls == []


@pytest.mark.parametrize(
    "model_id",
    [object(), 10 ** 30, fresh("12x"), 12.0, -1, (1, 2)],
)
@pytest.mark.parametrize("version", [fresh("v-test"), object(), fresh("v2")])
def test_model_id_and_version_reach_the_registry_as_found(app, model_id, version):
    app.registry.models[model_id] = model([point("P1")])
    kestrin.main({"model_id": model_id, "version": version, "time": "a,b"})
    [(name, args, kwargs)] = app.registry.calls
    assert kwargs == {}
    assert args[0] is model_id
    if version == "v-test":
        assert name == BY_ID and len(args) == 1
    else:
        assert name == BY_VERSION and len(args) == 2
        assert args[1] is version


@pytest.mark.parametrize(
    "argument, exc_type, line, key",
    [
        ({}, KeyError, 23, "model_id"),
        ({"version": "v-test", "time": "a,b"}, KeyError, 23, "model_id"),
        ({"model_id": MODEL_ID}, KeyError, 24, "version"),
        ({"model_id": MODEL_ID, "time": "a,b", "constraints": "x"}, KeyError, 24, "version"),
        (None, TypeError, 23, None),
        (5, TypeError, 23, None),
        ([MODEL_ID, "v1"], TypeError, 23, None),
        (Recorder({}, missing=LookupMissing), LookupMissing, 23, "model_id"),
        (Recorder({"model_id": MODEL_ID}, missing=LookupMissing), LookupMissing, 24, "version"),
    ],
)
def test_request_without_identity_fails_before_the_registry(app, argument, exc_type, line, key):
    app.registry.models[MODEL_ID] = model([point("P1")])
    exc = fails(exc_type, line, argument)
    if key is not None:
        assert exc.args == (key,)
    if exc_type is TypeError:
        assert str(exc) == str(host_error(lambda: argument["model_id"]))
    assert app.registry.calls == []
    assert app.clean.calls == []


@pytest.mark.parametrize(
    "data, expected_reads",
    [
        (
            {"model_id": MODEL_ID, "version": "v1", "time": "a,b", "constraints": "c", "extra": 1},
            ["model_id", "version", "time", "constraints"],
        ),
        (
            {"model_id": MODEL_ID, "version": "v-test", "time": "a,b;c,d", "constraints": None},
            ["model_id", "version", "time", "constraints"],
        ),
        # time and constraints absent: each is still asked for exactly once
        ({"model_id": MODEL_ID, "version": "v1", "other": "x"}, ["model_id", "version", "time", "constraints"]),
    ],
)
def test_request_keys_are_each_read_once_in_order(app, data, expected_reads):
    app.registry.models[MODEL_ID] = model([point("P1")])
    argument = Recorder(data)
    assert isinstance(kestrin.main(argument), str)
    assert argument.log == expected_reads


def test_request_of_a_dict_subclass_uses_its_own_lookup(app):
    app.registry.models[MODEL_ID] = model([point("P1")])
    argument = WithDefaults({"model_id": MODEL_ID}, {"version": "v-test", "time": "s,e"})
    kestrin.main(argument)
    assert argument.missing == ["version", "time", "constraints"]
    assert [call[0] for call in app.registry.calls] == [BY_ID]
    windows = app.clean.calls[0][0][1]
    assert windows == [{"StartingTime": "s", "TerminalTime": "e"}]
    assert app.clean.calls[0][0][2] == "[QF_D1_10CCS:MW.OUT]>100"


# ---------------------------------------------------------------------------
# reaching the registry


class Namespace(object):
    pass


@pytest.mark.parametrize("version, line", [("v-test", 26), ("v1", 28)])
def test_registry_exception_passes_unchanged(app, version, line):
    error = Boom("no such model")
    app.registry.models[MODEL_ID] = error
    exc = fails(Boom, line, request(version=version))
    assert exc is error
    assert app.clean.calls == []


@pytest.mark.parametrize("version, line, present", [("v-test", 26, BY_VERSION), ("v1", 28, BY_ID)])
def test_registry_without_the_operation_raises_attribute_error(app, monkeypatch, version, line, present):
    registry = Namespace()
    setattr(registry, present, lambda *args: model([point("P1")]))
    monkeypatch.setattr(kestrin, "PCA_Test", registry)
    fails(AttributeError, line, request(version=version))
    assert app.clean.calls == []


@pytest.mark.parametrize("version, line", [("v-test", 26), ("v1", 28)])
def test_registry_name_missing_raises_name_error(app, monkeypatch, version, line):
    monkeypatch.delattr(kestrin, "PCA_Test")
    exc = fails(NameError, line, request(version=version))
    assert str(exc) == "name 'PCA_Test' is not defined"
    assert app.registry.calls == []


# ---------------------------------------------------------------------------
# model record and point records


@pytest.mark.parametrize(
    "make, exc_type, args",
    [
        (lambda: None, TypeError, lambda: operator.getitem(None, "pointInfo")),
        (lambda: 5, TypeError, lambda: operator.getitem(5, "pointInfo")),
        (lambda: {"unit": "1"}, KeyError, ("pointInfo",)),
        (lambda: Recorder({"unit": "1"}, missing=LookupMissing), LookupMissing, ("pointInfo",)),
        (lambda: model(5), TypeError, lambda: iter(5)),
        (lambda: dict(model(), pointInfo=None), TypeError, lambda: iter(None)),
        (lambda: model([point("P1"), {"Lower": 0, "Upper": 1}]), KeyError, ("PointId",)),
        (lambda: model([point("P1"), None]), TypeError, lambda: operator.getitem(None, "PointId")),
        (lambda: model([point("P1"), Recorder({}, missing=LookupMissing)]), LookupMissing, ("PointId",)),
        (lambda: model(Iterates([point("P1")], Boom("iterator broke"))), Boom, ("iterator broke",)),
    ],
)
def test_bad_model_record_fails_while_building_the_point_list(app, make, exc_type, args):
    """`args` are the exception's arguments, or the host operation whose
    exception kestrin's must match."""
    app.registry.models[MODEL_ID] = make()
    exc = fails(exc_type, 30, request())
    if callable(args):
        args = host_error(args).args
    assert exc.args == args
    assert app.clean.calls == []


@pytest.mark.parametrize(
    "data, constraints, expected_reads",
    [
        (model([point("P1")]), "c", ["pointInfo", "pointInfo", "alarmmodelset"]),
        # without constraints in the request the unit is read between the two
        # reads of pointInfo
        (model([point("P1")]), None, ["pointInfo", "unit", "pointInfo", "alarmmodelset"]),
        (model([]), None, ["pointInfo", "unit", "pointInfo", "alarmmodelset"]),
    ],
)
def test_model_record_keys_read_in_order(app, data, constraints, expected_reads):
    record = Recorder(data)
    app.registry.models[MODEL_ID] = record
    argument = request()
    if constraints is not None:
        argument["constraints"] = constraints
    kestrin.main(argument)
    assert record.log == expected_reads


class SwappedPoints(dict):
    """A dict subclass whose __getitem__ answers pointInfo itself."""

    def __getitem__(self, key):
        if key == "pointInfo":
            return [point("Q9")]
        return dict.__getitem__(self, key)


class MissingPoints(dict):
    def __missing__(self, key):
        if key == "pointInfo":
            return [point("M1"), point("M2")]
        raise KeyError(key)


@pytest.mark.parametrize(
    "record, expected",
    [
        (SwappedPoints(model([point("P1"), point("P2")])), ["Q9"]),
        (MissingPoints({"unit": "1", "alarmmodelset": {"alarmcondition": "A=1"}}), ["M1", "M2"]),
    ],
)
def test_model_record_of_a_dict_subclass_uses_its_own_lookup(app, record, expected):
    app.registry.models[MODEL_ID] = record
    kestrin.main(request())
    loose, strict = item_lists(app)
    assert [r["ItemName"] for r in loose] == expected
    assert [r["ItemName"] for r in strict] == expected


# ---------------------------------------------------------------------------
# point list and item lists


def check_item_lists(app, ids):
    loose, strict = item_lists(app)
    assert loose is not strict
    for items, flag in ((loose, "false"), (strict, "true")):
        assert type(items) is list
        assert len(items) == len(ids)
        for record, pid in zip(items, ids):
            assert type(record) is dict
            assert list(record) == ["ItemName", "ClearDeadZone"]
            assert record["ItemName"] is pid
            assert record["ClearDeadZone"] == flag
            assert type(record["ClearDeadZone"]) is str
    # every record is a record of its own
    assert len(set(map(id, loose + strict))) == 2 * len(ids)


PA, PB, PC = fresh("PA1"), fresh("PB2"), fresh("PC3")


@pytest.mark.parametrize(
    "ids",
    [
        [],
        [PA],
        [PA, PB, PC],
        [PC, PA, PB],
        [PA, PB, PA],
        [PA, PA, PA],
        [7, None, (1, 2), 2.5, PA],
        [b"bytes", PB],
    ],
    ids=["empty", "one", "three", "reordered", "duplicate", "triplicate", "not-text", "bytes"],
)
@pytest.mark.parametrize("container", [list, tuple])
def test_item_lists_follow_the_point_records(app, ids, container):
    # no limits are accepted, so PointId is only taken into the lists
    app.get_data.decide = lambda limits: False
    app.registry.models[MODEL_ID] = model(container(point(pid) for pid in ids))
    kestrin.main(request())
    check_item_lists(app, ids)
    assert len(app.get_data.calls) == len(ids)


def test_loose_list_is_left_as_handed_over(app):
    app.registry.models[MODEL_ID] = model([point(PA), point(PB)])
    kestrin.main(request())
    loose, strict = item_lists(app)
    assert loose == [
        {"ItemName": PA, "ClearDeadZone": "false"},
        {"ItemName": PB, "ClearDeadZone": "false"},
    ]
    assert strict == [
        {"ItemName": PA, "ClearDeadZone": "true"},
        {"ItemName": PB, "ClearDeadZone": "true"},
    ]


class ReversedList(list):
    def __iter__(self):
        return iter(list(reversed(self)))


class ReversedTuple(tuple):
    def __iter__(self):
        return iter(tuple.__getitem__(self, slice(None, None, -1)))


class Reiterable(object):
    def __init__(self, points):
        self.points = points

    def __iter__(self):
        for p in self.points:
            yield p


class GetItemOnly(object):
    """Iterable only through the old sequence protocol."""

    def __init__(self, points):
        self.points = points

    def __getitem__(self, index):
        return self.points[index]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda ps: ReversedList(ps), [PC, PB, PA]),
        (lambda ps: ReversedTuple(ps), [PC, PB, PA]),
        (lambda ps: Reiterable(ps), [PA, PB, PC]),
        (lambda ps: GetItemOnly(ps), [PA, PB, PC]),
        (lambda ps: ps, [PA, PB, PC]),
    ],
    ids=["list-subclass", "tuple-subclass", "reiterable", "getitem", "list"],
)
def test_point_info_walked_through_its_own_iteration(app, make, expected):
    app.get_data.decide = lambda limits: True
    points = [point(PA), point(PB), point(PC)]
    app.registry.models[MODEL_ID] = model(make(points), alarm="A=1")
    kestrin.main(request())
    check_item_lists(app, expected)
    # the strict condition walks the same value again, in the same way
    clauses = "".join("[%s]>0 and [%s]<50 and " % (p, p) for p in expected)
    assert app.clean.calls[1][0][2] == clauses[:-4] + " and (A==1)"


@pytest.mark.parametrize("one_shot", [lambda ps: iter(ps), lambda ps: (p for p in ps)], ids=["iterator", "generator"])
def test_one_shot_point_info_yields_nothing_the_second_time(app, one_shot):
    app.get_data.decide = lambda limits: True
    app.registry.models[MODEL_ID] = model(one_shot([point(PA), point(PB)]), alarm="A=1")
    kestrin.main(request())
    check_item_lists(app, [PA, PB])
    assert app.get_data.calls == []
    assert app.clean.calls[1][0][2] == "1==1 and (A==1)"


# ---------------------------------------------------------------------------
# when the walk lets go of pointInfo, its iterator and each point record,
# next to Python's own loop


class FreshPoints(dict):
    """A model record whose pointInfo is made afresh at each read, so that
    nothing but the walk holds it."""

    def __init__(self, make, *args):
        dict.__init__(self, *args)
        self.make = make

    def __getitem__(self, key):
        if key == "pointInfo":
            return self.make()
        return dict.__getitem__(self, key)


class PointList(list):
    def __del__(self):
        self[0].recording.note("gone", "points")


def watched_points(recording):
    return [WatchedRecord(recording, "point %d" % n, point("P%d" % n)) for n in range(3)]


# (shape, factory(recording) of pointInfo)
POINT_SHAPES = [
    ("list", lambda r: watched_points(r)),
    ("tuple", lambda r: tuple(watched_points(r))),
    ("list-subclass", lambda r: PointList(watched_points(r))),
    ("iterator", lambda r: Draws(r, "points", watched_points(r))),
    ("iterable", lambda r: DrawnFrom(r, "points", watched_points(r))),
    ("generator", lambda r: yielding(r, "points", watched_points(r))),
    ("empty-iterable", lambda r: DrawnFrom(r, "points", [])),
]


def python_point_list(model_info):
    """The point list as Python writes it."""
    points = []
    for point_info in model_info["pointInfo"]:
        points.append(point_info["PointId"])
    return points


def stopping_service(recording):
    def service(*args):
        recording.note("service")
        raise Boom("stop")
    return service


@pytest.mark.parametrize("shape", [make for _, make in POINT_SHAPES], ids=[name for name, _ in POINT_SHAPES])
def test_point_walk_lets_go_where_python_loop_lets_go(app, shape):
    def record(recording):
        return FreshPoints(lambda: shape(recording), model())

    python = Recording()
    service = stopping_service(python)
    events = recorded(lambda: (python_point_list(record(python)), service()), python)

    ours = Recording()
    app.registry.models[MODEL_ID] = record(ours)
    app.clean.answers.append(stopping_service(ours))
    assert recorded(lambda: kestrin.main(request()), ours) == events
    assert ("service",) in events


class Mutating(object):
    """A point record that changes the list holding it on its first
    PointId lookup."""

    def __init__(self, pid, action):
        self.data = point(pid)
        self.action = action

    def __getitem__(self, key):
        if key == "PointId" and self.action is not None:
            action, self.action = self.action, None
            action()
        return self.data[key]


def test_exact_list_walk_sees_a_point_appended_during_the_walk(app):
    app.get_data.decide = lambda limits: False
    points = []
    points.append(Mutating(PA, lambda: points.append(point(PC))))
    points.append(point(PB))
    app.registry.models[MODEL_ID] = model(points)
    kestrin.main(request())
    check_item_lists(app, [PA, PB, PC])
    # the second walk sees the grown list too
    assert len(app.get_data.calls) == 3


def test_exact_list_walk_stops_at_the_current_length(app):
    app.get_data.decide = lambda limits: False
    points = []
    points.append(Mutating(PA, lambda: points.pop()))
    points.append(point(PB))
    points.append(point(PC))
    app.registry.models[MODEL_ID] = model(points)
    kestrin.main(request())
    check_item_lists(app, [PA, PB])
    assert len(app.get_data.calls) == 2


def test_item_lists_are_new_on_every_call(app):
    app.registry.models[MODEL_ID] = model([])
    kestrin.main(request())
    kestrin.main(request())
    lists = [call[0][0] for call in app.clean.calls]
    assert lists == [[], [], [], []]
    assert len(set(map(id, lists))) == 4


def test_model_record_is_fetched_on_every_call(app):
    app.registry.models[MODEL_ID] = model([point(PA)])
    kestrin.main(request())
    app.registry.models[MODEL_ID] = model([point(PB), point(PC)])
    kestrin.main(request())
    assert len(app.registry.calls) == 2
    assert [r["ItemName"] for r in app.clean.calls[2][0][0]] == [PB, PC]
