"""`kestrin-app report`: per-day coverage as a table, CSV, JSON and a chart,
each figure checked against a direct kestrin.main call for that day."""

import csv
import datetime
import io
import json
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from kestrin_terminal import stderr_on_terminal

SVG = "{http://www.w3.org/2000/svg}"


@pytest.fixture
def report(run_app, run_python, tmp_path, needs_kestrin):
    # run_app's database, which the first report seeds
    database = str(tmp_path / "db" / "app.sqlite3")

    def run(*args):
        return run_app("report", *args)

    def main_of(cells):
        records = [{"model_id": c["model_id"], "version": c["version"], "time": c["time"]}
                   for c in cells]
        code = ("import json\n"
                "from kestrin_app.service import evaluation\n"
                "main = evaluation.load_kestrin().main\n"
                "print(json.dumps([json.loads(main(r)) for r in %r]))\n" % (records,))
        process = run_python(code, KESTRIN_APP_DB=database)
        assert process.returncode == 0, process.stderr
        return json.loads(process.stdout)
    run.main_of = main_of
    run.database = database
    return run


def figures(cell):
    return {k: cell[k] for k in ("expectedSampleNum", "actualSampleNum", "load_coverage")}


def test_report_formats_agree_with_main(report):
    process = report("--days", "4", "--models", "30,12", "--format", "json")
    assert process.returncode == 0, process.stderr
    assert process.stderr == ""  # no progress bar: stderr is no terminal
    table = json.loads(process.stdout)
    assert [m["model_id"] for m in table["models"]] == [30, 12]
    assert [m["version"] for m in table["models"]] == ["1.0", "1.0"]
    last = datetime.datetime.strptime(table["last_sample"], "%Y-%m-%d %H:%M:%S").date()
    days = [(last - datetime.timedelta(days=n)).isoformat() for n in (3, 2, 1, 0)]
    assert table["days"] == days
    cells = table["cells"]
    assert [(c["model_id"], c["day"]) for c in cells] == [(m, d) for m in (30, 12) for d in days]
    for cell in cells:
        start = cell["day"] + " 00:00:00"
        end = (datetime.date(*map(int, cell["day"].split("-"))) + datetime.timedelta(days=1))
        assert cell["time"] == "%s,%s 00:00:00" % (start, end.isoformat())
    assert [figures(c) for c in cells] == report.main_of(cells)

    as_csv = report("--days", "4", "--models", "30,12", "--format", "csv")
    assert as_csv.returncode == 0, as_csv.stderr
    rows = list(csv.reader(io.StringIO(as_csv.stdout)))
    assert rows[0] == ["model_id", "version", "day", "expectedSampleNum", "actualSampleNum",
                       "load_coverage"]
    assert rows[1:] == [[str(c["model_id"]), c["version"], c["day"],
                         str(c["expectedSampleNum"]), str(c["actualSampleNum"]),
                         str(c["load_coverage"])] for c in cells]

    as_table = report("--days", "4", "--models", "30,12")
    assert as_table.returncode == 0, as_table.stderr
    lines = as_table.stdout.splitlines()
    assert lines[0].split() == ["DAY", "30", "v1.0", "12", "v1.0"]
    for line, day in zip(lines[1:5], days):
        shown = line.split()
        assert shown[0] == day
        for column, model in ((1, 30), (3, 12)):
            cell = [c for c in cells if c["model_id"] == model and c["day"] == day][0]
            coverage = cell["load_coverage"]
            text = coverage if isinstance(coverage, str) else "%.2f" % coverage
            assert shown[column:column + 2] == [
                text, "(%d/%d)" % (cell["actualSampleNum"], cell["expectedSampleNum"])]
    assert len(lines) == 6 and "Inf" in lines[5]


def test_the_plot_shows_one_mark_per_model_and_day(report, tmp_path):
    plot = tmp_path / "coverage.svg"
    process = report("--plot", str(plot), "--format", "json")
    assert process.returncode == 0, process.stderr
    assert process.stderr == "kestrin-app: chart written to %s\n" % plot
    table = json.loads(process.stdout)
    root = ElementTree.parse(str(plot)).getroot()
    assert root.tag == SVG + "svg"
    marks = [g for g in root.iter(SVG + "g") if g.get("class") == "cell"]
    assert len(marks) == 3 * len(table["days"]) > 90
    seen = [(int(g.get("data-model")), g.get("data-day"), int(g.get("data-expected")),
             int(g.get("data-actual"))) for g in marks]
    assert seen == [(c["model_id"], c["day"], c["expectedSampleNum"], c["actualSampleNum"])
                    for c in table["cells"]]
    for mark, cell in zip(marks, table["cells"]):
        title = mark.find(SVG + "title").text
        assert "expected %d samples, actual %d" % (cell["expectedSampleNum"],
                                                   cell["actualSampleNum"]) in title
        assert mark.find(SVG + "rect").get("fill").startswith("#")


