"""The embedded SQLite database of the reference application.

The file named by `settings.database_path()` is made and seeded (see
`seed`) the first time something reads it, and made anew by `reseed`.

Nothing ever writes the file at that path.  A new database is built
completely in a temporary file beside it and renamed into place, which
replaces the directory entry in one step: a process that has the old file
open goes on reading the old file, whole and unchanged, and every process
that opens the path afterwards reads the new one.  So no reader ever sees a
half-made database, and since no one writes at the path, no journal of it
exists for a reader to mistake for its own.  Builders take a lock (the file
PATH.lock beside the database, held with flock) so that two of them at once
take turns; a builder that cannot have the lock in time raises
RetryableError.  Readers take no lock and open the file read-only.

One evaluation should read one file from start to end, even when a reseed
replaces it in between: `session()` holds one connection for its block, and
every `database()` inside it (on the same thread) uses that connection.

Every statement takes its values as parameters; no text from a request is
ever part of SQL.

Tables:

    meta          key, value: schema version, seeding moment, stored span
    models        model_id, version, name, unit, alarm_condition, is_current
    model_points  model_id, version, position, point_id, lower_limit, upper_limit
    tags          tag_id, name, description, eng_unit
    samples       tag_id, ts_ms, value   (ts_ms: epoch milliseconds)

The limit columns have no declared type, so a limit comes back as what was
stored: an integer, a float, a text or NULL.
"""

import binascii
import contextlib
import errno
import os
import sqlite3
import threading
import time

try:
    from urllib.parse import quote as _quote
except ImportError:  # pragma: no cover
    from urllib import quote as _quote

try:
    import fcntl
except ImportError:  # pragma: no cover - no flock: builders do not take turns
    fcntl = None

from kestrin_app import seed, settings
from kestrin_app.errors import DatabaseError, RetryableError

SCHEMA_VERSION = "1"

# How long a builder waits for another one to finish (seeding takes well
# under a second).
LOCK_WAIT_SECONDS = 60.0

_SCHEMA = (
    "CREATE TABLE meta ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL)",
    "CREATE TABLE models ("
    " model_id INTEGER NOT NULL,"
    " version TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " unit TEXT NOT NULL,"
    " alarm_condition TEXT,"
    " is_current INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (model_id, version))",
    "CREATE TABLE model_points ("
    " model_id INTEGER NOT NULL,"
    " version TEXT NOT NULL,"
    " position INTEGER NOT NULL,"
    " point_id TEXT NOT NULL,"
    " lower_limit,"
    " upper_limit,"
    " PRIMARY KEY (model_id, version, position),"
    " FOREIGN KEY (model_id, version) REFERENCES models (model_id, version))",
    "CREATE TABLE tags ("
    " tag_id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"
    " description TEXT NOT NULL,"
    " eng_unit TEXT NOT NULL)",
    "CREATE TABLE samples ("
    " tag_id INTEGER NOT NULL REFERENCES tags (tag_id),"
    " ts_ms INTEGER NOT NULL,"
    " value REAL NOT NULL,"
    " PRIMARY KEY (tag_id, ts_ms))",
)

_OUR_TABLES = {"meta", "models", "model_points", "tags", "samples"}

# What a file at the database path holds.
SEEDED = "seeded"      # an application database of this layout
EMPTY = "empty"        # no tables at all, or ours without their content
OTHER_LAYOUT = "other layout"  # an application database of another layout


def _meta(conn, key):
    row = conn.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
    return None if row is None else row[0]


def _tables(conn):
    rows = conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()
    return {row[0] for row in rows}


def _state(conn, path):
    """SEEDED, EMPTY or OTHER_LAYOUT; DatabaseError for a database of
    something else."""
    tables = {name for name in _tables(conn) if not name.startswith("sqlite_")}
    foreign = sorted(tables - _OUR_TABLES)
    if foreign:
        listed = ", ".join(foreign[:5]) + (", ..." if len(foreign) > 5 else "")
        raise DatabaseError("%s is not a kestrin-app database (it has the tables %s)"
                            % (path, listed))
    if "meta" not in tables:
        return EMPTY
    version = _meta(conn, "schema_version")
    if version is None:
        return EMPTY
    if version != SCHEMA_VERSION:
        return OTHER_LAYOUT
    return SEEDED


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


