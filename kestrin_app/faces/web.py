"""The reference application as an HTTP service: the WSGI application that
`kestrin-app serve` runs under gunicorn (see `gunicorn_run`).

Routes:

    POST /coverage   a request record as JSON -> 200 and exactly the JSON text
                     kestrin.main returned
    GET  /models     the model versions with their points and conditions
    GET  /health     whether the database can be read, and its stored span
    GET  /daily      the coverage of each model on each stored day (JSON)
    GET  /           the dashboard (see `dashboard`)

Every answer that is not a 200 carries {"error": "..."}: 400 for a body that
is not JSON, not an object, or whose windows or condition cannot be read,
or that holds text UTF-8 cannot hold; 401 without the bearer token, when the
service has one; 404 for an unknown model or version (or path); 405 for a
wrong method; 413 for a body over the limit, or a request with more windows,
sampling instants or comparisons than the limits allow; 415 for a POST whose
Content-Type is not application/json; 503 when the database cannot be read
or the request ran over the time limit; 500 for any other failure, whose
details go to the service's log, never to the client.  A request's mistake
is told in the same words as the command line tells it (see `errors.kind`).

Every answer carries SECURITY_HEADERS: a Content-Security-Policy that lets
a page load only this service's own scripts, styles and images and send
only to itself, and refuses framing, MIME sniffing and referrers.  Each
request ends with one line on the access log (ACCESS_LOG): the client's
address, method, path (never the query string), status, bytes of the body
and duration; no header, body or token is ever logged.

The server is gunicorn with synchronous worker processes: each worker
answers one request at a time, so `--workers` is the number of requests
evaluated at once, and a slow request cannot hold up the others of its
worker.  Each worker reads the database through a read-only connection of
its own (see `store.Database`).  The time limit is a timer signal inside the
worker, which ends the request with a 503; should a worker not come back
(stuck outside Python), gunicorn's own worker timeout, a few seconds
later, replaces the process.
"""

import hmac
import json
import logging
import signal
import threading
import time
from http import HTTPStatus

from kestrin_app import store
from kestrin_app.cleaning import registry, windows
from kestrin_app.errors import (AppError, CleanError, DatabaseError, LimitError,
                                ModelNotFoundError, RetryableError, UsageError, cut, kind,
                                shown)
from kestrin_app.faces import compression, dashboard
from kestrin_app.service import daily, evaluation

DEFAULT_TIMEOUT = 10.0
DEFAULT_MAX_BODY = 64 * 1024
MAX_ERROR_LENGTH = 300
# the most of an over-long body read (and dropped) to answer it with a 413
DRAIN_LIMIT = 4 * 1024 * 1024

LOG = logging.getLogger("kestrin_app.server")
# one line per request; gunicorn_run gives it its handler
ACCESS_LOG = logging.getLogger("kestrin_app.access")

# the phrase of 413 differs between Python versions; the service says this one
_PHRASES = {413: "Payload Too Large"}

JSON_TYPE = "application/json"
UNREADABLE_BODY = ("the request body cannot be read: it ended before its Content-Length, or "
                   "its chunks are malformed")

# On every answer, the error answers of the server itself included.
CONTENT_SECURITY_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; "
                           "img-src 'self'; connect-src 'self'; form-action 'self'; "
                           "frame-ancestors 'none'; base-uri 'none'")
SECURITY_HEADERS = [
    ("Content-Security-Policy", CONTENT_SECURITY_POLICY),
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    ("Referrer-Policy", "no-referrer"),
]
BEARER_REALM = "kestrin-app"


def error_body(message):
    """The body of every answer other than 200: {"error": message}."""
    return json.dumps({"error": message}).encode("utf-8")


def log_text(text, limit=200):
    """`text` as it may go into a log line: quotes, backslashes and every
    character outside printable ASCII written as escapes, so that no client
    can forge a line or a field; cut to `limit` characters."""
    escaped = "".join(ch if " " <= ch <= "~" and ch not in "\\\"" else
                      "\\x%02x" % ord(ch) if ord(ch) < 256 else "\\u%04x" % ord(ch)
                      for ch in text[:limit])
    return escaped + ("..." if len(text) > limit else "")


