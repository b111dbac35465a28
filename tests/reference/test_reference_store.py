"""The reference application's database, model registry, sample reading and
configuration."""

import os
import sqlite3
from contextlib import closing
import subprocess
import sys
import time

import pytest

import kestrin_reference_series as ref
from kestrin_stores import BACKENDS, change, is_server, make_foreign, new_location, table_counts
from kestrin_app import store
from kestrin_app.cleaning import data, registry
from kestrin_app.store import settings
from kestrin_app.errors import (
    CleanError,
    DatabaseError,
    ModelNotFoundError,
    UnknownTagError,
    WindowError,
)

MODEL_12 = {
    "model_id": 12, "version": "1.0", "name": "unit 1 process point P1", "unit": "1",
    "pointInfo": [{"PointId": "P1", "Lower": 0, "Upper": 50}],
    "alarmmodelset": {"alarmcondition": "[P1]>=5"},
}


def test_model_12(use_store):
    assert registry.model_version(12, "1.0") == MODEL_12
    assert registry.current_model(12) == MODEL_12
    assert registry.current_model("12") == MODEL_12
    # limits keep their stored types: str() of them gives "0" and "50"
    point = registry.current_model(12)["pointInfo"][0]
    assert [str(point["Lower"]), str(point["Upper"])] == ["0", "50"]


@pytest.mark.parametrize("model_id, version, expected_version, unit, points, alarm_set", [
    (21, None, "1.1", "2", [("TE_2201", 400, 600), ("PT_2202", 5.5, 18)],
     {"alarmcondition": "[TE_2201]>=460 and ([PT_2202]<=16 or [QF_D2_20CCS:MW.OUT]!=0)"}),
    (21, "1.0", "1.0", "2", [("TE_2201", 400, 600), ("PT_2202", 5.5, 18)],
     {"alarmcondition": "[TE_2201]>=450 and [PT_2202]<=16"}),
    (30, None, "1.0", "1", [("FT_3001", None, 150)],
     {"alarmcondition": "[FT_3001]>=80 or [QF_D1_10CCS:MW.OUT]==0"}),
    (30, "0.9", "0.9", "1", [("FT_3001", 50, 150)], {}),
])
def test_other_models(use_store, model_id, version, expected_version, unit, points, alarm_set):
    if version is None:
        record = registry.current_model(model_id)
    else:
        record = registry.model_version(model_id, version)
    assert record["version"] == expected_version
    assert record["unit"] == unit
    assert [(p["PointId"], p["Lower"], p["Upper"]) for p in record["pointInfo"]] == points
    assert record["alarmmodelset"] == alarm_set


def test_every_call_returns_fresh_records(use_store):
    first = registry.current_model(12)
    first["pointInfo"].append({"PointId": "X"})
    first["alarmmodelset"]["alarmcondition"] = "1==2"
    assert registry.current_model(12) == MODEL_12


def test_listing(use_store):
    listed = [(r["model_id"], r["version"], r["current"]) for r in registry.all_models()]
    assert listed == [(12, "1.0", True), (21, "1.0", False), (21, "1.1", True),
                      (30, "0.9", False), (30, "1.0", True)]


@pytest.mark.parametrize("call, message", [
    (lambda: registry.current_model(99), "unknown model 99"),
    (lambda: registry.model_version(99, "1.0"), "unknown model 99"),
    (lambda: registry.model_version(12, "9.9"), "model 12 has no version '9.9' (it has 1.0)"),
    (lambda: registry.model_version(21, "1.0 "), "model 21 has no version '1.0 ' (it has 1.0, 1.1)"),
    (lambda: registry.model_version(12, None), "model 12 has no version null: a version is a text"),
    (lambda: registry.current_model("12; DROP TABLE models"),
     "unknown model '12; DROP TABLE models': a model id is a whole number"),
    (lambda: registry.current_model(True), "unknown model true: a model id is a whole number"),
    (lambda: registry.current_model(12.0), "unknown model 12.0: a model id is a whole number"),
    (lambda: registry.current_model(None), "unknown model null: a model id is a whole number"),
])
def test_unknown_models(use_store, call, message):
    with pytest.raises(ModelNotFoundError) as caught:
        call()
    assert str(caught.value) == message
    # kestrin catches KeyError in some of its steps: an unknown model is none
    assert not isinstance(caught.value, (KeyError, CleanError))


