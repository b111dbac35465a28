"""A throwaway PostgreSQL server for the tests.

`PostgresServer` runs Debian's server binaries (the newest
/usr/lib/postgresql/*/bin, else `initdb` and `postgres` on PATH): `initdb`
into a fresh temporary folder, then `postgres` listening on a unix socket in
that folder and on 127.0.0.1 at a free port.  Nothing is mocked: the tests
talk to a real server through the real driver (psycopg2).

- PostgreSQL refuses to run as root.  Under root the server runs as the
  unprivileged `postgres` user that Debian's package creates (another one
  can be named in KESTRIN_PG_USER); the temporary folder belongs to it,
  mode 0700.  Otherwise the server runs as the current user.
- Logins are checked: one superuser `kestrin` whose password is drawn at
  random for each server and given to `initdb` in a file that is removed
  at once; every connection, socket or TCP, authenticates with SCRAM.  The
  password lives in the server's URLs only, whose repr leaves it out.
- Made for tests, not for keeping data: no fsync, no synchronous commit,
  collation "C" (byte order, as SQLite compares text), time zone UTC.
- The server dies with the thread that started it (the kernel's
  parent-death signal), so a test run that is killed leaves no server
  behind; start and stop it on one long-lived thread.

`why_not()` says what is missing for a server (binaries, the driver, an
unprivileged user); `required()` says whether this run must have one
(KESTRIN_REQUIRE_POSTGRES=1, as in CI), when a missing part fails the tests
instead of skipping them.
"""
import ctypes
import glob
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SUPERUSER = "kestrin"
DATABASE = "kestrin"
START_TIMEOUT = 60.0
STOP_TIMEOUT = 30.0
# how often a start may meet its port taken by someone else
PORT_TRIES = 5
_PR_SET_PDEATHSIG = 1
# a database name of our own making: created and dropped without quoting
_NAME = re.compile(r"^[a-z_][a-z0-9_]{0,62}$")


def required():
    """Whether this run must have a server (a missing part fails)."""
    return os.environ.get("KESTRIN_REQUIRE_POSTGRES") == "1"


def _version_key(path):
    """Sort key of /usr/lib/postgresql/VERSION/bin: the version's numbers."""
    version = os.path.basename(os.path.dirname(path))
    return [int(part) for part in re.findall(r"\d+", version)]


def bin_dir():
    """The folder of the server binaries, or None."""
    found = [d for d in glob.glob("/usr/lib/postgresql/*/bin")
             if all(os.access(os.path.join(d, tool), os.X_OK)
                    for tool in ("initdb", "postgres"))]
    if found:
        return max(found, key=_version_key)
    initdb, postgres = shutil.which("initdb"), shutil.which("postgres")
    if initdb and postgres and os.path.dirname(initdb) == os.path.dirname(postgres):
        return os.path.dirname(initdb)
    return None


def server_user():
    """(pwd entry or None, what is missing or None): whom the server runs
    as.  None means the current user; under root, the unprivileged user."""
    if os.geteuid() != 0:
        return None, None
    name = os.environ.get("KESTRIN_PG_USER", "postgres")
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        entry = None
    if entry is None or entry.pw_uid == 0:
        return None, ("an unprivileged user %r to run the server as (PostgreSQL refuses "
                      "root; Debian's postgresql package creates 'postgres')" % name)
    return entry, None


def driver():
    """The PostgreSQL driver module, or None."""
    try:
        import psycopg2
    except ImportError:
        return None
    return psycopg2


def why_not():
    """What this process lacks to run a server (a text), or None."""
    missing = []
    if bin_dir() is None:
        missing.append("the PostgreSQL server (apt-get install postgresql)")
    if driver() is None:
        missing.append("the psycopg2 driver (pip install '.[postgres]')")
    _, no_user = server_user()
    if no_user:
        missing.append(no_user)
    return "; ".join(missing) if missing else None


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _as(user):
    """preexec_fn of a server process: drop to `user` (None: stay), then
    have the kernel send SIGQUIT (the server's immediate shutdown) when the
    thread that started it ends.  The parent-death signal is set after the
    change of user, which would clear it."""
    libc = ctypes.CDLL(None, use_errno=True)

    def preexec():
        if user is not None:
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
        libc.prctl(_PR_SET_PDEATHSIG, int(signal.SIGQUIT), 0, 0, 0)
    return preexec


class Url(str):
    """A URL with a password, which its repr (as in a test's failure
    report) leaves out."""

    def __new__(cls, text, password):
        url = str.__new__(cls, text)
        url._password = password
        return url

    def __repr__(self):
        return repr(str(self).replace(self._password, "***"))


class StartError(RuntimeError):
    """The server did not start; the message holds the end of its log."""


