#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the Debian package from a build folder with CPack into a folder of
# its own, emptied first, for a guest to install. What the package holds is
# tests/package.sh's to check.
# Usage: make_package.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
output=${2:?output folder}
rm -rf "$output"
mkdir -p "$output"
(cd "$build" && cpack -G DEB -B "$output" >"$output/cpack.log" 2>&1) || {
    cat "$output/cpack.log"
    exit 1
}
# CPack's staging tree is of no further use.
rm -rf "$output/_CPack_Packages"
ls "$output"/ostrivel_*.deb
