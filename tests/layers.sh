#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Calls go one way, app -> window -> transfer -> platform, and only the
# program reaches platform/linux: each layer's target is compiled with
# include folders that reach the headers of its own folder and of the
# layers below it, and none of a layer above it. The compiler is asked
# (__has_include), with each target's include folders as CMake gives them,
# about every header of every layer. And every include in the layers' own
# files names its header by its path from the top ("platform/Failure.h"),
# the only way those folders are searched: a path from the including file's
# folder ("../window/Form_Main.h") would get past them.
# Usage: tests/layers.sh COMPILER SOURCE_DIR FOLDER
# (FOLDER holds TARGET.include for each target: its include folders, one a line.)
set -euo pipefail
shopt -s nullglob
compiler=$1
source=$2
folder=$3

# Each layer: its target, its folder, and the folders whose headers it reaches.
layers=(
    "ostrivel_platform platform : platform"
    "ostrivel_platform_linux platform/linux : platform platform/linux"
    "ostrivel_transfer transfer : platform transfer"
    "ostrivel_window window : platform transfer window"
    "ostrivel app : platform platform/linux transfer window app"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for layer in "${layers[@]}"; do
    read -r target own _ <<<"${layer%%:*}"
    reaches=" ${layer#*: } "
    includes=()
    while IFS= read -r dir; do
        [ -n "$dir" ] && includes+=("-I$dir")
    done <"$folder/$target.include"
    probe=$work/$target.cpp
    : >"$probe"
    for layerOf in "${layers[@]}"; do
        read -r _ other _ <<<"${layerOf%%:*}"
        for header in "$source/$other"/*.h; do
            name=$other/$(basename "$header")
            if [[ $reaches == *" $other "* ]]; then
                printf '#if !__has_include("%s")\n#error "%s does not reach %s"\n#endif\n' \
                    "$name" "$target" "$name" >>"$probe"
            else
                printf '#if __has_include("%s")\n#error "%s reaches %s, which it may not include"\n#endif\n' \
                    "$name" "$target" "$name" >>"$probe"
            fi
        done
    done
    if (cd "$work" && "$compiler" -std=c++20 -fsyntax-only "${includes[@]}" "$probe") 2>"$work/said"; then
        echo "$target ($own/): reaches the $(grep -c '^#if !' "$probe") headers it may include," \
            "none of the $(grep -c '^#if __' "$probe") others"
    else
        grep -o '#error .*' "$work/said" || cat "$work/said"
        failed=1
    fi

    # Includes by a path from the top only.
    (cd "$source" && grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$own"/*.cpp "$own"/*.h) \
        >"$work/includes" || true
    while IFS= read -r line; do
        path=${line#*\"}
        path=${path%%\"*}
        if [[ ! $path =~ ^(platform|transfer|window|app)/ || $path == *..* ]]; then
            echo "$line: not a path from the top"
            failed=1
        fi
    done <"$work/includes"
done
exit "$failed"
