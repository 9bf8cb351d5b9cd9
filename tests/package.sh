#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the Debian package from a build folder with CPack into a folder of
# its own and checks it: what it holds, that its dependencies were worked
# out from the program, that apt could install it here, and that lintian
# finds no error. Exits 77 (a skip) where the tools are missing.
# Usage: tests/package.sh BUILD_DIR VERSION
set -euo pipefail
build=${1:?build folder}
version=${2:?version}

for tool in cpack dpkg-deb dpkg-shlibdeps lintian file; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup.sh installs it with the test packages)"
        exit 77
    fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || {
    cat "$out/cpack.log"
    exit 1
}
deb=$(find "$out" -maxdepth 1 -name 'ostrivel_*.deb')
[ -n "$deb" ] || { cat "$out/cpack.log"; echo "FAIL: cpack wrote no package" >&2; exit 1; }
echo "package: $(basename "$deb")"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The version is project()'s, with Debian's revision.
[ "$(dpkg-deb --field "$deb" Version)" = "$version-1" ] ||
    fail "version $(dpkg-deb --field "$deb" Version), not $version-1"
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for library in libqt6widgets6 libqt6dbus6 libasound2 libudev1 libxxhash0 libc6; do
    grep -q "\b$library\b" <<<"$depends" || fail "Depends does not name $library"
done

dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$out/files"
for file in /usr/bin/ostrivel \
    /usr/share/applications/org.ostrivel.Ostrivel.desktop \
    /usr/share/metainfo/org.ostrivel.Ostrivel.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/org.ostrivel.Ostrivel.svg \
    /usr/share/icons/hicolor/256x256/apps/org.ostrivel.Ostrivel.png \
    /usr/share/man/man1/ostrivel.1.gz \
    /usr/share/polkit-1/rules.d/50-org.ostrivel.Ostrivel.rules \
    /usr/share/doc/ostrivel/copyright \
    /usr/share/doc/ostrivel/changelog.Debian.gz; do
    grep -qx "$file" "$out/files" || fail "the package lacks $file"
done
# The changelog's newest entry is this version's.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/ostrivel/changelog.Debian.gz | gzip -dc | head -1 |
    grep -q "^ostrivel ($version-1) " || fail "the changelog does not begin with version $version-1"

# apt resolves its dependencies against what this machine has installed and
# knows of, and installs nothing.
apt-get install --simulate --no-install-recommends "$deb" >"$out/apt.log" 2>&1 || {
    cat "$out/apt.log"
    fail "apt cannot install the package"
}
grep '^Inst ostrivel ' "$out/apt.log"

# Errors fail the test; warnings and the rest are shown.
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$out/lintian.log" 2>&1 || {
    cat "$out/lintian.log"
    fail "lintian found errors"
}
echo "lintian:"
cat "$out/lintian.log"
echo "PASS"
