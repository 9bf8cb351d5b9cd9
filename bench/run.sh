#!/usr/bin/env bash
# Measures what a diskette pass costs against what a user would otherwise
# run, and prints one table. Usage: ./bench/run.sh [runs]   (default 5)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
build="$root/build-bench"

"$root/scripts/setup.sh" "$build" -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
bench="$build/bench/ostrivel_bench"
faultfs="$build/tests/faultfs/ostrivel_faultfs"

work=$(mktemp -d /var/tmp/ostrivel-bench.XXXXXX)
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work}
mounted=""
cleanup() {
    if [ -n "$mounted" ]; then fusermount3 -u "$mounted" 2>/dev/null || umount "$mounted" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.4f", ns / 1e9 }'; }

rows=()
row() { rows+=("$(printf '%-44s %10s %10s %8s %8s  %s' "$@")"); }

# Lays the tree out afresh as the diskette and empties the save folder.
prepare() {
    rm -rf "$work/drive" "$work/program"
    cp -a "$1" "$work/drive"
    mkdir -p "$work/program/Сохраненное"
    sync
}

# The pass's own time, from the poll tick to its end: the window is already
# running when a diskette goes in, so the program's start is not counted.
pass_time() {
    local out
    out=$("$bench" pass "$1" "$work/program") || { echo "the pass did not clear the diskette: $out" >&2; exit 1; }
    awk '/^seconds/ { printf "%.0f", $2 * 1e9 }' <<<"$out"
}
run_pass() { pass_time "$work/drive"; }
run_cp_rm() {
    cp -a "$work/drive/." "$work/program/Сохраненное/"
    sync -f "$work/program/Сохраненное"
    find "$work/drive" -mindepth 1 -delete
    sync -f "$work/drive"
}
run_rsync() {
    rsync -a --remove-source-files "$work/drive/" "$work/program/Сохраненное/"
    sync -f "$work/program/Сохраненное"
}

compare() {
    local name=$1 tree=$2
    local pass=() cp_rm=() rs=()
    for ((i = 0; i < runs; i++)); do
        # Alternate the order, so that no tool always runs on a warmer machine.
        local order=(pass cp_rm rsync)
        ((i % 2)) && order=(rsync cp_rm pass)
        for tool in "${order[@]}"; do
            prepare "$tree"
            local t0 t1
            t0=$(now)
            case $tool in
            pass) pass+=("$(run_pass)") ;;
            cp_rm) run_cp_rm ;;
            rsync) run_rsync ;;
            esac
            t1=$(now)
            case $tool in
            cp_rm) cp_rm+=($((t1 - t0))) ;;
            rsync) rs+=($((t1 - t0))) ;;
            esac
        done
    done
    local mp mc mr
    mp=$(printf '%s\n' "${pass[@]}" | median)
    mc=$(printf '%s\n' "${cp_rm[@]}" | median)
    mr=$(printf '%s\n' "${rs[@]}" | median)
    local rc rr
    rc=$(awk -v a="$mp" -v b="$mc" 'BEGIN { printf "%.2f", a / b }')
    rr=$(awk -v a="$mp" -v b="$mr" 'BEGIN { printf "%.2f", a / b }')
    local okc okr
    okc=$(awk -v r="$rc" 'BEGIN { print (r <= 1.10) ? "met" : "MISSED" }')
    okr=$(awk -v a="$mp" -v b="$mr" 'BEGIN { print (a < b) ? "met" : "MISSED" }')
    row "$name: pass / (cp -a + rm)" "$(seconds "$mp")" "$(seconds "$mc")" "$rc" "<=1.10" "$okc"
    row "$name: pass / rsync --remove-source-files" "$(seconds "$mp")" "$(seconds "$mr")" "$rr" "<1.00" "$okr"
}

"$bench" gen-floppy "$work/floppy" >/dev/null
"$bench" gen-large "$work/large" >/dev/null
command -v rsync >/dev/null || { echo "rsync is missing" >&2; exit 1; }

