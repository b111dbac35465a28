"""`kestrin-app serve`: the HTTP service under gunicorn, and its parts.

The first group runs the real command in a subprocess (gunicorn, two
worker processes, a database of its own) and checks every answer against
what kestrin.main gives for the same record when called directly in
another interpreter.  The second drives the WSGI application in this
process with evaluators of the test's own, for the failures a real
evaluation cannot be made to show.  The third checks the read-only
database access of the workers."""

import datetime
import io
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from kestrin_app import store
from kestrin_app.store import settings
from kestrin_serving import Server, child_environment
from kestrin_stores import BACKENDS, new_location

try:
    import gunicorn  # noqa: F401
    HAVE_GUNICORN = True
except ImportError:
    HAVE_GUNICORN = False

TIME = "%Y-%m-%d %H:%M:%S"

needs_server = pytest.mark.skipif(not HAVE_GUNICORN,
                                  reason="gunicorn is not installed (the serve extra)")

JSON = {"Content-Type": "application/json"}


@pytest.fixture(scope="module")
def server(tmp_path_factory, kestrin_importable):
    if not HAVE_GUNICORN:
        pytest.skip("gunicorn is not installed (the serve extra)")
    if not kestrin_importable:
        pytest.skip("the kestrin extension is not installed in this interpreter")
    running = Server(tmp_path_factory.mktemp("serve"), "--workers", "2", "--max-body", "262144")
    yield running
    running.stop()


def stored_span(server):
    status, _, body = server.request("GET", "/health")
    assert status == 200, body
    health = json.loads(body)
    first = datetime.datetime.strptime(health["first_sample"], TIME)
    last = datetime.datetime.strptime(health["last_sample"], TIME)
    return first, last


def window(start, hours):
    return "%s,%s" % (start.strftime(TIME), (start + datetime.timedelta(hours=hours))
                      .strftime(TIME))


def good_records(server):
    first, last = stored_span(server)
    day = datetime.datetime(last.year, last.month, last.day) - datetime.timedelta(days=3)
    return [
        {"model_id": 12, "version": "1.0", "time": window(day, 24)},
        {"model_id": 12, "version": "v-test", "time": window(day, 7) + ";" + window(
            day + datetime.timedelta(days=1), 5)},
        {"model_id": "21", "version": "1.0", "time": window(day - datetime.timedelta(days=4),
                                                            30)},
        {"model_id": 21, "version": "1.1", "time": window(day, 24),
         "constraints": "[QF_D2_20CCS:MW.OUT]>150"},
        {"model_id": 30, "version": "0.9", "time": window(day, 12)},
        {"model_id": 30, "version": "1.0", "time": window(day, 24), "extra": [1, 2]},
        {"model_id": 12, "version": "1.0",
         "time": window(first - datetime.timedelta(days=5), 2)},  # before the data: "Inf"
    ]


@needs_server
def test_good_requests_answer_exactly_what_main_returns(server):
    records = good_records(server)
    expected = server.direct(records)
    answers = [server.post(record) for record in records]
    for record, want, (status, content_type, body) in zip(records, expected, answers):
        assert (status, content_type, body) == (200, "application/json", want), record
    # a request with no data and one with some: the records are told apart
    assert json.loads(answers[-1][2])["load_coverage"] == "Inf"
    assert json.loads(answers[0][2])["expectedSampleNum"] > 0


# the error text is the command's, which `kestrin-app request` prints for
# the same record
AS_THE_COMMAND = None

BAD_BODIES = [
    # (what, body, status, error text it starts with, a piece of the input it names)
    ("not JSON", "{model_id: 12}", 400, "the request is not valid JSON", None),
    ("empty", "", 400, "the request is not valid JSON", None),
    ("a list", "[1]", 400, "the request must be a JSON object", "a list"),
    ("a text", "\"12\"", 400, "the request must be a JSON object", "a text"),
    ("NaN", "{\"model_id\": NaN, \"version\": \"1.0\"}", 400,
     "the request is not valid JSON: NaN is not a number JSON allows", "NaN"),
    ("not UTF-8", b"{\"model_id\": \"\xff\"}", 400, "the request body is not UTF-8 text",
     None),
    ("nested too deeply", "[" * 100000 + "]" * 100000, 400, "the request is not valid JSON",
     None),
    ("no version", "{\"model_id\": 12}", 400, AS_THE_COMMAND, "version"),
    ("unreadable window", "{\"model_id\": 12, \"version\": \"1.0\", \"time\": \"soon,later\"}",
     400, AS_THE_COMMAND, "soon"),
    ("unknown tag", "{\"model_id\": 12, \"version\": \"1.0\", \"constraints\": \"[XX]>1\"}",
     400, AS_THE_COMMAND, "XX"),
    ("unknown model", "{\"model_id\": 99, \"version\": \"1.0\"}", 404, AS_THE_COMMAND, "99"),
    ("unknown current model", "{\"model_id\": 98, \"version\": \"v-test\"}", 404,
     AS_THE_COMMAND, "98"),
    ("unknown version", "{\"model_id\": 21, \"version\": \"7.0\"}", 404, AS_THE_COMMAND,
     "7.0"),
    # text that UTF-8 cannot hold, wherever it is
    ("a lone surrogate in the version", "{\"model_id\": 12, \"version\": \"\\ud800\"}", 400,
     AS_THE_COMMAND, "the request's version is not valid Unicode text"),
    ("a lone surrogate in the condition",
     "{\"model_id\": 12, \"version\": \"1.0\", \"constraints\": \"[P1]>1 or \\udfff\"}", 400,
     AS_THE_COMMAND, "\\udfff"),
    ("a lone surrogate in the model id", "{\"model_id\": \"1\\ud83d\", \"version\": \"1.0\"}",
     400, AS_THE_COMMAND, "model_id"),
    ("a lone surrogate in a key", "{\"model_id\": 12, \"version\": \"1.0\", \"\\udc80\": 1}", 400,
     AS_THE_COMMAND, "key"),
    ("a lone surrogate deep inside",
     "{\"model_id\": 12, \"version\": \"1.0\", \"extra\": [{\"a\": [\"\\ud800\"]}]}", 400,
     AS_THE_COMMAND, "extra"),
    # an id of 5,000 digits: the same answer on every Python version
    ("a 5000-digit model id", "{\"model_id\": %s, \"version\": \"1.0\"}" % ("9" * 5000), 400,
     AS_THE_COMMAND, "5000 digits"),
    ("a 5000-digit model id as a text", "{\"model_id\": \"%s\", \"version\": \"1.0\"}"
     % ("9" * 5000), 404, AS_THE_COMMAND, "5000 characters"),
]


