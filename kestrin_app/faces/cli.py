"""The `kestrin-app` command: evaluate requests against the reference
application and list what it holds.

    kestrin-app run MODEL_ID [VERSION] [--time WINDOWS] [--constraints CONDITION] [--explain]
                    [--max-windows N] [--max-instants N] [--max-comparisons N]
    kestrin-app request [JSON | @FILE | -] [--explain]
                        [--max-windows N] [--max-instants N] [--max-comparisons N]
    kestrin-app list-models [--json]
    kestrin-app info
    kestrin-app reseed [--wait SECONDS]
    kestrin-app import --models FILE --samples FILE [--tags FILE] [--wait SECONDS]
    kestrin-app export --models FILE --samples FILE [--tags FILE]
    kestrin-app report [--days N] [--models IDS] [--format table|csv|json] [--plot FILE]
    kestrin-app serve [--host HOST] [--port PORT] [--workers N] [--timeout SECONDS]
                      [--max-body BYTES] [--max-windows N] [--max-instants N]
                      [--max-comparisons N]
                      [--token-file PATH] [--access-log PATH]

Options for every command: --db PATH (the database file, or a PostgreSQL
server's database as a postgresql:// URL; else $KESTRIN_APP_DB, else the
user's data folder) and --debug (show the traceback of a failure).  `run` and `request` print the JSON text that
kestrin.main returns, and nothing else, on stdout; notes (windows in which
the database holds no samples, the `--explain` lines) go to stderr.

Exit status: 0 done; 1 wrong input or a failure, with one line
"kestrin-app: error: ..." on stderr (also when the result cannot be
written); 2 a command line that cannot be read (argparse's usage message);
75 a passing conflict (another process is seeding the database): the same
command succeeds when tried again; 130 interrupted.

A subcommand is a function `command_NAME(args)` and a few lines in
`build_parser` that add its parser and set `handler`; every option of every
command is defined here, its value read by `option_value`.  The command
only reads its input and prints: the work is the evaluation service's
(`service.evaluation`), the store's and the other faces'.  Nothing but
`__main__` and the console script imports this module.
"""

import argparse
import functools
import json
import math
import os
import sys

from kestrin_app import __version__, store
from kestrin_app.cleaning import explain, registry, windows
from kestrin_app.cleaning.explain import NO_VERSION
from kestrin_app.errors import (AppError, RetryableError, UsageError, ascii_digits, cut,
                                shown)
from kestrin_app.faces import front, gunicorn_run, report, web
from kestrin_app.service import daily, evaluation, transfer
from kestrin_app.store import seed, settings

PROGRAM = "kestrin-app"

EXIT_FAILURE = 1
EXIT_RETRY = 75  # sysexits' EX_TEMPFAIL
EXIT_INTERRUPTED = 130

# An error line says what is wrong in a few hundred characters at most,
# however long the input it quotes.
MAX_ERROR_TEXT = 400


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
        except OSError as error:
            raise UsageError("cannot read %s: %s" % (cut(name, 200), error.strerror or error))
        return _decoded(data, cut(name, 200))
    return source


def _no_constant(name):
    raise UsageError("the request is not valid JSON: %s is no JSON value" % name)


def _json_real(text):
    value = float(text)
    if not math.isfinite(value):
        raise UsageError("the request holds the number %s, which is too large for a "
                         "floating-point number" % cut(text, 40))
    return value


def _read_json(source):
    text = _request_text(source)
    try:
        return json.loads(text, parse_constant=_no_constant, parse_int=evaluation.json_integer,
                          parse_float=_json_real)
    except ValueError as error:
        raise UsageError("the request is not valid JSON: %s" % error)


def _evaluate_and_print(request, args):
    events = []
    try:
        text = evaluation.evaluate(request, events, check=not args.no_check,
                                   limits=_limits_of(args))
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
    if len(digits) <= 30 and ascii_digits(digits):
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
        "database": settings.database_shown(),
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


def command_import(args):
    progress = report.Progress(sys.stderr, "importing (MiB)")
    try:
        meta, summary, tags = transfer.import_files(args.models, args.samples, args.tags,
                                                    progress=progress, wait=args.wait)
    finally:
        progress.close()
    say("%s: imported %d samples of %d tags and %d model versions; skipped %d exact "
        "duplicates and %d rows without a value"
        % (PROGRAM, summary.samples, summary.tags, summary.models, summary.duplicates,
           summary.missing))
    if summary.no_load_tag:
        models = sorted({model for model, _ in summary.no_load_tag})
        load_tags = sorted({tag for _, tag in summary.no_load_tag})
        say("%s: warning: without constraints, a request for model %s counts nothing expected: "
            "its default loose condition names %s, which this data set does not hold"
            % (PROGRAM, ", ".join(map(str, models)), " and ".join(load_tags)))
    out(_info_text(meta, tags))


