"""The application's data on a PostgreSQL server: its schema, how data sets
are built and put in place, how a reading is held to one of them, and every
query.

Only the store (`kestrin_app.store`) uses this module, through the same
functions as the SQLite backend (`translated`, `identity`, `needs_seeding`,
`connect`, `begin_reading`, `end_reading`, `rebuild`, `close_all` and the
queries); the layers above never see SQL.  The driver is psycopg2
(`pip install "kestrin[postgres]"`); it is imported at the first use of a
server, so that nothing else needs it.

Everything lives in the schema `kestrin_app` of the database that the URL
names, which the application creates itself, once, under the builders'
lock (below).  Its tables hold any number of data sets side by side, each
row under the id of its data set; one row of `current_dataset` names the
data set that readers read:

    layout           version: the layout of these tables
    datasets         dataset_id, made_at_ms
    current_dataset  dataset_id: the one data set readers read
    meta             dataset_id, key, value (as the SQLite file's meta)
    models           dataset_id, model_id, version, name, unit, alarm_condition,
                     is_current
    model_points     dataset_id, model_id, version, position, point_id,
                     lower_limit, upper_limit   (limits as JSON texts)
    tags             dataset_id, tag_id, name, description, eng_unit
    samples          dataset_id, tag_id, ts_ms, value

Building (`rebuild`): a builder holds the builders' lock, an advisory lock
of the session, so two builders at once take turns and one that cannot have
it in time raises RetryableError; the lock ends with the builder's session,
also when its process is killed.  It builds the new data set under a new id
and switches `current_dataset` to it in the same transaction: until that
commits nobody sees any of it, and a builder that fails or dies leaves
nothing behind.  The old data sets are removed afterwards (and by the next
builder, if that was cut short).

Reading: every reading (the outermost `database()` block) is one read-only
REPEATABLE READ transaction on a connection of the process's pool.  Its
first statement reads `current_dataset`, and every query of the reading is
for that data set alone; the transaction's snapshot keeps that data set
whole until the reading ends, even when a builder switches to a new one and
removes the old meanwhile.  So one evaluation reads one data set, as on
SQLite it reads one file.

Every statement takes its values as parameters; the only names in SQL are
the fixed ones of this module.  Floats go to the server as `%s::float8` or
through COPY, so that -0.0 keeps its sign (a bare parameter is sent as a
numeric literal).
"""

import contextlib
import json
import math
import os
import threading
import time

from kestrin_app.errors import DatabaseError, RetryableError
from kestrin_app.store import seed, settings
from kestrin_app.store.sqlite import (  # the same layout and states
    EMPTY,
    OTHER_LAYOUT,
    SCHEMA_VERSION,
    SEEDED,
    meta_entries,
)

SCHEMA = "kestrin_app"

# The advisory lock of the builders: (class, object), two 32-bit keys that
# are this application's in any database.
LOCK_CLASS = 0x6B657374  # "kest"
BUILDERS_LOCK = 1

# Connections a process keeps open to one server at most: one per thread
# that is reading at the same moment.
POOL_SIZE = 16

APPLICATION_NAME = "kestrin-app"

# Rows fetched at once from a cursor of the server's (`every_sample`).
EVERY_SAMPLE_BATCH = 20000

