import itertools
import os
import sys

import pytest

APP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app")
if APP not in sys.path:
    sys.path.insert(0, APP)

import PCA_Test  # noqa: E402
import clean  # noqa: E402
import get_data  # noqa: E402


@pytest.fixture
def app():
    """The stand-in application, reset before and after each test."""
    for module in (clean, get_data, PCA_Test):
        module.reset()
    yield AppState()
    for module in (clean, get_data, PCA_Test):
        module.reset()


class AppState(object):
    clean = clean
    get_data = get_data
    registry = PCA_Test


@pytest.fixture(scope="session")
def postgres_server():
    """A real PostgreSQL server of this test process (see pgserver.py),
    started at first use and removed at the end of the session.  Skips
    when the server binaries, the driver or an unprivileged user to run it
    as are missing, unless KESTRIN_REQUIRE_POSTGRES=1: then that fails."""
    import pgserver
    why_not = pgserver.why_not()
    if why_not is not None:
        if pgserver.required():
            pytest.fail("KESTRIN_REQUIRE_POSTGRES=1, but no PostgreSQL server can run: "
                        + why_not)
        pytest.skip("needs " + why_not)
    server = pgserver.PostgresServer().start()
    yield server
    server.stop()


_databases = itertools.count(1)


@pytest.fixture
def postgres_url(postgres_server):
    """The URL of a new, empty database on that server for one test,
    dropped after it (sessions still open on it are ended)."""
    name = "test_%d" % next(_databases)
    url = postgres_server.create_database(name)
    yield url
    postgres_server.drop_database(name)
