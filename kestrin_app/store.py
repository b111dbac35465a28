"""The embedded SQLite database of the reference application.

The file named by `settings.database_path()` is created and seeded (see
`seed`) the first time it is opened.  Seeding runs in one IMMEDIATE
transaction and checks again inside it, so several processes opening a new
file at once seed it exactly once.  Every statement takes its values as
parameters; no text from a request is ever part of SQL.

Tables:

    meta          key, value: schema version, seeding moment, stored span
    models        model_id, version, name, unit, alarm_condition, is_current
    model_points  model_id, version, position, point_id, lower_limit, upper_limit
    tags          tag_id, name, description, eng_unit
    samples       tag_id, ts_ms, value   (ts_ms: epoch milliseconds)

The limit columns have no declared type, so a limit comes back as what was
stored: an integer, a float, a text or NULL.
"""

import contextlib
import os
import sqlite3
import time

from kestrin_app import seed, settings
from kestrin_app.errors import DatabaseError

SCHEMA_VERSION = "1"

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS meta ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS models ("
    " model_id INTEGER NOT NULL,"
    " version TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " unit TEXT NOT NULL,"
    " alarm_condition TEXT,"
    " is_current INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (model_id, version))",
    "CREATE TABLE IF NOT EXISTS model_points ("
    " model_id INTEGER NOT NULL,"
    " version TEXT NOT NULL,"
    " position INTEGER NOT NULL,"
    " point_id TEXT NOT NULL,"
    " lower_limit,"
    " upper_limit,"
    " PRIMARY KEY (model_id, version, position),"
    " FOREIGN KEY (model_id, version) REFERENCES models (model_id, version))",
    "CREATE TABLE IF NOT EXISTS tags ("
    " tag_id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"
    " description TEXT NOT NULL,"
    " eng_unit TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS samples ("
    " tag_id INTEGER NOT NULL REFERENCES tags (tag_id),"
    " ts_ms INTEGER NOT NULL,"
    " value REAL NOT NULL,"
    " PRIMARY KEY (tag_id, ts_ms))",
)

_OUR_TABLES = {"meta", "models", "model_points", "tags", "samples"}


def _meta(conn, key):
    row = conn.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
    return None if row is None else row[0]


def _tables(conn):
    rows = conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()
    return {row[0] for row in rows}


def _is_seeded(conn, path):
    tables = _tables(conn)
    if "meta" not in tables:
        foreign = {name for name in tables if not name.startswith("sqlite_")} - _OUR_TABLES
        if foreign:
            raise DatabaseError("%s is not a kestrin-app database (it has the tables %s)"
                                % (path, ", ".join(sorted(foreign))))
        return False
    version = _meta(conn, "schema_version")
    if version is None:
        return False
    if version != SCHEMA_VERSION:
        raise DatabaseError("%s has database layout %s; this kestrin-app reads layout %s"
                            % (path, version, SCHEMA_VERSION))
    return True


def _fill(conn, now_seconds):
    indices = seed.sample_indices(now_seconds)
    for model in seed.MODELS:
        conn.execute(
            "INSERT INTO models (model_id, version, name, unit, alarm_condition, is_current)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            (model["model_id"], model["version"], model["name"], model["unit"],
             model["alarm"], 1 if model["current"] else 0))
        for position, (point_id, lower, upper) in enumerate(model["points"]):
            conn.execute(
                "INSERT INTO model_points"
                " (model_id, version, position, point_id, lower_limit, upper_limit)"
                " VALUES (?, ?, ?, ?, ?, ?)",
                (model["model_id"], model["version"], position, point_id, lower, upper))
    for name in sorted(seed.TAGS):
        description, eng_unit, series = seed.TAGS[name]
        cursor = conn.execute(
            "INSERT INTO tags (name, description, eng_unit) VALUES (?, ?, ?)",
            (name, description, eng_unit))
        tag_id = cursor.lastrowid
        conn.executemany(
            "INSERT INTO samples (tag_id, ts_ms, value) VALUES (?, ?, ?)",
            ((tag_id, i * seed.STEP_MS, series(i)) for i in indices))
    meta = {
        "schema_version": SCHEMA_VERSION,
        "seeded_at_ms": str(int(now_seconds * 1000)),
        "first_sample_ms": str(indices[0] * seed.STEP_MS),
        "last_sample_ms": str(indices[-1] * seed.STEP_MS),
        "step_ms": str(seed.STEP_MS),
    }
    conn.executemany("INSERT INTO meta (key, value) VALUES (?, ?)", sorted(meta.items()))


