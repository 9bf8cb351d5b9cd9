#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Tells what a CTest run skipped, from the output of every test that CTest
# keeps in the build folder (Testing/Temporary/LastTest.log): how many test
# functions and rows Qt Test skipped (its "SKIP   : Class::function(row)
# reason" lines), and the tests' own scripts ("SKIP: reason"), counted for
# each reason; and, from CTest's own output when it is given, the tests
# that CTest counted as skipped whole (every function of them skipped).
# Usage: tests/skips.sh BUILD_DIR [CTEST_OUTPUT]
set -euo pipefail
build=${1:?build folder}
ctest_output=${2:-}
log=$build/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "$build: no tests were run"; exit 0; }

whole=""
if [ -n "$ctest_output" ] && [ -f "$ctest_output" ]; then
    whole=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$ctest_output" | paste -sd ' ')
fi

awk -v build="$build" -v whole="$whole" '
/^[0-9]+\/[0-9]+ Testing: / { test = $3; next }
/^SKIP   : / {
    text = substr($0, 10)
    split(text, parts, "::")
    class = parts[1]
    # The reason follows the function and its row in parentheses, which
    # may hold parentheses of their own.
    rest = substr(text, length(class) + 3)
    open = index(rest, "(")
    depth = 0
    for (at = open; at <= length(rest); ++at) {
        c = substr(rest, at, 1)
        if (c == "(") ++depth
        else if (c == ")" && --depth == 0) break
    }
    reason = substr(rest, at + 2)
    counts[class ": " reason]++
    ++skipped
    next
}
/^SKIP: / { counts[test ": " substr($0, 7)]++; ++skipped; next }
END {
    n = split(whole, names, " ")
    printf "%s: %d test functions and rows skipped", build, skipped
    if (n > 0) printf "; %d tests skipped whole (%s)", n, whole
    print (skipped > 0 ? ", why:" : ".")
    fflush()
    for (key in counts) printf "%6d  %s\n", counts[key], key | "sort -rn"
    close("sort -rn")
}' "$log"
