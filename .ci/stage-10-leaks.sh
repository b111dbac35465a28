#!/usr/bin/env bash
# CI stage: leak checks.
#
#   .ci/stage-10-leaks.sh PYTHON
#
# Runs tests/reliability/test_leaks.py (every path of paths.py called 2000
# times after a warm-up: outcomes, reference counts of everything handed
# to main and to the stand-ins, allocated blocks) with PYTHON, the default
# virtual environment's interpreter with kestrin installed. Then builds
# kestrin for Debian's debug interpreter (python3.11-dbg, installed when
# missing) and runs the same tests there, where sys.gettotalrefcount adds a
# count of every reference, and runs the property of
# tests/reliability/test_hostile_mutation.py there too (collection callbacks
# and finalisers changing main's own containers; KESTRIN_MUTATION_EXAMPLES
# examples, 100 by default), where the interpreter checks its objects as it
# goes. When no debug interpreter can be had the stage
# says why and passes on the first run alone, unless
# KESTRIN_REQUIRE_DEBUG=1. Exits non-zero when a run fails.
set -euo pipefail

python=${1:?usage: stage-10-leaks.sh PYTHON}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
work=$(mktemp -d /tmp/kestrin-leaks.XXXXXX)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
say() { printf '[leaks %4ss] %s\n' "$((SECONDS - started))" "$*"; }

say "leak tests with $python"
"$python" -m pytest -p no:cacheprovider -q -n auto tests/reliability/test_leaks.py

say "debug interpreter"
if ! found=$(.ci/debug-python.sh "$python"); then
    if [[ ${KESTRIN_REQUIRE_DEBUG:-0} == 1 ]]; then
        say "no debug interpreter, and KESTRIN_REQUIRE_DEBUG=1"
        exit 1
    fi
    say "no debug interpreter here: the leak tests ran on $python only"
    exit 0
fi
IFS=$'\t' read -r dbg purelib <<<"$found"
say "building kestrin for $dbg"
"$dbg" kestrin_build.py release "$work/debug" >"$work/build.log" 2>&1 || {
    cat "$work/build.log"
    exit 1
}
export PYTHONPATH="$work/debug:$purelib"
"$dbg" -c 'import sys; sys.path.insert(0, "tests/app"); import kestrin
print("kestrin from %s, total reference count %d" % (kestrin.__file__, sys.gettotalrefcount()))
assert kestrin.__file__.startswith(sys.argv[1])' "$work/debug"
say "leak tests with $dbg"
"$dbg" -m pytest -p no:cacheprovider -q -n auto tests/reliability/test_leaks.py
say "changes to main's own containers with $dbg"
KESTRIN_MUTATION_EXAMPLES=${KESTRIN_MUTATION_EXAMPLES:-100} \
    "$dbg" -m pytest -p no:cacheprovider -q tests/reliability/test_hostile_mutation.py
say "done"
