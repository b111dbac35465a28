"""The PostgreSQL server of the tests (pgserver.py), through the real driver.

What the store on PostgreSQL will rely on: rows written on one connection
come back unchanged on another; a transaction rolled back is never seen by
another connection; a data set replaced in one transaction is seen whole,
old or new, and a reader's snapshot keeps the old one until it ends.  And
what the fixture promises: both URLs reach the server, logins are checked,
text sorts by bytes, times are UTC, each test's database is its own, a
taken port is left for another, and stopping leaves neither a process nor
a folder."""
import datetime
import io
import os
import socket

import pytest

import pgserver

ROWS = [
    # (id, tag, value, at)
    (1, "QF_D1_10CCS:MW.OUT", 0.1, datetime.datetime(2020, 2, 1, tzinfo=datetime.timezone.utc)),
    (2, "température \u00b0C", -1e308, datetime.datetime(2020, 2, 1, 0, 0, 0, 1,
                                                          tzinfo=datetime.timezone.utc)),
    (3, "P1", 2.0 ** 53 + 2, datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)),
    (4, "", -0.0, datetime.datetime(2038, 1, 19, 3, 14, 8, tzinfo=datetime.timezone.utc)),
    (5, "null value", None, None),
]


def connect(url, **options):
    return pgserver.driver().connect(url, **options)


def fetch(url, query, args=()):
    """All rows of `query` on a connection of its own."""
    conn = connect(url)
    try:
        with conn.cursor() as cur:
            cur.execute(query, args)
            return cur.fetchall()
    finally:
        conn.close()


def make_samples(url):
    conn = connect(url)
    with conn, conn.cursor() as cur:
        cur.execute("CREATE TABLE samples (id bigint PRIMARY KEY, tag text NOT NULL,"
                    " value double precision, at timestamptz)")
    conn.close()


@pytest.fixture
def samples(postgres_url):
    """A database with the table `samples` holding ROWS."""
    make_samples(postgres_url)
    conn = connect(postgres_url)
    with conn, conn.cursor() as cur:
        # a float parameter arrives as a numeric literal, where -0.0 is 0:
        # the cast to float8 keeps its sign
        cur.executemany("INSERT INTO samples VALUES (%s, %s, %s::float8, %s)", ROWS)
    conn.close()
    return postgres_url


def test_rows_come_back_unchanged_on_another_connection(samples):
    got = fetch(samples, "SELECT id, tag, value, at FROM samples ORDER BY id")
    assert got == ROWS
    # -0.0 == 0.0: its sign, and the exact doubles, compared as text
    assert [repr(row[2]) for row in got] == [repr(row[2]) for row in ROWS]


def test_copy_keeps_the_exact_doubles(postgres_url):
    make_samples(postgres_url)
    values = [row[2] for row in ROWS]
    text = "".join("%d\tP\t%s\n" % (i, "\\N" if v is None else repr(v))
                   for i, v in enumerate(values))
    conn = connect(postgres_url)
    with conn, conn.cursor() as cur:
        cur.copy_expert("COPY samples (id, tag, value) FROM STDIN", io.StringIO(text))
    conn.close()
    got = fetch(postgres_url, "SELECT value FROM samples ORDER BY id")
    assert [repr(row[0]) for row in got] == [repr(v) for v in values]


