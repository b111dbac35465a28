"""The application's data in an embedded SQLite file: its schema, how a
file is opened, checked and built, and every query.

Only the store (`kestrin_app.store`) uses this module; its `Database` owns
the connections, and the layers above never see SQL.

Nothing ever writes the file at the database path.  A new database is built
completely in a temporary file beside it (`build`) and renamed into place
(`place`), which replaces the directory entry in one step: a connection
that has the old file open goes on reading the old file, whole and
unchanged, and every connection opened afterwards reads the new one.  So no
reader ever sees a half-made database, and since no one writes at the path,
no journal of it exists for a reader to mistake for its own.  Builders take
a lock (`builder_lock`: the file PATH.lock beside the database, held with
flock) so that two of them at once take turns; a builder that cannot have
the lock in time raises RetryableError.  Readers take no lock and open the
file read-only (`connect`).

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


import contextlib
import errno
import os
import sqlite3
import tempfile
import time
from urllib.request import pathname2url

try:
    import fcntl
except ImportError:  # pragma: no cover - no flock: builders do not take turns
    fcntl = None

from kestrin_app.store import seed
from kestrin_app.errors import DatabaseError, RetryableError

SCHEMA_VERSION = "1"

# How long a builder waits for another one to finish (seeding takes well
# under a second).
LOCK_WAIT_SECONDS = 60.0

# How long a statement waits for a lock held by a writer before it fails (no
# one writes the file at the path, so only another program could hold one).
BUSY_TIMEOUT_SECONDS = 30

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


class Writer(object):
    """What a filler puts a new data set into (see the store's
    `Database.rebuild`): the connection of a file that is being built, and
    `now_seconds`, the moment of building.

        add_tag(name, description, unit) -> the new tag's id
        add_samples(rows) -> how many of the rows (tag id, epoch ms, value)
            were stored; a row whose tag and moment are stored already is
            left out
        stored_value(tag id, epoch ms) -> the value stored there, or None
        add_model(model_id, version, name, unit, alarm, current, points)
            with points [(point_id, lower, upper), ...] in order
        finish(first_ms, last_ms): the stored span; the meta entries
    """

    def __init__(self, conn, now_seconds):
        self.conn = conn
        self.now_seconds = now_seconds
        self.meta = None

    def add_tag(self, name, description, unit):
        return self.conn.execute(
            "INSERT INTO tags (name, description, eng_unit) VALUES (?, ?, ?)",
            (name, description, unit)).lastrowid

    def add_samples(self, rows):
        before = self.conn.total_changes
        self.conn.executemany(
            "INSERT OR IGNORE INTO samples (tag_id, ts_ms, value) VALUES (?, ?, ?)", rows)
        return self.conn.total_changes - before

    def stored_value(self, tag_id, moment_ms):
        row = self.conn.execute("SELECT value FROM samples WHERE tag_id = ? AND ts_ms = ?",
                                (tag_id, moment_ms)).fetchone()
        return None if row is None else row[0]

    def add_model(self, model_id, version, name, unit, alarm, current, points):
        self.conn.execute(
            "INSERT INTO models (model_id, version, name, unit, alarm_condition, is_current)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            (model_id, version, name, unit, alarm, 1 if current else 0))
        self.conn.executemany(
            "INSERT INTO model_points"
            " (model_id, version, position, point_id, lower_limit, upper_limit)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            [(model_id, version, position, point_id, lower, upper)
             for position, (point_id, lower, upper) in enumerate(points)])

    def finish(self, first_ms, last_ms):
        self.meta = meta_entries(self.now_seconds, first_ms, last_ms)
        self.conn.executemany("INSERT INTO meta (key, value) VALUES (?, ?)",
                              sorted(self.meta.items()))


def meta_entries(now_seconds, first_ms, last_ms):
    """The meta entries of a data set built at `now_seconds` holding the
    samples from first_ms to last_ms."""
    return {
        "schema_version": SCHEMA_VERSION,
        "seeded_at_ms": str(int(now_seconds * 1000)),
        "first_sample_ms": str(int(first_ms)),
        "last_sample_ms": str(int(last_ms)),
        "step_ms": str(seed.STEP_MS),
    }


# -- opening ----------------------------------------------------------------

def _reason(error):
    if isinstance(error, OSError):
        return error.strerror or str(error)
    return str(error)


@contextlib.contextmanager
def translated(path):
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
    except (sqlite3.Error, OSError) as error:
        raise DatabaseError("database %s: %s" % (path, _reason(error)))


def read_only_uri(path):
    """The SQLite URI that opens `path` read-only.  Every character that
    means something in a URI (?, #, %, blanks) is escaped."""
    return "file:%s?mode=ro" % pathname2url(os.path.abspath(path))


def identity(path):
    """What tells the file at `path` from one put in its place, or changed
    where it lies; None when there is none."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


def connect(path):
    """A read-only connection to the existing file at `path`, checked to be
    a seeded database of this layout; DatabaseError when there is no file or
    it is not one.  Errors come out as they are: call it inside
    `translated(path)`."""
    if not os.path.isfile(path):
        raise DatabaseError("database %s does not exist (any kestrin-app command makes it, "
                            "for example `kestrin-app --db %s info`)" % (path, path))
    conn = sqlite3.connect(read_only_uri(path), uri=True, timeout=BUSY_TIMEOUT_SECONDS,
                           isolation_level=None, check_same_thread=True)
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


def file_state(path):
    """None when there is no file at `path`, else SEEDED, EMPTY or
    OTHER_LAYOUT; DatabaseError for a database of something else."""
    if not os.path.exists(path):
        return None
    conn = sqlite3.connect(read_only_uri(path), uri=True, timeout=BUSY_TIMEOUT_SECONDS,
                           isolation_level=None)
    try:
        return _state(conn, path)
    finally:
        conn.close()


def begin_reading(conn):
    """Start the read transaction that holds one state of the file until
    `end_reading`; a transaction left open by a reading cut short is ended
    first."""
    if conn.in_transaction:
        conn.execute("ROLLBACK")
    conn.execute("BEGIN")
    # the shared lock is taken by the first read, so take it now
    conn.execute("SELECT count(*) FROM meta").fetchone()


def end_reading(conn):
    if conn.in_transaction:
        conn.execute("COMMIT")


# -- building ---------------------------------------------------------------

@contextlib.contextmanager
def builder_lock(path, wait):
    """Hold the builders' lock of the database at `path`; RetryableError
    when another builder holds it for longer than `wait` seconds."""
    folder = os.path.dirname(path)
    if folder and not os.path.isdir(folder):
        os.makedirs(folder, exist_ok=True)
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


# The names tempfile gives: its random part is this long, of these characters.
_TAG_LENGTH = 8
_TAG_CHARACTERS = frozenset("abcdefghijklmnopqrstuvwxyz0123456789_")


def _leftover_affixes(path):
    """(folder, prefix, suffix) of the files a builder makes beside `path`:
    FOLDER/.NAME.<8 characters>.new"""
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
        if len(tag) == _TAG_LENGTH and _TAG_CHARACTERS.issuperset(tag):
            _remove(os.path.join(folder, name))


def _new_file_mode(path):
    """The permissions of the file at `path`, else those a new file gets."""
    try:
        return os.stat(path).st_mode & 0o777
    except OSError:
        pass
    # the mask can only be read by setting it; for that moment it is the
    # strictest, so that a file made meanwhile elsewhere is never too open
    mask = os.umask(0o077)
    os.umask(mask)
    return 0o666 & ~mask


# Pages of the new file kept in memory while it is built (KiB): a large
# import then writes each page once.
BUILD_CACHE_KIB = 262144


def build(path, now_seconds, fill=None):
    """Build a database in a new file beside `path`, its content put in by
    `fill(writer)` (default: the seed, `seed.fill`); its name and its meta
    entries.  DatabaseError when the filler did not finish its data set;
    when anything fails the file is removed."""
    folder, prefix, suffix = _leftover_affixes(path)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=prefix, suffix=suffix)
    try:
        try:
            os.fchmod(handle, _new_file_mode(path))
        finally:
            os.close(handle)
        conn = sqlite3.connect(temporary, isolation_level=None)
        try:
            # the file is private until it is renamed into place, and is
            # thrown away if anything fails: no journal is needed
            conn.execute("PRAGMA journal_mode = OFF")
            conn.execute("PRAGMA synchronous = OFF")
            conn.execute("PRAGMA cache_size = -%d" % BUILD_CACHE_KIB)
            conn.execute("BEGIN")
            for statement in _SCHEMA:
                conn.execute(statement)
            writer = Writer(conn, now_seconds)
            (seed.fill if fill is None else fill)(writer)
            if writer.meta is None:
                raise DatabaseError("database %s: the new data set was not finished" % path)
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


def place(temporary, path):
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


def rebuild(path, replace, wait, fill=None, now_seconds=None):
    """Under the builders' lock, put a newly built database at `path` (its
    content put in by `fill`, default the seed, built at `now_seconds`,
    default now) and return its meta entries.  When the building fails, the
    file at `path` stays as it was.  With `replace` any application database is
    replaced; without, only a missing or empty one (None is returned when
    another process made it meanwhile).  A file that is no application
    database is left alone: DatabaseError."""
    with builder_lock(path, wait):
        try:
            state = file_state(path)
        except DatabaseError:
            if not replace:
                raise
            raise DatabaseError("%s is not a kestrin-app database; it is left alone" % path)
        if not replace and state not in (None, EMPTY):
            return None
        temporary, meta = build(path, time.time() if now_seconds is None else now_seconds,
                                fill)
        place(temporary, path)
    return meta


def close_all(path):
    """Nothing to do: a file keeps no connections besides the Database's."""


def needs_seeding(path):
    """Whether there is no database at `path` yet, or an empty one."""
    return file_state(path) in (None, EMPTY)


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


def every_sample(conn, tag_id):
    """Every (ts_ms, value) of a tag in time order, read as it is iterated."""
    return conn.execute("SELECT ts_ms, value FROM samples WHERE tag_id = ? ORDER BY ts_ms",
                        (tag_id,))


def samples(conn, tag_id, first_ms, last_ms):
    """[(ts_ms, value), ...] of a tag with first_ms <= ts_ms <= last_ms, in
    time order."""
    return conn.execute(
        "SELECT ts_ms, value FROM samples WHERE tag_id = ? AND ts_ms >= ? AND ts_ms <= ?"
        " ORDER BY ts_ms", (tag_id, first_ms, last_ms)).fetchall()
