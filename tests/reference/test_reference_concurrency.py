"""Commands that run at the same time on one database: evaluations,
first-use seeding and reseeds, each in a process of its own, on a file and
on a PostgreSQL server.

A reseed puts a new file (a new data set) in place while other processes
read the old one; these tests check that every evaluation still gives the
counts worked out from the seeded series, from one data set, that two
reseeds at once both succeed, and that a reseed that cannot have the
builders' lock says to try again."""

import calendar
import contextlib
import fcntl
import glob
import json
import os
import sqlite3
import subprocess
import sys
import time
from contextlib import closing

import pytest

import kestrin_reference_series as ref
from kestrin_stores import BACKENDS, is_server, new_location, table_counts
from kestrin_app import store
from kestrin_app.cleaning import registry
from kestrin_app.store import postgres, settings, sqlite
from test_reference_cli import expected_result, test_spans, window_text

ROUNDS = 12


def start(env, *args):
    return subprocess.Popen([sys.executable, "-m", "kestrin_app"] + list(args), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)


def finish(processes):
    return [process.communicate(timeout=240) + (process.returncode,) for process in processes]


SEEDED_COUNTS = {"models": 5, "model_points": 7, "tags": 6, "samples": 6 * (31 * ref.DAY + 1),
                 "meta": 5}


def check_complete(location):
    """The database at `location` is one whole seeded data set."""
    if is_server(location):
        assert table_counts(location) == dict(SEEDED_COUNTS, layout=1, datasets=1,
                                              current_dataset=1)
        return
    with closing(sqlite3.connect("file:%s?mode=ro" % location, uri=True)) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert table_counts(location) == SEEDED_COUNTS


def check_reseed_output(stdout, location, started):
    info = json.loads(stdout)
    assert info["database"] == settings.shown(location)
    assert len(info["tags"]) == 6
    # the children run in UTC
    last = calendar.timegm(time.strptime(info["last_sample"], "%Y-%m-%d %H:%M:%S"))
    assert started - 600 <= last <= time.time()


def no_leftovers(location):
    """Nothing that a builder made is left beside the database: no file
    beside it, no data set but the current one."""
    if is_server(location):
        counts = table_counts(location)
        return [] if counts.get("datasets") == 1 else ["%s data sets" % counts.get("datasets")]
    folder = os.path.dirname(location)
    return sorted(os.path.basename(name) for name in glob.glob(os.path.join(folder, ".*")))


@pytest.fixture(params=BACKENDS)
def shared(request, tmp_path, python_env):
    """A database location (not yet made) and the environment choosing it."""
    server = None
    if request.param == "postgresql":
        server = request.getfixturevalue("postgres_server")
        location = new_location(request.param, tmp_path, server, "shared")
    else:
        location = str(tmp_path / "shared" / "c.sqlite3")
    yield location, dict(python_env, KESTRIN_APP_DB=location)
    store._database.close()
    if server is not None:
        postgres.close_all(location)
        server.drop_database("shared")


