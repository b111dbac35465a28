#!/usr/bin/env bash
# CI stage: the tests' PostgreSQL server itself.
#
#   .ci/stage-50-postgres.sh PYTHON
#
# Installs Debian's postgresql when it is missing (.ci/install-postgres.sh),
# checks that PYTHON's environment (the default virtual environment, with
# kestrin and the test extra installed) has the driver, then runs
# tests/test_pgserver.py and then the PostgreSQL side of the application's
# store tests (and the differential test of both stores) with
# KESTRIN_REQUIRE_POSTGRES=1, so that a missing server, driver or user
# fails the stage instead of skipping, and prints how long a server takes
# to start (benchmarks/pgstart.py).
set -euo pipefail

python=${1:?usage: stage-50-postgres.sh PYTHON}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
started=$SECONDS
say() { printf '[postgres %4ss] %s\n' "$((SECONDS - started))" "$*"; }

say "server"
"$repo/.ci/install-postgres.sh"
"$python" -c 'import psycopg2; print("psycopg2", psycopg2.__version__, "libpq", psycopg2.__libpq_version__)'

source .ci/lib.sh
export KESTRIN_REQUIRE_POSTGRES=1
say "the server's own tests"
all_ran 600 "$python" -m pytest -p no:cacheprovider -q -rs tests/test_pgserver.py ||
    { rc=$?; say "PostgreSQL tests failed (exit $rc)"; exit "$rc"; }
say "the application's store on PostgreSQL"
all_ran 900 "$python" -m pytest -p no:cacheprovider -q -rs -n 4 \
    tests/reference/test_store_postgres.py tests/reference/test_store_differential.py \
    tests/reference/test_reference_store.py tests/reference/test_reference_concurrency.py \
    tests/reference/test_reference_counting.py tests/reference/test_reference_transfer.py \
    tests/reference/test_serve.py -k 'postgresql or test_store_postgres or differential' ||
    { rc=$?; say "the store's PostgreSQL tests failed (exit $rc)"; exit "$rc"; }
say "start-up time"
timeout 300 "$python" benchmarks/pgstart.py
