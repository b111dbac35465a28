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
batch runs, as timeit does. Rounds are added in blocks until the spread of
every batch time (interquartile range / median) is at most --spread, or
--max-rounds is reached. Per-call figures are batch time / batch size: the
median over rounds, with the minimum and the spread. The per-point cost of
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
by bucket and by function, ours and the host's. The totals are callgrind's
`summary` (what was collected); the function-level figures add up to the
file's `totals`, which under toggled collection come out higher, so they
are scaled to the summary.

--cache compares a 10,000- and a 100,000-point call: page faults, pymalloc
arenas and (under callgrind's cache simulation) cache misses per point.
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
    exception being handled while the default window's clock is read, and
    the traceback of a CleanError the service keeps a reference to."""
    import datetime as real
    import types
    seen = []

    def now():
        exc_type, exc, traceback = sys.exc_info()
        seen.append(("now", exc_type and exc_type.__name__, exc and exc.args, _entries(traceback)))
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


def run_timings(app, prepared, rounds, batch_seconds):
    """{scenario: {implementation: [per-call seconds of each round]}}"""
    sizes = {}
    for scenario, mains in prepared:
        app.bind_scenario(scenario)
        sizes[scenario.name] = {
            name: batch_size(mains[name], scenario.request, batch_seconds) for name in IMPLEMENTATIONS}
    samples = {scenario.name: {name: [] for name in IMPLEMENTATIONS} for scenario, _ in prepared}
    orders = list(itertools.permutations(IMPLEMENTATIONS))
    for round_index in range(rounds + 1):  # round 0 warms up
        for scenario, mains in prepared:
            app.bind_scenario(scenario)
            order = orders[(round_index + len(scenario.name)) % len(orders)]
            for name in order:
                app.clean.restart()
                per_call = time_batch(mains[name], scenario.request, sizes[scenario.name][name])
                if round_index:
                    samples[scenario.name][name].append(per_call)
    return samples, sizes


def summarise(samples):
    return {scenario: {name: {"min": min(values), "median": statistics.median(values)}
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
CALLGRIND_CALLS = {"typical": (200, 2000), "time+constraints": (200, 2000), "points-10000": (2, 4)}


def worker(args):
    """One process of the callgrind run: warm-up, then `calls` calls."""
    app = App(args.kestrin_dir)
    scenario = by_name(args.worker[1])
    name = args.worker[0]
    if name == "floor":
        main = prepare(app, scenario, check=False)[name]
    else:
        # no preparation: under --profile every call of kestrin.main counts
        main = getattr(app, name).main
    warm, calls = int(args.worker[2]), int(args.worker[3])
    app.bind_scenario(scenario)
    gc.disable()
    request = scenario.request
    for _ in range(warm):
        main(request)
    # markers for --profile: callgrind zeroes its counters on entering
    # math.gcd and dumps them on entering math.factorial
    math.gcd(1, 1)
    for _ in range(calls):
        main(request)
    math.factorial(1)


def callgrind_total(out_file):
    with open(out_file) as stream:
        for line in stream:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in %s" % out_file)


def need_valgrind():
    import shutil
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not installed (Debian: apt-get install valgrind)")


def run_callgrind(args):
    from concurrent.futures import ThreadPoolExecutor

    need_valgrind()

    folder = tempfile.mkdtemp(prefix="kestrin-callgrind-")
    env = dict(os.environ, PYTHONHASHSEED="0")
    jobs = []
    for scenario, (warm, k) in CALLGRIND_CALLS.items():
        for name in IMPLEMENTATIONS:
            for calls in (k, 2 * k):
                out = os.path.join(folder, "%s-%s-%d.out" % (name, scenario, calls))
                command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                           sys.executable, os.path.abspath(__file__),
                           "--worker", name, scenario, str(warm), str(calls)]
                if args.kestrin_dir:
                    command[-5:-5] = ["--kestrin-dir", os.path.abspath(args.kestrin_dir)]
                jobs.append((scenario, name, calls, out, command))

    def run(job):
        completed = subprocess.run(job[4], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if completed.returncode != 0:
            raise RuntimeError("%s failed:\n%s" % (" ".join(job[4]), completed.stderr.decode()[-3000:]))
        return callgrind_total(job[3])

    workers = max(1, min(len(jobs), (os.cpu_count() or 2)))
    with ThreadPoolExecutor(workers) as pool:
        totals = list(pool.map(run, jobs))
    counts = {}
    for (scenario, name, calls, _, _), total in zip(jobs, totals):
        counts.setdefault(scenario, {}).setdefault(name, {})[calls] = total
    per_call = {}
    for scenario, by_impl in counts.items():
        k = CALLGRIND_CALLS[scenario][1]
        per_call[scenario] = {name: (totals[2 * k] - totals[k]) / float(k) for name, totals in by_impl.items()}
    return per_call, folder


# ------------------------------------------------------------------ profile

# Where the outside calls of main enter the host. While one of them runs
# inside kestrin.main the work is the outside call's, not kestrin's: the
# stand-in's functions and json.dumps (Python functions), and the default
# window's clock readings, timedelta, subtraction and format.
OUTSIDE_C_ENTRIES = ["datetime_datetime_now", "delta_new", "datetime_subtract", "builtin_format"]
if sys.version_info < (3, 8):
    OUTSIDE_PY_ENTRIES = ["_PyFunction_FastCallKeywords", "_PyFunction_FastCallDict"]
else:
    OUTSIDE_PY_ENTRIES = ["_PyFunction_Vectorcall"]
ENTRY_PATTERN = "kestrin::(anonymous namespace)::entry*"


def read_callgrind(out_file):
    """Self cost per (object, function), and the cost of each call edge
    (caller, callee), from a callgrind output file."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    kinds = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
             "fn": "fn", "cfn": "fn"}
    self_cost, edges = {}, {}
    ob = fn = cob = cfn = None
    call_pending = False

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
                if call_pending:
                    key = ((ob, fn), (cob or ob, cfn))
                    edges[key] = edges.get(key, 0) + cost
                    call_pending = False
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
                call_pending = True
    return self_cost, edges


