#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those that
# are missing), then configures and builds into the given folder.
# Usage: scripts/setup.sh BUILD_DIR [cmake options...]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?build folder}
shift

packages=(
    cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools libqt6dbus6 qt6-qpa-plugins
    libasound2-dev alsa-utils
    fonts-dejavu-core
    libfuse3-dev fuse3
    dosfstools mtools util-linux e2fsprogs dbus-daemon rsync
    xvfb xauth
    # The real-kernel suite: Debian's kernel booted under QEMU with floppy
    # drives, its initramfs made from busybox, udisks2 and polkit inside.
    qemu-system-x86 linux-image-amd64 kmod busybox-static cpio socat
    udisks2 polkitd udev dbus-bin
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$here" -B "$build" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
