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
from kestrin_app import store
from kestrin_app.cleaning import data, registry
from kestrin_app.store import settings, sqlite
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


def test_model_12(use_db):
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
def test_other_models(use_db, model_id, version, expected_version, unit, points, alarm_set):
    if version is None:
        record = registry.current_model(model_id)
    else:
        record = registry.model_version(model_id, version)
    assert record["version"] == expected_version
    assert record["unit"] == unit
    assert [(p["PointId"], p["Lower"], p["Upper"]) for p in record["pointInfo"]] == points
    assert record["alarmmodelset"] == alarm_set


def test_every_call_returns_fresh_records(use_db):
    first = registry.current_model(12)
    first["pointInfo"].append({"PointId": "X"})
    first["alarmmodelset"]["alarmcondition"] = "1==2"
    assert registry.current_model(12) == MODEL_12


def test_listing(use_db):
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
def test_unknown_models(use_db, call, message):
    with pytest.raises(ModelNotFoundError) as caught:
        call()
    assert str(caught.value) == message
    # kestrin catches KeyError in some of its steps: an unknown model is none
    assert not isinstance(caught.value, (KeyError, CleanError))


def test_reading_samples(use_db):
    index = int(time.time()) // 300 - 3 * ref.DAY
    start, end = ref.local_text(index * ref.STEP_MS), ref.local_text((index + 4) * ref.STEP_MS)
    rows = data.read_samples("P1", start, end)
    assert rows == [(ref.local_text(i * ref.STEP_MS), ref.p1(i)) for i in range(index, index + 5)]
    with pytest.raises(UnknownTagError, match="unknown tag \"P1'--\""):
        data.read_samples("P1'--", start, end)
    with pytest.raises(WindowError, match="end 'later' is not a time"):
        data.read_samples("P1", start, "later")


