#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Unpacks the kernel proper (an ELF file) from a Debian kernel image, whose
# bzImage holds it compressed with xz. QEMU boots that file straight through
# its PVH entry point: the same kernel, without the seconds an emulated CPU
# spends unpacking itself at every boot. Exits non-zero, leaving no output,
# when the image holds no xz stream or the kernel has no PVH entry point.
# Usage: unpack_kernel.sh VMLINUZ OUTPUT
set -euo pipefail
image=${1:?kernel image}
output=${2:?output file}
part=$output.part.$$
trap 'rm -f "$part"' EXIT

# Every place an xz stream could start (its magic bytes); the first that
# unpacks into an ELF file is the kernel.
for offset in $(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$image" | cut -d: -f1); do
    # xz stops reading at the stream's end, which ends tail with SIGPIPE.
    { tail -c +$((offset + 1)) "$image" || true; } | xz -dcq --single-stream >"$part" 2>/dev/null || continue
    [ "$(head -c 4 "$part" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
    # XEN_ELFNOTE_PHYS32_ENTRY (type 0x12): the entry point QEMU's PVH boot uses.
    if LC_ALL=C readelf -n "$part" | grep -q 'Xen .*(0x00000012)'; then
        mv "$part" "$output"
        exit 0
    fi
    echo "unpack_kernel.sh: the kernel in $image has no PVH entry point" >&2
    exit 1
done
echo "unpack_kernel.sh: no xz-compressed kernel in $image" >&2
exit 1