# -- opening ----------------------------------------------------------------

@contextlib.contextmanager
def _reported(path):
    """sqlite3 and OS errors of the block as DatabaseError (RetryableError
    for a database that another program holds locked)."""
    try:
        yield
    except sqlite3.OperationalError as error:
        text = str(error)
        if "locked" in text or "busy" in text:
            raise RetryableError("database %s is busy (%s): another program is writing it; "
                                 "try again" % (path, text))
        raise DatabaseError("database %s: %s" % (path, text))
    except sqlite3.Error as error:
        raise DatabaseError("database %s: %s" % (path, error))
    except OSError as error:
        raise DatabaseError("database %s: %s" % (path, error.strerror or error))


def _connect_read_only(path):
    uri = "file:%s?mode=ro" % _quote(path, safe="/")
    return sqlite3.connect(uri, uri=True, timeout=10, isolation_level=None)


def open_read_only(path=None):
    """A read-only connection to the existing application database at `path`
    (default: `settings.database_path()`).  It never makes or seeds a file:
    DatabaseError when there is none, or when it is not a seeded database of
    this layout.  The connection reads the file that was at the path when it
    was opened, also after a reseed has put another there; the caller closes
    it."""
    if path is None:
        path = settings.database_path()
    with _reported(path):
        if not os.path.isfile(path):
            raise DatabaseError("database %s does not exist (any kestrin-app command makes it, "
                                "for example `kestrin-app --db %s info`)" % (path, path))
        conn = _connect_read_only(path)
        try:
            _check_readable(conn, path)
        except BaseException:
            conn.close()
            raise
        return conn


def _check_readable(conn, path):
    state = _state(conn, path)
    if state == OTHER_LAYOUT:
        raise DatabaseError("%s has database layout %s; this kestrin-app reads layout %s "
                            "(`kestrin-app reseed` makes it anew)"
                            % (path, _meta(conn, "schema_version"), SCHEMA_VERSION))
    if state == EMPTY:
        raise DatabaseError("database %s holds no data" % path)


def _open_or_seed(path):
    """A read-only connection to the database at `path`, made and seeded
    first when there is none (or an empty one)."""
    if os.path.exists(path):
        conn = _connect_read_only(path)
        try:
            if _state(conn, path) != EMPTY:
                _check_readable(conn, path)
                return conn
        except BaseException:
            conn.close()
            raise
        conn.close()
    folder = os.path.dirname(path)
    if folder and not os.path.isdir(folder):
        os.makedirs(folder, exist_ok=True)
    with _builder_lock(path, LOCK_WAIT_SECONDS):
        # another process may have made it while this one waited
        if os.path.exists(path):
            conn = _connect_read_only(path)
            try:
                state = _state(conn, path)
            finally:
                conn.close()
        else:
            state = None
        if state in (None, EMPTY):
            _place(_build(path, time.time())[0], path)
    conn = _connect_read_only(path)
    try:
        _check_readable(conn, path)
    except BaseException:
        conn.close()
        raise
    return conn


class _Pinned(threading.local):
    conn = None
    path = None


_pinned = _Pinned()


@contextlib.contextmanager
def database():
    """A read-only connection to the application's database, made and
    seeded first if there is none.  Inside a `session()` block it is the
    session's connection; otherwise a new one, closed when the block ends.

    sqlite3 errors inside the block come out as DatabaseError."""
    if _pinned.conn is not None:
        with _reported(_pinned.path):
            yield _pinned.conn
        return
    path = settings.database_path()
    conn = None
    try:
        with _reported(path):
            conn = _open_or_seed(path)
            yield conn
    finally:
        if conn is not None:
            conn.close()


@contextlib.contextmanager
def session():
    """Read one database file throughout the block: every `database()` on
    this thread inside it uses the one connection opened here, so a reseed
    that replaces the file meanwhile changes nothing the block reads."""
    if _pinned.conn is not None:
        yield _pinned.conn
        return
    with database() as conn:
        _pinned.conn, _pinned.path = conn, settings.database_path()
        try:
            yield conn
        finally:
            _pinned.conn = _pinned.path = None


# -- building ---------------------------------------------------------------

