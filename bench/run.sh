#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Measures what a diskette pass costs, against a move that does the same
# checks plainly, against the least a move can cost and against what a user
# would otherwise run, and prints one table.
#
#   ./bench/run.sh           the whole table (up to half an hour)
#   ./bench/run.sh --quick   a few of its rows, in under two minutes
#   ./bench/run.sh --idle    only the idle rows, in about two minutes
#
# ROWS="TREE:PLACEMENT[:loaded] ..." runs only those rows of the table (say
# ROWS="top1000:tmpfs-disk floppy:disk-disk:loaded"); "guest" and "drives"
# name the rows of the guests (ROWS=drives). PASS_BENCH=PROGRAM
# takes the pass, the idle program and the passes in a row from another
# build's bench/ostrivel_bench, to measure another commit of the pass
# against the same yardsticks, trees and methods.
#
# Every row runs the pass and its peers in turn on a source laid out afresh,
# the same bytes every time, before each run; only the move is timed. The
# tools take turns, forwards in one round and backwards in the next, for
# ROUNDS rounds (9 unless set; the guest row GUEST_ROUNDS, 3 unless set),
# and a row gives the median of the per-round ratios with their lowest and
# highest, and the load average seen during the row: the machine may be
# shared, and the ratios, not the seconds, are what is compared. Targets
# are met when the median ratio meets them; rows marked "info" are shown
# and not judged. A loaded row runs with as many busy processes as the
# cores this script may use, started before the row and ended after it. Must run as root for the tmpfs
# mounts, the cold rows and the test file system; a row that cannot run
# says why and counts neither way.
set -euo pipefail
export LC_ALL=C.UTF-8
shopt -s nullglob dotglob

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0 idle_only=0
case ${1:-} in
--quick) quick=1 ;;
--idle) idle_only=1 ;;
"") ;;
*) echo "usage: $0 [--quick|--idle]" >&2; exit 2 ;;
esac
rounds=${ROUNDS:-9}
build="$root/build-bench"
started=$SECONDS

"$root/scripts/setup.sh" "$build" -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
bench="$build/bench/ostrivel_bench"
pass_bench=${PASS_BENCH:-$bench}
[ -x "$pass_bench" ] || { echo "bench: no $pass_bench" >&2; exit 1; }
floor="$build/bench/ostrivel_floor"
same="$build/bench/ostrivel_same_checks"
faultfs="$build/tests/faultfs/ostrivel_faultfs"

work=$(mktemp -d /var/tmp/ostrivel-bench.XXXXXX)
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
mounts=() # ours, unmounted on the way out
# The processes of ours that may still run, ended on the way out.
fuse_pid="" xvfb_pid="" idle_pid="" tracer_pid="" busy_pids=()
made_floppy_folder=""
cleanup() {
    for pid in $tracer_pid $idle_pid $fuse_pid $xvfb_pid "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for mount in "${mounts[@]}"; do
        if mountpoint -q "$mount"; then fusermount3 -u "$mount" 2>/dev/null || umount "$mount" 2>/dev/null || true; fi
    done
    [ -z "$made_floppy_folder" ] || rmdir "$made_floppy_folder" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "bench: $*" >&2; exit 1; }
command -v rsync >/dev/null || die "rsync is missing"

passed=0
failed=0
# judge VALUE TARGET: sets $result to met or MISSED and counts it.
result=""
judge() {
    if awk -v r="$1" -v t="$2" 'BEGIN { exit !(r <= t) }'; then
        passed=$((passed + 1)) result=met
    else
        failed=$((failed + 1)) result=MISSED
    fi
}

line() { printf '%-24s %-17s %-18s %9s %9s %7s %-13s %-6s %-7s %s\n' "$@"; }
note() { printf '%-24s %-17s %s\n' "$1" "$2" "$3"; }

load1() { cut -d' ' -f1 /proc/loadavg; }