def access_line(address, method, path, status, size, seconds):
    """The access log's line for one request."""
    return '%s "%s %s" %d %d %.1fms' % (log_text(address or "-", 60), log_text(method, 20),
                                         log_text(path), status, size, seconds * 1000)


def _json_media(value):
    """Whether a Content-Type header says JSON (a charset, if any, UTF-8)."""
    media, _, parameters = value.partition(";")
    if media.strip().lower() != JSON_TYPE:
        return False
    for parameter in parameters.split(";"):
        name, _, given = parameter.partition("=")
        if name.strip().lower() == "charset" and \
                given.strip().strip('"').lower() not in ("utf-8", "utf8"):
            return False
    return True


class HTTPError(Exception):
    """An answer other than 200, with the text of its "error"."""

    def __init__(self, status, message, headers=()):
        Exception.__init__(self, message)
        self.status = status
        self.message = message
        self.headers = list(headers)


class Overtime(BaseException):
    """Raised by the time limit's timer inside a request that ran too long.

    A BaseException, like KeyboardInterrupt, so that no `except Exception` of
    the application's code on the way can swallow it."""


def bounded(text, limit=MAX_ERROR_LENGTH):
    """`text` on one line, cut to `limit` characters."""
    line = " ".join(str(text).split())
    # the mark follows the last word kept, with no blank before it
    return cut(line, limit, len(line[:limit - 15].rstrip()), "... (cut short)")


def status_line(status):
    """The status line of an answer, "404 Not Found"."""
    try:
        phrase = _PHRASES.get(status) or HTTPStatus(status).phrase
    except ValueError:
        phrase = "Error"
    return "%d %s" % (status, phrase)


class TimeLimit:
    """A timer that raises Overtime in the main thread after `seconds`.

    Only the main thread receives signals, so elsewhere (a threaded test
    server) the timer does nothing and gunicorn's worker timeout is the only
    limit."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.armed = False

    def _expired(self, signum, frame):
        if self.armed:
            self.armed = False
            raise Overtime()

    def __enter__(self):
        usable = (self.seconds and self.seconds > 0 and hasattr(signal, "setitimer")
                  and threading.current_thread() is threading.main_thread())
        if usable:
            signal.signal(signal.SIGALRM, self._expired)
            self.armed = True
            signal.setitimer(signal.ITIMER_REAL, self.seconds)
        return self

    def __exit__(self, *exc):
        if self.armed:
            self.armed = False
            signal.setitimer(signal.ITIMER_REAL, 0)
        return False


def _drain(stream, size):
    """Read and drop what is left of a body that is over the limit, up to
    DRAIN_LIMIT bytes: a connection closed with unread data in it is reset,
    and the client would lose the 413 answer it is owed.  A larger body is
    not read (the client may then see the reset)."""
    left = DRAIN_LIMIT if size is None else min(size, DRAIN_LIMIT)
    while left > 0:
        piece = stream.read(min(left, 65536))
        if not piece:
            break
        left -= len(piece)


def _reject_constant(name):
    raise ValueError("%s is not a number JSON allows" % name)


def parse_request(body):
    """The request record of a POST body; HTTPError 400 when it is not a
    JSON object."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        raise HTTPError(400, "the request body is not UTF-8 text")
    try:
        request = json.loads(text, parse_constant=_reject_constant,
                             parse_int=evaluation.json_integer)
    except RecursionError:
        raise HTTPError(400, "the request is not valid JSON: it is nested too deeply")
    except UsageError as error:
        raise HTTPError(400, bounded(error))
    except ValueError as error:
        raise HTTPError(400, "the request is not valid JSON: %s" % bounded(error))
    if not isinstance(request, dict):
        raise HTTPError(400, "the request must be a JSON object such as "
                             "{\"model_id\": 12, \"version\": \"1.0\"}, not %s"
                        % kind(request))
    try:
        # whatever the check, no text goes on that the store or the answer
        # could not write
        evaluation.check_text(request)
    except UsageError as error:
        raise HTTPError(400, bounded(error))
    return request


def error_answer(error):
    """(status, message) for an exception raised while evaluating."""
    if isinstance(error, HTTPError):
        return error.status, error.message
    if isinstance(error, ModelNotFoundError):
        return 404, bounded(error)
    if isinstance(error, LimitError):
        return 413, bounded(error)
    if isinstance(error, CleanError):
        return 400, bounded(error)
    if isinstance(error, (DatabaseError, RetryableError)):
        return 503, bounded(error)
    if isinstance(error, AppError):
        return 500, bounded(error)
    return 500, ("the request could not be evaluated because of an internal error "
                 "(the service's log has the details)")