@contextlib.contextmanager
def _builder_lock(path, wait):
    """Hold the builders' lock of the database at `path`; RetryableError
    when another builder holds it for longer than `wait` seconds."""
    if fcntl is None:
        yield
        return
    handle = os.open(path + ".lock", os.O_RDWR | os.O_CREAT, 0o666)
    try:
        deadline = time.time() + wait
        while True:
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError as error:
                if error.errno not in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK):
                    raise
            if time.time() >= deadline:
                raise RetryableError(
                    "another kestrin-app is seeding %s and has not finished within %g s; "
                    "try again" % (path, wait))
            time.sleep(0.02)
        # every builder holds the lock while it builds, so a file it would
        # have made that is still there now was left by one that was killed
        _remove_leftovers(path)
        yield
    finally:
        os.close(handle)  # releases the lock


_TAG_BYTES = 6


def _leftover_affixes(path):
    """(folder, prefix, suffix) of the files a builder makes beside `path`:
    FOLDER/.NAME.<12 hex digits>.new"""
    folder, name = os.path.split(path)
    return folder or ".", "." + name + ".", ".new"


def _remove_leftovers(path):
    folder, prefix, suffix = _leftover_affixes(path)
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if not (name.startswith(prefix) and name.endswith(suffix)):
            continue
        tag = name[len(prefix):len(name) - len(suffix)]
        if len(tag) == 2 * _TAG_BYTES and all(ch in "0123456789abcdef" for ch in tag):
            _remove(os.path.join(folder, name))


def _new_file_beside(path):
    """Create an empty file of a new name in the folder of `path`, with the
    permissions a new file gets (or those of the file at `path`)."""
    folder, prefix, suffix = _leftover_affixes(path)
    try:
        mode = os.stat(path).st_mode & 0o777
    except OSError:
        mode = None
    while True:
        tag = binascii.hexlify(os.urandom(_TAG_BYTES)).decode("ascii")
        temporary = os.path.join(folder, prefix + tag + suffix)
        try:
            handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except OSError as error:
            if error.errno == errno.EEXIST:
                continue
            raise
        try:
            if mode is not None:
                os.fchmod(handle, mode)
        finally:
            os.close(handle)
        return temporary


def _build(path, now_seconds):
    """Build a seeded database in a new file beside `path`; its name and
    its meta entries."""
    temporary = _new_file_beside(path)
    try:
        conn = sqlite3.connect(temporary, isolation_level=None)
        try:
            # the file is private until it is renamed into place, and is
            # thrown away if anything fails: no journal is needed
            conn.execute("PRAGMA journal_mode = OFF")
            conn.execute("PRAGMA synchronous = OFF")
            conn.execute("BEGIN")
            for statement in _SCHEMA:
                conn.execute(statement)
            _fill(conn, now_seconds)
            conn.execute("COMMIT")
            meta = info(conn)
        finally:
            conn.close()
        handle = os.open(temporary, os.O_RDONLY)
        try:
            os.fsync(handle)
        finally:
            os.close(handle)
    except BaseException:
        _remove(temporary)
        raise
    return temporary, meta


def _place(temporary, path):
    """Rename the built file `temporary` to `path`, in one step."""
    try:
        os.replace(temporary, path)
    except BaseException:
        _remove(temporary)
        raise
    try:
        handle = os.open(os.path.dirname(path) or ".", os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(handle)
    except OSError:
        pass
    finally:
        os.close(handle)


def _remove(name):
    try:
        os.remove(name)
    except OSError:
        pass


def reseed(wait=LOCK_WAIT_SECONDS):
    """Put a newly seeded database in place of the file, so that its month
    of samples ends now, and return its meta entries.  Only an application
    database (of any layout), an empty file or no file at all is replaced;
    anything else raises DatabaseError.  Processes reading the old file go
    on reading it; the next ones read the new.  RetryableError when another
    builder holds the lock for more than `wait` seconds."""
    path = settings.database_path()
    with _reported(path):
        folder = os.path.dirname(path)
        if folder and not os.path.isdir(folder):
            os.makedirs(folder, exist_ok=True)
        with _builder_lock(path, wait):
            if os.path.exists(path):
                conn = _connect_read_only(path)
                try:
                    try:
                        _state(conn, path)
                    except DatabaseError:
                        raise DatabaseError("%s is not a kestrin-app database; it is left alone"
                                            % path)
                finally:
                    conn.close()
            temporary, meta = _build(path, time.time())
            _place(temporary, path)
    return meta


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