def command_export(args):
    progress = report.Progress(sys.stderr, "exporting (tags)")
    try:
        models, tags, samples = transfer.export_files(args.models, args.samples, args.tags,
                                                      progress=progress)
    finally:
        progress.close()
    say("%s: exported %d model versions, %d tags and %d samples" % (PROGRAM, models, tags,
                                                                  samples))


def command_report(args):
    progress = report.Progress(sys.stderr, "evaluating")
    try:
        table = daily.compute(evaluation.load_kestrin().main, model_ids=args.models,
                              last_days=args.days, progress=progress)
    finally:
        progress.close()
    text = report.RENDER[args.format](table)
    if args.plot:
        report.write_plot(args.plot, table)
    sys.stdout.write(text)
    sys.stdout.flush()
    if args.plot:
        sys.stderr.write("%s: chart written to %s\n" % (PROGRAM, args.plot))


def command_front_config(args):
    text = front.render(listen=args.listen, upstreams=args.upstream or [front.DEFAULT_UPSTREAM],
                        max_body=args.max_body, paths=front.paths_under(args.dir),
                        time_limit=args.timeout, user=args.user, group=args.group,
                        worker_processes=args.workers, client_timeout=args.client_timeout)
    out(text.rstrip("\n"))
    return 0


def command_serve(args):
    return gunicorn_run.run(host=args.host, port=args.port, workers=args.workers,
                            time_limit=args.timeout, max_body=args.max_body,
                            limits=_limits_of(args), token_file=args.token_file,
                            access_log=args.access_log)


def _limits_of(args):
    return evaluation.Limits(windows=args.max_windows, instants=args.max_instants,
                             comparisons=args.max_comparisons)


# -- the values of options -------------------------------------------------------

def option_value(convert, accepted, what):
    """The argparse type of an option whose value `convert` reads (a
    ValueError when it cannot) and `accepted` allows; any other value is
    refused as "VALUE is not WHAT"."""
    def read(text):
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None or not accepted(value):
            raise argparse.ArgumentTypeError("%s is not %s" % (shown(text), what))
        return value
    return read


_seconds = option_value(float, lambda value: math.isfinite(value) and value >= 0,
                        "a number of seconds")
_time_limit = option_value(float, lambda value: 0 < value <= 3600,
                           "a number of seconds (above 0, at most 3600)")
_positive_int = option_value(int, lambda value: value > 0, "a positive whole number")
_day_count = option_value(int, lambda value: value > 0, "a positive number of days")
_port = option_value(int, lambda value: 0 <= value <= 65535, "a port number (0 to 65535)")


def _front_value(check):
    """The argparse type of a front-config option whose value `check`
    reads, refused in the words of its FrontError."""
    def read(text):
        try:
            return check(text)
        except front.FrontError as error:
            raise argparse.ArgumentTypeError(str(error))
    return read


_listen = _front_value(lambda text: front.parse_address(text, "listen address") and text)
_upstream = _front_value(lambda text: front.parse_address(text, "upstream") and text)
_front_folder = _front_value(lambda text: front.checked_path(os.path.abspath(text), "folder"))
_nginx_workers = option_value(lambda text: text if text == "auto" else int(text),
                              lambda value: value == "auto" or value > 0,
                              "auto or a positive whole number")


def _model_ids(text):
    """The model ids of a --models value such as "12,21"."""
    ids = []
    for piece in text.split(","):
        piece = piece.strip()
        if not piece:
            continue
        if not ascii_digits(piece):
            raise argparse.ArgumentTypeError("%s is not a model id (a whole number)"
                                             % shown(piece))
        ids.append(int(piece))
    if not ids:
        raise argparse.ArgumentTypeError("no model ids given")
    return ids


def _evaluation_options(parser, unchecked):
    """--no-check (`unchecked` tells what it does), --explain and the limits."""
    parser.add_argument("--no-check", action="store_true", help=unchecked)
    parser.add_argument("--explain", action="store_true",
                        help="tell on stderr what the cleaning service was handed and why it "
                             "left instants out")
    _limit_options(parser)


