"""The benchmark's required reference against kestrin.main.

benchmarks/required/required.c makes only the host operations a request
obliges main to make, and the benchmark reports kestrin's instructions as a
ratio to it; it may leave out only what nobody can see. It is built here as
benchmarks/bench.py builds it and run beside kestrin.main on the tests'
own outside modules, on probes of what outside code can see:

- the default window's KeyError, seen from the clock while the caller
  handles an exception of its own: its context;
- a point record with keys that collide with "Lower", "Upper" and
  "PointId" but are not texts: how often their __eq__ runs;
- a model record whose "unit" collides with such a key, or that has no
  unit: the exception being handled while unit is read, and the context of
  the KeyError for a missing unit;
- the cleaning service's answers, with finalisers on their items, kept by
  the service or not: when each item is released, against the service's
  calls; and, for answers that are not tuples, that the first item
  outlives the drawing of the rest as in Python's `_, count, *_ = answer`.
"""
import fcntl
import importlib.util
import os
import shutil
import sys
import sysconfig

import pytest

import kestrin
from helpers import MISSING, REPO, Bindings, kestrin_lines, model, point, request

BENCH = os.path.join(REPO, "benchmarks", "bench.py")


@pytest.fixture(scope="module")
def required(tmp_path_factory):
    """The reference, built once for all workers, with the names kestrin
    binds at import bound to the same objects."""
    if not os.path.isfile(BENCH):
        pytest.skip("the benchmark is not part of this tree (an unpacked sdist)")
    if importlib.util.find_spec("setuptools") is None:
        pytest.skip("setuptools is not installed; cannot build the required reference")
    compiler = (sysconfig.get_config_var("CC") or "cc").split()[0]
    if shutil.which(compiler) is None:
        pytest.skip("no C compiler (%s) to build the required reference" % compiler)
    spec = importlib.util.spec_from_file_location("kestrin_bench", BENCH)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    base = tmp_path_factory.getbasetemp()
    root = (base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base) / "required-reference"
    with open(str(root) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            folder = bench.build_required(str(root))
        except SystemExit as failed:  # the benchmark's own report of a failed build
            pytest.fail(str(failed))
    built = [name for name in os.listdir(folder) if name.startswith("required.") and name.endswith(".so")]
    spec = importlib.util.spec_from_file_location("required", os.path.join(folder, built[0]))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    for name in ("json", "datetime", "CleanError", "get_clean_data_from_exa", "is_number", "PCA_Test"):
        setattr(module, name, getattr(kestrin, name))
    return module


@pytest.fixture
def mains(required):
    return [("kestrin", kestrin.main), ("required", required.main)]


def _caller_handling(main, record):
    """main(record) called while the caller handles a LookupError; the
    JSON text or the exception."""
    try:
        raise LookupError("handled by the caller")
    except LookupError:
        try:
            return main(record)
        except Exception as exc:  # what it raised is compared
            return exc


def _exception(exc, depth=3):
    """An exception and its implicit context, as plain values."""
    if exc is None or depth == 0:
        return None
    return (type(exc).__name__, exc.args, kestrin_lines(exc), _exception(exc.__context__, depth - 1))


def _handled():
    """The exception being handled now, as plain values."""
    return _exception(sys.exc_info()[1])


class Collider(object):
    """A key that is not a text but has the hash of the text `name`: a
    lookup of that text in a dict that holds this key first calls its
    __eq__ (once or more, as the lookup's probes meet it), which logs the
    text and the exception being handled."""

    def __init__(self, name, log):
        self.name = name
        self.log = log

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.log.append((other, _handled()))
        return False


def _with_colliders(names, entries, log):
    """A dict of `entries` (pairs) behind a colliding key for each name."""
    record = {}
    for name in names:
        record[Collider(name, log)] = "collider"
    record.update(entries)
    del log[:]
    return record


def _per_main(mains, observe):
    """observe(main) for kestrin.main and the reference, which must agree."""
    seen = {name: observe(main) for name, main in mains}
    assert seen["required"] == seen["kestrin"]
    return seen["kestrin"]


# ------------------------------------------------------------ the default window


def test_default_window_key_error(mains, app):
    """The KeyError the clock sees has the caller's exception as context."""
    import datetime as real
    app.registry.models[12] = model()

    def observe(main):
        seen = []

        class Clock(object):
            @staticmethod
            def now():
                seen.append(_handled())
                return real.datetime.now()

        proxy = type(real)("datetime")
        proxy.datetime, proxy.timedelta = Clock, real.timedelta
        bindings = Bindings()
        bindings.set(main.__self__, "datetime", proxy)  # the module main was made for
        try:
            outcome = _caller_handling(main, request(time=MISSING))
        finally:
            bindings.restore()
        assert isinstance(outcome, str)
        return seen

    seen = _per_main(mains, observe)
    caller = ("LookupError", ("handled by the caller",), [], None)
    assert seen == [("KeyError", ("time",), [34], caller)] * 2


# ------------------------------------------------------------- the point reads

POINT_KEYS = ("Lower", "Upper", "PointId")


@pytest.mark.parametrize("lower,upper,accepted", [
    (0, 50, True),
    (0, 50, False),
    (None, 50, True),
    (None, None, False),
], ids=["accepted", "refused", "no-lower", "no-limits"])
def test_point_record_with_colliding_keys(mains, app, lower, upper, accepted):
    """Every read of a point record that could run code is made: the
    colliding keys' __eq__ runs as often for both."""
    log = []
    entries = [("PointId", "P1"), ("Lower", lower), ("Upper", upper)]
    the_point = _with_colliders(POINT_KEYS, entries, log)
    app.registry.models[12] = model(points=[the_point])
    app.get_data.decide = lambda limits: accepted

    def observe(main):
        del log[:]
        del app.clean.calls[:]
        outcome = _caller_handling(main, request())
        assert isinstance(outcome, str)
        calls = {name: sum(1 for other, _ in log if other == name) for name in POINT_KEYS}
        return calls, app.clean.calls[-1][0][2]

    calls, strict = _per_main(mains, observe)
    # one lookup may meet a colliding key more than once on its way
    per_lookup = {}
    for name in POINT_KEYS:
        del log[:]
        the_point[name]
        per_lookup[name] = len(log)
    # a limit is read twice unless it is None; PointId once for the point
    # list and twice for the range clause
    reads = {"Lower": 1 if lower is None else 2, "Upper": 1 if upper is None else 2, "PointId": 3 if accepted else 1}
    assert calls == {name: reads[name] * per_lookup[name] for name in POINT_KEYS}
    assert strict.startswith("[P1]>") == accepted


# -------------------------------------------------------------------- the unit


def test_unit_read_while_the_constraints_key_error_is_handled(mains, app):
    """A colliding key of the model record sees the constraints KeyError,
    with the caller's exception as its context, as the one being handled."""
    log = []
    entries = [("pointInfo", [point()]), ("unit", "2"), ("alarmmodelset", {"alarmcondition": "[P1]>=5"})]
    the_model = app.registry.models[12] = _with_colliders(("unit",), entries, log)

    def observe(main):
        del log[:]
        outcome = _caller_handling(main, request())
        assert isinstance(outcome, str)
        return list(log), app.clean.calls[-2][0][2]

    log_seen, loose = _per_main(mains, observe)
    del log[:]
    the_model["unit"]  # the colliding key's __eq__ calls of one lookup
    caller = ("LookupError", ("handled by the caller",), [], None)
    assert log_seen == [("unit", ("KeyError", ("constraints",), [41], caller))] * len(log)
    assert loose == "[QF_D2_20CCS:MW.OUT]>100"


@pytest.mark.parametrize("colliding", [False, True], ids=["text-keys", "colliding-key"])
def test_missing_unit(mains, app, colliding):
    """The KeyError of a missing unit has the constraints KeyError as its
    context, and that one the caller's exception."""
    log = []
    entries = [("pointInfo", [point()]), ("alarmmodelset", {"alarmcondition": "[P1]>=5"})]
    app.registry.models[12] = _with_colliders(("unit",) if colliding else (), entries, log)

    def observe(main):
        outcome = _caller_handling(main, request())
        assert isinstance(outcome, KeyError)
        # the reference adds no entries to an exception that ends the call
        return outcome.args, _exception(outcome.__context__)

    caller = ("LookupError", ("handled by the caller",), [], None)
    assert _per_main(mains, observe) == (("unit",), ("KeyError", ("constraints",), [41], caller))


# ----------------------------------------------------------- the answers' items


class Tracked(object):
    """An item whose release is logged."""

    def __init__(self, name, log):
        self.name = name
        self.log = log

    def __del__(self):
        self.log.append(self.name + " released")


def _service(log, shape, kept, first_tracked):
    """Answers of the cleaning service for two passes: a tuple, list or
    generator (count, then a tracked item after it), kept by the service
    until its next call when `kept`; the first item tracked too when
    `first_tracked`."""
    holder = []

    def answer(number, count):
        def answering(*args):
            log.append("call %d" % number)
            del holder[:]
            log.append("call %d let go" % number)
            first = Tracked("first %d" % number, log) if first_tracked else "items"
            items = [first, count, Tracked("rest %d" % number, log)]
            del first
            if shape == "tuple":
                made = tuple(items)
            elif shape == "list":
                made = list(items)
            else:
                def generated(items):
                    try:
                        while items:
                            yield items.pop(0)
                    finally:
                        log.append("generator %d closed" % number)
                made = generated(items)
            del items
            if kept:
                holder.append(made)
            log.append("call %d returns" % number)
            return made
        return answering

    return [answer(1, 144), answer(2, 120)], holder


@pytest.mark.parametrize("shape", ["tuple", "list"])
@pytest.mark.parametrize("kept", [True, False], ids=["kept", "not-kept"])
@pytest.mark.parametrize("first_tracked", [False, True], ids=["plain-first", "tracked-first"])
def test_answer_items_released(mains, app, shape, kept, first_tracked):
    """The items after the count live until the next pass has its answer
    or the call ends, whether or not the service keeps its answer."""
    app.registry.models[12] = model()

    def observe(main):
        log = []
        answers, holder = _service(log, shape, kept, first_tracked)
        app.clean.answers[:] = answers
        outcome = _caller_handling(main, request())
        log.append("main returned %s" % outcome)
        del holder[:]
        log.append("end")
        return log

    log = _per_main(mains, observe)
    assert log.index("rest 1 released") > log.index("call 2 returns")
    assert log.index("rest 2 released") < log.index("end")


def _python_passes(service):
    """The two counting passes as Python writes them."""
    for _pass in (1, 2):
        _, count, *_ = service()


def test_first_item_held_until_the_rest_is_drawn(mains, app):
    """A generator answer: its first item is released after the unpacking
    has drawn the rest, as Python releases it, by kestrin and by the
    reference alike."""
    app.registry.models[12] = model()
    watched = ("generator 1 closed", "first 1 released", "call 2", "generator 2 closed", "first 2 released")

    def order(run):
        log = []
        answers, _ = _service(log, "generator", False, True)
        run(answers)
        return [event for event in log if event in watched]

    def through(main):
        def run(answers):
            app.clean.answers[:] = answers
            main(request())
        return run

    def python(answers):
        answers = list(answers)
        _python_passes(lambda: answers.pop(0)())

    assert order(python) == list(watched)
    for name, main in mains:
        assert order(through(main)) == list(watched), name