@pytest.mark.parametrize("change, check, writer_sees", [
    ("INSERT INTO samples VALUES (6, 'new', 1.5, now())", "SELECT count(*) FROM samples", 6),
    ("UPDATE samples SET tag = tag || '!'", "SELECT count(*) FROM samples WHERE tag LIKE '%!'", 5),
    ("DELETE FROM samples WHERE id > 2", "SELECT count(*) FROM samples", 2),
    ("TRUNCATE samples", "SELECT count(*) FROM samples", 0),
    ("DROP TABLE samples", "SELECT count(*) FROM pg_tables WHERE tablename = 'samples'", 0),
])
def test_rolled_back_change_is_never_seen(samples, change, check, writer_sees):
    query = "SELECT id, tag, value, at FROM samples ORDER BY id"
    writer = connect(samples)
    try:
        with writer.cursor() as cur:
            cur.execute(change)
            cur.execute(check)
            assert cur.fetchall() == [(writer_sees,)]
        if change.startswith(("TRUNCATE", "DROP")):
            # these lock the table: a reader waits, and sees nothing of it
            reader = connect(samples, options="-c lock_timeout=200")
            try:
                with pytest.raises(pgserver.driver().errors.LockNotAvailable):
                    with reader.cursor() as cur:
                        cur.execute(query)
            finally:
                reader.close()
        else:
            assert fetch(samples, query) == ROWS
        writer.rollback()
        with writer.cursor() as cur:
            cur.execute(query)
            assert cur.fetchall() == ROWS
    finally:
        writer.close()
    assert fetch(samples, query) == ROWS


def make_data_sets(url):
    """Two tables of a store that switches its data set in one step: the
    current set's number and the rows of each set."""
    conn = connect(url)
    with conn, conn.cursor() as cur:
        cur.execute("CREATE TABLE current_set (only_row boolean PRIMARY KEY DEFAULT true"
                    " CHECK (only_row), data_set integer NOT NULL)")
        cur.execute("CREATE TABLE points (data_set integer, name text, value double precision,"
                    " PRIMARY KEY (data_set, name))")
        cur.execute("INSERT INTO current_set (data_set) VALUES (1)")
        cur.executemany("INSERT INTO points VALUES (1, %s, %s)",
                        [("P%d" % i, float(i)) for i in range(100)])
    conn.close()


CURRENT = ("SELECT p.data_set, count(*), sum(p.value) FROM points p"
           " JOIN current_set c ON p.data_set = c.data_set GROUP BY p.data_set")
OLD = [(1, 100, float(sum(range(100))))]
NEW = [(2, 50, 50 * 0.5)]


def switch(cur):
    """Makes data set 2 beside set 1, makes it current, drops set 1."""
    cur.executemany("INSERT INTO points VALUES (2, %s, 0.5)", [("Q%d" % i,) for i in range(50)])
    cur.execute("UPDATE current_set SET data_set = 2")
    cur.execute("DELETE FROM points WHERE data_set = 1")


def test_switched_data_set_is_seen_whole(postgres_url):
    make_data_sets(postgres_url)
    driver = pgserver.driver()
    writer = connect(postgres_url)
    # a reader whose snapshot was taken before the switch was committed
    snapshot = connect(postgres_url)
    snapshot.set_session(isolation_level=driver.extensions.ISOLATION_LEVEL_REPEATABLE_READ)
    try:
        with writer.cursor() as cur:
            switch(cur)
            cur.execute(CURRENT)
            assert cur.fetchall() == NEW
        assert fetch(postgres_url, CURRENT) == OLD
        with snapshot.cursor() as cur:
            cur.execute(CURRENT)
            assert cur.fetchall() == OLD
        writer.commit()
        assert fetch(postgres_url, CURRENT) == NEW
        with snapshot.cursor() as cur:
            # the same transaction: still the data set it began with
            cur.execute(CURRENT)
            assert cur.fetchall() == OLD
            cur.execute("SELECT count(*) FROM points")
            assert cur.fetchall() == [(100,)]
        snapshot.commit()
        with snapshot.cursor() as cur:
            cur.execute(CURRENT)
            assert cur.fetchall() == NEW
    finally:
        writer.close()
        snapshot.close()


def test_failed_switch_leaves_the_old_data_set(postgres_url):
    make_data_sets(postgres_url)
    conn = connect(postgres_url)
    try:
        with pytest.raises(pgserver.driver().IntegrityError):
            with conn, conn.cursor() as cur:
                switch(cur)
                # a second row for the current set breaks the one-row rule
                cur.execute("INSERT INTO current_set (data_set) VALUES (3)")
    finally:
        conn.close()
    assert fetch(postgres_url, CURRENT) == OLD
    assert fetch(postgres_url, "SELECT count(*) FROM points") == [(100,)]


