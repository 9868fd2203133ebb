#!/usr/bin/env bash
# Gathers the Windows build for handing out: DIST/windows/ holds both programs, the reader
# library for engines (include/qel/reader.h, lib/libqel.a, built by MinGW-w64), the README and
# the man pages as text (CRLF line ends, for Notepad), and DIST/qeltools-windows.zip holds that
# folder as qeltools-windows/.
# Usage: scripts/windows-dist.sh BUILD_DIR DIST_DIR
set -eu
build=${1:?usage: windows-dist.sh BUILD_DIR DIST_DIR}
dist=${2:?usage: windows-dist.sh BUILD_DIR DIST_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$dist/windows

crlf() { sed 's/\r*$/\r/'; }

rm -rf "$out" "$dist/qeltools-windows.zip"
mkdir -p "$out"
for program in qelpack sndsquash; do
    # The very programs the tests ran.
    cp "$build/$program/$program.exe" "$out/"
    # man renders for a terminal; the overstrikes for bold and underline go.
    MANWIDTH=78 man -l -E ascii "$root/man/$program.1" 2>/dev/null | sed 's/.\x08//g' | crlf \
        >"$out/$program.txt"
    [ -s "$out/$program.txt" ] || { echo "windows-dist: cannot render man/$program.1" >&2; exit 1; }
done
MANWIDTH=78 man -l -E ascii "$root/man/qel.3" 2>/dev/null | sed 's/.\x08//g' | crlf >"$out/qel.txt"
[ -s "$out/qel.txt" ] || { echo "windows-dist: cannot render man/qel.3" >&2; exit 1; }
mkdir -p "$out/include/qel" "$out/lib" "$out/examples"
cp "$root/reader/qel/reader.h" "$out/include/qel/"
cp "$build/reader/libqel.a" "$out/lib/"
cp "$root/examples/qelcat.c" "$out/examples/"
crlf <"$root/README.md" >"$out/README.txt"

# Fixed times and no extra fields, so that the same build gives the same zip.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r "$out" "$stage/qeltools-windows"
find "$stage" -exec touch -d '2000-01-01 00:00:00' {} +
zip_path=$(cd "$dist" && pwd)/qeltools-windows.zip
(cd "$stage" && find qeltools-windows | LC_ALL=C sort | zip -X -q -@ "$zip_path")
echo "windows programs: $out, zipped as $dist/qeltools-windows.zip"