compare "1.44 MB diskette, 220 files" "$work/floppy"
compare "200 MB, 2000 files" "$work/large"

# Against the diskette's own speed: the tree served at ten times a floppy's
# 46 KB/s through the test file system; the floor is reading every byte once.
if [ -x "$faultfs" ] && [ -e /dev/fuse ]; then
    rate=$((46 * 1024 * 10))
    slow_pass=() slow_cat=()
    for ((i = 0; i < 3; i++)); do
        for tool in cat pass; do
            rm -rf "$work/backing" "$work/program" && cp -a "$work/floppy" "$work/backing"
            mkdir -p "$work/program/Сохраненное" "$work/mnt"
            "$faultfs" --read-rate="$rate" "$work/backing" "$work/mnt" &
            for _ in $(seq 100); do mountpoint -q "$work/mnt" && break; sleep 0.05; done
            mounted="$work/mnt"
            if [ $tool = cat ]; then
                t0=$(now)
                find "$work/mnt" -type f -exec cat {} + >/dev/null
                t1=$(now)
            else
                t0=0
                t1=$(pass_time "$work/mnt")
            fi
            fusermount3 -u "$work/mnt" 2>/dev/null || umount "$work/mnt"
            mounted=""
            wait || true
            if [ $tool = cat ]; then slow_cat+=($((t1 - t0))); else slow_pass+=($((t1 - t0))); fi
        done
    done
    mp=$(printf '%s\n' "${slow_pass[@]}" | median)
    mc=$(printf '%s\n' "${slow_cat[@]}" | median)
    r=$(awk -v a="$mp" -v b="$mc" 'BEGIN { printf "%.3f", a / b }')
    ok=$(awk -v r="$r" 'BEGIN { print (r <= 1.05) ? "met" : "MISSED" }')
    row "diskette at 460 KB/s: pass / cat every file" "$(seconds "$mp")" "$(seconds "$mc")" "$r" "<=1.05" "$ok"
else
    rows+=("diskette at floppy speed: skipped (no test file system or no /dev/fuse)")
fi

# Idle polling: once a second for 60 s.
for mode in missing absent empty; do
    out=$("$bench" idle "$mode" "${OSTRIVEL_IDLE_SECONDS:-60}")
    cpu=$(awk '/^cpu_percent/ { print $2 }' <<<"$out")
    rs=$(awk '/^rss_start_kib/ { print $2 }' <<<"$out")
    re=$(awk '/^rss_end_kib/ { print $2 }' <<<"$out")
    ok=$(awk -v c="$cpu" -v a="$rs" -v b="$re" 'BEGIN { print (c <= 1.0 && b - a <= 256) ? "met" : "MISSED" }')
    row "idle, $mode: % of a core; RSS KiB start/end" "$cpu" "$rs/$re" "" "<=1 %" "$ok"
done

# Many diskettes: peak resident memory after the last pass against the tenth.
mkdir -p "$work/small/ПАПКА" "$work/program"
printf 'письмо\n' >"$work/small/a.txt"
head -c 20000 /dev/urandom >"$work/small/ПАПКА/b.bin"
out=$("$bench" many 1000 "$work/small" "$work/program")
p10=$(awk '/^peak_after_10_kib/ { print $2 }' <<<"$out")
pn=$(awk '/^peak_after_last_kib/ { print $2 }' <<<"$out")
ok=$(awk -v a="$p10" -v b="$pn" 'BEGIN { print (b - a <= 1024) ? "met" : "MISSED" }')
row "1000 passes: peak RSS KiB after 10th / last" "$p10" "$pn" "$((pn - p10))" "<=1024" "$ok"

printf '%-44s %10s %10s %8s %8s  %s\n' "measure" "ostrivel" "other" "ratio" "target" "result"
printf '%s\n' "${rows[@]}"
