#!/usr/bin/env bash
# examples/qelcat.c as built here prints files from an image this build's qelpack packed: the
# Windows build's check that the library maps, indexes and finds in a C program.
# Usage: tests/qelcat_test.sh QELPACK QELCAT SOURCE_DIR WORK_DIR
set -euo pipefail
qelpack=$1 qelcat=$2 src=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && "$qelpack" "$src/examples/assets" >/dev/null)
"$qelcat" "$work/root.bin" /title.txt >"$work/out"
cmp "$work/out" "$src/examples/assets/title.txt"
"$qelcat" "$work/root.bin" SND/BGM01.CFG >"$work/out"
cmp "$work/out" "$src/examples/assets/snd/bgm01.cfg"
if "$qelcat" "$work/root.bin" /missing 2>/dev/null; then
    echo "qelcat_test: a missing path did not fail" >&2
    exit 1
fi
echo "qelcat: ok"
