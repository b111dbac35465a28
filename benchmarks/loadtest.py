"""Load test of `kestrin-app serve`: concurrent clients against POST /coverage.

    python benchmarks/loadtest.py [--clients 8] [--requests 3000] [--max-seconds 20]
                                  [--workers 1,2,4] [--evaluators kestrin,baseline]

For every evaluator (kestrin.main, and the plain-Python baseline of
benchmarks/baseline.py behind the very same service) and every worker count,
it starts the service on a free port of 127.0.0.1 with a database of its
own, sends a warm-up round, then lets `--clients` client processes send
POST /coverage requests, each on a new connection, until `--requests` have
been sent or `--max-seconds` have passed, whichever comes first.  The
records are a pool of distinct requests (models, versions, windows of a few
hours, some with a loose condition), and every answer is compared with the
result of calling the evaluator directly for that record in this process:
a wrong status or a body that differs is counted, and makes the script exit
with status 1.  It prints requests per second and the median and 99th
percentile latency of each evaluator and worker count: the median of
`--rounds` rounds, in each of which the evaluators take turns.

Only the loopback address is ever used.  Each run is bounded in requests
and in time, and the server is stopped after it.
"""

import argparse
import datetime
import http.client
import json
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
HOST = "127.0.0.1"
TIME = "%Y-%m-%d %H:%M:%S"

if REPO not in sys.path:
    sys.path.insert(0, REPO)


def evaluator(name):
    """The function behind the service: kestrin.main or baseline.main, with
    the reference application's modules under their names."""
    from kestrin_app.service import evaluation
    kestrin = evaluation.load_kestrin()
    if name == "kestrin":
        return kestrin.main
    if name == "baseline":
        if HERE not in sys.path:
            sys.path.insert(0, HERE)
        import baseline
        return baseline.main
    raise SystemExit("unknown evaluator %r (kestrin or baseline)" % name)


def serve(args):
    """The service with the chosen evaluator (run in a child process)."""
    from kestrin_app.faces import gunicorn_run
    from kestrin_app.store import settings
    settings.use_database(args.db)
    gunicorn_run.run(host=HOST, port=0, workers=args.workers, evaluate=evaluator(args.evaluator))


def request_pool(size):
    """Distinct request records over the stored span of the database in use."""
    from kestrin_app import store
    from kestrin_app.cleaning import windows
    with store.database() as conn:
        first, last = store.span(conn)
    start = datetime.datetime.strptime(windows.format_millis(first), TIME)
    start = datetime.datetime(start.year, start.month, start.day) + datetime.timedelta(days=1)
    models = [(12, "1.0"), (21, "1.0"), (21, "1.1"), (30, "0.9"), (30, "1.0"), (12, "v-test")]
    pool = []
    for n in range(size):
        model_id, version = models[n % len(models)]
        begin = start + datetime.timedelta(hours=(7 * n) % (28 * 24), minutes=5 * (n % 11))
        length = datetime.timedelta(hours=1 + n % 5)
        record = {"model_id": model_id, "version": version,
                  "time": "%s,%s" % (begin.strftime(TIME), (begin + length).strftime(TIME))}
        if n % 4 == 3:
            unit = 2 if model_id == 21 else 1
            record["constraints"] = "[QF_D%d_%d0CCS:MW.OUT]>%d" % (unit, unit, 90 + n % 50)
        pool.append(record)
    return pool