def short(function):
    function = re.sub(r"'\d+$", "", function)
    function = function.replace("kestrin::(anonymous namespace)::", "kestrin::")
    return re.sub(r"\((?:[^()]|\([^()]*\))*\)$", "", function)


def run_profile(args):
    """Two runs of the kestrin worker under callgrind: one collecting all
    the work inside kestrin.main, one with the outside calls left out (each
    outside entry toggles collection off while it runs). Only the calls
    between the worker's two markers are kept."""
    need_valgrind()
    scenario = args.profile
    by_name(scenario)
    warm, calls = (50, 300) if scenario != "points-10000" else (1, 3)
    folder = tempfile.mkdtemp(prefix="kestrin-profile-")
    env = dict(os.environ, PYTHONHASHSEED="0")
    results = {}
    for mode in ("all", "own"):
        out = os.path.join(folder, "%s-%s.out" % (scenario, mode))
        toggles = [ENTRY_PATTERN] + (OUTSIDE_PY_ENTRIES + OUTSIDE_C_ENTRIES if mode == "own" else [])
        command = (["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--collect-atstart=no",
                    "--zero-before=math_gcd", "--dump-before=math_factorial"]
                   + ["--toggle-collect=" + name for name in toggles]
                   + [sys.executable, os.path.abspath(__file__)]
                   + (["--kestrin-dir", os.path.abspath(args.kestrin_dir)] if args.kestrin_dir else [])
                   + ["--worker", "kestrin", scenario, str(warm), str(calls)])
        completed = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if completed.returncode != 0:
            raise SystemExit(completed.stderr.decode()[-3000:])
        results[mode] = read_callgrind(out + ".1")
    total = sum(results["all"][0].values()) / float(calls)
    own_self, own_edges = results["own"]
    own = sum(own_self.values()) / float(calls)

    def ours(obj):
        return obj is not None and os.path.basename(obj).startswith("kestrin")

    merged = {}
    for (obj, function), cost in own_self.items():
        key = ("kestrin" if ours(obj) else os.path.basename(obj or "?"), short(function or "?"))
        merged[key] = merged.get(key, 0) + cost
    ours_total = sum(cost for (obj, _), cost in merged.items() if obj == "kestrin") / float(calls)
    print("Python %s, kestrin.main, %s request, %d calls profiled (outputs in %s)"
          % (sys.version.split()[0], scenario, calls, folder))
    print("  instructions per call, all           %12.0f" % total)
    print("  of which the outside calls           %12.0f  (%.1f%%)" % (total - own, 100 * (total - own) / total))
    print("  kestrin's own                        %12.0f  (%.1f%%)" % (own, 100 * own / total))
    print("    in functions of ours (self)        %12.0f  (%.1f%% of own)" % (ours_total, 100 * ours_total / own))
    print("    in the host on our behalf          %12.0f  (%.1f%% of own)"
          % (own - ours_total, 100 * (own - ours_total) / own))
    print("\n  Top functions of kestrin's own cost (self cost; ours are marked *)")
    print("  %7s %12s   %s" % ("share", "instr/call", "function [object]"))
    for (obj, function), cost in sorted(merged.items(), key=lambda item: -item[1])[:args.top]:
        print("  %6.1f%% %12.0f %s %s [%s]" % (100 * cost / (own * calls), cost / float(calls),
                                           "*" if obj == "kestrin" else " ", function, obj))
    # the steps of ours: inclusive own cost of each function of ours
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
        print("  %6.1f%% %12.0f   %s" % (100 * cost / (own * calls), cost / float(calls), function))
    # what the host functions that our code calls cost, all they do included
    host_calls = {}
    for ((obj, _), (callee_obj, callee)), cost in own_edges.items():
        if ours(obj) and not ours(callee_obj):
            host_calls[short(callee)] = host_calls.get(short(callee), 0) + cost
    print("\n  Host functions called from ours, inclusive own cost (outside calls excluded)")
    for function, cost in sorted(host_calls.items(), key=lambda item: -item[1])[:args.top]:
        print("  %6.1f%% %12.0f   %s" % (100 * cost / (own * calls), cost / float(calls), function))
    return 0


