#!/usr/bin/env bash
# CI stage: the service as deployed, nginx in front of gunicorn.
#
#   .ci/stage-45-front.sh PYTHON
#
# Installs Debian's nginx when there is no nginx, then runs
# tests/reference/test_front.py with PYTHON (the default virtual
# environment, with kestrin and the test extra, gunicorn among it,
# installed) and KESTRIN_REQUIRE_FRONT=1, so that a missing part fails the
# stage instead of skipping the tests.  The tests start `kestrin-app serve`
# and nginx (configured by `kestrin-app front-config`) on loopback ports,
# check the answers through the front and its refusals, and hold 200 slow
# connections open while they time /health probes; they stop by themselves
# (about 30 s).  The probe figures are printed.
set -euo pipefail

python=${1:?usage: stage-45-front.sh PYTHON}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
source .ci/lib.sh
started=$SECONDS
say() { printf '[front %4ss] %s\n' "$((SECONDS - started))" "$*"; }

nginx=$(nginx_program)
say "$("$nginx" -v 2>&1)"
"$python" -c 'import gunicorn; print("gunicorn", gunicorn.__version__)'

export KESTRIN_REQUIRE_FRONT=1
say "front tests"
all_ran 300 "$python" -m pytest -p no:cacheprovider -q -s -rs tests/reference/test_front.py ||
    { rc=$?; say "front tests failed (exit $rc)"; exit "$rc"; }
say "passed"
