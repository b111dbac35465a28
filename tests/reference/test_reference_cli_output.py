"""The `kestrin-app` command's output and exit status: results that cannot
be written, error lines for wrong input of every kind and size, windows in
which the database holds no samples, and the README's own examples."""

import json
import os
import re
import sqlite3
import subprocess
import sys
import time
from contextlib import closing

import pytest

import kestrin_reference_series as ref
from kestrin_app.store import sqlite
from test_reference_cli import expected_result, test_spans, window_text

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(os.path.dirname(os.path.dirname(HERE)), "README.md")
PREFIX = "kestrin-app: error: "
# the program's prefix, at most 400 characters of message, and the note
# saying how much was cut
LONGEST_LINE = len(PREFIX) + 400 + len("... (99999999 more characters)")
INTERNALS = re.compile(r"[A-Z][A-Za-z]*(Error|Exception)\b|Traceback|Python|\bNone\b")


def one_error_line(process, status=1):
    assert process.returncode == status, process.stderr
    assert process.stdout == ""
    lines = process.stderr.splitlines()
    assert len(lines) == 1, process.stderr
    line = lines[0]
    assert line.startswith(PREFIX)
    assert len(line) <= LONGEST_LINE
    assert not INTERNALS.search(line), line
    return line[len(PREFIX):]


# -- wrong input ----------------------------------------------------------------

def request(**fields):
    record = {"model_id": 12, "version": "1.0"}
    record.update(fields)
    return json.dumps(record)


@pytest.mark.parametrize("args, stdin, message", [
    (["run", "99999999999999999999999999"], None, "unknown model 99999999999999999999999999"),
    (["run", "--", "-99999999999999999999999999"], None,
     "unknown model -99999999999999999999999999"),
    (["request", request(model_id=99999999999999999999999999)], None,
     "unknown model 99999999999999999999999999"),
    (["request", request(model_id=None)], None,
     "the request's model_id must be a whole number such as 12, not null"),
    (["request", request(model_id=True)], None,
     "the request's model_id must be a whole number such as 12, not true"),
    (["request", request(model_id=12.5)], None,
     "the request's model_id must be a whole number such as 12, not 12.5"),
    (["request", request(model_id=[12])], None,
     "the request's model_id must be a whole number such as 12, not a list"),
    (["request", request(version=1.0)], None,
     "the request's version must be a text such as \"1.0\" (or \"v-test\" for the model's "
     "current version), not 1.0"),
    (["request", request(version=None)], None, "the request's version must be a text"),
    (["request", request(time=20200201)], None,
     "the request's time must be a window text \"start,end;start,end\", not a number"),
    (["request", request(constraints=None)], None,
     "the request's constraints must be a condition text such as "
     "\"[QF_D1_10CCS:MW.OUT]>100\", not null"),
    (["request", "[1]"], None, "the request must be a JSON object such as"),
    (["request", "\"12\""], None, "the request must be a JSON object such as"),
    (["request", "{\"model_id\": 12, \"version\": \"1.0\", \"x\": NaN}"], None,
     "the request is not valid JSON: NaN is no JSON value"),
    (["request", "{\"model_id\": Infinity, \"version\": \"1.0\"}"], None,
     "the request is not valid JSON: Infinity is no JSON value"),
    (["request", "[-Infinity]"], None, "the request is not valid JSON: -Infinity is no JSON value"),
    (["request", "{\"model_id\": 1e999, \"version\": \"1.0\"}"], None,
     "the request holds the number 1e999, which is too large for a floating-point number"),
    (["request", "--no-check", request(model_id=None)], None,
     "unknown model null: a model id is a whole number"),
    (["request", "--no-check", request(version=None)], None,
     "model 12 has no version null: a version is a text"),
])
def test_wrong_input_is_named_in_the_request_s_terms(needs_kestrin, run_app, args, stdin,
                                                     message):
    assert message in one_error_line(run_app(*args, stdin=stdin))


@pytest.mark.parametrize("record, message", [
    ({"model_id": 12, "version": "1.0", "time": None},
     "kestrin.main refused the unchecked request: AttributeError: "),
    ({"model_id": 12, "version": "1.0", "time": "2020-02-01"},
     "kestrin.main refused the unchecked request: IndexError: "),
])
def test_unchecked_input_that_kestrin_refuses_says_so(needs_kestrin, run_app, record, message):
    process = run_app("request", "--no-check", json.dumps(record))
    assert (process.returncode, process.stdout) == (1, "")
    assert process.stderr.startswith(PREFIX + message)
    assert len(process.stderr.splitlines()) == 1


def huge_digits():
    return ["run", "9" * 100000], None, "unknown model '9999999999"