# stats A B: A and B are the per-round times, blank-separated, in the same
# order; prints "median(A) median(B) median(A/B) min(A/B) max(A/B)", the
# times in seconds, and last median(A/B) unrounded, to be judged.
stats() {
    awk -v a="$1" -v b="$2" '
        function median(v, n,   i, j, t) {
            for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        BEGIN {
            n = split(a, x, " "); split(b, y, " ")
            for (i = 1; i <= n; i++) { r[i] = x[i] / y[i]; xs[i] = x[i]; ys[i] = y[i] }
            mr = median(r, n)
            printf "%.4f %.4f %.3f %.3f %.3f %.6f\n", median(xs, n) / 1e6, median(ys, n) / 1e6, mr, r[1], r[n], mr
        }'
}

range() { printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | paste -sd- -; }

# What a tree holds: "files bytes".
contents() { find "$1" -type f -printf '%s\n' | awk '{ n++; b += $1 } END { print n + 0, b + 0 }'; }

# The moves. Each takes the drive's folder and the save folder, and leaves
# its time in microseconds in $elapsed.
elapsed=0
seconds_out() { awk '/^seconds/ { printf "%.0f", $2 * 1e6 }'; }
move_pass() {
    local out
    out=$("$pass_bench" pass "$1" "$(dirname "$2")") || die "the pass did not clear $1: $out"
    elapsed=$(seconds_out <<<"$out")
}
move_floor() {
    local out
    out=$("$floor" "$1" "$2") || die "the floor did not move $1"
    elapsed=$(seconds_out <<<"$out")
}
move_same() {
    local out
    out=$("$same" "$1" "$2") || die "the same checks did not move $1"
    elapsed=$(seconds_out <<<"$out")
}
move_same_nosha() {
    local out
    out=$("$same" --no-sha256 "$1" "$2") || die "the same checks without SHA-256 did not move $1"
    elapsed=$(seconds_out <<<"$out")
}
timed() {
    local t0=${EPOCHREALTIME/./}
    "$@" || die "$1 failed"
    local t1=${EPOCHREALTIME/./}
    elapsed=$((t1 - t0))
}
cp_rm() { cp -a "$1/." "$2/" && sync -f "$2" && rm -rf -- "$1"/* && sync -f "$1"; }
rsync_move() {
    rsync -a --remove-source-files "$1/" "$2/" && find "$1" -mindepth 1 -type d -empty -delete \
        && sync -f "$2" && sync -f "$1"
}
mv_move() { mv -- "$1"/* "$2/" && sync -f "$2" && sync -f "$1"; }
move_cp_rm() { timed cp_rm "$@"; }
move_rsync() { timed rsync_move "$@"; }
move_mv() { timed mv_move "$@"; }

declare -A label=(
    [same]="same checks"
    [same_nosha]="same, no SHA-256"
    [floor]="floor, read once"
    [cp_rm]="cp -a + rm"
    [rsync]="rsync --remove-src"
    [mv]="mv + sync"
)
# The pass against the move that does its checks plainly: within a tenth on
# a quiet machine, within three tenths while every core is busy. The same
# checks without the SHA-256 that the pass computes for its journal and
# manifest, the floor that only reads each byte once and cp -a + rm check
# less than the pass does; they are shown for what they tell, not judged.
declare -A target=([same]=1.10)
loaded_target=1.30

# Busy processes, as many as the cores this script may run on, each
# spinning in a shell of its own until it is ended.
load_start() {
    local i
    for ((i = 0; i < $(nproc); i++)); do
        bash -c 'while :; do :; done' &
        busy_pids+=($!)
    done
    sleep 2 # every one of them running
}
load_stop() {
    local pid
    for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    busy_pids=()
}

# The idle rows need neither the page cache dropped nor the tmpfs mounts.
can_drop=0
if [ $idle_only = 0 ] && { sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then can_drop=1; fi
# The programs that run in a cold row and the libraries they load: read
# back in after the page cache is dropped, so that only the tree is cold.
programs=()
for program in "$pass_bench" "$floor" "$same" cp rm sync rsync find mv; do
    program=$(command -v "$program")
    programs+=("$program")
    while read -r library; do programs+=("$library"); done < <(ldd "$program" | awk '$3 ~ /^\// { print $3 }')
done
programs+=(/usr/lib/*/qt6/plugins/platforms/libqoffscreen.so)
drop_caches() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
    cat "${programs[@]}" >/dev/null
}

