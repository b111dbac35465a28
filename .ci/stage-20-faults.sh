#!/usr/bin/env bash
# CI stage: fault injection.
#
#   .ci/stage-20-faults.sh PYTHON
#
# Runs tests/reliability/test_faults.py with PYTHON, the default virtual
# environment's interpreter: it builds the faults variant of kestrin and
# makes every call site of ours fail, at import and on every path of
# paths.py, checking the error, its traceback line, the caller's state and
# that nothing leaks. Then the same on Debian's debug interpreter
# (python3.11-dbg, installed when missing), whose own checks and
# sys.gettotalrefcount see more; when none can be had the stage says why
# and passes on the first run alone, unless KESTRIN_REQUIRE_DEBUG=1.
# Exits non-zero when a run fails; when an interpreter died while a fault
# was injected, prints which one.
set -euo pipefail

python=${1:?usage: stage-20-faults.sh PYTHON}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
work=$(mktemp -d /tmp/kestrin-faults.XXXXXX)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
say() { printf '[faults %4ss] %s\n' "$((SECONDS - started))" "$*"; }
export KESTRIN_FAULTS_REQUIRED=1

# run NAME PYTHON: the fault tests, with a base folder of their own
run() {
    local base=$work/$1
    shift
    if ! "$@" -m pytest -p no:cacheprovider -q -rs -n auto --basetemp "$base" tests/reliability/test_faults.py; then
        find "$base" -name 'injecting-*.txt' 2>/dev/null | while read -r crumb; do
            say "a test process died injecting: $(cat "$crumb")"
        done
        return 1
    fi
}

say "fault injection with $python"
run default "$python"

say "debug interpreter"
if ! found=$(.ci/debug-python.sh "$python"); then
    if [[ ${KESTRIN_REQUIRE_DEBUG:-0} == 1 ]]; then
        say "no debug interpreter, and KESTRIN_REQUIRE_DEBUG=1"
        exit 1
    fi
    say "no debug interpreter here: the fault tests ran on $python only"
    exit 0
fi
IFS=$'\t' read -r dbg purelib <<<"$found"
say "fault injection with $dbg"
PYTHONPATH=$purelib run debug "$dbg"
say "done"
