#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The guest rows of bench/run.sh: ROUNDS rounds of a full diskette through the
# kernel's floppy driver in a guest of the real-kernel suite, one line a
# round, "PASS_SECONDS PEER_SECONDS"; with "drives ROUNDS", the program over
# the guest's own kernel and USB drives, what their block layer counted (see
# bench/ostrivel_guest_floppy.cpp).
# Uses the build bench/run.sh made (BUILD, build-bench unless set). Exits
# with 3, saying why, when no guest can be booted here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
program="$build/bench/ostrivel_guest_floppy"
[ -x "$program" ] || { echo "no $program: build with -DBUILD_TESTING=ON" >&2; exit 3; }
[ $# -gt 0 ] || { echo "usage: $0 [drives] ROUNDS" >&2; exit 2; }
exec "$program" "$@"
