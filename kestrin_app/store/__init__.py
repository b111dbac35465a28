"""The application's store: the one way to its data.

Where the data lives is `settings`; what a new database holds is `seed`;
the SQL, and how a database is opened, checked and built, is its backend's:
`sqlite` for a file (the default), `postgres` for a PostgreSQL server's
database (a `postgresql://` URL).  This module's `Database` owns every
connection, and the layers above reach the data through it alone:

    with store.database() as conn:
        row = store.find_model(conn, 12)

`database()` hands out the connection of this process and thread, opened
read-only.  The outermost block holds one read transaction, and every block
nested in it (on the same thread) gets the same connection: so one
evaluation, or one request of the HTTP service, reads one file from start
to end, even when a reseed replaces the file meanwhile.  When the next
outermost block starts, the connection is opened anew if the file at the
path is no longer the one it has open.

On a server the same holds of data sets instead of files: the outermost
block is one read-only REPEATABLE READ transaction on a connection of the
process's pool, pinned to the data set that was current when it began (see
`postgres`).

The database named by `settings.database_path()` is made and seeded the
first time something reads it, made anew by `reseed`, and replaced by an
imported data set by `replace` (`kestrin-app import`); all go through the
one locked rebuild, `Database.rebuild`, which hands a writer to a filler
and puts the whole data set in place in one step, or nothing.  The HTTP
service prepares the database once before its workers start (`prepare`,
which also closes every connection, so that no worker inherits one), and
from then on its workers only read (`read_only`): a file that vanishes (a
server's database without data) is then an error, never made anew by a
worker.

Everything the store raises is a DatabaseError or a RetryableError; a
sqlite3, psycopg2 or OS error never leaves it.
"""

import contextlib
import os
import threading

from kestrin_app.store import postgres, settings, sqlite
from kestrin_app.store.sqlite import LOCK_WAIT_SECONDS  # noqa: F401


def backend_for(location):
    """The backend module of a database location (a path or a URL)."""
    return postgres if settings.is_server(location) else sqlite


def _backend_of(conn):
    """The backend of a connection that `Database.read` handed out."""
    return postgres if isinstance(conn, postgres.Reading) else sqlite


# The queries the layers above use, each answered by the backend of the
# connection it is given.

def info(conn):
    """The database's meta entries as a dict of text to text."""
    return _backend_of(conn).info(conn)


def span(conn):
    """(first, last) stored sample moment, epoch ms."""
    return _backend_of(conn).span(conn)


def model_rows(conn):
    """Every (model_id, version, name, unit, alarm_condition, is_current)."""
    return _backend_of(conn).model_rows(conn)


def find_model(conn, model_id, version=None):
    """The model row of that id and version (None: its current version), or
    None."""
    return _backend_of(conn).find_model(conn, model_id, version)


def model_points(conn, model_id, version):
    """[(point_id, lower, upper), ...] in the model's order."""
    return _backend_of(conn).model_points(conn, model_id, version)


def tag_ids(conn, names):
    """{name: tag_id} for those of `names` that the database holds."""
    return _backend_of(conn).tag_ids(conn, names)


def tag_rows(conn):
    """Every (name, description, eng_unit), by name."""
    return _backend_of(conn).tag_rows(conn)


def samples(conn, tag_id, first_ms, last_ms):
    """[(ts_ms, value), ...] of a tag with first_ms <= ts_ms <= last_ms, in
    time order."""
    return _backend_of(conn).samples(conn, tag_id, first_ms, last_ms)


def every_sample(conn, tag_id):
    """Every (ts_ms, value) of a tag in time order, read as it is iterated
    (inside the reading)."""
    return _backend_of(conn).every_sample(conn, tag_id)


class _Open:
    """A connection and what it was opened on."""

    __slots__ = ("conn", "path", "identity", "owner", "depth")

    def __init__(self, conn, path, identity, owner):
        self.conn = conn
        self.path = path
        self.identity = identity
        self.owner = owner
        self.depth = 0