_TABLES = (
    ("layout",
     "CREATE TABLE kestrin_app.layout (version text NOT NULL)"),
    ("datasets",
     "CREATE TABLE kestrin_app.datasets ("
     " dataset_id bigint PRIMARY KEY,"
     " made_at_ms bigint NOT NULL)"),
    ("current_dataset",
     "CREATE TABLE kestrin_app.current_dataset ("
     " one boolean PRIMARY KEY DEFAULT true CHECK (one),"
     " dataset_id bigint NOT NULL REFERENCES kestrin_app.datasets (dataset_id))"),
    ("meta",
     "CREATE TABLE kestrin_app.meta ("
     " dataset_id bigint NOT NULL,"
     " key text NOT NULL,"
     " value text NOT NULL,"
     " PRIMARY KEY (dataset_id, key))"),
    ("models",
     "CREATE TABLE kestrin_app.models ("
     " dataset_id bigint NOT NULL,"
     " model_id bigint NOT NULL,"
     " version text NOT NULL,"
     " name text NOT NULL,"
     " unit text NOT NULL,"
     " alarm_condition text,"
     " is_current integer NOT NULL DEFAULT 0,"
     " PRIMARY KEY (dataset_id, model_id, version))"),
    ("model_points",
     "CREATE TABLE kestrin_app.model_points ("
     " dataset_id bigint NOT NULL,"
     " model_id bigint NOT NULL,"
     " version text NOT NULL,"
     " position integer NOT NULL,"
     " point_id text NOT NULL,"
     " lower_limit text,"
     " upper_limit text,"
     " PRIMARY KEY (dataset_id, model_id, version, position))"),
    ("tags",
     "CREATE TABLE kestrin_app.tags ("
     " dataset_id bigint NOT NULL,"
     " tag_id bigint NOT NULL,"
     " name text NOT NULL,"
     " description text NOT NULL,"
     " eng_unit text NOT NULL,"
     " PRIMARY KEY (dataset_id, tag_id),"
     " UNIQUE (dataset_id, name))"),
    ("samples",
     "CREATE TABLE kestrin_app.samples ("
     " dataset_id bigint NOT NULL,"
     " tag_id bigint NOT NULL,"
     " ts_ms bigint NOT NULL,"
     " value double precision NOT NULL,"
     " PRIMARY KEY (dataset_id, tag_id, ts_ms))"),
)
_OUR_TABLES = {name for name, _ in _TABLES}
# the tables that hold rows of data sets, removed in this order
_DATA_TABLES = ("samples", "model_points", "models", "tags", "meta")
_SEQUENCE = "CREATE SEQUENCE kestrin_app.dataset_ids"


def driver():
    """The psycopg2 module; DatabaseError when it is not installed."""
    try:
        import psycopg2
        import psycopg2.errors  # noqa: F401
        import psycopg2.extensions  # noqa: F401
        import psycopg2.pool  # noqa: F401
    except ImportError:
        raise DatabaseError('a PostgreSQL database needs the driver psycopg2: '
                            'pip install "kestrin[postgres]" (or psycopg2-binary)')
    return psycopg2


# -- errors -----------------------------------------------------------------

# SQLSTATEs of failures that pass by themselves: the same statement a
# moment later succeeds.
_PASSING = {
    "40001": "a conflicting transaction",           # serialization_failure
    "40P01": "a deadlock",                           # deadlock_detected
    "55P03": "a lock held by another session",       # lock_not_available
    "53300": "too many connections",                 # too_many_connections
    "57P03": "the server is starting or stopping",   # cannot_connect_now
}


def _first_line(error):
    text = (getattr(error, "pgerror", None) or str(error) or type(error).__name__).strip()
    line = text.splitlines()[0] if text else type(error).__name__
    for prefix in ("ERROR:", "FATAL:"):
        if line.startswith(prefix):
            line = line[len(prefix):].strip()
    return line


@contextlib.contextmanager
def translated(url):
    """psycopg2 errors of the block as DatabaseError (RetryableError for a
    failure that passes by itself), naming the database without its
    password."""
    try:
        yield
    except Exception as error:
        psycopg2 = _loaded_driver()
        if psycopg2 is None:
            raise
        if isinstance(error, psycopg2.pool.PoolError):
            raise RetryableError("database %s: all %d connections of this process are in "
                                 "use; try again" % (settings.shown(url), POOL_SIZE))
        if not isinstance(error, psycopg2.Error):
            raise
        code = getattr(error, "pgcode", None)
        # libpq quotes the URL (with its password) in some of its messages
        said = settings.scrubbed(_first_line(error), url)
        if code in _PASSING:
            raise RetryableError("database %s is busy (%s: %s); try again"
                                 % (settings.shown(url), _PASSING[code], said))
        raise DatabaseError("database %s: %s" % (settings.shown(url), said))


def _loaded_driver():
    try:
        return driver()
    except DatabaseError:
        return None


# -- connections ------------------------------------------------------------

