"""What is particular to the store on a PostgreSQL server: a reading holds
one data set while others replace it, in threads of one process and in an
evaluation of kestrin; each process forked from one that read has a pool of
its own; the server's errors in the application's words, never with the
password; the driver's absence said plainly."""

import itertools
import json
import subprocess
import sys
import threading
import time

import pytest

import kestrin_reference_series as ref
from kestrin_app import store
from kestrin_app.errors import DatabaseError
from kestrin_app.store import settings
from kestrin_stores import table_counts
from test_reference_cli import expected_result, test_spans, window_text

GENERATIONS = 12
READERS = 4
EVALUATIONS = 250


def generation_fill(number):
    """A data set told apart by its number everywhere: the tag G holds
    `number` at every sample, the span is `number` samples long, and the
    one model's version is its number."""
    def fill(writer):
        tag = writer.add_tag("G", "generation", "-")
        writer.add_samples([(tag, i * ref.STEP_MS, float(number)) for i in range(number)])
        writer.add_model(1, str(number), "g", "1", "[G]>0", True, [("G", number, None)])
        writer.finish(0, (number - 1) * ref.STEP_MS)
    return fill


def check_one_generation(conn):
    """What one reading sees comes from one data set; its number."""
    first, last = store.span(conn)
    number = last // ref.STEP_MS + 1
    assert first == 0
    tag = store.tag_ids(conn, ["G"])["G"]
    time.sleep(0.001)  # let a builder switch meanwhile
    rows = store.samples(conn, tag, 0, 10 ** 9)
    assert rows == [(i * ref.STEP_MS, float(number)) for i in range(number)]
    model = store.find_model(conn, 1)
    assert model[1] == str(number)
    assert store.model_points(conn, 1, model[1]) == [("G", number, None)]
    return number


_served = itertools.count(1)


@pytest.fixture
def served(postgres_server):
    """The URL of a new database on the tests' server, which the
    application points at during the test."""
    name = "served_%d" % next(_served)
    url = postgres_server.create_database(name)
    previous = settings._chosen
    settings.use_database(url)
    yield url
    settings._chosen = previous
    store._database.close()
    store.backend_for(url).close_all(url)
    postgres_server.drop_database(name)


def test_readings_in_threads_each_read_one_data_set_while_builders_replace_it(served):
    store.replace(generation_fill(2))
    seen, failures = [], []
    done = threading.Event()

    def read():
        try:
            while not done.is_set():
                with store.database() as conn:
                    seen.append(check_one_generation(conn))
        except BaseException as error:  # reported below
            failures.append(error)
        finally:
            store._database.close()

    readers = [threading.Thread(target=read) for _ in range(READERS)]
    for reader in readers:
        reader.start()
    try:
        for number in range(3, 3 + GENERATIONS):
            store.replace(generation_fill(number))
            time.sleep(0.01)
    finally:
        done.set()
        for reader in readers:
            reader.join(60)
    assert failures == []
    # the readers saw several data sets, the last one after the last switch
    assert len(set(seen)) > 2
    with store.database() as conn:
        assert check_one_generation(conn) == 2 + GENERATIONS
    counts = table_counts(served)
    assert (counts["datasets"], counts["samples"]) == (1, 2 + GENERATIONS)


# One evaluation after another, each with what its counting passes read as
# the stored span (explain's notes), as JSON lines.
EVALUATE_ON = r"""
import json, sys
from kestrin_app.service import evaluation
record = json.loads(sys.argv[1])
for _ in range(int(sys.argv[2])):
    events = []
    answer = evaluation.evaluate(record, events=events)
    spans = sorted({tuple(e.stored) for e in events if getattr(e, "stored", None)})
    print(json.dumps({"answer": json.loads(answer), "spans": spans}), flush=True)
"""


def test_an_evaluation_reads_one_data_set_while_reseeds_replace_it(needs_kestrin, served,
                                                                  python_env):
    """Reseeds at two moments a day apart give two data sets of the same
    values and different spans: every evaluation meanwhile gives the
    expected counts, and both its counting passes read the same span."""
    now = time.time()
    store.reseed(now_seconds=now)
    base = int(now) // 300 * ref.STEP_MS - 6 * 86400000
    spans = [(base + 150000, base + 86400000), (base + 2 * 86400000, base + 3 * 86400000)]
    record = json.dumps({"model_id": 21, "version": "1.1", "time": window_text(spans)})
    expected = expected_result((21, "1.1"), spans)
    env = dict(python_env, KESTRIN_APP_DB=served)
    command = [sys.executable, "-c", EVALUATE_ON, record, str(EVALUATIONS)]
    evaluating = [subprocess.Popen(command, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   universal_newlines=True) for _ in range(2)]
    moments = []
    while any(child.poll() is None for child in evaluating):
        moment = now - 86400 * (len(moments) % 2)
        store.reseed(now_seconds=moment)
        moments.append(moment)
    outcomes = [child.communicate(timeout=240) + (child.returncode,) for child in evaluating]
    assert [(code, err) for _, err, code in outcomes] == [(0, "")] * 2
    lines = [json.loads(line) for out, _, _ in outcomes for line in out.splitlines()]
    assert len(lines) == 2 * EVALUATIONS and len(moments) > 2
    assert [line["answer"] for line in lines] == [expected] * len(lines)
    assert [len(line["spans"]) for line in lines] == [1] * len(lines)
    # and both data sets were read
    assert len({tuple(line["spans"][0]) for line in lines}) == 2, (len(moments), lines[:3])


