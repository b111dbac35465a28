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
]


@needs_server
def test_bad_requests_get_their_status_and_a_json_error(server):
    said = server.command_errors([case[1] for case in BAD_BODIES
                                  if case[3] is AS_THE_COMMAND])
    for what, body, status, start, named in BAD_BODIES:
        got, content_type, text = server.request("POST", "/coverage", body)
        assert (got, content_type) == (status, "application/json"), (what, text)
        error = json.loads(text)
        assert list(error) == ["error"], what
        if start is AS_THE_COMMAND:
            assert error["error"] == said.pop(0), what
        else:
            assert error["error"].startswith(start), (what, error)
        assert named is None or named in error["error"], (what, error)
        assert "Traceback" not in text and "File \"" not in text, what
    # and it still serves
    assert server.post({"model_id": 12, "version": "1.0"})[0] == 200


@needs_server
def test_the_body_limit(server):
    record = {"model_id": 12, "version": "1.0", "pad": "x" * 270000}
    for chunked in (False, True):
        status, _, text = server.request("POST", "/coverage", json.dumps(record),
                                         chunked=chunked)
        assert status == 413, text
        assert json.loads(text) == {
            "error": "the request body is larger than the limit of 262144 bytes"}
    record["pad"] = "x" * 260000  # just under the limit: served
    status, _, text = server.request("POST", "/coverage", json.dumps(record), chunked=True)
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
    assert health["database"] == server.database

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
    slow = Server(tmp_path, "--workers", "1", "--timeout", "1")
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


@needs_server
def test_command_line_checks(tmp_path):
    env = child_environment(tmp_path, str(tmp_path / "x.sqlite3"))
    for args, message in [(["--workers", "0"], "'0' is not a positive whole number"),
                          (["--port", "70000"], "'70000' is not a port number"),
                          (["--timeout", "0"], "'0' is not a number of seconds")]:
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
    assert process.stderr == ("kestrin-app: error: serving needs gunicorn: install the project "
                              "with its serve extra, pip install \".[serve]\"\n")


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
    environ = {"REQUEST_METHOD": method, "PATH_INFO": path, "wsgi.input": io.BytesIO(body)}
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