class _Pools(object):
    """The connection pools of this process, one per URL.  A process made by
    fork gets pools of its own: the connections of its parent's pools are
    its parent's, so they are neither used nor closed here (closing one
    would end the parent's session on the socket they share), only kept."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pid = os.getpid()
        self.pools = {}
        self.inherited = []

    def get(self, url):
        with self.lock:
            self._after_fork()
            pool = self.pools.get(url)
            if pool is None:
                psycopg2 = driver()
                # made with no connection: a process opens one when it
                # first reads; then up to POOL_SIZE of them are kept open
                # between readings (psycopg2's pool keeps `minconn` idle)
                pool = psycopg2.pool.ThreadedConnectionPool(
                    0, POOL_SIZE, url, application_name=APPLICATION_NAME)
                pool.minconn = POOL_SIZE
                self.pools[url] = pool
            return pool

    def close(self, url):
        with self.lock:
            self._after_fork()
            pool = self.pools.pop(url, None)
        if pool is not None:
            pool.closeall()

    def _after_fork(self):
        if self.pid != os.getpid():
            self.inherited.append(self.pools)
            self.pools = {}
            self.pid = os.getpid()


_pools = _Pools()


def close_all(url):
    """Close every connection this process keeps to `url` (before it forks
    workers, so that none of them inherits one)."""
    _pools.close(url)


def identity(url):
    """What a reading's handle was made for: the server's data sets are
    told apart by each reading itself (`begin_reading`), so a handle stays
    good for its process and thread."""
    return url


class Reading(object):
    """The handle the queries are given: between `begin_reading` and
    `end_reading`, a pooled connection in its read-only transaction and the
    data set it reads."""

    def __init__(self, url):
        self.url = url
        self.pool = None  # the pool that `conn` came from
        self.conn = None
        self.cursor = None
        self.dataset = None
        self.cursors = 0  # the server's cursors opened (their names)

    def close(self):
        """Give the connection back to the pool: rolled back first when a
        reading was cut short inside its transaction, closed when it is
        broken."""
        conn, self.conn, self.cursor, self.dataset = self.conn, None, None, None
        if conn is None:
            return
        try:
            broken = conn.closed or conn.status != driver().extensions.STATUS_READY
            if broken and not conn.closed:
                conn.rollback()
                broken = False
        except Exception:
            broken = True
        try:
            self.pool.putconn(conn, close=broken)
        except Exception:
            pass

    def execute(self, statement, parameters=()):
        self.cursor.execute(statement, parameters)
        return self.cursor


def connect(url):
    """A handle for readings of `url`; errors come out as they are (call it
    inside `translated(url)`).  Each reading takes its connection from the
    pool that this process has at that moment."""
    driver()
    return Reading(url)


def _missing(url):
    shown = settings.shown(url)
    return DatabaseError("database %s holds no kestrin-app data (any kestrin-app command "
                         "makes it, for example `kestrin-app --db %s info`)" % (shown, shown))


def _read_only(conn):
    """Make every transaction of a pooled connection a read-only REPEATABLE
    READ one (once per connection)."""
    if conn.readonly is not True or conn.autocommit:
        conn.set_session(
            isolation_level=driver().extensions.ISOLATION_LEVEL_REPEATABLE_READ,
            readonly=True, autocommit=False)


def begin_reading(reading):
    """Take a connection from the pool, begin its read-only REPEATABLE READ
    transaction and pin the data set it reads; DatabaseError when the
    database holds none (or one of another layout)."""
    psycopg2 = driver()
    if reading.conn is not None:
        reading.close()
    # a connection kept in the pool may have been ended meanwhile (the
    # server restarted, or ended idle sessions): it fails at its first
    # statement, before anything was read, and is replaced once
    for attempt in (1, 2):
        reading.pool = _pools.get(reading.url)
        conn = reading.pool.getconn()
        reading.conn = conn
        try:
            _read_only(conn)
            reading.cursor = conn.cursor()
            reading.cursor.execute(
                "SELECT l.version, c.dataset_id FROM kestrin_app.layout l"
                " LEFT JOIN kestrin_app.current_dataset c ON true")
            break
        except psycopg2.errors.UndefinedTable:
            raise _missing(reading.url)
        except (psycopg2.OperationalError, psycopg2.InterfaceError):
            if attempt == 2 or not conn.closed:
                raise
            reading.close()
    rows = reading.cursor.fetchall()
    if not rows:
        raise _missing(reading.url)
    version, dataset = rows[0]
    if version != SCHEMA_VERSION:
        raise DatabaseError("%s has database layout %s; this kestrin-app reads layout %s "
                            "(`kestrin-app reseed` makes it anew)"
                            % (settings.shown(reading.url), version, SCHEMA_VERSION))
    if dataset is None:
        raise DatabaseError("database %s holds no data" % settings.shown(reading.url))
    reading.dataset = dataset


def end_reading(reading):
    """End the reading's transaction and give its connection back."""
    conn = reading.conn
    if conn is None:
        return
    try:
        conn.rollback()  # it only read
    finally:
        reading.close()


