"""The `kestrin-app` command: evaluate requests against the reference
application and list what it holds.

    kestrin-app run MODEL_ID [VERSION] [--time WINDOWS] [--constraints CONDITION] [--explain]
    kestrin-app request [JSON | @FILE | -] [--explain]
    kestrin-app list-models [--json]
    kestrin-app info
    kestrin-app reseed [--wait SECONDS]

Options for every command: --db PATH (the database file; else
$KESTRIN_APP_DB, else the user's data folder) and --debug (show the
traceback of a failure).  `run` and `request` print the JSON text that
kestrin.main returns, and nothing else, on stdout; notes (windows in which
the database holds no samples, the `--explain` lines) go to stderr.

Exit status: 0 done; 1 wrong input or a failure, with one line
"kestrin-app: error: ..." on stderr (also when the result cannot be
written); 2 a command line that cannot be read (argparse's usage message);
75 a passing conflict (another process is seeding the database): the same
command succeeds when tried again; 130 interrupted.

A subcommand is a function `command_NAME(args)` and a few lines in
`build_parser` that add its parser and set `handler`.
"""

import argparse
import json
import math
import os
import sys

from kestrin_app import (OUTSIDE_MODULES, __version__, conditions, explain, registry, seed,
                         settings, store, windows)
from kestrin_app.counting import resolve_tags
from kestrin_app.errors import AppError, RetryableError, cut, kind, shown

PROGRAM = "kestrin-app"
NO_VERSION = "v-test"

EXIT_FAILURE = 1
EXIT_RETRY = 75  # sysexits' EX_TEMPFAIL
EXIT_INTERRUPTED = 130

# An error line says what is wrong in a few hundred characters at most,
# however long the input it quotes.
MAX_ERROR_TEXT = 400
# No number in a request has more digits than this (Python refuses to read
# much longer ones, and no model id or count is near it).
MAX_DIGITS = 400


class UsageError(AppError):
    """Input that the command refuses before anything is evaluated."""


class OutputError(AppError):
    """The result cannot be written to standard output."""


def _silence_stdout():
    """Point file descriptor 1 at the null device, so that the interpreter's
    last flush of what could not be written does not fail once more."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, 1)
        finally:
            os.close(null)
    except OSError:
        pass


def out(text):
    """Write `text` and a line end to standard output, and flush it;
    OutputError when that fails or stdout is closed."""
    stream = sys.stdout
    if stream is None:
        raise OutputError("standard output is closed, so the result cannot be written")
    try:
        stream.write(text + "\n")
        stream.flush()
    except (OSError, ValueError) as error:
        _silence_stdout()
        reason = getattr(error, "strerror", None) or str(error)
        raise OutputError("cannot write the result to standard output: %s" % reason)


def say(text):
    """Write one line to standard error, if there is one."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(text + "\n")
        stream.flush()
    except (OSError, ValueError):
        pass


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


def _decoded(data, where):
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        raise UsageError("%s is not UTF-8 text (byte 0x%02x at position %d)"
                         % (where, data[error.start], error.start))


def _request_text(source):
    if source is None or source == "-":
        stream = sys.stdin
        if stream is None:
            raise UsageError("standard input is closed: give the request as an argument "
                             "or as @FILE")
        buffer = getattr(stream, "buffer", None)
        if buffer is None:
            return stream.read()
        return _decoded(buffer.read(), "standard input")
    if source.startswith("@"):
        name = source[1:]
        try:
            with open(name, "rb") as handle:
                data = handle.read()
        except (OSError, IOError) as error:
            raise UsageError("cannot read %s: %s" % (cut(name, 200), error.strerror or error))
        return _decoded(data, cut(name, 200))
    return source


def _no_constant(name):
    raise UsageError("the request is not valid JSON: %s is no JSON value" % name)


def _json_integer(text):
    digits = len(text.lstrip("-"))
    if digits > MAX_DIGITS:
        raise UsageError("the request holds a number of %d digits, longer than any value "
                         "of a request can be" % digits)
    return int(text)


def _json_real(text):
    value = float(text)
    if not math.isfinite(value):
        raise UsageError("the request holds the number %s, which is too large for a "
                         "floating-point number" % cut(text, 40))
    return value


def _read_json(source):
    text = _request_text(source)
    try:
        return json.loads(text, parse_constant=_no_constant, parse_int=_json_integer,
                          parse_float=_json_real)
    except ValueError as error:
        raise UsageError("the request is not valid JSON: %s" % error)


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


def evaluate(request, check=True):
    """The JSON text that kestrin.main returns for `request`, read from one
    database file throughout (see store.session)."""
    return evaluate_watched(request, [], check)


