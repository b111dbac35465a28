"""`kestrin-app serve`: the HTTP service (`web.Service`) under gunicorn,
with synchronous worker processes, until Ctrl-C or SIGTERM.

The database is prepared (made and seeded if it is new) once, before the
workers start; from then on the process only reads it.  The failures of
requests, with their tracebacks, go to the log on stderr beside gunicorn's
own lines.
"""

import logging
import sys

from kestrin_app import store
from kestrin_app.cleaning import windows
from kestrin_app.errors import AppError
from kestrin_app.faces.web import (DEFAULT_MAX_BODY, DEFAULT_TIMEOUT, LOG, Service,
                                   default_evaluator)
from kestrin_app.store import settings

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
DEFAULT_WORKERS = 2
# gunicorn replaces a worker that has not answered this much longer than
# the time limit: the limit's own timer has failed to end the request
HARD_TIMEOUT_MARGIN = 5


def gunicorn_options(host, port, workers, time_limit):
    hard = int(time_limit + HARD_TIMEOUT_MARGIN + 0.999) if time_limit else 0
    return {
        "bind": ["%s:%d" % (("[%s]" % host) if ":" in host else host, port)],
        "workers": workers,
        "worker_class": "sync",
        "timeout": hard,
        "graceful_timeout": 5,
        "proc_name": "kestrin-app",
        "errorlog": "-",
        "loglevel": "info",
        "preload_app": True,
    }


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


def run(host=DEFAULT_HOST, port=DEFAULT_PORT, workers=DEFAULT_WORKERS,
        time_limit=DEFAULT_TIMEOUT, max_body=DEFAULT_MAX_BODY, evaluate=None, check=True):
    """Serve until stopped (Ctrl-C or SIGTERM)."""
    try:
        from gunicorn.app.base import BaseApplication
    except ImportError:
        raise AppError("serving needs gunicorn: install the project with its serve extra, "
                       "pip install \".[serve]\"")

    if not LOG.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter(
            "[%(asctime)s] [%(process)d] [%(levelname)s] %(message)s", "%Y-%m-%d %H:%M:%S %z"))
        LOG.addHandler(handler)
        LOG.setLevel(logging.INFO)
        LOG.propagate = False
    info = store.prepare()
    store.read_only()
    if evaluate is None:
        evaluate = default_evaluator()
    service = Service(evaluate=evaluate, check=check, time_limit=time_limit, max_body=max_body)
    options = gunicorn_options(host, port, workers, time_limit)
    LOG.info("database %s, samples from %s to %s", settings.database_shown(),
             windows.format_millis(int(info["first_sample_ms"])),
             windows.format_millis(int(info["last_sample_ms"])))

    class Application(BaseApplication):
        def load_config(self):
            for key, value in options.items():
                self.cfg.set(key, value)
            self.cfg.set("when_ready", _announce)

        def load(self):
            return service

    Application().run()
    return 0