def default_evaluator():
    """kestrin.main, with the application's modules under their names."""
    return evaluation.load_kestrin().main


class Service:
    """The WSGI application.

    `evaluate(request)` returns the JSON text for a request record (default
    kestrin.main); `check(request)` refuses a record whose windows or
    condition the cleaning service could not use (default: the command's
    check, with `limits`), or is None to pass every record on.  Each
    request reads one state of the database throughout (see
    `store.database`).  With a `token` (bytes), every request must carry
    "Authorization: Bearer TOKEN"."""

    def __init__(self, evaluate=None, check=True, time_limit=DEFAULT_TIMEOUT,
                 max_body=DEFAULT_MAX_BODY, limits=evaluation.DEFAULT_LIMITS, token=None):
        self._evaluate = evaluate
        if check is True:
            def check(request):
                evaluation.check_request(request, limits)
        self._check = check or None
        self.time_limit = time_limit
        self.max_body = max_body
        self._token = token
        self._routes = {
            "/coverage": {"POST": self.coverage},
            "/models": {"GET": self.models},
            "/health": {"GET": self.health},
            "/daily": {"GET": self.daily},
            "/": {"GET": self.dashboard},
        }

    @property
    def evaluate(self):
        if self._evaluate is None:
            self._evaluate = default_evaluator()
        return self._evaluate

    # -- WSGI ------------------------------------------------------------------

    def __call__(self, environ, start_response):
        started = time.time()
        status, headers, body = self.answer(environ)
        headers, body = compression.negotiated(environ.get("HTTP_ACCEPT_ENCODING"),
                                               headers, body)
        start_response(status_line(status),
                       headers + SECURITY_HEADERS + [("Content-Length", str(len(body)))])
        if environ.get("REQUEST_METHOD") == "HEAD":
            body = b""
        ACCESS_LOG.info("%s", access_line(environ.get("REMOTE_ADDR"),
                                          environ.get("REQUEST_METHOD", "GET"),
                                          environ.get("PATH_INFO") or "/", status, len(body),
                                          time.time() - started))
        return [body]

    def answer(self, environ):
        """(status, headers, body bytes) for one request."""
        path = environ.get("PATH_INFO") or "/"
        method = environ.get("REQUEST_METHOD", "GET")
        try:
            with TimeLimit(self.time_limit):
                self._authorize(environ)
                handlers = self._route(path)
                handler = handlers.get("GET" if method == "HEAD" else method)
                if handler is None:
                    raise HTTPError(405, "%s is not allowed on %s (allowed: %s)"
                                    % (bounded(method, 20), bounded(path, 100),
                                       ", ".join(sorted(handlers))),
                                    [("Allow", ", ".join(sorted(handlers)))])
                with store.database():
                    return handler(environ)
        except Overtime:
            return self._error(503, "the request took longer than the limit of %s s"
                               % _seconds(self.time_limit))
        except Exception as error:
            status, message = error_answer(error)
            if status == 500:
                LOG.error("%s %s failed", method, path, exc_info=True)
            extra = error.headers if isinstance(error, HTTPError) else []
            return self._error(status, message, extra)

    def _authorize(self, environ):
        """HTTPError 401 unless the request carries the service's token (or
        the service has none).  The comparison takes the same time whatever
        the token given, so its bytes cannot be found one at a time."""
        if self._token is None:
            return
        scheme, _, given = (environ.get("HTTP_AUTHORIZATION") or "").strip().partition(" ")
        if scheme.lower() != "bearer" or not given.strip():
            self._discard_body(environ)
            raise HTTPError(401, "this service needs a bearer token: send the header "
                                 "Authorization: Bearer TOKEN",
                            [("WWW-Authenticate", 'Bearer realm="%s"' % BEARER_REALM)])
        # WSGI gives header values as latin-1 texts, so this is the bytes sent
        if not hmac.compare_digest(given.strip().encode("latin-1"), self._token):
            self._discard_body(environ)
            raise HTTPError(401, "the bearer token is not the one this service takes",
                            [("WWW-Authenticate", 'Bearer realm="%s", error="invalid_token"'
                              % BEARER_REALM)])

    def _discard_body(self, environ):
        """Read and drop a body (up to the body limit) that is refused
        unread, so that the client gets its answer rather than a reset."""
        try:
            size = int(environ.get("CONTENT_LENGTH") or 0)
        except ValueError:
            return
        if size > 0:
            try:
                _drain(environ["wsgi.input"], min(size, self.max_body))
            except OSError:
                pass

    def _route(self, path):
        if path.startswith("/static/"):
            return {"GET": self.static}
        handlers = self._routes.get(path)
        if handlers is None:
            raise HTTPError(404, "no such page: %s" % bounded(path, 100))
        return handlers

    @staticmethod
    def _json(status, value):
        return status, [("Content-Type", JSON_TYPE)], json.dumps(value).encode("utf-8")

    def _error(self, status, message, headers=()):
        status, base, body = self._json(status, {"error": message})
        return status, base + list(headers), body

    # -- routes ----------------------------------------------------------------

    def read_body(self, environ):
        try:
            return self._read_body(environ)
        except OSError:
            # the server found the body malformed (a chunk size that is no
            # number, say) or the client went away
            raise HTTPError(400, UNREADABLE_BODY)

    def _read_body(self, environ):
        limit = self.max_body
        length = environ.get("CONTENT_LENGTH") or ""
        stream = environ["wsgi.input"]
        if length:
            try:
                size = int(length)
            except ValueError:
                raise HTTPError(400, "the Content-Length header is not a number")
            if size > limit:
                _drain(stream, size)
                raise HTTPError(413, "the request body is larger than the limit of %d bytes"
                                % limit)
            body = stream.read(size) if size > 0 else b""
            if len(body) < size:
                raise HTTPError(400, UNREADABLE_BODY)
        else:
            # no length given (chunked): read one byte past the limit to see
            body = stream.read(limit + 1)
            if len(body) > limit:
                _drain(stream, None)
                raise HTTPError(413, "the request body is larger than the limit of %d bytes"
                                % limit)
        return body

    def coverage(self, environ):
        content_type = environ.get("CONTENT_TYPE") or ""
        if not _json_media(content_type):
            self._discard_body(environ)
            raise HTTPError(415, "the request body must be sent with Content-Type: %s "
                                 "(charset utf-8, if any); this one has %s"
                            % (JSON_TYPE, shown(content_type) if content_type
                               else "no Content-Type"))
        request = parse_request(self.read_body(environ))
        if self._check is not None:
            try:
                self._check(request)
            except (ModelNotFoundError, DatabaseError, LimitError):
                raise
            except AppError as error:
                # whatever the check refuses is a fault of the request
                raise HTTPError(400, bounded(error))
        text = self.evaluate(request)
        if not isinstance(text, str):
            raise TypeError("the evaluation returned %s, not a text" % type(text).__name__)
        return 200, [("Content-Type", JSON_TYPE)], text.encode("utf-8")

    def models(self, environ):
        return self._json(200, registry.all_models())

    def health(self, environ):
        with store.database() as conn:
            meta = store.info(conn)
        # nothing about paths or processes: only that the data can be read
        return self._json(200, {
            "status": "ok",
            "seeded_at": windows.format_millis(int(meta["seeded_at_ms"])),
            "first_sample": windows.format_millis(int(meta["first_sample_ms"])),
            "last_sample": windows.format_millis(int(meta["last_sample_ms"])),
        })

    def daily(self, environ):
        table = daily.cached_table(self.evaluate)
        return self._json(200, table.as_json())

    def dashboard(self, environ):
        table = daily.cached_table(self.evaluate)
        page = dashboard.page(table)
        return 200, [("Content-Type", "text/html; charset=utf-8")], page.encode("utf-8")

    def static(self, environ):
        name = environ.get("PATH_INFO", "")[len("/static/"):]
        found = dashboard.static_file(name)
        if found is None:
            raise HTTPError(404, "no such page: %s" % bounded(environ.get("PATH_INFO"), 100))
        content_type, data = found
        return 200, [("Content-Type", content_type), ("Cache-Control", "max-age=300")], data


def _seconds(value):
    return ("%g" % value) if value is not None else "?"


