#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# No function of the program is over 60 lines. The program's files keep
# .clang-format's layout, where a function's body opens with a brace on a
# line of its own (one a class or struct opens likewise is told apart by
# the line before it) and closes with one at the same indentation; a
# function's length is its lines from that opening to that closing brace.
# Usage: tests/function_length.sh SOURCE_DIR [LIMIT]
set -euo pipefail
source=$1
limit=${2:-60}
cd "$source"
files=$(find app window transfer platform -name '*.cpp' -o -name '*.h' | sort)
# shellcheck disable=SC2086
awk -v limit="$limit" '
    FNR == 1 {
        if (inside)
            unclosed = unclosed " " last
        inside = 0
        before = ""
        last = FILENAME
    }
    {
        if (!inside && $0 ~ /^[ \t]*\{[ \t]*$/ && before !~ /^[ \t]*(template[ \t]*<.*>[ \t]*)?(class|struct|union)([ \t]|$)/) {
            inside = 1
            indent = $0
            sub(/\{.*/, "", indent)
            start = FNR
            head = before
        } else if (inside && $0 == indent "}") {
            inside = 0
            length_ = FNR - start + 1
            count++
            if (length_ > limit) {
                sub(/^[ \t]+/, "", head)
                printf "%s:%d: %d lines: %s\n", FILENAME, start, length_, head
                failed = 1
            }
        }
        if ($0 !~ /^[ \t]*$/)
            before = $0
    }
    END {
        if (inside)
            unclosed = unclosed " " last
        if (unclosed != "") {
            print "a function opened and never closed at its own indentation in:" unclosed
            exit 1
        }
        if (count == 0) {
            print "no function found: the layout is not the one this script reads"
            exit 1
        }
        if (!failed)
            printf "%d functions, none over %d lines\n", count, limit
        exit failed
    }
' $files