class Database:
    """Every connection to the application's data.

    `path` is the database file or URL (default: `settings.database_path()`,
    read anew at every outermost reading); with `creates` a missing or
    empty database is made and seeded when it is first read.

    What is particular to a kind of database (how it is opened, its errors,
    how a file is told from the one put in its place, the builders' lock)
    is the backend's, the module `sqlite` or `postgres` (`backend_for`);
    both offer the same functions."""

    def __init__(self, path=None, creates=True):
        self._path = path
        self.creates = creates
        self._local = threading.local()

    @property
    def path(self):
        return self._path if self._path is not None else settings.database_path()

    @property
    def backend(self):
        return backend_for(self.path)

    # -- reading ----------------------------------------------------------------

    @contextlib.contextmanager
    def read(self):
        """The read-only connection of this process and thread for the
        block, holding one read transaction (see the module's text)."""
        state = self._local_state()
        if state is not None and state.depth:
            state.depth += 1
            try:
                with backend_for(state.path).translated(state.path):
                    yield state.conn
            finally:
                state.depth -= 1
            return
        state = self._opened(state)
        backend = backend_for(state.path)
        with backend.translated(state.path):
            try:
                backend.begin_reading(state.conn)
            except BaseException:
                self.close()
                raise
            state.depth = 1
            try:
                yield state.conn
            finally:
                state.depth = 0
                try:
                    backend.end_reading(state.conn)
                except BaseException:
                    self.close()
                    raise

    def _local_state(self):
        state = getattr(self._local, "state", None)
        if state is not None and state.owner != (os.getpid(), threading.get_ident()):
            # inherited through a fork: never use a connection that another
            # process may be using too
            self._local.state = state = None
        return state

    def _opened(self, state):
        """`state` when it still reads the file at the path, else a new
        connection to that file (made first when it may be)."""
        path = self.path
        backend = backend_for(path)
        with backend.translated(path):
            if state is not None:
                if state.path == path and backend.identity(path) == state.identity:
                    return state
                self.close()
            if self.creates and backend.needs_seeding(path):
                self.rebuild(replace=False)
            # taken before connecting: a file put in place meanwhile is then
            # told apart at the next reading
            found = backend.identity(path)
            conn = backend.connect(path)
        state = _Open(conn, path, found, (os.getpid(), threading.get_ident()))
        self._local.state = state
        return state

    def close(self):
        """Close this thread's connection, if it is this process's."""
        state = getattr(self._local, "state", None)
        self._local.state = None
        if state is not None and state.owner == (os.getpid(), threading.get_ident()):
            try:
                state.conn.close()
            except Exception:
                pass

    def prepare(self):
        """Make and seed the database if it is new, and return its meta
        entries.  The connections are closed again: a process that forks
        workers next hands none of them a connection of its own."""
        try:
            with self.read() as conn:
                return info(conn)
        finally:
            self.close()
            path = self.path
            backend = backend_for(path)
            with backend.translated(path):
                backend.close_all(path)

    # -- building ---------------------------------------------------------------

    def rebuild(self, replace=True, wait=LOCK_WAIT_SECONDS, fill=None, now_seconds=None):
        """The one locked rebuild, shared by first use, reseeding and
        import: under the builders' lock, build a new data set, put it in
        place in one step and return its meta entries.

        `fill(writer)` puts the content in (default: the seed,
        `seed.fill`); `now_seconds` is the moment of building (default:
        now; `writer.now_seconds`), which the seed's month of samples ends
        at.  The writer, whichever the backend, offers

            add_tag(name, description, unit) -> the new tag's id
            add_samples(rows) -> how many of the rows (tag id, epoch ms,
                value) were stored (those whose tag and moment are stored
                already are left out)
            stored_value(tag id, epoch ms) -> the value stored, or None
            add_model(model_id, version, name, unit, alarm, current, points)
            finish(first_ms, last_ms): the stored span, last of all

        Anything `fill` raises ends the rebuild with the old data set left
        as it was and nothing of the new one anywhere; it comes out as it
        is (a psycopg2 or sqlite3 error as DatabaseError).  With `replace`
        (a reseed) any application database is replaced; without (first
        use), only a missing or empty one, and None is returned when
        another process made it meanwhile.  Anything that is no
        application database is left alone: DatabaseError.
        RetryableError when another builder holds the lock for more than
        `wait` seconds."""
        path = self.path
        backend = backend_for(path)
        with backend.translated(path):
            return backend.rebuild(path, replace, wait, fill, now_seconds)


_database = Database()


def database():
    """A read-only connection to the application's database for the block
    (see the module's text); sqlite3 errors inside it come out as
    DatabaseError."""
    return _database.read()


def reseed(wait=LOCK_WAIT_SECONDS, now_seconds=None):
    """Put a newly seeded database in place of the old, so that its month
    of samples ends now (or at `now_seconds`), and return its meta entries.
    Only an application database (of any layout), an empty file or no file
    at all is replaced; anything else raises DatabaseError.  Processes
    reading the old data go on reading it; the next ones read the new.
    RetryableError when another builder holds the lock for more than `wait`
    seconds."""
    return _database.rebuild(replace=True, wait=wait, now_seconds=now_seconds)


def replace(fill, wait=LOCK_WAIT_SECONDS):
    """Put a new data set in place of the database, as `reseed` does, but
    filled by `fill(writer)` instead of the seed (the writer: see
    `Database.rebuild`), and return its meta entries.  Nothing of it is
    visible until it is complete; when `fill` raises, the database stays as
    it was and the exception comes out as it is."""
    return _database.rebuild(replace=True, wait=wait, fill=fill)


def prepare():
    """Make and seed the database if it is new; its meta entries."""
    return _database.prepare()


def read_only():
    """From now on this process only reads the database: a missing file is
    a DatabaseError, never made anew (the HTTP service's workers, after
    `prepare`)."""
    _database.creates = False
