#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Draws the installed icons from their one source, data/icons/ostrivel.svg:
# the scalable icon with its lettering turned into outlines (so it does not
# depend on the fonts of the desktop that shows it) and PNGs in the hicolor
# sizes. Run it after changing the source and commit what it writes; the
# build takes the files as they are. Uses rsvg-convert (librsvg2-bin) and
# the DejaVu fonts (fonts-dejavu-core), installed when missing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
icons=$here/data/icons
id=org.ostrivel.Ostrivel

. "$here/scripts/packages.sh"
install_missing librsvg2-bin fonts-dejavu-core

mkdir -p "$icons/hicolor/scalable/apps"
rsvg-convert -f svg "$icons/ostrivel.svg" -o "$icons/hicolor/scalable/apps/$id.svg"
for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "$icons/hicolor/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" "$icons/ostrivel.svg" -o "$icons/hicolor/${size}x${size}/apps/$id.png"
done
