"""The deployed set-up for the tests and the slow-client benchmark: nginx
running the configuration `kestrin-app front-config` prints, clients that
send their requests one byte a second, and probes that time GET /health.

Everything talks to 127.0.0.1 only, and every loop here is bounded in
connections and in time.
"""

import grp
import http.client
import math
import os
import pwd
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
NGINX_PLACES = ("/usr/sbin/nginx", "/usr/local/sbin/nginx")


def nginx_program():
    """The nginx executable, or None."""
    found = shutil.which("nginx")
    if found:
        return found
    for place in NGINX_PLACES:
        if os.access(place, os.X_OK):
            return place
    return None


def free_port():
    """A port of 127.0.0.1 that nothing listens on just now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def worker_account():
    """(user, group) for nginx's workers when this process is root, whose
    master would otherwise hand them to an account it was built with; None
    when nginx runs as this (unprivileged) user, who then owns its workers."""
    if os.geteuid() != 0:
        return None
    for name in ("nobody", "www-data"):
        try:
            user = pwd.getpwnam(name)
        except KeyError:
            continue
        return name, grp.getgrgid(user.pw_gid).gr_name
    raise RuntimeError("no unprivileged account (nobody, www-data) for nginx's workers")


class StartError(RuntimeError):
    pass


class Front(object):
    """nginx with `kestrin-app front-config ARGS --listen 127.0.0.1:PORT`
    in a folder of its own, until stopped.

    `env` is the environment of the command (the package importable)."""

    def __init__(self, upstreams, env, args=(), nginx=None, tries=3):
        self.nginx = nginx or nginx_program()
        if self.nginx is None:
            raise StartError("nginx is not installed")
        # The workers of a root master run as an unprivileged account, which
        # must reach the temporary folders inside: the folder is searchable
        # by all (mode 711) and nginx makes its parts inside for the workers.
        self.folder = tempfile.mkdtemp(prefix="kestrin-front-")
        self.process = None
        try:
            os.chmod(self.folder, 0o711)
            os.mkdir(os.path.join(self.folder, "temp"))
            account = worker_account()
            extra = list(args)
            if account is not None:
                extra += ["--user", account[0], "--group", account[1]]
            for upstream in upstreams:
                extra += ["--upstream", upstream]
            for _ in range(tries):
                self.port = free_port()
                self.config = self._write_config(env, extra)
                if self._start():
                    return
            raise StartError("nginx did not start:\n" + self.errors())
        except BaseException:
            self.stop()
            raise

    def _write_config(self, env, extra):
        command = [sys.executable, "-m", "kestrin_app", "front-config",
                   "--listen", "%s:%d" % (HOST, self.port), "--dir", self.folder] + extra
        made = subprocess.run(command, env=env, cwd=self.folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
        if made.returncode != 0:
            raise StartError("front-config failed: " + made.stderr)
        self.text = made.stdout
        path = os.path.join(self.folder, "nginx.conf")
        with open(path, "w") as handle:
            handle.write(made.stdout)
        return path

    def _start(self):
        """Start nginx; False when its port was taken meanwhile."""
        self.stderr_path = os.path.join(self.folder, "nginx.stderr")
        log = os.path.join(self.folder, "error.log")
        if os.path.exists(log):  # an earlier try's
            os.remove(log)
        with open(self.stderr_path, "w") as stderr:
            self.process = subprocess.Popen(
                [self.nginx, "-c", self.config, "-g", "daemon off;"], cwd=self.folder,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.process.poll() is not None:
                if "Address already in use" in self.errors():
                    return False
                raise StartError("nginx stopped at once:\n" + self.errors())
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        raise StartError("nginx did not listen in time:\n" + self.errors())

    def errors(self):
        text = []
        for name in ("nginx.stderr", "error.log"):
            path = os.path.join(self.folder, name)
            if os.path.exists(path):
                with open(path) as handle:
                    text.append(handle.read())
        return "".join(text)

    def request(self, method, path, body=None, headers=None):
        """(status, content type, body text) of one request through nginx."""
        return http_request(self.port, method, path, body, headers)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class FullQueue(object):
    """A port that listens but never accepts, its queue of pending
    connections filled by connections of its own: a new connection to it
    is not taken before the connecting side gives up."""

    def __init__(self, fillers=3):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((HOST, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(fillers):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            try:
                filler.connect((HOST, self.port))
            except BlockingIOError:
                pass
            self.fillers.append(filler)
        time.sleep(0.2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for conn in self.fillers + [self.listener]:
            conn.close()
        return False


def http_request(port, method, path, body=None, headers=None, timeout=60):
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        if isinstance(body, str):
            body = body.encode("utf-8")
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        return response.status, response.getheader("Content-Type"), data.decode("utf-8")
    finally:
        conn.close()


def raw_exchange(port, data, timeout=10):
    """What the server sends back for the bytes `data`, until it closes the
    connection or `timeout` passes."""
    with socket.create_connection((HOST, port), timeout=timeout) as conn:
        conn.sendall(data)
        got = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                piece = conn.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not piece:
                break
            got += piece
        return got


# -- slow clients --------------------------------------------------------------------

# A slow header client sends this one byte a second, then header bytes for ever.
SLOW_HEADER = (b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Padding: ")
# A slow body client sends its header at once, then its body one byte a
# second; the body announced is under the body limit of the service.
SLOW_BODY_LENGTH = 60000
SLOW_BODY_HEAD = ("POST /coverage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
                  "\r\nContent-Length: %d\r\n\r\n" % SLOW_BODY_LENGTH).encode("ascii")


class SlowClients(object):
    """`count` connections that send their request one byte a second, in
    the header ("header") or in the body ("body"), from a thread of their
    own until stopped.  A connection the server closes is opened anew, so
    that `count` are open all along; `closures` records, for each closed
    one, how long it was open and how many bytes the server sent on it."""

    def __init__(self, port, count, kind, interval=1.0):
        if kind not in ("header", "body"):
            raise ValueError(kind)
        self.port = port
        self.count = count
        self.kind = kind
        self.interval = interval
        self.closures = []
        self.opened = 0
        self.failures = 0
        self._conns = {}
        self._stop = threading.Event()
        self._lock = threading.RLock()
        self._selector = selectors.DefaultSelector()
        self._thread = threading.Thread(target=self._run, name="slow-%s" % kind, daemon=True)

    def __enter__(self):
        for _ in range(self.count):
            self._open()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def open_now(self):
        with self._lock:
            return len(self._conns)

    def _open(self):
        try:
            conn = socket.create_connection((HOST, self.port), timeout=5)
        except OSError:
            self.failures += 1
            return
        conn.setblocking(False)
        if self.kind == "body":
            conn.send(SLOW_BODY_HEAD)
            pending = b" " * SLOW_BODY_LENGTH
        else:
            pending = SLOW_HEADER + b"a" * 3000
        with self._lock:
            self._conns[conn] = {"opened": time.time(), "pending": pending, "received": 0}
            self.opened += 1
        self._selector.register(conn, selectors.EVENT_READ)

    def _close(self, conn):
        with self._lock:
            state = self._conns.pop(conn)
        self._selector.unregister(conn)
        conn.close()
        self.closures.append((time.time() - state["opened"], state["received"]))

    def _replace(self, conn):
        """Close `conn` and open another in its place, in one step as
        `open_now` sees it."""
        with self._lock:
            self._close(conn)
            if not self._stop.is_set():
                self._open()

    def _run(self):
        next_tick = time.time()
        while not self._stop.is_set():
            now = time.time()
            if now >= next_tick:
                next_tick = now + self.interval
                with self._lock:
                    conns = list(self._conns.items())
                for conn, state in conns:
                    if not state["pending"]:
                        continue
                    try:
                        sent = conn.send(state["pending"][:1])
                    except BlockingIOError:
                        continue
                    except OSError:
                        self._replace(conn)
                        continue
                    state["pending"] = state["pending"][sent:]
            for key, _ in self._selector.select(timeout=max(0.0, min(0.1, next_tick -
                                                                    time.time()))):
                conn = key.fileobj
                try:
                    data = conn.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    self._conns[conn]["received"] += len(data)
                else:
                    self._replace(conn)

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(timeout=10)
        with self._lock:
            conns = list(self._conns)
            self._conns.clear()
        for conn in conns:
            try:
                self._selector.unregister(conn)
            except (KeyError, ValueError):
                pass
            conn.close()
        self._selector.close()


# -- probes ----------------------------------------------------------------------------

def probe(port, count, pause=0.01, timeout=5.0, deadline=None):
    """Latencies in seconds of `count` GET /health requests, one after the
    other on new connections, and the number that failed (status other than
    200, or no answer within `timeout`); stops early at `deadline`."""
    latencies = []
    failed = 0
    for _ in range(count):
        if deadline is not None and time.time() >= deadline:
            break
        started = time.perf_counter()
        try:
            status, _, _ = http_request(port, "GET", "/health", timeout=timeout)
        except (OSError, http.client.HTTPException):
            status = None
        elapsed = time.perf_counter() - started
        if status == 200:
            latencies.append(elapsed)
        else:
            failed += 1
        time.sleep(pause)
    return latencies, failed


def percentile(values, share):
    """The value below which `share` of `values` lie (nearest rank)."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(1, int(math.ceil(share * len(ordered))))
    return ordered[min(rank, len(ordered)) - 1]