@needs_server
def test_bad_requests_get_their_status_and_a_json_error(server):
    said = server.command_errors([case[1] for case in BAD_BODIES
                                  if case[3] is AS_THE_COMMAND])
    for what, body, status, start, named in BAD_BODIES:
        got, content_type, text = server.request("POST", "/coverage", body, JSON)
        assert (got, content_type) == (status, "application/json"), (what, text)
        error = json.loads(text)
        assert list(error) == ["error"], what
        if start is AS_THE_COMMAND:
            assert error["error"] == said.pop(0), what
        else:
            assert error["error"].startswith(start), (what, error)
        assert named is None or named in error["error"], (what, error)
        assert "Traceback" not in text and "File \"" not in text, what
        # nothing of Python's own in what the client reads
        assert "sys." not in text and "Error:" not in text, (what, text)
    # and it still serves
    assert server.post({"model_id": 12, "version": "1.0"})[0] == 200


@needs_server
def test_the_body_limit(server):
    record = {"model_id": 12, "version": "1.0", "pad": "x" * 270000}
    for chunked in (False, True):
        status, _, text = server.request("POST", "/coverage", json.dumps(record), JSON,
                                         chunked=chunked)
        assert status == 413, text
        assert json.loads(text) == {
            "error": "the request body is larger than the limit of 262144 bytes"}
    record["pad"] = "x" * 260000  # just under the limit: served
    status, _, text = server.request("POST", "/coverage", json.dumps(record), JSON,
                                     chunked=True)
    assert status == 200, text


@needs_server
def test_other_routes(server):
    status, content_type, text = server.request("GET", "/models")
    assert (status, content_type) == (200, "application/json")
    models = json.loads(text)
    assert [(m["model_id"], m["version"], m["current"]) for m in models] == [
        (12, "1.0", True), (21, "1.0", False), (21, "1.1", True), (30, "0.9", False),
        (30, "1.0", True)]
    assert models[1]["pointInfo"][1] == {"PointId": "PT_2202", "Lower": 5.5, "Upper": 18}

    status, _, text = server.request("GET", "/health")
    health = json.loads(text)
    assert status == 200 and health["status"] == "ok"
    # the stored span, and nothing about paths or processes
    assert sorted(health) == ["first_sample", "last_sample", "seeded_at", "status"]
    assert os.path.basename(server.database) not in text
    assert str(server.process.pid) not in text

    for method, path, status, allow in [("GET", "/coverage", 405, "POST"),
                                        ("POST", "/models", 405, "GET"),
                                        ("DELETE", "/", 405, "GET"),
                                        ("GET", "/nothing", 404, None),
                                        ("GET", "/static/../../setup.cfg", 404, None),
                                        ("GET", "/static/dashboard.py", 404, None)]:
        got, content_type, text = server.request(method, path)
        assert (got, content_type) == (status, "application/json"), (method, path, text)
        assert "error" in json.loads(text)

    status, content_type, text = server.request("GET", "/static/dashboard.js")
    assert (status, content_type) == (200, "application/javascript; charset=utf-8")
    assert "fetch(\"/coverage\"" in text


@needs_server
def test_the_dashboard_page_and_daily_figures(server):
    status, content_type, page = server.request("GET", "/")
    assert (status, content_type) == (200, "text/html; charset=utf-8")
    status, _, text = server.request("GET", "/daily")
    daily = json.loads(text)
    first, last = stored_span(server)
    days = (last.date() - first.date()).days + 1
    assert len(daily["days"]) == days
    assert [m["model_id"] for m in daily["models"]] == [12, 21, 30]
    assert len(daily["cells"]) == 3 * days
    marks = re.findall(r'<g class="cell" data-model="(\d+)" data-version="([^"]*)" '
                       r'data-day="([-\d]+)" data-expected="(\d+)" data-actual="(\d+)"', page)
    assert sorted(marks) == sorted(
        (str(c["model_id"]), c["version"], c["day"], str(c["expectedSampleNum"]),
         str(c["actualSampleNum"])) for c in daily["cells"])
    # the figures of a few days are what main says for those days' windows
    picked = daily["cells"][1:3] + daily["cells"][-days - 1:-days + 1]
    direct = server.direct([{"model_id": c["model_id"], "version": c["version"],
                             "time": c["time"]} for c in picked])
    assert [json.loads(d) for d in direct] == [
        {k: c[k] for k in ("expectedSampleNum", "actualSampleNum", "load_coverage")}
        for c in picked]
    # nothing is loaded from elsewhere
    assert not re.search(r'(src|href)="(https?:)?//', page)

    # the report draws the same chart
    plot = server.tmp / "chart.svg"
    process = subprocess.run([sys.executable, "-m", "kestrin_app", "report", "--plot",
                              str(plot)], env=server.env, cwd=str(server.tmp),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True, timeout=240)
    assert process.returncode == 0, process.stderr
    assert plot.read_text() in page