class PostgresServer(object):
    """One server in a temporary folder; a context manager (start, stop).

    After `start()`: `url` (TCP, database "kestrin"), `socket_url` (the unix
    socket), `port`, `socket_dir`, `version` (the server's, e.g. "15.14"),
    `start_seconds` (all of `start()`, measured), `initdb_seconds` (its
    initdb)."""

    def __init__(self, binaries=None, user=None):
        self.bin_dir = binaries or bin_dir()
        if self.bin_dir is None:
            raise StartError("no PostgreSQL server binaries found")
        if user is None and os.geteuid() == 0:
            user, missing = server_user()
            if missing:
                raise StartError("no " + missing)
        self.user = user
        self.password = secrets.token_urlsafe(24)
        self.folder = None
        self.process = None
        self.port = None
        self.version = None
        self.start_seconds = None
        self.initdb_seconds = None

    # ------------------------------------------------------------ paths
    @property
    def data_dir(self):
        return os.path.join(self.folder, "data")

    @property
    def socket_dir(self):
        return os.path.join(self.folder, "socket")

    @property
    def log_path(self):
        return os.path.join(self.folder, "server.log")

    def _tool(self, name):
        return os.path.join(self.bin_dir, name)

    def _env(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "TZ": "UTC"}
        if self.user is not None:
            env.update(HOME=self.folder, USER=self.user.pw_name, LOGNAME=self.user.pw_name)
        return env

    def _own(self, path):
        if self.user is not None:
            os.chown(path, self.user.pw_uid, self.user.pw_gid)

    # ------------------------------------------------------------ URLs
    def url_for(self, database=DATABASE, via_socket=False):
        """The URL of `database`, over TCP or the unix socket."""
        auth = "%s:%s" % (SUPERUSER, self.password)
        if via_socket:
            return Url("postgresql://%s@/%s?host=%s&port=%d" % (
                auth, database, self.socket_dir, self.port), self.password)
        return Url("postgresql://%s@127.0.0.1:%d/%s" % (auth, self.port, database),
                   self.password)

    @property
    def url(self):
        return self.url_for()

    @property
    def socket_url(self):
        return self.url_for(via_socket=True)

    def connect(self, database=DATABASE, **options):
        """A driver connection to `database` over the unix socket."""
        return driver().connect(self.url_for(database, via_socket=True), **options)

    # ------------------------------------------------------------ life
    def start(self):
        t0 = time.monotonic()
        self.folder = tempfile.mkdtemp(prefix="kestrin-pg-")
        try:
            self._own(self.folder)
            os.mkdir(self.socket_dir, 0o700)
            self._own(self.socket_dir)
            self._initdb()
            self.initdb_seconds = time.monotonic() - t0
            for attempt in range(PORT_TRIES):
                try:
                    self._start_postgres(_free_port())
                    break
                except _PortTaken:
                    if attempt == PORT_TRIES - 1:
                        raise StartError("no free port after %d tries\n%s"
                                         % (PORT_TRIES, self._log_tail()))
            self.version = self._admin("SHOW server_version")[0].split()[0]
            self._admin("CREATE DATABASE %s" % DATABASE)
        except BaseException:
            self.stop()
            raise
        self.start_seconds = time.monotonic() - t0
        return self

    def _initdb(self):
        pwfile = os.path.join(self.folder, "pwfile")
        fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.password + "\n")
        self._own(pwfile)
        try:
            done = subprocess.run(
                [self._tool("initdb"), "-D", self.data_dir, "-U", SUPERUSER,
                 "--pwfile=" + pwfile, "--auth=scram-sha-256", "--encoding=UTF8",
                 "--locale=C", "--no-sync", "--no-instructions"],
                cwd=self.folder, env=self._env(), preexec_fn=_as(self.user),
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                universal_newlines=True, timeout=START_TIMEOUT)
        finally:
            os.unlink(pwfile)
        if done.returncode != 0:
            raise StartError("initdb failed (exit %d):\n%s" % (done.returncode, done.stdout))

    def _start_postgres(self, port):
        settings = {
            "listen_addresses": "127.0.0.1",
            "port": str(port),
            "unix_socket_directories": self.socket_dir,
            "fsync": "off",
            "synchronous_commit": "off",
            "full_page_writes": "off",
            "TimeZone": "UTC",
            "max_connections": "200",
            "shared_buffers": "32MB",
        }
        args = [self._tool("postgres"), "-D", self.data_dir]
        for name, value in sorted(settings.items()):
            args += ["-c", "%s=%s" % (name, value)]
        with open(self.log_path, "wb") as log:
            self._own(self.log_path)
            self.process = subprocess.Popen(
                args, cwd=self.folder, env=self._env(), preexec_fn=_as(self.user),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.port = port
        self._wait_ready()

    def _wait_ready(self):
        """Until postmaster.pid says "ready"; _PortTaken if the port was."""
        pidfile = os.path.join(self.data_dir, "postmaster.pid")
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.process.poll() is not None:
                self.process = None
                tail = self._log_tail()
                if "could not bind" in tail or "could not create any TCP/IP sockets" in tail:
                    raise _PortTaken()
                raise StartError("postgres ended while starting:\n" + tail)
            try:
                with open(pidfile) as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                lines = []
            # line 8 of postmaster.pid is the postmaster's status
            if len(lines) >= 8 and lines[7].strip() == "ready":
                return
            if time.monotonic() > deadline:
                raise StartError("postgres not ready after %ds:\n%s"
                                 % (START_TIMEOUT, self._log_tail()))
            time.sleep(0.01)

    def _log_tail(self, lines=30):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return "(no server log)"

    def stop(self):
        """Fast shutdown (open sessions are ended), then the folder goes."""
        process, self.process = self.process, None
        if process is not None:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------ databases
    def create_database(self, name):
        """A new empty database `name`; returns its TCP URL."""
        if not _NAME.match(name):
            raise ValueError("not a plain database name: %r" % name)
        self._admin("CREATE DATABASE %s" % name)
        return self.url_for(name)

    def drop_database(self, name):
        """Drops `name`, ending the sessions still open on it."""
        if not _NAME.match(name):
            raise ValueError("not a plain database name: %r" % name)
        self._admin("DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)

    def _admin(self, statement):
        """Runs one statement outside a transaction in the database
        "postgres"; returns its first row, if it has any."""
        conn = self.connect("postgres")
        try:
            conn.autocommit = True
            with conn.cursor() as cur:
                cur.execute(statement)
                return cur.fetchone() if cur.description else None
        finally:
            conn.close()


class _PortTaken(Exception):
    pass
