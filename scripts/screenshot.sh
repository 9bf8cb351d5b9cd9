#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes the screenshot of the window that the AppStream metainfo shows,
# data/screenshots/window.png: the built program (build/app/ostrivel, run
# from a folder of its own) on a virtual X server (xvfb), the server's
# screen read from its frame buffer file and cut to the window (netpbm).
# Run it after the window changes and commit the picture.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=$here/build/app/ostrivel
[ -x "$program" ] || { echo "build the program first (./run.sh or scripts/setup.sh build)" >&2; exit 1; }

. "$here/scripts/packages.sh"
install_missing xvfb xauth netpbm

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/ostrivel"
mkdir "$work/screen"
# The window is 353 x 131 pixels and opens at the top-left corner; with no
# window manager it has no frame.
xvfb-run -a -s "-screen 0 640x480x24 -fbdir $work/screen -nolisten tcp" \
    bash -c '"$1" & pid=$!; sleep 3; cp "$2/Xvfb_screen0" "$2/shot.xwd"; kill "$pid"' _ "$work/ostrivel" "$work/screen"
mkdir -p "$here/data/screenshots"
xwdtopnm "$work/screen/shot.xwd" 2>/dev/null | pamcut -left 0 -top 0 -width 353 -height 131 \
    | pnmtopng -compression 9 > "$here/data/screenshots/window.png"
echo "data/screenshots/window.png"
