#!/usr/bin/env bash
# Sanitizer stage: the whole test suite against a copy of kestrin built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#     .ci/stage-30-sanitize.sh PYTHON
#
# PYTHON has kestrin and the test extra installed. The sanitized copy is
# built into a temporary folder and put first on the import path, the
# sanitizer runtimes are preloaded into every process the tests start, and
# the host allocates with plain malloc so that the sanitizer sees every
# object. Any sanitizer report, in the test process or in a child process,
# fails the stage, and so does any failing test.
#
# Left out of that run: tests/test_packaging.py, which examines the copy
# that pip installed into site-packages (where it is, its exports, the stub
# package beside it); the sanitized copy is by design not that one. Tests
# that build variants of their own (declared versions, fault injection) run
# as they are: their builds are not instrumented, but they load fine into
# the sanitized process.
#
# Settings (environment):
#   KESTRIN_SANITIZE_WORKERS   pytest-xdist workers (default 2; 0: no xdist)
#   KESTRIN_SANITIZE_KEEP=1    keep the work folder (build, reports)
#   KESTRIN_VALGRIND=1         also run a subset under valgrind memcheck
#                              (about 8 minutes; not part of CI by default)
#   KESTRIN_VALGRIND_EXAMPLES  hypothesis examples per property there (40)
set -euo pipefail

python=${1:?usage: stage-30-sanitize.sh PYTHON}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

say() { printf '[sanitize] %s\n' "$*"; }

