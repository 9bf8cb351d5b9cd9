#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a Qt Test program (or a command that runs one, as xvfb-run does) for
# CTest, its output passed on whole, and exits as it did; but a run that
# passed with every test function skipped (QSKIP), the test case's own
# initTestCase and cleanupTestCase aside, exits with 77, which the tests'
# SKIP_RETURN_CODE makes CTest count as skipped. A run with any row that
# passed counts as passed, its skipped rows listed by ./test.sh.
# Usage: tests/qtest.sh PROGRAM [ARGUMENTS...]
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [ "$status" -gt 128 ]; then
    # Killed by a signal (a crash): CTest is told the same way, with no
    # core of this script's.
    rm -f "$log"
    trap - EXIT "$((status - 128))"
    ulimit -c 0
    kill -s "$((status - 128))" $$
fi
if [ "$status" -eq 0 ] && grep -q '^SKIP   : ' "$log" &&
    ! grep '^PASS   : ' "$log" | grep -qv '::\(initTestCase\|cleanupTestCase\)()$'; then
    exit 77
fi
exit "$status"
