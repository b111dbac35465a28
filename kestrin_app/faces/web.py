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
is not JSON, not an object, or whose windows or condition cannot be read;
404 for an unknown model or version (or path); 405 for a wrong method; 413
for a body over the limit; 503 when the database cannot be read or the
request ran over the time limit; 500 for any other failure, whose details
go to the service's log, never to the client.  A request's mistake is told
in the same words as the command line tells it (see `errors.kind`).

The server is gunicorn with synchronous worker processes: each worker
answers one request at a time, so `--workers` is the number of requests
evaluated at once, and a slow request cannot hold up the others of its
worker.  Each worker reads the database through a read-only connection of
its own (see `store.Database`).  The time limit is a timer signal inside the
worker, which ends the request with a 503; should a worker not come back
(stuck outside Python), gunicorn's own worker timeout, a few seconds
later, replaces the process.
"""

import json
import logging
import os
import signal
import threading
from http import HTTPStatus

from kestrin_app import store
from kestrin_app.cleaning import registry, windows
from kestrin_app.errors import (AppError, CleanError, DatabaseError, ModelNotFoundError,
                                RetryableError, cut, kind)
from kestrin_app.faces import dashboard
from kestrin_app.service import daily, evaluation
from kestrin_app.store import settings

DEFAULT_TIMEOUT = 10.0
DEFAULT_MAX_BODY = 64 * 1024
MAX_ERROR_LENGTH = 300
# the most of an over-long body read (and dropped) to answer it with a 413
DRAIN_LIMIT = 4 * 1024 * 1024

LOG = logging.getLogger("kestrin_app.server")

# the phrase of 413 differs between Python versions; the service says this one
_PHRASES = {413: "Payload Too Large"}

JSON_TYPE = "application/json"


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
        request = json.loads(text, parse_constant=_reject_constant)
    except RecursionError:
        raise HTTPError(400, "the request is not valid JSON: it is nested too deeply")
    except ValueError as error:
        raise HTTPError(400, "the request is not valid JSON: %s" % bounded(error))
    if not isinstance(request, dict):
        raise HTTPError(400, "the request must be a JSON object such as "
                             "{\"model_id\": 12, \"version\": \"1.0\"}, not %s"
                        % kind(request))
    return request


def error_answer(error):
    """(status, message) for an exception raised while evaluating."""
    if isinstance(error, HTTPError):
        return error.status, error.message
    if isinstance(error, ModelNotFoundError):
        return 404, bounded(error)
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
    check), or is None to pass every record on.  Each request reads one
    state of the database throughout (see `store.database`)."""

    def __init__(self, evaluate=None, check=True, time_limit=DEFAULT_TIMEOUT,
                 max_body=DEFAULT_MAX_BODY):
        self._evaluate = evaluate
        self._check = evaluation.check_request if check is True else (check or None)
        self.time_limit = time_limit
        self.max_body = max_body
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
        status, headers, body = self.answer(environ)
        start_response(status_line(status),
                       headers + [("Content-Length", str(len(body)))])
        if environ.get("REQUEST_METHOD") == "HEAD":
            return [b""]
        return [body]

    def answer(self, environ):
        """(status, headers, body bytes) for one request."""
        path = environ.get("PATH_INFO") or "/"
        method = environ.get("REQUEST_METHOD", "GET")
        try:
            with TimeLimit(self.time_limit):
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
        else:
            # no length given (chunked): read one byte past the limit to see
            body = stream.read(limit + 1)
            if len(body) > limit:
                _drain(stream, None)
                raise HTTPError(413, "the request body is larger than the limit of %d bytes"
                                % limit)
        return body

    def coverage(self, environ):
        request = parse_request(self.read_body(environ))
        if self._check is not None:
            try:
                self._check(request)
            except (ModelNotFoundError, DatabaseError):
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
        return self._json(200, {
            "status": "ok",
            "worker": os.getpid(),
            "database": settings.database_shown(),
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