def test_reading_samples(use_store):
    index = int(time.time()) // 300 - 3 * ref.DAY
    start, end = ref.local_text(index * ref.STEP_MS), ref.local_text((index + 4) * ref.STEP_MS)
    rows = data.read_samples("P1", start, end)
    assert rows == [(ref.local_text(i * ref.STEP_MS), ref.p1(i)) for i in range(index, index + 5)]
    with pytest.raises(UnknownTagError, match="unknown tag \"P1'--\""):
        data.read_samples("P1'--", start, end)
    with pytest.raises(WindowError, match="end 'later' is not a time"):
        data.read_samples("P1", start, "later")


def test_the_stored_series_follow_their_rules(use_store):
    with store.database() as conn:
        meta = store.info(conn)
        first, last = store.span(conn)
        ids = store.tag_ids(conn, sorted(ref.SERIES))
        assert sorted(ids) == sorted(ref.SERIES)
        for name, series in sorted(ref.SERIES.items()):
            rows = store.samples(conn, ids[name], first - ref.STEP_MS, last + ref.STEP_MS)
            assert len(rows) == 31 * ref.DAY + 1, name
            assert [r[0] for r in rows] == list(range(first, last + 1, ref.STEP_MS))
            assert [r[1] for r in rows] == [series(ts // ref.STEP_MS) for ts, _ in rows], name
            assert all(type(ts) is int and type(value) is float for ts, value in rows)
    seeded = int(meta["seeded_at_ms"])
    assert int(meta["last_sample_ms"]) == seeded // ref.STEP_MS * ref.STEP_MS == last
    assert int(meta["first_sample_ms"]) == int(meta["last_sample_ms"]) - 31 * 86400000 == first
    assert seeded <= time.time() * 1000
    assert sorted(meta) == ["first_sample_ms", "last_sample_ms", "schema_version",
                            "seeded_at_ms", "step_ms"]


def test_series_have_every_kind_of_instant():
    # over any ten days, P1 has in-range, out-of-range, below-alarm and flat samples
    start = int(time.time()) // 300 - 10 * ref.DAY
    values = [ref.p1(i) for i in range(start, start + 10 * ref.DAY)]
    assert any(0 < v < 50 and v >= 5 for v in values)
    assert any(v >= 50 for v in values)
    assert any(v < 5 for v in values)
    assert any(a == b for a, b in zip(values, values[1:]))


def made(location):
    """Whether the application's database exists at `location`."""
    if is_server(location):
        return table_counts(location) != {}
    return os.path.isfile(location)


def test_a_new_database_is_made_on_first_use(store_location, tmp_path):
    if not is_server(store_location):
        store_location = str(tmp_path / "deep" / "er" / "new.sqlite3")
        settings.use_database(store_location)
    assert not made(store_location)
    assert registry.current_model(12) == MODEL_12
    assert made(store_location)


@pytest.mark.parametrize("content", ["sqlite-foreign", "garbage"])
def test_a_file_that_is_no_application_database(tmp_path, content):
    path = str(tmp_path / "other.sqlite3")
    if content == "garbage":
        with open(path, "wb") as handle:
            handle.write(b"this is not a database at all" * 100)
    else:
        with closing(sqlite3.connect(path)) as conn:
            conn.execute("CREATE TABLE invoices (id INTEGER)")
            conn.commit()
    previous = settings._chosen
    try:
        settings.use_database(path)
        with pytest.raises(DatabaseError) as caught:
            registry.current_model(12)
        assert path in str(caught.value)
        # a broken database must end the evaluation, not pass for a zero count
        assert not isinstance(caught.value, CleanError)
    finally:
        settings._chosen = previous
    if content == "sqlite-foreign":
        with closing(sqlite3.connect(path)) as conn:
            tables = [r[0] for r in conn.execute("SELECT name FROM sqlite_master")]
        assert tables == ["invoices"]


SEEDED_COUNTS = {"models": 5, "model_points": 7, "tags": 6, "samples": 6 * (31 * ref.DAY + 1),
                 "meta": 5}


def test_concurrent_first_use_seeds_once(store_location, python_env):
    code = ("from kestrin_app.cleaning import registry\n"
            "from kestrin_app.store import settings\n"
            "settings.use_database(%r)\n"
            "assert registry.current_model(12)['version'] == '1.0'\n" % str(store_location))
    children = [subprocess.Popen([sys.executable, "-c", code], env=python_env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(6)]
    outcomes = [child.communicate(timeout=240) + (child.returncode,) for child in children]
    assert [rc for _, _, rc in outcomes] == [0] * 6, [err for _, err, _ in outcomes]
    counts = table_counts(store_location)
    if is_server(store_location):
        # one data set, current, and the layout it was made in
        assert counts == dict(SEEDED_COUNTS, layout=1, datasets=1, current_dataset=1)
    else:
        assert counts == SEEDED_COUNTS


@pytest.mark.parametrize("environment, expected", [
    ({"KESTRIN_APP_DB": "/data/chosen.sqlite3", "XDG_DATA_HOME": "/xdg"}, "/data/chosen.sqlite3"),
    ({"XDG_DATA_HOME": "/xdg"}, "/xdg/kestrin-app/kestrin-app.sqlite3"),
    ({"XDG_DATA_HOME": "relative/ignored"}, "~/.local/share/kestrin-app/kestrin-app.sqlite3"),
    ({}, "~/.local/share/kestrin-app/kestrin-app.sqlite3"),
])
def test_where_the_database_lives(monkeypatch, environment, expected):
    monkeypatch.delenv("KESTRIN_APP_DB", raising=False)
    monkeypatch.delenv("XDG_DATA_HOME", raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(settings, "_chosen", None)
    assert settings.database_path() == os.path.expanduser(expected)
    settings.use_database("/picked/by/option.sqlite3")
    assert settings.database_path() == "/picked/by/option.sqlite3"
    assert sys.modules["kestrin_app.store.settings"] is settings


def test_reseeding_replaces_only_an_application_database(store_location, tmp_path):
    registry.current_model(12)
    # age the database: its data now ends 40 days back, and a model is gone
    aged = str(int(time.time() * 1000) - 40 * 86400000)
    change(store_location, "UPDATE meta SET value = ? WHERE key = 'last_sample_ms'",
           "UPDATE kestrin_app.meta SET value = %s WHERE key = 'last_sample_ms'", (aged,))
    change(store_location, "DELETE FROM models WHERE model_id = 21",
           "DELETE FROM kestrin_app.models WHERE model_id = 21")
    assert [r["model_id"] for r in registry.all_models()] == [12, 30, 30]
    meta = store.reseed()
    assert int(meta["last_sample_ms"]) > (time.time() - 600) * 1000
    assert [r["model_id"] for r in registry.all_models()] == [12, 21, 21, 30, 30]
    if is_server(store_location):
        # the old data set is gone with the switch
        assert table_counts(store_location)["datasets"] == 1


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_database_of_someone_else_is_left_alone(backend, tmp_path, request):
    server = request.getfixturevalue("postgres_server") if backend == "postgresql" else None
    foreign = new_location(backend, tmp_path, server, "foreign_%s" % backend)
    make_foreign(foreign)
    before = table_counts(foreign)
    previous = settings._chosen
    try:
        settings.use_database(foreign)
        shown = settings.database_shown()
        with pytest.raises(DatabaseError) as caught:
            registry.current_model(12)
        assert str(caught.value).startswith(
            "%s is not a kestrin-app database (it%s has the tables invoices)"
            % (shown, "s schema kestrin_app" if server else ""))
        # a broken database must end the evaluation, not pass for a zero count
        assert not isinstance(caught.value, CleanError)
        with pytest.raises(DatabaseError) as caught:
            store.reseed()
        assert str(caught.value) == "%s is not a kestrin-app database; it is left alone" % shown
    finally:
        settings._chosen = previous
        store._database.close()
        if server is not None:
            store.backend_for(foreign).close_all(foreign)
    assert table_counts(foreign) == before


def test_a_read_only_database_never_makes_one_and_never_writes(store_location):
    from kestrin_app.store import postgres
    with pytest.raises(DatabaseError, match="does not exist|holds no kestrin-app data"):
        with store.Database(creates=False).read():
            pass
    assert not made(store_location)
    registry.current_model(12)  # made on first use
    refused = (DatabaseError, sqlite3.OperationalError)
    words = "read-only transaction" if is_server(store_location) else "readonly"
    delete = ("DELETE FROM kestrin_app.models" if is_server(store_location)
              else "DELETE FROM models")
    reader = store.Database(store_location, creates=False)
    try:
        with pytest.raises(refused, match=words):
            with reader.read() as conn:
                assert store.find_model(conn, 12)[1] == "1.0"
                conn.execute(delete)
    finally:
        reader.close()
    # the connections that evaluations use are read-only too
    with pytest.raises(refused, match=words):
        with store.database() as conn:
            conn.execute(delete)
    assert table_counts(store_location)["models"] == 5
    if is_server(store_location):
        # and the data set is pinned even for a reading that failed
        with store.database() as conn:
            assert isinstance(conn, postgres.Reading)
            assert conn.dataset is not None


def test_another_layout_is_refused_until_it_is_reseeded(store_location):
    registry.current_model(12)
    change(store_location, "UPDATE meta SET value = '0' WHERE key = 'schema_version'",
           "UPDATE kestrin_app.layout SET version = '0'")
    with pytest.raises(DatabaseError) as caught:
        registry.current_model(12)
    assert str(caught.value) == ("%s has database layout 0; this kestrin-app reads layout 1 "
                                 "(`kestrin-app reseed` makes it anew)"
                                 % settings.database_shown())
    store.reseed()
    assert registry.current_model(12) == MODEL_12


def test_a_failed_build_leaves_the_database_as_it_was(store_location):
    registry.current_model(12)
    with store.database() as conn:
        before = store.info(conn)
    counts = table_counts(store_location)

    def broken(writer):
        tag = writer.add_tag("P1", "half", "made")
        assert writer.add_samples([(tag, 0, 1.5), (tag, 300000, -0.0)]) == 2
        writer.add_model(12, "9.9", "half", "1", None, True, [("P1", 0, 1)])
        raise DatabaseError("disk I/O error")

    for fill in (broken, lambda writer: None):
        with pytest.raises(DatabaseError, match="disk I/O error|was not finished"):
            store.replace(fill)
        with store.database() as conn:
            assert store.info(conn) == before
        assert table_counts(store_location) == counts
    if not is_server(store_location):
        folder, name = os.path.split(store_location)
        assert sorted(os.listdir(folder)) == [name, name + ".lock"]


@pytest.mark.parametrize("limit", [0, -7, 2 ** 62, 5.5, -0.0, 1e-310, 18.0, "50", "", None,
                                   "[P1]>=5", True])
def test_a_rebuild_keeps_what_a_filler_gives(store_location, limit):
    """The writer stores what it is given, and each backend gives it back
    the same: limits as they were (a bool as its integer), values as the
    same doubles (-0.0 a sample of 0.0), a duplicate sample left out and
    counted, models and tags
    in the order of their bytes."""
    seen = {}

    def fill(writer):
        second = writer.add_tag("b\u00e9", "second", "-")
        first = writer.add_tag("B", "first", "MW")
        seen["stored"] = writer.add_samples([(first, 0, 0.1), (first, 300000, -0.0),
                                              (second, 0, 2.0 ** 53 + 2), (first, 0, 9.0)])
        seen["earlier"] = writer.stored_value(first, 0)
        seen["nothing"] = writer.stored_value(second, 300000)
        writer.add_model(7, "v\u00e9", "n", "2", "[B]>1", False, [("B", limit, None)])
        writer.add_model(7, "vZ", "n", "2", None, True, [("b\u00e9", 1, limit), ("B", 2, 3)])
        writer.finish(0, 300000)

    meta = store._database.rebuild(fill=fill, now_seconds=1234.5678)
    assert meta == {"schema_version": "1", "seeded_at_ms": "1234567", "first_sample_ms": "0",
                    "last_sample_ms": "300000", "step_ms": "300000"}
    assert seen == {"stored": 3, "earlier": 0.1, "nothing": None}
    with store.database() as conn:
        assert store.info(conn) == meta
        assert store.span(conn) == (0, 300000)
        assert store.tag_rows(conn) == [("B", "first", "MW"), ("b\u00e9", "second", "-")]
        ids = store.tag_ids(conn, ["B", "b\u00e9", "missing"])
        assert sorted(ids) == ["B", "b\u00e9"]
        got = store.samples(conn, ids["B"], 0, 300000)
        # a sample of -0.0 comes back 0.0: SQLite keeps a whole REAL as an
        # integer, and the server's store does as SQLite does
        assert [(ts, repr(v)) for ts, v in got] == [(0, "0.1"), (300000, "0.0")]
        assert store.samples(conn, ids["b\u00e9"], -1, 1) == [(0, 2.0 ** 53 + 2)]
        assert [tuple(r) for r in store.model_rows(conn)] == [
            (7, "vZ", "n", "2", None, 1), (7, "v\u00e9", "n", "2", "[B]>1", 0)]
        assert tuple(store.find_model(conn, 7)) == (7, "vZ", "n", "2", None, 1)
        expected = int(limit) if limit is True else limit
        points = store.model_points(conn, 7, "v\u00e9")
        assert [tuple(p) for p in points] == [("B", expected, None)]
        assert [type(p[1]) for p in points] == [type(expected)]
        assert repr(points[0][1]) == repr(expected)
        assert [tuple(p) for p in store.model_points(conn, 7, "vZ")] == [
            ("b\u00e9", 1, expected), ("B", 2, 3)]


# -- building and opening the file ------------------------------------------

@pytest.fixture
def chosen(tmp_path):
    """Choose a database path in tmp_path (not yet made) for one test."""
    def choose(name="app.sqlite3"):
        path = str(tmp_path / name)
        settings.use_database(path)
        return path
    previous = settings._chosen
    yield choose
    settings._chosen = previous


def seeded_at(path):
    with closing(sqlite3.connect(path)) as conn:
        return conn.execute("SELECT value FROM meta WHERE key = 'seeded_at_ms'").fetchone()[0]


@pytest.mark.parametrize("name", ["with blank.sqlite3", "odd?name#1%20.sqlite3", "ünï.sqlite3"])
def test_a_database_path_of_any_spelling(chosen, name):
    try:
        name.encode(sys.getfilesystemencoding())
    except UnicodeEncodeError:
        pytest.skip("the file system encoding cannot spell %r" % name)
    path = chosen(name)
    assert registry.current_model(12) == MODEL_12
    assert os.path.isfile(path)
    assert sorted(os.listdir(os.path.dirname(path))) == sorted([name, name + ".lock"])


def test_an_empty_file_is_seeded_on_first_use(chosen):
    path = chosen()
    open(path, "w").close()
    assert registry.current_model(12) == MODEL_12
    assert seeded_at(path)


def test_new_files_get_the_usual_permissions_and_a_reseed_keeps_them(chosen):
    path = chosen()
    previous = os.umask(0o022)
    try:
        registry.current_model(12)
        assert os.stat(path).st_mode & 0o777 == 0o644
        os.chmod(path, 0o640)
        store.reseed()
        assert os.stat(path).st_mode & 0o777 == 0o640
    finally:
        os.umask(previous)


def test_a_builder_clears_what_a_killed_one_left(chosen):
    path = chosen()
    folder = os.path.dirname(path)
    left = os.path.join(folder, ".app.sqlite3.k3x_9a0q.new")
    kept = [os.path.join(folder, name) for name in
            (".app.sqlite3.notours.new", ".app.sqlite3.K3X_9A0Q.new",
             ".other.sqlite3.k3x_9a0q.new", "app.sqlite3.new")]
    for name in [left] + kept:
        open(name, "w").close()
    store.reseed()
    assert not os.path.exists(left)
    assert all(os.path.exists(name) for name in kept)
