"""The service as deployed: Debian's nginx, configured by `kestrin-app
front-config`, in front of `kestrin-app serve` (gunicorn, two workers).

Both run for real on loopback ports.  nginx's upstreams are a port where
nothing listens, then the instance: every request must reach the instance
all the same (and past a port that does not take connections in time).
The tests check that answers come through unchanged, that nginx's own
refusals are the service's {"error": ...} JSON, and that slow clients, 200
of them sending one byte a second in their header or in their body, leave
the probes' latency as it is without them.  The configuration text itself,
and the values it refuses, are checked without nginx.

Where nginx (or gunicorn, or the kestrin extension) is missing the tests
skip, saying so; with KESTRIN_REQUIRE_FRONT=1 (CI's front stage) they fail
instead.
"""

import datetime
import json
import os
import time

import pytest

from kestrin_app.faces import front, web
from kestrin_front import (SLOW_BODY_LENGTH, Front, FullQueue, SlowClients, StartError, free_port,
                           nginx_program, percentile, probe, raw_exchange)
from kestrin_serving import Server, child_environment

try:
    import gunicorn  # noqa: F401
    HAVE_GUNICORN = True
except ImportError:
    HAVE_GUNICORN = False

REQUIRED = os.environ.get("KESTRIN_REQUIRE_FRONT") == "1"
MAX_BODY = 65536
# short, so that the test sees nginx end late headers; the default is 10 s
CLIENT_TIMEOUT = 4
SLOW_CONNECTIONS = 200
PROBES = 200
# a probe's time limit, and a phase's: a probe held up fails the test, and
# the test does not wait long for it
PROBE_TIMEOUT = 2.0
PHASE = 8.0
# the slow-client property: probes keep their latency within this of idle
P99_MARGIN = 0.100
TIME = "%Y-%m-%d %H:%M:%S"


def missing(reason):
    if REQUIRED:
        pytest.fail("KESTRIN_REQUIRE_FRONT=1, but " + reason)
    pytest.skip(reason)


@pytest.fixture(scope="module")
def deployed(tmp_path_factory, kestrin_importable):
    if nginx_program() is None:
        missing("nginx is not installed (Debian: apt-get install nginx)")
    if not HAVE_GUNICORN:
        missing("gunicorn is not installed (the serve extra)")
    if not kestrin_importable:
        missing("the kestrin extension is not installed in this interpreter")
    tmp = tmp_path_factory.mktemp("front")
    server = Server(tmp, "--workers", "2", "--max-body", str(MAX_BODY))
    env = child_environment(tmp, server.database)
    try:
        # the first upstream is dead: nginx must pass every request on
        dead = free_port()
        proxy = Front(["127.0.0.1:%d" % dead, "127.0.0.1:%d" % server.port], env,
                      ["--max-body", str(MAX_BODY), "--client-timeout", str(CLIENT_TIMEOUT),
                       "--workers", "2"])
    except StartError as error:
        server.stop()
        pytest.fail(str(error))
    except BaseException:
        server.stop()
        raise
    yield server, proxy, env
    proxy.stop()
    server.stop()


def records(server):
    status, _, body = server.request("GET", "/health")
    assert status == 200, body
    last = datetime.datetime.strptime(json.loads(body)["last_sample"], TIME)
    day = datetime.datetime(last.year, last.month, last.day) - datetime.timedelta(days=2)

    def window(start, hours):
        return "%s,%s" % (start.strftime(TIME),
                          (start + datetime.timedelta(hours=hours)).strftime(TIME))
    return [
        {"model_id": 12, "version": "1.0", "time": window(day, 24)},
        {"model_id": 21, "version": "1.1", "time": window(day, 30),
         "constraints": "[QF_D2_20CCS:MW.OUT]>150"},
        {"model_id": 30, "version": "v-test"},
        {"model_id": 12, "version": "1.0", "time": window(day - datetime.timedelta(days=90), 2)},
    ]