def _limit_options(parser):
    """--max-windows, --max-instants and --max-comparisons, the limits of one
    request's work (not checked with --no-check)."""
    parser.add_argument("--max-windows", type=_positive_int, metavar="N",
                        default=evaluation.DEFAULT_MAX_WINDOWS,
                        help="most windows one request may hold (default %(default)s)")
    parser.add_argument("--max-instants", type=_positive_int, metavar="N",
                        default=evaluation.DEFAULT_MAX_INSTANTS,
                        help="most sampling instants (one every five minutes in each window, "
                             "summed over the windows) one request may hold "
                             "(default %(default)s, a leap year's)")
    parser.add_argument("--max-comparisons", type=_positive_int, metavar="N",
                        default=evaluation.DEFAULT_MAX_COMPARISONS,
                        help="most comparisons the request's condition (constraints) may hold "
                             "(default %(default)s)")


def build_parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--db", metavar="PATH", default=argparse.SUPPRESS,
                        help="database file, or a PostgreSQL database as "
                             "postgresql://USER:PASSWORD@HOST:PORT/NAME "
                             "(default: $%s, else %s)"
                        % (settings.ENVIRONMENT_VARIABLE, settings.default_database_path()))
    common.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                        help="show the full traceback of a failure")

    parser = argparse.ArgumentParser(
        prog=PROGRAM, parents=[common],
        description="Evaluate kestrin coverage requests against the reference application "
                    "and its database (an embedded SQLite file, or PostgreSQL).")
    parser.add_argument("--version", action="version", version="%s %s" % (PROGRAM, __version__))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    command = functools.partial(_command, commands, common)

    run = command(command_run, "run", help="evaluate one model",
                  description="Evaluate one model and print the JSON text kestrin.main "
                              "returns.")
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
    _evaluation_options(run, "pass windows and condition to kestrin unchecked")

    request = command(
        command_request, "request", help="evaluate a whole request record given as JSON",
        description="Evaluate a request record such as "
                    "'{\"model_id\": 12, \"version\": \"1.0\", \"time\": \"start,end\"}' "
                    "and print the JSON text kestrin.main returns.")
    request.add_argument("json", metavar="JSON", nargs="?",
                         help="the request as JSON text, @FILE to read it from a file, "
                              "or - (the default) to read it from standard input")
    _evaluation_options(request, "pass the record to kestrin unchecked")

    listing = command(command_list_models, "list-models", help="list the models",
                      description="List every model version in the registry.")
    listing.add_argument("--json", action="store_true", help="print the model records as JSON")

    command(command_info, "info", help="describe the database",
            description="Print where the database is and what it holds.")

    reseed = command(
        command_reseed, "reseed", help="make the database anew, its month ending now",
        description="Replace the database by a newly seeded one whose month of samples ends "
                    "now (the default ten-day window finds data again).  Commands that "
                    "are reading the old database finish on it.")
    reseed.add_argument("--wait", metavar="SECONDS", type=_seconds,
                        default=store.LOCK_WAIT_SECONDS,
                        help="how long to wait for another process that is seeding the same "
                             "database (default %(default)s); then exit with status 75")

    importing = command(
        command_import, "import", help="replace the data set by your own models and samples",
        description="Read models (JSON), samples (CSV: tag,timestamp,value) and optionally "
                    "tags (CSV: name,description,unit), checking every row, into a new data "
                    "set that replaces the database's in one step.  The first mistake ends "
                    "the import, naming file, line and field, and leaves the database as it "
                    "was.")
    importing.add_argument("--models", metavar="FILE", required=True,
                           help="the model versions, a JSON list")
    importing.add_argument("--samples", metavar="FILE", required=True,
                           help="the samples, CSV with the header tag,timestamp,value")
    importing.add_argument("--tags", metavar="FILE",
                           help="the tags, CSV with the header name,description,unit "
                                "(default: the tags the samples name, without description "
                                "or unit)")
    importing.add_argument("--wait", metavar="SECONDS", type=_seconds,
                           default=store.LOCK_WAIT_SECONDS,
                           help="how long to wait for another process that is building the "
                                "same database (default %(default)s); then exit with status 75")

    exporting = command(
        command_export, "export", help="write the data set as files that import reads",
        description="Write the database's models, samples and (with --tags) tags in the "
                    "formats of import, so that importing them gives the same data set.")
    exporting.add_argument("--models", metavar="FILE", required=True,
                           help="where to write the model versions (JSON)")
    exporting.add_argument("--samples", metavar="FILE", required=True,
                           help="where to write the samples (CSV)")
    exporting.add_argument("--tags", metavar="FILE",
                           help="where to write the tags with their descriptions and units "
                                "(CSV)")

    serve = command(
        command_serve, "serve", help="serve the API and the dashboard over HTTP",
        description="Serve POST /coverage, GET /models, GET /health and the dashboard at / "
                    "with gunicorn, until Ctrl-C.  Needs the serve extra: "
                    + gunicorn_run.INSTALL_HINT + ".")
    serve.add_argument("--host", default=gunicorn_run.DEFAULT_HOST,
                       help="address to listen on (default %s: this machine only)"
                       % gunicorn_run.DEFAULT_HOST)
    serve.add_argument("--port", type=_port, default=gunicorn_run.DEFAULT_PORT,
                       help="port (default %d; 0 picks a free one)" % gunicorn_run.DEFAULT_PORT)
    serve.add_argument("--workers", type=_positive_int, default=gunicorn_run.DEFAULT_WORKERS,
                       help="worker processes, each answering one request at a time "
                            "(default %d)" % gunicorn_run.DEFAULT_WORKERS)
    serve.add_argument("--timeout", type=_time_limit, default=web.DEFAULT_TIMEOUT,
                       metavar="SECONDS",
                       help="time limit of one request (default %g s)" % web.DEFAULT_TIMEOUT)
    serve.add_argument("--max-body", type=_positive_int, default=web.DEFAULT_MAX_BODY,
                       metavar="BYTES",
                       help="largest request body accepted (default %d)" % web.DEFAULT_MAX_BODY)
    _limit_options(serve)
    serve.add_argument("--token-file", metavar="PATH",
                       help="require every request to carry the token in this file as "
                            "\"Authorization: Bearer TOKEN\"; the file must be readable by "
                            "its owner only (chmod 600)")
    serve.add_argument("--access-log", metavar="PATH", default="-",
                       help="file the access log is appended to, one line per request "
                            "(default -: standard error)")

    front_config = command(
        command_front_config, "front-config", help="print the nginx configuration of the front",
        description="Print a complete nginx configuration that puts nginx in front of one "
                    "or more `kestrin-app serve` instances: it reads every request whole "
                    "before an instance sees it, so slow clients cannot hold the workers, "
                    "and answers its own refusals as {\"error\": ...} JSON.  Run it with "
                    "nginx -c FILE; DIR/temp must exist.")
    front_config.add_argument("--listen", metavar="HOST:PORT", default=front.DEFAULT_LISTEN,
                              type=_listen,
                              help="where nginx listens (default %(default)s; :PORT for every "
                                   "address)")
    front_config.add_argument("--upstream", metavar="HOST:PORT", action="append",
                              type=_upstream,
                              help="where an instance of kestrin-app serve listens; repeat it "
                                   "for several (default %s)" % front.DEFAULT_UPSTREAM)
    front_config.add_argument("--max-body", type=_positive_int, default=web.DEFAULT_MAX_BODY,
                              metavar="BYTES",
                              help="serve's --max-body: larger bodies are refused by nginx "
                                   "(default %(default)s)")
    front_config.add_argument("--timeout", type=_time_limit, default=web.DEFAULT_TIMEOUT,
                              metavar="SECONDS",
                              help="serve's --timeout (default %(default)g s)")
    front_config.add_argument("--client-timeout", type=_time_limit,
                              default=front.CLIENT_TIMEOUT, metavar="SECONDS",
                              help="time for a client's whole header, and the longest pause "
                                   "in its body (default %(default)g s)")
    front_config.add_argument("--dir", default=front.DEFAULT_DIR, metavar="DIR",
                              type=_front_folder,
                              help="folder of nginx's pid file, logs and temporary files "
                                   "(DIR/temp, which must exist; default %(default)s)")
    front_config.add_argument("--user", metavar="USER", default=None,
                              help="account of nginx's workers when it is started as root "
                                   "(e.g. www-data)")
    front_config.add_argument("--group", metavar="GROUP", default=None,
                              help="group of nginx's workers (with --user)")
    front_config.add_argument("--workers", type=_nginx_workers, default="auto", metavar="N",
                              help="nginx worker processes (default auto: one per core)")

    reporting = command(
        command_report, "report", help="coverage of each model on each stored day",
        description="Print the coverage of each model (current version) on each day of "
                    "the stored span, as kestrin.main gives it for that day's window.")
    reporting.add_argument("--days", type=_day_count, metavar="N",
                           help="only the last N stored days (default: all of them)")
    reporting.add_argument("--models", type=_model_ids, metavar="IDS",
                           help="model ids, comma-separated (default: every model)")
    reporting.add_argument("--format", choices=report.FORMATS, default="table",
                           help="table (default), csv or json")
    reporting.add_argument("--plot", metavar="FILE",
                           help="also draw the chart of the dashboard into FILE (SVG)")
    return parser


def _command(commands, common, handler, name, **texts):
    """The parser of the subcommand `name`, with the options of every
    command, run by `handler(args)`."""
    parser = commands.add_parser(name, parents=[common], **texts)
    parser.set_defaults(handler=handler)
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