def needs_seeding(url):
    """Whether the database holds no data set yet (or no schema of ours),
    looked at in a read-only transaction of a pooled connection."""
    reading = connect(url)
    reading.pool = _pools.get(url)
    reading.conn = conn = reading.pool.getconn()
    try:
        _read_only(conn)
        with conn.cursor() as cur:
            state = _state(cur, url)
        conn.rollback()
        return state in (None, EMPTY)
    finally:
        reading.close()


# -- the state of the schema ------------------------------------------------

def _state(cur, url):
    """None when the schema is not there, else SEEDED, EMPTY or
    OTHER_LAYOUT; DatabaseError when the schema holds tables not ours."""
    cur.execute("SELECT c.relname FROM pg_catalog.pg_class c"
                " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
                " WHERE n.nspname = %s AND c.relkind IN ('r', 'p', 'v', 'm', 'f')",
                (SCHEMA,))
    tables = {row[0] for row in cur.fetchall()}
    cur.execute("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = %s", (SCHEMA,))
    if cur.fetchone() is None:
        return None
    foreign = sorted(tables - _OUR_TABLES)
    if foreign:
        listed = ", ".join(foreign[:5]) + (", ..." if len(foreign) > 5 else "")
        raise DatabaseError("%s is not a kestrin-app database (its schema %s has the tables %s)"
                            % (settings.shown(url), SCHEMA, listed))
    if "layout" not in tables:
        return EMPTY
    cur.execute("SELECT version FROM kestrin_app.layout")
    row = cur.fetchone()
    if row is None:
        return EMPTY
    if row[0] != SCHEMA_VERSION or tables != _OUR_TABLES:
        return OTHER_LAYOUT
    cur.execute("SELECT dataset_id FROM kestrin_app.current_dataset")
    return EMPTY if cur.fetchone() is None else SEEDED


def _create(cur):
    """Make the schema and its tables (in the builder's transaction)."""
    cur.execute("CREATE SCHEMA IF NOT EXISTS kestrin_app")
    cur.execute("SELECT c.relname FROM pg_catalog.pg_class c"
                " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
                " WHERE n.nspname = %s", (SCHEMA,))
    present = {row[0] for row in cur.fetchall()}
    for name, statement in _TABLES:
        if name not in present:
            cur.execute(statement)
    if "dataset_ids" not in present:
        cur.execute(_SEQUENCE)
    cur.execute("SELECT count(*) FROM kestrin_app.layout")
    if cur.fetchone()[0] == 0:
        cur.execute("INSERT INTO kestrin_app.layout (version) VALUES (%s)", (SCHEMA_VERSION,))


# -- building ---------------------------------------------------------------

def _writer(url):
    """A connection of its own that may write, in autocommit: every
    transaction on it is begun and ended explicitly."""
    conn = driver().connect(url, application_name=APPLICATION_NAME)
    conn.autocommit = True
    return conn


@contextlib.contextmanager
def builder_lock(conn, url, wait):
    """Hold the builders' lock on the session of `conn`; RetryableError
    when another builder holds it for longer than `wait` seconds."""
    deadline = time.time() + wait
    with conn.cursor() as cur:
        while True:
            cur.execute("SELECT pg_try_advisory_lock(%s, %s)", (LOCK_CLASS, BUILDERS_LOCK))
            if cur.fetchone()[0]:
                break
            if time.time() >= deadline:
                raise RetryableError(
                    "another kestrin-app is seeding %s and has not finished within %g s; "
                    "try again" % (settings.shown(url), wait))
            time.sleep(0.02)
    try:
        yield
    finally:
        # a session that is gone holds no lock any more
        try:
            if not conn.closed:
                with conn.cursor() as cur:
                    cur.execute("SELECT pg_advisory_unlock(%s, %s)",
                                (LOCK_CLASS, BUILDERS_LOCK))
        except driver().Error:
            pass