@needs_server
def test_a_request_over_the_time_limit_ends_and_the_service_goes_on(tmp_path,
                                                                    needs_kestrin):
    # a limit of comparisons above the condition's, so that its work runs
    slow = Server(tmp_path, "--workers", "1", "--timeout", "1", "--max-comparisons", "2000")
    try:
        first, last = stored_span(slow)
        whole = "%s,%s" % (first.strftime(TIME), last.strftime(TIME))
        # a month of instants, each testing a long condition: many seconds of work
        condition = " and ".join(["[P1]>-1"] * 2000)
        started = time.time()
        status, _, text = slow.post({"model_id": 12, "version": "1.0", "time": whole,
                                     "constraints": condition})
        took = time.time() - started
        assert status == 503, text
        assert json.loads(text) == {"error": "the request took longer than the limit of 1 s"}
        assert took < 5
        record = {"model_id": 12, "version": "1.0", "time": window(last
                                                                  - datetime.timedelta(
                                                                      hours=3), 2)}
        status, _, text = slow.post(record)
        assert (status, text) == (200, slow.direct([record])[0])
        assert "Traceback" not in slow.text()
    finally:
        slow.stop()


SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "img-src 'self'; connect-src 'self'; form-action 'self'; "
                               "frame-ancestors 'none'; base-uri 'none'",
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
}


def assert_hardened(what, status, headers, text, expected_status):
    """The status expected, the security headers, and for any status but 200
    an {"error": ...} JSON body."""
    assert status == expected_status, (what, status, text)
    for name, value in SECURITY_HEADERS.items():
        assert headers.get(name) == value, (what, name, headers)
    if status != 200:
        assert headers.get("Content-Type") == "application/json", (what, headers)
        error = json.loads(text)
        assert list(error) == ["error"] and error["error"], (what, text)
        assert "<" not in text and "Traceback" not in text, (what, text)


def five_minutes(start, end):
    """The instants, five minutes apart, from `start` to before `end`."""
    span = datetime.datetime.strptime(end, "%Y-%m-%d") - datetime.datetime.strptime(
        start, "%Y-%m-%d")
    return int(span.total_seconds()) // 300


def condition_of(comparisons):
    return " or ".join(["[QF_D1_10CCS:MW.OUT]>100"] * comparisons)


# (what, window text, condition, status, the error's text); the limits are
# the defaults
LIMIT_CASES = [
    ("2,900 windows of eight millennia", ";".join(["1970-01-02,9999-12-31"] * 2900), None, 413,
     "the request's time holds 2900 windows, more than the limit of 1000 windows per request"),
    ("1,001 empty windows", ";".join(["2025-01-01,2025-01-01"] * 1001), None, 413,
     "the request's time holds 1001 windows, more than the limit of 1000 windows per request"),
    ("one window of eight millennia", "1970-01-02,9999-12-31", None, 413,
     "the request's windows hold %d sampling instants (one every five minutes), "
     "more than the limit of 105408 instants per request"
     % five_minutes("1970-01-02", "9999-12-31")),
    ("two leap years' halves, one instant too many",
     "2024-01-01,2024-07-01 00:05;2024-07-01,2025-01-01", None, 413,
     "the request's windows hold 105409 sampling instants (one every five minutes), "
     "more than the limit of 105408 instants per request"),
    ("a leap year exactly", "2024-01-01,2025-01-01", None, 200, None),
    ("1,000 windows", ";".join(["2025-01-01,2025-01-01 01:00"] * 1000), None, 200, None),
    ("a condition of 101 comparisons", None, condition_of(101), 413,
     "the request's constraints hold 101 comparisons, more than the limit of 100 "
     "comparisons per request"),
    ("101 comparisons in groups", None, "(%s) and (%s)" % (condition_of(50), condition_of(51)),
     413, "the request's constraints hold 101 comparisons, more than the limit of 100 "
          "comparisons per request"),
    ("a condition of 1,500 comparisons", None, condition_of(1500), 413,
     "the request's constraints hold 1500 comparisons, more than the limit of 100 "
     "comparisons per request"),
    ("a condition of 100 comparisons", None, condition_of(100), 200, None),
]


def limited_record(text, condition):
    record = {"model_id": 12, "version": "1.0"}
    if text is not None:
        record["time"] = text
    if condition is not None:
        record["constraints"] = condition
    return json.dumps(record)


