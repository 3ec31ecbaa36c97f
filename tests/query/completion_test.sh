#!/usr/bin/env bash
# The bash completion: options, format names, and file names after FROM '
# inside a query, however readline split the words.
set -euo pipefail
source "$1"
cd "$(mktemp -d)"
trap 'rm -rf "$PWD"' EXIT
touch data.csv dates.csv other.txt
mkdir dir
failures=0
# complete LINE EXPECTED...: the words are split on blanks, the last one is current
complete_line() {
    local line=$1
    shift
    read -r -a COMP_WORDS <<<"$line"
    if [[ $line == *" " ]]; then COMP_WORDS+=(""); fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _sqxsum
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    local want
    want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    if [ "$got" != "$want" ]; then
        echo "FAIL: [$line] gave [$got], expected [$want]"
        failures=$((failures + 1))
    fi
}
complete_line "sqxsum --fo" --format
complete_line "sqxsum --format " table line csv json
complete_line "sqxsum --format c" csv
complete_line "sqxsum \"SELECT count(*) FROM 'da" "'data.csv" "'dates.csv"
complete_line "sqxsum \"SELECT x from 'd" "'data.csv" "'dates.csv" "'dir/"
complete_line "sqxsum --output o" other.txt
complete_line "sqxsum \"SELECT x FROM 'a.csv' WHERE x" 
complete_line "sqxsum --describe da" data.csv dates.csv
complete_line "sqxsum --de" --delimiter --describe
complete_line "sqxsum --missing "
complete_line "sqxsum --delimiter " "','" "'\\t'" "';'" "'|'"
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "completion: all cases passed"