has_tmpfs=1
for side in a b; do
    [ $idle_only = 0 ] || break
    mkdir -p "$work/tmpfs-$side"
    if mount -t tmpfs -o size=2g,mode=0755 "ostrivel-bench-$side" "$work/tmpfs-$side" 2>/dev/null; then
        mounts+=("$work/tmpfs-$side")
    else
        has_tmpfs=0
    fi
done
mkdir -p "$work/disk"

# row TREE PLACEMENT [loaded]: the pass against every peer on one tree and
# placement; loaded, against the same checks alone, with every core busy.
row() {
    local tree=$1 placement=$2 loaded=${3:-}
    local name=${tree_label[$tree]} template="$work/trees/$tree" expect=${tree_contents[$tree]}
    local from to cold=0 cross=1
    case $placement in
    tmpfs-tmpfs) from="$work/tmpfs-a" to="$work/tmpfs-b" ;;
    disk-disk) from="$work/disk" to="$work/disk" cross=0 ;;
    tmpfs-disk) from="$work/tmpfs-a" to="$work/disk" ;;
    cold) from="$work/disk" to="$work/disk" cross=0 cold=1 ;;
    *) die "no placement $placement: tmpfs-tmpfs, disk-disk, tmpfs-disk or cold" ;;
    esac
    [ -z "$loaded" ] || [ "$loaded" = loaded ] || die "a row is loaded or not, not $loaded"
    local shown=${placement/-/->}
    [ $cold = 1 ] && shown="disk->disk cold"
    [ -z "$loaded" ] || shown="$shown, load"
    if [[ $placement == tmpfs* ]] && [ $has_tmpfs = 0 ]; then
        note "$name" "$shown" "not run: a tmpfs cannot be mounted here (needs root)"; return
    fi
    if [ $cold = 1 ] && [ $can_drop = 0 ]; then
        note "$name" "$shown" "not run: the page cache cannot be dropped here (needs root)"; return
    fi
    local drive="$from/drive" save="$to/program/Сохраненное"
    local tools=(pass same same_nosha floor cp_rm rsync)
    [ $cross = 1 ] && tools+=(mv)
    [ -z "$loaded" ] || tools=(pass same same_nosha)
    local -A times=()
    local loads=() round tool i
    [ -z "$loaded" ] || load_start
    for ((round = 0; round < rounds; round++)); do
        local order=("${tools[@]}")
        if ((round % 2)); then
            order=()
            for ((i = ${#tools[@]} - 1; i >= 0; i--)); do order+=("${tools[i]}"); done
        fi
        for tool in "${order[@]}"; do
            rm -rf "$drive" "$to/program"
            cp -a "$template" "$drive"
            mkdir -p "$save"
            sync -f "$drive" && sync -f "$save"
            [ $cold = 1 ] && drop_caches
            "move_$tool" "$drive" "$save"
            [ -z "$(ls -A "$drive")" ] || die "$tool left files in $drive"
            local got
            got=$(contents "$save")
            [ "$got" = "$expect" ] || die "$tool saved $got (files bytes) of $expect"
            times[$tool]+="$elapsed "
        done
        loads+=("$(load1)")
    done
    [ -z "$loaded" ] || load_stop
    rm -rf "$drive" "$to/program"
    local load
    load=$(range "${loads[@]}")
    local peer
    for peer in same same_nosha floor cp_rm rsync mv; do
        [ -z "$loaded" ] || [ $peer = same ] || [ $peer = same_nosha ] || continue
        if [ -z "${times[$peer]:-}" ]; then
            note "$name" "$shown" "${label[$peer]}: not run, one file system (a rename moves no bytes)"
            continue
        fi
        local mp mo r lo hi raw
        read -r mp mo r lo hi raw <<<"$(stats "${times[pass]}" "${times[$peer]}")"
        local goal=${target[$peer]:-}
        [ -z "$loaded" ] || [ $peer != same ] || goal=$loaded_target
        result=""
        if [ -n "$goal" ]; then
            judge "$raw" "$goal"
            goal="<=$goal"
        else
            [ $peer = rsync ] || [ $peer = mv ] || goal=info
        fi
        line "$name" "$shown" "${label[$peer]}" "$mp" "$mo" "$r" "($lo-$hi)" "$goal" "$result" "$load"
        name="" shown=""
    done
}

# The diskette's own speed: the tree served at a floppy's 46 KB/s through the
# test file system, the pass against the same checks (judged) and the floor
# (shown), all moving it onto the disk.
slow_row() {
    local tree=$1 name=$2
    local shown="fuse 46KB/s->disk"
    if [ ! -x "$faultfs" ] || [ ! -e /dev/fuse ]; then
        note "$name" "$shown" "not run: no test file system or no /dev/fuse"; return
    fi
    local backing="$work/slow-backing" mnt="$work/slow-mnt" save="$work/disk/program/Сохраненное"
    local expect=${tree_contents[$tree]}
    mkdir -p "$mnt"
    mounts+=("$mnt")
    local -A times=()
    local loads=() round tool
    for ((round = 0; round < rounds; round++)); do
        local order=(pass same floor)
        ((round % 2)) && order=(floor same pass)
        for tool in "${order[@]}"; do
            rm -rf "$backing" "$work/disk/program"
            cp -a "$work/trees/$tree" "$backing"
            mkdir -p "$save"
            sync -f "$backing"
            "$faultfs" --read-rate=$((46 * 1024)) "$backing" "$mnt" &
            fuse_pid=$!
            for _ in $(seq 200); do mountpoint -q "$mnt" && break; sleep 0.05; done
            mountpoint -q "$mnt" || die "the test file system did not mount"
            "move_$tool" "$mnt" "$save"
            fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt"
            wait "$fuse_pid" || true
            fuse_pid=""
            [ -z "$(ls -A "$backing")" ] || die "$tool left files on the slow diskette"
            [ "$(contents "$save")" = "$expect" ] || die "$tool did not save the slow diskette whole"
            times[$tool]+="$elapsed "
        done
        loads+=("$(load1)")
    done
    rm -rf "$backing" "$work/disk/program"
    local mp mo r lo hi raw load
    load=$(range "${loads[@]}")
    read -r mp mo r lo hi raw <<<"$(stats "${times[pass]}" "${times[same]}")"
    judge "$raw" 1.01
    line "$name" "$shown" "${label[same]}" "$mp" "$mo" "$r" "($lo-$hi)" "<=1.01" "$result" "$load"
    read -r mp mo r lo hi raw <<<"$(stats "${times[pass]}" "${times[floor]}")"
    line "" "" "${label[floor]}" "$mp" "$mo" "$r" "($lo-$hi)" info "" "$load"
}

# A full diskette through the kernel's floppy driver, in a guest: the
# real-kernel suite's guest runs bench/guest-floppy.sh ROUNDS, which prints one
# line a round, "PASS_SECONDS PEER_SECONDS", the peer being cp -a + sync + rm
# + sync on an identical image in the same guest. A round reads two full
# diskettes at 46 KB/s (over a minute under emulation), so the row has
# GUEST_ROUNDS rounds, 3 unless set, not ROUNDS.
guest_row() {
    local guest_rounds=${GUEST_ROUNDS:-3}
    local name="1.44 MB in a guest" shown="fd0 46KB/s, ${guest_rounds}r"
    local hook="$root/bench/guest-floppy.sh"
    if [ ! -x "$hook" ]; then
        note "$name" "$shown" "not run: needs the real-kernel guest"; return
    fi
    local out pass="" peer="" rc=0 loads=("$(load1)")
    out=$(BUILD="$build" "$hook" "$guest_rounds" 2>"$work/guest.err") || rc=$?
    loads+=("$(load1)")
    if [ $rc = 3 ]; then
        note "$name" "$shown" "not run: $(tail -n1 "$work/guest.err")"; return
    fi
    [ $rc = 0 ] || die "$hook failed: $(cat "$work/guest.err")"
    while read -r p o; do
        pass+="$(awk -v s="$p" 'BEGIN { printf "%.0f", s * 1e6 }') "
        peer+="$(awk -v s="$o" 'BEGIN { printf "%.0f", s * 1e6 }') "
    done <<<"$out"
    local mp mo r lo hi raw
    read -r mp mo r lo hi raw <<<"$(stats "$pass" "$peer")"
    judge "$raw" 1.01
    line "$name" "$shown" "cp -a + rm" "$mp" "$mo" "$r" "($lo-$hi)" "<=1.01" "$result" "$(range "${loads[@]}")"
}

# The drive's own rows, in guests of the real-kernel suite: the program as
# app/main.cpp builds it over a full 1.44 MB diskette in the kernel's floppy
# drive fd0 and in a USB floppy drive (bench/guest-floppy.sh drives,
# bench/guest-drives-round.sh), as root, and at full speed also as a user
# through udisks2 and polkit ("user"). Counted by the guest's block layer,
# never timed: the sectors an idle poll reads once the pass has emptied the
# diskette in its drive (10 polls a second apart), and the sectors a pass
# reads against those in use (system sectors and the clusters in use, as
# minfo and fsck.fat count them on the host), at full speed and at 46 KB/s.
# At 46 KB/s each round also has the pass against the floor: a mount of its
# own, each file read once (bench/ostrivel_floor), the erase's writes, the
# unmount, on an identical diskette in the same guest, taking turns which
# goes first; and what each wrote (shown, not judged). GUEST_ROUNDS rounds,
# 3 unless set.
drives_row() {
    local guest_rounds=${GUEST_ROUNDS:-3}
    local hook="$root/bench/guest-floppy.sh"
    if [ ! -x "$hook" ]; then
        note "drive rows" "guests" "not run: needs the real-kernel guest"; return
    fi
    local out rc=0 loads=("$(load1)")
    out=$(BUILD="$build" "$hook" drives "$guest_rounds" 2>"$work/drives.err") || rc=$?
    loads+=("$(load1)")
    if [ $rc = 3 ]; then
        note "drive rows" "guests" "not run: $(tail -n1 "$work/drives.err")"; return
    fi
    [ $rc = 0 ] || die "$hook drives failed: $(cat "$work/drives.err")"
    local load in_use
    load=$(range "${loads[@]}")
    in_use=$(awk '$1 == "in_use" { print $2 }' <<<"$out")
    # value KIND TOOL DEVICE KEY: the values of KEY, one a round, blank-separated.
    value() {
        awk -v kind="$1" -v tool="$2" -v device="$3" -v key="$4" '
            $1 == kind && $2 == tool {
                ok = 0; v = ""
                for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "device" && kv[2] ~ device) ok = 1; if (kv[1] == key) v = kv[2] }
                if (ok && v != "") printf "%s ", v
            }' <<<"$out"
    }
    # median of blank-separated numbers.
    median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
    local bus device kind name
    # shown KIND BUS: how a row's guest ran.
    shown() { printf '%s %s' "$2" "$(case $1 in full) echo 'full speed' ;; user) echo 'full, user' ;; *) echo 46KB/s ;; esac)"; }
    name="idle, emptied diskette"
    for kind in full user rate; do
        for bus in fd0 USB; do
            device=$([ $bus = fd0 ] && echo '^fd0$' || echo '^sd')
            local reads polls per
            reads=$(median "$(value "$kind" pass "$device" idle_read)")
            polls=$(median "$(value "$kind" pass "$device" idle_polls)")
            per=$(awk -v r="$reads" -v n="$polls" 'BEGIN { printf "%.1f", r / n }')
            judge "$per" 0
            line "$name" "$(shown $kind $bus), 1s" "sectors a poll" "$per" "" "" "($polls polls)" "<=0" "$result" "$load"
            name=""
        done
    done
    name="pass sectors read"
    for kind in full user rate; do
        for bus in fd0 USB; do
            device=$([ $bus = fd0 ] && echo '^fd0$' || echo '^sd')
            local count ratio lo hi
            count=$(median "$(value "$kind" pass "$device" pass_read)")
            ratio=$(awk -v r="$count" -v u="$in_use" 'BEGIN { printf "%.3f", r / u }')
            read -r lo hi <<<"$(range $(value "$kind" pass "$device" pass_read) | tr - ' ')"
            judge "$ratio" 1.02
            line "$name" "$(shown $kind $bus)" "sectors in use" "$count" "$in_use" "$ratio" "($lo-$hi)" "<=1.02" "$result" "$load"
            name=""
        done
    done
    name="pass at 46KB/s"
    for bus in fd0 USB; do
        device=$([ $bus = fd0 ] && echo '^fd' || echo '^sd')
        local pass floor mp mo r lo hi raw
        pass=$(value rate pass "$device" pass_seconds | awk '{ for (i = 1; i <= NF; i++) printf "%.0f ", $i * 1e6 }')
        floor=$(value rate floor "$device" floor_seconds | awk '{ for (i = 1; i <= NF; i++) printf "%.0f ", $i * 1e6 }')
        read -r mp mo r lo hi raw <<<"$(stats "$pass" "$floor")"
        judge "$raw" 1.02
        line "$name" "$bus, ${guest_rounds}r" "${label[floor]}" "$mp" "$mo" "$r" "($lo-$hi)" "<=1.02" "$result" "$load"
        name=""
    done
    name="sectors written"
    for bus in fd0 USB; do
        device=$([ $bus = fd0 ] && echo '^fd' || echo '^sd')
        local written floor_written
        written=$(median "$(value rate pass "$device" pass_written)")
        floor_written=$(median "$(value rate floor "$device" floor_written)")
        line "$name" "$bus 46KB/s" "${label[floor]}" "$written" "$floor_written" \
            "$(awk -v a="$written" -v b="$floor_written" 'BEGIN { printf "%.3f", a / b }')" "" info "" "$load"
        name=""
    done
}