class Running(object):
    def __init__(self, evaluator_name, workers, database, log_dir):
        self.log_path = os.path.join(log_dir, "serve-%s-%d.log" % (evaluator_name, workers))
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "_serve", "--evaluator", evaluator_name,
             "--workers", str(workers), "--db", database],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.time() + 60
        self.port = None
        while self.port is None:
            with open(self.log_path) as handle:
                found = re.search(r"serving on http://127\.0\.0\.1:(\d+)/", handle.read())
            if found:
                self.port = int(found.group(1))
            elif self.process.poll() is not None or time.time() > deadline:
                self.stop()
                with open(self.log_path) as handle:
                    raise SystemExit("the service did not start:\n" + handle.read())
            else:
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def post(port, body):
    conn = http.client.HTTPConnection(HOST, port, timeout=30)
    try:
        conn.request("POST", "/coverage", body=body,
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def client(job):
    """One client: its share of the requests, until the deadline.  Returns
    (latencies in s, failures as (index, status, body) of at most 5, count
    of failures)."""
    port, bodies, expected, indices, deadline = job
    latencies = []
    failures = []
    failed = 0
    for index in indices:
        if time.time() >= deadline:
            break
        started = time.perf_counter()
        try:
            status, body = post(port, bodies[index])
        except (OSError, http.client.HTTPException) as error:
            status, body = 0, str(error).encode()
        latencies.append(time.perf_counter() - started)
        if status != 200 or body != expected[index]:
            failed += 1
            if len(failures) < 5:
                failures.append((index, status, body[:200]))
    return latencies, failures, failed


def percentile(values, share):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = min(len(ordered) - 1, max(0, int(round(share * len(ordered) + 0.5)) - 1))
    return ordered[rank]


def run_one(name, workers, args, database, pool, expected, log_dir, processes):
    running = Running(name, workers, database, log_dir)
    try:
        bodies = [json.dumps(record).encode("utf-8") for record in pool]
        # warm-up: every worker has imported, opened its database and built
        # the per-process state once
        warm = client((running.port, bodies, expected, range(min(len(pool), 4 * workers)),
                       time.time() + 30))
        if warm[2]:
            raise SystemExit("warm-up answers differ from the direct calls: %r" % (warm[1],))
        total = args.requests
        shares = [list((i * 7919 + k) % len(pool) for i in range(k, total, args.clients))
                  for k in range(args.clients)]
        started = time.perf_counter()
        deadline = time.time() + args.max_seconds
        results = processes.map(client, [(running.port, bodies, expected, share, deadline)
                                         for share in shares])
        elapsed = time.perf_counter() - started
    finally:
        running.stop()
    latencies = [value for result in results for value in result[0]]
    failures = [item for result in results for item in result[1]]
    failed = sum(result[2] for result in results)
    return {"evaluator": name, "workers": workers, "clients": args.clients,
            "requests": len(latencies), "seconds": elapsed,
            "rate": len(latencies) / elapsed if elapsed else float("nan"),
            "p50": percentile(latencies, 0.50) * 1000, "p99": percentile(latencies, 0.99) * 1000,
            "failed": failed, "failures": failures}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode")
    child = sub.add_parser("_serve")
    child.add_argument("--evaluator", required=True)
    child.add_argument("--workers", type=int, required=True)
    child.add_argument("--db", required=True)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--requests", type=int, default=3000,
                        help="requests per run (default 3000)")
    parser.add_argument("--max-seconds", type=float, default=20.0,
                        help="time limit of one run (default 20 s)")
    parser.add_argument("--workers", default="1,2,4", help="worker counts (default 1,2,4)")
    parser.add_argument("--evaluators", default="kestrin,baseline")
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds; the median round is shown (default 3)")
    parser.add_argument("--pool", type=int, default=240, help="distinct records (default 240)")
    args = parser.parse_args(argv)
    if args.mode == "_serve":
        return serve(args)
    if not (1 <= args.clients <= 64 and 1 <= args.requests <= 100000
            and 0 < args.max_seconds <= 300 and 1 <= args.rounds <= 5):
        parser.error("bounds: 1-64 clients, 1-100000 requests, at most 300 s a run, "
                     "1-5 rounds")
    worker_counts = [int(w) for w in args.workers.split(",")]
    names = args.evaluators.split(",")

    from kestrin_app import store
    from kestrin_app.store import settings
    work = tempfile.mkdtemp(prefix="kestrin-loadtest.")
    database = os.path.join(work, "loadtest.sqlite3")
    settings.use_database(database)
    with store.database():
        pass
    pool = request_pool(args.pool)
    expected = {}
    for name in names:
        evaluate = evaluator(name)
        expected[name] = [evaluate(record).encode("utf-8") for record in pool]
    if len(names) == 2 and expected[names[0]] != expected[names[1]]:
        raise SystemExit("kestrin and the baseline disagree on the pool")
    distinct = len(set(expected[names[0]]))
    print("pool: %d records, %d distinct answers; %d clients, at most %d requests or %g s "
          "a run, %d rounds (the median round by req/s is shown; failed: all rounds)"
          % (len(pool), distinct, args.clients, args.requests, args.max_seconds, args.rounds))
    print("%-9s %7s %8s %8s %9s %9s %9s %7s"
          % ("evaluator", "workers", "requests", "seconds", "req/s", "p50 ms", "p99 ms", "failed"))
    bad = 0
    runs = {}
    context = multiprocessing.get_context("fork")
    with context.Pool(args.clients) as processes:
        # rounds, and in each the evaluators in turn (the other one first in
        # every other round), so that a busy moment of the machine does not
        # fall on one of them alone
        for round_number in range(args.rounds):
            order = names if round_number % 2 == 0 else names[::-1]
            for workers in worker_counts:
                for name in order:
                    result = run_one(name, workers, args, database, pool, expected[name],
                                     work, processes)
                    runs.setdefault((name, workers), []).append(result)
                    for index, status, body in result["failures"]:
                        print("  %s, %d workers, request %d: status %d, %r (expected %r)"
                              % (name, workers, index, status, body, expected[name][index]))
                    bad += result["failed"]
    for name in names:
        for workers in worker_counts:
            done = sorted(runs[(name, workers)], key=lambda r: r["rate"])
            result = done[len(done) // 2]
            print("%-9s %7d %8d %8.2f %9.0f %9.2f %9.2f %7d"
                  % (name, workers, result["requests"], result["seconds"], result["rate"],
                     result["p50"], result["p99"], sum(r["failed"] for r in done)))
    print("lost or mismatched answers: %d" % bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
