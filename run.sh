#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, puts the program into its own portable
# folder outside the source tree (~/Ostrivel, or the folder OSTRIVEL_HOME
# names) and opens the window from there. The save folder "Сохраненное" is
# made beside the program in that folder, so a rebuild or a clean of the
# source tree never touches what was copied.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
home=${OSTRIVEL_HOME:-$HOME/Ostrivel}
"$here/scripts/setup.sh" "$here/build" -DBUILD_TESTING=OFF
mkdir -p "$home"
# A new copy takes the old one's place in one step: a window still open from
# the old one goes on running.
cp "$here/build/app/ostrivel" "$home/.ostrivel.new"
mv -f "$home/.ostrivel.new" "$home/ostrivel"
echo "Ostrivel: $home/ostrivel, save folder $home/Сохраненное"
exec "$home/ostrivel"
