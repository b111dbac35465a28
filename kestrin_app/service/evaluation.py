"""The evaluation service: kestrin.main wired to the application.

`load_kestrin()` imports kestrin with the application's modules (the folder
`outside/`) first on sys.path; `check_request(request)` refuses a request
the application could not use, in the terms of the request itself;
`evaluate(request)` returns the JSON text kestrin.main gives for it, read
from one database file throughout.  The command line and the HTTP service
both evaluate through here.
"""

import json
import os
import sys

from kestrin_app import OUTSIDE_MODULES, store
from kestrin_app.cleaning import conditions, explain, windows
from kestrin_app.cleaning.counting import resolve_tags
from kestrin_app.cleaning.explain import NO_VERSION
from kestrin_app.errors import AppError, UsageError, kind, shown


def outside_folder():
    """The folder holding the application's modules that kestrin imports."""
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(package, "outside")


def load_kestrin():
    """Import kestrin with the application's modules first on sys.path.

    The folder goes first so that no other module of the same generic name
    (a `config` in the current directory, say) is taken instead.  If one of
    those names is already imported from elsewhere, kestrin would be wired to
    the wrong module, so that is refused."""
    folder = outside_folder()
    for name in OUTSIDE_MODULES:
        module = sys.modules.get(name)
        if module is None:
            continue
        where = getattr(module, "__file__", None) or "(built in)"
        if os.path.dirname(os.path.abspath(where)) != folder:
            raise AppError("a module named %r is already loaded from %s, so kestrin cannot be "
                           "given the application's own" % (name, where))
    while folder in sys.path:
        sys.path.remove(folder)
    sys.path.insert(0, folder)
    try:
        import kestrin
    except ImportError as error:
        if getattr(error, "name", None) == "kestrin":
            raise AppError("the kestrin extension is not installed in this Python "
                           "(%s): install the project with pip first" % sys.executable)
        raise
    return kestrin


def check_request(request):
    """Refuse a request that the application could not use, in the terms of
    the request itself.  Windows and the loose condition are read in full:
    the cleaning service would raise CleanError for a bad one, which kestrin
    tolerates as a zero count, so the mistake would pass unseen."""
    if not isinstance(request, dict):
        raise UsageError("the request must be a JSON object such as "
                         "{\"model_id\": 12, \"version\": \"1.0\"}, not %s" % kind(request))
    for key in ("model_id", "version"):
        if key not in request:
            raise UsageError("the request has no %r" % key)
    model_id = request["model_id"]
    if isinstance(model_id, bool) or not isinstance(model_id, (int, str)):
        raise UsageError("the request's model_id must be a whole number such as 12, not %s"
                         % shown(model_id))
    if not isinstance(request["version"], str):
        raise UsageError("the request's version must be a text such as \"1.0\" (or %s for the "
                         "model's current version), not %s"
                         % (json.dumps(NO_VERSION), shown(request["version"])))
    if "time" in request:
        if not isinstance(request["time"], str):
            raise UsageError("the request's time must be a window text "
                             "\"start,end;start,end\", not %s" % kind(request["time"]))
        windows.check_window_text(request["time"])
    if "constraints" in request:
        if not isinstance(request["constraints"], str):
            raise UsageError("the request's constraints must be a condition text such as "
                             "\"[QF_D1_10CCS:MW.OUT]>100\", not %s" % kind(request["constraints"]))
        condition = conditions.parse(request["constraints"])
        with store.database() as conn:
            resolve_tags(conn, condition, [])


def evaluate(request, events=None, check=True):
    """The JSON text that kestrin.main returns for `request` (checked first
    with `check`), read from one database file throughout.  What the
    application was asked on the way (see explain) is appended to `events`
    when given, also when the evaluation fails."""
    kestrin = load_kestrin()
    with explain.watching() as seen:
        try:
            with store.database():
                if check:
                    check_request(request)
                return kestrin.main(request)
        finally:
            if events is not None:
                events.extend(seen)
