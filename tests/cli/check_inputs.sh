#!/usr/bin/env bash
# Runs a program folder's input generators (make_*.sh) into an empty folder and compares: every
# file they write must equal the checked-in one, and every binary file (one holding a NUL byte)
# under the cases' in/ must come from a generator. Output goldens (out/) come from the program
# itself: QEL_UPDATE_GOLDENS, see run_case.sh.
# Usage: check_inputs.sh PROGRAM_DIR WORK_DIR
set -u
export LC_ALL=C
program_dir=$(cd "${1:?usage: check_inputs.sh PROGRAM_DIR WORK_DIR}" && pwd)
work=${2:?usage: check_inputs.sh PROGRAM_DIR WORK_DIR}
ok=1

chmod -R u+rwx "$work" 2>/dev/null
rm -rf "$work"
mkdir -p "$work" || exit 2

for gen in "$program_dir"/make_*.sh; do
    [ -f "$gen" ] || continue
    bash "$gen" "$work" || { echo "FAIL: ${gen##*/} failed" >&2; ok=0; }
done

made=$(cd "$work" && find . -type f | sort)
while IFS= read -r f; do
    [ -n "$f" ] || continue
    if ! cmp -s "$work/$f" "$program_dir/$f"; then
        echo "FAIL: ${f#./} differs from what the generator writes" >&2
        ok=0
    fi
done <<<"$made"

while IFS= read -r f; do
    # shellcheck disable=SC2094 # both only read it
    if ! tr -d '\000' <"$program_dir/$f" | cmp -s - "$program_dir/$f" &&
        ! grep -qxF "$f" <<<"$made"; then
        echo "FAIL: ${f#./} is binary but no make_*.sh beside the cases writes it" >&2
        ok=0
    fi
done < <(cd "$program_dir" && find . -path './*/in/*' -type f | sort)

[ $ok = 1 ] && echo "$(grep -c . <<<"$made") inputs as their generators write them"
[ $ok = 1 ]