@contextlib.contextmanager
def builders_lock(location):
    """Hold the builders' lock of `location` in this process, as another
    builder would."""
    if is_server(location):
        conn = postgres._writer(location)
        try:
            with postgres.builder_lock(conn, location, 0):
                yield conn
        finally:
            conn.close()
        return
    folder = os.path.dirname(location)
    if not os.path.isdir(folder):
        os.makedirs(folder)
    lock = os.open(location + ".lock", os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield None
    finally:
        os.close(lock)


def test_runs_requests_and_reseeds_at_once_give_the_right_counts(needs_kestrin, shared):
    path, env = shared
    spans = test_spans()
    text = window_text(spans)
    expected_12 = expected_result((12, "1.0"), spans)
    record = json.dumps({"model_id": 21, "version": "1.0", "time": text})
    expected_21 = expected_result((21, "1.0"), spans)
    for number in range(ROUNDS):
        # the first round has no database yet: two evaluations seed it on
        # first use while two reseeds replace it
        started = time.time()
        runs = [start(env, "run", "12", "--time", text), start(env, "request", record),
                start(env, "run", "12")]
        reseeds = [start(env, "reseed"), start(env, "reseed")]
        ran = finish(runs)
        reseeded = finish(reseeds)
        for stdout, stderr, code in ran + reseeded:
            assert (code, stderr) == (0, ""), "round %d" % number
        assert [json.loads(stdout) for stdout, _, _ in ran[:2]] == [expected_12, expected_21], \
            "round %d" % number
        # the default window: its counts depend on when it ran, but they
        # come from one file, so the ratio is theirs
        default = json.loads(ran[2][0])
        assert 2000 < default["expectedSampleNum"] <= 2881
        assert default["load_coverage"] == \
            round(default["actualSampleNum"] / default["expectedSampleNum"], 2)
        for stdout, _, _ in reseeded:
            check_reseed_output(stdout, path, started)
    check_complete(path)
    assert no_leftovers(path) == []


def test_two_reseeds_at_once_both_succeed(shared):
    path, env = shared
    for number in range(ROUNDS):
        started = time.time()
        outcomes = finish([start(env, "reseed"), start(env, "reseed"), start(env, "info")])
        for stdout, stderr, code in outcomes:
            assert (code, stderr) == (0, ""), "round %d" % number
        for stdout, _, _ in outcomes:
            check_reseed_output(stdout, path, started)
        check_complete(path)
    assert no_leftovers(path) == []


def test_a_reseed_leaves_the_file_that_readers_have_open_alone(shared, monkeypatch):
    path, env = shared
    monkeypatch.setattr(settings, "_chosen", path)
    with store.database() as conn:
        before = store.info(conn)
        first, last = store.span(conn)
        p1 = store.tag_ids(conn, ["P1"])["P1"]
        rows = store.samples(conn, p1, first, last)
        done = subprocess.run([sys.executable, "-m", "kestrin_app", "reseed"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=240)
        assert (done.returncode, done.stderr) == (0, "")
        assert json.loads(done.stdout)["database"] == settings.shown(path)
        if is_server(path):
            # the old data set is gone for everyone else ...
            assert no_leftovers(path) == []
        # ... but the session reads the old one on, whole and unchanged,
        # through every database() inside it
        assert store.info(conn) == before
        assert store.samples(conn, p1, first, last) == rows
        if not is_server(path):
            assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        with store.database() as inner:
            assert inner is conn
        assert registry.current_model(12)["version"] == "1.0"
    with store.database() as conn:
        after = store.info(conn)
    assert int(after["seeded_at_ms"]) > int(before["seeded_at_ms"])
    check_complete(path)


def test_a_reseed_that_cannot_have_the_lock_says_to_try_again(shared):
    path, env = shared
    made = finish([start(env, "info")])[0]
    assert made[2] == 0, made[1]
    with builders_lock(path):
        stdout, stderr, code = finish([start(env, "reseed", "--wait", "0.3")])[0]
    assert (code, stdout) == (75, "")
    assert stderr.splitlines() == [
        "kestrin-app: error: another kestrin-app is seeding %s and has not finished within "
        "0.3 s; try again" % settings.shown(path)]
    # the database is the one that was there
    assert json.loads(finish([start(env, "info")])[0][0])["seeded_at"] == \
        json.loads(made[0])["seeded_at"]


def test_first_use_waits_for_a_builder_and_takes_its_database(shared):
    path, env = shared
    with builders_lock(path) as conn:
        waiting = start(env, "info")
        time.sleep(0.5)
        assert waiting.poll() is None  # it waits for the lock
        assert table_counts(path) == {} if is_server(path) else not os.path.exists(path)
        # this test is the builder: a database seeded a day ago
        if is_server(path):
            meta = postgres.build(conn, path, True, now_seconds=time.time() - 86400)
        else:
            temporary, meta = sqlite.build(path, time.time() - 86400)
            sqlite.place(temporary, path)
    stdout, stderr, code = finish([waiting])[0]
    assert (code, stderr) == (0, "")
    seeded = int(meta["seeded_at_ms"])
    assert json.loads(stdout)["seeded_at"] == ref.utc_text(seeded // 1000 * 1000)
    check_complete(path)
