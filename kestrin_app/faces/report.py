"""`kestrin-app report`: the coverage of each model on each stored day.

    kestrin-app report [--days N] [--models 12,21] [--format table|csv|json]
                       [--plot FILE.svg]

Every figure is what kestrin.main returns for the model's current version
and the window of that day (see `daily`).  The table goes to stdout;
`--plot` also writes the dashboard's heat map (see `chart`) as an SVG file.
While it works, a progress bar is drawn on stderr when stderr is a terminal.
"""

import argparse
import csv
import io
import json
import sys

from kestrin_app import chart, daily
from kestrin_app.errors import AppError

FORMATS = ("table", "csv", "json")
CSV_COLUMNS = ("model_id", "version", "day", "expectedSampleNum", "actualSampleNum",
               "load_coverage")


class Progress:
    """A one-line bar on a terminal: `[#####.....]  45/96`; nothing
    anywhere else."""

    WIDTH = 30

    def __init__(self, stream, label):
        self.stream = stream
        self.label = label
        self.active = _is_terminal(stream)
        self.drawn = False

    def __call__(self, done, total):
        if not self.active or total <= 0:
            return
        filled = self.WIDTH * done // total
        self.stream.write("\r%s [%s%s] %*d/%d" % (self.label, "#" * filled,
                                                  "." * (self.WIDTH - filled),
                                                  len(str(total)), done, total))
        self.stream.flush()
        self.drawn = True

    def close(self):
        if self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn = False


def _is_terminal(stream):
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


def model_list(text):
    """The model ids of a --models value such as "12,21"."""
    ids = []
    for piece in text.split(","):
        piece = piece.strip()
        if not piece:
            continue
        if not all("0" <= ch <= "9" for ch in piece):
            raise argparse.ArgumentTypeError("%r is not a model id (a whole number)" % piece)
        ids.append(int(piece))
    if not ids:
        raise argparse.ArgumentTypeError("no model ids given")
    return ids


def day_count(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError("%r is not a positive number of days" % text)
    return value


def render_table(table):
    """Days down, models across; each cell "coverage (actual/expected)"."""
    header = ["DAY"] + ["%s v%s" % (m.model_id, m.version) for m in table.models]
    rows = [header]
    for day in table.days:
        row = [day.isoformat()]
        for model in table.models:
            cell = table.cell(model, day)
            row.append("%s (%s/%s)" % (cell.coverage_text(), cell.actual, cell.expected))
        rows.append(row)
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = ["  ".join(cell.rjust(width) if i else cell.ljust(width)
                       for i, (cell, width) in enumerate(zip(row, widths))).rstrip()
             for row in rows]
    lines.append("coverage = actual / expected samples of the day; \"Inf\": none expected")
    return "\n".join(lines) + "\n"


def render_csv(table):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    for cell in table.rows():
        writer.writerow([cell.model_id, cell.version, cell.day.isoformat(), cell.expected,
                         cell.actual, cell.coverage])
    return out.getvalue()


def render_json(table):
    return json.dumps(table.as_json(), indent=2) + "\n"


RENDER = {"table": render_table, "csv": render_csv, "json": render_json}


def write_plot(path, table):
    lower = path.lower()
    if not lower.endswith(".svg"):
        raise AppError("--plot writes SVG: give a file name ending in .svg, not %r" % path)
    try:
        with io.open(path, "w", encoding="utf-8") as handle:
            handle.write(chart.svg(table))
    except (OSError, IOError) as error:
        raise AppError("cannot write %s: %s" % (path, error.strerror or error))


def command_report(args):
    from kestrin_app import cli
    evaluate = cli.load_kestrin().main
    progress = Progress(sys.stderr, "evaluating")
    try:
        table = daily.compute(evaluate, model_ids=args.models, last_days=args.days,
                              progress=progress)
    finally:
        progress.close()
    text = RENDER[args.format](table)
    if args.plot:
        write_plot(args.plot, table)
    sys.stdout.write(text)
    sys.stdout.flush()
    if args.plot:
        sys.stderr.write("kestrin-app: chart written to %s\n" % args.plot)


def add_command(commands, common):
    report = commands.add_parser(
        "report", parents=[common], help="coverage of each model on each stored day",
        description="Print the coverage of each model (current version) on each day of "
                    "the stored span, as kestrin.main gives it for that day's window.")
    report.add_argument("--days", type=day_count, metavar="N",
                        help="only the last N stored days (default: all of them)")
    report.add_argument("--models", type=model_list, metavar="IDS",
                        help="model ids, comma-separated (default: every model)")
    report.add_argument("--format", choices=FORMATS, default="table",
                        help="table (default), csv or json")
    report.add_argument("--plot", metavar="FILE",
                        help="also draw the chart of the dashboard into FILE (SVG)")
    report.set_defaults(handler=command_report)
    return report
