"""The `kestrin-app` command and the application's outside modules, each run
in a fresh interpreter on a fresh database in a temporary folder.

The expected counts are worked out here from the rules of the seeded series
(kestrin_reference_series) and from what each model's conditions mean,
written as plain Python; none of the application's counting code is used."""

import json
import os
import sqlite3
from contextlib import closing
import sys
import time

import pytest

import kestrin_reference_series as ref

LOAD_1 = "QF_D1_10CCS:MW.OUT"
LOAD_2 = "QF_D2_20CCS:MW.OUT"
DAY_MS = 86400000


def strict_12(v):
    return 0 < v["P1"] < 50 and v["P1"] >= 5


def strict_21_v10(v):
    te, pt = v["TE_2201"], v["PT_2202"]
    return 400 < te < 600 and 5.5 < pt < 18 and te >= 450 and pt <= 16


def strict_21_v11(v):
    te, pt = v["TE_2201"], v["PT_2202"]
    return 400 < te < 600 and 5.5 < pt < 18 and te >= 460 and (pt <= 16 or v[LOAD_2] != 0)


def strict_30_v10(v):
    # no range clause: the open lower limit fails is_number
    return v["FT_3001"] >= 80 or v[LOAD_1] == 0


def strict_30_v09(v):
    # no alarm condition: kestrin's fixed "1==1"
    return True


# (model id, version) -> (points, loose condition by the unit, strict condition)
MODELS = {
    (12, "1.0"): (["P1"], lambda v: v[LOAD_1] > 100, strict_12),
    (21, "1.0"): (["TE_2201", "PT_2202"], lambda v: v[LOAD_2] > 100, strict_21_v10),
    (21, "1.1"): (["TE_2201", "PT_2202"], lambda v: v[LOAD_2] > 100, strict_21_v11),
    (30, "0.9"): (["FT_3001"], lambda v: v[LOAD_1] > 100, strict_30_v09),
    (30, "1.0"): (["FT_3001"], lambda v: v[LOAD_1] > 100, strict_30_v10),
}
CURRENT = {12: "1.0", 21: "1.1", 30: "1.0"}


def expected_result(model, spans, loose=None):
    points, default_loose, strict = MODELS[model]
    expected = ref.expected_count(spans, [(p, False) for p in points], loose or default_loose)
    actual = ref.expected_count(spans, [(p, True) for p in points], strict)
    coverage = round(actual / expected, 2) if expected else "Inf"
    return {"expectedSampleNum": expected, "actualSampleNum": actual, "load_coverage": coverage}


def window_text(spans):
    return ";".join("%s,%s" % (ref.utc_text(a), ref.utc_text(b)) for a, b in spans)


