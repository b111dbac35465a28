"""The entry point main: calling convention, the evaluation end to end, late
binding of the outside names, the cached builtins, the traceback line of every
failing operation, the handlers' effect on the handled-exception state, and
the result document."""
import builtins
import collections
import datetime
import fractions
import gc
import json
import operator
import sys
import threading
import traceback
import types
import weakref

import pytest

import exceptions
import kestrin
from helpers import (
    EXAMPLE_JSON, EXAMPLE_STRICT, EXAMPLE_TIME, EXAMPLE_WINDOWS, LOOSE_UNIT_1, MISSING,
    SERVICE_LIMIT, Bindings, Boom, Iterates, counted, host_error, kestrin_lines, model, point, request,
    same_error,
)

OUTSIDE_NAMES = ("PCA_Test", "datetime", "get_clean_data_from_exa", "CleanError", "is_number", "json")
INF_JSON = '{"expectedSampleNum": 0, "actualSampleNum": 0, "load_coverage": "Inf"}'


@pytest.fixture
def names():
    """Rebinds names of kestrin or builtins for one test."""
    bindings = Bindings()
    yield bindings
    bindings.restore()


@pytest.fixture
def typical(app):
    """The stand-ins set up for the typical request: model 12, counts 144 and 120."""
    app.registry.models[12] = model()
    app.clean.answers[:] = [counted(144), counted(120)]
    return app


# ---------------------------------------------------------------------------
# Hostile objects

class FailingEq(object):
    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        raise self.error

    __hash__ = object.__hash__


class EqualsWith(object):
    """Compares equal to anything, answering `outcome`."""

    def __init__(self, outcome):
        self.outcome = outcome

    def __eq__(self, other):
        return self.outcome

    __hash__ = object.__hash__


class FailingBool(object):
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


class FailingStr(object):
    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


class FailingFormat(object):
    def __init__(self, error):
        self.error = error

    def __format__(self, spec):
        raise self.error


class FailingRound(object):
    def __init__(self, error):
        self.error = error

    def __round__(self, digits=None):
        raise self.error


class Subtracts(object):
    """A clock reading whose difference with a time span is `difference`."""

    def __init__(self, difference):
        self.difference = difference

    def __sub__(self, other):
        return self.difference


class Divides(object):
    """A count whose division by the other count gives `outcome` (or raises it)."""

    def __init__(self, outcome):
        self.outcome = outcome

    def __truediv__(self, other):
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


class IteratesOnce(object):
    """Yields `items` the first time it is walked; walking it again raises `error`."""

    def __init__(self, items, error):
        self.items = items
        self.error = error
        self.walks = 0

    def __iter__(self):
        self.walks += 1
        if self.walks > 1:
            raise self.error
        return iter(self.items)


class Record(dict):
    """A mapping read through the host's generic subscript.

    `fail` maps a key to (n, error): the n-th read of the key raises `error`
    (every read when n is None). `on_read(key)` is called before each read."""

    def __init__(self, items, fail=None, on_read=None):
        dict.__init__(self, items)
        self.fail = fail or {}
        self.on_read = on_read
        self.reads = collections.Counter()

    def __getitem__(self, key):
        self.reads[key] += 1
        if self.on_read is not None:
            self.on_read(key)
        if key in self.fail:
            nth, error = self.fail[key]
            if nth is None or nth == self.reads[key]:
                raise error
        return dict.__getitem__(self, key)


SELF = object()


class Answers(object):
    """A text-like object (an alarm condition, a window piece) whose replace
    and split calls answer `results` in turn: SELF for itself, an exception
    to raise, or any value."""

    def __init__(self, *results):
        self.results = list(results)

    def _answer(self, *args):
        result = self.results.pop(0)
        if result is SELF:
            return self
        if isinstance(result, BaseException):
            raise result
        return result

    replace = split = _answer


def raiser(error):
    def operation(*args, **kwargs):
        raise error
    return operation


def fake_datetime(readings, timedelta=datetime.timedelta):
    """A stand-in `datetime` module whose clock gives `readings` in turn;
    an exception in their place is raised."""
    readings = list(readings)

    def now():
        reading = readings.pop(0)
        if isinstance(reading, BaseException):
            raise reading
        return reading

    return types.SimpleNamespace(datetime=types.SimpleNamespace(now=now), timedelta=timedelta)


def use(app, model_record=None, answers=None, **fields):
    """Sets the registry's model 12 and the service's answers when given, and
    returns the request record made of `fields`."""
    if model_record is not None:
        app.registry.models[12] = model_record
    if answers is not None:
        app.clean.answers[:] = answers
    return request(**fields)


def decided(app, decide, **fields):
    app.get_data.decide = decide
    return request(**fields)


def bound(names, name, value, **fields):
    names.set(kestrin, name, value)
    return request(**fields)


def conditions(app):
    """The condition texts the service received, in call order."""
    return [args[2] for args, kwargs in app.clean.calls]


READING = datetime.datetime(2020, 2, 11, 8, 30, 15)


# ---------------------------------------------------------------------------
# Calling convention

@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "main() takes exactly one argument (0 given)"),
    ((request(), request()), {}, "main() takes exactly one argument (2 given)"),
    ((1, 2, 3), {}, "main() takes exactly one argument (3 given)"),
    ((), {"input_info": request()}, "main() takes no keyword arguments"),
    ((request(),), {"input_info": request()}, "main() takes no keyword arguments"),
    ((request(),), {"other": 1}, "main() takes no keyword arguments"),
    # keywords are refused before the count is checked
    ((), {"other": 1}, "main() takes no keyword arguments"),
    ((1, 2), {"other": 1}, "main() takes no keyword arguments"),
    # an empty keyword mapping counts as none
    ((), {}, "main() takes exactly one argument (0 given)"),
    ((1, 2), {}, "main() takes exactly one argument (2 given)"),
], ids=["none", "two", "three", "keyword-only", "positional-and-same-keyword",
        "positional-and-keyword", "keyword-without-positional", "two-and-keyword",
        "empty-mapping-alone", "two-and-empty-mapping"])
