#!/usr/bin/env bash
# Installs Debian's PostgreSQL server (the `postgresql` package, without
# its recommendations) when no server binaries are under
# /usr/lib/postgresql/*/bin, and prints the version found. The tests start
# servers of their own from these binaries (tests/pgserver.py), run as the
# package's unprivileged `postgres` user when CI runs as root.
set -euo pipefail
shopt -s nullglob
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

servers() { servers=(/usr/lib/postgresql/*/bin/postgres); }
servers
if ((${#servers[@]} == 0)) || ! getent passwd postgres >/dev/null; then
    echo "installing postgresql from Debian"
    apt_install --no-install-recommends postgresql
    servers
fi
if ((${#servers[@]} == 0)); then
    echo "no PostgreSQL server under /usr/lib/postgresql after the install"
    exit 1
fi
for server in "${servers[@]}"; do
    "$server" --version
done