work=$(mktemp -d /tmp/kestrin-sanitize.XXXXXX)
cleanup() {
    if [[ ${KESTRIN_SANITIZE_KEEP:-0} == 1 ]]; then
        say "work folder kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# ------------------------------------------------------------ runtimes
cc=${CC:-gcc}
runtime() {
    local path
    path=$("$cc" -print-file-name="$1")
    # without the library the compiler echoes the bare name
    if [[ $path != /* || ! -e $path ]]; then
        say "$cc has no $1; install the compiler's sanitizer runtimes (libasan, libubsan)"
        exit 1
    fi
    printf '%s' "$path"
}
asan=$(runtime libasan.so)
ubsan=$(runtime libubsan.so)
say "runtimes: $asan $ubsan"

# --------------------------------------------------------------- build
# (venvs of CPython 3.12 and later come without setuptools)
if ! "$python" -c 'import setuptools' >/dev/null 2>&1; then
    say "installing setuptools into $python's environment"
    "$python" -m pip install -q setuptools
fi
say "building the sanitize variant with $python"
if ! "$python" kestrin_build.py sanitize "$work/lib" >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    exit 1
fi
library=$(tail -n 1 "$work/build.log")
if [[ ! -f $library ]]; then
    cat "$work/build.log"
    say "the build named no library"
    exit 1
fi
say "built $library"
# An instrumented library calls into the sanitizer runtimes.
nm -D --undefined-only "$library" >"$work/undefined.txt"
if ! grep -q '__asan_report_' "$work/undefined.txt"; then
    say "$library is not instrumented by AddressSanitizer"
    exit 1
fi
if ! grep -q '__ubsan_handle_' "$work/undefined.txt"; then
    say "$library is not instrumented by UndefinedBehaviorSanitizer"
    exit 1
fi

# --------------------------------------------------------- environment
reports=$work/reports
mkdir -p "$reports"
export LD_PRELOAD="$asan:$ubsan${LD_PRELOAD:+:$LD_PRELOAD}"
export PYTHONMALLOC=malloc
# Leak checking is off: the interpreter keeps much of its memory until the
# process ends. Reports go to files, so that one from a child process whose
# output a test swallows is not lost.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export PYTHONPATH="$work/lib${PYTHONPATH:+:$PYTHONPATH}"
export KESTRIN_EXPECT_MODULE=$library
export PYTHONFAULTHANDLER=1

fail_on_reports() {
    local found=0 report
    for report in "$reports"/*; do
        [[ -e $report ]] || continue
        found=1
        echo "---- sanitizer report $(basename "$report")"
        cat "$report"
    done
    if ((found)); then
        say "FAILED: sanitizer reports (above)"
        exit 1
    fi
}

# The copy that the tests will import is the sanitized one.
imported=$(cd "$work" && "$python" -c '
import sys
sys.path.append(sys.argv[1])
import kestrin
print(kestrin.__file__)' "$repo/tests/app")
fail_on_reports
if [[ $(realpath "$imported") != $(realpath "$library") ]]; then
    say "import kestrin finds $imported, not $library"
    exit 1
fi
say "import kestrin finds $imported"
# ... and so does pytest, with the tests' own import path.
if ! "$python" -m pytest -p no:cacheprovider -q \
        tests/reliability/test_hostile.py::test_the_module_under_test_is_the_expected_build \
        >"$work/expected.log" 2>&1 || ! grep -q '1 passed' "$work/expected.log"; then
    cat "$work/expected.log"
    fail_on_reports
    say "FAILED: the tests do not import $library"
    exit 1
fi

# --------------------------------------------------------------- tests
workers=${KESTRIN_SANITIZE_WORKERS:-2}
xdist=()
if ((workers > 0)) && "$python" -c 'import xdist' >/dev/null 2>&1; then
    xdist=(-n "$workers")
fi
log=$work/pytest.log
say "python -m pytest tests ${xdist[*]} (sanitized)"
set +e
"$python" -m pytest tests -p no:cacheprovider "${xdist[@]}" -rfEs \
    --ignore=tests/test_packaging.py >"$log" 2>&1
rc=$?
set -e
cat "$log"
fail_on_reports
if ((rc != 0)); then
    say "FAILED: pytest exited $rc under the sanitizers"
    exit 1
fi
# ------------------------------------------------------------ valgrind
if [[ ${KESTRIN_VALGRIND:-0} == 1 ]]; then
    if ! command -v valgrind >/dev/null 2>&1; then
        say "valgrind is not installed"
        exit 1
    fi
    say "valgrind memcheck over a subset (release build)"
    "$python" kestrin_build.py release "$work/plain" >"$work/plain.log" 2>&1 || { cat "$work/plain.log"; exit 1; }
    (
        unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS
        export PYTHONPATH="$work/plain" KESTRIN_EXPECT_MODULE=$(tail -n 1 "$work/plain.log")
        export KESTRIN_HOSTILE_EXAMPLES=${KESTRIN_VALGRIND_EXAMPLES:-40}
        valgrind --tool=memcheck --leak-check=no \
            --track-origins=yes --num-callers=30 --log-file="$work/valgrind.%p.log" \
            "$python" -m pytest -p no:cacheprovider -q -x \
            tests/test_counting.py tests/test_conditions.py tests/test_windows.py \
            tests/reliability/test_hostile.py tests/reliability/test_threads.py
    )
    # The interpreter has reports of its own under memcheck (its integer
    # internals, glibc's vector string functions); only those with a frame
    # in kestrin's library count.
    if ! env -u LD_PRELOAD "$python" - "$work"/valgrind.*.log <<'PARSE'
import re
import sys

found = 0
for path in sys.argv[1:]:
    with open(path) as log:
        text = log.read()
    for record in re.split(r"\n==\d+== \n", text):
        if re.search(r"^==\d+== (Invalid|Conditional|Use of|Syscall|Mismatched|Source and)", record, re.M) \
                and re.search(r"kestrin\.cpython|kestrin::|host::", record):
            found += 1
            print(record)
print("valgrind: %d report(s) with a frame in kestrin" % found)
sys.exit(1 if found else 0)
PARSE
    then
        say "FAILED: valgrind reported errors in kestrin"
        exit 1
    fi
    say "valgrind: no reports in kestrin"
fi
say "passed"
