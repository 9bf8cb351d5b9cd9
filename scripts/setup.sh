#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that are missing, then configures and builds
# into the given folder: what building and running need, and with
# -DBUILD_TESTING=ON among the options also what the tests need.
# Usage: scripts/setup.sh BUILD_DIR [cmake options...]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?build folder}
shift

packages=(
    cmake g++ make pkg-config clang-format
    qt6-base-dev qt6-base-dev-tools libqt6dbus6 qt6-qpa-plugins
    libasound2-dev alsa-utils libudev-dev libxxhash-dev libssl-dev libxcb1-dev
    fonts-dejavu-core
)
test_packages=(
    qt6-base-private-dev
    libfuse3-dev fuse3
    dosfstools mtools util-linux e2fsprogs dbus-daemon rsync
    xvfb xauth x11-utils xdotool
    # The window heard as a screen reader hears it: at-spi's buses and
    # registry, and a listener through libatspi's Python bindings.
    at-spi2-core gir1.2-atspi-2.0 python3-gi
    desktop-file-utils appstream man-db
    duktape # runs the polkit rule with polkitd's JavaScript engine
    # The Debian package: CPack's dependencies from dpkg-shlibdeps, and lintian.
    dpkg-dev file lintian
    strace # the benchmark counts the system calls of an idle poll
    # The real-kernel suite: Debian's kernel booted under QEMU with floppy
    # drives, its initramfs made from busybox, udisks2 and polkit inside.
    qemu-system-x86 linux-image-amd64 kmod busybox-static cpio socat
    xz-utils binutils # the kernel unpacked from its image, for a quicker boot
    udisks2 polkitd udev dbus-bin
)
for option in "$@"; do
    if [ "$option" = -DBUILD_TESTING=ON ]; then
        packages+=("${test_packages[@]}")
    fi
done

. "$here/scripts/packages.sh"
install_missing "${packages[@]}"

cmake -S "$here" -B "$build" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
