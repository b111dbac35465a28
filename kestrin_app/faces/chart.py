"""The coverage chart: a heat map of models x days, as SVG.

One row per model, one column per day, one mark (`<g class="cell">`) per
model and day, coloured by the day's coverage: red at 0, yellow at 0.5,
green at 1, blue above 1, grey where nothing was expected ("Inf").  Each
mark shows its coverage and holds a title (a tooltip where the SVG is
shown by a browser) with the day's expected and actual counts; its data-*
attributes hold the same figures for scripts.  Nothing in the picture
speaks of hovering: a file written by `report --plot` may end up on paper.

The SVG stands alone (colours and fonts are attributes, not a style sheet),
so the same text is inlined in the dashboard and written by `kestrin-app
report --plot`.  Its width and height are those of the viewBox; the
dashboard's style sheet lets it scale.
"""

from xml.sax.saxutils import escape, quoteattr

from kestrin_app.errors import cut

CELL_WIDTH = 36
CELL_HEIGHT = 30
LABEL_WIDTH = 170
TOP = 58
LEGEND_HEIGHT = 60
# the most characters of a model's label beside its row; the whole label is
# the row's title
LABEL_CHARACTERS = 20
MIN_WIDTH = 640
FONT = "DejaVu Sans, Helvetica, Arial, sans-serif"

# (coverage, colour) stops of the scale from 0 to 1
STOPS = ((0.0, (215, 48, 39)), (0.5, (254, 224, 139)), (1.0, (26, 152, 80)))
ABOVE_ONE = (69, 117, 180)
NO_EXPECTATION = (224, 224, 224)

MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun",
          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def colour(coverage):
    """(r, g, b) of a coverage value (a number, or "Inf")."""
    if not is_number(coverage) or coverage != coverage:
        return NO_EXPECTATION
    if coverage > 1:
        return ABOVE_ONE
    value = max(0.0, float(coverage))
    for (low, low_rgb), (high, high_rgb) in zip(STOPS, STOPS[1:]):
        if value <= high:
            share = (value - low) / (high - low)
            return tuple(int(round(a + (b - a) * share)) for a, b in zip(low_rgb, high_rgb))
    return STOPS[-1][1]


def hex_colour(rgb):
    return "#%02x%02x%02x" % rgb


def ink(rgb):
    """Black or white, whichever reads better on `rgb`."""
    r, g, b = rgb
    return "#ffffff" if (0.299 * r + 0.587 * g + 0.114 * b) < 140 else "#1a1a1a"


def cell_title(cell, model):
    return ("model %s (version %s), %s: coverage %s, expected %s samples, actual %s"
            % (model.model_id, model.version, cell.day.isoformat(), cell.coverage_text(),
               cell.expected, cell.actual))


def _text(x, y, content, size=12, anchor="start", fill="#1a1a1a", weight=None, title=None):
    return ('<text x="%s" y="%s" font-size="%s" text-anchor="%s" fill="%s"%s>%s%s</text>'
            % (x, y, size, anchor, fill,
               ' font-weight="%s"' % weight if weight else "",
               "<title>%s</title>" % escape(title) if title else "", escape(content)))


def row_label(model):
    """The text beside a model's row: "model 12 v1.0", cut short when long."""
    return cut("model " + model.label(), LABEL_CHARACTERS, LABEL_CHARACTERS - 1, "\u2026")


