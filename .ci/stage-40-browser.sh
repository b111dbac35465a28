#!/usr/bin/env bash
# CI stage: the dashboard in a real browser.
#
#   .ci/stage-40-browser.sh PYTHON
#
# Installs Debian's chromium and chromium-driver when they are missing and
# selenium into PYTHON's environment (the default virtual environment, with
# kestrin and the test extra, gunicorn among it, installed), then runs
# tests/reference/test_dashboard_browser.py with KESTRIN_REQUIRE_BROWSER=1,
# so that a missing part fails the stage instead of skipping the tests. They
# start `kestrin-app serve` on a loopback port, drive headless Chromium
# through the page (once on the seeded database, once on one with markup in
# its model names) and save screenshots at 1,280 and 390 px to
# $KESTRIN_SCREENSHOT (default /tmp/kestrin-dashboard.png) and the same name
# with "-phone". Nothing downloads a browser: Selenium
# is told to use the driver on PATH and to stay offline.
set -euo pipefail

python=${1:?usage: stage-40-browser.sh PYTHON}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
source .ci/lib.sh
started=$SECONDS
say() { printf '[browser %4ss] %s\n' "$((SECONDS - started))" "$*"; }

missing=()
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
command -v chromedriver >/dev/null 2>&1 || missing+=(chromium-driver)
if ((${#missing[@]})); then
    say "installing ${missing[*]} from Debian"
    apt_install "${missing[@]}"
fi
say "$(chromium --version 2>/dev/null | head -n 1); $(chromedriver --version | head -n 1)"

say "selenium into $python"
timeout 600 "$python" -m pip install -q "selenium>=4.11,<5"
"$python" -c 'import selenium, gunicorn; print("selenium", selenium.__version__, "gunicorn", gunicorn.__version__)'

export KESTRIN_REQUIRE_BROWSER=1 SE_OFFLINE=true
export KESTRIN_SCREENSHOT=${KESTRIN_SCREENSHOT:-/tmp/kestrin-dashboard.png}
say "browser test"
all_ran 600 "$python" -m pytest -p no:cacheprovider -q -s -rs tests/reference/test_dashboard_browser.py ||
    { rc=$?; say "browser test failed (exit $rc)"; exit "$rc"; }
say "screenshots: $KESTRIN_SCREENSHOT and its -phone twin"
