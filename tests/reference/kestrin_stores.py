"""The application's database on each backend, as the tests make and look
at it: a file, or a database on the tests' PostgreSQL server (pgserver.py).
The tests look at what is stored with the backend's own driver, apart from
the application."""

import sqlite3
from contextlib import closing

from kestrin_app.store import settings

BACKENDS = ["sqlite", "postgresql"]


def new_location(backend, tmp_path, server, name):
    """A location of a database not yet made: a path in tmp_path, or the
    URL of a new, empty database on the server."""
    if backend == "sqlite":
        return str(tmp_path / (name + ".sqlite3"))
    return server.create_database(name)


def is_server(location):
    """Whether `location` is a PostgreSQL URL."""
    return settings.is_server(location)


def table_counts(location):
    """{table: row count} of every table of the application's database."""
    if not is_server(location):
        with closing(sqlite3.connect(location)) as conn:
            names = [row[0] for row in conn.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
            return {name: conn.execute("SELECT COUNT(*) FROM %s" % name).fetchone()[0]
                    for name in names}
    import psycopg2
    conn = psycopg2.connect(location)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT tablename FROM pg_tables WHERE schemaname = 'kestrin_app'"
                        " ORDER BY tablename")
            names = [row[0] for row in cur.fetchall()]
            counts = {}
            for name in names:
                # the names are the server's own, of the fixed schema
                cur.execute('SELECT COUNT(*) FROM kestrin_app."%s"' % name)
                counts[name] = cur.fetchone()[0]
            return counts
    finally:
        conn.close()




def change(location, sqlite_statement, postgres_statement, parameters=()):
    """Run one statement, in the backend's words, on the database at
    `location` and commit it (the tests' own changes behind the
    application's back)."""
    if not is_server(location):
        with closing(sqlite3.connect(location)) as conn:
            conn.execute(sqlite_statement, parameters)
            conn.commit()
        return
    import psycopg2
    conn = psycopg2.connect(location)
    try:
        with conn, conn.cursor() as cur:
            cur.execute(postgres_statement, parameters)
    finally:
        conn.close()


def make_foreign(location):
    """Make `location` a database of someone else: a table `invoices` where
    the application's would be (for a server, in the application's schema)."""
    change(location, "CREATE TABLE invoices (id INTEGER)",
           "CREATE SCHEMA kestrin_app; CREATE TABLE kestrin_app.invoices (id integer)")
