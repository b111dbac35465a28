"""How long the tests' PostgreSQL server (tests/pgserver.py) takes to start.

Starts and stops one server at a time, ROUNDS times, then WORKERS servers
at once (as that many pytest-xdist workers would, each starting its own),
and prints the medians of initdb, of the whole start (initdb, the server
ready, the database made) and of the stop, and the ratio of a start among
WORKERS to a start alone.

    python benchmarks/pgstart.py [ROUNDS [WORKERS]]
"""
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))

import pgserver  # noqa: E402


def one():
    server = pgserver.PostgresServer().start()
    t0 = time.monotonic()
    server.stop()
    return server, time.monotonic() - t0


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    why_not = pgserver.why_not()
    if why_not:
        sys.exit("cannot start a server: " + why_not)
    alone = [one() for _ in range(rounds)]
    together = []
    for _ in range(rounds):
        results = []
        threads = [threading.Thread(target=lambda: results.append(one()))
                   for _ in range(workers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        together.extend(results)
    if len(together) != rounds * workers:
        sys.exit("a server did not start (its error is above)")
    server = alone[0][0]

    def median(runs, what):
        return statistics.median(what(server, stop) for server, stop in runs)
    print("PostgreSQL %s (%s), %d rounds" % (server.version, server.bin_dir, rounds))
    for label, runs in (("alone", alone), ("%d at once" % workers, together)):
        print("%-10s initdb %.3f s, start %.3f s, stop %.3f s (medians)" % (
            label, median(runs, lambda s, _: s.initdb_seconds),
            median(runs, lambda s, _: s.start_seconds), median(runs, lambda _, stop: stop)))
    print("start among %d / alone: %.2f" % (
        workers, median(together, lambda s, _: s.start_seconds)
        / median(alone, lambda s, _: s.start_seconds)))


if __name__ == "__main__":
    main()
