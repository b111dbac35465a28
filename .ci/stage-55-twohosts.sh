#!/usr/bin/env bash
# CI stage: two service hosts behind one front.
#
#   .ci/stage-55-twohosts.sh PYTHON
#
# Installs Debian's nginx and postgresql when they are missing, then runs
# tests/reference/test_twohosts.py with PYTHON (the default virtual
# environment, with kestrin and the test extra installed) and both
# KESTRIN_REQUIRE_FRONT=1 and KESTRIN_REQUIRE_POSTGRES=1, so that a missing
# part fails the stage instead of skipping.  The tests start a PostgreSQL
# server, two `kestrin-app serve` instances on it (and again on one SQLite
# file) and nginx in front of both, replace the data set and kill one
# instance during a load on loopback; they stop by themselves (about a
# minute and a half).  Then benchmarks/twohosts.py prints the throughput of two
# instances against one and the counts of a replacement and a kill (one
# round, about a minute).
set -euo pipefail

python=${1:?usage: stage-55-twohosts.sh PYTHON}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
source .ci/lib.sh
started=$SECONDS
say() { printf '[twohosts %4ss] %s\n' "$((SECONDS - started))" "$*"; }

nginx=$(nginx_program)
say "$("$nginx" -v 2>&1)"
"$repo/.ci/install-postgres.sh"
"$python" -c 'import gunicorn, psycopg2; print("gunicorn", gunicorn.__version__, "psycopg2", psycopg2.__version__)'

export KESTRIN_REQUIRE_FRONT=1 KESTRIN_REQUIRE_POSTGRES=1
say "two-host tests"
all_ran 600 "$python" -m pytest -p no:cacheprovider -q -s -rs tests/reference/test_twohosts.py ||
    { rc=$?; say "two-host tests failed (exit $rc)"; exit "$rc"; }
say "two-host benchmark"
timeout 600 "$python" benchmarks/twohosts.py --store postgresql --rounds 1
say "passed"