def test_answers_come_through_the_front_unchanged(deployed):
    server, proxy, _ = deployed
    wanted = records(server)
    expected = server.direct(wanted)
    for record, text in zip(wanted, expected):
        got = proxy.request("POST", "/coverage", json.dumps(record),
                            {"Content-Type": "application/json"})
        assert got == (200, "application/json", text), record
    # the service's own refusals pass through as the service gave them
    for method, path, body in [("POST", "/coverage", "{model_id: 12}"),
                               ("POST", "/coverage", "{\"model_id\": 99, \"version\": \"1.0\"}"),
                               ("GET", "/nowhere", None), ("DELETE", "/health", None)]:
        direct = server.request(method, path, body)
        assert direct[0] != 200 and direct[1] == "application/json", direct
        assert proxy.request(method, path, body) == direct, (method, path)
    # a body of exactly the limit reaches the service, which reads it
    exact = json.dumps({"model_id": 12, "version": "1.0", "pad": ""})
    exact = exact[:-2] + " " * (MAX_BODY - len(exact)) + "\"}"
    assert len(exact) == MAX_BODY
    assert proxy.request("POST", "/coverage", exact,
                         {"Content-Type": "application/json"})[0] == 200
    # GET routes too, the dashboard's page among them
    for path in ("/models", "/"):
        assert proxy.request("GET", path) == server.request("GET", path)
    # /health names the worker that answered, which differs from one to the next
    health = [json.loads(answer[2]) for answer in (proxy.request("GET", "/health"),
                                                   server.request("GET", "/health"))]
    for answer in health:
        answer.pop("worker", None)
    assert health[0] == health[1] and health[0]["status"] == "ok"


def refused(status):
    return dict(front.REFUSALS)[status] % {"max_body": MAX_BODY}


