#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A user who may not install packages asks scripts/packages.sh for one that
# is missing: it says which, gives the apt-get line for an administrator,
# returns non-zero, and never runs sudo or apt-get. As root, the check runs
# as the user nobody.
# Usage: tests/setup_without_sudo.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?source folder}
missing=ostrivel-test-package-that-is-not-installed

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Stand-ins for sudo and apt-get, first on the search path. The sudo asked
# `sudo -n true` answers that this user may not use it; any other call of
# either is a fault, and is written down.
mkdir "$out/bin"
for tool in sudo apt-get; do
    {
        echo '#!/bin/sh'
        [ "$tool" = sudo ] && echo '[ "$*" = "-n true" ] && exit 1'
        echo "echo \"$tool \$*\" >>'$out/called'"
        echo 'exit 1'
    } >"$out/bin/$tool"
    chmod 755 "$out/bin/$tool"
done
chmod 777 "$out"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    echo "SKIP: this user may use sudo without a password, so packages.sh would install"
    exit 77
fi

status=0
"${as_user[@]}" env -i PATH="$out/bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME="$out" \
    bash -c '. "$1/scripts/packages.sh" && install_missing bash "$2"' _ "$source_dir" "$missing" \
    </dev/null >"$out/stdout" 2>"$out/stderr" || status=$?
cat "$out/stdout" "$out/stderr"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[ "$status" -ne 0 ] || fail "install_missing returned 0 with a package missing"
[ ! -e "$out/called" ] || fail "it ran $(cat "$out/called")"
grep -q "missing: $missing\$" "$out/stderr" || fail "the missing package is not named"
grep -qx "  apt-get install --no-install-recommends $missing" "$out/stderr" ||
    fail "no apt-get line for the administrator"
echo PASS
