#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the guest's initramfs from what is installed on this machine: the
# static busybox, the kernel modules that reach the host's root over 9p and
# lay a writable overlay on it, and the init below. Nothing is downloaded.
# Usage: make_initramfs.sh KERNEL_VERSION OUTPUT
set -euo pipefail
version=${1:?kernel version}
output=${2:?output file}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
modules=/lib/modules/$version/kernel

# In the order they must be loaded; the rest comes from the host's root.
wanted=(
    drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_legacy_dev
    drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci
    fs/netfs/netfs fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p
    fs/overlayfs/overlay
)

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{bin,modules,proc,sys,dev,host,upper,newroot}
cp /bin/busybox "$tree/bin/busybox"
for module in "${wanted[@]}"; do
    cp "$modules/$module.ko" "$tree/modules/"
    basename "$module" >>"$tree/modules/order"
done
cp "$here/guest_init" "$tree/init"
chmod 755 "$tree/init"
(cd "$tree" && find . | cpio --quiet -o -H newc) >"$output.part"
mv "$output.part" "$output"
