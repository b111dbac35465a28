"""Two service hosts behind one front, under load.

    python benchmarks/twohosts.py [--store auto|postgresql|sqlite] [--clients 8]
                                  [--requests 10000] [--max-seconds 15] [--rounds 3]
                                  [--workers 2] [--after-kill 12]

Starts a shared store (a PostgreSQL server of its own from Debian's
postgresql, as the tests start one, or with `--store sqlite` one SQLite
file), two `kestrin-app serve` instances X and Y on it (each `--workers`
gunicorn workers, on free ports of 127.0.0.1), and two nginx fronts from
`kestrin-app front-config`: one with X alone as its upstream, one with X
and Y.  Then, with `--clients` client processes sending POST /coverage,
each request on a new connection:

1. throughput: `--requests` requests (or `--max-seconds`) through the
   front of one instance, then as many through the front of two, in
   `--rounds` rounds (the other first in every other round); every answer
   must be kestrin.main's own answer for its record, computed beforehand;
2. replacement: a load through the two-instance front during which
   `kestrin-app import` puts data set B (the seeded data set A with every
   sample 35 minutes earlier, so that every record's answer differs) in
   place of A; every answer must be A's or B's, none sent after the import
   A's, none received before it B's, and none A's once a client has had B's;
3. kill: a load through the two-instance front during which Y (master and
   workers) is killed with SIGKILL, lasting `--after-kill` seconds more so
   that nginx, which leaves a failed instance out for 10 s, meets its
   refused connection again; the only requests that may fail are those
   nginx had already sent to Y (nginx's error log names each), which a POST
   may not be sent again.

It prints requests per second, p50 and p99 latency and the ratio of two
instances to one, the counts of each phase, and exits with status 1 if any
answer was lost or mismatched beyond what the kill explains.  Only the
loopback address is used; every load is bounded in requests and seconds,
and everything started is stopped at the end.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
for folder in (REPO, os.path.join(REPO, "tests", "reference"), os.path.join(REPO, "tests")):
    if folder not in sys.path:
        sys.path.insert(0, folder)

from kestrin_front import Front, nginx_program  # noqa: E402
from kestrin_serving import child_environment  # noqa: E402
from kestrin_twohosts import (DataSets, Expected, Instance, Load, check_kill,  # noqa: E402
                              check_replacement, env_for, rate, tally)

POOL = 240
LEAD_SECONDS = 3.0
TAIL_SECONDS = 4.0


def bounded(kind, low, high):
    def parse(text):
        value = kind(text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError("%s is not from %s to %s" % (text, low, high))
        return value
    return parse


class Store(object):
    """The live and the scratch store, on a server of our own or as files."""

    def __init__(self, kind, folder):
        self.server = None
        if kind in ("auto", "postgresql"):
            import pgserver
            from kestrin_app.store import settings
            why = pgserver.why_not()
            if why is None and not hasattr(settings, "is_server"):
                why = "this application has no PostgreSQL store"
            if why is None:
                self.server = pgserver.PostgresServer().start()
                self.kind = "PostgreSQL %s" % self.server.version
                self.live = self.server.create_database("hosts_live")
                self.scratch = self.server.create_database("hosts_scratch")
                return
            if kind == "postgresql":
                raise SystemExit("no PostgreSQL: " + why)
            print("no PostgreSQL (%s): one SQLite file instead" % why)
        self.kind = "SQLite file"
        self.live = os.path.join(folder, "live.sqlite3")
        self.scratch = os.path.join(folder, "scratch.sqlite3")

    def stop(self):
        if self.server is not None:
            self.server.stop()


def run_load(port, expected, args, requests, seconds, event=None, at=None, then=None):
    """The answers of one load, and what `event()` returned: it is called
    `at` seconds into the load, which is stopped `then` seconds after it
    (None: the load ends at its bounds)."""
    load = Load(port, expected.bodies, args.clients, requests, seconds, processes=True).start()
    happened = None
    if event is not None:
        time.sleep(at)
        happened = event()
        if then is not None:
            time.sleep(then)
            return load.finish(), happened
    return load.wait(), happened


def served(instances):
    """How many requests each instance has answered so far (its access
    log's lines, written just after each answer)."""
    time.sleep(0.2)
    return [instance.served() for instance in instances]


def throughput(fronts, expected, args, instances):
    """{name: [(req/s, p50, p99, requests, bad), ...]} over the rounds."""
    figures = dict((name, []) for name, _ in fronts)
    bad = 0
    for number in range(args.rounds):
        order = fronts if number % 2 == 0 else fronts[::-1]
        for name, front in order:
            before = served(instances)
            answers, _ = run_load(front.port, expected, args, args.requests, args.max_seconds)
            split = [now - then for now, then in zip(served(instances), before)]
            counts = tally(answers, expected)
            wrong = len(answers) - counts["A"]
            bad += wrong
            per_second, p50, p99 = rate(answers)
            figures[name].append((per_second, p50, p99, len(answers), wrong))
            print("  round %d, %-15s %6d requests %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  "
                  "lost or mismatched %d  (X answered %d, Y %d)"
                  % (number + 1, name + ":", len(answers), per_second, p50, p99, wrong,
                     split[0], split[1]))
    return figures, bad


def show_broken(broken):
    """A few of the answers in each kind of broken answer."""
    for kind, found in sorted(broken.items()):
        for answer in found[:3]:
            print("    %s: request %d (record %d), status %d, %r"
                  % (kind, answer.seq, answer.index, answer.status, answer.body[:160]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", choices=("auto", "postgresql", "sqlite"), default="auto")
    parser.add_argument("--clients", type=bounded(int, 1, 64), default=8)
    parser.add_argument("--requests", type=bounded(int, 100, 100000), default=10000,
                        help="requests of one throughput load (default 10000)")
    parser.add_argument("--max-seconds", type=bounded(float, 1, 120), default=15.0,
                        help="time limit of one throughput load (default 15 s)")
    parser.add_argument("--rounds", type=bounded(int, 1, 5), default=3)
    parser.add_argument("--workers", type=bounded(int, 1, 8), default=2,
                        help="gunicorn workers of each instance (default 2)")
    parser.add_argument("--after-kill", type=bounded(float, 1, 60), default=12.0,
                        help="seconds the kill's load goes on after the kill (default 12)")
    args = parser.parse_args(argv)
    if nginx_program() is None:
        raise SystemExit("nginx is not installed (Debian: apt-get install nginx)")

    work = tempfile.mkdtemp(prefix="kestrin-twohosts.")
    store = Store(args.store, work)
    started = []
    broken_total = 0
    try:
        base = child_environment(work, store.live)
        data = DataSets(work, base, env_for(base, store.scratch))
        expected = Expected(data, POOL)
        print("store: %s; data set B: %d samples of A moved 35 minutes earlier; %d of %d "
              "records drawn answer differently on A and B; replacement: kestrin-app %s"
              % (store.kind, data.rows, len(expected.records), expected.candidates,
                 data.replace_command[0]))
        x = Instance(work, base, "x", args.workers)
        started.append(x)
        y = Instance(work, base, "y", args.workers)
        started.append(y)
        one = Front([x.address], base, ["--workers", "4"])
        started.append(one)
        two = Front([x.address, y.address], base, ["--workers", "4"])
        started.append(two)
        print("instances X and Y, %d gunicorn workers each; %d client processes, each request "
              "on a new connection" % (args.workers, args.clients))

        print("throughput: at most %d requests or %g s a load, %d rounds"
              % (args.requests, args.max_seconds, args.rounds))
        figures, bad = throughput([("one instance", one), ("two instances", two)],
                                  expected, args, [x, y])
        broken_total += bad
        ratios = [b[0] / a[0] for a, b in zip(figures["one instance"], figures["two instances"])]
        for name in ("one instance", "two instances"):
            rows = figures[name]
            print("%-14s median %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  (%d requests, "
                  "lost or mismatched %d)"
                  % (name + ":", statistics.median(r[0] for r in rows),
                     statistics.median(r[1] for r in rows), statistics.median(r[2] for r in rows),
                     sum(r[3] for r in rows), sum(r[4] for r in rows)))
        print("two instances / one: %.2f (median of the rounds' ratios: %s)"
              % (statistics.median(ratios), ", ".join("%.2f" % r for r in ratios)))

        # the load ends TAIL_SECONDS after the replacement, or at its bounds
        answers, (began, finished) = run_load(two.port, expected, args, 100000, 60.0,
                                              data.replace, LEAD_SECONDS, TAIL_SECONDS)
        counts, broken = check_replacement(answers, expected, began, finished)
        print("replacement during the load (%s, %.2f s): %d answers, %d from A (%d received "
              "before it began), %d from B (%d sent after it ended); failed %d, wrong %d; "
              "A after it ended %d, B before it began %d, A after a B %d"
              % (data.replace_command[0], finished - began, sum(counts[k] for k in
                 ("A", "B", "failed", "wrong")), counts["A"], counts["before"], counts["B"],
                 counts["after"], counts["failed"], counts["wrong"], len(broken["old_after"]),
                 len(broken["new_before"]), len(broken["back_to_old"])))
        broken_total += sum(len(found) for found in broken.values())
        show_broken(broken)

        killed_at = []

        def kill():
            killed_at.append(time.monotonic())
            y.kill()
        answers, _ = run_load(two.port, expected, args, 100000, LEAD_SECONDS + args.after_kill,
                              kill, LEAD_SECONDS)
        counts, broken = check_kill(answers, expected, two.errors(), y.address, killed_at[0],
                                    "B" if data.importing else "A")
        print("kill of Y during the load (SIGKILL, %g s more load): %d answers, %d after the "
              "kill; failed %d (%d with 502, %d cut short), of which nginx had sent to Y %d; "
              "passed on to X after Y's refused connection %d; lost that the front could have "
              "retried %d, wrong %d"
              % (args.after_kill, counts["requests"], counts["after_kill"], counts["failed"],
                 counts["failed_502"], counts["failed_cut"], counts["sent_to_killed_and_failed"],
                 counts["retried_elsewhere"], len(broken["lost"]), len(broken["wrong"])))
        broken_total += sum(len(found) for found in broken.values())
        show_broken(broken)
    finally:
        for part in reversed(started):
            part.stop()
        store.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("lost or mismatched answers beyond the requests the killed instance had: %d"
          % broken_total)
    return 1 if broken_total else 0


if __name__ == "__main__":
    sys.exit(main())
