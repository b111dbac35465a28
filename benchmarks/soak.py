"""Soak run of kestrin.main: a million calls (by default) over mixed paths,
watching the process's resident memory.

    python benchmarks/soak.py [--calls N] [--reports K] [--tolerance-kib T]

The calls cycle through these paths:

- success: windows from the request, both passes count;
- default window: the request has no `time`, so the clock is read;
- CleanError in the first or in the second pass (tolerated);
- "Inf": the expected count is 0;
- failures leaving main: no `model_id` (KeyError), the service raising
  ValueError, a window text without "," (IndexError), a count that cannot
  be divided (TypeError).

The outside modules are small in-memory stand-ins registered before kestrin
is imported; they keep nothing between calls. Every `--reports`-th of the
run the resident set size (from /proc/self/statm), the host's allocated
blocks and the number of objects the collector tracks are printed. The
verdict compares the figures at the end with those after the first report
(the warm-up): the run is flat when the resident set grew by no more than
the tolerance and the block and object counts did not keep growing.
Exits 1 when the memory is not flat.
"""
import argparse
import gc
import os
import sys
import time
import types

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE // 1024


# ---------------------------------------------------------------------------
# Stand-ins for the application's modules.


class CleanError(Exception):
    pass


MODELS = {}


def get_model_by_ID(model_id):
    return MODELS[model_id]


def get_model_by_id_and_version(model_id, version):
    return MODELS[model_id]


ANSWERS = {}


def get_clean_data_from_exa(items, windows, condition, step):
    answer = ANSWERS[items[0]["ItemName"], items[0]["ClearDeadZone"]]
    if isinstance(answer, type):
        # a new exception each time: one raised again would carry the
        # traceback of every earlier raise
        raise answer("refused")
    return answer


def is_number(limits):
    try:
        for text in limits:
            float(text)
    except (TypeError, ValueError):
        return False
    return True


def get_data_from_database(*args):
    raise AssertionError("never called")


def install_stand_ins():
    modules = {
        "exceptions": {"CleanError": CleanError},
        "clean": {"get_clean_data_from_exa": get_clean_data_from_exa},
        "get_data": {"is_number": is_number, "get_data_from_database": get_data_from_database},
        "PCA_Test": {"get_model_by_ID": get_model_by_ID,
                     "get_model_by_id_and_version": get_model_by_id_and_version},
        "config": {},
    }
    for name, names in modules.items():
        module = types.ModuleType(name)
        vars(module).update(names)
        sys.modules[name] = module


# ---------------------------------------------------------------------------
# The paths.


def model(point_id, lower=0, upper=50):
    return {
        "pointInfo": [{"PointId": point_id, "Lower": lower, "Upper": upper},
                      {"PointId": point_id + "b", "Lower": None, "Upper": 7.5}],
        "unit": "1",
        "alarmmodelset": {"alarmcondition": "[%s]>=5 and\n[%s]=1" % (point_id, point_id)},
    }


def request(model_id, **extra):
    record = {"model_id": model_id, "version": "v1", "time": "2020-02-01 00:00:00,2020-02-02 00:00:00"}
    record.update(extra)
    return record


# (name, request, model id, point id, first answer, second answer, outcome)
# where the outcome is the exception type expected, or None for a text.
def paths():
    table = [
        ("success", request(1), 1, "S1", ("a", 144, "b"), ("a", 120, "b"), None),
        ("default window", {"model_id": 2, "version": "v-test"}, 2, "S2", ("a", 10), ("a", 5), None),
        ("CleanError, first pass", request(3), 3, "S3", CleanError, ("a", 40, "b", "c"), None),
        ("CleanError, second pass", request(4), 4, "S4", ("a", 8), CleanError, None),
        ("Inf", request(5, constraints="[x]>1"), 5, "S5", ("a", 0, "b"), ("a", 3, "b"), None),
        ("KeyError leaves main", {"version": "v1"}, None, None, None, None, KeyError),
        ("ValueError leaves main", request(7), 7, "S7", ValueError, None, ValueError),
        ("IndexError leaves main", request(8, time="2020-02-01"), 8, "S8", None, None, IndexError),
        ("TypeError leaves main", request(9), 9, "S9", ("a", "many"), ("a", 3), TypeError),
    ]
    for name, req, model_id, point_id, first, second, outcome in table:
        if model_id is not None:
            MODELS[model_id] = model(point_id)
            ANSWERS[point_id, "false"] = first
            ANSWERS[point_id, "true"] = second
    return [(name, req, outcome) for name, req, _, _, _, _, outcome in table]


def check_path(kestrin, name, req, outcome):
    try:
        text = kestrin.main(req)
    except Exception as exc:
        if outcome is None or not isinstance(exc, outcome):
            raise AssertionError("%s: unexpected %r" % (name, exc))
        return
    if outcome is not None:
        raise AssertionError("%s: returned %r" % (name, text))
    if not text.startswith('{"expectedSampleNum": '):
        raise AssertionError("%s: returned %r" % (name, text))


def run(calls, reports, tolerance_kib):
    install_stand_ins()
    import kestrin

    table = paths()
    print("kestrin: %s" % kestrin.__file__)
    print("python: %s" % sys.version.split()[0])
    print("calls: %d over %d paths: %s" % (calls, len(table), "; ".join(name for name, _, _ in table)))
    for name, req, outcome in table:
        check_path(kestrin, name, req, outcome)

    main = kestrin.main
    interval = max(1, calls // reports)
    samples = []
    started = time.time()
    print("%12s %12s %12s %12s %10s" % ("calls", "rss KiB", "blocks", "gc objects", "seconds"))
    done = 0
    count = len(table)
    while done < calls:
        chunk = min(interval, calls - done)
        for i in range(done, done + chunk):
            name, req, outcome = table[i % count]
            if outcome is None:
                main(req)
            else:
                try:
                    main(req)
                except outcome:
                    pass
        done += chunk
        gc.collect()
        sample = (done, resident_kib(), sys.getallocatedblocks(), len(gc.get_objects()), time.time() - started)
        samples.append(sample)
        print("%12d %12d %12d %12d %10.1f" % sample)

    first, last = samples[0], samples[-1]
    grown_kib = last[1] - first[1]
    grown_blocks = last[2] - first[2]
    grown_objects = last[3] - first[3]
    calls_after = last[0] - first[0]
    print("after the first %d calls: resident %+d KiB, blocks %+d, gc objects %+d over %d calls"
          % (first[0], grown_kib, grown_blocks, grown_objects, calls_after))
    # One leaked block or object per thousand calls is already a leak.
    per_call_limit = max(64, calls_after // 1000)
    flat = grown_kib <= tolerance_kib and grown_blocks < per_call_limit and grown_objects < per_call_limit
    print("verdict: %s (resident growth limit %d KiB, block and object growth limit %d)"
          % ("FLAT" if flat else "GROWING", tolerance_kib, per_call_limit))
    return 0 if flat else 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=1000000, help="calls of main (default 1000000)")
    parser.add_argument("--reports", type=int, default=20, help="memory reports over the run (default 20)")
    parser.add_argument("--tolerance-kib", type=int, default=1024,
                        help="resident growth after warm-up still called flat (default 1024)")
    args = parser.parse_args(argv)
    return run(args.calls, args.reports, args.tolerance_kib)


if __name__ == "__main__":
    sys.exit(main())