def test_spans():
    """Two windows well inside the stored month: one of a day and a half off
    the five-minute grid by 150 s, one of a day on it."""
    base = int(time.time()) // 300 * ref.STEP_MS - 6 * DAY_MS
    return [(base + 150000, base + DAY_MS + DAY_MS // 2),
            (base + 3 * DAY_MS, base + 4 * DAY_MS)]


test_spans.__test__ = False


def parsed(process):
    assert process.returncode == 0, process.stderr
    assert process.stderr == ""
    return json.loads(process.stdout, object_pairs_hook=lambda pairs: pairs)


def as_dict(pairs):
    return dict(pairs)


# -- without kestrin ----------------------------------------------------------

def test_outside_modules_work_and_stay_out_of_the_way(run_python, tmp_path):
    database = str(tmp_path / "never-made.sqlite3")
    code = r"""
import json, os, sys
from kestrin_app.service import evaluation
folder = evaluation.outside_folder()
report = {"folder_on_path": folder in sys.path,
          "generic_loaded": sorted(n for n in %r if n in sys.modules),
          "files": sorted(n for n in os.listdir(folder) if not n.startswith("__pycache__"))}
sys.path.insert(0, folder)
import exceptions, clean, get_data, PCA_Test, config
import kestrin_app.errors
import inspect
report.update(
    clean_error_shared=exceptions.CleanError is kestrin_app.errors.CleanError,
    clean_signature=str(inspect.signature(clean.get_clean_data_from_exa)),
    is_number=[get_data.is_number(["0", "50"]), get_data.is_number(["", "50"])],
    get_data_from_database=callable(get_data.get_data_from_database),
    registry=[callable(PCA_Test.get_model_by_ID), callable(PCA_Test.get_model_by_id_and_version)],
    config_path=config.database_path(),
    made_on_import=os.path.exists(os.environ["KESTRIN_APP_DB"]),
    modules_from=sorted({os.path.dirname(m.__file__) == folder
                         for m in (exceptions, clean, get_data, PCA_Test, config)}),
)
print(json.dumps(report))
""" % (("exceptions", "clean", "get_data", "PCA_Test", "config"),)
    process = run_python(code, KESTRIN_APP_DB=database)
    assert process.returncode == 0, process.stderr
    report = json.loads(process.stdout)
    assert report == {
        "folder_on_path": False,
        "generic_loaded": [],
        "files": ["PCA_Test.py", "clean.py", "config.py", "exceptions.py", "get_data.py"],
        "clean_error_shared": True,
        "clean_signature": "(items_info, sampling_time, constraints, interval)",
        "is_number": [True, False],
        "get_data_from_database": True,
        "registry": [True, True],
        "config_path": database,
        "made_on_import": False,
        "modules_from": [True],
    }


def test_a_foreign_module_of_a_generic_name_is_refused(run_python):
    code = ("import sys, types\n"
            "fake = types.ModuleType('config'); fake.__file__ = '/elsewhere/config.py'\n"
            "sys.modules['config'] = fake\n"
            "from kestrin_app.service import evaluation\n"
            "try:\n"
            "    evaluation.load_kestrin()\n"
            "except evaluation.AppError as error:\n"
            "    print(error)\n")
    process = run_python(code)
    assert process.returncode == 0, process.stderr
    assert process.stdout == ("a module named 'config' is already loaded from "
                              "/elsewhere/config.py, so kestrin cannot be given the "
                              "application's own\n")


def test_without_kestrin_the_command_says_so(run_python, tmp_path):
    code = ("import sys\n"
            "sys.modules['kestrin'] = None  # as if it were not installed\n"
            "from kestrin_app.faces.cli import main\n"
            "sys.exit(main(['run', '12', '--db', %r]))\n" % str(tmp_path / "db.sqlite3"))
    process = run_python(code)
    assert process.returncode == 1
    assert process.stdout == ""
    assert process.stderr.startswith("kestrin-app: error: the kestrin extension is not installed")
    assert len(process.stderr.splitlines()) == 1


def test_list_models_on_the_default_database(run_app, tmp_path):
    xdg = tmp_path / "xdg"
    process = run_app("list-models", env={"XDG_DATA_HOME": str(xdg)}, unset=["KESTRIN_APP_DB"])
    assert process.returncode == 0, process.stderr
    rows = [line.split()[:4] for line in process.stdout.splitlines()]
    assert rows == [["MODEL", "VERSION", "CURRENT", "UNIT"],
                    ["12", "1.0", "yes", "1"], ["21", "1.0", "no", "2"], ["21", "1.1", "yes", "2"],
                    ["30", "0.9", "no", "1"], ["30", "1.0", "yes", "1"]]
    assert (xdg / "kestrin-app" / "kestrin-app.sqlite3").is_file()

    listed = run_app("list-models", "--json", env={"XDG_DATA_HOME": str(xdg)},
                     unset=["KESTRIN_APP_DB"])
    records = json.loads(listed.stdout)
    assert records[0]["pointInfo"] == [{"PointId": "P1", "Lower": 0, "Upper": 50}]
    assert [r["alarmmodelset"].get("alarmcondition") for r in records][3] is None


@pytest.mark.parametrize("how", ["option", "environment"])
def test_the_database_is_chosen_by_option_or_environment(run_app, tmp_path, how):
    chosen = tmp_path / "chosen" / "picked.sqlite3"
    other = tmp_path / "other.sqlite3"
    if how == "option":
        process = run_app("info", "--db", str(chosen), env={"KESTRIN_APP_DB": str(other)})
    else:
        process = run_app("info", env={"KESTRIN_APP_DB": str(chosen)})
    assert process.returncode == 0, process.stderr
    info = json.loads(process.stdout)
    assert info["database"] == str(chosen)
    assert chosen.is_file() and not other.exists()
    assert [t["name"] for t in info["tags"]] == sorted(ref.SERIES)


# -- with kestrin -------------------------------------------------------------

@pytest.mark.parametrize("model_id, version", [
    (12, "1.0"), (12, None), (21, "1.0"), (21, None), (30, "0.9"), (30, None),
])
def test_run_counts_match_the_seeded_series(needs_kestrin, run_app, model_id, version):
    spans = test_spans()
    args = ["run", str(model_id)] + ([version] if version else []) + ["--time", window_text(spans)]
    pairs = parsed(run_app(*args))
    assert [key for key, _ in pairs] == ["expectedSampleNum", "actualSampleNum", "load_coverage"]
    model = (model_id, version or CURRENT[model_id])
    expected = expected_result(model, spans)
    assert as_dict(pairs) == expected
    # both passes found samples (the loose and the strict condition select
    # different instants, so either count may be the larger one)
    assert expected["actualSampleNum"] > 0 and expected["expectedSampleNum"] > 0


def test_run_with_a_loose_condition(needs_kestrin, run_app):
    spans = test_spans()
    pairs = parsed(run_app("run", "12", "1.0", "--time", window_text(spans),
                           "--constraints", "[P1]>=10 or [QF_D2_20CCS:MW.OUT]====0"))
    assert as_dict(pairs) == expected_result(
        (12, "1.0"), spans, loose=lambda v: v["P1"] >= 10 or v[LOAD_2] == 0)


def test_run_on_the_default_window(needs_kestrin, run_app, tmp_path):
    # seed first, so that the last stored sample is known
    assert run_app("list-models").returncode == 0
    with closing(sqlite3.connect(str(tmp_path / "db" / "app.sqlite3"))) as conn:
        last = conn.execute("SELECT MAX(ts_ms) FROM samples").fetchone()[0]
    before = int(time.time())
    pairs = parsed(run_app("run", "12"))
    after = int(time.time()) + 1
    # kestrin's window: [now - 10 days, now], both read to the whole second
    candidates = []
    for now in range(before, after + 1):
        for late in (0, 1):
            start = (now - 10 * 86400) * 1000
            spans = [(start, min((now + late) * 1000, last + ref.STEP_MS))]
            candidates.append(expected_result((12, "1.0"), spans))
    result = as_dict(pairs)
    assert result in candidates
    assert 0 < result["load_coverage"] < 1
    assert 2000 < result["expectedSampleNum"] <= 2881


def test_request_records(needs_kestrin, run_app, tmp_path):
    spans = test_spans()
    record = {"model_id": 21, "version": "1.0", "time": window_text(spans), "extra": [1, 2]}
    expected = expected_result((21, "1.0"), spans)
    assert as_dict(parsed(run_app("request", json.dumps(record)))) == expected
    assert as_dict(parsed(run_app("request", stdin=json.dumps(record)))) == expected
    stored = tmp_path / "request.json"
    stored.write_text(json.dumps(record))
    assert as_dict(parsed(run_app("request", "@" + str(stored)))) == expected
    record["version"] = "v-test"  # kestrin then asks for the current version
    assert as_dict(parsed(run_app("request", json.dumps(record)))) == \
        expected_result((21, "1.1"), spans)


@pytest.mark.parametrize("args, stdin, message", [
    (["run", "99"], None, "unknown model 99"),
    (["run", "12", "9.9"], None, "model 12 has no version '9.9' (it has 1.0)"),
    (["run", "x'; DROP TABLE models; --"], None,
     "unknown model \"x'; DROP TABLE models; --\": a model id is a whole number"),
    (["run", "12", "--time", "2020-02-01 00:00:00"], None,
     "window 1 ('2020-02-01 00:00:00') has no ',' between its start and its end"),
    (["run", "12", "--time", "2020-02-01,2020-02-02;"], None, "window 2 ('') has no ','"),
    (["run", "12", "--time", ""], None, "window 1 ('') has no ','"),
    (["run", "12", "--time", "2020-02-01,tomorrow"], None,
     "window 1: TerminalTime 'tomorrow' is not a time (expected YYYY-MM-DD HH:MM:SS)"),
    (["run", "12", "--time", "2020-02-02,2020-02-01"], None,
     "window 1 ends (2020-02-01) before it starts (2020-02-02)"),
    (["run", "12", "--constraints", "[P1]=5"], None,
     "condition '[P1]=5': '=' is not an operator (write '==' to compare) at column 5"),
    (["run", "12", "--constraints", "[P1]>5 and"], None, "found the end of the text at column 11"),
    (["run", "12", "--constraints", "[P1'); DROP TABLE samples; --]>1"], None,
     "unknown tag \"P1'); DROP TABLE samples; --\" in the condition at column 1"),
    (["request", "{not json"], None, "the request is not valid JSON: "),
    (["request"], "", "the request is not valid JSON: "),
    (["request", "[12, \"1.0\"]"], None,
     "the request must be a JSON object such as {\"model_id\": 12, \"version\": \"1.0\"}, "
     "not a list"),
    (["request", "{\"version\": \"1.0\"}"], None, "the request has no 'model_id'"),
    (["request", "{\"model_id\": 12, \"version\": \"1.0\", \"time\": null}"], None,
     "the request's time must be a window text"),
    (["request", "@/no/such/file.json"], None, "cannot read /no/such/file.json"),
])
def test_wrong_input_gives_one_line_and_a_failure_status(needs_kestrin, run_app, args, stdin,
                                                         message):
    process = run_app(*args, stdin=stdin)
    assert process.returncode == 1
    assert process.stdout == ""
    lines = process.stderr.splitlines()
    assert len(lines) == 1, process.stderr
    assert lines[0].startswith("kestrin-app: error: ")
    assert message in lines[0]


def test_debug_shows_the_traceback(needs_kestrin, run_app):
    process = run_app("run", "99", "--debug")
    assert process.returncode != 0
    assert "Traceback (most recent call last)" in process.stderr
    assert "ModelNotFoundError: unknown model 99" in process.stderr


def test_unchecked_input_reaches_kestrin(needs_kestrin, run_app):
    # the cleaning service refuses the condition with CleanError, which
    # kestrin tolerates: the first pass counts 0 and the coverage is "Inf"
    spans = test_spans()
    pairs = parsed(run_app("run", "12", "1.0", "--time", window_text(spans),
                           "--constraints", "[NO_SUCH_TAG]>1", "--no-check"))
    assert as_dict(pairs) == {"expectedSampleNum": 0,
                              "actualSampleNum": expected_result((12, "1.0"), spans)
                              ["actualSampleNum"],
                              "load_coverage": "Inf"}


def test_modules_in_the_working_directory_do_not_shadow_the_application(needs_kestrin, run_app,
                                                                         tmp_path):
    work = tmp_path / "cwd"
    work.mkdir()
    for name in ("exceptions", "clean", "get_data", "PCA_Test", "config"):
        (work / (name + ".py")).write_text("raise SystemExit('the wrong %s was imported')\n" % name)
    spans = test_spans()
    pairs = parsed(run_app("run", "12", "--time", window_text(spans)))
    assert as_dict(pairs) == expected_result((12, "1.0"), spans)


def test_the_installed_console_script(needs_kestrin, run_app):
    script = os.path.join(os.path.dirname(sys.executable), "kestrin-app")
    if not os.path.exists(script):
        pytest.skip("the kestrin-app console script is not installed next to this Python")
    spans = test_spans()
    pairs = parsed(run_app("run", "12", "--time", window_text(spans), program=[script]))
    assert as_dict(pairs) == expected_result((12, "1.0"), spans)


# Every option value the command reads, refused in the same words; a long
# value is quoted cut, as every message cuts it.
OPTION_VALUES = [
    (["reseed", "--wait", "soon"], "argument --wait: 'soon' is not a number of seconds"),
    (["reseed", "--wait", "-1"], "argument --wait: '-1' is not a number of seconds"),
    (["reseed", "--wait", "nan"], "argument --wait: 'nan' is not a number of seconds"),
    (["serve", "--timeout", "3601"], "argument --timeout: '3601' is not a number of seconds "
                                     "(above 0, at most 3600)"),
    (["serve", "--port", "-1"], "argument --port: '-1' is not a port number (0 to 65535)"),
    (["serve", "--workers", "1.5"], "argument --workers: '1.5' is not a positive whole number"),
    (["serve", "--max-body", "0"], "argument --max-body: '0' is not a positive whole number"),
    (["report", "--days", "-2"], "argument --days: '-2' is not a positive number of days"),
    (["report", "--models", "12,١٢"], "argument --models: '١٢' is not a model id"),
    (["report", "--models", " , "], "argument --models: no model ids given"),
    (["report", "--days", "x" * 70],
     "argument --days: '%s'... (70 characters) is not a positive number of days" % ("x" * 60)),
]


@pytest.mark.parametrize("args, said", OPTION_VALUES)
def test_option_values_are_refused_alike(args, said, capsys):
    from kestrin_app.faces import cli
    with pytest.raises(SystemExit) as done:
        cli.build_parser().parse_args(args)
    assert done.value.code == 2
    assert said in capsys.readouterr().err


def test_option_values_that_are_taken():
    from kestrin_app.faces import cli
    args = cli.build_parser().parse_args(["serve", "--port", "0", "--workers", "3",
                                          "--timeout", "2.5", "--max-body", "10"])
    assert (args.port, args.workers, args.timeout, args.max_body) == (0, 3, 2.5, 10)
    args = cli.build_parser().parse_args(["report", "--days", "7", "--models", " 12, 21,12"])
    assert (args.days, args.models) == (7, [12, 21, 12])
    assert cli.build_parser().parse_args(["reseed", "--wait", "0"]).wait == 0.0
