#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, puts the program into its own portable
# folder outside the source tree (~/Ostrivel, or the folder OSTRIVEL_HOME
# names) and opens the window from there. The save folder "Сохраненное" is
# made beside the program in that folder, so a rebuild or a clean of the
# source tree never touches what was copied. The polkit rule that lets the
# user at the machine have udisks2 open floppy drives, which the package and
# `cmake --install` install too, goes into /etc/polkit-1/rules.d where this
# user may use sudo; else the one command an administrator runs is shown.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
home=${OSTRIVEL_HOME:-$HOME/Ostrivel}
"$here/scripts/setup.sh" "$here/build" -DBUILD_TESTING=OFF
mkdir -p "$home"
# A new copy takes the old one's place in one step: a window still open from
# the old one goes on running.
cp "$here/build/app/ostrivel" "$home/.ostrivel.new"
mv -f "$home/.ostrivel.new" "$home/ostrivel"

# polkit's rules folder may be read by root alone: what this script put
# there last is remembered beside the program, so that sudo is asked for
# only when the rule is new or changed.
rule=$here/data/50-org.ostrivel.Ostrivel.rules
rules=/etc/polkit-1/rules.d
installed=$home/.polkit-rule-installed
install_rule=(install -D -m 0644 "$rule" "$rules/$(basename "$rule")")
told="users at the machine may have udisks2 open floppy drives, for the program to check a diskette before it mounts it"
. "$here/scripts/packages.sh"
if [ ! -d /etc/polkit-1 ]; then
    echo "Ostrivel: polkit is not installed, so its rule for floppy drives is not either"
elif [ "$(id -u)" -eq 0 ]; then
    if ! cmp -s "$rule" "$rules/$(basename "$rule")"; then
        "${install_rule[@]}"
        echo "Ostrivel: polkit rule installed into $rules: $told"
    fi
elif cmp -s "$rule" "$installed"; then
    : # installed by an earlier run
elif may_sudo && sudo "${install_rule[@]}"; then
    cp "$rule" "$installed"
    echo "Ostrivel: polkit rule installed into $rules with sudo: $told"
else
    shown=$(printf '%q ' "${install_rule[@]}")
    echo "Ostrivel: without its polkit rule this user cannot have udisks2 open floppy drives; an administrator installs it with: ${shown% }"
fi

echo "Ostrivel: $home/ostrivel, save folder $home/Сохраненное"
exec "$home/ostrivel"