def huge_number():
    # said by its size alone, not quoted
    return ["request", "-"], "{\"model_id\": 1%s, \"version\": \"1.0\"}" % ("0" * 5000), \
        "the request holds a number of 5001 digits, longer than any value of a request can be"


def huge_time():
    return ["request", "-"], request(time="2020-02-01," + "x" * 10000000), \
        "window 1: TerminalTime 'xxxxxxxxxx"


def huge_piece():
    return ["request", "-"], request(time="y" * 10000000), "window 1 ('yyyyyyyyyy"


def huge_tag():
    return ["request", "-"], request(constraints="[%s]>1" % ("T" * 60000)), "unknown tag 'TTTTT"


def huge_version():
    return ["request", "-"], request(version="v" * 1000000), "model 12 has no version 'vvvvv"


@pytest.mark.parametrize("case", [huge_digits, huge_number, huge_time, huge_piece, huge_tag,
                                  huge_version])
def test_an_error_line_quotes_a_huge_input_in_part(needs_kestrin, run_app, case):
    args, stdin, message = case()
    text = one_error_line(run_app(*args, stdin=stdin))
    assert message in text
    if case is not huge_number:
        assert re.search(r"'\.\.\. \(\d+ characters\)", text), text


@pytest.mark.parametrize("content, message", [
    (b"{\"model_id\": 12, \"version\": \"1.0\xff\"}", "is not UTF-8 text (byte 0xff at position 32)"),
    (b"", "the request is not valid JSON: Expecting value"),
    # a byte order mark is no reason to refuse UTF-8 text
    (b"\xef\xbb\xbf{\"model_id\": null, \"version\": \"1.0\"}",
     "the request's model_id must be a whole number such as 12, not null"),
])
def test_the_bytes_of_a_request_file(needs_kestrin, run_app, tmp_path, content, message):
    stored = tmp_path / "request.json"
    stored.write_bytes(content)
    assert message in one_error_line(run_app("request", "@" + str(stored)))


@pytest.mark.parametrize("args, status, first_line", [
    ([], 2, "usage: kestrin-app"),
    (["run"], 2, "usage: kestrin-app run"),
    (["frobnicate"], 2, "usage: kestrin-app"),
    (["reseed", "--wait", "soon"], 2, "usage: kestrin-app reseed"),
    (["reseed", "--wait", "-1"], 2, "usage: kestrin-app reseed"),
    (["run", "99"], 1, "kestrin-app: error: unknown model 99"),
])
def test_exit_statuses(needs_kestrin, run_app, args, status, first_line):
    process = run_app(*args)
    assert process.returncode == status
    assert process.stdout == ""
    assert process.stderr.startswith(first_line)


# -- results that cannot be written ------------------------------------------

def run_into(stdout_kind, args, env):
    """Run the command with stdout on the full device, closed, or a pipe whose
    reader is gone."""
    options = {}
    keep = None
    if stdout_kind == "full":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full here")
        keep = open("/dev/full", "w")
        options["stdout"] = keep
    elif stdout_kind == "closed":
        options["stdout"] = subprocess.DEVNULL
        options["preexec_fn"] = lambda: os.close(1)
    else:
        reader, writer = os.pipe()
        os.close(reader)
        keep = os.fdopen(writer, "w")
        options["stdout"] = keep
    try:
        process = subprocess.run([sys.executable, "-m", "kestrin_app"] + args, env=env,
                                 stderr=subprocess.PIPE, universal_newlines=True, timeout=240,
                                 **options)
    finally:
        if keep is not None:
            keep.close()
    return process


@pytest.mark.parametrize("stdout_kind, message", [
    ("full", "cannot write the result to standard output: No space left on device"),
    ("closed", "standard output is closed, so the result cannot be written"),
    ("gone", "cannot write the result to standard output: Broken pipe"),
])
@pytest.mark.parametrize("args", [["run", "12"], ["list-models"], ["info"]])
def test_a_result_that_cannot_be_written_fails(needs_kestrin, python_env, tmp_path, stdout_kind,
                                               message, args):
    env = dict(python_env, KESTRIN_APP_DB=str(tmp_path / "out.sqlite3"))
    process = run_into(stdout_kind, args, env)
    assert process.returncode == 1
    assert process.stderr.splitlines() == [PREFIX + message]


# -- windows in which the database holds no samples ----------------------------

