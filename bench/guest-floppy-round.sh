#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One round of the guest benchmark, inside a guest that
# bench/ostrivel_guest_floppy booted with two identical full diskettes at a
# floppy's speed: the pass empties the one in fd0, cp -a + sync + rm + sync
# the one in fd1, in the order RK_ORDER names, each from a diskette just
# mounted, so that its page cache is cold. Both save folders must end up
# with the same files, byte for byte, and both diskettes empty. Writes
# "PASS_SECONDS PEER_SECONDS" to round.txt in the folder shared with the host.
set -euo pipefail
shopt -s dotglob
options=codepage=866,iocharset=utf8
program=/tmp/bench-program
peer_save=/tmp/bench-peer
mkdir -p /mnt/pass /mnt/peer "$program/Сохраненное" "$peer_save"
mount -t vfat -o "$options" /dev/fd0 /mnt/pass
mount -t vfat -o "$options" /dev/fd1 /mnt/peer

pass="" peer=""
run_pass() {
    local said
    said=$("$RK_BUILD/bench/ostrivel_bench" pass /mnt/pass "$program") || {
        echo "the pass did not clear fd0: $said" >&2
        exit 1
    }
    pass=$(awk '/^seconds/ { print $2 }' <<<"$said")
}
run_peer() {
    local t0 t1
    t0=$EPOCHREALTIME
    cp -a /mnt/peer/. "$peer_save/" && sync -f "$peer_save" && rm -rf -- /mnt/peer/* && sync -f /mnt/peer
    t1=$EPOCHREALTIME
    peer=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
}
for tool in $RK_ORDER; do "run_$tool"; done

sums() { (cd "$1" && find . -type f -exec md5sum {} + | sort -k2); }
[ -z "$(ls -A /mnt/pass)" ] || { echo "the pass left files on fd0" >&2; exit 1; }
[ -z "$(ls -A /mnt/peer)" ] || { echo "cp + rm left files on fd1" >&2; exit 1; }
[ -n "$(sums "$peer_save")" ] || { echo "nothing was copied from fd1" >&2; exit 1; }
[ "$(sums "$program/Сохраненное")" = "$(sums "$peer_save")" ] || {
    echo "the pass's save folder differs from the copy of cp" >&2
    exit 1
}
umount /mnt/pass /mnt/peer
echo "$pass $peer" >"$RK_OUT/round.txt"
