"""The application's store: the one way to its data.

Where the data lives is `settings`; what a new database holds is `seed`;
the SQL, and how a file is opened, checked and built, is `sqlite`.  This
module's `Database` owns every connection, and the layers above reach the
data through it alone:

    with store.database() as conn:
        row = store.find_model(conn, 12)

`database()` hands out the connection of this process and thread, opened
read-only.  The outermost block holds one read transaction, and every block
nested in it (on the same thread) gets the same connection: so one
evaluation, or one request of the HTTP service, reads one file from start
to end, even when a reseed replaces the file meanwhile.  When the next
outermost block starts, the connection is opened anew if the file at the
path is no longer the one it has open.

The file named by `settings.database_path()` is made and seeded the first
time something reads it, and made anew by `reseed`; both go through the one
locked rebuild, `Database.rebuild`.  The HTTP service prepares the file once
before its workers start (`prepare`), and from then on its workers only
read (`read_only`): a file that vanishes is then an error, never made anew
by a worker.

Everything the store raises is a DatabaseError or a RetryableError; a
sqlite3 or OS error never leaves it.
"""

import contextlib
import os
import threading

from kestrin_app.store import settings, sqlite
from kestrin_app.store.sqlite import (  # noqa: F401 - the queries the layers above use
    LOCK_WAIT_SECONDS,
    find_model,
    info,
    model_points,
    model_rows,
    samples,
    span,
    tag_ids,
    tag_rows,
)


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

    `path` is the database file (default: `settings.database_path()`, read
    anew at every outermost reading); with `creates` a missing or empty
    file is made and seeded when it is first read.

    What is particular to SQLite (the URI, the errors, how a file is told
    from the one put in its place, the builders' lock) is the backend's,
    the module `sqlite`; another backend offers the same functions."""

    backend = sqlite

    def __init__(self, path=None, creates=True):
        self._path = path
        self.creates = creates
        self._local = threading.local()

    @property
    def path(self):
        return self._path if self._path is not None else settings.database_path()

    # -- reading ----------------------------------------------------------------

    @contextlib.contextmanager
    def read(self):
        """The read-only connection of this process and thread for the
        block, holding one read transaction (see the module's text)."""
        state = self._local_state()
        if state is not None and state.depth:
            state.depth += 1
            try:
                with self.backend.translated(state.path):
                    yield state.conn
            finally:
                state.depth -= 1
            return
        state = self._opened(state)
        with self.backend.translated(state.path):
            try:
                self.backend.begin_reading(state.conn)
            except BaseException:
                self.close()
                raise
            state.depth = 1
            try:
                yield state.conn
            finally:
                state.depth = 0
                try:
                    self.backend.end_reading(state.conn)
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
        backend = self.backend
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
        """Make and seed the file if it is new, and return its meta entries.
        The connection is closed again: a process that forks workers next
        hands none of them a connection of its own."""
        try:
            with self.read() as conn:
                return info(conn)
        finally:
            self.close()

    # -- building ---------------------------------------------------------------

    def rebuild(self, replace=True, wait=LOCK_WAIT_SECONDS):
        """The one locked rebuild, shared by first use and reseeding: under
        the builders' lock, put a newly seeded database at the path and
        return its meta entries.  With `replace` (a reseed) any application
        database is replaced; without (first use), only a missing or empty
        one, and None is returned when another process made it meanwhile.
        Anything that is no application database is left alone:
        DatabaseError.  RetryableError when another builder holds the lock
        for more than `wait` seconds."""
        path = self.path
        with self.backend.translated(path):
            return self.backend.rebuild(path, replace, wait)


_database = Database()


def database():
    """A read-only connection to the application's database for the block
    (see the module's text); sqlite3 errors inside it come out as
    DatabaseError."""
    return _database.read()


def reseed(wait=LOCK_WAIT_SECONDS):
    """Put a newly seeded database in place of the file, so that its month
    of samples ends now, and return its meta entries.  Only an application
    database (of any layout), an empty file or no file at all is replaced;
    anything else raises DatabaseError.  Processes reading the old file go
    on reading it; the next ones read the new.  RetryableError when another
    builder holds the lock for more than `wait` seconds."""
    return _database.rebuild(replace=True, wait=wait)


def prepare():
    """Make and seed the database if it is new; its meta entries."""
    return _database.prepare()


def read_only():
    """From now on this process only reads the database: a missing file is
    a DatabaseError, never made anew (the HTTP service's workers, after
    `prepare`)."""
    _database.creates = False