def test_socket_and_tcp_reach_the_same_server(postgres_server):
    ids = [fetch(url, "SELECT inet_server_addr() IS NULL, current_setting('port'),"
                      " (SELECT system_identifier FROM pg_control_system()),"
                      " current_user, current_database()")[0]
           for url in (postgres_server.socket_url, postgres_server.url)]
    port = str(postgres_server.port)
    identity = ids[0][2]
    # the unix socket has no server address; TCP has 127.0.0.1
    assert ids == [(True, port, identity, "kestrin", "kestrin"),
                   (False, port, identity, "kestrin", "kestrin")]


@pytest.mark.parametrize("via_socket", [False, True])
def test_wrong_password_is_refused(postgres_server, via_socket):
    url = postgres_server.url_for(via_socket=via_socket)
    wrong = url.replace(postgres_server.password, postgres_server.password[::-1] + "x")
    assert wrong != url
    with pytest.raises(pgserver.driver().OperationalError) as failed:
        connect(wrong)
    assert "password authentication failed" in str(failed.value)


def test_server_settings_the_tests_rely_on(postgres_server):
    got = fetch(postgres_server.url,
                "SELECT current_setting('TimeZone'), pg_encoding_to_char(encoding), datcollate,"
                " (SELECT array_agg(t ORDER BY t) FROM unnest(ARRAY['b', 'B', 'a', '_', 'A']) t)"
                " FROM pg_database WHERE datname = current_database()")
    # byte order, as SQLite compares text
    assert got == [("UTC", "UTF8", "C", ["A", "B", "_", "a", "b"])]
    assert got[0][3] == sorted(got[0][3])
    data_dir = fetch(postgres_server.url, "SHOW data_directory")[0][0]
    assert os.stat(data_dir).st_uid != 0
    assert os.stat(data_dir).st_uid == (os.geteuid() if os.geteuid() else
                                        pgserver.server_user()[0].pw_uid)


def test_each_database_is_its_own(postgres_server, postgres_url):
    other = postgres_server.create_database("test_other")
    try:
        make_samples(postgres_url)
        tables = "SELECT count(*) FROM pg_tables WHERE tablename = 'samples'"
        assert fetch(postgres_url, tables) == [(1,)]
        assert fetch(other, tables) == [(0,)]
        # dropping ends the sessions still open on the database
        left_open = connect(other)
        postgres_server.drop_database("test_other")
        assert fetch(postgres_server.url, "SELECT count(*) FROM pg_database"
                                          " WHERE datname = 'test_other'") == [(0,)]
        with pytest.raises(pgserver.driver().OperationalError):
            with left_open.cursor() as cur:
                cur.execute("SELECT 1")
        left_open.close()
    finally:
        postgres_server.drop_database("test_other")


@pytest.mark.parametrize("name", ["Test", "a;b", "x" * 64, "", "1db", "d\u00e9"])
def test_database_names_are_plain(postgres_server, name):
    with pytest.raises(ValueError):
        postgres_server.create_database(name)


def test_stop_leaves_no_server_and_no_folder(postgres_server):
    server = pgserver.PostgresServer().start()
    folder, process, port = server.folder, server.process, server.port
    assert port != postgres_server.port
    assert fetch(server.url, "SELECT 1") == [(1,)]
    server.stop()
    assert process.poll() is not None
    assert not os.path.exists(folder)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


def test_start_moves_past_a_taken_port(monkeypatch):
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    taken_port = taken.getsockname()[1]
    offers = iter([taken_port])
    free_port = pgserver._free_port
    # the first port offered is taken by the time the server binds it
    monkeypatch.setattr(pgserver, "_free_port", lambda: next(offers, None) or free_port())
    server = pgserver.PostgresServer()
    try:
        server.start()
        assert server.port != taken_port
        assert fetch(server.url, "SELECT current_setting('port')") == [(str(server.port),)]
    finally:
        server.stop()
        taken.close()