# ------------------------------------------------------------------ reports


def fmt_time(seconds):
    if seconds >= 1e-3:
        return "%9.3f ms" % (seconds * 1e3)
    return "%9.3f us" % (seconds * 1e6)


# What the module is held to: (scenario, measure, against, at most)
TARGETS = [
    ("typical", "kestrin/floor", 1.10),
    ("time+constraints", "kestrin/floor", 1.15),
    ("points-10000", "kestrin/floor", 1.6),
    ("points-10000", "kestrin/baseline", 0.60),
]


def print_timings(summary, sizes):
    print("\nPer-call time (min and median over rounds; batch sizes in brackets)")
    header = "%-18s" % "scenario" + "".join("%26s" % name for name in IMPLEMENTATIONS)
    print(header + "%16s%16s" % ("k/baseline", "k/floor"))
    for scenario, by_impl in summary.items():
        cells = "".join("%12s /%11s" % (fmt_time(by_impl[name]["min"]).strip(),
                                        fmt_time(by_impl[name]["median"]).strip())
                        + " " for name in IMPLEMENTATIONS)
        k = by_impl["kestrin"]
        ratios = "%8.3f/%6.3f %8.3f/%6.3f" % (
            k["min"] / by_impl["baseline"]["min"], k["median"] / by_impl["baseline"]["median"],
            k["min"] / by_impl["floor"]["min"], k["median"] / by_impl["floor"]["median"])
        print("%-18s%s %s" % (scenario, cells, ratios))
        print("%-18s%s" % ("", "".join("%26s" % ("[%d]" % sizes[scenario][name]) for name in IMPLEMENTATIONS)))
    print("(ratios: of the minima / of the medians)")


def per_point(summary):
    base = summary.get("typical")
    rows = {}
    if base is None:
        return rows
    for count in (10, 100, 1000, 10000):
        name = "points-%d" % count
        if name in summary:
            rows[count] = {impl: (summary[name][impl]["min"] - base[impl]["min"]) / (count - 1)
                           for impl in IMPLEMENTATIONS}
    return rows


