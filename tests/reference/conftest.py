"""Fixtures for the tests of the reference application (`kestrin_app`).

The tests in this folder import only `kestrin_app.*` in the test process,
never the generic names of the application's outside modules (`clean`,
`config`, ...): in the test process those names belong to the stand-ins in
tests/app.  Whatever needs the outside modules or kestrin itself runs in a
subprocess through `run_app` / `run_python`.
"""

import itertools
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

try:
    import kestrin_app  # noqa: F401
except ImportError:  # not installed: test the working tree's copy
    sys.path.append(REPO)
    import kestrin_app  # noqa: F401

from kestrin_app.store import settings  # noqa: E402
from kestrin_stores import BACKENDS, new_location  # noqa: E402

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kestrin_app.__file__)))
OUTSIDE = os.path.join(PACKAGE_ROOT, "kestrin_app", "outside")


@pytest.fixture(scope="session")
def seeded_db(tmp_path_factory):
    """A database file made and seeded once for the in-process tests."""
    path = str(tmp_path_factory.mktemp("kestrin-app-db") / "reference.sqlite3")
    previous = settings._chosen
    settings.use_database(path)
    from kestrin_app import store
    with store.database():
        pass
    settings.use_database(previous)
    return path


@pytest.fixture(scope="session", params=BACKENDS)
def seeded_store(request, tmp_path_factory):
    """A database made and seeded once for the in-process tests, on each
    backend: a file, or a database on the tests' PostgreSQL server."""
    server = None
    if request.param == "postgresql":
        server = request.getfixturevalue("postgres_server")
    location = new_location(request.param, tmp_path_factory.mktemp("kestrin-app-store"),
                            server, "seeded")
    previous = settings._chosen
    settings.use_database(location)
    from kestrin_app import store
    with store.database():
        pass
    settings.use_database(previous)
    return location


@pytest.fixture
def use_store(seeded_store):
    """Point the application at the shared seeded database of one backend
    for one test."""
    previous = settings._chosen
    settings.use_database(seeded_store)
    yield seeded_store
    settings._chosen = previous


_names = itertools.count(1)


@pytest.fixture(params=BACKENDS)
def store_location(request, tmp_path):
    """A location (not yet made) of a database of its own for one test, on
    each backend; the application points at it during the test."""
    server = None
    if request.param == "postgresql":
        server = request.getfixturevalue("postgres_server")
    name = "store_%d" % next(_names)
    location = new_location(request.param, tmp_path, server, name)
    previous = settings._chosen
    settings.use_database(location)
    yield location
    settings._chosen = previous
    from kestrin_app import store
    store._database.close()
    if server is not None:
        store.backend_for(location).close_all(location)
        server.drop_database(name)


@pytest.fixture
def use_db(seeded_db):
    """Point the application at the shared seeded database for one test."""
    previous = settings._chosen
    settings.use_database(seeded_db)
    yield seeded_db
    settings._chosen = previous


def child_env(tmp_path, **extra):
    """Environment of a subprocess: UTC, the package importable, the user's
    folders inside tmp_path, and no database chosen unless given."""
    env = dict(os.environ)
    for name in ("KESTRIN_APP_DB", "XDG_DATA_HOME", "PYTHONHOME", "PYTHONSTARTUP"):
        env.pop(name, None)
    env["TZ"] = "UTC"
    env["HOME"] = str(tmp_path / "home")
    env["PYTHONPATH"] = os.pathsep.join(
        [PACKAGE_ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def _run(args, tmp_path, env, stdin):
    work = tmp_path / "cwd"
    if not work.exists():
        work.mkdir()
    return subprocess.run(args, cwd=str(work), env=env, input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=240)


@pytest.fixture
def run_app(tmp_path):
    """Run `python -m kestrin_app ARGS` (or `program` ARGS) in a fresh
    interpreter; the database is tmp_path/db/app.sqlite3 unless `env` says
    otherwise, and `unset` names variables to drop."""
    def run(*args, **options):
        extra = {"KESTRIN_APP_DB": str(tmp_path / "db" / "app.sqlite3")}
        extra.update(options.get("env", {}))
        env = child_env(tmp_path, **extra)
        for name in options.get("unset", ()):
            env.pop(name, None)
        program = options.get("program", [sys.executable, "-m", "kestrin_app"])
        return _run(list(program) + list(args), tmp_path, env, options.get("stdin"))
    return run


@pytest.fixture
def python_env(tmp_path):
    """The environment for a fresh interpreter (see child_env)."""
    return child_env(tmp_path)


@pytest.fixture
def run_python(tmp_path):
    """Run a Python snippet in a fresh interpreter with the child environment."""
    def run(code, **extra):
        return _run([sys.executable, "-c", code], tmp_path, child_env(tmp_path, **extra), None)
    return run


@pytest.fixture(scope="session")
def kestrin_importable(tmp_path_factory):
    """Whether a fresh interpreter can find the kestrin extension."""
    tmp = tmp_path_factory.mktemp("probe")
    probe = subprocess.run(
        [sys.executable, "-c",
         "import importlib.util, sys; sys.exit(0 if importlib.util.find_spec('kestrin') else 3)"],
        cwd=str(tmp), env=child_env(tmp), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return probe.returncode == 0


@pytest.fixture
def needs_kestrin(kestrin_importable):
    if not kestrin_importable:
        pytest.skip("the kestrin extension is not installed in this interpreter")