def evaluate_watched(request, events, check=True):
    """evaluate(), appending to `events` what the application was asked on
    the way (see explain), also when the evaluation fails."""
    kestrin = load_kestrin()
    with explain.watching() as seen:
        try:
            with store.session():
                if check:
                    check_request(request)
                return kestrin.main(request)
        finally:
            events.extend(seen)


def _evaluate_and_print(request, args):
    events = []
    try:
        text = evaluate_watched(request, events, check=not args.no_check)
    except Exception as error:
        if args.no_check and not isinstance(error, AppError):
            # what kestrin itself says of input that nothing checked
            raise AppError("kestrin.main refused the unchecked request: %s: %s"
                           % (type(error).__name__, error))
        raise
    finally:
        if args.explain:
            for line in explain.explanation(events):
                say("explain: " + line)
    warning = explain.outside_windows(events)
    if warning:
        say("%s: warning: %s" % (PROGRAM, warning))
    out(text)


def _model_id(text):
    """A model id given on the command line: a whole number in decimal
    digits (of a sane length) as an int, anything else as the text."""
    core = text.strip()
    digits = core[1:] if core.startswith("-") else core
    if digits and len(digits) <= 30 and all("0" <= ch <= "9" for ch in digits):
        return int(core)
    return text


def command_run(args):
    request = {"model_id": _model_id(args.model_id), "version": args.model_version}
    if args.time is not None:
        request["time"] = args.time
    if args.constraints is not None:
        request["constraints"] = args.constraints
    _evaluate_and_print(request, args)


def command_request(args):
    _evaluate_and_print(_read_json(args.json), args)


def _limits(point):
    def text(value):
        return "" if value is None else str(value)
    return "%s (%s..%s)" % (point["PointId"], text(point["Lower"]), text(point["Upper"]))


def command_list_models(args):
    records = registry.all_models()
    if args.json:
        out(json.dumps(records, indent=2))
        return
    rows = [("MODEL", "VERSION", "CURRENT", "UNIT", "POINTS (LOWER..UPPER)", "ALARM CONDITION")]
    for record in records:
        rows.append((str(record["model_id"]), record["version"],
                     "yes" if record["current"] else "no", record["unit"],
                     ", ".join(_limits(point) for point in record["pointInfo"]),
                     record["alarmmodelset"].get("alarmcondition", "(none)")))
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]) - 1)]
    lines = []
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)]
        lines.append("  ".join(cells + [row[-1]]).rstrip())
    out("\n".join(lines))


def _info_text(meta, tags):
    return json.dumps({
        "database": settings.database_path(),
        "seeded_at": windows.format_millis(int(meta["seeded_at_ms"])),
        "first_sample": windows.format_millis(int(meta["first_sample_ms"])),
        "last_sample": windows.format_millis(int(meta["last_sample_ms"])),
        "step_ms": int(meta["step_ms"]),
        "tags": [{"name": name, "description": description, "unit": unit}
                 for name, description, unit in tags],
    }, indent=2)


def command_info(args):
    with store.database() as conn:
        meta = store.info(conn)
        tags = store.tag_rows(conn)
    out(_info_text(meta, tags))


def command_reseed(args):
    meta = store.reseed(wait=args.wait)
    # the tags of a newly seeded database, as tag_rows lists them
    tags = [(name,) + seed.TAGS[name][:2] for name in sorted(seed.TAGS)]
    out(_info_text(meta, tags))


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError("%s is not a number of seconds" % shown(text))
    return value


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
    run.add_argument("--explain", action="store_true",
                     help="tell on stderr what the cleaning service was handed and why it "
                          "left instants out")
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
    request.add_argument("--explain", action="store_true",
                         help="tell on stderr what the cleaning service was handed and why it "
                              "left instants out")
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
                    "now (the default ten-day window finds data again).  Commands that "
                    "are reading the old database finish on it.")
    reseed.add_argument("--wait", metavar="SECONDS", type=_seconds,
                        default=store.LOCK_WAIT_SECONDS,
                        help="how long to wait for another process that is seeding the same "
                             "database (default %(default)s); then exit with status 75")
    reseed.set_defaults(handler=command_reseed)

    from kestrin_app import front, report, server
    server.add_command(commands, common)
    front.add_command(commands, common)
    report.add_command(commands, common)
    return parser


def _error_text(error):
    if isinstance(error, AppError):
        text = str(error)
    else:
        text = "%s: %s" % (type(error).__name__, error)
    return cut(" ".join(text.splitlines()), MAX_ERROR_TEXT)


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
        say("%s: interrupted" % PROGRAM)
        return EXIT_INTERRUPTED
    except Exception as error:
        if debug:
            raise
        say("%s: error: %s" % (PROGRAM, _error_text(error)))
        return EXIT_RETRY if isinstance(error, RetryableError) else EXIT_FAILURE
    return 0
