"""The application's two stores side by side: how fast each builds a data
set through the store's one rebuild, and how fast evaluations read it.

For each store (a file in a temporary folder, a database on a throwaway
PostgreSQL server from tests/pgserver.py), in one run:

- build: a data set of SAMPLES samples (six tags, the seed's models) put in
  through `Database.rebuild` with a filler, in chunks of 100000 rows as an
  import hands them; rows per second, and the ratio server / file;
- read: the seed's data set, then READINGS readings of one day of samples
  of every tag (each reading one `database()` block, as one evaluation);
  readings per second, and the ratio.

    python benchmarks/stores.py [SAMPLES [READINGS]]

Needs the kestrin_app package (installed, or this checkout) and, for the
server, Debian's postgresql and psycopg2.
"""
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
try:
    import kestrin_app  # noqa: F401
except ImportError:
    sys.path.append(ROOT)

import pgserver  # noqa: E402
from kestrin_app import store  # noqa: E402
from kestrin_app.store import seed, settings  # noqa: E402

CHUNK = 100000
DAY_MS = 86400000


def filler(samples):
    def fill(writer):
        tags = [writer.add_tag(name, "bench", "-") for name in sorted(seed.TAGS)]
        per_tag = samples // len(tags)
        last = int(writer.now_seconds) // seed.STEP_SECONDS * seed.STEP_MS
        first = last - (per_tag - 1) * seed.STEP_MS
        for tag in tags:
            for start in range(0, per_tag, CHUNK):
                writer.add_samples([(tag, first + i * seed.STEP_MS, float(i % 977) * 0.25)
                                     for i in range(start, min(per_tag, start + CHUNK))])
        for model in seed.MODELS:
            writer.add_model(model["model_id"], model["version"], model["name"],
                              model["unit"], model["alarm"], model["current"], model["points"])
        writer.finish(first, last)
    return fill


def build_rate(location, samples):
    database = store.Database(location)
    try:
        t0 = time.perf_counter()
        database.rebuild(fill=filler(samples))
        return samples // len(seed.TAGS) * len(seed.TAGS) / (time.perf_counter() - t0)
    finally:
        database.close()
        store.backend_for(location).close_all(location)


def read_rate(location, readings):
    settings.use_database(location)
    store.reseed()
    try:
        with store.database() as conn:
            first, last = store.span(conn)
            ids = list(store.tag_ids(conn, sorted(seed.TAGS)).values())
        t0 = time.perf_counter()
        rows = 0
        for n in range(readings):
            start = first + (n * 7919 * seed.STEP_MS) % (last - first - DAY_MS)
            with store.database() as conn:
                store.span(conn)
                for tag in ids:
                    rows += len(store.samples(conn, tag, start, start + DAY_MS))
        return readings / (time.perf_counter() - t0), rows / readings
    finally:
        store._database.close()
        store.backend_for(location).close_all(location)
        settings.use_database(None)


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    readings = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    why_not = pgserver.why_not()
    if why_not:
        sys.exit("cannot start a server: " + why_not)
    folder = tempfile.mkdtemp(prefix="kestrin-stores-")
    server = pgserver.PostgresServer().start()
    try:
        locations = [("file", os.path.join(folder, "bench.sqlite3")),
                     ("server", server.create_database("bench"))]
        built = {name: build_rate(location, samples) for name, location in locations}
        read = {name: read_rate(location, readings) for name, location in locations}
    finally:
        server.stop()
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)
    print("PostgreSQL %s, %d samples built, %d readings of one day of six tags"
          % (server.version, samples // len(seed.TAGS) * len(seed.TAGS), readings))
    for name, _ in locations:
        print("%-6s  build %9.0f rows/s   read %7.1f readings/s (%.0f rows each)"
              % (name, built[name], read[name][0], read[name][1]))
    print("server / file: build %.2f, read %.2f"
          % (built["server"] / built["file"], read["server"][0] / read["file"][0]))


if __name__ == "__main__":
    main()