def _limit_text(value):
    """A limit as the JSON text that gives it back as it was (an integer,
    a float, a text); None for None.  A bool is stored as the integer it
    is, as SQLite stores it."""
    if value is None:
        return None
    if isinstance(value, bool):
        value = int(value)
    return json.dumps(value)


def _limit_value(text):
    return None if text is None else json.loads(text)


def _copy_number(value):
    """A sample's value as COPY reads it; -0.0 as 0.0, as SQLite stores it
    (a whole REAL as an integer), so that both stores give back the same."""
    value = float(value) + 0.0
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    return repr(value)


class _Lines(object):
    """The rows (tag id, epoch ms, value) of a COPY as a file, each line
    starting with `prefix`, made as the server reads them."""

    def __init__(self, rows, prefix=""):
        self.rows = iter(rows)
        self.prefix = prefix
        self.rest = ""

    def read(self, size=65536):
        parts = [self.rest]
        length = len(self.rest)
        prefix = self.prefix
        for tag_id, moment, value in self.rows:
            line = "%s%d\t%d\t%s\n" % (prefix, tag_id, moment, _copy_number(value))
            parts.append(line)
            length += len(line)
            if length >= size:
                break
        text = "".join(parts)
        self.rest = text[size:]
        return text[:size]

    readline = read


class Writer(object):
    """What a filler puts a new data set into (the same calls as the SQLite
    backend's Writer, and `now_seconds`): rows under the id of a data set
    that no reader sees before the builder's transaction commits."""

    def __init__(self, cur, dataset, now_seconds):
        self.cur = cur
        self.dataset = dataset
        self.now_seconds = now_seconds
        self.tags = 0
        self.meta = None
        self.staged = False

    def add_tag(self, name, description, unit):
        self.tags += 1
        self.cur.execute(
            "INSERT INTO kestrin_app.tags (dataset_id, tag_id, name, description, eng_unit)"
            " VALUES (%s, %s, %s, %s, %s)",
            (self.dataset, self.tags, name, description, unit))
        return self.tags

    def add_samples(self, rows):
        """COPY the rows into the data set; when some tag and moment is
        there already, that COPY is undone and the rows go through a table
        of this session instead, leaving out those already stored."""
        rows = rows if isinstance(rows, list) else list(rows)
        if not rows:
            return 0
        unique_violation = driver().errors.UniqueViolation
        self.cur.execute("SAVEPOINT kestrin_rows")
        try:
            self.cur.copy_expert(
                "COPY kestrin_app.samples (dataset_id, tag_id, ts_ms, value) FROM STDIN",
                _Lines(rows, "%d\t" % self.dataset))
        except unique_violation:
            self.cur.execute("ROLLBACK TO SAVEPOINT kestrin_rows")
            return self._add_new_samples(rows)
        self.cur.execute("RELEASE SAVEPOINT kestrin_rows")
        return len(rows)

    def _add_new_samples(self, rows):
        if not self.staged:
            self.cur.execute("CREATE TEMPORARY TABLE kestrin_staging"
                             " (tag_id bigint, ts_ms bigint, value double precision)"
                             " ON COMMIT DROP")
            self.staged = True
        else:
            self.cur.execute("TRUNCATE kestrin_staging")
        self.cur.copy_expert("COPY kestrin_staging (tag_id, ts_ms, value) FROM STDIN",
                             _Lines(rows))
        self.cur.execute(
            "INSERT INTO kestrin_app.samples (dataset_id, tag_id, ts_ms, value)"
            " SELECT %s, tag_id, ts_ms, value FROM kestrin_staging"
            " ON CONFLICT DO NOTHING", (self.dataset,))
        return self.cur.rowcount

    def stored_value(self, tag_id, moment_ms):
        self.cur.execute(
            "SELECT value FROM kestrin_app.samples"
            " WHERE dataset_id = %s AND tag_id = %s AND ts_ms = %s",
            (self.dataset, tag_id, moment_ms))
        row = self.cur.fetchone()
        return None if row is None else row[0]

    def add_model(self, model_id, version, name, unit, alarm, current, points):
        self.cur.execute(
            "INSERT INTO kestrin_app.models"
            " (dataset_id, model_id, version, name, unit, alarm_condition, is_current)"
            " VALUES (%s, %s, %s, %s, %s, %s, %s)",
            (self.dataset, model_id, version, name, unit, alarm, 1 if current else 0))
        self.cur.executemany(
            "INSERT INTO kestrin_app.model_points (dataset_id, model_id, version, position,"
            " point_id, lower_limit, upper_limit) VALUES (%s, %s, %s, %s, %s, %s, %s)",
            [(self.dataset, model_id, version, position, point_id,
              _limit_text(lower), _limit_text(upper))
             for position, (point_id, lower, upper) in enumerate(points)])

    def finish(self, first_ms, last_ms):
        self.meta = meta_entries(self.now_seconds, first_ms, last_ms)
        self.cur.executemany(
            "INSERT INTO kestrin_app.meta (dataset_id, key, value) VALUES (%s, %s, %s)",
            [(self.dataset, key, value) for key, value in sorted(self.meta.items())])


