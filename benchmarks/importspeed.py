"""Import throughput: `kestrin-app import` against SQLite's own CSV import.

    python benchmarks/importspeed.py                 # 10 million samples
    python benchmarks/importspeed.py --rows 1000000 [--timestamps iso|local|epoch] [--keep DIR]
    python benchmarks/importspeed.py --postgres ...  # also into a PostgreSQL database

Generates a samples file of N rows (`tag,timestamp,value`, ten tags, one
sample per tag every five minutes, rows in time order with the tags
interleaved as a historian writes them), a tags file and a models file, and
then, in one run and on the same file:

- `kestrin-app import` into a new database (every row checked: tag,
  timestamp, value, duplicates; the samples stored keyed by tag and time);
- `sqlite3 DB ".import --csv FILE samples_raw"` with the sqlite3 command
  line program (Debian: apt-get install sqlite3): the rows as texts into a
  table without a key, nothing checked.

With `--postgres`, also `kestrin-app import` into a database on a
throwaway PostgreSQL server (tests/pgserver.py: Debian's postgresql and
psycopg2 needed), the same checks with the samples COPYed to the server.

Each is run `--rounds` times (default 1), taking turns; the figures are
the best of its rounds.  It prints the rows per second of both and their
ratio.  Needs the project installed in this Python (`pip install .`).
"""

import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import time

TAGS = ["TI_%04d" % i for i in range(8)] + ["QF_D1_10CCS:MW.OUT", "QF_D2_20CCS:MW.OUT"]
STEP_MS = 300000
START = datetime.datetime(2024, 1, 1)


def write_files(folder, rows, timestamps):
    samples = os.path.join(folder, "samples.csv")
    started = time.time()
    per_instant = len(TAGS)
    instants = -(-rows // per_instant)
    base_ms = int((START - datetime.datetime(1970, 1, 1)).total_seconds() * 1000)
    written = 0
    with open(samples, "w", newline="") as handle:
        handle.write("tag,timestamp,value\n")
        block = []
        for i in range(instants):
            moment = base_ms + i * STEP_MS
            if timestamps == "epoch":
                stamp = str(moment)
            else:
                when = START + datetime.timedelta(milliseconds=i * STEP_MS)
                stamp = when.strftime("%Y-%m-%dT%H:%M:%S") + ("Z" if timestamps == "iso" else "")
            for number, tag in enumerate(TAGS):
                if written == rows:
                    break
                value = 100.0 + ((i * 7 + number * 13) % 997) / 8.0
                block.append("%s,%s,%r\n" % (tag, stamp, value))
                written += 1
            if len(block) >= 100000:
                handle.write("".join(block))
                block = []
        handle.write("".join(block))
    with open(os.path.join(folder, "tags.csv"), "w", newline="") as handle:
        handle.write("name,description,unit\n")
        for tag in TAGS:
            handle.write("%s,generated tag %s,-\n" % (tag, tag))
    with open(os.path.join(folder, "models.json"), "w") as handle:
        handle.write('[{"model_id": 1, "version": "1.0", "name": "generated", "unit": "1",'
                     ' "alarm_condition": "[TI_0000]>=100", "current": true,'
                     ' "points": [{"point_id": "TI_0000", "lower": 0, "upper": 500}]}]\n')
    return samples, time.time() - started


def kestrin_import(folder, samples, database=None):
    if database is None:
        database = os.path.join(folder, "kestrin.sqlite3")
        for name in os.listdir(folder):
            if name.startswith("kestrin.sqlite3") or name.startswith(".kestrin.sqlite3"):
                os.remove(os.path.join(folder, name))
    command = [sys.executable, "-m", "kestrin_app", "--db", database, "import",
               "--models", os.path.join(folder, "models.json"),
               "--tags", os.path.join(folder, "tags.csv"), "--samples", samples]
    started = time.time()
    subprocess.check_call(command, stdout=subprocess.DEVNULL)
    return time.time() - started


def sqlite_import(folder, samples, sqlite3):
    database = os.path.join(folder, "raw.sqlite3")
    if os.path.exists(database):
        os.remove(database)
    started = time.time()
    subprocess.check_call([sqlite3, database, ".import --csv %s samples_raw" % samples])
    return time.time() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10000000, help="samples (default 10 million)")
    parser.add_argument("--timestamps", choices=("iso", "local", "epoch"), default="iso",
                        help="ISO 8601 with Z (default), ISO 8601 local time, epoch ms")
    parser.add_argument("--rounds", type=int, default=1, help="runs of each (default 1)")
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and leave the files there")
    parser.add_argument("--postgres", action="store_true",
                        help="also import into a database on a throwaway PostgreSQL server")
    args = parser.parse_args()
    server = None
    if args.postgres:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__))), "tests"))
        import pgserver
        why_not = pgserver.why_not()
        if why_not:
            sys.exit("importspeed: cannot start a PostgreSQL server: " + why_not)
        server = pgserver.PostgresServer().start()
    sqlite3 = shutil.which("sqlite3")
    if sqlite3 is None:
        sys.exit("importspeed: the sqlite3 program is needed (apt-get install sqlite3)")
    folder = args.keep or tempfile.mkdtemp(prefix="importspeed-")
    os.makedirs(folder, exist_ok=True)
    try:
        samples, took = write_files(folder, args.rows, args.timestamps)
        size = os.path.getsize(samples)
        print("samples file: %d rows, %.1f MB, timestamps %s (written in %.1f s)"
              % (args.rows, size / 1e6, args.timestamps, took))
        version = subprocess.check_output([sqlite3, "--version"]).decode().split()[0]
        print("sqlite3 %s; Python %s" % (version, sys.version.split()[0]))
        ours, theirs, served = [], [], []
        for _ in range(args.rounds):
            ours.append(kestrin_import(folder, samples))
            theirs.append(sqlite_import(folder, samples, sqlite3))
            if server is not None:
                served.append(kestrin_import(folder, samples, server.url))
        best_ours, best_theirs = min(ours), min(theirs)
        print("%-34s %8.2f s  %12.0f rows/s" % ("kestrin-app import", best_ours,
                                                args.rows / best_ours))
        print("%-34s %8.2f s  %12.0f rows/s" % ("sqlite3 .import --csv", best_theirs,
                                                args.rows / best_theirs))
        print("ratio (kestrin-app / sqlite3, rows per second): %.2f" % (best_theirs / best_ours))
        if served:
            best_served = min(served)
            print("%-34s %8.2f s  %12.0f rows/s" % (
                "kestrin-app import, PostgreSQL %s" % server.version, best_served,
                args.rows / best_served))
            print("ratio (PostgreSQL / sqlite3, rows per second): %.2f; PostgreSQL / file: %.2f"
                  % (best_theirs / best_served, best_ours / best_served))
    finally:
        if server is not None:
            server.stop()
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
