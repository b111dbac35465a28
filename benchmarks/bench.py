"""Call times and instructions of kestrin.main next to what it replaces and
what it must cost.

    python benchmarks/bench.py [--kestrin-dir DIR] [--callgrind] [--json FILE]
    python benchmarks/bench.py [--kestrin-dir DIR] --profile SCENARIO [--impl NAME]

Four implementations of one request run side by side on the same stand-in
application (benchmarks/standin, put first on the import path):

  kestrin   kestrin.main, imported from DIR or from the import path;
  required  the required work (benchmarks/required/required.c, built here
            into a temporary folder, never installed): exactly the host
            operations a request obliges main to make, each with the
            cheapest C API that has the same outcome (see the file's head
            for what counts as required);
  floor     only the outside calls that main must make for the request,
            with every argument prebuilt: the registry call, the clock
            readings, timedelta, the subtraction and both format calls of
            the default window, both counting passes, is_number for every
            point, and json.dumps of the finished result. It is a Python
            function, so its own call and the bytecode between the outside
            calls count in it;
  baseline  baseline.main, the same job in plain Python.

Before timing, every scenario runs once through a recording service: all
four must pass the cleaning service and is_number the same arguments and
return the same JSON text, or the script stops.

Timing: per scenario and implementation a batch of calls is sized to about
--batch-ms; every round times every scenario and implementation once,
their order rotating, after a warm-up round; the collector is off while a
batch runs, as timeit does. Rounds are added in blocks until the spread
(interquartile range / median) of every ratio kestrin/other taken within a
round is at most --spread, or --max-rounds or --max-seconds is reached.
Per-call figures are batch time / batch size: the median over rounds, with
the minimum and the spread; the ratios are given both of the medians and
as the median of the ratios within rounds. The per-point cost of
an N-point model is (t(N) - t(1)) / (N - 1), t(1) being the typical
one-point request, which has the same shape (default window, default
condition).

Memory: tracemalloc's peak during one call of the 10,000-point model, next
to the size of the lists, records and condition text that the call builds
(sys.getsizeof of kestrin's own objects, caught as they reach the service);
and the traced memory and object count gained over N and 4N calls.

--callgrind also counts instructions: for each implementation and scenario
two processes under `valgrind --tool=callgrind` make K and 2K calls after
the same warm-up; the difference of their totals over K is the count per
call. Then kestrin and the required work are profiled (as --profile does)
on the typical, the time+constraints and the 10,000-point request: their
own instructions (the outside calls left out), the ratio of the two, per
call and per point, and kestrin's own cost by bucket.

--profile SCENARIO runs one implementation (--impl, default kestrin) alone
under callgrind, twice: once collecting everything inside its main, once
with the outside calls left out, and prints its own instructions per call
by bucket and by function, ours and the host's. Totals are callgrind's
`summary` (what was collected while collection was on); the file's
`totals` line adds up every cost line and under toggled collection comes
out higher. The buckets add up our functions' self cost and the inclusive
cost of the host functions they call, and are scaled to the summary (the
factor, printed, stays within a few per mille of 1).

--cache compares 1,000-, 10,000- and 100,000-point calls: time, page
faults, pymalloc arenas and peak memory per point, and (under callgrind's
cache simulation of the first and last level) cache misses per point.
"""
import argparse
import datetime
import gc
import itertools
import json
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin")

IMPLEMENTATIONS = ("kestrin", "required", "floor", "baseline")
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
POINT_COUNTS = (10, 100, 1000, 10000, 100000)

# --------------------------------------------------------------- scenarios


class Scenario(object):
    def __init__(self, name, request, points, failing=False):
        self.name = name
        self.request = request
        self.points = points          # points of the model
        self.failing = failing        # the first pass raises CleanError
        self.default_window = "time" not in request


def scenarios():
    typical = {"model_id": 12, "version": "v2"}
    found = [
        Scenario("typical", typical, 1),
        Scenario("time+constraints",
                 {"model_id": 12, "version": "v2",
                  "time": "2020-02-01 00:00:00,2020-02-11 00:00:00",
                  "constraints": "[QF_D1_10CCS:MW.OUT]>50"}, 1),
    ]
    for count in POINT_COUNTS:
        found.append(Scenario("points-%d" % count, {"model_id": count, "version": "v2"}, count))
    found.append(Scenario("clean-error", typical, 1, failing=True))
    return found


def by_name(name):
    for scenario in scenarios():
        if scenario.name == name:
            return scenario
    raise SystemExit("no scenario %r" % name)


# ----------------------------------------------------------- the application


REQUIRED_SOURCE = os.path.join(HERE, "required", "required.c")


