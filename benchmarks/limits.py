"""What one request can cost a worker of `kestrin-app serve` within its limits.

    python benchmarks/limits.py [--repeat 5] [--max-windows N] [--max-instants N]
                                [--max-comparisons N]

It seeds a database of its own in a temporary folder and sends requests to
the service's WSGI application in this process (the work a worker does for
a request, without the socket): a typical one (the default ten-day window,
and one day), the shapes that come nearest to the limits of windows, of
sampling instants (one instant every five minutes, summed over the windows)
and of comparisons in the condition, and, over the limits, the request of
2,900 windows of eight millennia that once took a worker seconds and the
longest condition that fits in the body limit.  Each is timed `--repeat`
times (the median is shown) for every model, and the costliest model is
kept.  It prints each request's body size, status, median time, and its
ratio to the typical request, and names the costliest request admitted.
"""

import argparse
import datetime
import io
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
if REPO not in sys.path:
    sys.path.insert(0, REPO)

TIME = "%Y-%m-%d %H:%M:%S"
MODELS = [(12, "1.0"), (21, "1.1"), (30, "1.0")]


def call(service, body):
    """(status, seconds) of one POST /coverage to the WSGI application."""
    environ = {"REQUEST_METHOD": "POST", "PATH_INFO": "/coverage",
               "CONTENT_TYPE": "application/json", "CONTENT_LENGTH": str(len(body)),
               "wsgi.input": io.BytesIO(body), "REMOTE_ADDR": "127.0.0.1"}
    seen = []
    started = time.perf_counter()
    b"".join(service(environ, lambda status, headers: seen.append(status)))
    return int(seen[0].split()[0]), time.perf_counter() - started


def window(start, end):
    return "%s,%s" % (start.strftime(TIME), end.strftime(TIME))


def condition_of(comparisons):
    return " and ".join(["[QF_D1_10CCS:MW.OUT]>-1"] * comparisons)


def shapes(first, last, limits, max_body):
    """(name, time text or None, constraints or None) of each request."""
    step = datetime.timedelta(minutes=5)
    day = datetime.datetime(last.year, last.month, last.day) - datetime.timedelta(days=2)
    stored = last + step - first  # the instants that can have a value
    stored_instants = int(stored / step)
    whole = window(first, last + step)
    per_window = limits.instants // limits.windows
    # as many windows as allowed, each as long as the instants allow, laid
    # over the stored data one after the other
    many = ";".join(window(first + (i * per_window * step) % stored,
                           first + (i * per_window * step) % stored + per_window * step)
                    for i in range(limits.windows))
    # windows of the whole stored span, as many as the instants allow
    repeated = ";".join([whole] * (limits.instants // stored_instants))
    leap_year = window(last + step - datetime.timedelta(days=366), last + step)
    yield "typical: the default ten-day window", None, None
    yield "typical: one day", window(day, day + datetime.timedelta(days=1)), None
    yield "the whole stored span, one window", whole, None
    yield "a leap year ending now", leap_year, None
    yield ("%d windows of %d instants over the data" % (limits.windows, per_window), many,
           None)
    yield ("%d windows of the whole stored span" % (limits.instants // stored_instants),
           repeated, None)
    yield "over: 2,900 windows of eight millennia", ";".join(
        ["1970-01-02,9999-12-31"] * 2900), None
    allowed = condition_of(limits.comparisons)
    yield ("the whole span, a condition of %d comparisons" % limits.comparisons, whole,
           allowed)
    yield ("%d windows of the whole span, %d comparisons"
           % (limits.instants // stored_instants, limits.comparisons), repeated, allowed)
    yield ("1000 windows over the data, %d comparisons" % limits.comparisons, many, allowed)
    # the longest condition that fits the body limit
    room = max_body - len(json.dumps({"model_id": 12, "version": "1.0", "time": whole,
                                      "constraints": ""})) - 16
    terms = max(1, (room + len(" and ")) // len(condition_of(1) + " and "))
    yield ("over: a condition of %d comparisons (%d bytes)" % (terms, len(condition_of(terms))),
           whole, condition_of(terms))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--max-windows", type=int)
    parser.add_argument("--max-instants", type=int)
    parser.add_argument("--max-comparisons", type=int)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="kestrin-limits-")
    os.environ["KESTRIN_APP_DB"] = os.path.join(folder, "limits.sqlite3")
    from kestrin_app import store
    from kestrin_app.faces import web
    from kestrin_app.service import evaluation

    limits = evaluation.Limits(args.max_windows or evaluation.DEFAULT_MAX_WINDOWS,
                               args.max_instants or evaluation.DEFAULT_MAX_INSTANTS,
                               args.max_comparisons or evaluation.DEFAULT_MAX_COMPARISONS)
    info = store.prepare()
    first = datetime.datetime.fromtimestamp(int(info["first_sample_ms"]) / 1000.0)
    last = datetime.datetime.fromtimestamp(int(info["last_sample_ms"]) / 1000.0)
    # no time limit: the figures are what the requests cost, not where they stop
    service = web.Service(time_limit=None, limits=limits)

    print("limits: %d windows, %d sampling instants, %d comparisons per request; body limit "
          "%d bytes; %s, CPython %s" % (limits.windows, limits.instants, limits.comparisons,
                                        web.DEFAULT_MAX_BODY,
                              "the costliest of models " + ", ".join(str(m) for m, _ in MODELS),
                              sys.version.split()[0]))
    rows = []
    typical = None
    for name, text, condition in shapes(first, last, limits, web.DEFAULT_MAX_BODY):
        worst = None
        for model_id, version in MODELS:
            record = {"model_id": model_id, "version": version}
            if text is not None:
                record["time"] = text
            if condition is not None:
                record["constraints"] = condition
            body = json.dumps(record).encode("utf-8")
            call(service, body)  # warm: the first call opens the database
            runs = [call(service, body) for _ in range(args.repeat)]
            status = runs[0][0]
            median = statistics.median(seconds for _, seconds in runs)
            if worst is None or median > worst[2]:
                worst = (len(body), status, median, model_id)
        if typical is None:
            typical = worst[2]
        rows.append((name,) + worst)
    print("%-58s %8s %6s %6s %10s %8s" % ("request", "bytes", "model", "status", "ms",
                                          "ratio"))
    for name, size, status, seconds, model_id in rows:
        print("%-58s %8d %6d %6d %10.1f %8.1f" % (name, size, model_id, status,
                                                   seconds * 1000, seconds / typical))
    costliest = max((row for row in rows if row[2] == 200), key=lambda row: row[3])
    print("costliest request admitted: %s, %.1f ms, %.1f times the typical %.1f ms"
          % (costliest[0], costliest[3] * 1000, costliest[3] / typical, typical * 1000))


if __name__ == "__main__":
    main()
