# Helpers the CI scripts share: `source "$repo/.ci/lib.sh"`, never run.

# apt_install PACKAGE...: Debian's packages, their lists fetched first.
apt_install() {
    timeout 900 apt-get update -qq
    DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -qq "$@" >/dev/null
}

# nginx_program: the path of nginx, installed from Debian when there is none.
nginx_program() {
    local found
    found=$(command -v nginx || true)
    [[ -n $found || ! -x /usr/sbin/nginx ]] || found=/usr/sbin/nginx
    if [[ -z $found ]]; then
        echo "installing nginx from Debian" >&2
        apt_install nginx >&2
        found=/usr/sbin/nginx
    fi
    echo "$found"
}

# all_ran SECONDS COMMAND...: runs a test command for at most SECONDS, its
# output shown as it comes; fails with its exit status when it fails, and
# with 1 when it passed no test or skipped any (a stage's tests are
# required: a missing part must fail the stage, not skip its tests).
all_ran() {
    local seconds=$1 log rc
    shift
    log=$(mktemp /tmp/kestrin-stage.XXXXXX)
    set +e
    timeout "$seconds" "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    if ((rc == 0)) && { ! grep -qE '(^| )[0-9]+ passed' "$log" || grep -qE '[0-9]+ skipped' "$log"; }; then
        echo "the tests did not all run: none passed, or some were skipped"
        rc=1
    fi
    rm -f "$log"
    return "$rc"
}
