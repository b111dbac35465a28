#!/usr/bin/env bash
# Finds (or installs, from Debian) the debug build of CPython 3.11,
# python3.11-dbg, whose sys.gettotalrefcount counts every reference the
# interpreter holds, for the reliability stages.
#
#   .ci/debug-python.sh PYTHON
#
# PYTHON is the 3.11 virtual environment's python that runs the stage. On
# success prints one line: the debug interpreter, a tab, and the PYTHONPATH
# that lends it that environment's pure-Python test packages (pytest and
# its plugins). Exits 3, saying why on stderr, when no debug interpreter can
# be had here; a stage then says so and goes on without it.
set -euo pipefail

python=${1:?usage: debug-python.sh PYTHON}
say() { printf 'debug-python: %s\n' "$*" >&2; }

minor=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
if [[ $minor != 3.11 ]]; then
    say "the stage's interpreter is $minor, and Debian's debug interpreter is 3.11: not used"
    exit 3
fi

if ! command -v python3.11-dbg >/dev/null 2>&1; then
    if [[ $(id -u) != 0 ]] || ! command -v apt-get >/dev/null 2>&1; then
        say "python3.11-dbg is not installed, and apt-get cannot install it here"
        exit 3
    fi
    say "installing python3.11-dbg from Debian"
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.11-dbg python3-setuptools; } >&2; then
        say "apt-get could not install python3.11-dbg"
        exit 3
    fi
fi
dbg=$(command -v python3.11-dbg)
if ! "$dbg" -c 'import sys; sys.gettotalrefcount' 2>/dev/null; then
    say "$dbg is no debug build (no sys.gettotalrefcount)"
    exit 3
fi
purelib=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
printf '%s\t%s\n' "$dbg" "$purelib"
