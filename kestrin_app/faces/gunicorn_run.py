"""`kestrin-app serve`: the HTTP service (`web.Service`) under gunicorn,
with synchronous worker processes, until Ctrl-C or SIGTERM.

The database is prepared (made and seeded if it is new) once, before the
workers start; from then on the process only reads it.  The failures of
requests, with their tracebacks, go to the log on stderr beside gunicorn's
own lines; the access log (one line per request, see `web.access_line`)
goes to stderr or to a file of its own.

The workers are gunicorn's synchronous ones but for their answers to
requests gunicorn itself refuses (see `gunicorn_worker`): those are
{"error": ...} JSON with the service's security headers, like every other
answer, rather than gunicorn's HTML page.

With a token file, every request must carry the token as a bearer token.
The file is read once, at the start, and must be readable by its owner
only: the service refuses to start otherwise.
"""

import logging
import os
import stat
import sys

from kestrin_app import store
from kestrin_app.cleaning import windows
from kestrin_app.errors import AppError, UsageError, cut
from kestrin_app.faces.web import (ACCESS_LOG, DEFAULT_MAX_BODY, DEFAULT_TIMEOUT, LOG, Service,
                                   default_evaluator)
from kestrin_app.service import evaluation
from kestrin_app.store import settings

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
DEFAULT_WORKERS = 2
# gunicorn replaces a worker that has not answered this much longer than
# the time limit: the limit's own timer has failed to end the request
HARD_TIMEOUT_MARGIN = 5
# the install command of the serve extra, for someone who installed a wheel
INSTALL_HINT = "pip install \"kestrin[serve]\""
# a token shorter than this is too easily guessed to be worth checking
MIN_TOKEN_LENGTH = 16
LOG_FORMAT = "[%(asctime)s] [%(process)d] [%(levelname)s] %(message)s"
ACCESS_FORMAT = "[%(asctime)s] [%(process)d] [access] %(message)s"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S %z"


def gunicorn_options(host, port, workers, time_limit):
    hard = int(time_limit + HARD_TIMEOUT_MARGIN + 0.999) if time_limit else 0
    return {
        "bind": ["%s:%d" % (("[%s]" % host) if ":" in host else host, port)],
        "workers": workers,
        # named, not handed over: gunicorn loads it in its master
        "worker_class": "kestrin_app.faces.gunicorn_worker.JSONErrorWorker",
        "timeout": hard,
        "graceful_timeout": 5,
        "proc_name": "kestrin-app",
        "errorlog": "-",
        "loglevel": "info",
        "preload_app": True,
    }


def read_token(path):
    """The bearer token held in the file at `path`, as bytes: its one line
    of at least MIN_TOKEN_LENGTH printable ASCII characters, without blanks.
    UsageError when the file cannot be read, can be read or written by
    anyone but its owner, or holds no such line."""
    shown_path = cut(path, 200)
    try:
        handle = open(path, "rb")
    except OSError as error:
        raise UsageError("cannot read the token file %s: %s"
                         % (shown_path, error.strerror or error))
    with handle:
        mode = os.fstat(handle.fileno()).st_mode
        if not stat.S_ISREG(mode):
            raise UsageError("the token file %s is not a regular file" % shown_path)
        if mode & 0o077:
            raise UsageError("the token file %s can be read or written by others than its "
                             "owner (mode %04o): make it readable by its owner only, "
                             "chmod 600 %s" % (shown_path, stat.S_IMODE(mode), shown_path))
        data = handle.read(4097)
    token = data.strip()
    if len(token) > 4096 or not all(0x21 <= byte <= 0x7e for byte in token):
        raise UsageError("the token file %s must hold one line of printable ASCII characters "
                         "without blanks, at most 4096 of them" % shown_path)
    if len(token) < MIN_TOKEN_LENGTH:
        raise UsageError("the token in %s is too short: give one of at least %d characters "
                         "(such as the output of: openssl rand -hex 32)"
                         % (shown_path, MIN_TOKEN_LENGTH))
    return token


def _announce(arbiter):
    for listener in arbiter.LISTENERS:
        address = listener.getsockname()
        if isinstance(address, tuple):
            host = address[0]
            named = "[%s]" % host if ":" in host else host
            sys.stderr.write("kestrin-app: serving on http://%s:%d/ with %d worker process%s\n"
                             % (named, address[1], arbiter.num_workers,
                                "" if arbiter.num_workers == 1 else "es"))
    sys.stderr.flush()


def _handler(logger, stream_or_path, layout):
    if stream_or_path == "-":
        handler = logging.StreamHandler(sys.stderr)
    else:
        try:
            handler = logging.FileHandler(stream_or_path, encoding="utf-8")
        except OSError as error:
            raise UsageError("cannot open the access log %s: %s"
                             % (cut(stream_or_path, 200), error.strerror or error))
    handler.setFormatter(logging.Formatter(layout, TIME_FORMAT))
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False


def run(host=DEFAULT_HOST, port=DEFAULT_PORT, workers=DEFAULT_WORKERS,
        time_limit=DEFAULT_TIMEOUT, max_body=DEFAULT_MAX_BODY, evaluate=None, check=True,
        limits=evaluation.DEFAULT_LIMITS, token_file=None, access_log="-"):
    """Serve until stopped (Ctrl-C or SIGTERM)."""
    try:
        from gunicorn.app.base import BaseApplication
    except ImportError:
        raise AppError("serving needs gunicorn: install kestrin with its serve extra, "
                       + INSTALL_HINT)

    token = read_token(token_file) if token_file is not None else None
    if not LOG.handlers:
        _handler(LOG, "-", LOG_FORMAT)
    if access_log is not None and not ACCESS_LOG.handlers:
        _handler(ACCESS_LOG, access_log, ACCESS_FORMAT)
    info = store.prepare()
    store.read_only()
    if evaluate is None:
        evaluate = default_evaluator()
    service = Service(evaluate=evaluate, check=check, time_limit=time_limit, max_body=max_body,
                      limits=limits, token=token)
    options = gunicorn_options(host, port, workers, time_limit)
    LOG.info("database %s, samples from %s to %s", settings.database_shown(),
             windows.format_millis(int(info["first_sample_ms"])),
             windows.format_millis(int(info["last_sample_ms"])))
    LOG.info("at most %d windows, %d sampling instants and %d comparisons per request; %s",
             limits.windows, limits.instants, limits.comparisons,
             "a bearer token required" if token is not None else "no token required")

    class Application(BaseApplication):
        def load_config(self):
            for key, value in options.items():
                self.cfg.set(key, value)
            self.cfg.set("when_ready", _announce)

        def load(self):
            return service

    Application().run()
    return 0