def build_required(folder=None):
    """Builds benchmarks/required/required.c for this interpreter into a
    temporary folder (reused while the source is unchanged) and returns the
    folder."""
    import hashlib
    with open(REQUIRED_SOURCE, "rb") as stream:
        digest = hashlib.sha1(stream.read() + sys.version.encode()).hexdigest()[:12]
    folder = folder or os.path.join(tempfile.gettempdir(), "kestrin-bench-required-%s" % digest)
    for name in os.listdir(folder) if os.path.isdir(folder) else ():
        if name.startswith("required.") and name.endswith(".so"):
            return folder
    # a separate process, so that setuptools' import does not count in the
    # benchmark's own process
    script = (
        "import sys\n"
        "from setuptools import Distribution, Extension\n"
        "ext = Extension('required', [sys.argv[1]], extra_compile_args=['-O2', '-std=c99', '-Wall'])\n"
        "dist = Distribution({'name': 'required', 'ext_modules': [ext]})\n"
        "cmd = dist.get_command_obj('build_ext')\n"
        "cmd.build_lib = sys.argv[2]\n"
        "cmd.build_temp = sys.argv[2] + '/build-temp'\n"
        "cmd.ensure_finalized()\n"
        "cmd.run()\n")
    completed = subprocess.run([sys.executable, "-c", script, REQUIRED_SOURCE, folder],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if completed.returncode != 0:
        raise SystemExit("building the required work failed:\n%s" % completed.stdout.decode()[-4000:])
    return folder


class App(object):
    """The stand-in application, kestrin, the required work and the
    baseline, imported once."""

    def __init__(self, kestrin_dir, required_dir=None):
        for path in (HERE, STANDIN):
            if path in sys.path:
                sys.path.remove(path)
        sys.path[:0] = [STANDIN, HERE]
        if kestrin_dir:
            sys.path.insert(0, os.path.abspath(kestrin_dir))
        with warnings.catch_warnings():
            # kestrin warns when the host's version is not its build version
            warnings.simplefilter("ignore")
            import kestrin
        import baseline
        import clean
        import exceptions
        import get_data
        import PCA_Test
        sys.path.insert(0, required_dir or build_required())
        try:
            import required
        finally:
            del sys.path[0]
        # the names the required work reads late, bound as kestrin binds them
        required.json = json
        required.datetime = datetime
        required.CleanError = exceptions.CleanError
        required.PCA_Test = PCA_Test
        self.kestrin = kestrin
        self.required = required
        self.baseline = baseline
        self.clean = clean
        self.CleanError = exceptions.CleanError
        self.get_data = get_data
        self.registry = PCA_Test

    def service_for(self, scenario):
        return self.clean.fail_first_pass if scenario.failing else self.clean.get_clean_data_from_exa

    def bind(self, service, is_number):
        """The service and predicate that kestrin, the required work and the
        baseline see."""
        for module in (self.kestrin, self.required, self.baseline):
            module.get_clean_data_from_exa = service
            module.is_number = is_number

    def bind_scenario(self, scenario):
        self.bind(self.service_for(scenario), self.get_data.is_number)
        self.clean.restart()


class Recorder(object):
    """Wraps the service and is_number, keeping a copy of what they get."""

    def __init__(self, service, is_number):
        self.calls = []

        def record_service(items_info, sampling_time, constraints, step):
            self.calls.append(("service", [dict(item) for item in items_info],
                               [dict(window) for window in sampling_time], constraints, step))
            return service(items_info, sampling_time, constraints, step)

        def record_is_number(limits):
            self.calls.append(("is_number", list(limits)))
            return is_number(limits)

        self.service = record_service
        self.is_number = record_is_number


def _default_window_text(window):
    """Replaces the clock readings of a default window by placeholders once
    they are checked: 19-character texts ten days apart, give or take the
    seconds between the two readings."""
    start = datetime.datetime.strptime(window["StartingTime"], TIME_FORMAT)
    end = datetime.datetime.strptime(window["TerminalTime"], TIME_FORMAT)
    span = (end - start).total_seconds() - 10 * 86400
    if not 0 <= span <= 2 or len(window["StartingTime"]) != 19 or len(window["TerminalTime"]) != 19:
        raise AssertionError("not a ten-day default window: %r" % (window,))
    return {"StartingTime": "<now - 10 days>", "TerminalTime": "<now>"}


def comparable(calls, scenario):
    if not scenario.default_window:
        return calls
    out = []
    for call in calls:
        if call[0] == "service":
            call = call[:2] + ([_default_window_text(w) for w in call[2]],) + call[3:]
        out.append(call)
    return out


def recorded_run(app, main, scenario):
    recorder = Recorder(app.service_for(scenario), app.get_data.is_number)
    app.bind(recorder.service, recorder.is_number)
    app.clean.restart()
    try:
        text = main(scenario.request)
    finally:
        app.bind_scenario(scenario)
    return text, recorder.calls


def _entries(traceback):
    found = []
    while traceback is not None:
        found.append((traceback.tb_frame.f_code.co_name, traceback.tb_lineno))
        traceback = traceback.tb_next
    return found


def _seen_by_outside_code(app, module, scenario):
    """What outside code can see of a call besides its arguments: the
    exception being handled while the default window's clock is read (with
    its context, the caller's handled exception), and the traceback of a
    CleanError the service keeps a reference to."""
    import datetime as real
    import types
    seen = []

    def now():
        exc_type, exc, traceback = sys.exc_info()
        context = exc and exc.__context__
        seen.append(("now", exc_type and exc_type.__name__, exc and exc.args, _entries(traceback),
                     context and (type(context).__name__, context.args)))
        return real.datetime.now()

    proxy = types.ModuleType("datetime")
    proxy.datetime = type("datetime", (), {"now": staticmethod(now)})
    proxy.timedelta = real.timedelta
    kept = app.CleanError("kept by the service")
    service = app.service_for(scenario)

    def keeping_service(*args):
        if scenario.failing and not seen.count("raised"):
            seen.append("raised")
            raise kept
        return service(*args)

    module.datetime = proxy
    app.bind(keeping_service, app.get_data.is_number)
    app.clean.restart()
    try:
        try:
            raise LookupError("handled by the caller")
        except LookupError:
            module.main(scenario.request)
            after = sys.exc_info()[1]
    finally:
        module.datetime = real
        app.bind_scenario(scenario)
    seen.append(("caller's handled exception after the call", after.args))
    if scenario.failing:
        seen.append(("kept CleanError", _entries(kept.__traceback__)))
    return seen


def observed_by_kestrin(app, scenario):
    return _seen_by_outside_code(app, app.kestrin, scenario)


def observed(app, scenario):
    return {"required": _seen_by_outside_code(app, app.required, scenario)}


# ------------------------------------------------------------------ the floor


def make_floor(app, scenario, calls, text, service=None, is_number=None):
    """The outside calls of `scenario` with the arguments the baseline gave
    them (`calls`, from a recorded run) and the result it returned."""
    import datetime as datetime_module

    services = [call for call in calls if call[0] == "service"]
    loose_items, windows, loose, step = services[0][1:]
    strict_items, _, strict, _ = services[1][1:]
    all_limits = [call[1] for call in calls if call[0] == "is_number"]
    if not scenario.default_window:
        windows = [dict(window) for window in windows]
    request = scenario.request
    model_id, version = request["model_id"], request["version"]
    if version == "v-test":
        registry = app.registry.get_model_by_ID
    else:
        registry = app.registry.get_model_by_id_and_version
    service = service or app.service_for(scenario)
    is_number = is_number or app.get_data.is_number
    dumps = json.dumps
    result = json.loads(text)
    now = datetime_module.datetime.now
    timedelta = datetime_module.timedelta
    CleanError = app.CleanError
    fmt = TIME_FORMAT

    if scenario.failing:
        def floor(_request):
            registry(model_id, version)
            format(now() - timedelta(days=10), fmt)
            format(now(), fmt)
            try:
                service(loose_items, windows, loose, step)
            except CleanError:
                pass
            for limits in all_limits:
                is_number(limits)
            service(strict_items, windows, strict, step)
            return dumps(result)
    elif scenario.default_window:
        def floor(_request):
            registry(model_id, version)
            format(now() - timedelta(days=10), fmt)
            format(now(), fmt)
            service(loose_items, windows, loose, step)
            for limits in all_limits:
                is_number(limits)
            service(strict_items, windows, strict, step)
            return dumps(result)
    else:
        def floor(_request):
            registry(model_id, version)
            service(loose_items, windows, loose, step)
            for limits in all_limits:
                is_number(limits)
            service(strict_items, windows, strict, step)
            return dumps(result)
    return floor


def prepare(app, scenario, check=True):
    """The four implementations of `scenario`, checked against each other."""
    k_text, k_calls = recorded_run(app, app.kestrin.main, scenario)
    b_text, b_calls = recorded_run(app, app.baseline.main, scenario)
    floor = make_floor(app, scenario, b_calls, b_text)
    mains = {"kestrin": app.kestrin.main, "required": app.required.main, "baseline": app.baseline.main,
             "floor": floor}
    if not check:
        return mains
    problems = []
    if k_text != b_text:
        problems.append("JSON: kestrin %s, baseline %s" % (k_text, b_text))
    if comparable(k_calls, scenario) != comparable(b_calls, scenario):
        problems.append("outside calls differ:\n  kestrin  %r\n  baseline %r"
                        % (comparable(k_calls, scenario)[:6], comparable(b_calls, scenario)[:6]))
    r_text, r_calls = recorded_run(app, app.required.main, scenario)
    if r_text != k_text:
        problems.append("JSON: required %s, kestrin %s" % (r_text, k_text))
    if comparable(r_calls, scenario) != comparable(k_calls, scenario):
        problems.append("outside calls differ:\n  required %r\n  kestrin  %r"
                        % (comparable(r_calls, scenario)[:6], comparable(k_calls, scenario)[:6]))
    for name, seen in observed(app, scenario).items():
        if seen != observed_by_kestrin(app, scenario):
            problems.append("what outside code sees differs:\n  %s %r\n  kestrin  %r"
                            % (name, seen, observed_by_kestrin(app, scenario)))
    # the floor makes the same outside calls with the same arguments
    recorder = Recorder(app.service_for(scenario), app.get_data.is_number)
    recording_floor = make_floor(app, scenario, b_calls, b_text, recorder.service, recorder.is_number)
    app.clean.restart()
    f_text = recording_floor(scenario.request)
    if f_text != b_text or comparable(recorder.calls, scenario) != comparable(b_calls, scenario):
        problems.append("the floor's outside calls or result differ from the baseline's")
    # and, unrecorded, all three return the same text
    app.bind_scenario(scenario)
    texts = {}
    for name in IMPLEMENTATIONS:
        app.clean.restart()
        texts[name] = mains[name](scenario.request)
    if len(set(texts.values())) != 1:
        problems.append("unrecorded results differ: %r" % texts)
    if problems:
        raise SystemExit("%s: %s" % (scenario.name, "\n".join(problems)))
    return mains


# ------------------------------------------------------------------- timing


def time_batch(main, request, number):
    calls = itertools.repeat(request, number)
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        for argument in calls:
            main(argument)
        elapsed = time.perf_counter() - start
    finally:
        if gc_was_on:
            gc.enable()
    return elapsed / number


def batch_size(main, request, batch_seconds):
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            main(request)
        elapsed = time.perf_counter() - start
        if elapsed >= batch_seconds / 4 or number >= 1 << 22:
            break
        number *= 2
    return max(1, int(number * batch_seconds / max(elapsed, 1e-9)))


def spread(values):
    """Interquartile range over median of a list of batch times."""
    ordered = sorted(values)
    if len(ordered) < 4:
        return float("inf")
    q1 = ordered[(len(ordered) - 1) // 4]
    q3 = ordered[(3 * (len(ordered) - 1) + 3) // 4]
    return (q3 - q1) / statistics.median(ordered)


def run_timings(app, prepared, rounds, batch_seconds, target_spread=0.03, max_rounds=200, max_seconds=600):
    """{scenario: {implementation: [per-call seconds of each round]}}

    `rounds` rounds at least, then blocks of `rounds` more until the
    spread of every ratio kestrin/other within a round is at most
    `target_spread`, or `max_rounds` or `max_seconds`."""
    sizes = {}
    for scenario, mains in prepared:
        app.bind_scenario(scenario)
        sizes[scenario.name] = {
            name: batch_size(mains[name], scenario.request, batch_seconds) for name in IMPLEMENTATIONS}
    samples = {scenario.name: {name: [] for name in IMPLEMENTATIONS} for scenario, _ in prepared}
    orders = list(itertools.permutations(IMPLEMENTATIONS))
    started = time.perf_counter()
    round_index = 0
    while True:
        for _ in range(rounds + (1 if round_index == 0 else 0)):  # round 0 warms up
            for scenario, mains in prepared:
                app.bind_scenario(scenario)
                order = orders[(round_index + len(scenario.name)) % len(orders)]
                for name in order:
                    app.clean.restart()
                    per_call = time_batch(mains[name], scenario.request, sizes[scenario.name][name])
                    if round_index:
                        samples[scenario.name][name].append(per_call)
            round_index += 1
        widest = max(value[1] for by_other in round_ratios(samples).values() for value in by_other.values())
        if (widest <= target_spread or round_index - 1 >= max_rounds
                or time.perf_counter() - started >= max_seconds):
            return samples, sizes


def summarise(samples):
    return {scenario: {name: {"min": min(values), "median": statistics.median(values),
                              "spread": spread(values), "rounds": len(values)}
                       for name, values in by_impl.items()}
            for scenario, by_impl in samples.items()}


# ------------------------------------------------------------------- memory


def own_data_size(app, scenario):
    """Bytes of the lists, records and condition text that one call of
    kestrin builds: the point list, both item lists with their records,
    the window list with its records, the strict condition text."""
    kept = []

    def keep(items_info, sampling_time, constraints, step):
        kept.append((items_info, sampling_time, constraints))
        return service(items_info, sampling_time, constraints, step)

    service = app.service_for(scenario)
    app.bind(keep, app.get_data.is_number)
    app.clean.restart()
    try:
        app.kestrin.main(scenario.request)
    finally:
        app.bind_scenario(scenario)
    (loose, windows, _), (strict, _, condition) = kept
    points = []
    for point in app.registry.models[scenario.request["model_id"]]["pointInfo"]:
        points.append(point["PointId"])  # grows as kestrin's point list grows

    def list_size(records):
        return sys.getsizeof(records) + sum(sys.getsizeof(record) for record in records)

    parts = [
        ("point list", sys.getsizeof(points)),
        ("loose item list and records", list_size(loose)),
        ("strict item list and records", list_size(strict)),
        ("window list and records", list_size(windows)),
        ("strict condition text", sys.getsizeof(condition)),
    ]
    return parts, len(condition)


def traced_peak(main, request):
    import tracemalloc
    gc.collect()
    tracemalloc.start()
    try:
        main(request)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def growth(main, request, calls):
    """Traced bytes and live objects gained over `calls` calls after as many
    calls of warm-up."""
    import tracemalloc
    tracemalloc.start()
    try:
        for _ in range(calls):
            main(request)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        objects = len(gc.get_objects())
        for _ in range(calls):
            main(request)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before, len(gc.get_objects()) - objects
    finally:
        tracemalloc.stop()


def run_memory(app, prepared):
    report = {}
    big = [entry for entry in prepared if entry[0].name == "points-10000"]
    if big:
        scenario, mains = big[0]
        app.bind_scenario(scenario)
        parts, condition_length = own_data_size(app, scenario)
        peaks = {}
        for name in IMPLEMENTATIONS:
            app.clean.restart()
            mains[name](scenario.request)
            app.clean.restart()
            peaks[name] = traced_peak(mains[name], scenario.request)
        report["peak"] = {"scenario": scenario.name, "own_parts": parts,
                          "own_total": sum(size for _, size in parts),
                          "condition_length": condition_length, "peaks": peaks}
    # Growth over N calls and over 4N calls, each less the same measurement
    # around a call of nothing (the measurement's own objects): a leak grows
    # with the number of calls, a one-time cache does not.
    # The baseline is measured alike, as a reference for what the host
    # itself keeps (free lists, caches) between calls.
    report["growth"] = {}
    for scenario, mains in prepared:
        if scenario.points > 10000:
            continue  # minutes under tracemalloc; 10,000 points show the same
        app.bind_scenario(scenario)
        calls = max(4, min(1000, 40000 // scenario.points))
        by_impl = {}
        for name in ("kestrin", "baseline"):
            figures = []
            for count in (calls, 4 * calls):
                app.clean.restart()
                traced, objects = growth(mains[name], scenario.request, count)
                control_traced, control_objects = growth(lambda request: None, scenario.request, count)
                figures.append((count, traced - control_traced, objects - control_objects))
            by_impl[name] = figures
        report["growth"][scenario.name] = by_impl
    return report


# ---------------------------------------------------------------- callgrind

# scenario: (warm-up calls, K)
CALLGRIND_CALLS = {"typical": (200, 1000), "time+constraints": (200, 1000), "points-10": (100, 500),
                   "points-100": (20, 100), "points-1000": (4, 20), "points-10000": (2, 4),
                   "points-100000": (1, 1), "clean-error": (200, 1000)}
# the scenarios profiled for kestrin's own work against the required work
OWN_SCENARIOS = ("typical", "time+constraints", "points-10000")


def worker(args):
    """One process of the callgrind run: warm-up, then `calls` calls."""
    app = App(args.kestrin_dir, args.required_dir)
    scenario = by_name(args.worker[1])
    name = args.worker[0]
    if name == "floor":
        main = prepare(app, scenario, check=False)[name]
    else:
        # no preparation: under --profile every call of the main counts
        main = getattr(app, name).main
    warm, calls = int(args.worker[2]), int(args.worker[3])
    app.bind_scenario(scenario)
    gc.disable()
    request = scenario.request
    for _ in range(warm):
        main(request)
    # markers: callgrind zeroes its counters on entering math.gcd and dumps
    # them on entering math.factorial
    math.gcd(1, 1)
    for _ in range(calls):
        main(request)
    math.factorial(1)


def callgrind_summary(out_file):
    """What callgrind collected: the `summary` line (the `totals` line adds
    up the cost lines, which under toggled collection come out higher)."""
    with open(out_file) as stream:
        for line in stream:
            if line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError("no summary in %s" % out_file)


def need_valgrind():
    import shutil
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not installed (Debian: apt-get install valgrind)")


def valgrind_workers(jobs):
    # a fifth of the machine: the runs are long, and others share it
    return max(1, min(jobs, int(os.environ.get("BENCH_VALGRIND_JOBS", 0)) or (os.cpu_count() or 2) // 5))


def worker_command(args, name, scenario, warm, calls, valgrind):
    return (valgrind + [sys.executable, os.path.abspath(__file__)]
            + (["--kestrin-dir", os.path.abspath(args.kestrin_dir)] if args.kestrin_dir else [])
            + ["--required-dir", args.required_dir, "--worker", name, scenario, str(warm), str(calls)])


def run_jobs(jobs, env):
    from concurrent.futures import ThreadPoolExecutor

    def run(job):
        completed = subprocess.run(job["command"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if completed.returncode != 0:
            raise RuntimeError("%s failed:\n%s" % (" ".join(job["command"]), completed.stderr.decode()[-3000:]))
        return job

    with ThreadPoolExecutor(valgrind_workers(len(jobs))) as pool:
        return list(pool.map(run, jobs))


def run_callgrind(args, scenario_names):
    need_valgrind()
    folder = tempfile.mkdtemp(prefix="kestrin-callgrind-")
    env = dict(os.environ, PYTHONHASHSEED="0")
    jobs = []
    for scenario in scenario_names:
        warm, k = CALLGRIND_CALLS[scenario]
        for name in IMPLEMENTATIONS:
            for calls in (k, 2 * k):
                out = os.path.join(folder, "%s-%s-%d.out" % (name, scenario, calls))
                command = worker_command(args, name, scenario, warm, calls,
                                         ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out])
                jobs.append({"scenario": scenario, "name": name, "calls": calls, "out": out, "command": command})
    counts = {}
    for job in run_jobs(jobs, env):
        counts.setdefault(job["scenario"], {}).setdefault(job["name"], {})[job["calls"]] = callgrind_summary(
            job["out"])
    per_call = {}
    for scenario in scenario_names:
        k = CALLGRIND_CALLS[scenario][1]
        per_call[scenario] = {name: (totals[2 * k] - totals[k]) / float(k)
                              for name, totals in counts[scenario].items()}
    return per_call, folder


# ------------------------------------------------------------------ profile

# Where the outside calls of main enter the host. While one of them runs
# inside main the work is the outside call's, not main's: the stand-in's
# functions and json.dumps (Python functions), and the default window's
# clock readings, timedelta, subtraction and format.
OUTSIDE_C_ENTRIES = ["datetime_datetime_now", "delta_new", "datetime_subtract", "builtin_format"]
if sys.version_info < (3, 8):
    OUTSIDE_PY_ENTRIES = ["_PyFunction_FastCallKeywords", "_PyFunction_FastCallDict"]
else:
    OUTSIDE_PY_ENTRIES = ["_PyFunction_Vectorcall"]
ENTRY_PATTERNS = {"kestrin": "kestrin::(anonymous namespace)::entry*", "required": "required_main"}


def read_callgrind(out_file):
    """Self cost per (object, function), and the cost and number of calls
    of each call edge (caller, callee), from a callgrind output file."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    kinds = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
             "fn": "fn", "cfn": "fn"}
    self_cost, edges, edge_calls = {}, {}, {}
    ob = fn = cob = cfn = None
    call_pending = None  # the number of calls of the edge whose cost line comes next

    def name_of(kind, text):
        text = text.strip()
        match = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not match:
            return text
        if match.group(2) is not None:
            names[kind][match.group(1)] = match.group(2)
        return names[kind].get(match.group(1), text)

    with open(out_file) as stream:
        for line in stream:
            if not line.strip() or line[0] == "#":
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                cost = int(line.split()[-1])
                if call_pending is not None:
                    key = ((ob, fn), (cob or ob, cfn))
                    edges[key] = edges.get(key, 0) + cost
                    edge_calls[key] = edge_calls.get(key, 0) + call_pending
                    call_pending = None
                    cob = None
                else:
                    self_cost[(ob, fn)] = self_cost.get((ob, fn), 0) + cost
                continue
            key, _, value = line.partition("=")
            if key in ("ob", "cob", "fn", "cfn", "fl", "fi", "fe", "cfi"):
                name = name_of(kinds[key], value)
                if key == "ob":
                    ob = name
                elif key == "cob":
                    cob = name
                elif key == "fn":
                    fn = name
                    cob = None
                elif key == "cfn":
                    cfn = name
            elif key == "calls":
                call_pending = int(value.split()[0])
    return self_cost, edges, edge_calls


def short(function):
    function = re.sub(r"'\d+$", "", function)
    function = function.replace("kestrin::(anonymous namespace)::", "kestrin::")
    function = re.sub(r" \[clone [^]]*\]", "", function)
    return re.sub(r"\((?:[^()]|\([^()]*\))*\)$", "", function)


# kestrin's own cost by bucket. Host functions that ours call count with all
# they do (their inclusive own cost), under the bucket of their name; our
# functions' own instructions under the bucket of theirs; the rest is glue.
BUCKETS = ("lookups", "late names", "objects", "text", "number text", "exceptions", "glue")
BUCKET_NAMES = {"lookups": "lookups (records, lists, iteration)", "late names": "late names and their attributes",
                "objects": "object creation and destruction", "text": "text", "number text": "number text",
                "exceptions": "exceptions (caught, traceback entries, handled state)",
                "glue": "glue (calls, truth tests, thread state, our own code)"}
HOST_BUCKETS = [
    ("exceptions", r"^(_?PyErr_|PyTraceBack_|PyException_|_?PyFrame_|PyCode_|BaseException|KeyError_|"
                   r"PyObject_CallFunctionObjArgs)"),
    ("number text", r"^(PyObject_Str|PyObject_Repr|float_repr|long_to_decimal|PyOS_double_to_string|_PyLong_Format|"
                    r"PyLong_AsLongLongAndOverflow|PyLong_AsLongAndOverflow)"),
    ("lookups", r"^(_?PyDict_GetItem|PyObject_GetItem|PyList_GetItem|PySequence_|PyObject_GetIter|PyIter_Next|"
                r"_?PyDict_Next|PyDict_Contains)"),
    ("late names", r"^(PyObject_GetAttr|_PyObject_GetAttr|PyObject_GenericGetAttr|_PyObject_LookupAttr)"),
    ("objects", r"^(PyDict_New|_PyDict_New|PyDict_Copy|_?PyDict_SetItem|PyDict_Update|PyDict_Merge|_PyDict_FromItems|"
                r"PyList_|_PyList|PyTuple_|_PyTuple|_Py_Dealloc|.*_dealloc$|_?PyObject_GC|_?PyObject_Malloc|"
                r"_?PyObject_Free|PyMem_|PyLong_From|PyFloat_From|_Py_NewReference|PyType_GenericAlloc|"
                r"_?PyObject_Init|_PyObject_New|PyObject_New)"),
    ("text", r"^(_?PyUnicode|unicode_|__mem|mem(cpy|move|chr|set)$|strlen)"),
]
OUR_BUCKETS = [
    ("number text", r"number_text|limit_text|float_text|int_text|ascii_text"),
    ("exceptions", r"traceback|[Hh]andled|[Ee]xception|key_error|KeyError|frame_for|Raised|failed_at"),
    ("late names", r"late_name|late_attribute|Namespace|[Nn]ames?::"),
    ("text", r"[Tt]ext|[Cc]oncat|Clause|[Ww]riter|^put|rewritten"),
    ("lookups", r"^record$|[Ss]ubscript|get_item|[Ww]alk"),
]
LATE_LOOKUP = r"^PyDict_GetItemWithError$"
LATE_CALLERS = OUR_BUCKETS[2][1]


def late_name_reads(scenario):
    """Namespace reads of outside names per call: PCA_Test, datetime three
    times for the default window, the service twice, CleanError when a pass
    fails, is_number once per point, json."""
    return (1 + (3 if scenario.default_window else 0) + 2 + (1 if scenario.failing else 0)
            + scenario.points + 1)


def bucket_of(patterns, function, default):
    for bucket, pattern in patterns:
        if re.search(pattern, function):
            return bucket
    return default


def own_buckets(own_self, own_edges, own_calls, ours, scenario, calls):
    """Own instructions per call by bucket (unscaled)."""
    buckets = dict.fromkeys(BUCKETS, 0.0)
    for (obj, function), cost in own_self.items():
        if ours(obj):
            buckets[bucket_of(OUR_BUCKETS, short(function or "?"), "glue")] += cost
    late_reads_found = 0
    late_edges = []
    for key, cost in own_edges.items():
        (obj, caller), (callee_obj, callee) = key
        if not ours(obj) or ours(callee_obj):
            continue
        callee = short(callee or "?")
        if re.search(LATE_LOOKUP, callee):
            if re.search(LATE_CALLERS, caller or ""):
                buckets["late names"] += cost
                late_reads_found += own_calls.get(key, 0)
            else:
                late_edges.append((key, cost))
            continue
        bucket = bucket_of(HOST_BUCKETS, callee, "glue")
        buckets[bucket] += cost
    # namespace reads made inline, among the record reads: their share by
    # number of calls
    reads = sum(own_calls.get(key, 0) for key, _ in late_edges)
    late_left = max(0, late_name_reads(scenario) * calls - late_reads_found)
    share = min(1.0, late_left / float(reads)) if reads else 0.0
    for _, cost in late_edges:
        buckets["late names"] += share * cost
        buckets["lookups"] += (1 - share) * cost
    return {bucket: cost / float(calls) for bucket, cost in buckets.items()}


def profile_runs(args, jobs_wanted):
    """Runs (implementation, scenario, mode) under callgrind; mode "all"
    collects everything inside main, "own" leaves the outside calls out.
    Returns {(implementation, scenario, mode): (summary per call, data)}."""
    need_valgrind()
    folder = tempfile.mkdtemp(prefix="kestrin-profile-")
    env = dict(os.environ, PYTHONHASHSEED="0")
    jobs = []
    for name, scenario, mode in jobs_wanted:
        warm, calls = (1, 3) if by_name(scenario).points >= 10000 else (50, 300)
        out = os.path.join(folder, "%s-%s-%s.out" % (name, scenario, mode))
        toggles = [ENTRY_PATTERNS[name]] + (OUTSIDE_PY_ENTRIES + OUTSIDE_C_ENTRIES if mode == "own" else [])
        valgrind = (["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--collect-atstart=no",
                     "--zero-before=math_gcd", "--dump-before=math_factorial"]
                    + ["--toggle-collect=" + toggle for toggle in toggles])
        jobs.append({"key": (name, scenario, mode), "out": out, "calls": calls,
                     "command": worker_command(args, name, scenario, warm, calls, valgrind)})
    results = {}
    for job in run_jobs(jobs, env):
        data = read_callgrind(job["out"] + ".1")
        results[job["key"]] = (callgrind_summary(job["out"] + ".1") / float(job["calls"]), data, job["calls"])
    return results, folder


def ours_for(name):
    prefix = "kestrin" if name == "kestrin" else "required"
    return lambda obj: obj is not None and os.path.basename(obj).startswith(prefix)


def own_figures(results, name, scenario):
    """(own instructions per call, buckets scaled to them)"""
    summary, (own_self, own_edges, own_calls), calls = results[(name, scenario, "own")]
    buckets = own_buckets(own_self, own_edges, own_calls, ours_for(name), by_name(scenario), calls)
    listed = sum(buckets.values())
    # function-level costs add up to the file's totals; scale to the summary
    scale = summary / listed if listed else 1.0
    return summary, {bucket: cost * scale for bucket, cost in buckets.items()}, scale


def run_own(args):
    """kestrin's own work against the required work's, per call and per
    point, with kestrin's buckets."""
    wanted = [(name, scenario, "own") for name in ("kestrin", "required") for scenario in OWN_SCENARIOS]
    results, folder = profile_runs(args, wanted)
    figures = {(name, scenario): own_figures(results, name, scenario)
               for name in ("kestrin", "required") for scenario in OWN_SCENARIOS}
    points = by_name("points-10000").points
    for name in ("kestrin", "required"):
        own_t, buckets_t, _ = figures[(name, "typical")]
        own_p, buckets_p, _ = figures[(name, "points-10000")]
        figures[(name, "per point")] = ((own_p - own_t) / (points - 1),
                                        {b: (buckets_p[b] - buckets_t[b]) / (points - 1) for b in BUCKETS}, 1.0)
    return figures, folder


def print_own(figures, folder):
    print("\nOwn instructions per call (callgrind summary, outside calls left out; outputs in %s)" % folder)
    columns = OWN_SCENARIOS[:2] + ("per point",)
    print("%-52s" % "" + "".join("%18s" % column for column in columns))
    for name in ("kestrin", "required"):
        print("%-52s" % name + "".join("%18.0f" % figures[(name, c)][0] for c in columns))
    print("%-52s" % "kestrin/required" + "".join(
        "%18.3f" % (figures[("kestrin", c)][0] / figures[("required", c)][0]) for c in columns))
    print("\nBy bucket, kestrin / required (instructions per call; per point for the last column)")
    for bucket in BUCKETS:
        cells = "".join("%9.0f /%7.0f" % (figures[("kestrin", c)][1][bucket], figures[("required", c)][1][bucket])
                        for c in columns)
        print("  %-50s%s" % (BUCKET_NAMES[bucket], cells))
    print("  (function-level costs scaled to the summary by %s)" % ", ".join(
        "%.3f" % figures[(name, c)][2] for name in ("kestrin", "required") for c in OWN_SCENARIOS))


def run_profile(args):
    """--profile: one implementation on one scenario, everything inside its
    main and then its own work alone, by bucket and by function."""
    scenario = args.profile
    by_name(scenario)
    name = args.impl
    results, folder = profile_runs(args, [(name, scenario, "all"), (name, scenario, "own")])
    total = results[(name, scenario, "all")][0]
    own, buckets, scale = own_figures(results, name, scenario)
    _, (own_self, own_edges, _), calls = results[(name, scenario, "own")]
    ours = ours_for(name)
    print("Python %s, %s.main, %s request, %d calls profiled (outputs in %s)"
          % (sys.version.split()[0], name, scenario, calls, folder))
    print("  instructions per call, all           %12.0f" % total)
    print("  of which the outside calls           %12.0f  (%.1f%%)" % (total - own, 100 * (total - own) / total))
    print("  own                                  %12.0f  (%.1f%%)" % (own, 100 * own / total))
    print("\n  Own cost by bucket (function-level costs scaled by %.3f to the summary)" % scale)
    for bucket in BUCKETS:
        print("  %6.1f%% %12.0f   %s" % (100 * buckets[bucket] / own, buckets[bucket], BUCKET_NAMES[bucket]))
    per = float(calls) / scale

    merged = {}
    for (obj, function), cost in own_self.items():
        key = ("ours" if ours(obj) else os.path.basename(obj or "?"), short(function or "?"))
        merged[key] = merged.get(key, 0) + cost
    print("\n  Top functions of the own cost (self cost; ours are marked *)")
    print("  %7s %12s   %s" % ("share", "instr/call", "function [object]"))
    for (obj, function), cost in sorted(merged.items(), key=lambda item: -item[1])[:args.top]:
        print("  %6.1f%% %12.0f %s %s [%s]" % (100 * cost / per / own, cost / per,
                                           "*" if obj == "ours" else " ", function, obj))
    inclusive = {}
    for (obj, function), cost in own_self.items():
        if ours(obj):
            inclusive[short(function)] = inclusive.get(short(function), 0) + cost
    for ((obj, function), (callee_obj, callee)), cost in own_edges.items():
        if ours(obj) and not (ours(callee_obj) and short(callee) == short(function)):
            inclusive[short(function)] = inclusive.get(short(function), 0) + cost
    print("\n  Functions of ours, inclusive own cost (outside calls excluded; inlined helpers count in"
          " their caller)")
    for function, cost in sorted(inclusive.items(), key=lambda item: -item[1])[:args.top]:
        print("  %6.1f%% %12.0f   %s" % (100 * cost / per / own, cost / per, function))
    host_calls = {}
    for ((obj, _), (callee_obj, callee)), cost in own_edges.items():
        if ours(obj) and not ours(callee_obj):
            host_calls[short(callee)] = host_calls.get(short(callee), 0) + cost
    print("\n  Host functions called from ours, inclusive own cost (outside calls excluded)")
    for function, cost in sorted(host_calls.items(), key=lambda item: -item[1])[:args.top]:
        print("  %6.1f%% %12.0f   %s  [%s]" % (100 * cost / per / own, cost / per, function,
                                              bucket_of(HOST_BUCKETS, function, "glue")))
    return 0


# ------------------------------------------------------------------ cache

CACHE_SCENARIOS = ("points-1000", "points-10000", "points-100000")


def _arena_counts():
    """(arenas allocated in total, arenas reclaimed) from the host's
    pymalloc statistics, which it writes to file descriptor 2."""
    with tempfile.TemporaryFile() as capture:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(capture.fileno(), 2)
        try:
            sys._debugmallocstats()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        capture.seek(0)
        text = capture.read().decode("ascii", "replace")
    found = {}
    for key in ("arenas allocated total", "arenas reclaimed", "arenas highwater mark"):
        match = re.search(r"# %s\s*=\s*([\d,]+)" % key, text)
        found[key] = int(match.group(1).replace(",", "")) if match else None
    return found


def cache_figures(app, prepared, calls_for):
    import resource
    rows = {}
    for scenario, mains in prepared:
        app.bind_scenario(scenario)
        for name in ("kestrin", "required", "baseline"):
            main = mains[name]
            calls = calls_for[scenario.name]
            app.clean.restart()
            main(scenario.request)
            gc.collect()
            gc.disable()
            arenas = _arena_counts()
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            start = time.perf_counter()
            for _ in range(calls):
                main(scenario.request)
            elapsed = time.perf_counter() - start
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
            after = _arena_counts()
            gc.enable()
            app.clean.restart()
            peak = traced_peak(main, scenario.request)
            rows[(scenario.name, name)] = {
                "ns per point": elapsed / calls / scenario.points * 1e9,
                "peak bytes per point": peak / float(scenario.points),
                "page faults per point": faults / float(calls) / scenario.points,
                "arenas per call": (after["arenas allocated total"] - arenas["arenas allocated total"])
                / float(calls),
                "arenas reclaimed per call": (after["arenas reclaimed"] - arenas["arenas reclaimed"]) / float(calls),
            }
    return rows


def run_cache(args):
    """Why time per point grows with the model while instructions do not: page faults
    and pymalloc arenas per call, in this process; cache misses per point
    under callgrind's cache simulation."""
    app = App(args.kestrin_dir, args.required_dir)
    prepared = [(by_name(name), prepare(app, by_name(name))) for name in CACHE_SCENARIOS]
    rows = cache_figures(app, prepared, {"points-1000": 400, "points-10000": 40, "points-100000": 4})
    print("Python %s: one call at a time, collector off" % sys.version.split()[0])
    print("%-15s %-9s %12s %14s %14s %14s %14s" % ("scenario", "", "ns/point", "faults/point", "arenas/call",
                                                   "reclaimed/call", "peak B/point"))
    for (scenario, name), row in sorted(rows.items()):
        print("%-15s %-9s %12.1f %14.4f %14.1f %14.1f %14.0f" % (
            scenario, name, row["ns per point"], row["page faults per point"], row["arenas per call"],
            row["arenas reclaimed per call"], row["peak bytes per point"]))
    print("(peak: tracemalloc's peak of one call, less nothing: the call's own allocations at their height)")
    need_valgrind()
    folder = tempfile.mkdtemp(prefix="kestrin-cache-")
    env = dict(os.environ, PYTHONHASHSEED="0")
    jobs = []
    sizes = {"points-1000": (2, 4), "points-10000": (1, 2), "points-100000": (1, 1)}
    for scenario in CACHE_SCENARIOS:
        warm, k = sizes[scenario]
        for name in ("kestrin", "baseline"):
            for calls in (k, 2 * k):
                out = os.path.join(folder, "%s-%s-%d.out" % (name, scenario, calls))
                command = worker_command(args, name, scenario, warm, calls,
                                         ["valgrind", "--tool=callgrind", "--cache-sim=yes",
                                          "--callgrind-out-file=" + out])
                jobs.append({"scenario": scenario, "name": name, "calls": calls, "out": out, "command": command})
    events = {}
    for job in run_jobs(jobs, env):
        with open(job["out"]) as stream:
            text = stream.read()
        names = re.search(r"^events: (.*)$", text, re.M).group(1).split()
        values = [int(v) for v in re.search(r"^summary: (.*)$", text, re.M).group(1).split()]
        events[(job["scenario"], job["name"], job["calls"])] = dict(zip(names, values))
    print("\nPer point and call under callgrind's cache simulation (2K - K calls)")
    print("%-15s %-9s %10s %10s %10s %10s" % ("scenario", "", "Ir", "D1 misses", "LL misses", "LL/1000 Ir"))
    for scenario in CACHE_SCENARIOS:
        k = sizes[scenario][1]
        points = by_name(scenario).points
        for name in ("kestrin", "baseline"):
            a, b = events[(scenario, name, k)], events[(scenario, name, 2 * k)]
            d = {key: (b[key] - a[key]) / float(k) / points for key in a}
            d1 = d.get("D1mr", 0) + d.get("D1mw", 0)
            ll = d.get("DLmr", 0) + d.get("DLmw", 0)
            print("%-15s %-9s %10.0f %10.2f %10.2f %10.3f" % (scenario, name, d["Ir"], d1, ll, 1000 * ll / d["Ir"]))
    return 0


# ------------------------------------------------------------------ reports


def fmt_time(seconds):
    if seconds >= 1e-3:
        return "%9.3f ms" % (seconds * 1e3)
    return "%9.3f us" % (seconds * 1e6)




def round_ratios(samples):
    """{scenario: {other: (median, spread) of kestrin/other over rounds}}:
    the ratio within each round, where the two batches ran close together
    in time, so that a change in the machine's load moves both."""
    out = {}
    for scenario, by_impl in samples.items():
        out[scenario] = {}
        for name in IMPLEMENTATIONS[1:]:
            ratios = [k / other for k, other in zip(by_impl["kestrin"], by_impl[name])]
            out[scenario][name] = (statistics.median(ratios), spread(ratios))
    return out


def print_timings(summary, sizes, within=None):
    rounds = min(v["rounds"] for by_impl in summary.values() for v in by_impl.values())
    print("\nPer-call time, median over %d interleaved rounds (spread: interquartile range / median;"
          " minimum below)" % rounds)
    print("%-18s" % "scenario" + "".join("%22s" % name for name in IMPLEMENTATIONS)
          + "".join("%12s" % ("k/" + name) for name in IMPLEMENTATIONS[1:]))
    for scenario, by_impl in summary.items():
        cells = "".join("%14s %6.1f%%" % (fmt_time(by_impl[name]["median"]).strip(),
                                          100 * by_impl[name]["spread"]) for name in IMPLEMENTATIONS)
        k = by_impl["kestrin"]
        ratios = "".join("%12.3f" % (k["median"] / by_impl[name]["median"]) for name in IMPLEMENTATIONS[1:])
        print("%-18s %s%s" % (scenario, cells, ratios))
        cells = "".join("%14s %7s" % (fmt_time(by_impl[name]["min"]).strip(), "[%d]" % sizes[scenario][name])
                        for name in IMPLEMENTATIONS)
        ratios = "".join("%12.3f" % (k["min"] / by_impl[name]["min"]) for name in IMPLEMENTATIONS[1:])
        print("%-18s %s%s" % ("  min [batch]", cells, ratios))
    print("(ratios: of the medians; below, of the minima)")
    if within:
        print("\nkestrin/other within each round: median (spread)")
        print("%-18s" % "scenario" + "".join("%20s" % ("k/" + name) for name in IMPLEMENTATIONS[1:]))
        for scenario, by_other in within.items():
            print("%-18s" % scenario + "".join("%12.3f (%4.1f%%)" % (by_other[name][0], 100 * by_other[name][1])
                                               for name in IMPLEMENTATIONS[1:]))


def per_point(summary, stat="median"):
    base = summary.get("typical")
    rows = {}
    if base is None:
        return rows
    for count in POINT_COUNTS:
        name = "points-%d" % count
        if name in summary:
            rows[count] = {impl: (summary[name][impl][stat] - base[impl][stat]) / (count - 1)
                           for impl in IMPLEMENTATIONS}
    return rows


def instructions_per_point(per_call):
    rows = {}
    if not per_call or "typical" not in per_call:
        return rows
    base = per_call["typical"]
    for count in POINT_COUNTS:
        name = "points-%d" % count
        if name in per_call:
            rows[count] = {impl: (per_call[name][impl] - base[impl]) / (count - 1) for impl in IMPLEMENTATIONS}
    return rows


def print_per_point(rows, instructions=None):
    if not rows and instructions:
        print("\nInstructions per point, (I(N) - I(1)) / (N - 1), I(1) = typical request (callgrind)")
        print("%-8s" % "N" + "".join("%14s" % name for name in IMPLEMENTATIONS)
              + "".join("%12s" % ("k/" + name) for name in IMPLEMENTATIONS[1:]))
        for count, i in instructions.items():
            print("%-8d" % count + "".join("%14.0f" % i[name] for name in IMPLEMENTATIONS)
                  + "".join("%12.3f" % (i["kestrin"] / i[name]) for name in IMPLEMENTATIONS[1:]))
        return
    if not rows:
        return
    print("\nPer-point cost, (x(N) - x(1)) / (N - 1), x(1) = typical request; time on medians"
          + (", and instructions (callgrind)" if instructions else ""))
    print("%-8s" % "N" + "".join("%14s" % name for name in IMPLEMENTATIONS)
          + "".join("%12s" % ("k/" + name) for name in IMPLEMENTATIONS[1:]))
    for count, costs in rows.items():
        print("%-8d" % count + "".join("%11.1f ns" % (costs[name] * 1e9) for name in IMPLEMENTATIONS)
              + "".join("%12.3f" % (costs["kestrin"] / costs[name]) for name in IMPLEMENTATIONS[1:]))
        if instructions and count in instructions:
            i = instructions[count]
            print("%-8s" % "  instr" + "".join("%14.0f" % i[name] for name in IMPLEMENTATIONS)
                  + "".join("%12.3f" % (i["kestrin"] / i[name]) for name in IMPLEMENTATIONS[1:]))
    for name in IMPLEMENTATIONS:
        flat = [rows[c][name] for c in POINT_COUNTS if c >= 100 and c in rows]
        if len(flat) < 2:
            break
        line = "%-9s 100 to 100,000 points, time per point max/min = %.3f" % (name, max(flat) / min(flat))
        flat = [instructions[c][name] for c in POINT_COUNTS if c >= 100 and c in (instructions or {})]
        if len(flat) > 1:
            line += ", instructions per point max/min = %.3f" % (max(flat) / min(flat))
        print(line)


def print_memory(report):
    peak = report.get("peak")
    if peak:
        print("\nMemory of one %s call (tracemalloc peak)" % peak["scenario"])
        for part, size in peak["own_parts"]:
            print("  %-32s %10d bytes" % (part, size))
        print("  %-32s %10d bytes (condition: %d characters)"
              % ("own data, total", peak["own_total"], peak["condition_length"]))
        sizes = dict(peak["own_parts"])
        # the loose item list is released once the strict one replaces it,
        # before the condition text is built
        at_once = sizes["point list"] + sizes["window list and records"] + sizes[
            "strict item list and records"] + max(sizes["loose item list and records"],
                                                  sizes["strict condition text"])
        print("  %-32s %10d bytes" % ("own data alive at once, at most", at_once))
        for name in IMPLEMENTATIONS:
            print("  peak, %-26s %10d bytes = %.2f x own data"
                  % (name, peak["peaks"][name], peak["peaks"][name] / float(peak["own_total"])))
    print("\nGrowth over N and 4N calls after as many warm-up calls, less the same around a no-op:"
          " traced bytes / GC-tracked objects")
    for scenario, by_impl in report["growth"].items():
        cells = []
        for name in ("kestrin", "baseline"):
            (n1, traced1, objects1), (n4, traced4, objects4) = by_impl[name]
            cells.append("%s %+6d/%+d, %+6d/%+d" % (name, traced1, objects1, traced4, objects4))
        print("  %-18s N=%-5d %s" % (scenario, by_impl["kestrin"][0][0], ";   ".join(cells)))


def print_callgrind(per_call, folder):
    print("\nInstructions per call (callgrind; K and 2K calls after warm-up, difference / K; outputs in %s)"
          % folder)
    print("%-18s" % "scenario" + "".join("%14s" % name for name in IMPLEMENTATIONS)
          + "".join("%12s" % ("k/" + name) for name in IMPLEMENTATIONS[1:]))
    for scenario, counts in per_call.items():
        print("%-18s" % scenario + "".join("%14.0f" % counts[name] for name in IMPLEMENTATIONS)
              + "".join("%12.3f" % (counts["kestrin"] / counts[name]) for name in IMPLEMENTATIONS[1:]))


# What the module is held to: (scenario, measure, at most); instructions
TARGETS = [
    ("points-10000", "kestrin/baseline", 0.45),
]
OWN_TARGET = 1.05


def print_targets(summary, per_call, own):
    print("\nTargets (instructions)")

    def line(text, value, limit):
        print("  %-52s %7.3f  (at most %.2f)  %s" % (text, value, limit, "met" if value <= limit else "NOT MET"))

    if own:
        for column in OWN_SCENARIOS[:2] + ("per point",):
            line("kestrin/required, own work, %s" % column,
                 own[("kestrin", column)][0] / own[("required", column)][0], OWN_TARGET)
    for scenario, measure, limit in TARGETS:
        against = measure.split("/")[1]
        if per_call and scenario in per_call:
            line("%s %s" % (scenario, measure), per_call[scenario]["kestrin"] / per_call[scenario][against], limit)
    if not per_call:
        print("  (run with --callgrind)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kestrin-dir", help="folder holding a built kestrin (default: the import path)")
    parser.add_argument("--required-dir", help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=10,
                        help="timed rounds at least, and per block of added rounds (default 10)")
    parser.add_argument("--spread", type=float, default=0.03,
                        help="add rounds until every interquartile range / median is at most this (default 0.03)")
    parser.add_argument("--max-rounds", type=int, default=120, help="rounds at most (default 120)")
    parser.add_argument("--max-seconds", type=float, default=480, help="timing seconds at most (default 480)")
    parser.add_argument("--batch-ms", type=float, default=15.0, help="time of one batch (default 15)")
    parser.add_argument("--scenario", action="append", help="run only these scenarios")
    parser.add_argument("--callgrind", action="store_true",
                        help="also count instructions and profile own work under callgrind")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory figures")
    parser.add_argument("--no-time", action="store_true", help="skip the timing (and the memory figures)")
    parser.add_argument("--cache", action="store_true",
                        help="only compare a 10,000- and a 100,000-point call (page faults, arenas, cache misses)")
    parser.add_argument("--json", help="also write every figure to this file")
    parser.add_argument("--profile", metavar="SCENARIO",
                        help="instead of timing, profile one implementation on one scenario under callgrind")
    parser.add_argument("--impl", default="kestrin", choices=("kestrin", "required"),
                        help="the implementation --profile profiles (default kestrin)")
    parser.add_argument("--top", type=int, default=25, help="functions listed by --profile (default 25)")
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args)
    args.required_dir = args.required_dir or build_required()
    if args.profile:
        return run_profile(args)
    if args.cache:
        return run_cache(args)

    started = time.perf_counter()
    app = App(args.kestrin_dir, args.required_dir)
    chosen = [s for s in scenarios() if not args.scenario or s.name in args.scenario]
    print("Python %s" % sys.version.split()[0])
    print("kestrin from %s" % app.kestrin.__file__)
    prepared = [(scenario, prepare(app, scenario)) for scenario in chosen]
    print("checked: kestrin, required, floor and baseline pass the same arguments to the service and "
          "is_number and return the same JSON, on %d scenarios; kestrin and required also show outside "
          "code the same handled exception and traceback entries" % len(prepared))
    summary, samples, sizes, rows = {}, {}, {}, {}
    if not args.no_time:
        samples, sizes = run_timings(app, prepared, args.rounds, args.batch_ms / 1e3, args.spread,
                                     args.max_rounds, args.max_seconds)
        summary = summarise(samples)
        print_timings(summary, sizes, round_ratios(samples))
        rows = per_point(summary)
    report = None
    if not args.no_memory and not args.no_time:
        report = run_memory(app, prepared)
    per_call = own = None
    if args.callgrind:
        per_call, folder = run_callgrind(args, [s.name for s in chosen if s.name in CALLGRIND_CALLS])
        print_callgrind(per_call, folder)
        if all(s in per_call for s in OWN_SCENARIOS):
            own, own_folder = run_own(args)
            print_own(own, own_folder)
    print_per_point(rows, instructions_per_point(per_call))
    if report:
        print_memory(report)
    print_targets(summary, per_call, own)
    print("\n(%.0f s)" % (time.perf_counter() - started))
    if args.json:
        with open(args.json, "w") as stream:
            json.dump({"python": sys.version.split()[0], "timings": summary, "samples": samples,
                       "batch_sizes": sizes, "per_point": {str(k): v for k, v in rows.items()},
                       "round_ratios": round_ratios(samples) if samples else None,
                       "memory": report, "instructions": per_call,
                       "own": {"%s/%s" % key: value[:2] for key, value in own.items()} if own else None},
                      stream, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
