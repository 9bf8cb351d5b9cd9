#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and runs every test: once in a plain
# build and once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc)

"$here/scripts/setup.sh" "$here/build" -DBUILD_TESTING=ON

# The code keeps the layout of .clang-format.
if command -v clang-format >/dev/null; then
    (cd "$here" && find app bench platform tests transfer window -name '*.cpp' -o -name '*.h' |
        sort | xargs clang-format --dry-run --Werror)
fi

(cd "$here/build" && ctest --output-on-failure --parallel "$jobs")
# How long each scenario of the real-kernel suite took.
grep -ho 'TestRealKernel::.* time: .*' "$here/build/Testing/Temporary/LastTest.log" | sed 's/^.* time: /real kernel: /' || true

"$here/scripts/setup.sh" "$here/build-asan" -DBUILD_TESTING=ON -DOSTRIVEL_SANITIZE=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions="$here/tests/lsan.supp"
(cd "$here/build-asan" && ctest --output-on-failure --parallel "$jobs")