# Idle as a user meets it: the program on a virtual display, polling an
# empty drive. Its share of a core comes from its own processor time over a
# whole number of polls; the system calls are counted by strace, attached
# to all of its threads for another whole number of polls.
xvfb_display=""
idle_row() {
    local interval=$1 cpu_polls=$2 call_polls=$3
    local name="idle, empty drive" shown="poll ${interval}s"
    if [ -z "$xvfb_display" ]; then
        command -v Xvfb >/dev/null || { note "$name" "$shown" "not run: Xvfb is missing"; return; }
        : >"$work/display"
        Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
        xvfb_pid=$!
        for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
        [ -s "$work/display" ] || die "Xvfb did not start: $(cat "$work/xvfb.log")"
        xvfb_display=:$(head -n1 "$work/display")
    fi
    # With no floppy device on the machine the drive finder gives "A:" as
    # the folder /media/floppy0; the drive is there and empty when that
    # folder exists with nothing mounted on it.
    local devices=(/sys/block/fd*) drive_kind="floppy device"
    if [ ${#devices[@]} = 0 ]; then
        drive_kind="no floppy device: A: is /media/floppy0"
        if [ ! -e /media/floppy0 ]; then mkdir -p /media/floppy0 && made_floppy_folder=/media/floppy0; fi
    fi
    local input="$work/idle.in" output="$work/idle.out"
    rm -f "$input" && mkfifo "$input" && : >"$output"
    DISPLAY=$xvfb_display "$pass_bench" idle "$interval" "$cpu_polls" <"$input" >"$output" 2>"$work/idle.log" &
    idle_pid=$!
    local keep
    exec {keep}>"$input" # its standard input stays open until the count is done
    while ! grep -q '^measured' "$output"; do
        kill -0 "$idle_pid" 2>/dev/null || die "the idle program ended early: $(cat "$work/idle.log")"
        sleep 0.1
    done
    strace -c -f -p "$idle_pid" -o "$work/strace.txt" 2>/dev/null &
    tracer_pid=$!
    sleep 0.2 # attached
    local w0=$EPOCHREALTIME
    sleep $((interval * call_polls))
    local w1=$EPOCHREALTIME
    kill -INT "$tracer_pid"
    wait "$tracer_pid" || true
    tracer_pid=""
    exec {keep}>&-
    wait "$idle_pid" || true
    idle_pid=""
    grep -q '^end' "$output" || die "the idle program did not end cleanly: $(cat "$work/idle.log")"
    local status cpu polls counted calls
    status=$(sed -n 's/^status //p' "$output")
    cpu=$(awk '$1 == "cpu_percent" { print $2 }' "$output")
    polls=$(awk '$1 == "polls" { print $2 }' "$output")
    counted=$(awk -v a="$w0" -v b="$w1" '$1 == "poll" && $2 > a && $2 < b { n++ } END { print n + 0 }' "$output")
    calls=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
    [ -n "$calls" ] && [ "$counted" -gt 0 ] || die "strace counted nothing"
    local per_poll raw
    raw=$(awk -v c="$calls" -v n="$counted" 'BEGIN { printf "%.3f", c / n }')
    per_poll=$(awk -v r="$raw" 'BEGIN { printf "%.0f", r }')
    note "$name" "$shown" "$drive_kind, status \"$status\", load $(load1)"
    result=""
    [ "$interval" != 1 ] || judge "$cpu" 0.1
    line "" "" "% of a core" "$cpu" "" "" "($polls polls)" "$([ "$interval" = 1 ] && echo '<=0.1')" "$result" ""
    judge "$raw" 60
    line "" "" "calls per poll" "$per_poll" "" "" "($counted polls)" "<=60" "$result" ""
}

# Many diskettes: the peak resident memory after the last pass against the
# tenth.
memory_row() {
    local count=$1
    local template="$work/many-template" program="$work/disk/many-program"
    mkdir -p "$template/ПАПКА" "$program"
    printf 'письмо\n' >"$template/a.txt"
    head -c 20000 /dev/urandom >"$template/ПАПКА/b.bin"
    local out p10 pn
    out=$("$pass_bench" many "$count" "$template" "$program") || die "the passes in a row failed"
    p10=$(awk '/^peak_after_10_kib/ { print $2 }' <<<"$out")
    pn=$(awk '/^peak_after_last_kib/ { print $2 }' <<<"$out")
    local grown=$((pn - p10))
    judge "$grown" 1024
    line "$count passes" "in a row" "peak KiB growth" "$p10" "$pn" "$grown" "(10th, last)" "<=1024" "$result" "$(load1)"
    rm -rf "$template" "$program"
}

declare -A tree_label=(
    [floppy]="1.44MB, 41 files"
    [top1000]="1000 top-level files"
    [top10000]="10000 top-level files"
    [mixed200]="200MB, 2000 files"
    [slow]="184KB, 5 files"
    [slow-small]="46KB, 5 files"
)
declare -A tree_contents=()
make_tree() {
    "$bench" gen "$1" "$work/trees/$1" >/dev/null
    tree_contents[$1]=$(contents "$work/trees/$1")
}

echo "Ostrivel benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
echo "$(nproc) cores, kernel $(uname -r), $rounds rounds a row$([ $quick = 1 ] && echo ', quick')$([ $idle_only = 1 ] && echo ', idle rows only')"
[ -z "${PASS_BENCH:-}" ] || echo "the pass from $pass_bench"
echo "times in seconds (medians); ratio = pass / other, median of the rounds (lowest-highest); load = 1-min load average"
line tree placement other "pass" "other" ratio "(min-max)" target result load

if [ $idle_only = 1 ]; then
    idle_row 1 30 10
    idle_row 15 4 2
elif [ -n "${ROWS:-}" ]; then
    for chosen in $ROWS; do
        if [ "$chosen" = drives ] || [ "$chosen" = guest ]; then
            "${chosen}_row"
            continue
        fi
        IFS=: read -r tree placement loaded <<<"$chosen"
        [ -n "${tree_label[$tree]:-}" ] || die "no tree $tree"
        [ -n "${tree_contents[$tree]:-}" ] || make_tree "$tree"
        row "$tree" "$placement" "$loaded"
    done
elif [ $quick = 1 ]; then
    make_tree floppy
    make_tree top1000
    make_tree slow-small
    row floppy tmpfs-tmpfs
    row top1000 tmpfs-disk
    slow_row slow-small "${tree_label[slow-small]}"
    idle_row 1 10 5
    memory_row 1000
else
    for tree in floppy top1000 top10000 mixed200 slow; do make_tree "$tree"; done
    for tree in floppy top1000 top10000 mixed200; do
        for placement in tmpfs-tmpfs disk-disk tmpfs-disk cold; do row "$tree" "$placement"; done
    done
    row floppy tmpfs-disk loaded
    row top1000 tmpfs-disk loaded
    slow_row slow "${tree_label[slow]}"
    guest_row
    drives_row
    idle_row 1 30 10
    idle_row 15 4 2
    memory_row 1000
fi
echo "took $((SECONDS - started)) s"
echo "$passed passed, $failed failed"
