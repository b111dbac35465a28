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
# minute).  Then benchmarks/twohosts.py prints the throughput of two
# instances against one and the counts of a replacement and a kill (one
# round, about a minute).
set -euo pipefail

python=${1:?usage: stage-55-twohosts.sh PYTHON}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
started=$SECONDS
say() { printf '[twohosts %4ss] %s\n' "$((SECONDS - started))" "$*"; }

nginx=$(command -v nginx || true)
[[ -n $nginx ]] || { [[ -x /usr/sbin/nginx ]] && nginx=/usr/sbin/nginx; }
if [[ -z $nginx ]]; then
    say "installing nginx from Debian"
    timeout 900 apt-get update -qq
    DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -qq nginx >/dev/null
    nginx=/usr/sbin/nginx
fi
say "$("$nginx" -v 2>&1)"
"$repo/.ci/install-postgres.sh"
"$python" -c 'import gunicorn, psycopg2; print("gunicorn", gunicorn.__version__, "psycopg2", psycopg2.__version__)'

export KESTRIN_REQUIRE_FRONT=1 KESTRIN_REQUIRE_POSTGRES=1
log=$(mktemp /tmp/kestrin-twohosts.XXXXXX)
trap 'rm -f "$log"' EXIT
say "two-host tests"
set +e
timeout 600 "$python" -m pytest -p no:cacheprovider -q -s -rs -n 2 \
    tests/reference/test_twohosts.py 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
if ((rc != 0)); then
    say "two-host tests failed (exit $rc)"
    exit "$rc"
fi
if ! grep -qE '(^| )[0-9]+ passed' "$log" || grep -qE '[0-9]+ skipped' "$log"; then
    say "the two-host tests did not all run"
    exit 1
fi
say "two-host benchmark"
timeout 600 "$python" benchmarks/twohosts.py --store postgresql --rounds 1
say "passed"
