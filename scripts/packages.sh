# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the project's scripts: install_missing PACKAGE... installs, from
# Debian's archive, those of the packages that are not installed yet: as
# root, or through sudo for a user who may use it. Anyone else is told what
# is missing and the one line an administrator runs, and it returns 1.
install_missing() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    ((${#missing[@]})) || return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! may_sudo; then
            {
                echo "These Debian packages are missing: ${missing[*]}"
                echo "This user cannot install them (not root, and sudo is not open to it)."
                echo "An administrator installs them with:"
                echo "  apt-get install --no-install-recommends ${missing[*]}"
            } >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Whether this user may run commands as root through sudo: without a
# password, or, at a terminal, as a member of the group Debian's sudoers
# gives that right to (sudo then asks for the password).
may_sudo() {
    command -v sudo >/dev/null || return 1
    sudo -n true 2>/dev/null && return 0
    [ -t 0 ] && id -nG | tr ' ' '\n' | grep -qx sudo
}
