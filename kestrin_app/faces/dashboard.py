"""The dashboard page served at `/`.

The page holds the coverage chart (the same SVG as `kestrin-app report
--plot` draws, see `chart`), a table of every model's expected and actual
counts on each day, and a form that sends a request record to `POST
/coverage` and shows the JSON that comes back.  Its style sheet, script
and icon are files of this package, served under /static/: the page loads
nothing from anywhere else, and holds no script code, style attribute or
style element of its own, so a Content-Security-Policy of "script-src
'self'; style-src 'self'" lets all of it work.  Its one piece of data for
the script, the model versions, is JSON in a <script type="application/json">
element, written so that no text of the database can end that element or
open another (see `script_json`).
"""

import json
import pkgutil
from xml.sax.saxutils import escape, quoteattr

from kestrin_app.cleaning import registry
from kestrin_app.faces import chart
from kestrin_app.service.daily import day_window

# the files under /static/, by name; no other name is ever read
STATIC_FILES = {
    "dashboard.css": "text/css; charset=utf-8",
    "dashboard.js": "application/javascript; charset=utf-8",
    "favicon.svg": "image/svg+xml",
}

# Inside <script> the HTML parser looks for "</script" and "<!--" (which
# makes a later "<script" hide the end tag); "<", ">" and "&" written as JSON
# escapes leave it nothing to find, and U+2028 and U+2029 are escaped as
# well, since older JavaScript took them for line ends inside strings.
_SCRIPT_ESCAPES = {ord("<"): "\\u003c", ord(">"): "\\u003e", ord("&"): "\\u0026",
                   0x2028: "\\u2028", 0x2029: "\\u2029"}


def static_file(name):
    """(content type, bytes) of a file the page uses, or None."""
    content_type = STATIC_FILES.get(name)
    if content_type is None:
        return None
    data = pkgutil.get_data("kestrin_app", "static/" + name)
    return None if data is None else (content_type, data)


def script_json(value):
    """`value` as JSON text that can stand inside a <script> element: the
    same value for JSON.parse, with no "<", ">" or "&" in it."""
    return json.dumps(value).translate(_SCRIPT_ESCAPES)


def _swatch(rgb):
    # a small SVG rather than a style attribute: the page's policy allows
    # no inline styles
    return ('<svg class="swatch" width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">'
            '<rect width="10" height="10" rx="2" fill="%s"/></svg>' % chart.hex_colour(rgb))


def _table(table):
    out = ['<table id="daily-table"><thead><tr><th scope="col">day</th>']
    for model in table.models:
        out.append('<th scope="col">model %s<br><span class="sub">%s</span><br>'
                   '<span class="sub">coverage (actual / expected)</span></th>'
                   % (escape(model.label()), escape(model.name)))
    out.append("</tr></thead><tbody>")
    for day in table.days:
        out.append('<tr><th scope="row">%s</th>' % day.isoformat())
        for model in table.models:
            cell = table.cell(model, day)
            out.append('<td data-model="%s" data-day="%s" data-expected="%s" data-actual="%s">'
                       '%s%s <span class="counts">(%s / %s)</span></td>'
                       % (model.model_id, day.isoformat(), cell.expected, cell.actual,
                          _swatch(chart.colour(cell.coverage)),
                          escape(cell.coverage_text()), cell.actual, cell.expected))
        out.append("</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def page(table):
    """The dashboard's HTML for a daily.CoverageTable."""
    models = [{"model_id": r["model_id"], "version": r["version"], "current": r["current"],
               "name": r["name"]} for r in registry.all_models()]
    model_ids = sorted({m["model_id"] for m in models})
    last_full = table.days[-2] if len(table.days) > 1 else (table.days[-1] if table.days else None)
    default_time = ""
    if last_full is not None:
        default_time = day_window(last_full)
    options = "".join('<option value="%d">%d</option>' % (m, m) for m in model_ids)
    return PAGE % {
        "first": escape(table.first_sample),
        "last": escape(table.last_sample),
        "n_models": len(table.models),
        "n_days": len(table.days),
        "chart": chart.svg(table),
        "row_labels": chart.row_labels(table),
        "table": _table(table),
        "options": options,
        "default_time": quoteattr(default_time),
        "models_json": script_json(models),
    }


PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kestrin-app: coverage dashboard</title>
<link rel="icon" type="image/svg+xml" href="/static/favicon.svg">
<link rel="stylesheet" href="/static/dashboard.css">
</head>
<body>
<header>
<h1>kestrin-app coverage</h1>
<p>Stored samples from <strong>%(first)s</strong> to <strong>%(last)s</strong>:
%(n_models)d models (current versions) over %(n_days)d days.
Coverage is the actual (strictly cleaned) sample count over the expected one;
it can exceed 1, and is <code>"Inf"</code> where nothing was expected.</p>
</header>
<main>
<section id="chart-section">
<h2>Coverage by model and day</h2>
<div id="chart" class="scroll">
%(chart)s%(row_labels)s</div>
<p class="hint">Hover over (or tap) a day for its expected and actual sample counts.</p>
</section>
<section id="evaluate-section">
<h2>Evaluate a request</h2>
<form id="request-form" autocomplete="off">
<label>Model <select id="model_id" name="model_id">%(options)s</select></label>
<label>Version <select id="version" name="version"></select></label>
<label class="wide">Windows <input id="time" name="time" type="text" value=%(default_time)s
 placeholder="start,end;start,end (empty: the last ten days)"></label>
<label class="wide">Loose condition <input id="constraints" name="constraints" type="text"
 placeholder="empty: by the model's unit, e.g. [QF_D1_10CCS:MW.OUT]&gt;100"></label>
<button id="evaluate" type="submit">Evaluate</button>
</form>
<div class="result-grid">
<div><h3>Request sent</h3><pre id="request-json"></pre></div>
<div><h3>Answer <span id="status"></span></h3><pre id="result"></pre></div>
</div>
</section>
<section id="table-section">
<h2>Counts per day</h2>
<div class="scroll">%(table)s</div>
</section>
</main>
<script type="application/json" id="models-data">%(models_json)s</script>
<script src="/static/dashboard.js"></script>
</body>
</html>
"""
