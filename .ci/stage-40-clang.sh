#!/usr/bin/env bash
# CI stage: kestrin built by Debian's clang, with warnings as errors.
#
#     .ci/stage-40-clang.sh PYTHON
#
# The versions' runs build kestrin with GCC (the sdist run) and with zig's
# clang (the wheels); this builds the release variant with Debian's own
# clang++ (installed from Debian when missing), -Wall -Wextra -Werror as
# for GCC, and runs the test suite against that copy: it is put first on
# the import path, as the sanitizer stage does with its copy. Left out of
# that run: tests/test_packaging.py, which examines the copy that pip
# installed into site-packages, and the fault injection tests, which build
# a variant of their own with the default compiler (their stage runs them).
# Exits non-zero when the build or a test fails.
#
# Settings (environment):
#   KESTRIN_CLANG       the clang++ to use (default: clang++ on PATH)
set -euo pipefail

python=${1:?usage: stage-40-clang.sh PYTHON}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
source .ci/lib.sh
work=$(mktemp -d /tmp/kestrin-clang.XXXXXX)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
say() { printf '[clang %4ss] %s\n' "$((SECONDS - started))" "$*"; }

clang=${KESTRIN_CLANG:-clang++}
if ! command -v "$clang" >/dev/null 2>&1; then
    say "installing clang from Debian"
    apt_install clang
fi
clang=$(command -v "$clang")
say "$("$clang" --version | head -n 1)"

say "building the release variant with $clang and $python"
if ! CC=$clang CXX=$clang LDSHARED="$clang -shared" KESTRIN_WERROR=1 \
        "$python" kestrin_build.py release "$work/lib" >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    say "FAILED: the build"
    exit 1
fi
library=$(tail -n 1 "$work/build.log")
# the compiler that made it says so in the library's comment section
if ! readelf -p .comment "$library" | grep -q clang; then
    readelf -p .comment "$library"
    say "FAILED: $library was not compiled by clang"
    exit 1
fi
say "built $library"

export PYTHONPATH="$work/lib${PYTHONPATH:+:$PYTHONPATH}"
export KESTRIN_EXPECT_MODULE=$library
say "python -m pytest -n auto tests (the clang build)"
"$python" -m pytest tests -p no:cacheprovider -q -n auto -rfEs \
    --ignore=tests/test_packaging.py --ignore=tests/reliability/test_faults.py
say "passed"