def test_the_stored_series_follow_their_rules(use_db):
    with closing(sqlite3.connect(use_db)) as conn:
        meta = dict(conn.execute("SELECT key, value FROM meta"))
        for name, series in sorted(ref.SERIES.items()):
            rows = conn.execute(
                "SELECT s.ts_ms, s.value FROM samples s JOIN tags t ON t.tag_id = s.tag_id"
                " WHERE t.name = ? ORDER BY s.ts_ms", (name,)).fetchall()
            assert len(rows) == 31 * ref.DAY + 1, name
            assert [r[0] for r in rows] == list(range(rows[0][0], rows[-1][0] + 1, ref.STEP_MS))
            assert [r[1] for r in rows] == [series(ts // ref.STEP_MS) for ts, _ in rows], name
    seeded = int(meta["seeded_at_ms"])
    assert int(meta["last_sample_ms"]) == seeded // ref.STEP_MS * ref.STEP_MS
    assert int(meta["first_sample_ms"]) == int(meta["last_sample_ms"]) - 31 * 86400000
    assert seeded <= time.time() * 1000


def test_series_have_every_kind_of_instant():
    # over any ten days, P1 has in-range, out-of-range, below-alarm and flat samples
    start = int(time.time()) // 300 - 10 * ref.DAY
    values = [ref.p1(i) for i in range(start, start + 10 * ref.DAY)]
    assert any(0 < v < 50 and v >= 5 for v in values)
    assert any(v >= 50 for v in values)
    assert any(v < 5 for v in values)
    assert any(a == b for a, b in zip(values, values[1:]))


def test_a_new_database_is_made_on_first_use(tmp_path):
    path = str(tmp_path / "deep" / "er" / "new.sqlite3")
    previous = settings._chosen
    try:
        settings.use_database(path)
        assert not os.path.exists(path)
        assert registry.current_model(12) == MODEL_12
        assert os.path.isfile(path)
    finally:
        settings._chosen = previous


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


def test_concurrent_first_use_seeds_once(tmp_path, python_env):
    path = str(tmp_path / "shared.sqlite3")
    code = ("from kestrin_app.cleaning import registry\n"
            "from kestrin_app.store import settings\n"
            "settings.use_database(%r)\n"
            "assert registry.current_model(12)['version'] == '1.0'\n" % path)
    children = [subprocess.Popen([sys.executable, "-c", code], env=python_env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(6)]
    outcomes = [child.communicate(timeout=240) + (child.returncode,) for child in children]
    assert [rc for _, _, rc in outcomes] == [0] * 6, [err for _, err, _ in outcomes]
    with closing(sqlite3.connect(path)) as conn:
        assert conn.execute("SELECT COUNT(*) FROM models").fetchone()[0] == 5
        assert conn.execute("SELECT COUNT(*) FROM tags").fetchone()[0] == 6
        assert conn.execute("SELECT COUNT(*) FROM samples").fetchone()[0] == 6 * (31 * ref.DAY + 1)
        assert conn.execute("SELECT COUNT(*) FROM meta WHERE key = 'seeded_at_ms'").fetchone()[0] == 1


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


def test_reseeding_replaces_only_an_application_database(tmp_path):
    path = str(tmp_path / "aged.sqlite3")
    foreign = str(tmp_path / "foreign.sqlite3")
    with closing(sqlite3.connect(foreign)) as conn:
        conn.execute("CREATE TABLE invoices (id INTEGER)")
        conn.commit()
    previous = settings._chosen
    try:
        settings.use_database(path)
        registry.current_model(12)
        with closing(sqlite3.connect(path)) as conn:
            # age the file: its data now ends 40 days back, and a model is gone
            conn.execute("UPDATE meta SET value = ? WHERE key = 'last_sample_ms'",
                         (str(int(time.time() * 1000) - 40 * 86400000),))
            conn.execute("DELETE FROM models WHERE model_id = 21")
            conn.commit()
        meta = store.reseed()
        assert int(meta["last_sample_ms"]) > (time.time() - 600) * 1000
        assert [r["model_id"] for r in registry.all_models()] == [12, 21, 21, 30, 30]

        settings.use_database(foreign)
        with pytest.raises(DatabaseError, match="is not a kestrin-app database; it is left alone"):
            store.reseed()
        with closing(sqlite3.connect(foreign)) as conn:
            assert [r[0] for r in conn.execute("SELECT name FROM sqlite_master")] == ["invoices"]
    finally:
        settings._chosen = previous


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


def test_a_read_only_database_never_makes_a_file_and_never_writes(chosen, tmp_path):
    path = chosen()
    with pytest.raises(DatabaseError, match="does not exist"):
        with store.Database(creates=False).read():
            pass
    assert not os.path.exists(path)
    registry.current_model(12)  # made on first use
    reader = store.Database(path, creates=False)
    try:
        with reader.read() as conn:
            assert store.find_model(conn, 12)[1] == "1.0"
            with pytest.raises(sqlite3.OperationalError, match="readonly"):
                conn.execute("DELETE FROM models")
    finally:
        reader.close()
    # the connections that evaluations use are read-only too
    with store.database() as conn:
        with pytest.raises(sqlite3.OperationalError, match="readonly"):
            conn.execute("DELETE FROM models")
    foreign = str(tmp_path / "foreign.sqlite3")
    with closing(sqlite3.connect(foreign)) as conn:
        conn.execute("CREATE TABLE invoices (id INTEGER)")
    with pytest.raises(DatabaseError, match="is not a kestrin-app database"):
        with store.Database(foreign, creates=False).read():
            pass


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


def test_another_layout_is_refused_until_it_is_reseeded(chosen):
    path = chosen()
    registry.current_model(12)
    with closing(sqlite3.connect(path)) as conn:
        conn.execute("UPDATE meta SET value = '0' WHERE key = 'schema_version'")
        conn.commit()
    with pytest.raises(DatabaseError, match="has database layout 0; this kestrin-app reads "
                                            "layout 1 \\(`kestrin-app reseed` makes it anew\\)"):
        registry.current_model(12)
    store.reseed()
    assert registry.current_model(12) == MODEL_12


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


def test_a_failed_build_leaves_the_database_as_it_was(chosen, monkeypatch):
    path = chosen()
    registry.current_model(12)
    before = seeded_at(path)

    def broken(conn, now_seconds):
        conn.execute("INSERT INTO meta (key, value) VALUES ('half', 'made')")
        raise sqlite3.OperationalError("disk I/O error")
    monkeypatch.setattr(sqlite, "_fill", broken)
    with pytest.raises(DatabaseError, match="disk I/O error"):
        store.reseed()
    assert seeded_at(path) == before
    assert sorted(os.listdir(os.path.dirname(path))) == ["app.sqlite3", "app.sqlite3.lock"]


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
