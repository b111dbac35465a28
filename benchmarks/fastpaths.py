"""What each fast path of kestrin saves, in instructions per call.

    python benchmarks/fastpaths.py [--only NAME] [--keep]

Each fast path has a switch (src/host/fast_paths.hpp): a build with
KESTRIN_GENERAL_<NAME>=1 takes the general path instead. The script builds
the release variant as it is and once with each fast path switched off
(kestrin_build.py release DIR NAME=1, in temporary folders).

First it shows that each fast path runs on the scenario of its row, and
that its switch holds for it alone: the same two builds once more with
KESTRIN_COUNT_FAST_PATHS=1 count how often each fast path is taken (read
through ctypes). The row's fast path must be taken on its scenario with
everything on, and not at all with its switch off, while every other fast
path is taken as often as with everything on; the script stops otherwise.

Then it counts the instructions of kestrin.main on the scenario the fast
path serves,
under `valgrind --tool=callgrind`: two processes make K and 2K calls after
the same warm-up, and the difference of their totals over K is the count
per call. It prints one row per fast path: the scenario, the instructions
with and without it, and what it saves, as a share of the scenario and of
kestrin's own work in it (the instructions outside the application's calls,
counted by `bench.py --profile` on the build with every fast path; the
outside calls are the same with and without a fast path, so the general
path's own work is that plus the saving). The own work is what the
module controls and what the benchmark's targets measure. A fast path that
saves less than 1% of its scenario and less than 2% of its own work does
not earn its place.

The scenarios run on the benchmark's stand-in application
(benchmarks/standin), as benchmarks/bench.py's do; before counting, the
script checks that both builds return the same JSON text for the scenario.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
STANDIN = os.path.join(HERE, "standin")

# scenario: (request, warm-up calls, K)
SCENARIOS = {
    "typical": ({"model_id": 12, "version": "v2"}, 200, 2000),
    "time+constraints": ({"model_id": 12, "version": "v2", "time": "2020-02-01 00:00:00,2020-02-11 00:00:00",
                          "constraints": "[QF_D1_10CCS:MW.OUT]>50"}, 200, 2000),
    "points-1000": ({"model_id": 1000, "version": "v2"}, 5, 20),
}

COUNTED = "KESTRIN_COUNT_FAST_PATHS"
COUNTED_CALLS = 5

# (fast path, its switch, the scenario it serves)
FAST_PATHS = [
    ("number texts", "KESTRIN_GENERAL_NUMBER_TEXT", "points-1000"),
    ("rounding", "KESTRIN_GENERAL_ROUNDING", "typical"),
    ("window fields in place", "KESTRIN_GENERAL_WINDOW_FIELDS", "time+constraints"),
    ("quiet unit comparison", "KESTRIN_GENERAL_QUIET_UNIT", "typical"),
    ("one-pass alarm rewrite", "KESTRIN_GENERAL_ALARM_REWRITE", "typical"),
    ("point records read once", "KESTRIN_GENERAL_POINT_READS", "points-1000"),
    ("range clause into the condition", "KESTRIN_GENERAL_RANGE_CLAUSE", "points-1000"),
    ("lists made with room", "KESTRIN_GENERAL_LIST_ROOM", "points-1000"),
    ("counting answer kept whole", "KESTRIN_GENERAL_ANSWER_REST", "time+constraints"),
]

THRESHOLD = 0.01  # of the scenario's instructions
OWN_THRESHOLD = 0.02  # of the scenario's own work


def worker(folder, scenario, warm, calls):
    """One process: kestrin from `folder` on the stand-in application."""
    import gc
    import warnings

    sys.path[:0] = [folder, STANDIN]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import kestrin
    import clean

    request = SCENARIOS[scenario][0]
    clean.restart()
    text = kestrin.main(request)
    gc.disable()
    for _ in range(warm):
        kestrin.main(request)
    for _ in range(calls):
        kestrin.main(request)
    if calls == 0:
        print(text)


def count_worker(folder, scenario):
    """One process: how often the counting build in `folder` takes each fast
    path per call of `scenario`, as JSON {switch name: count per call}."""
    import ctypes

    import warnings

    sys.path[:0] = [folder, STANDIN]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import kestrin
    import clean

    request = SCENARIOS[scenario][0]
    clean.restart()
    library = ctypes.CDLL(kestrin.__file__)
    library.kestrin_fast_path_name.restype = ctypes.c_char_p
    library.kestrin_fast_path_taken.restype = ctypes.c_ulong
    kestrin.main(request)
    library.kestrin_fast_path_reset()
    for _ in range(COUNTED_CALLS):
        kestrin.main(request)
    counts = {}
    for index in range(library.kestrin_fast_path_count()):
        name = library.kestrin_fast_path_name(index).decode("ascii")
        counts[name] = library.kestrin_fast_path_taken(index) / float(COUNTED_CALLS)
    print(json.dumps(counts))


def taken_per_call(folder, scenario):
    command = [sys.executable, os.path.abspath(__file__), "--count-worker", folder, scenario]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if done.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(command), done.stderr[-3000:]))
    return json.loads(done.stdout)


def runs_alone(name, switch, scenario, taken):
    """How often the row's fast path runs per call on its scenario; stops
    unless it runs, its switch stops it, and the switch stops no other."""
    path = switch[len("KESTRIN_GENERAL_"):]
    everything, without = taken[("fast", scenario)], taken[(switch.lower(), scenario)]
    if path not in everything:
        raise SystemExit("%s: the counting build knows no fast path %s" % (name, path))
    if everything[path] == 0:
        raise SystemExit("%s does not run on its scenario %s: back to the general path" % (name, scenario))
    if without[path] != 0:
        raise SystemExit("%s still runs with %s=1" % (name, switch))
    others = sorted(other for other in everything if other != path and everything[other] != without[other])
    if others:
        raise SystemExit("%s=1 also changes how often %s run on %s" % (switch, ", ".join(others), scenario))
    return everything[path]


def build(name, macros, root):
    folder = os.path.join(root, name)
    command = [sys.executable, os.path.join(REPO, "kestrin_build.py"), "release", folder] + \
        ["%s=1" % macro for macro in macros]
    done = subprocess.run(command, cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    if done.returncode != 0:
        raise SystemExit("building %s failed:\n%s" % (name, done.stdout[-3000:]))
    return folder


def run_worker(folder, scenario, warm, calls, out=None):
    command = [sys.executable, os.path.abspath(__file__), "--worker", folder, scenario, str(warm), str(calls)]
    if out is not None:
        command[:0] = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    done = subprocess.run(command, env=dict(os.environ, PYTHONHASHSEED="0"), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True)
    if done.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(command), done.stderr[-3000:]))
    return done.stdout


def callgrind_total(out_file):
    with open(out_file) as stream:
        for line in stream:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in %s" % out_file)


def per_call(folder, scenario, work):
    _, warm, k = SCENARIOS[scenario]
    totals = []
    for calls in (k, 2 * k):
        out = os.path.join(work, "%s-%s-%d.out" % (os.path.basename(folder), scenario, calls))
        run_worker(folder, scenario, warm, calls, out)
        totals.append(callgrind_total(out))
    return (totals[1] - totals[0]) / float(k)


def own_work(folder, scenario):
    """kestrin's own instructions per call on `scenario`, by bench.py --profile."""
    command = [sys.executable, os.path.join(HERE, "bench.py"), "--kestrin-dir", folder, "--profile", scenario,
               "--top", "1"]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if done.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(command), done.stderr[-3000:]))
    for line in done.stdout.splitlines():
        fields = line.split()
        if fields[:1] == ["own"]:
            return float(fields[1])
    raise RuntimeError("no own work in the output of %s" % " ".join(command))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", action="append", help="only the fast paths whose name holds this")
    parser.add_argument("--keep", action="store_true", help="keep the builds and callgrind outputs")
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--count-worker", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        folder, scenario, warm, calls = args.worker
        worker(folder, scenario, int(warm), int(calls))
        return 0
    if args.count_worker:
        count_worker(*args.count_worker)
        return 0
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not installed (Debian: apt-get install valgrind)")
    rows = [row for row in FAST_PATHS if not args.only or any(o in row[0] for o in args.only)]
    work = tempfile.mkdtemp(prefix="kestrin-fastpaths-")
    try:
        builds = [("fast", [])] + [(switch.lower(), [switch]) for _, switch, _ in rows]
        builds += [("counted-" + name, macros + [COUNTED]) for name, macros in builds]
        with ThreadPoolExecutor(min(len(builds), os.cpu_count() or 2)) as pool:
            folders = dict(zip([b[0] for b in builds], pool.map(lambda b: build(b[0], b[1], work), builds)))
        jobs = sorted({("fast", row[2]) for row in rows} | {(row[1].lower(), row[2]) for row in rows})
        with ThreadPoolExecutor(min(len(jobs), os.cpu_count() or 2)) as pool:
            taken = dict(zip(jobs, pool.map(lambda job: taken_per_call(folders["counted-" + job[0]], job[1]), jobs)))
        runs = {name: runs_alone(name, switch, scenario, taken) for name, switch, scenario in rows}
        for name, switch, scenario in rows:
            same = run_worker(folders["fast"], scenario, 0, 0) == run_worker(folders[switch.lower()], scenario, 0, 0)
            if not same:
                raise SystemExit("%s: the builds with and without it answer %s differently" % (name, scenario))
        with ThreadPoolExecutor(min(len(jobs), os.cpu_count() or 2)) as pool:
            counts = dict(zip(jobs, pool.map(lambda job: per_call(folders[job[0]], job[1], work), jobs)))
            served = sorted({row[2] for row in rows})
            own = dict(zip(served, pool.map(lambda scenario: own_work(folders["fast"], scenario), served)))
        print("Instructions per call of kestrin.main (callgrind, K and 2K calls after warm-up, difference / K);")
        print("runs: how often the fast path is taken per call (counting build), its switch stopping it alone")
        print("%-32s %-18s %8s %12s %12s %10s %8s %8s" % ("fast path", "scenario", "runs", "with", "without", "saved",
                                                          "share", "of own"))
        figures = []
        for name, switch, scenario in rows:
            fast, general = counts[("fast", scenario)], counts[(switch.lower(), scenario)]
            saved = general - fast
            share = saved / general
            own_share = saved / (own[scenario] + saved)
            figures.append({"fast path": name, "scenario": scenario, "runs per call": runs[name], "with": fast,
                            "without": general, "saved": saved, "share": share, "own share": own_share})
            earns = share >= THRESHOLD or own_share >= OWN_THRESHOLD
            print("%-32s %-18s %8g %12.0f %12.0f %10.0f %7.2f%% %7.2f%%%s" % (
                name, scenario, runs[name], fast, general, saved, 100 * share, 100 * own_share,
                "" if earns else "  under %d%% and %d%% of own work: back to the general path"
                % (100 * THRESHOLD, 100 * OWN_THRESHOLD)))
        if args.keep:
            print("builds and outputs kept in %s" % work)
        print(json.dumps(figures))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
