"""What `kestrin-app report` prints: the coverage of each model on each
stored day, as a table, CSV or JSON, and the chart it may write.

    kestrin-app report [--days N] [--models 12,21] [--format table|csv|json]
                       [--plot FILE.svg]

Every figure is what kestrin.main returns for the model's current version
and the window of that day (see `service.daily`).  The command line prints
the table on stdout; `--plot` also writes the dashboard's heat map (see
`chart`) as an SVG file.  While it works, `Progress` draws a bar on stderr
when stderr is a terminal.
"""

import csv
import io
import json

from kestrin_app.errors import AppError
from kestrin_app.faces import chart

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


def render_table(table):
    """Days down, models across; each cell "coverage (actual/expected)"."""
    header = ["DAY"] + [model.label() for model in table.models]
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
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(chart.svg(table))
    except OSError as error:
        raise AppError("cannot write %s: %s" % (path, error.strerror or error))