def direct_main(record, env):
    """What kestrin.main itself returns for `record`, called in a fresh
    interpreter on the same database."""
    code = ("import json, sys\n"
            "from kestrin_app.service import evaluation\n"
            "sys.stdout.write(evaluation.load_kestrin().main(json.loads(sys.argv[1])))\n")
    process = subprocess.run([sys.executable, "-c", code, json.dumps(record)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True, timeout=240)
    assert process.returncode == 0, process.stderr
    return process.stdout


def stored_span(path):
    with closing(sqlite3.connect(path)) as conn:
        meta = dict(conn.execute("SELECT key, value FROM meta"))
    return ref.utc_text(int(meta["first_sample_ms"])), ref.utc_text(int(meta["last_sample_ms"]))


def warning(named, path):
    first, last = stored_span(path)
    return ("kestrin-app: warning: the database holds no samples in %s, so nothing was counted "
            "there; it holds samples from %s to %s. Run `kestrin-app reseed` for a month of "
            "samples ending now, or choose windows inside that span" % (named, first, last))


@pytest.mark.parametrize("how", ["run", "request"])
def test_a_window_outside_the_stored_samples_is_said_on_stderr(needs_kestrin, run_app, tmp_path,
                                                               python_env, how):
    path = str(tmp_path / "db" / "app.sqlite3")
    outside = "2020-02-01 00:00:00,2020-02-02 00:00:00"
    if how == "run":
        process = run_app("run", "12", "1.0", "--time", outside)
    else:
        process = run_app("request", request(time=outside))
    assert process.returncode == 0, process.stderr
    assert process.stdout == direct_main(json.loads(request(time=outside)),
                                         dict(python_env, KESTRIN_APP_DB=path)) + "\n"
    assert json.loads(process.stdout) == {"expectedSampleNum": 0, "actualSampleNum": 0,
                                          "load_coverage": "Inf"}
    assert process.stderr.splitlines() == [
        warning("window 1 (2020-02-01 00:00:00 to 2020-02-02 00:00:00)", path)]


def test_only_the_windows_without_samples_are_named(needs_kestrin, run_app, tmp_path):
    path = str(tmp_path / "db" / "app.sqlite3")
    spans = test_spans()[1:]
    text = ";".join([window_text(spans), "2020-02-01,2020-02-02", "2020-03-01,2020-03-01 12:00",
                     "2020-04-01,2020-04-02", "2020-05-01,2020-05-02"])
    process = run_app("run", "12", "--time", text)
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout) == expected_result((12, "1.0"), spans)
    assert process.stderr.splitlines() == [warning(
        "window 2 (2020-02-01 to 2020-02-02), window 3 (2020-03-01 to 2020-03-01 12:00), "
        "window 4 (2020-04-01 to 2020-04-02), 1 more", path)]


def test_an_aged_database_says_so_until_it_is_reseeded(needs_kestrin, run_app, tmp_path):
    path = str(tmp_path / "db" / "app.sqlite3")
    os.makedirs(os.path.dirname(path))
    # a database seeded forty days ago
    sqlite.place(sqlite.build(path, time.time() - 40 * 86400)[0], path)
    aged = run_app("run", "12")
    assert aged.returncode == 0, aged.stderr
    assert json.loads(aged.stdout) == {"expectedSampleNum": 0, "actualSampleNum": 0,
                                       "load_coverage": "Inf"}
    lines = aged.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        "kestrin-app: warning: the database holds no samples in window 1 (")
    assert lines[0].endswith(warning("", path)[-150:])

    assert run_app("reseed").returncode == 0
    fresh = run_app("run", "12")
    assert (fresh.returncode, fresh.stderr) == (0, "")
    assert json.loads(fresh.stdout)["expectedSampleNum"] > 2000


# -- the README's examples find data -------------------------------------------

def readme_examples():
    """The command lines of the README's reference application examples:
    the shell block after the marker line."""
    with open(README) as handle:
        text = handle.read()
    marker = "<!-- reference-examples: the tests run these -->"
    assert marker in text
    block = text.split(marker, 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
    commands = [line for line in block.splitlines()
                if line.strip() and not line.lstrip().startswith("#")]
    assert commands
    return commands


def test_the_readme_examples_find_data(needs_kestrin, tmp_path, python_env):
    if not os.path.isfile(README):
        pytest.skip("the tests run apart from the source tree: no README.md beside tests/")
    env = dict(python_env, KESTRIN_APP_DB=str(tmp_path / "readme.sqlite3"))
    work = tmp_path / "work"
    work.mkdir()
    shell = "kestrin-app() { %s -m kestrin_app \"$@\"; }\n" % sys.executable
    evaluated = 0
    for command in readme_examples():
        process = subprocess.run(["bash", "-c", shell + command], cwd=str(work), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 universal_newlines=True, timeout=240)
        assert (process.returncode, process.stderr) == (0, ""), command
        if re.match(r"(kestrin-app|.*\| *kestrin-app) (run|request)", command):
            result = json.loads(process.stdout)
            assert result["expectedSampleNum"] > 0 and result["actualSampleNum"] > 0, command
            evaluated += 1
    assert evaluated >= 3