@needs_server
def test_the_limits_of_one_request(server):
    said = server.command_errors([limited_record(text, condition)
                                  for _, text, condition, status, _ in LIMIT_CASES
                                  if status != 200])
    for what, text, condition, status, message in LIMIT_CASES:
        started = time.time()
        got, headers, body = server.exchange("POST", "/coverage",
                                             limited_record(text, condition), JSON)
        assert_hardened(what, got, headers, body, status)
        if message is not None:
            # the command says it in the same words
            assert json.loads(body) == {"error": message} and said.pop(0) == message, what
        # refused before any counting (the 2,900 windows once took seconds)
        assert time.time() - started < 5, what


# (what, the bytes sent, status, a piece of the error)
REFUSED_BY_THE_SERVER = [
    ("a Content-Length that is no number",
     b"POST /coverage HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
     b"Content-Length: ten\r\n\r\n{}", 400, "Content-Length"),
    ("two Content-Lengths",
     b"POST /coverage HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
     400, "Content-Length"),
    ("a request line of 5,000 bytes", b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
     400, "the request line is longer than the limit of 4094 bytes"),
    ("101 headers", b"GET /health HTTP/1.1\r\n" + b"".join(b"X-H%d: 1\r\n" % i
                                                           for i in range(101)) + b"\r\n",
     431, "at most 100 headers"),
    ("a garbage request line", b"GARBAGE\r\n\r\n", 400, "the request line cannot be read"),
    ("a request line of blanks", b"   \r\nHost: x\r\n\r\n", 400, "the request line"),
    ("an HTTP version that is no number", b"GET /health HTTP/one\r\nHost: x\r\n\r\n", 400,
     "HTTP version"),
    ("a header without a colon", b"GET /health HTTP/1.1\r\nHost x\r\n\r\n", 400, "header"),
    ("a chunk size that is no number",
     b"POST /coverage HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
     b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400,
     "the request body cannot be read"),
    ("a body shorter than its length",
     b"POST /coverage HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
     b"Content-Length: 50\r\n\r\n{}", 400, "the request body cannot be read"),
]


@needs_server
def test_the_servers_own_refusals_are_json(server):
    for what, data, status, piece in REFUSED_BY_THE_SERVER:
        got, headers, text = server.raw(data)
        assert_hardened(what, got, headers, text, status)
        assert piece in json.loads(text)["error"], (what, text)
    assert "Traceback" not in server.text()
    assert server.post({"model_id": 12, "version": "1.0"})[0] == 200


# (what, Content-Type of a POST /coverage, status)
CONTENT_TYPES = [
    ("none", None, 415),
    ("a form", "application/x-www-form-urlencoded", 415),
    ("plain text", "text/plain", 415),
    ("multipart", "multipart/form-data; boundary=x", 415),
    ("JSON inside another type", "text/plain; application/json", 415),
    ("JSON of another charset", "application/json; charset=latin-1", 415),
    ("JSON", "application/json", 200),
    ("JSON in capitals", "Application/JSON", 200),
    ("JSON in UTF-8", "application/json; charset=utf-8", 200),
    ("JSON in quoted UTF-8", "application/json;charset=\"UTF-8\"", 200),
]


@needs_server
def test_coverage_takes_json_only(server):
    body = json.dumps({"model_id": 12, "version": "1.0"})
    for what, content_type, status in CONTENT_TYPES:
        headers = {} if content_type is None else {"Content-Type": content_type}
        got, answer_headers, text = server.exchange("POST", "/coverage", body, headers)
        assert_hardened(what, got, answer_headers, text, status)
        if status == 415:
            assert json.loads(text)["error"].startswith(
                "the request body must be sent with Content-Type: application/json"), what


@needs_server
def test_every_answer_carries_the_security_headers(server):
    cases = [
        # (method, path, body, headers, status)
        ("GET", "/", None, {}, 200),
        ("GET", "/static/dashboard.js", None, {}, 200),
        ("GET", "/static/dashboard.css", None, {}, 200),
        ("GET", "/health", None, {}, 200),
        ("HEAD", "/health", None, {}, 200),
        ("GET", "/models", None, {}, 200),
        ("GET", "/daily", None, {}, 200),
        ("POST", "/coverage", json.dumps({"model_id": 12, "version": "1.0"}), JSON, 200),
        ("POST", "/coverage", "{", JSON, 400),
        ("POST", "/coverage", json.dumps({"model_id": 99, "version": "1.0"}), JSON, 404),
        ("GET", "/coverage", None, {}, 405),
        ("POST", "/coverage", "x" * 300000, JSON, 413),
        ("POST", "/coverage", "{}", {"Content-Type": "text/plain"}, 415),
        ("GET", "/nothing", None, {}, 404),
    ]
    for method, path, body, headers, status in cases:
        got, answer_headers, text = server.exchange(method, path, body, headers)
        assert_hardened((method, path), got, answer_headers, text, status)