def _abandon(conn):
    """Roll back the transaction begun by hand on a writer's connection
    (its session ending would too)."""
    try:
        if not conn.closed:
            with conn.cursor() as cur:
                cur.execute("ROLLBACK")
    except Exception:
        pass


def _remove_others(cur, keep):
    """Remove every data set but `keep` (one transaction)."""
    cur.execute("BEGIN")
    for table in _DATA_TABLES:
        cur.execute("DELETE FROM kestrin_app.%s WHERE dataset_id <> %%s" % table, (keep,))
    cur.execute("DELETE FROM kestrin_app.datasets WHERE dataset_id <> %s", (keep,))
    cur.execute("COMMIT")


def rebuild(url, replace, wait, fill=None, now_seconds=None):
    """Under the builders' lock, build a new data set (its content put in by
    `fill(writer)`, default the seed, built at `now_seconds`,
    default now), make it the current one, remove the others and return its
    meta entries.  With `replace` any data set of ours is replaced, and a
    schema of another layout made anew; without (first use), only when there
    is none, and None is returned when another process made it meanwhile.
    A schema `kestrin_app` holding tables not ours is left alone:
    DatabaseError.  RetryableError when another builder holds the lock for
    longer than `wait` seconds."""
    conn = _writer(url)
    try:
        with builder_lock(conn, url, wait):
            return build(conn, url, replace, fill, now_seconds)
    finally:
        conn.close()


def build(conn, url, replace, fill=None, now_seconds=None):
    """`rebuild`'s work, on a writer's connection whose session holds the
    builders' lock."""
    with conn.cursor() as cur:
        try:
            state = _state(cur, url)
        except DatabaseError:
            if not replace:
                raise
            raise DatabaseError("%s is not a kestrin-app database; it is left alone"
                                % settings.shown(url))
        if not replace and state not in (None, EMPTY):
            return None
        if state == SEEDED:
            # what a builder cut short after its switch left
            cur.execute("SELECT dataset_id FROM kestrin_app.current_dataset")
            _remove_others(cur, cur.fetchone()[0])
        now = time.time() if now_seconds is None else now_seconds
        cur.execute("BEGIN")
        try:
            if state == OTHER_LAYOUT:
                cur.execute("DROP SCHEMA kestrin_app CASCADE")
            _create(cur)
            cur.execute("SELECT nextval('kestrin_app.dataset_ids')")
            dataset = cur.fetchone()[0]
            cur.execute("INSERT INTO kestrin_app.datasets (dataset_id, made_at_ms)"
                        " VALUES (%s, %s)", (dataset, int(now * 1000)))
            writer = Writer(cur, dataset, now)
            (seed.fill if fill is None else fill)(writer)
            if writer.meta is None:
                raise DatabaseError("database %s: the new data set was not finished"
                                    % settings.shown(url))
            cur.execute("DELETE FROM kestrin_app.current_dataset")
            cur.execute("INSERT INTO kestrin_app.current_dataset (dataset_id) VALUES (%s)",
                        (dataset,))
            cur.execute("COMMIT")
        except BaseException:
            _abandon(conn)
            raise
        _remove_others(cur, dataset)
        return writer.meta


