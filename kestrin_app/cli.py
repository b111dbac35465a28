"""The `kestrin-app` command: evaluate requests against the reference
application and list what it holds.

    kestrin-app run MODEL_ID [VERSION] [--time WINDOWS] [--constraints CONDITION]
    kestrin-app request [JSON | @FILE | -]
    kestrin-app list-models [--json]
    kestrin-app info
    kestrin-app reseed

Options for every command: --db PATH (the database file; else
$KESTRIN_APP_DB, else the user's data folder) and --debug (show the
traceback of a failure).  `run` and `request` print the JSON text that
kestrin.main returns.  Wrong input gives one line on stderr and exit status 1
(2 for a command line that cannot be read).
"""

import argparse
import json
import os
import sys

from kestrin_app import OUTSIDE_MODULES, __version__, conditions, registry, settings, store, windows
from kestrin_app.counting import resolve_tags
from kestrin_app.errors import AppError

PROGRAM = "kestrin-app"
NO_VERSION = "v-test"


class UsageError(AppError):
    """Input that the command refuses before anything is evaluated."""


def outside_folder():
    """The folder holding the application's modules that kestrin imports."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "outside")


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


def _read_json(source):
    if source is None or source == "-":
        text = sys.stdin.read()
    elif source.startswith("@"):
        try:
            with open(source[1:], "r") as handle:
                text = handle.read()
        except (OSError, IOError) as error:
            raise UsageError("cannot read %s: %s" % (source[1:], error.strerror or error))
    else:
        text = source
    try:
        return json.loads(text)
    except ValueError as error:
        raise UsageError("the request is not valid JSON: %s" % error)


def check_request(request):
    """Refuse a request whose windows or loose condition the application
    could not use: the cleaning service would raise CleanError, which
    kestrin tolerates as a zero count, so the mistake would pass unseen."""
    if not isinstance(request, dict):
        raise UsageError("the request must be a JSON object, not %s" % type(request).__name__)
    for key in ("model_id", "version"):
        if key not in request:
            raise UsageError("the request has no %r" % key)
    if "time" in request:
        if not isinstance(request["time"], str):
            raise UsageError("the request's time must be a window text "
                             "\"start,end;start,end\"")
        windows.check_window_text(request["time"])
    if "constraints" in request:
        condition = conditions.parse(request["constraints"])
        with store.database() as conn:
            resolve_tags(conn, condition, [])


def evaluate(request, check=True):
    """The JSON text that kestrin.main returns for `request`."""
    if check:
        check_request(request)
    kestrin = load_kestrin()
    return kestrin.main(request)


def _model_id(text):
    core = text.strip()
    if core and all("0" <= ch <= "9" for ch in core):
        return int(core)
    return text


def command_run(args):
    request = {"model_id": _model_id(args.model_id), "version": args.model_version}
    if args.time is not None:
        request["time"] = args.time
    if args.constraints is not None:
        request["constraints"] = args.constraints
    print(evaluate(request, check=not args.no_check))


def command_request(args):
    request = _read_json(args.json)
    print(evaluate(request, check=not args.no_check))


def _limits(point):
    def text(value):
        return "" if value is None else str(value)
    return "%s (%s..%s)" % (point["PointId"], text(point["Lower"]), text(point["Upper"]))


def command_list_models(args):
    records = registry.all_models()
    if args.json:
        print(json.dumps(records, indent=2))
        return
    rows = [("MODEL", "VERSION", "CURRENT", "UNIT", "POINTS (LOWER..UPPER)", "ALARM CONDITION")]
    for record in records:
        rows.append((str(record["model_id"]), record["version"],
                     "yes" if record["current"] else "no", record["unit"],
                     ", ".join(_limits(point) for point in record["pointInfo"]),
                     record["alarmmodelset"].get("alarmcondition", "(none)")))
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)]
        print("  ".join(cells + [row[-1]]).rstrip())


def command_info(args):
    with store.database() as conn:
        meta = store.info(conn)
        tags = [{"name": name, "description": description, "unit": unit}
                for name, description, unit in store.tag_rows(conn)]
    print(json.dumps({
        "database": settings.database_path(),
        "seeded_at": windows.format_millis(int(meta["seeded_at_ms"])),
        "first_sample": windows.format_millis(int(meta["first_sample_ms"])),
        "last_sample": windows.format_millis(int(meta["last_sample_ms"])),
        "step_ms": int(meta["step_ms"]),
        "tags": tags,
    }, indent=2))


def command_reseed(args):
    store.reseed()
    command_info(args)


def build_parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--db", metavar="PATH", default=argparse.SUPPRESS,
                        help="database file (default: $%s, else %s)"
                        % (settings.ENVIRONMENT_VARIABLE, settings.default_database_path()))
    common.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                        help="show the full traceback of a failure")

    parser = argparse.ArgumentParser(
        prog=PROGRAM, parents=[common],
        description="Evaluate kestrin coverage requests against the reference application "
                    "and its embedded SQLite database.")
    parser.add_argument("--version", action="version", version="%s %s" % (PROGRAM, __version__))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    run = commands.add_parser(
        "run", parents=[common], help="evaluate one model",
        description="Evaluate one model and print the JSON text kestrin.main returns.")
    run.add_argument("model_id", metavar="MODEL_ID", help="model id, e.g. 12")
    run.add_argument("model_version", metavar="VERSION", nargs="?", default=NO_VERSION,
                     help="model version, e.g. 1.0 (default: the model's current version; "
                          "the request then carries the version %r)" % NO_VERSION)
    run.add_argument("--time", metavar="WINDOWS",
                     help="sampling windows \"start,end;start,end\" in local time "
                          "YYYY-MM-DD HH:MM:SS (default: the last ten days)")
    run.add_argument("--constraints", metavar="CONDITION",
                     help="loose condition, e.g. \"[QF_D1_10CCS:MW.OUT]>100\" "
                          "(default: by the model's unit)")
    run.add_argument("--no-check", action="store_true",
                     help="pass windows and condition to kestrin unchecked")
    run.set_defaults(handler=command_run)

    request = commands.add_parser(
        "request", parents=[common], help="evaluate a whole request record given as JSON",
        description="Evaluate a request record such as "
                    "'{\"model_id\": 12, \"version\": \"1.0\", \"time\": \"start,end\"}' "
                    "and print the JSON text kestrin.main returns.")
    request.add_argument("json", metavar="JSON", nargs="?",
                         help="the request as JSON text, @FILE to read it from a file, "
                              "or - (the default) to read it from standard input")
    request.add_argument("--no-check", action="store_true",
                         help="pass the record to kestrin unchecked")
    request.set_defaults(handler=command_request)

    listing = commands.add_parser("list-models", parents=[common], help="list the models",
                                  description="List every model version in the registry.")
    listing.add_argument("--json", action="store_true", help="print the model records as JSON")
    listing.set_defaults(handler=command_list_models)

    info = commands.add_parser("info", parents=[common], help="describe the database",
                               description="Print where the database is and what it holds.")
    info.set_defaults(handler=command_info)

    reseed = commands.add_parser(
        "reseed", parents=[common], help="make the database anew, its month ending now",
        description="Replace the database by a newly seeded one whose month of samples ends "
                    "now (the default ten-day window finds data again).")
    reseed.set_defaults(handler=command_reseed)

    from kestrin_app import report, server
    server.add_command(commands, common)
    report.add_command(commands, common)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    debug = getattr(args, "debug", False)
    if getattr(args, "db", None):
        settings.use_database(args.db)
    try:
        args.handler(args)
    except KeyboardInterrupt:
        if debug:
            raise
        sys.stderr.write("%s: interrupted\n" % PROGRAM)
        return 130
    except Exception as error:
        if debug:
            raise
        if isinstance(error, AppError):
            text = str(error)
        else:
            text = "%s: %s" % (type(error).__name__, error)
        sys.stderr.write("%s: error: %s\n" % (PROGRAM, " ".join(text.split("\n"))))
        return 1
    return 0
