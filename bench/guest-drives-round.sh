#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One round of the guest's drive rows, inside a guest that
# bench/ostrivel_guest_floppy booted with identical full diskettes: the
# program (ostrivel_bench drive) empties the drives RK_DRIVES names
# ("A:=fd0 B:=usb1", usbN the USB drive on port N, whatever the kernel named
# it) and then polls them RK_POLLS times, a second apart, with
# the emptied diskettes left in; where RK_FLOOR names a device, the floor
# (bench/ostrivel_floor, between a mount and an unmount of its own) moves the
# diskette in it, in the order RK_ORDER names. The block layer's counters
# (/sys/block/NAME/stat) say what each read and wrote of its device. Every
# save folder must end up with the same files, byte for byte. Writes the
# lines of the round to round.txt in the folder shared with the host.
set -euo pipefail
shopt -s dotglob
out=$RK_OUT/round.txt
: >"$out"
program=/tmp/bench-program
floor_save=/tmp/bench-floor
mkdir -p "$program" "$floor_save"

sectors() { awk '{ print $3, $7 }' "/sys/block/$1/stat"; }
# The kernel names USB disks in the order they answer: the drive on a port is found by its path.
device() {
    case $1 in
    usb*)
        local block
        for block in /sys/block/sd*; do
            if [[ $(readlink -f "$block") == */usb*/*-${1#usb}/* ]]; then
                basename "$block"
                return
            fi
        done
        echo "no USB drive on port ${1#usb}" >&2
        exit 1
        ;;
    *) echo "$1" ;;
    esac
}
drives=""
for drive in $RK_DRIVES; do drives+=" ${drive%%=*}=$(device "${drive#*=}")"; done
floor=""
[ -z "${RK_FLOOR:-}" ] || floor=$(device "$RK_FLOOR")
run_pass() {
    local said
    said=$("$RK_BUILD/bench/ostrivel_bench" drive "$program" "$RK_POLLS" $drives) || {
        echo "the pass did not clear$drives: $said" >&2
        exit 1
    }
    local seconds
    seconds=$(awk '/^seconds/ { print $2 }' <<<"$said")
    awk -v s="$seconds" '$1 == "device" { printf "pass device=%s pass_seconds=%s", $2, s
        for (i = 5; i < NF; i += 2) printf " %s=%s", $i, $(i + 1); print "" }' <<<"$said" >>"$out"
}
run_floor() {
    local r0 w0 r1 w1 t0 t1
    read -r r0 w0 <<<"$(sectors "$floor")"
    mkdir -p /mnt/floor
    t0=$EPOCHREALTIME
    mount -t vfat -o utf8,codepage=866 "/dev/$floor" /mnt/floor
    "$RK_BUILD/bench/ostrivel_floor" /mnt/floor "$floor_save" >/dev/null
    umount /mnt/floor
    t1=$EPOCHREALTIME
    read -r r1 w1 <<<"$(sectors "$floor")"
    echo "floor device=$floor floor_seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')" \
        "floor_read=$((r1 - r0)) floor_written=$((w1 - w0))" >>"$out"
}
for tool in $RK_ORDER; do "run_$tool"; done

sums() { (cd "$1" && find . -type f -exec md5sum {} + | sort -k2); }
[ -n "$(sums "$program/Сохраненное")" ] || { echo "nothing was saved" >&2; exit 1; }
if [ -n "$floor" ] && [ "$(sums "$program/Сохраненное")" != "$(sums "$floor_save")" ]; then
    echo "the pass's save folder differs from the floor's" >&2
    exit 1
fi