def test_wrong_call_is_refused(typical, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        kestrin.main(*args, **kwargs)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    assert kestrin_lines(info.value) == []
    assert typical.registry.calls == [] and typical.clean.calls == []


@pytest.mark.parametrize("call", [
    lambda main, record: main(record, **{}),
    lambda main, record: main(*[record], **{}),
    lambda main, record: main(*(record,)),
], ids=["empty-mapping", "star-args-and-empty-mapping", "star-args"])
def test_one_positional_argument_with_empty_keywords_runs(typical, call):
    assert call(kestrin.main, request()) == EXAMPLE_JSON


# ---------------------------------------------------------------------------
# The typical request end to end

def test_typical_request_end_to_end(app):
    events = []
    point_id = "".join(["P", "1"])          # a text object of its own, to follow by identity
    version = "".join(["v", "1"])
    record = model(points=[point(point_id, 0, 50)])
    record_copy = json.loads(json.dumps(record))
    app.registry.models[12] = lambda *args: events.append("registry") or record

    def count(n):
        return lambda *args: events.append("count") or counted(n)

    app.clean.answers[:] = [count(144), count(120)]
    app.get_data.decide = lambda limits: events.append("is_number") or app.get_data._parses(limits)
    input_info = request(version=version)
    input_copy = dict(input_info)

    text = kestrin.main(input_info)

    assert type(text) is str and text == EXAMPLE_JSON
    assert events == ["registry", "count", "is_number", "count"]
    # the registry got the very model id and version of the request
    (operation, args, kwargs), = app.registry.calls
    assert (operation, args, kwargs) == ("get_model_by_id_and_version", (12, "v1"), {})
    assert args[1] is version
    # first counting pass: loose items, windows, default condition for unit "1"
    (first, first_kw), (second, second_kw) = app.clean.calls
    assert first_kw == {} and second_kw == {}
    assert first == ([{"ItemName": "P1", "ClearDeadZone": "false"}], EXAMPLE_WINDOWS,
                     LOOSE_UNIT_1, SERVICE_LIMIT)
    assert first[0][0]["ItemName"] is point_id
    assert type(first[3]) is int and type(second[3]) is int
    # limits test with the two limit texts
    (copied, limits, more, limits_kw), = app.get_data.calls
    assert (copied, type(limits), more, limits_kw) == (["0", "50"], list, (), {})
    # second pass: strict items, the same window list, strict condition
    assert second == ([{"ItemName": "P1", "ClearDeadZone": "true"}], EXAMPLE_WINDOWS,
                      EXAMPLE_STRICT, SERVICE_LIMIT)
    assert second[0][0]["ItemName"] is point_id
    assert second[1] is first[1]
    assert second[0] is not first[0]
    # the records came through unchanged
    assert input_info == input_copy and record == record_copy


# ---------------------------------------------------------------------------
# Late binding of the outside names

def replacement(name, app):
    """A replacement for an outside name, the request to call main with, and
    a check of the call's result showing the replacement was used."""
    log = []
    if name == "PCA_Test":
        value = types.SimpleNamespace(
            get_model_by_id_and_version=lambda *args: log.append(args) or model())

        def check(result):
            assert result == EXAMPLE_JSON and log == [(12, "v1")]
            assert app.registry.calls == []
        return value, request(), check
    if name == "datetime":
        value = fake_datetime([READING, READING + datetime.timedelta(seconds=1)])

        def check(result):
            windows = app.clean.calls[0][0][1]
            assert windows == [{"StartingTime": "2020-02-01 08:30:15",
                                "TerminalTime": "2020-02-11 08:30:16"}]
        return value, request(time=MISSING), check
    if name == "get_clean_data_from_exa":
        def value(*args):
            log.append(args)
            return counted(3 if len(log) == 1 else 2)

        def check(result):
            assert result == '{"expectedSampleNum": 3, "actualSampleNum": 2, "load_coverage": 0.67}'
            assert len(log) == 2 and app.clean.calls == []
        return value, request(), check
    if name == "CleanError":
        app.clean.answers[:] = [LookupError("first"), KeyError("second")]

        def check(result):
            assert result == INF_JSON
        return LookupError, request(), check
    if name == "is_number":
        def value(limits):
            log.append(list(limits))
            return False

        def check(result):
            assert log == [["0", "50"]] and app.get_data.calls == []
            assert conditions(app)[1] == "1==1 and ([P1]>=5)"
        return value, request(), check
    if name == "json":
        rendered = object()
        value = types.SimpleNamespace(dumps=lambda document: log.append(document) or rendered)

        def check(result):
            assert result is rendered
            assert log == [{"expectedSampleNum": 144, "actualSampleNum": 120, "load_coverage": 0.83}]
        return value, request(), check
    raise AssertionError(name)


@pytest.mark.parametrize("where", ["namespace", "builtins"])
@pytest.mark.parametrize("name", OUTSIDE_NAMES)
def test_outside_name_is_read_at_each_call(typical, names, name, where):
    # a first call uses what import bound
    assert kestrin.main(request()) == EXAMPLE_JSON
    for module in (typical.clean, typical.get_data, typical.registry):
        module.reset()
    typical.registry.models[12] = model()
    typical.clean.answers[:] = [counted(144), counted(120)]

    value, input_info, check = replacement(name, typical)
    if where == "namespace":
        names.set(kestrin, name, value)
    else:
        # without an entry in the namespace, the builtins module answers
        names.set(kestrin, name, MISSING)
        names.set(builtins, name, value)
    check(kestrin.main(input_info))


class Untouchable(object):
    """Fails the test at any use."""

    def __getattr__(self, name):
        raise AssertionError("builtins were consulted for a name the namespace has")

    def __call__(self, *args, **kwargs):
        raise AssertionError("builtins were consulted for a name the namespace has")


def test_namespace_entry_wins_over_builtins(typical, names):
    for name in OUTSIDE_NAMES:
        names.set(builtins, name, Untouchable())
    typical.clean.answers[:] = [exceptions.CleanError("first"), counted(40)]
    assert kestrin.main(request(time=MISSING)) == (
        '{"expectedSampleNum": 0, "actualSampleNum": 40, "load_coverage": "Inf"}')


def test_builtins_are_not_read_through_the_namespace_dunder(typical, names):
    # the fallback reads the builtins module kept at import, not __builtins__
    names.set(kestrin, "json", MISSING)
    names.set(kestrin, "__builtins__", types.SimpleNamespace(json=json))
    with pytest.raises(NameError) as info:
        kestrin.main(request())
    assert info.value.args == ("name 'json' is not defined",)
    assert kestrin_lines(info.value) == [82]


@pytest.mark.parametrize("name, arrange, line", [
    ("PCA_Test", lambda app: request(version="v-test"), 26),
    ("PCA_Test", lambda app: request(), 28),
    ("datetime", lambda app: request(time=MISSING), 36),
    ("get_clean_data_from_exa", lambda app: request(), 46),
    ("CleanError", lambda app: use(app, answers=[exceptions.CleanError("first")]), 47),
    ("CleanError", lambda app: use(app, answers=[counted(8), exceptions.CleanError("second")]), 74),
    ("CleanError", lambda app: use(app, answers=[ValueError("not tolerated")]), 47),
    ("is_number", lambda app: request(), 57),
    ("json", lambda app: request(), 82),
], ids=["PCA_Test-by-ID", "PCA_Test-by-version", "datetime", "service", "CleanError-first",
        "CleanError-second", "CleanError-other-error", "is_number", "json"])
def test_unbound_name_raises_name_error(typical, names, name, arrange, line):
    names.set(kestrin, name, MISSING)
    assert not hasattr(builtins, name)
    input_info = arrange(typical)
    with pytest.raises(NameError) as info:
        kestrin.main(input_info)
    assert type(info.value) is NameError
    assert info.value.args == ("name '%s' is not defined" % name,)
    assert kestrin_lines(info.value) == [line]
    if name == "json":
        assert len(typical.clean.calls) == 2    # both passes ran before step 13
    if name == "datetime":
        # raised while the default window's handler runs
        context = info.value.__context__
        assert type(context) is KeyError and context.args == ("time",)


@pytest.mark.parametrize("name, arrange, expected", [
    ("datetime", lambda app: request(), EXAMPLE_JSON),
    ("CleanError", lambda app: request(), EXAMPLE_JSON),
    ("is_number", lambda app: use(app, model(points=[])),
     '{"expectedSampleNum": 144, "actualSampleNum": 120, "load_coverage": 0.83}'),
], ids=["datetime-with-time", "CleanError-nothing-raised", "is_number-no-points"])
def test_name_not_needed_is_not_read(typical, names, name, arrange, expected):
    names.set(kestrin, name, MISSING)
    assert kestrin.main(arrange(typical)) == expected


def test_error_of_the_namespace_lookup_is_passed_on(typical):
    # A key with the hash of "json" whose comparison raises: looking "json"
    # up in the namespace fails instead of finding nothing.
    class Collider(object):
        armed = True

        def __hash__(self):
            return hash("json")

        def __eq__(self, other):
            if Collider.armed:
                raise Boom("namespace lookup")
            return self is other

    namespace = vars(kestrin)
    saved = namespace.pop("json")
    collider = Collider()
    namespace[collider] = None
    try:
        with pytest.raises(Boom) as info:
            kestrin.main(request())
    finally:
        Collider.armed = False
        del namespace[collider]
        namespace["json"] = saved
    assert info.value.args == ("namespace lookup",)
    assert kestrin_lines(info.value) == [82]


def rebinding_during_the_call(name, app):
    """An outside operation that rebinds its own name in kestrin's namespace
    while main runs, the request to run, and a check that the later use read
    the new binding."""
    log = []
    if name == "get_clean_data_from_exa":
        def second(*args):
            log.append("second")
            return counted(60)

        def first(*args):
            log.append("first")
            kestrin.get_clean_data_from_exa = second
            return counted(120)

        def check(result):
            assert log == ["first", "second"]
            assert result == '{"expectedSampleNum": 120, "actualSampleNum": 60, "load_coverage": 0.5}'
        return first, request(), check
    if name == "is_number":
        def second(limits):
            log.append(("second", list(limits)))
            return False

        def first(limits):
            log.append(("first", list(limits)))
            kestrin.is_number = second
            return True

        app.registry.models[12] = model(points=[point("P1", 0, 50), point("P2", 1, 2)])

        def check(result):
            assert log == [("first", ["0", "50"]), ("second", ["1", "2"])]
            assert conditions(app)[1] == EXAMPLE_STRICT
        return first, request(), check
    if name == "CleanError":
        def service(*args):
            kestrin.CleanError = ValueError
            raise ValueError("tolerated once rebound")
        app.clean.answers[:] = [service, counted(5)]

        def check(result):
            assert result == '{"expectedSampleNum": 0, "actualSampleNum": 5, "load_coverage": "Inf"}'
        return exceptions.CleanError, request(), check
    if name == "datetime":
        later = fake_datetime([READING], timedelta=lambda days: datetime.timedelta(days=days / 10))

        def now():
            kestrin.datetime = later
            return READING

        value = types.SimpleNamespace(
            datetime=types.SimpleNamespace(now=now),
            timedelta=raiser(AssertionError("the first binding's timedelta was used")))

        def check(result):
            assert app.clean.calls[0][0][1] == [{"StartingTime": "2020-02-10 08:30:15",
                                                 "TerminalTime": "2020-02-11 08:30:15"}]
        return value, request(time=MISSING), check
    raise AssertionError(name)


@pytest.mark.parametrize("name", ["get_clean_data_from_exa", "is_number", "CleanError", "datetime"])
def test_each_use_reads_the_name_anew(typical, names, name):
    value, input_info, check = rebinding_during_the_call(name, typical)
    names.set(kestrin, name, value)
    check(kestrin.main(input_info))


needs_module_getattr = pytest.mark.skipif(
    sys.version_info < (3, 7), reason="module __getattr__ (to watch the builtins module) needs 3.7")


@needs_module_getattr
@pytest.mark.parametrize("arrange, reads", [
    (lambda app: request(),
     {"PCA_Test": 1, "get_clean_data_from_exa": 2, "is_number": 1, "json": 1}),
    (lambda app: request(time=MISSING),
     {"PCA_Test": 1, "datetime": 3, "get_clean_data_from_exa": 2, "is_number": 1, "json": 1}),
    (lambda app: use(app, answers=[exceptions.CleanError("first"), counted(4)]),
     {"PCA_Test": 1, "get_clean_data_from_exa": 2, "CleanError": 1, "is_number": 1, "json": 1}),
    (lambda app: use(app, answers=[exceptions.CleanError("first"), exceptions.CleanError("second")]),
     {"PCA_Test": 1, "get_clean_data_from_exa": 2, "CleanError": 2, "is_number": 1, "json": 1}),
    (lambda app: use(app, model(points=[point("P1"), point("P2"), point("P3")])),
     {"PCA_Test": 1, "get_clean_data_from_exa": 2, "is_number": 3, "json": 1}),
    (lambda app: use(app, model(points=[])),
     {"PCA_Test": 1, "get_clean_data_from_exa": 2, "json": 1}),
    (lambda app: request(version="v-test"),
     {"PCA_Test": 1, "get_clean_data_from_exa": 2, "is_number": 1, "json": 1}),
], ids=["typical", "default-window", "one-tolerated", "two-tolerated", "three-points",
        "no-points", "v-test"])
def test_reads_of_each_name_per_call(typical, names, arrange, reads):
    # Serve every outside name only through the builtins module's __getattr__,
    # which counts the reads.
    import clean
    import get_data
    import PCA_Test
    served = {"PCA_Test": PCA_Test, "datetime": datetime, "CleanError": exceptions.CleanError,
              "get_clean_data_from_exa": clean.get_clean_data_from_exa,
              "is_number": get_data.is_number, "json": json}
    counted_reads = collections.Counter()

    def watcher(name):
        if name in served:
            counted_reads[name] += 1
            return served[name]
        raise AttributeError(name)

    input_info = arrange(typical)
    watching = Bindings()
    for name in OUTSIDE_NAMES:
        watching.set(kestrin, name, MISSING)
    watching.set(builtins, "__getattr__", watcher)
    try:
        kestrin.main(input_info)
    finally:
        watching.restore()
    assert dict(counted_reads) == reads


@needs_module_getattr
@pytest.mark.parametrize("error", [AttributeError, Boom], ids=["AttributeError", "other-error"])
def test_failed_builtins_read_is_a_name_error(typical, names, error):
    # however the read of the builtins module fails, the name is not defined
    def watcher(name):
        if name == "json":
            raise error("builtins lookup")
        raise AttributeError(name)

    input_info = request()
    watching = Bindings()
    watching.set(kestrin, "json", MISSING)
    watching.set(builtins, "__getattr__", watcher)
    try:
        with pytest.raises(NameError) as info:
            kestrin.main(input_info)
    finally:
        watching.restore()
    assert info.value.args == ("name 'json' is not defined",)
    assert kestrin_lines(info.value) == [82]


# ---------------------------------------------------------------------------
# Builtins cached at import

class NotAKeyError(Exception):
    pass


class NotAZeroDivisionError(Exception):
    pass


class ForgedStr(str):
    def __new__(cls, value=""):
        return str.__new__(cls, "forged")


@pytest.mark.parametrize("replacements, arrange, expected", [
    ({"round": lambda value, digits: "forged round"},
     lambda app: request(), EXAMPLE_JSON),
    ({"ZeroDivisionError": NotAZeroDivisionError},
     lambda app: use(app, answers=[counted(0), counted(5)]),
     '{"expectedSampleNum": 0, "actualSampleNum": 5, "load_coverage": "Inf"}'),
    ({"KeyError": NotAKeyError},
     lambda app: use(app, model(alarmmodelset=MISSING), time=MISSING), None),
    ({"format": raiser(AssertionError("format was looked up again"))},
     lambda app: request(time=MISSING), None),
    ({"str": ForgedStr, "len": lambda value: 0},
     lambda app: request(), EXAMPLE_JSON),
], ids=["round", "ZeroDivisionError", "KeyError", "format", "str-and-len"])
def test_replacing_builtins_after_import_changes_nothing(typical, replacements, arrange, expected):
    input_info = arrange(typical)
    patch = Bindings()
    for name, value in replacements.items():
        patch.set(builtins, name, value)
        patch.set(kestrin, name, value)
    try:
        result = kestrin.main(input_info)
    finally:
        patch.restore()
    if expected is not None:
        assert result == expected
    else:
        assert json.loads(result) == {"expectedSampleNum": 144, "actualSampleNum": 120,
                                      "load_coverage": 0.83}
    loose, strict = conditions(typical)
    assert loose == LOOSE_UNIT_1
    if "KeyError" in replacements:
        # the three KeyError handlers still caught: default window, default
        # condition, fixed strict condition
        assert strict == "1==1"
    windows = typical.clean.calls[0][0][1]
    if "time" not in input_info:
        (window,) = windows
        assert [len(window["StartingTime"]), len(window["TerminalTime"])] == [19, 19]
    if "str" in replacements:
        assert typical.get_data.calls[0][0] == ["0", "50"] and strict == EXAMPLE_STRICT


# ---------------------------------------------------------------------------
# The traceback line of each failing operation

LINE_TABLE = [
    # step 2
    ("no-model_id", lambda app, names: request(model_id=MISSING), KeyError("model_id"), 23),
    ("request-None", lambda app, names: None, host_error(lambda: operator.getitem(None, "model_id")), 23),
    ("request-int", lambda app, names: 5, host_error(lambda: operator.getitem(5, "model_id")), 23),
    ("no-version", lambda app, names: request(version=MISSING), KeyError("version"), 24),
    # step 3
    ("version-comparison-raises", lambda app, names: request(version=FailingEq(Boom("eq"))),
     Boom("eq"), 25),
    ("version-truth-raises",
     lambda app, names: request(version=EqualsWith(FailingBool(Boom("truth")))), Boom("truth"), 25),
    ("by-ID-raises", lambda app, names: use(app, Boom("registry"), version="v-test"),
     Boom("registry"), 26),
    ("registry-without-get_model_by_ID",
     lambda app, names: bound(names, "PCA_Test", types.SimpleNamespace(), version="v-test"),
     host_error(lambda: types.SimpleNamespace().get_model_by_ID), 26),
    ("by-version-raises", lambda app, names: use(app, Boom("registry")), Boom("registry"), 28),
    ("unknown-model", lambda app, names: request(model_id=13), KeyError(13), 28),
    ("registry-without-get_model_by_id_and_version",
     lambda app, names: bound(names, "PCA_Test", types.SimpleNamespace()),
     host_error(lambda: types.SimpleNamespace().get_model_by_id_and_version), 28),
    # step 4
    ("model-None", lambda app, names: use(app, lambda *args: None),
     host_error(lambda: operator.getitem(None, "pointInfo")), 30),
    ("no-pointInfo", lambda app, names: use(app, {"unit": "1"}), KeyError("pointInfo"), 30),
    ("pointInfo-not-iterable", lambda app, names: use(app, model(points=5)),
     host_error(lambda: iter(5)), 30),
    ("no-PointId", lambda app, names: use(app, model(points=[point(MISSING)])),
     KeyError("PointId"), 30),
    ("pointInfo-iteration-raises",
     lambda app, names: use(app, model(points=Iterates([point()], Boom("points")))),
     Boom("points"), 30),
    # step 6, window text
    ("time-None", lambda app, names: request(time=None), host_error(lambda: None.split), 34),
    ("time-without-comma", lambda app, names: request(time="2020-02-01"),
     host_error(lambda: [][1]), 34),
    ("trailing-semicolon", lambda app, names: request(time=EXAMPLE_TIME + ";"),
     host_error(lambda: [][1]), 34),
    ("time-empty", lambda app, names: request(time=""), host_error(lambda: [][1]), 34),
    ("time-split-raises",
     lambda app, names: request(time=types.SimpleNamespace(split=raiser(Boom("split")))),
     Boom("split"), 34),
    ("pieces-iteration-raises",
     lambda app, names: request(time=types.SimpleNamespace(
         split=lambda sep: Iterates([], Boom("pieces")))), Boom("pieces"), 34),
    ("piece-without-split",
     lambda app, names: request(time=types.SimpleNamespace(split=lambda sep: [5])),
     host_error(lambda: (5).split), 33),
    ("start-split-raises",
     lambda app, names: request(time=types.SimpleNamespace(split=lambda sep: [
         types.SimpleNamespace(split=raiser(Boom("start")))])), Boom("start"), 33),
    ("start-element-missing",
     lambda app, names: request(time=types.SimpleNamespace(split=lambda sep: [
         types.SimpleNamespace(split=lambda sep: [])])), host_error(lambda: [][0]), 33),
    ("end-split-raises",
     lambda app, names: request(time=types.SimpleNamespace(split=lambda sep: [
         Answers(["start", "end"], Boom("end"))])), Boom("end"), 34),
    # step 6, default window
    ("now-raises", lambda app, names: bound(names, "datetime", fake_datetime([Boom("now")]),
                                            time=MISSING), Boom("now"), 36),
    ("timedelta-raises",
     lambda app, names: bound(names, "datetime", fake_datetime(
         [READING], timedelta=raiser(Boom("timedelta"))), time=MISSING), Boom("timedelta"), 36),
    ("subtraction-fails",
     lambda app, names: bound(names, "datetime", fake_datetime([object()]), time=MISSING),
     host_error(lambda: object() - datetime.timedelta(days=10)), 36),
    ("start-format-fails",
     lambda app, names: bound(names, "datetime", fake_datetime(
         [Subtracts(FailingFormat(Boom("format start")))]), time=MISSING), Boom("format start"), 36),
    ("second-now-raises",
     lambda app, names: bound(names, "datetime", fake_datetime([READING, Boom("now again")]),
                              time=MISSING), Boom("now again"), 38),
    ("end-format-fails",
     lambda app, names: bound(names, "datetime", fake_datetime(
         [READING, FailingFormat(Boom("format end"))]), time=MISSING), Boom("format end"), 38),
    # step 7
    ("constraints-lookup-raises-other",
     lambda app, names: Record(request(), fail={"constraints": (None, LookupError("lookup"))}),
     LookupError("lookup"), 41),
    ("no-unit", lambda app, names: use(app, model(unit=MISSING)), KeyError("unit"), 43),
    ("unit-comparison-raises", lambda app, names: use(app, model(unit=FailingEq(Boom("unit")))),
     Boom("unit"), 43),
    ("unit-truth-raises",
     lambda app, names: use(app, model(unit=EqualsWith(FailingBool(Boom("unit truth"))))),
     Boom("unit truth"), 43),
    # step 8
    ("service-raises", lambda app, names: use(app, answers=[ValueError("service")]),
     ValueError("service"), 46),
    ("service-result-not-iterable", lambda app, names: use(app, answers=[7]),
     host_error(lambda: iter(7)), 46),
    ("service-result-empty", lambda app, names: use(app, answers=[[]]),
     ValueError("need more than 0 values to unpack"), 46),
    ("service-result-one-item", lambda app, names: use(app, answers=[(1,)]),
     ValueError("need more than 1 value to unpack"), 46),
    ("service-result-iteration-raises",
     lambda app, names: use(app, answers=[Iterates(["items", 5, "rest"], Boom("drawn"))]),
     Boom("drawn"), 46),
    # step 10, limits
    ("pointInfo-second-lookup-raises",
     lambda app, names: use(app, Record(model(), fail={"pointInfo": (2, Boom("again"))})),
     Boom("again"), 54),
    ("pointInfo-second-walk-raises",
     lambda app, names: use(app, model(points=IteratesOnce([point()], Boom("walk")))),
     Boom("walk"), 54),
    ("no-Lower", lambda app, names: use(app, model(points=[point(lower=MISSING)])),
     KeyError("Lower"), 55),
    ("Lower-str-fails",
     lambda app, names: use(app, model(points=[point(lower=FailingStr(Boom("lower")))])),
     Boom("lower"), 55),
    ("no-Upper", lambda app, names: use(app, model(points=[point(upper=MISSING)])),
     KeyError("Upper"), 56),
    ("Upper-str-fails",
     lambda app, names: use(app, model(points=[point(upper=FailingStr(Boom("upper")))])),
     Boom("upper"), 56),
    ("is_number-raises", lambda app, names: decided(app, raiser(Boom("is_number"))),
     Boom("is_number"), 57),
    ("is_number-truth-raises",
     lambda app, names: decided(app, lambda limits: FailingBool(Boom("answer"))), Boom("answer"), 57),
    ("PointId-not-text", lambda app, names: use(app, model(points=[point(5)])),
     host_error(lambda: "[" + 5), 59),
    ("PointId-first-read-raises",
     lambda app, names: use(app, model(points=[Record(point(), fail={"PointId": (2, Boom("id"))})])),
     Boom("id"), 59),
    ("PointId-second-read-raises",
     lambda app, names: use(app, model(points=[Record(point(), fail={"PointId": (3, Boom("id2"))})])),
     Boom("id2"), 59),
    ("limits-emptied", lambda app, names: decided(app, lambda limits: limits.clear() or True),
     host_error(lambda: [][0]), 59),
    ("lower-text-replaced",
     lambda app, names: decided(app, lambda limits: limits.__setitem__(0, 5) or True),
     host_error(lambda: "[P1]>" + 5), 59),
    ("limits-shortened", lambda app, names: decided(app, lambda limits: limits.pop() and True),
     host_error(lambda: [][1]), 60),
    ("upper-text-replaced",
     lambda app, names: decided(app, lambda limits: limits.__setitem__(1, 5) or True),
     host_error(lambda: "[P1]>0 and [P1]<" + 5), 60),
    # step 10, alarm condition
    ("alarmmodelset-None", lambda app, names: use(app, dict(model(), alarmmodelset=None)),
     host_error(lambda: operator.getitem(None, "alarmcondition")), 66),
    ("alarmcondition-lookup-raises-other",
     lambda app, names: use(app, model(alarmmodelset=Record(
         {"alarmcondition": "A=1"}, fail={"alarmcondition": (None, LookupError("alarm"))}))),
     LookupError("alarm"), 66),
    ("alarmcondition-None", lambda app, names: use(app, model(alarm=None)),
     host_error(lambda: None.replace), 66),
    ("alarmcondition-int", lambda app, names: use(app, model(alarm=5)),
     host_error(lambda: (5).replace), 66),
    ("alarm-text-cannot-be-formatted",
     lambda app, names: use(app, model(alarm=Answers(SELF, SELF, FailingFormat(Boom("alarm text"))))),
     Boom("alarm text"), 66),
    ("first-replace-raises", lambda app, names: use(app, model(alarm=Answers(Boom("replace 1")))),
     Boom("replace 1"), 67),
    ("third-replace-raises",
     lambda app, names: use(app, model(alarm=Answers(SELF, SELF, Boom("replace 3")))),
     Boom("replace 3"), 67),
    ("replaced-value-without-replace", lambda app, names: use(app, model(alarm=Answers(5))),
     host_error(lambda: (5).replace), 67),
    # step 11
    ("second-service-raises",
     lambda app, names: use(app, answers=[counted(10), ValueError("second")]),
     ValueError("second"), 73),
    ("second-result-one-item", lambda app, names: use(app, answers=[counted(10), ["x"]]),
     ValueError("need more than 1 value to unpack"), 73),
    # step 12
    ("counts-not-divisible", lambda app, names: use(app, answers=[counted("a"), counted("b")]),
     host_error(lambda: "b" / "a"), 79),
    ("division-raises-other",
     lambda app, names: use(app, answers=[counted(3), counted(Divides(ArithmeticError("div")))]),
     ArithmeticError("div"), 79),
    ("round-fails",
     lambda app, names: use(app, answers=[counted(3), counted(Divides(FailingRound(Boom("round"))))]),
     Boom("round"), 79),
    # step 13
    ("result-not-renderable",
     lambda app, names: use(app, answers=[counted(fractions.Fraction(3)),
                                          counted(fractions.Fraction(1))]),
     host_error(lambda: json.dumps({"expectedSampleNum": fractions.Fraction(3)})), 82),
    ("json-without-dumps", lambda app, names: bound(names, "json", types.SimpleNamespace()),
     host_error(lambda: types.SimpleNamespace().dumps), 82),
    ("dumps-raises",
     lambda app, names: bound(names, "json", types.SimpleNamespace(dumps=raiser(Boom("dumps")))),
     Boom("dumps"), 82),
]


@pytest.mark.parametrize("arrange, expected, line",
                         [pytest.param(*row[1:], id=row[0]) for row in LINE_TABLE])
def test_failing_operation_carries_its_line(typical, names, arrange, expected, line):
    argument = arrange(typical, names)
    with pytest.raises(BaseException) as info:
        kestrin.main(argument)
    assert same_error(info.value, expected), repr(info.value)
    assert kestrin_lines(info.value) == [line]


def test_missing_model_id_stops_before_anything_outside(typical):
    with pytest.raises(KeyError):
        kestrin.main(request(model_id=MISSING))
    assert typical.registry.calls == [] and typical.clean.calls == [] and typical.get_data.calls == []


# ---------------------------------------------------------------------------
# Handler mechanics

def test_error_in_loose_condition_handler_has_the_caught_key_error_as_context(typical):
    typical.registry.models[12] = model(unit=MISSING)
    with pytest.raises(KeyError) as info:
        kestrin.main(request())
    error = info.value
    assert error.args == ("unit",) and kestrin_lines(error) == [43]
    context = error.__context__
    assert type(context) is KeyError and context.args == ("constraints",)
    assert kestrin_lines(context) == [41]
    assert typical.clean.calls == []


def test_error_in_default_window_has_the_caught_key_error_as_context(typical, names):
    names.set(kestrin, "datetime", fake_datetime([READING, Boom("clock")]))
    with pytest.raises(Boom) as info:
        kestrin.main(request(time=MISSING))
    assert kestrin_lines(info.value) == [38]
    context = info.value.__context__
    assert type(context) is KeyError and context.args == ("time",)
    assert kestrin_lines(context) == [34]


class ChosenKeyError(KeyError):
    """A KeyError a test raises itself, to follow by identity."""


@pytest.mark.parametrize("own_error", [False, True], ids=["dict-raises", "mapping-raises"])
def test_loose_condition_handler_makes_the_caught_error_handled(typical, own_error):
    seen = []
    chosen = ChosenKeyError("constraints")
    input_info = request()
    if own_error:
        input_info = Record(input_info, fail={"constraints": (None, chosen)})

    def on_read(key):
        if key == "unit":
            seen.append(sys.exc_info())

    typical.registry.models[12] = Record(model(), on_read=on_read)
    assert kestrin.main(input_info) == EXAMPLE_JSON
    (kind, value, tb), = seen
    assert kind is type(value) and tb is value.__traceback__
    if own_error:
        assert value is chosen
    else:
        assert type(value) is KeyError and value.args == ("constraints",)
    assert kestrin_lines(value) == [41]


@pytest.mark.parametrize("own_error", [False, True], ids=["dict-raises", "mapping-raises"])
def test_default_window_handler_makes_the_caught_error_handled(typical, names, own_error):
    seen = []
    chosen = ChosenKeyError("time")
    input_info = request(time=MISSING)
    if own_error:
        input_info = Record(request(), fail={"time": (None, chosen)})

    def now():
        seen.append(("now", sys.exc_info()))
        return READING

    def timedelta(days):
        seen.append(("timedelta", sys.exc_info()))
        return datetime.timedelta(days=days)

    names.set(kestrin, "datetime", types.SimpleNamespace(
        datetime=types.SimpleNamespace(now=now), timedelta=timedelta))
    kestrin.main(input_info)
    assert [label for label, info in seen] == ["now", "timedelta", "now"]
    values = {info[1] for label, info in seen}
    (value,) = values
    if own_error:
        assert value is chosen
    else:
        assert type(value) is KeyError and value.args == ("time",)
    assert kestrin_lines(value) == [34]


class Outer(Exception):
    pass


def run_handled(call):
    """Calls `call` while handling an Outer exception; returns that exception,
    what call returned, and the exception being handled right afterwards."""
    try:
        raise Outer("caller's own")
    except Outer as outer:
        result = call()
        return outer, result, sys.exc_info()[1]


def run_plain(call):
    result = call()
    return None, result, sys.exc_info()[1]


class Observing(object):
    """A count whose division records the handled exception, then divides
    like the integer it holds."""

    def __init__(self, value, seen):
        self.value = value
        self.seen = seen

    def __truediv__(self, other):
        self.seen.append(("division", sys.exc_info()[1]))
        return self.value / other


@pytest.mark.parametrize("runner", [run_plain, run_handled], ids=["not-handling", "handling"])
def test_outside_code_sees_the_callers_handled_exception(typical, names, runner):
    # Every handler runs: default window, default condition, a tolerated
    # first pass, the fixed strict condition and the "Inf" ratio; code
    # outside the handlers sees what the caller was handling.
    seen = []
    record = model(alarmmodelset=MISSING)
    typical.registry.models[12] = lambda *args: seen.append(("registry", sys.exc_info()[1])) or record

    def service(value):
        def answer(*args):
            seen.append(("service", sys.exc_info()[1]))
            if isinstance(value, BaseException):
                raise value
            return counted(value)
        return answer

    typical.clean.answers[:] = [service(exceptions.CleanError("first")),
                                service(Observing(40, seen))]
    typical.get_data.decide = lambda limits: seen.append(("is_number", sys.exc_info()[1])) or True
    rendered = "rendered"
    names.set(kestrin, "json", types.SimpleNamespace(
        dumps=lambda document: seen.append(("dumps", sys.exc_info()[1])) or rendered))

    outer, result, after = runner(lambda: kestrin.main(request(time=MISSING)))
    assert result == rendered
    labels = [entry[0] for entry in seen]
    assert labels == ["registry", "service", "is_number", "service", "division", "dumps"]
    assert all(value is outer for label, value in seen), seen
    assert after is outer


def failing_after_ratio_handler(app, names):
    app.clean.answers[:] = [counted(0), counted(5)]
    return bound(names, "json", types.SimpleNamespace(dumps=raiser(Boom("dumps"))), time=MISSING)


def failing_match(app, names):
    app.clean.answers[:] = [ValueError("not tolerated")]
    return bound(names, "CleanError", MISSING, time=MISSING)


FAILING_AFTER_HANDLERS = [
    # raised inside a handler
    ("in-loose-condition-handler", lambda app, names: use(app, model(unit=MISSING))),
    ("in-default-window-handler",
     lambda app, names: bound(names, "datetime", fake_datetime([Boom("now")]), time=MISSING)),
    # raised after handlers have run
    ("after-key-error-handlers",
     lambda app, names: use(app, model(alarmmodelset=MISSING), answers=[
         exceptions.CleanError("first"), ValueError("second")], time=MISSING)),
    ("after-ratio-handler", failing_after_ratio_handler),
    ("CleanError-unbound", failing_match),
]


@pytest.mark.parametrize("arrange", [pytest.param(row[1], id=row[0]) for row in FAILING_AFTER_HANDLERS])
def test_callers_handled_exception_survives_a_failed_call(typical, names, arrange):
    # main's own exception is caught right here; what is being handled once
    # that is over must be what the caller was handling before the call.
    for runner in (run_handled, run_plain):
        input_info = arrange(typical, names)

        def call():
            try:
                kestrin.main(input_info)
            except Exception as error:
                return error
            raise AssertionError("main did not fail")

        outer, error, after = runner(call)
        assert after is outer, (runner.__name__, error)


@pytest.mark.parametrize("arrange", [
    lambda app: use(app, answers=[ValueError("first")]),
    lambda app: use(app, model(alarmmodelset=MISSING), time=MISSING,
                    answers=[exceptions.CleanError("first"), ValueError("second")]),
    lambda app: use(app, answers=[counted(0), counted(Divides(ValueError("after the ratio")))]),
], ids=["nothing-handled-before", "after-all-key-error-handlers", "division"])
def test_later_error_is_not_chained_to_a_handled_one(typical, arrange):
    with pytest.raises(ValueError) as info:
        kestrin.main(arrange(typical))
    assert info.value.__context__ is None


class TracedKeyError(KeyError):
    pass


class TracedCleanError(exceptions.CleanError):
    pass


class TracedZeroDivisionError(ZeroDivisionError):
    pass


def test_caught_exceptions_are_released(typical, names):
    # One exception caught by each handler, made fresh where it is raised and
    # followed by a weak reference; none is left once main has returned.
    made = []

    def fresh(kind, *args):
        error = kind(*args)
        made.append((kind.__name__, weakref.ref(error)))
        return error

    class Forgetful(dict):
        def __missing__(self, key):
            raise fresh(TracedKeyError, key)

    class Dividing(object):
        def __truediv__(self, other):
            raise fresh(TracedZeroDivisionError, "zero")

    def tolerated(*args):
        raise fresh(TracedCleanError, "pass")

    coverage = []
    names.set(kestrin, "json", types.SimpleNamespace(
        dumps=lambda document: coverage.append(document["load_coverage"]) or "rendered"))
    typical.registry.models[12] = Forgetful(model(alarmmodelset=MISSING))
    typical.clean.answers[:] = [tolerated, tolerated]
    assert kestrin.main(Forgetful(request(time=MISSING))) == "rendered"
    typical.registry.models[12] = model()
    typical.clean.answers[:] = [counted(3), counted(Dividing())]
    assert kestrin.main(request()) == "rendered"
    assert coverage == ["Inf", "Inf"]
    gc.collect()
    names_made = sorted(name for name, ref in made)
    assert names_made == sorted(["TracedKeyError"] * 3 + ["TracedCleanError"] * 2
                                + ["TracedZeroDivisionError"])
    assert [name for name, ref in made if ref() is not None] == []


def last_entry(error):
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def test_entries_kept_by_the_caller_stay_as_they_were(typical):
    # Exceptions from the same and from other lines, all kept alive at once,
    # each with its own entry and context, while further calls fail and
    # catch at the same lines.
    kept = []
    for _ in range(3):
        for arrange, line in (({"model_id": MISSING}, 23), ({"version": MISSING}, 24)):
            with pytest.raises(KeyError) as info:
                kestrin.main(request(**arrange))
            kept.append((info.value, line))
        typical.registry.models[12] = model(unit=MISSING)
        with pytest.raises(KeyError) as info:
            kestrin.main(request())
        kept.append((info.value, 43))
        kept.append((info.value.__context__, 41))
        typical.registry.models[12] = model()
        kestrin.main(request())
    for error, line in kept:
        assert kestrin_lines(error) == [line]
        assert traceback.extract_tb(error.__traceback__)[-1].filename == "<kestrin>"
    frames = [last_entry(error).tb_frame for error, line in kept if line == 23]
    assert len(set(map(id, frames))) == len(frames)
    # frames cleared by the caller serve later entries as well
    for error, line in kept:
        traceback.clear_frames(error.__traceback__)
    del kept[:], frames[:], error
    for arrange, line in (({"model_id": MISSING}, 23), ({"version": MISSING}, 24)) * 2:
        with pytest.raises(KeyError) as info:
            kestrin.main(request(**arrange))
        assert kestrin_lines(info.value) == [line]
        assert last_entry(info.value).tb_frame.f_code.co_name == "kestrin.main"


def test_entries_do_not_keep_the_callers_frame_alive(typical):
    # An entry's frame outlives the call only as long as the exception does;
    # the caller's frame and its locals go when the caller returns.
    class Local(object):
        pass

    def caller():
        local = Local()
        typical.registry.models[12] = model(unit=MISSING)
        try:
            kestrin.main(request())
        except KeyError:
            pass
        return weakref.ref(local)

    gone = [caller() for _ in range(3)]
    gc.collect()
    assert [ref() for ref in gone] == [None, None, None]


# ---------------------------------------------------------------------------
# The result document

@pytest.mark.parametrize("answers, expected", [
    ([counted(144), counted(120)], EXAMPLE_JSON),
    ([exceptions.CleanError("first"), exceptions.CleanError("second")], INF_JSON),
    ([exceptions.CleanError("first"), counted(40)],
     '{"expectedSampleNum": 0, "actualSampleNum": 40, "load_coverage": "Inf"}'),
    ([counted(8), exceptions.CleanError("second")],
     '{"expectedSampleNum": 8, "actualSampleNum": 0, "load_coverage": 0.0}'),
    ([counted(8.0), counted(3.0)],
     '{"expectedSampleNum": 8.0, "actualSampleNum": 3.0, "load_coverage": 0.38}'),
], ids=["typical", "both-tolerated", "first-tolerated", "second-tolerated", "floats"])
def test_json_text_lists_the_keys_in_order(typical, answers, expected):
    typical.clean.answers[:] = answers
    assert kestrin.main(request()) == expected


def test_result_document_is_a_fresh_plain_dict_handed_to_dumps_alone(typical, names):
    received = []
    names.set(kestrin, "json", types.SimpleNamespace(
        dumps=lambda *args, **kwargs: received.append((args, kwargs)) or "text"))
    count = float(144)
    typical.clean.answers[:] = [counted(count), counted(120), counted(count), counted(120)]
    assert kestrin.main(request()) == "text"
    assert kestrin.main(request()) == "text"
    (first, first_kw), (second, second_kw) = received
    assert first_kw == {} and second_kw == {} and len(first) == 1 and len(second) == 1
    document = first[0]
    assert type(document) is dict
    assert list(document.items()) == [("expectedSampleNum", 144.0), ("actualSampleNum", 120),
                                      ("load_coverage", 0.83)]
    assert document["expectedSampleNum"] is count
    assert second[0] is not document


def test_main_writes_nothing_into_the_namespace(typical):
    before = dict(vars(kestrin))
    kestrin.main(request())
    kestrin.main(request(time=MISSING))
    typical.registry.models[12] = model(unit=MISSING)
    with pytest.raises(KeyError):
        kestrin.main(request())
    after = dict(vars(kestrin))
    assert list(after) == list(before)
    assert all(after[name] is before[name] for name in before)


def test_every_object_made_by_a_call_is_released(typical, names):
    # Objects handed to main keep their reference counts once calls return,
    # on success and on failure.
    count = float(144)
    rendered = object()
    input_info = request(time=MISSING)
    record = model()
    typical.registry.models[12] = record
    typical.clean.default = counted(count)
    names.set(kestrin, "json", types.SimpleNamespace(dumps=lambda document: rendered))
    failing = model(alarm=None)

    def calls():
        assert kestrin.main(input_info) is rendered
        typical.registry.models[12] = failing
        try:
            kestrin.main(input_info)
        except AttributeError:
            pass
        typical.registry.models[12] = record
        del typical.clean.calls[:], typical.registry.calls[:], typical.get_data.calls[:]

    calls()
    baseline = [sys.getrefcount(value) for value in (count, rendered, input_info, record, failing)]
    for _ in range(5):
        calls()
    assert [sys.getrefcount(value) for value in (count, rendered, input_info, record, failing)] == baseline


def test_calls_from_several_threads_keep_their_own_values(app):
    # each model id has a point named after it; the service counts twice the
    # point's number loosely and the number itself strictly
    for number in range(1, 9):
        app.registry.models[number] = model(points=[point("P%d" % number)])

    def service(items, windows, condition, limit):
        number = int(items[0]["ItemName"][1:])
        return counted(number * 2 if items[0]["ClearDeadZone"] == "false" else number)

    app.clean.default = service
    results = collections.defaultdict(list)

    def worker(number):
        for _ in range(25):
            results[number].append(kestrin.main(request(model_id=number)))

    threads = [threading.Thread(target=worker, args=(number,)) for number in range(1, 9)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for number in range(1, 9):
        expected = ('{"expectedSampleNum": %d, "actualSampleNum": %d, "load_coverage": 0.5}'
                    % (number * 2, number))
        assert results[number] == [expected] * 25


@pytest.mark.parametrize("arrange", [
    lambda app: request(),
    lambda app: request(time=MISSING),
    lambda app: use(app, model(alarmmodelset=MISSING), time=MISSING,
                    answers=[exceptions.CleanError("first"), exceptions.CleanError("second")]),
], ids=["no-handler-catches", "key-error-handlers", "every-handler"])
def test_generator_keeps_its_own_handled_state(typical, arrange):
    # A generator started inside the caller's `except` block calls main.
    # Resumed after that block is over, the generator handles nothing: main
    # must have put back the generator's own (empty) state, not the
    # caller's exception seen through it.
    input_info = arrange(typical)

    def generator():
        yield kestrin.main(input_info)
        yield sys.exc_info()[1]

    running = generator()
    try:
        raise ValueError("outer")
    except ValueError as outer:
        assert next(running).startswith("{")
        assert sys.exc_info()[1] is outer
    assert next(running) is None
