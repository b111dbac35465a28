"""kestrin.main called from several threads at once.

The stand-ins give up the interpreter lock (time.sleep(0)) in every call
that kestrin makes into them, and the switch interval is made tiny, so the
threads' calls interleave at every outside call. Each thread works on a
model and windows of its own and checks its results exactly; another test
has one thread rebind one of kestrin's names while the others call.
"""
import gc
import json
import sys
import threading
import time

import pytest

import kestrin

THREADS = 8
CALLS = 40


@pytest.fixture
def busy_switching():
    """Thread switches as often as the interpreter allows."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


class Outer(Exception):
    """What each calling thread is handling while it calls main."""


def run_threads(targets):
    """Starts one thread per callable, all at the same moment, waits for
    them and re-raises the first failure of any."""
    barrier = threading.Barrier(len(targets))
    failures = []

    def body(target):
        barrier.wait()
        try:
            target()
        except BaseException as exc:  # reported below, in the test's thread
            failures.append(exc)

    threads = [threading.Thread(target=body, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def call_handling(request):
    """main(request) while this thread handles an exception of its own;
    that exception is still the handled one afterwards."""
    try:
        raise Outer()
    except Outer as outer:
        text = kestrin.main(request)
        assert sys.exc_info()[1] is outer
        return text


class Tenant(object):
    """What one thread asks for: model 100 + n with n + 1 points, windows of
    its own (or the default window for every third thread), counts of its
    own, and a CleanError in the second pass for every fourth thread."""

    def __init__(self, n):
        self.n = n
        self.model_id = 100 + n
        self.ids = ["T%d_P%d" % (n, k) for k in range(n % 3 + 1)]
        self.points = [{"PointId": pid, "Lower": k, "Upper": 10 * n + k + 1}
                       for k, pid in enumerate(self.ids)]
        self.alarm = "[%s]>=%d" % (self.ids[0], n)
        self.model = {"pointInfo": self.points, "unit": "1" if n % 2 else "2",
                      "alarmmodelset": {"alarmcondition": self.alarm}}
        self.request = {"model_id": self.model_id, "version": "v%d" % n}
        if n % 3:
            self.windows = [{"StartingTime": "s%d-%d" % (n, k), "TerminalTime": "e%d-%d" % (n, k)}
                            for k in range(n % 3)]
            self.request["time"] = ";".join(w["StartingTime"] + "," + w["TerminalTime"]
                                            for w in self.windows)
        else:
            self.windows = None
        self.expected = 50 + n
        self.actual = 0 if n % 4 == 3 else 10 + n
        self.strict = "".join("[%s]>%d and [%s]<%d and " % (p["PointId"], p["Lower"], p["PointId"], p["Upper"])
                              for p in self.points)[:-4] + " and (%s)" % self.alarm.replace("=", "==").replace(">==", ">=")
        self.loose = "[QF_D1_10CCS:MW.OUT]>100" if n % 2 else "[QF_D2_20CCS:MW.OUT]>100"

    def text(self):
        coverage = round(float(self.actual) / self.expected, 2)
        return json.dumps({"expectedSampleNum": self.expected, "actualSampleNum": self.actual,
                           "load_coverage": coverage})

    def check_windows(self, windows):
        if self.windows is not None:
            assert windows == self.windows
        else:
            assert len(windows) == 1 and len(windows[0]["StartingTime"]) == 19


def yielding_app(app, tenants, clean_error):
    """Stand-ins that find the calling thread's tenant and yield the lock in
    every call; each checks that it got the caller's own values. Returns
    the map from thread to tenant that the callers fill in, and the list of
    threads in the order in which they reached the registry."""
    by_thread = {}
    order = []

    def tenant():
        return by_thread[threading.current_thread().ident]

    def registry(model_id, *rest):
        order.append(threading.current_thread().ident)
        time.sleep(0)
        me = tenant()
        assert model_id == me.model_id and rest == ("v%d" % me.n,)
        return me.model

    def decide(limits):
        time.sleep(0)
        me = tenant()
        assert limits in [[str(p["Lower"]), str(p["Upper"])] for p in me.points]
        return True

    def service(items, windows, condition, step):
        time.sleep(0)
        me = tenant()
        strict = items and items[0]["ClearDeadZone"] == "true"
        assert [item["ItemName"] for item in items] == me.ids
        me.check_windows(windows)
        assert step == 300000
        if not strict:
            assert condition == me.loose
            return ("items", me.expected, "rest")
        assert condition == me.strict
        if me.actual == 0:
            raise clean_error("refused for thread %d" % me.n)
        return ("items", me.actual, "rest")

    for me in tenants:
        app.registry.models[me.model_id] = registry
    app.get_data.decide = decide
    app.clean.default = service
    return by_thread, order


def test_threads_each_get_their_own_result(app, busy_switching):
    tenants = [Tenant(n) for n in range(THREADS)]
    by_thread, order = yielding_app(app, tenants, vars(kestrin)["CleanError"])
    counts = [sys.getrefcount(me.model) for me in tenants]
    results = {}

    def caller(me):
        def call():
            by_thread[threading.current_thread().ident] = me
            results[me.n] = [call_handling(me.request) for _ in range(CALLS)]
        return call

    run_threads([caller(me) for me in tenants])
    # the calls did interleave: a run of one thread's calls was cut short
    # (how often depends on the machine's load, so only that it happened)
    switches = sum(1 for a, b in zip(order, order[1:]) if a != b)
    assert switches >= 1
    for me in tenants:
        assert results[me.n] == [me.text()] * CALLS
    del app.clean.calls[:]
    del app.get_data.calls[:]
    del app.registry.calls[:]
    gc.collect()
    assert [sys.getrefcount(me.model) for me in tenants] == counts


def _counting(count):
    def service(*args):
        time.sleep(0)
        return ("items", count, "rest")
    return service


@pytest.mark.parametrize("name, first, second", [
    # two cleaning services: each pass calls one or the other
    ("get_clean_data_from_exa", _counting(10), _counting(20)),
    # the service, or none at all: a pass either counts or raises NameError
    ("get_clean_data_from_exa", _counting(10), None),
    # json, or none at all: the call renders its result or raises NameError
    ("json", json, None),
])
def test_name_rebound_while_other_threads_call(app, busy_switching, name, first, second):
    model = {"pointInfo": [{"PointId": "P1", "Lower": 0, "Upper": 50}], "unit": "1",
             "alarmmodelset": {"alarmcondition": "[P1]>=5"}}
    app.registry.models[12] = model
    app.clean.default = _counting(10)
    namespace = vars(kestrin)
    saved = namespace[name]
    namespace[name] = first
    done = threading.Event()
    rebinding = threading.Event()
    outcomes = []
    rebinds = [0]
    finished = []

    def rebinder():
        while not done.is_set():
            for value in (second, first):
                if value is None:
                    namespace.pop(name, None)
                else:
                    namespace[name] = value
                rebinds[0] += 1
                rebinding.set()
                time.sleep(0)

    def caller():
        try:
            # the calls start once names are being rebound, however busy
            # the machine
            rebinding.wait(60)
            for _ in range(CALLS):
                try:
                    outcomes.append(json.loads(call_handling({"model_id": 12, "version": "v1", "time": "a,b"})))
                except NameError as exc:
                    outcomes.append(str(exc))
        finally:
            finished.append(True)
            if len(finished) == THREADS - 1:
                done.set()

    try:
        run_threads([rebinder] + [caller] * (THREADS - 1))
    finally:
        done.set()
        namespace[name] = saved
    assert len(outcomes) == CALLS * (THREADS - 1)
    assert rebinds[0] > 0
    allowed_counts = {10, 20} if second is not None else {10}
    for outcome in outcomes:
        if isinstance(outcome, str):
            assert second is None
            assert outcome == "name '%s' is not defined" % name
            continue
        assert list(outcome) == ["expectedSampleNum", "actualSampleNum", "load_coverage"]
        expected, actual = outcome["expectedSampleNum"], outcome["actualSampleNum"]
        assert expected in allowed_counts and actual in allowed_counts
        assert outcome["load_coverage"] == round(float(actual) / expected, 2)