OVER = MAX_BODY + 1
# (what, raw request, status sent, the refusal's code in front.REFUSALS)
RAW_REFUSALS = [
    ("garbage request line", b"garbage\r\n\r\n", 400, 400),
    ("control byte in the method", b"GE\x01T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, 400),
    ("no Host in HTTP/1.1", b"GET /health HTTP/1.1\r\n\r\n", 400, 400),
    ("bad Content-Length", b"POST /coverage HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n",
     400, 400),
    ("body over the limit", b"POST /coverage HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
     % OVER, 413, 413),
    ("chunked body over the limit",
     b"POST /coverage HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n"
     b"\r\n" % (OVER, b" " * OVER), 413, 413),
    ("request line over 4 KiB", b"GET /" + b"a" * 4100 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
     414, 414),
    ("request line one over gunicorn's limit", b"GET /" + b"a" * (4095 - 14)
     + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414, 414),
    ("header over 4 KiB", b"GET /health HTTP/1.1\r\nHost: x\r\nX-A: " + b"a" * 4100 + b"\r\n\r\n",
     400, 494),
    ("unknown Transfer-Encoding",
     b"POST /coverage HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501, 501),
    ("HTTP/2.0 request line", b"GET /health HTTP/2.0\r\nHost: x\r\n\r\n", 505, 505),
    ("the refusal pages themselves", b"GET /.kestrin-front/refused/400 HTTP/1.1\r\nHost: x\r\n"
     b"Connection: close\r\n\r\n", 404, 404),
]


def parsed(answer):
    """(status, headers dict with lower-case names, body bytes)."""
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def check_json_refusal(answer, status, code, what):
    got, headers, body = parsed(answer)
    assert got == status, (what, answer[:300])
    assert headers.get("content-type") == "application/json", (what, headers)
    assert int(headers["content-length"]) == len(body), what
    assert json.loads(body.decode("utf-8")) == {"error": refused(code)}, (what, body)
    # the service's security headers, on nginx's own refusals too
    for name, value in web.SECURITY_HEADERS:
        assert headers.get(name.lower()) == value, (what, name, headers)


def test_the_front_logs_no_query_string(deployed):
    _, proxy, _ = deployed
    status = proxy.request("GET", "/health?token=hidden-value")[0]
    assert status == 200
    with open(os.path.join(proxy.folder, "access.log")) as handle:
        lines = [line for line in handle if "/health" in line]
    assert lines and all("hidden-value" not in line and "?" not in line for line in lines), lines
    assert '"GET /health" 200 ' in lines[-1], lines[-1]


def test_refusals_of_the_front_are_json(deployed):
    server, proxy, env = deployed
    for what, data, status, code in RAW_REFUSALS:
        check_json_refusal(raw_exchange(proxy.port, data), status, code, what)
    # a request line of gunicorn's limit, 4094 characters, reaches the service
    line = b"GET /" + b"a" * (4094 - 14) + b" HTTP/1.1"
    assert len(line) == 4094
    request = line + b"\r\nHost: x\r\nConnection: close\r\n\r\n"
    answer = raw_exchange(proxy.port, request)
    assert parsed(answer)[0] == 404 and b"no such page" in parsed(answer)[2], answer[:200]
    assert parsed(answer)[2] == parsed(raw_exchange(server.port, request))[2]
    # the configuration has a page for every refusal it names
    for code, _ in front.REFUSALS:
        assert "error_page %d " % code in proxy.text, code

    requests = (b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                b"POST /coverage HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                b"Content-Length: 2\r\n\r\n{}")
    options = ["--max-body", str(MAX_BODY), "--workers", "1"]
    # no instance reachable: 502, as JSON
    lone = Front(["127.0.0.1:%d" % free_port()], env, options)
    try:
        for request in requests:
            check_json_refusal(raw_exchange(lone.port, request), 502, 502, "no instance")
    finally:
        lone.stop()
    with FullQueue() as stuck:
        # an instance that does not take the connection in time: 504, as
        # JSON, after nginx's connect timeout ...
        lone = Front(["127.0.0.1:%d" % stuck.port], env, options)
        try:
            check_json_refusal(raw_exchange(lone.port, requests[0]), 504, 504, "stuck")
        finally:
            lone.stop()
        # ... or the next instance's answer, where there is one
        pair = Front(["127.0.0.1:%d" % stuck.port, "127.0.0.1:%d" % server.port], env, options)
        try:
            answer = parsed(raw_exchange(pair.port, requests[0]))
            assert answer[0] == 200 and json.loads(answer[2].decode())["status"] == "ok"
            # the first upstream was tried first, and given up
            assert "upstream timed out" in pair.errors(), pair.errors()
        finally:
            pair.stop()


def test_late_headers_are_cut_without_an_answer(deployed):
    """nginx never answers a client that runs out of time: it closes the
    connection after CLIENT_TIMEOUT, whether the header or the body is late."""
    _, proxy, _ = deployed
    with SlowClients(proxy.port, 4, "header", interval=0.5) as header, \
            SlowClients(proxy.port, 4, "body", interval=CLIENT_TIMEOUT + 2.0) as body:
        deadline = time.time() + CLIENT_TIMEOUT + 3
        while (len(header.closures) < 4 or len(body.closures) < 4) and time.time() < deadline:
            time.sleep(0.1)
    for clients in (header, body):
        assert len(clients.closures) >= 4, clients.kind
        for lasted, received in clients.closures[:4]:
            assert received == 0, clients.kind
            assert CLIENT_TIMEOUT - 0.5 <= lasted <= CLIENT_TIMEOUT + 2, (clients.kind, lasted)


def latency_run(port):
    """[(phase, probe latencies)]: idle, then with SLOW_CONNECTIONS slow
    header clients, then as many slow body clients, each held open while
    the probes run and checked to have been held by nginx."""
    idle, failed = probe(port, PROBES, timeout=PROBE_TIMEOUT, deadline=time.time() + PHASE)
    assert failed == 0 and len(idle) == PROBES
    figures = [("idle", idle)]
    for kind in ("header", "body"):
        with SlowClients(port, SLOW_CONNECTIONS, kind) as slow:
            assert slow.open_now() == SLOW_CONNECTIONS and slow.failures == 0
            time.sleep(1.5)  # a byte or two on every connection
            latencies, failed = probe(port, PROBES, timeout=PROBE_TIMEOUT,
                                      deadline=time.time() + PHASE)
            still_open = slow.open_now()
        assert (failed, len(latencies)) == (0, PROBES), kind
        # nginx held them all: none was answered, none closed before its time
        assert still_open == SLOW_CONNECTIONS, kind
        for lasted, received in slow.closures:
            assert received == 0 and lasted >= CLIENT_TIMEOUT - 0.5, (kind, lasted)
        if kind == "body":
            assert slow.closures == [], "nginx closed a body that was still coming"
        figures.append(("%d slow %s clients" % (SLOW_CONNECTIONS, kind), latencies))
    print()
    for name, values in figures:
        print("front probe latency, %s: p50 %.1f ms, p99 %.1f ms"
              % (name, 1000 * percentile(values, 0.5), 1000 * percentile(values, 0.99)))
    return figures


def slowed(figures):
    """The phases whose p99 is more than P99_MARGIN above the idle one's."""
    base = percentile(figures[0][1], 0.99)
    return [(name, percentile(values, 0.99)) for name, values in figures[1:]
            if percentile(values, 0.99) > base + P99_MARGIN]


def test_slow_clients_leave_the_probes_latency_as_it_is(deployed):
    """A worker held by a slow client delays the probes behind it by
    seconds, run after run; a busy machine can delay a few probes once.  So
    a run that misses the margin is measured once more, and the second run
    decides."""
    _, proxy, _ = deployed
    probe(proxy.port, 20)  # warm-up: every worker has answered
    late = slowed(latency_run(proxy.port))
    if late:
        print("measured again, p99 over the margin in the first run: %r" % late)
        late = slowed(latency_run(proxy.port))
    assert late == []
    assert SLOW_BODY_LENGTH < MAX_BODY


# -- the configuration text, without nginx -----------------------------------------------

def block(text, head):
    """The lines of the block that opens with the line `head {`."""
    lines = text.splitlines()
    start = [n for n, line in enumerate(lines) if line.strip() == head + " {"]
    assert len(start) == 1, head
    depth, inside = 0, []
    for line in lines[start[0]:]:
        depth += line.count("{") - line.count("}")
        inside.append(line.strip())
        if depth == 0:
            return inside[1:-1]
    raise AssertionError("unclosed block " + head)


def test_the_configuration_follows_its_inputs():
    paths = front.paths_under("/srv/front")
    text = front.render(listen="[::1]:8443", upstreams=["127.0.0.1:8001", "app.internal:8002"],
                        max_body=12345, paths=paths, time_limit=7.5, user="www-data",
                        group="www-data", worker_processes=3)
    assert block(text, "upstream kestrin_app") == [
        "server 127.0.0.1:8001 max_fails=1 fail_timeout=10s;",
        "server app.internal:8002 max_fails=1 fail_timeout=10s;"]
    location = block(text, "location /")
    for line in ("proxy_pass http://kestrin_app;", "proxy_request_buffering on;",
                 "proxy_buffering on;", "proxy_next_upstream error timeout non_idempotent;",
                 "proxy_next_upstream_tries 2;",
                 # serve's limit, gunicorn's margin, and 5 s more
                 "proxy_read_timeout 18s;"):
        assert line in location, line
    lines = [line.strip() for line in text.splitlines()]
    for line in ("user www-data www-data;", "worker_processes 3;", "pid /srv/front/nginx.pid;",
                 "error_log /srv/front/error.log warn;", "access_log /srv/front/access.log kestrin_app;",
                 "client_body_temp_path /srv/front/temp/client_body;",
                 "client_max_body_size 12345;", "client_header_timeout 10s;",
                 "client_body_timeout 10s;", "listen [::1]:8443 default_server;"):
        assert line in lines, line
    # every path nginx writes is under the folder given
    for line in lines:
        if line.split(" ")[0].endswith(("_path", "_log")) or line.startswith("pid "):
            assert line.split(" ")[1].startswith("/srv/front/"), line
    # the defaults: one upstream, serve's body limit, no user line
    plain = front.render(paths=paths)
    assert block(plain, "upstream kestrin_app") == [
        "server 127.0.0.1:8000 max_fails=1 fail_timeout=10s;"]
    assert "client_max_body_size 65536;" in plain and "\nuser " not in plain
    assert "listen 127.0.0.1:8080 default_server;" in plain


def test_each_refusal_page_is_a_json_object():
    text = front.render(paths=front.paths_under("/srv/front"), max_body=777)
    for code, message in front.REFUSALS:
        page = block(text, "location = %s%d" % (front.REFUSED_PREFIX, code))
        assert page[:2] == ["internal;", "default_type application/json;"], code
        headers = len(web.SECURITY_HEADERS)
        assert page[2:2 + headers] == ['add_header %s "%s" always;' % header
                                       for header in web.SECURITY_HEADERS], code
        returned = page[2 + headers]
        sent = 400 if code == 494 else code
        prefix = "return %d '" % sent
        assert returned.startswith(prefix) and returned.endswith("\\n';"), returned
        body = json.loads(returned[len(prefix):-len("\\n';")])
        assert body == {"error": message % {"max_body": 777}}, code


OPTIONS = dict(paths=front.paths_under("/srv/front"))
REFUSED_INPUTS = [
    # (what, render arguments, a piece of the message)
    ("a directive after the listen address", {"listen": "127.0.0.1:80; include /etc/x"},
     "127.0.0.1:80; include"),
    ("a blank in an upstream", {"upstreams": ["app host:80"]}, "app host"),
    ("port 0", {"upstreams": ["127.0.0.1:0"]}, "port from 1 to 65535"),
    ("port over 65535", {"upstreams": ["127.0.0.1:70000"]}, "70000"),
    ("no port", {"upstreams": ["127.0.0.1"]}, "HOST:PORT"),
    ("not IPv6 in brackets", {"upstreams": ["[zz]:80"]}, "IPv6"),
    ("a brace in a host", {"upstreams": ["a}b:80"]}, "a}b"),
    ("no upstream", {"upstreams": []}, "at least one upstream"),
    ("an upstream twice", {"upstreams": ["127.0.0.1:1", "127.0.0.1:1"]}, "twice"),
    ("a variable in a path", {"paths": front.Paths("/run/$host.pid", "/t", "/e", "/a")},
     "$host"),
    ("a relative path", {"paths": front.Paths("run/x.pid", "/t", "/e", "/a")}, "run/x.pid"),
    ("a semicolon in a path", {"paths": front.Paths("/run/x;y", "/t", "/e", "/a")}, "x;y"),
    ("a way up in a path", {"paths": front.Paths("/run/x", "/srv/../etc", "/e", "/a")},
     "/srv/../etc"),
    ("a directive in the user", {"user": "nobody; worker_processes 1"}, "nobody;"),
    ("a group without a user", {"group": "nogroup"}, "a group needs a user"),
    ("a body limit of 0", {"max_body": 0}, "positive number of bytes"),
    ("a body limit that is not a number", {"max_body": "64k"}, "64k"),
    ("no time limit", {"time_limit": 0}, "time limit"),
    ("worker processes", {"worker_processes": "many"}, "worker processes"),
]


def test_values_that_would_change_the_configuration_are_refused():
    for what, arguments, named in REFUSED_INPUTS:
        options = dict(OPTIONS)
        options.update(arguments)
        with pytest.raises(front.FrontError) as raised:
            front.render(**options)
        assert named in str(raised.value), (what, str(raised.value))


def test_the_command_prints_the_configuration(run_app):
    done = run_app("front-config", "--listen", ":9090", "--upstream", "127.0.0.1:9001",
                   "--upstream", "127.0.0.1:9002", "--max-body", "4096", "--timeout", "3",
                   "--dir", "/srv/front", "--user", "nobody")
    assert done.returncode == 0, done.stderr
    assert done.stdout == front.render(listen=":9090",
                                       upstreams=["127.0.0.1:9001", "127.0.0.1:9002"],
                                       max_body=4096, time_limit=3.0,
                                       paths=front.paths_under("/srv/front"), user="nobody")
    assert "listen 9090 default_server;" in done.stdout
    for bad in (["--upstream", "127.0.0.1:80;"], ["--dir", "/srv/a b"],
                ["--max-body", "0"], ["--listen", "host"]):
        refused = run_app("front-config", *bad)
        assert refused.returncode == 2 and refused.stdout == "", bad
        assert "argument %s: " % bad[0] in refused.stderr, (bad, refused.stderr)
    # a user name nginx could misread: one error line, status 1
    refused = run_app("front-config", "--user", "a;b")
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr.startswith("kestrin-app: error: user 'a;b'"), refused.stderr