def svg(table, title=None):
    """The heat map of a CoverageTable as an SVG document text."""
    days, models = table.days, table.models
    # wide enough for the heading and the legend even for a day or two
    width = max(LABEL_WIDTH + CELL_WIDTH * max(len(days), 1) + 20, MIN_WIDTH)
    height = TOP + CELL_HEIGHT * max(len(models), 1) + LEGEND_HEIGHT
    out = ['<svg xmlns="http://www.w3.org/2000/svg" class="coverage-chart" '
           'width="%d" height="%d" viewBox="0 0 %d %d" font-family=%s role="img">'
           % (width, height, width, height, quoteattr(FONT))]
    if title:
        heading = title
    elif len(days) > 1:
        heading = "Coverage per day, %s to %s" % (days[0].isoformat(), days[-1].isoformat())
    elif days:
        heading = "Coverage on %s" % days[0].isoformat()
    else:
        heading = "Coverage per day (no stored days)"
    out.append("<title>%s</title>" % escape(heading))
    out.append('<rect x="0" y="0" width="%d" height="%d" fill="#ffffff"/>' % (width, height))
    out.append(_text(10, 20, heading, size=15, weight="bold"))

    # day labels: the day of the month, with the month's name where one starts
    for column, day in enumerate(days):
        x = LABEL_WIDTH + column * CELL_WIDTH + CELL_WIDTH / 2.0
        if column == 0 or day.day == 1:
            out.append(_text(x, TOP - 24, MONTHS[day.month - 1], size=11, anchor="middle",
                             fill="#555555"))
        out.append(_text(x, TOP - 8, str(day.day), size=11, anchor="middle", fill="#333333"))

    for row, model in enumerate(models):
        y = TOP + row * CELL_HEIGHT
        out.append(_text(LABEL_WIDTH - 10, y + CELL_HEIGHT / 2.0 + 4, row_label(model),
                         size=12, anchor="end", weight="bold",
                         title="model %s, version %s: %s"
                         % (model.model_id, model.version, model.name)))
        for column, day in enumerate(days):
            cell = table.cell(model, day)
            x = LABEL_WIDTH + column * CELL_WIDTH
            rgb = colour(cell.coverage)
            out.append(
                '<g class="cell" data-model="%s" data-version=%s data-day="%s" '
                'data-expected="%s" data-actual="%s" data-coverage=%s>'
                % (model.model_id, quoteattr(model.version), day.isoformat(),
                   cell.expected, cell.actual, quoteattr(cell.coverage_text())))
            out.append("<title>%s</title>" % escape(cell_title(cell, model)))
            out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s" '
                       'stroke="#ffffff" stroke-width="2"/>'
                       % (x, y, CELL_WIDTH, CELL_HEIGHT, hex_colour(rgb)))
            shown = cell.coverage_text()
            if shown.startswith("0."):
                shown = shown[1:]  # ".83" fits the mark better than "0.83"
            out.append(_text(x + CELL_WIDTH / 2.0, y + CELL_HEIGHT / 2.0 + 4, shown,
                             size=10, anchor="middle", fill=ink(rgb)))
            out.append("</g>")

    out.extend(_legend(TOP + CELL_HEIGHT * len(models) + 22))
    out.append("</svg>")
    return "\n".join(out) + "\n"


ROW_LABELS_WIDTH = 76
DAY_LABELS_HEIGHT = 38  # above TOP: the month's and the day's labels
ROW_LABEL_CHARACTERS = 10


def row_labels(table):
    """The models' short labels ("12 v1.0") alone, in a narrow SVG whose
    rows line up with those of `svg(table)` drawn at its own size: the
    dashboard keeps it at the left edge on a phone, where the chart scrolls
    to its latest day and its own labels are out of view."""
    models = table.models
    height = TOP + CELL_HEIGHT * max(len(models), 1)
    out = ['<svg xmlns="http://www.w3.org/2000/svg" class="row-labels" width="%d" height="%d" '
           'viewBox="0 0 %d %d" font-family=%s aria-hidden="true">'
           % (ROW_LABELS_WIDTH, height, ROW_LABELS_WIDTH, height, quoteattr(FONT)),
           # white over the days' labels too, so no day shows half hidden
           '<rect x="0" y="%d" width="%d" height="%d" fill="#ffffff"/>'
           % (TOP - DAY_LABELS_HEIGHT, ROW_LABELS_WIDTH,
              DAY_LABELS_HEIGHT + CELL_HEIGHT * len(models)),
           '<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#c9cfd4" stroke-width="1"/>'
           % (ROW_LABELS_WIDTH - 0.5, TOP, ROW_LABELS_WIDTH - 0.5,
              TOP + CELL_HEIGHT * len(models))]
    for row, model in enumerate(models):
        y = TOP + row * CELL_HEIGHT
        out.append(_text(ROW_LABELS_WIDTH - 6, y + CELL_HEIGHT / 2.0 + 4,
                         cut(model.label(), ROW_LABEL_CHARACTERS, ROW_LABEL_CHARACTERS - 1,
                             "\u2026"),
                         size=12, anchor="end", weight="bold"))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def _legend(y):
    out = [_text(10, y + 12, "coverage", size=11, fill="#555555")]
    x = 80
    steps = 10
    for i in range(steps + 1):
        value = i / float(steps)
        out.append('<rect x="%d" y="%d" width="18" height="14" fill="%s"/>'
                   % (x + i * 18, y, hex_colour(colour(value))))
    out.append(_text(x, y + 28, "0", size=10, anchor="middle"))
    out.append(_text(x + 5 * 18 + 9, y + 28, "0.5", size=10, anchor="middle"))
    out.append(_text(x + 10 * 18 + 18, y + 28, "1", size=10, anchor="middle"))
    x += 11 * 18 + 24
    for rgb, label in ((ABOVE_ONE, "above 1"), (NO_EXPECTATION, "Inf: nothing expected")):
        out.append('<rect x="%d" y="%d" width="18" height="14" fill="%s"/>'
                   % (x, y, hex_colour(rgb)))
        out.append(_text(x + 24, y + 12, label, size=11))
        x += 24 + 8 * len(label) + 24
    return out
