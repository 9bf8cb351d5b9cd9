#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The tree library (platform/linux's FileTree.h and Tree* files) knows no
# drives: it includes none of its folder's other headers. Of the rest of the
# folder only DriveFileSystem includes it, and the library's own headers
# besides FileTree.h are its files' alone, anywhere in the tree.
# Usage: tests/tree_apart.sh SOURCE_DIR
set -euo pipefail
shopt -s nullglob
cd "$1"
own='FileTree|TreeDescriptors|TreeWalk|TreeDigest'
failed=0
includes() { grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"platform/linux/' "$@" || true; }

tree=(platform/linux/FileTree.h platform/linux/Tree*.h platform/linux/Tree*.cpp)
if ((${#tree[@]} < 3)); then
    echo "no tree library under platform/linux"
    exit 1
fi
while IFS= read -r line; do
    [[ $line =~ \"platform/linux/($own)\.h\" ]] && continue
    echo "$line: the tree library includes a drive's header"
    failed=1
done < <(includes "${tree[@]}")

mapfile -t rest < <(find app window transfer platform bench tests -name '*.cpp' -o -name '*.h' |
    grep -Ev '^platform/linux/(FileTree\.h|Tree[^/]*)$' | sort)
while IFS= read -r line; do
    file=${line%%:*}
    if [[ $line =~ \"platform/linux/(TreeDescriptors|TreeWalk|TreeDigest)\.h\" ]]; then
        echo "$line: a header of the tree library's files alone"
        failed=1
    elif [[ $line =~ \"platform/linux/FileTree\.h\" && $file == platform/linux/* &&
        $file != platform/linux/DriveFileSystem.* ]]; then
        echo "$line: only DriveFileSystem of platform/linux uses the tree library"
        failed=1
    fi
done < <(includes "${rest[@]}")
((failed == 0)) && echo "the tree library: ${#tree[@]} files, apart from the drives"
exit "$failed"
