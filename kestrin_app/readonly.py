"""Read-only access to the application's database for a long-running process.

The commands open the database anew for every question (`store.database()`),
and that opening may create and seed the file.  A service answering many
requests does better with one connection per worker, opened read-only
(SQLite's URI parameter `mode=ro`), so that no request can ever write, and
kept open from request to request.

`ReadOnlyDatabase.install()` makes `store.database()` hand out that
connection in this process, so the registry, the cleaning service and the
limit test all read through it unchanged.  The connection belongs to the
process and thread that opened it: after a fork, or in another thread, a new
one is opened.  A request is read as one snapshot: `snapshot()` checks that
the file is still the one the connection has open (the database may have
been replaced by a newly seeded one since: then it reopens) and holds a read
transaction until the request ends, so the counts of one request never mix
two seedings.

The file must exist and be seeded before: the service prepares it once,
before its workers start.
"""

import contextlib
import os
import sqlite3
import threading

try:
    from urllib.request import pathname2url
except ImportError:  # pragma: no cover - Python 2 never runs this package
    from urllib import pathname2url

from kestrin_app import settings, store
from kestrin_app.errors import DatabaseError

# How long a statement waits for a lock held by a writer (a seeding in
# another process) before it fails; the service's own time limit is shorter.
BUSY_TIMEOUT_SECONDS = 30


def read_only_uri(path):
    """The SQLite URI that opens `path` read-only.  Every character that
    means something in a URI (?, #, %, blanks) is escaped."""
    return "file:%s?mode=ro" % pathname2url(os.path.abspath(path))


def _identity(path):
    info = os.stat(path)
    return info.st_dev, info.st_ino


class _Open(object):
    __slots__ = ("conn", "path", "identity", "owner", "depth")

    def __init__(self, conn, path, identity, owner):
        self.conn = conn
        self.path = path
        self.identity = identity
        self.owner = owner
        self.depth = 0


class ReadOnlyDatabase(object):
    """One read-only connection per process and thread."""

    def __init__(self):
        self._local = threading.local()
        self._saved = None

    # -- the connection ------------------------------------------------------

    def _current(self, reopen_if_replaced):
        path = settings.database_path()
        owner = (os.getpid(), threading.get_ident())
        state = getattr(self._local, "state", None)
        if state is not None and (state.owner != owner or state.path != path):
            # inherited through a fork, or another database chosen: never use
            # a connection another process may be using too
            self._local.state = state = None
        try:
            if state is not None and reopen_if_replaced and state.depth == 0:
                if _identity(path) != state.identity:
                    state.conn.close()
                    self._local.state = state = None
            if state is None:
                identity = _identity(path)
                conn = sqlite3.connect(read_only_uri(path), uri=True,
                                       timeout=BUSY_TIMEOUT_SECONDS,
                                       isolation_level=None, check_same_thread=True)
                state = _Open(conn, path, identity, owner)
                self._local.state = state
        except (sqlite3.Error, OSError) as error:
            raise DatabaseError("database %s: %s" % (path, _reason(error)))
        return state

    @contextlib.contextmanager
    def connection(self):
        """What `store.database()` becomes once installed: the open
        connection; sqlite3 errors inside the block come out as
        DatabaseError, as they do from store.database()."""
        state = self._current(reopen_if_replaced=True)
        try:
            yield state.conn
        except sqlite3.Error as error:
            raise DatabaseError("database %s: %s" % (state.path, _reason(error)))

    @contextlib.contextmanager
    def snapshot(self):
        """Hold one read transaction for the block: everything read inside
        it comes from the same state of the same file."""
        state = self._current(reopen_if_replaced=True)
        if state.depth:
            state.depth += 1
            try:
                yield state.conn
            finally:
                state.depth -= 1
            return
        try:
            if state.conn.in_transaction:  # left open by a request cut short
                state.conn.execute("ROLLBACK")
            state.conn.execute("BEGIN")
            # the shared lock is taken by the first read, so take it now
            state.conn.execute("SELECT count(*) FROM meta").fetchone()
        except sqlite3.Error as error:
            self.close()
            raise DatabaseError("database %s: %s" % (state.path, _reason(error)))
        state.depth = 1
        try:
            yield state.conn
        finally:
            state.depth = 0
            try:
                if state.conn.in_transaction:
                    state.conn.execute("COMMIT")
            except sqlite3.Error:
                self.close()

    def close(self):
        """Close this thread's connection, if it is this process's."""
        state = getattr(self._local, "state", None)
        self._local.state = None
        if state is not None and state.owner == (os.getpid(), threading.get_ident()):
            try:
                state.conn.close()
            except sqlite3.Error:
                pass

    # -- taking the place of store.database ------------------------------------

    def install(self):
        """Make store.database() use this read-only connection."""
        if self._saved is None:
            self._saved = store.database
            store.database = self.connection

    def uninstall(self):
        if self._saved is not None:
            store.database = self._saved
            self._saved = None
        self.close()


def _reason(error):
    if isinstance(error, OSError) and error.strerror:
        return error.strerror.lower() if error.strerror[:1].isupper() else error.strerror
    return str(error)