# -- reading ----------------------------------------------------------------

def info(reading):
    """The data set's meta entries as a dict of text to text."""
    rows = reading.execute("SELECT key, value FROM kestrin_app.meta WHERE dataset_id = %s",
                           (reading.dataset,)).fetchall()
    return dict(rows)


def _meta(reading, key):
    row = reading.execute("SELECT value FROM kestrin_app.meta WHERE dataset_id = %s"
                          " AND key = %s", (reading.dataset, key)).fetchone()
    return None if row is None else row[0]


def span(reading):
    """(first, last) stored sample moment, epoch ms."""
    return int(_meta(reading, "first_sample_ms")), int(_meta(reading, "last_sample_ms"))


_MODEL_COLUMNS = ("SELECT model_id, version, name, unit, alarm_condition, is_current"
                  " FROM kestrin_app.models WHERE dataset_id = %s")


def model_rows(reading):
    """Every (model_id, version, name, unit, alarm_condition, is_current),
    in the order of SQLite's (texts by their bytes)."""
    return reading.execute(_MODEL_COLUMNS + ' ORDER BY model_id, version COLLATE "C"',
                           (reading.dataset,)).fetchall()


def find_model(reading, model_id, version=None):
    """The model row of that id and version, or of its current version when
    `version` is None; None when there is none."""
    if version is None:
        return reading.execute(_MODEL_COLUMNS + " AND model_id = %s AND is_current = 1"
                               ' ORDER BY version COLLATE "C" LIMIT 1',
                               (reading.dataset, model_id)).fetchone()
    return reading.execute(_MODEL_COLUMNS + " AND model_id = %s AND version = %s",
                           (reading.dataset, model_id, version)).fetchone()


def model_points(reading, model_id, version):
    """[(point_id, lower, upper), ...] in the model's order."""
    rows = reading.execute(
        "SELECT point_id, lower_limit, upper_limit FROM kestrin_app.model_points"
        " WHERE dataset_id = %s AND model_id = %s AND version = %s ORDER BY position",
        (reading.dataset, model_id, version)).fetchall()
    return [(point_id, _limit_value(lower), _limit_value(upper))
            for point_id, lower, upper in rows]


def tag_ids(reading, names):
    """{name: tag_id} for those of `names` that the data set holds."""
    wanted = sorted(set(names))
    if not wanted:
        return {}
    rows = reading.execute("SELECT name, tag_id FROM kestrin_app.tags"
                           " WHERE dataset_id = %s AND name = ANY(%s)",
                           (reading.dataset, wanted)).fetchall()
    return dict(rows)


def tag_rows(reading):
    """Every (name, description, eng_unit), by name (by its bytes)."""
    return reading.execute("SELECT name, description, eng_unit FROM kestrin_app.tags"
                           ' WHERE dataset_id = %s ORDER BY name COLLATE "C"',
                           (reading.dataset,)).fetchall()


def every_sample(reading, tag_id):
    """Every (ts_ms, value) of a tag in time order, read as it is iterated:
    a cursor of the server's, fetched in batches, that ends with the
    reading."""
    reading.cursors += 1
    cursor = reading.conn.cursor(name="kestrin_every_sample_%d" % reading.cursors)
    cursor.itersize = EVERY_SAMPLE_BATCH
    cursor.execute("SELECT ts_ms, value FROM kestrin_app.samples"
                   " WHERE dataset_id = %s AND tag_id = %s ORDER BY ts_ms",
                   (reading.dataset, tag_id))
    return cursor


def samples(reading, tag_id, first_ms, last_ms):
    """[(ts_ms, value), ...] of a tag with first_ms <= ts_ms <= last_ms, in
    time order."""
    return reading.execute(
        "SELECT ts_ms, value FROM kestrin_app.samples WHERE dataset_id = %s AND tag_id = %s"
        " AND ts_ms >= %s AND ts_ms <= %s ORDER BY ts_ms",
        (reading.dataset, tag_id, first_ms, last_ms)).fetchall()