def print_per_point(rows):
    if not rows:
        return
    print("\nPer-point cost, (t(N) - t(1)) / (N - 1) on minimum times, t(1) = typical request")
    print("%-8s" % "N" + "".join("%14s" % name for name in IMPLEMENTATIONS) + "%14s" % "k/floor")
    for count, costs in rows.items():
        print("%-8d" % count + "".join("%11.1f ns" % (costs[name] * 1e9) for name in IMPLEMENTATIONS)
              + "%14.3f" % (costs["kestrin"] / costs["floor"]))
    flat = [rows[c]["kestrin"] for c in (100, 1000, 10000) if c in rows]
    if len(flat) > 1:
        print("kestrin, 100 to 10,000 points: max/min = %.3f (flat within %.1f%%)"
              % (max(flat) / min(flat), (max(flat) / min(flat) - 1) * 100))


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
    print("%-18s" % "scenario" + "".join("%16s" % name for name in IMPLEMENTATIONS)
          + "%14s%14s" % ("k/baseline", "k/floor"))
    for scenario, counts in per_call.items():
        print("%-18s" % scenario + "".join("%16.0f" % counts[name] for name in IMPLEMENTATIONS)
              + "%14.3f%14.3f" % (counts["kestrin"] / counts["baseline"], counts["kestrin"] / counts["floor"]))


def print_targets(summary, rows, report, per_call):
    print("\nTargets")

    def line(text, value, limit):
        print("  %-52s %7.3f  (at most %.2f)  %s" % (text, value, limit, "met" if value <= limit else "NOT MET"))

    for scenario, measure, limit in TARGETS:
        if scenario not in summary:
            continue
        against = measure.split("/")[1]
        for stat in ("min", "median"):
            line("%s %s, time (%s)" % (scenario, measure, stat),
                 summary[scenario]["kestrin"][stat] / summary[scenario][against][stat], limit)
        if per_call and scenario in per_call:
            line("%s %s, instructions" % (scenario, measure),
                 per_call[scenario]["kestrin"] / per_call[scenario][against], limit)
    flat = [rows[c]["kestrin"] for c in (100, 1000, 10000) if c in rows]
    if len(flat) > 1:
        line("per-point cost 100..10,000 points, max/min", max(flat) / min(flat), 1.20)
    peak = report.get("peak") if report else None
    if peak:
        line("peak memory of a 10,000-point call / own data",
             peak["peaks"]["kestrin"] / float(peak["own_total"]), 2.0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kestrin-dir", help="folder holding a built kestrin (default: the import path)")
    parser.add_argument("--rounds", type=int, default=25, help="timed rounds (default 25)")
    parser.add_argument("--batch-ms", type=float, default=15.0, help="time of one batch (default 15)")
    parser.add_argument("--scenario", action="append", help="run only these scenarios")
    parser.add_argument("--callgrind", action="store_true", help="also count instructions under callgrind")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory figures")
    parser.add_argument("--json", help="also write every figure to this file")
    parser.add_argument("--profile", metavar="SCENARIO",
                        help="instead of timing, profile kestrin on one scenario under callgrind")
    parser.add_argument("--top", type=int, default=25, help="functions listed by --profile (default 25)")
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args)
    if args.profile:
        return run_profile(args)

    started = time.perf_counter()
    app = App(args.kestrin_dir)
    chosen = [s for s in scenarios() if not args.scenario or s.name in args.scenario]
    print("Python %s" % sys.version.split()[0])
    print("kestrin from %s" % app.kestrin.__file__)
    prepared = [(scenario, prepare(app, scenario)) for scenario in chosen]
    print("checked: kestrin, baseline and floor pass the same arguments to the service and "
          "is_number and return the same JSON, on %d scenarios" % len(prepared))
    samples, sizes = run_timings(app, prepared, args.rounds, args.batch_ms / 1e3)
    summary = summarise(samples)
    print_timings(summary, sizes)
    rows = per_point(summary)
    print_per_point(rows)
    report = None
    if not args.no_memory:
        report = run_memory(app, prepared)
        print_memory(report)
    per_call = None
    if args.callgrind:
        per_call, folder = run_callgrind(args)
        print_callgrind(per_call, folder)
    print_targets(summary, rows, report, per_call)
    print("\n(%.0f s)" % (time.perf_counter() - started))
    if args.json:
        with open(args.json, "w") as stream:
            json.dump({"python": sys.version.split()[0], "timings": summary, "samples": samples,
                       "batch_sizes": sizes, "per_point": {str(k): v for k, v in rows.items()},
                       "memory": report, "instructions": per_call}, stream, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
