#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What ARCHITECTURE.md names in backticks is there: each path with a "/"
# (a folder, a file, or a file's name without its .h or .cpp), each file's
# name anywhere in the tree, and each name of the code (a type, function,
# member, constant or option; "A::b" and "a.b" with all their parts in one
# file) as a word in the sources. A file renamed, a function gone or a class split
# leaves the map naming what is not there.
# Usage: tests/architecture_names.sh SOURCE_DIR
set -euo pipefail
cd "$1"
sources=(app window transfer platform tests bench cmake data scripts CMakeLists.txt test.sh)
# Words the map uses of the naming style, not names in the code.
style=" UpperCamelCase lowerCamelCase kLikeThis "
failed=0
checked=0
while IFS= read -r name; do
    case $name in
    \"* | /* | \$* | .* | build*/) continue ;; # include examples, host paths, hidden names, build folders
    esac
    if [[ $name == */* ]]; then
        [[ $name =~ ^[A-Za-z0-9_./…-]+$ ]] || continue # a line's form, not a path
        path=${name#./}
        path=${path%…}
        checked=$((checked + 1))
        if [ ! -e "$path" ] && [ ! -e "$path.h" ] && [ ! -e "$path.cpp" ]; then
            echo "ARCHITECTURE.md names $name, which is not in the tree"
            failed=1
        fi
        continue
    fi
    if [[ $name =~ ^-D([A-Z_]+)= ]]; then
        name=${BASH_REMATCH[1]}
    elif [[ $name =~ ^([A-Za-z_][A-Za-z0-9_:.]*)\(.*\)$ ]]; then
        name=${BASH_REMATCH[1]}
    fi
    [[ $name =~ ^[A-Za-z_][A-Za-z0-9_:.]*$ ]] || continue
    [[ $style == *" $name "* ]] && continue
    checked=$((checked + 1))
    if [[ $name =~ \.(h|cpp|sh|cmake|txt|py)$ ]]; then
        if [ -z "$(find "${sources[@]}" -name "$name" -print -quit)" ]; then
            echo "ARCHITECTURE.md names the file $name, which is not in the tree"
            failed=1
        fi
        continue
    fi
    # "A::b" and "a.b": one file has every part of it as a word.
    words=${name//::/ }
    words=${words//./ }
    read -ra words <<<"$words"
    mapfile -t files < <(grep -rlw --include='*.cpp' --include='*.h' --include='*.sh' --include='*.txt' \
        --include='*.cmake' -- "${words[0]}" "${sources[@]}")
    for word in "${words[@]:1}"; do
        ((${#files[@]})) || break
        mapfile -t files < <(grep -lw -- "$word" "${files[@]}")
    done
    if ((${#files[@]} == 0)); then
        echo "ARCHITECTURE.md names $name, which no file of the sources names"
        failed=1
    fi
done < <(grep -o '`[^`]*`' ARCHITECTURE.md | tr -d '`' | sort -u)
if ((failed == 0)); then
    echo "ARCHITECTURE.md: all $checked names it gives in backticks are there"
fi
exit "$failed"