# Read, fork (in an interpreter of one thread, as gunicorn's master forks
# its workers), read twice in the child and once more in the parent after
# the child ended; print the server process of each reading.
READ_AND_FORK = r"""
import json, os, sys
from kestrin_app import store
from kestrin_app.store import settings
settings.use_database(sys.argv[1])

def backend_pid():
    with store.database() as conn:
        return conn.execute("SELECT pg_backend_pid()").fetchone()[0]

mine = backend_pid()
reading, writing = os.pipe()
child = os.fork()
if child == 0:
    os.write(writing, json.dumps([backend_pid(), backend_pid()]).encode())
    os._exit(0)
os.close(writing)
with os.fdopen(reading) as handle:
    theirs = json.loads(handle.read())
os.waitpid(child, 0)
print(json.dumps({"parent": [mine, backend_pid()], "child": theirs}))
"""


def test_a_forked_process_reads_on_a_pool_of_its_own(served, python_env):
    done = subprocess.run([sys.executable, "-c", READ_AND_FORK, str(served)], env=python_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    got = json.loads(done.stdout)
    # the child's readings had a connection of its own, kept in its pool ...
    assert got["child"][0] == got["child"][1] != got["parent"][0], got
    # ... and the parent's connection was left alone by the child's end
    assert got["parent"][0] == got["parent"][1], got


def test_readings_are_read_only_repeatable_read_transactions(served):
    with store.database() as conn:
        with store.database() as inner:
            assert inner is conn
        row = conn.execute("SELECT current_setting('transaction_read_only'),"
                           " current_setting('transaction_isolation')").fetchone()
        assert row == ("on", "repeatable read")
    # a reading cut short by an error gives its connection back, usable
    with pytest.raises(ZeroDivisionError):
        with store.database() as conn:
            first = conn.execute("SELECT pg_backend_pid()").fetchone()[0]
            1 / 0
    with store.database() as conn:
        assert conn.execute("SELECT pg_backend_pid()").fetchone()[0] == first
        assert store.find_model(conn, 12)[1] == "1.0"


def test_a_pooled_connection_that_the_server_ended_is_replaced(served, postgres_server):
    with store.database() as conn:
        ended = conn.execute("SELECT pg_backend_pid()").fetchone()[0]
    admin = postgres_server.connect()
    try:
        admin.autocommit = True
        with admin.cursor() as cur:
            cur.execute("SELECT pg_terminate_backend(%s)", (ended,))
            assert cur.fetchone() == (True,)
    finally:
        admin.close()
    time.sleep(0.2)
    with store.database() as conn:
        assert conn.execute("SELECT pg_backend_pid()").fetchone()[0] != ended
        assert store.find_model(conn, 12)[1] == "1.0"


def closed_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("where, words", [
    ("no server", "Connection refused"),
    ("wrong password", "password authentication failed"),
    ("no such database", 'database "no_such_db" does not exist'),
    ("a URL libpq cannot read", 'in URI: "postgresql://***"'),
    ("a URL that libpq quotes", 'invalid URI query parameter: "bogus"'),
])
def test_the_servers_errors_in_the_applications_words(postgres_server, where, words):
    secret = postgres_server.password
    url = {
        "no server": "postgresql://kestrin:%s@127.0.0.1:%d/x" % (secret, closed_port()),
        "wrong password": postgres_server.url.replace(secret, secret + "x"),
        "no such database": postgres_server.url_for("no_such_db"),
        "a URL libpq cannot read": "postgresql://kestrin:%s@[::1/x" % secret,
        "a URL that libpq quotes": postgres_server.url + "?bogus=1",
    }[where]
    database = store.Database(url)
    for attempt in (lambda: database.read().__enter__(), database.rebuild):
        with pytest.raises(DatabaseError) as caught:
            attempt()
        text = str(caught.value)
        assert text.startswith("database %s: " % settings.shown(url))
        assert "***" in settings.shown(url)
        assert words in text and secret not in text and "\n" not in text
        assert type(caught.value) is DatabaseError


def test_a_drivers_message_never_holds_the_password():
    cases = [
        # (location, message, scrubbed)
        ("postgresql://u:pa%40ss@h/db", 'bad "postgresql://u:pa%40ss@h/db" and pa@ss',
         'bad "postgresql://u:***@h/db" and ***'),
        ("postgresql://u@h/db?password=s3cret&x=1", 'parameter "s3cret"', 'parameter "***"'),
        ("postgresql://u:s3cret@[::1/db", 'in URI: "postgresql://u:s3cret@[::1/db"',
         'in URI: "postgresql://***"'),
        # a part of the URL quoted alone
        ("postgresql://u:s3cret@[::1/db", 'near "u:s3cret@[::1"', 'near "***@[::1"'),
        ("/a/file.sqlite3", "no such table: /a/file.sqlite3", "no such table: /a/file.sqlite3"),
    ]
    assert [settings.scrubbed(text, location) for location, text, _ in cases] == \
        [want for _, _, want in cases]


def test_shown_locations_leave_the_password_out():
    cases = [
        ("postgresql://u:pw@h:5432/db", "postgresql://u:***@h:5432/db"),
        ("postgres://u@h/db?password=pw&sslmode=require",
         "postgres://u@h/db?password=***&sslmode=require"),
        ("postgresql://u@/db?host=/run/postgresql", "postgresql://u@/db?host=/run/postgresql"),
        ("postgresql://[::1/db", "postgresql://***"),
        ("/data/app.sqlite3", "/data/app.sqlite3"),
    ]
    assert [settings.shown(url) for url, _ in cases] == [shown for _, shown in cases]


def test_without_the_driver_the_server_is_refused_in_plain_words(run_python):
    done = run_python(
        "import sys\n"
        "sys.modules['psycopg2'] = None\n"
        "from kestrin_app.faces import cli\n"
        "sys.exit(cli.main(['--db', 'postgresql://u:pw@127.0.0.1:1/x', 'info']))\n")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ('kestrin-app: error: a PostgreSQL database needs the driver '
                           'psycopg2: pip install "kestrin[postgres]" (or psycopg2-binary)\n')


def test_a_killed_builder_leaves_nothing_and_its_lock_goes_with_it(served, python_env):
    first = store.reseed()
    before = table_counts(served)
    code = ("import os, signal\n"
            "from kestrin_app import store\n"
            "from kestrin_app.store import seed, settings\n"
            "settings.use_database(%r)\n"
            "def fill(writer):\n"
            "    seed.fill(writer)\n"
            "    os.kill(os.getpid(), signal.SIGKILL)\n"
            "store.replace(fill)\n" % str(served))
    done = subprocess.run([sys.executable, "-c", code], env=python_env, timeout=120,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == -9
    assert table_counts(served) == before
    with store.database() as conn:
        assert store.info(conn) == first
    # the lock ended with the builder's session: the next builder has it
    assert int(store.reseed(wait=10)["seeded_at_ms"]) > int(first["seeded_at_ms"])
    assert table_counts(served) == before


def test_the_command_on_a_server_by_option_and_by_environment(needs_kestrin, served, run_app):
    spans = test_spans()
    expected = expected_result((12, "1.0"), spans)
    shown = settings.shown(served)
    assert str(served) != shown and "***" in shown
    # by the option (a file chosen by the environment is not used) ...
    made = run_app("--db", str(served), "info", env={"KESTRIN_APP_DB": "/nowhere/app.sqlite3"})
    assert (made.returncode, made.stderr) == (0, "")
    assert json.loads(made.stdout)["database"] == shown
    # ... and by the environment
    ran = run_app("run", "12", "--time", window_text(spans), env={"KESTRIN_APP_DB": str(served)})
    assert (ran.returncode, ran.stderr) == (0, "")
    assert json.loads(ran.stdout) == expected
    with store.database() as conn:
        before = int(store.info(conn)["seeded_at_ms"])
    reseeded = run_app("reseed", env={"KESTRIN_APP_DB": str(served)})
    assert (reseeded.returncode, reseeded.stderr) == (0, "")
    assert json.loads(reseeded.stdout)["database"] == shown
    with store.database() as conn:
        assert int(store.info(conn)["seeded_at_ms"]) > before
    assert table_counts(served)["datasets"] == 1


def test_a_url_without_its_password_takes_it_from_the_environment(served, run_app,
                                                                  postgres_server):
    bare = str(served).replace(":%s@" % postgres_server.password, "@")
    assert postgres_server.password not in bare
    store.reseed()
    refused = run_app("info", env={"KESTRIN_APP_DB": bare}, unset=["PGPASSWORD"])
    assert refused.returncode == 1 and "password" in refused.stderr
    done = run_app("info", env={"KESTRIN_APP_DB": bare, "PGPASSWORD": postgres_server.password})
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout)["database"] == bare