def _prepare(conn, path):
    if _is_seeded(conn, path):
        return
    conn.execute("BEGIN IMMEDIATE")
    try:
        for statement in _SCHEMA:
            conn.execute(statement)
        if not _is_seeded(conn, path):
            _fill(conn, time.time())
        conn.execute("COMMIT")
    except BaseException:
        conn.execute("ROLLBACK")
        raise


@contextlib.contextmanager
def database():
    """A connection to the application's database, made and seeded if new.

    sqlite3 errors inside the block come out as DatabaseError."""
    path = settings.database_path()
    conn = None
    try:
        folder = os.path.dirname(path)
        if folder and not os.path.isdir(folder):
            os.makedirs(folder, exist_ok=True)
        conn = sqlite3.connect(path, timeout=60, isolation_level=None)
        _prepare(conn, path)
        yield conn
    except (sqlite3.Error, OSError) as error:
        raise DatabaseError("database %s: %s" % (path, error))
    finally:
        if conn is not None:
            conn.close()


def reseed():
    """Replace the database file by a newly seeded one, so that its month of
    samples ends now.  Only a file that is an application database (or no
    file at all) is replaced; anything else raises DatabaseError."""
    path = settings.database_path()
    if os.path.exists(path):
        conn = None
        try:
            conn = sqlite3.connect(path, timeout=60, isolation_level=None)
            ours = "meta" in _tables(conn) and _meta(conn, "schema_version") is not None
        except sqlite3.Error as error:
            raise DatabaseError("database %s: %s" % (path, error))
        finally:
            if conn is not None:
                conn.close()
        if not ours:
            raise DatabaseError("%s is not a kestrin-app database; it is left alone" % path)
        for leftover in (path, path + "-journal", path + "-wal", path + "-shm"):
            if os.path.exists(leftover):
                os.remove(leftover)
    with database() as conn:
        return info(conn)


# -- reading ----------------------------------------------------------------

def info(conn):
    """The database's meta entries as a dict of text to text."""
    return dict(conn.execute("SELECT key, value FROM meta").fetchall())


def span(conn):
    """(first, last) stored sample moment, epoch ms."""
    return int(_meta(conn, "first_sample_ms")), int(_meta(conn, "last_sample_ms"))


def model_rows(conn):
    """Every (model_id, version, name, unit, alarm_condition, is_current)."""
    return conn.execute(
        "SELECT model_id, version, name, unit, alarm_condition, is_current"
        " FROM models ORDER BY model_id, version").fetchall()


def find_model(conn, model_id, version=None):
    """The model row of that id and version, or of its current version when
    `version` is None; None when there is none."""
    columns = "SELECT model_id, version, name, unit, alarm_condition, is_current FROM models"
    if version is None:
        return conn.execute(columns + " WHERE model_id = ? AND is_current = 1",
                            (model_id,)).fetchone()
    return conn.execute(columns + " WHERE model_id = ? AND version = ?",
                        (model_id, version)).fetchone()


def model_points(conn, model_id, version):
    """[(point_id, lower, upper), ...] in the model's order."""
    return conn.execute(
        "SELECT point_id, lower_limit, upper_limit FROM model_points"
        " WHERE model_id = ? AND version = ? ORDER BY position",
        (model_id, version)).fetchall()


def tag_ids(conn, names):
    """{name: tag_id} for those of `names` that the database holds."""
    found = {}
    for name in names:
        row = conn.execute("SELECT tag_id FROM tags WHERE name = ?", (name,)).fetchone()
        if row is not None:
            found[name] = row[0]
    return found


def tag_rows(conn):
    """Every (name, description, eng_unit), by name."""
    return conn.execute("SELECT name, description, eng_unit FROM tags ORDER BY name").fetchall()


def samples(conn, tag_id, first_ms, last_ms):
    """[(ts_ms, value), ...] of a tag with first_ms <= ts_ms <= last_ms, in
    time order."""
    return conn.execute(
        "SELECT ts_ms, value FROM samples WHERE tag_id = ? AND ts_ms >= ? AND ts_ms <= ?"
        " ORDER BY ts_ms", (tag_id, first_ms, last_ms)).fetchall()