@needs_server
def test_the_command_refuses_what_the_service_refuses(tmp_path, needs_kestrin):
    """Unencodable text and the limits: exit status 1 and one error line,
    with the command's own limit options."""
    env = child_environment(tmp_path, str(tmp_path / "cli.sqlite3"))
    cases = [
        # (arguments, the error line)
        ([b"request", b'{"model_id": 12, "version": "\\ud800"}'],
         "the request's version is not valid Unicode text: character 1 is the lone "
         "surrogate \\ud800, which UTF-8 cannot hold"),
        # a byte that is not UTF-8 on the command line comes to Python as a
        # lone surrogate
        ([b"run", b"12", b"1.\xff"],
         "the request's version is not valid Unicode text: character 3 is the lone "
         "surrogate \\udcff, which UTF-8 cannot hold"),
        ([b"run", b"12", b"--constraints", b"[P1]>\xfe"],
         "the request's constraints is not valid Unicode text: character 6 is the lone "
         "surrogate \\udcfe, which UTF-8 cannot hold"),
        ([b"run", b"12", b"--max-windows", b"2", b"--time",
          b"2025-01-01,2025-01-02;2025-01-03,2025-01-04;2025-01-05,2025-01-06"],
         "the request's time holds 3 windows, more than the limit of 2 windows per request"),
        ([b"request", b"--max-instants", b"288",
          b'{"model_id": 12, "version": "1.0", "time": "2025-01-01,2025-01-02 00:05"}'],
         "the request's windows hold 289 sampling instants (one every five minutes), more "
         "than the limit of 288 instants per request"),
        ([b"run", b"12", b"--max-comparisons", b"1", b"--constraints",
          b"[P1]>1 and [P1]<2"],
         "the request's constraints hold 2 comparisons, more than the limit of 1 "
         "comparisons per request"),
    ]
    for args, line in cases:
        process = subprocess.run([sys.executable.encode(), b"-m", b"kestrin_app"] + args,
                                 env=env, cwd=str(tmp_path), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=120)
        assert (process.returncode, process.stdout) == (1, b""), (args, process.stderr)
        assert process.stderr.decode("utf-8") == "kestrin-app: error: %s\n" % line, args
    # within the limits given, the same request is answered
    process = subprocess.run(
        [sys.executable, "-m", "kestrin_app", "run", "12", "1.0", "--max-instants", "289",
         "--time", "2025-01-01,2025-01-02 00:05"], env=env, cwd=str(tmp_path),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert process.returncode == 0, process.stderr
    assert sorted(json.loads(process.stdout)) == ["actualSampleNum", "expectedSampleNum",
                                                  "load_coverage"]


TOKEN = "k3stR1n-t0ken-0123456789abcdef"


@pytest.fixture(scope="module")
def guarded(tmp_path_factory, kestrin_importable):
    """A server that takes only requests with its token, with limits of its
    own and its access log in a file."""
    if not HAVE_GUNICORN:
        pytest.skip("gunicorn is not installed (the serve extra)")
    if not kestrin_importable:
        pytest.skip("the kestrin extension is not installed in this interpreter")
    tmp = tmp_path_factory.mktemp("guarded")
    token_file = tmp / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    running = Server(tmp, "--workers", "1", "--token-file", str(token_file),
                     "--max-windows", "3", "--max-instants", "600", "--max-comparisons", "2",
                     "--access-log", str(tmp / "access.log"))
    yield running
    running.stop()


def bearer(token=TOKEN):
    return {"Authorization": "Bearer " + token}


@needs_server
def test_the_token(guarded):
    record = json.dumps({"model_id": 12, "version": "1.0"})
    challenge = 'Bearer realm="kestrin-app"'
    invalid = 'Bearer realm="kestrin-app", error="invalid_token"'
    cases = [
        # (what, method, path, body, headers, status, WWW-Authenticate)
        ("no token", "POST", "/coverage", record, dict(JSON), 401, challenge),
        ("no token for the page", "GET", "/", None, {}, 401, challenge),
        ("no token for the health", "GET", "/health", None, {}, 401, challenge),
        ("no token for a file", "GET", "/static/dashboard.js", None, {}, 401, challenge),
        ("no token for a path that is not there", "GET", "/nothing", None, {}, 401,
         challenge),
        ("no token for a wrong method", "DELETE", "/models", None, {}, 401, challenge),
        ("another scheme", "GET", "/health", None, {"Authorization": "Basic " + TOKEN}, 401,
         challenge),
        ("an empty token", "GET", "/health", None, {"Authorization": "Bearer "}, 401,
         challenge),
        ("a wrong token", "GET", "/health", None, bearer(TOKEN[:-1] + "X"), 401, invalid),
        ("the token cut short", "GET", "/health", None, bearer(TOKEN[:-1]), 401, invalid),
        ("the token and more", "GET", "/health", None, bearer(TOKEN + "0"), 401, invalid),
        ("a token of other bytes", "GET", "/health", None, bearer("\xe9" * 30), 401, invalid),
        ("the token", "POST", "/coverage", record, dict(JSON, **bearer()), 200, None),
        ("the token, the scheme in capitals", "GET", "/health", None,
         {"Authorization": "BEARER " + TOKEN}, 200, None),
        ("the token for the page", "GET", "/", None, bearer(), 200, None),
        ("the token, a path that is not there", "GET", "/nothing", None, bearer(), 404, None),
    ]
    for what, method, path, body, headers, status, authenticate in cases:
        got, answer_headers, text = guarded.exchange(method, path, body, headers)
        assert_hardened(what, got, answer_headers, text, status)
        assert answer_headers.get("WWW-Authenticate") == authenticate, (what, answer_headers)
        assert TOKEN not in text, what
    assert TOKEN not in guarded.text()


@needs_server
def test_limits_given_to_serve(guarded):
    cases = [
        ("2025-01-01,2025-01-01 01:00;2025-01-02,2025-01-02 01:00;2025-01-03,2025-01-03 01:00",
         condition_of(2), 200, None),
        ("2025-01-01,2025-01-01 01:00;" * 3 + "2025-01-04,2025-01-04 01:00", None, 413,
         "the request's time holds 4 windows, more than the limit of 3 windows per request"),
        ("2025-01-01,2025-01-03 02:05", None, 413,
         "the request's windows hold 601 sampling instants (one every five minutes), more "
         "than the limit of 600 instants per request"),
        (None, condition_of(3), 413,
         "the request's constraints hold 3 comparisons, more than the limit of 2 "
         "comparisons per request"),
    ]
    for text, condition, status, message in cases:
        got, headers, body = guarded.exchange("POST", "/coverage",
                                              limited_record(text, condition),
                                              dict(JSON, **bearer()))
        assert_hardened((text, condition), got, headers, body, status)
        assert message is None or json.loads(body) == {"error": message}


@needs_server
def test_the_access_log(guarded):
    log = guarded.tmp / "access.log"
    before = log.read_text().splitlines() if log.exists() else []
    secret_body = json.dumps({"model_id": 12, "version": "1.0", "note": "body-secret-7"})
    sent = [
        # (method, path as sent, body, headers, the status, the path logged)
        ("GET", "/health?who=query-secret-5", None, bearer(), 200, "/health"),
        ("POST", "/coverage", secret_body, dict(JSON, **bearer()), 200, "/coverage"),
        ("POST", "/coverage", secret_body, JSON, 401, "/coverage"),
        ("GET", "/no%0Aline%22", None, bearer(), 404, "/no\\x0aline\\x22"),
        ("HEAD", "/models", None, bearer(), 200, "/models"),
    ]
    sizes = []
    for method, path, body, headers, status, _ in sent:
        got, _, text = guarded.exchange(method, path, body, headers)
        assert got == status, (path, text)
        sizes.append(len(text.encode("utf-8")))
    guarded.raw(b"GARBAGE\r\n\r\n")
    deadline = time.time() + 10
    while time.time() < deadline:
        lines = log.read_text().splitlines()[len(before):]
        if len(lines) >= len(sent) + 1:
            break
        time.sleep(0.05)
    assert len(lines) == len(sent) + 1, lines
    line_form = re.compile(r'^\[[^]]+\] \[\d+\] \[access\] 127\.0\.0\.1 "(\S+) (\S+)" (\d+) '
                           r'(\d+) \d+\.\dms$')
    for line, (method, _, _, _, status, path), size in zip(lines, sent, sizes):
        found = line_form.match(line)
        assert found, line
        assert found.groups() == (method, path, str(status), str(size)), line
    assert line_form.match(lines[-1]).groups()[:3] == ("-", "-", "400")
    whole = "\n".join(lines)
    for secret in ("query-secret-5", "body-secret-7", TOKEN, "Bearer"):
        assert secret not in whole
    # and not among the other lines either
    assert "query-secret-5" not in guarded.text() and TOKEN not in guarded.text()


@needs_server
def test_serve_refuses_a_token_file_others_can_read(tmp_path):
    env = child_environment(tmp_path, str(tmp_path / "x.sqlite3"))
    token_file = tmp_path / "token"
    cases = [
        # (content, mode, the error line's start)
        (TOKEN, 0o644, "the token file %s can be read or written by others than its owner "
                       "(mode 0644): make it readable by its owner only, chmod 600 %s"
         % (token_file, token_file)),
        (TOKEN, 0o620, "the token file %s can be read or written by others" % token_file),
        ("short", 0o600, "the token in %s is too short" % token_file),
        ("", 0o600, "the token in %s is too short" % token_file),
        ("two words and more of them", 0o600,
         "the token file %s must hold one line of printable ASCII" % token_file),
        (None, None, "cannot read the token file %s" % token_file),
    ]
    for content, mode, start in cases:
        if content is None:
            token_file.unlink()
        else:
            token_file.write_text(content + "\n")
            token_file.chmod(mode)
        process = subprocess.run(
            [sys.executable, "-m", "kestrin_app", "serve", "--port", "0", "--token-file",
             str(token_file)], env=env, cwd=str(tmp_path), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        assert process.returncode == 1, (content, mode, process.stderr)
        assert process.stderr.startswith("kestrin-app: error: " + start), process.stderr
        assert process.stderr.count("\n") == 1 and TOKEN not in process.stderr
    # and an access log that cannot be written
    where = tmp_path / "no such folder" / "access.log"
    process = subprocess.run(
        [sys.executable, "-m", "kestrin_app", "serve", "--port", "0", "--access-log",
         str(where)], env=env, cwd=str(tmp_path), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert (process.returncode, process.stderr) == (
        1, "kestrin-app: error: cannot open the access log %s: No such file or directory\n"
        % where)


@needs_server
def test_command_line_checks(tmp_path):
    env = child_environment(tmp_path, str(tmp_path / "x.sqlite3"))
    for args, message in [(["--workers", "0"], "'0' is not a positive whole number"),
                          (["--port", "70000"], "'70000' is not a port number"),
                          (["--timeout", "0"], "'0' is not a number of seconds"),
                          (["--max-windows", "0"], "'0' is not a positive whole number"),
                          (["--max-instants", "many"], "'many' is not a positive whole number"),
                          (["--max-comparisons", "-1"], "'-1' is not a positive whole number")]:
        process = subprocess.run([sys.executable, "-m", "kestrin_app", "serve"] + args,
                                 env=env, cwd=str(tmp_path), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        assert process.returncode == 2
        assert message in process.stderr


def test_without_gunicorn_serve_says_what_to_install(tmp_path):
    env = child_environment(tmp_path, str(tmp_path / "x.sqlite3"))
    code = ("import sys\n"
            "sys.modules['gunicorn'] = None  # as if it were not installed\n"
            "from kestrin_app.faces.cli import main\n"
            "sys.exit(main(['serve', '--port', '0']))\n")
    process = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True, timeout=60)
    assert (process.returncode, process.stdout) == (1, "")
    # a command that works wherever kestrin was installed from, a wheel too
    assert process.stderr == ("kestrin-app: error: serving needs gunicorn: install kestrin "
                              "with its serve extra, pip install \"kestrin[serve]\"\n")


# -- the WSGI application in this process ----------------------------------------

@pytest.fixture
def make_service(use_db):
    from kestrin_app.faces import web
    made = []

    def make(evaluate, **options):
        service = web.Service(evaluate=evaluate, check=options.pop("check", None),
                                 **options)
        made.append(service)
        return service
    yield make


def call(service, method, path, body=b"", chunked=False):
    environ = {"REQUEST_METHOD": method, "PATH_INFO": path, "wsgi.input": io.BytesIO(body),
               "CONTENT_TYPE": "application/json"}
    if not chunked:
        environ["CONTENT_LENGTH"] = str(len(body))
    seen = {}

    def start_response(status, headers):
        seen["status"] = status
        seen["headers"] = dict(headers)
    data = b"".join(service(environ, start_response))
    if method != "HEAD":
        assert seen["headers"]["Content-Length"] == str(len(data))
    return seen["status"], seen["headers"], data.decode("utf-8")


class Boom(Exception):
    pass


def failing(error):
    def evaluate(request):
        raise error
    return evaluate


def test_failures_of_the_evaluation(make_service):
    from kestrin_app.errors import (ConditionError, DatabaseError, ModelNotFoundError,
                                    RetryableError)
    long_text = "x" * 100000
    cases = [
        # (evaluate, status, error)
        (failing(ModelNotFoundError("unknown model 5")), "404 Not Found", "unknown model 5"),
        (failing(ConditionError("bad condition\nat column 3")), "400 Bad Request",
         "bad condition at column 3"),
        (failing(DatabaseError("database d: disk I/O error")), "503 Service Unavailable",
         "database d: disk I/O error"),
        (failing(RetryableError("another process is seeding the database; try again")),
         "503 Service Unavailable", "another process is seeding the database; try again"),
        (failing(Boom("secret internals")), "500 Internal Server Error",
         "the request could not be evaluated because of an internal error (the service's "
         "log has the details)"),
        (failing(ZeroDivisionError()), "500 Internal Server Error",
         "the request could not be evaluated because of an internal error (the service's "
         "log has the details)"),
        (lambda request: b"{}", "500 Internal Server Error",
         "the request could not be evaluated because of an internal error (the service's "
         "log has the details)"),
    ]
    for evaluate, status, message in cases:
        service = make_service(evaluate)
        got, headers, text = call(service, "POST", "/coverage", b"{\"model_id\": 1}")
        assert (got, headers["Content-Type"], json.loads(text)) == (
            status, "application/json", {"error": message})
        assert "secret" not in text
    # what the check refuses is the request's fault, unless it is about the
    # model or the database
    from kestrin_app.errors import AppError
    for error, status in [(AppError("the request has no 'version'"), "400 Bad Request"),
                          (ModelNotFoundError("unknown model 5"), "404 Not Found"),
                          (DatabaseError("database d: locked"), "503 Service Unavailable"),
                          (Boom("internals"), "500 Internal Server Error")]:
        service = make_service(lambda request: "{}", check=failing(error))
        got, _, text = call(service, "POST", "/coverage", b"{}")
        assert got == status, error
        assert ("internals" in text) is False
    # an error text is kept to one bounded line
    service = make_service(failing(ModelNotFoundError("unknown model %r" % long_text)))
    got, _, text = call(service, "POST", "/coverage", b"{}")
    message = json.loads(text)["error"]
    assert got == "404 Not Found" and len(message) <= 300
    assert message.endswith("... (cut short)")


def test_the_service_passes_the_record_and_returns_the_text(make_service):
    seen = []

    def evaluate(request):
        seen.append(request)
        if len(seen) == 1:
            raise Boom("first call fails")
        return "{\"echo\": %s}" % json.dumps(request, sort_keys=True)
    service = make_service(evaluate)
    body = b"{\"model_id\": 12, \"version\": \"1.0\", \"n\": [1, 2.5, null]}"
    assert call(service, "POST", "/coverage", body)[0] == "500 Internal Server Error"
    status, headers, text = call(service, "POST", "/coverage", body, chunked=True)
    assert (status, text) == ("200 OK", "{\"echo\": {\"model_id\": 12, \"n\": [1, 2.5, null], "
                                        "\"version\": \"1.0\"}}")
    assert seen[0] == seen[1] == json.loads(body.decode())
    status, headers, text = call(service, "HEAD", "/health")
    assert (status, text) == ("200 OK", "")


def test_what_no_evaluation_may_see_in_process(make_service):
    """Whatever the check, text UTF-8 cannot hold and over-long numbers never
    reach the evaluation."""
    seen = []

    def evaluate(request):
        seen.append(request)
        return json.dumps(request)
    service = make_service(evaluate)  # no check at all
    for body, error in [
            (b'{"model_id": 12, "version": "\\ud800"}',
             "the request's version is not valid Unicode text: character 1 is the lone "
             "surrogate \\ud800, which UTF-8 cannot hold"),
            (b'{"model_id": 12, "version": "1.0", "a": {"b": ["x\\udc00"]}}',
             "a text inside the request's a is not valid Unicode text: character 2 is the "
             "lone surrogate \\udc00, which UTF-8 cannot hold"),
            (b'{"model_id": 12, "version": "1.0", "\\udbff": 1}',
             "the request's key \"\\udbff\" is not valid Unicode text: character 1 is the "
             "lone surrogate \\udbff, which UTF-8 cannot hold"),
            (b'{"model_id": -%s, "version": "1.0"}' % (b"1" * 401),
             "the request holds a number of 401 digits, longer than any value of a request "
             "can be")]:
        status, headers, text = call(service, "POST", "/coverage", body)
        assert (status, json.loads(text)) == ("400 Bad Request", {"error": error}), body
    assert seen == []
    # a pair of surrogates written as two escapes is one character, and goes on
    status, _, text = call(service, "POST", "/coverage",
                           b'{"model_id": 12, "version": "\\ud83d\\ude00"}')
    assert (status, seen) == ("200 OK", [{"model_id": 12, "version": "\U0001f600"}])


def test_the_time_limit_in_process(make_service):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("the timer signal reaches the main thread only")
    def slow(request):
        deadline = time.time() + 30
        while time.time() < deadline:
            pass
        return "{}"
    service = make_service(slow, time_limit=0.2)
    started = time.time()
    status, _, text = call(service, "POST", "/coverage", b"{}")
    assert time.time() - started < 10
    assert (status, json.loads(text)) == (
        "503 Service Unavailable", {"error": "the request took longer than the limit of 0.2 s"})
    # the timer is off again once a request has ended
    fast = make_service(lambda request: "{}", time_limit=0.2)
    assert call(fast, "POST", "/coverage", b"{}")[0] == "200 OK"
    time.sleep(0.4)
    assert call(fast, "GET", "/health")[0] == "200 OK"


# -- the workers' read-only database ---------------------------------------------

def test_requests_read_through_a_read_only_connection(use_db, tmp_path):
    from kestrin_app.errors import DatabaseError
    # a folder whose name means something in a URI
    folder = tmp_path / "a ?b#c%20d"
    folder.mkdir()
    path = str(folder / "db.sqlite3")
    shutil.copy(use_db, path)
    settings.use_database(path)
    database = store.Database(creates=False)
    try:
        with database.read() as conn:
            first = store.info(conn)["seeded_at_ms"]
            with pytest.raises(DatabaseError) as caught:
                with database.read() as again:
                    assert again is conn  # one connection, kept
                    again.execute("DELETE FROM meta")
        assert "readonly database" in str(caught.value)

        # a newly seeded file put in place: the next request reads it, while
        # a request already running goes on reading the old one
        newer = str(tmp_path / "newer.sqlite3")
        shutil.copy(use_db, newer)
        with sqlite3.connect(newer) as writer:
            writer.execute("UPDATE meta SET value = '1' WHERE key = 'seeded_at_ms'")
        with database.read():
            os.replace(newer, path)
            with database.read() as conn:
                assert store.info(conn)["seeded_at_ms"] == first
        with database.read():
            with database.read() as conn:
                assert store.info(conn)["seeded_at_ms"] == "1"

        os.remove(path)  # a read-only connection never makes a file
        with pytest.raises(DatabaseError):
            with database.read():
                pass
        assert not os.path.exists(path)
    finally:
        database.close()


@needs_server
@pytest.mark.parametrize("backend", BACKENDS)
def test_requests_while_the_database_is_reseeded(tmp_path, needs_kestrin, backend, request):
    """Each answer during reseeds is the right one: a reseed renames the new
    file into place (switches to a new data set), so a request reads the old
    data or the new, whole."""
    server = request.getfixturevalue("postgres_server") if backend == "postgresql" else None
    database = new_location(backend, tmp_path, server, "served")
    running = Server(tmp_path, "--workers", "2", database=database)
    try:
        first, last = stored_span(running)
        day = datetime.datetime(last.year, last.month, last.day) - datetime.timedelta(days=5)
        record = {"model_id": 21, "version": "1.1", "time": window(day, 24)}
        expected = running.direct([record])[0]
        answers = []
        done = threading.Event()

        def keep_asking():
            while not done.is_set() or len(answers) < 20:
                answers.append(running.post(record))
        asking = threading.Thread(target=keep_asking)
        asking.start()
        try:
            for _ in range(2):
                process = subprocess.run(
                    [sys.executable, "-m", "kestrin_app", "reseed"], env=running.env,
                    cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    universal_newlines=True, timeout=120)
                assert process.returncode == 0, process.stderr
        finally:
            done.set()
            asking.join(120)
        wrong = [a for a in answers if a != (200, "application/json", expected)]
        assert wrong == []
        assert len(answers) >= 20
        assert running.post(record) == (200, "application/json", expected)
    finally:
        running.stop()