def test_wrong_report_options(report, tmp_path):
    cases = [
        (["--days", "0"], 2, "'0' is not a positive number of days"),
        (["--models", "12,x"], 2, "'x' is not a model id"),
        (["--format", "xml"], 2, "invalid choice: 'xml'"),
        (["--models", "77"], 1, "kestrin-app: error: unknown model 77"),
        (["--plot", str(tmp_path / "chart.png")], 1,
         "kestrin-app: error: --plot writes SVG: give a file name ending in .svg"),
        (["--plot", str(tmp_path / "no" / "such" / "chart.svg")], 1,
         "kestrin-app: error: cannot write"),
    ]
    for args, status, message in cases:
        process = report(*args)
        assert process.returncode == status, (args, process.stderr)
        assert message in process.stderr, args
        assert process.stdout == "", args


def test_the_progress_bar_is_drawn_on_a_terminal_only(report, tmp_path, python_env):
    env = dict(python_env, KESTRIN_APP_DB=report.database)
    status, out, drawn = stderr_on_terminal(
        [sys.executable, "-m", "kestrin_app", "report", "--days", "2", "--models", "12"],
        env, str(tmp_path))
    assert status == 0
    assert drawn.count(b"\r") == 3  # two steps and the clearing
    assert b"evaluating [###############...............] 1/2" in drawn
    assert b"] 2/2" in drawn and drawn.endswith(b"\r\x1b[K")
    assert b"[" not in out.split(b"\n")[0]  # stdout holds the table alone


def test_chart_colours_and_marks_follow_the_figures(use_store):
    """The chart of figures made up here: no data ("Inf") grey, above 1
    blue, and the red-yellow-green scale from 0 to 1."""
    from kestrin_app.faces import chart
    from kestrin_app.service import daily

    def made_up(request):
        day = int(request["time"][8:10])
        kind = day % 4
        if kind == 0:
            expected, actual, coverage = 0, 7, "Inf"
        elif kind == 1:
            expected, actual, coverage = 10, 25, 2.5
        else:
            expected, actual = 10, (0, 5, 10)[day % 3]
            coverage = actual / 10.0
        return json.dumps({"expectedSampleNum": expected, "actualSampleNum": actual,
                           "load_coverage": coverage})
    # 24 days hold 12 days in a row of one month: every case of day % 4
    # and day % 3
    table = daily.compute(made_up, model_ids=[21, 12], last_days=24)
    root = ElementTree.fromstring(chart.svg(table))
    marks = [g for g in root.iter(SVG + "g") if g.get("class") == "cell"]
    assert [g.get("data-model") for g in marks] == ["21"] * 24 + ["12"] * 24
    colours = {"Inf": "#e0e0e0", "2.50": "#4575b4", "0.00": "#d73027", "0.50": "#fee08b",
               "1.00": "#1a9850"}
    for mark in marks:
        day = int(mark.get("data-day")[8:10])
        shown = mark.get("data-coverage")
        assert json.loads(made_up({"time": mark.get("data-day")}))["actualSampleNum"] == int(
            mark.get("data-actual"))
        assert mark.find(SVG + "rect").get("fill") == colours[shown], (day, shown)
        label = mark.find(SVG + "text").text
        assert label == (shown[1:] if shown.startswith("0.") else shown)
    assert {mark.get("data-coverage") for mark in marks} == set(colours)


def test_the_dashboards_table_is_made_once_per_seeding(tmp_path):
    from kestrin_app import store
    from kestrin_app.service import daily
    from kestrin_app.store import settings
    calls = []

    def counting(request):
        calls.append(request)
        return json.dumps({"expectedSampleNum": 2, "actualSampleNum": 1,
                           "load_coverage": 0.5})
    previous = settings._chosen
    settings.use_database(str(tmp_path / "cached.sqlite3"))
    try:
        first = daily.cached_table(counting)
        made = len(calls)
        assert made == len(first.models) * len(first.days) > 0
        assert daily.cached_table(counting) is first and len(calls) == made
        store.reseed()
        second = daily.cached_table(counting)
        assert second is not first and len(calls) == 2 * made
    finally:
        settings._chosen = previous
