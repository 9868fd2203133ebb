#!/usr/bin/env bash
# Gathers the Windows build for handing out: DIST/windows/ holds both programs, the reader
# library for engines (include/qel/reader.h, lib/libqel.a, built by MinGW-w64), the README and
# the man pages as text (CRLF line ends, for Notepad), and DIST/qeltools-windows.zip holds that
# folder as qeltools-windows/.
# sndsquash.exe has libsoxr (LGPL 2.1) linked in; libsoxr/ beside it holds what the licence
# asks for then: its text, the library's source as built (SOXR_DIR, scripts/mingw-soxr.sh's
# work folder) and sndsquash's own object files, to link again with a changed library.
# Usage: scripts/windows-dist.sh BUILD_DIR DIST_DIR SOXR_DIR
set -eu
build=${1:?usage: windows-dist.sh BUILD_DIR DIST_DIR SOXR_DIR}
dist=${2:?usage: windows-dist.sh BUILD_DIR DIST_DIR SOXR_DIR}
soxr=${3:?usage: windows-dist.sh BUILD_DIR DIST_DIR SOXR_DIR}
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

lib=$out/libsoxr
mkdir -p "$lib/source" "$lib/relink"
crlf <"$soxr/src/COPYING.LGPL" >"$lib/COPYING.LGPL.txt"
crlf <"$soxr/src/LICENCE" >"$lib/LICENCE.txt"
# Its DFT's own notice, which binary copies carry too.
awk '{ print } /^\*\/$/ { exit }' "$soxr/src/src/pffft.c" | crlf >"$lib/pffft-notice.txt"
cp "$soxr"/get/libsoxr_* "$root/scripts/mingw-soxr.sh" "$root/cmake/mingw-w64.cmake" "$lib/source/"
cp "$build/sndsquash/libpcm_core.a" "$build/sndsquash/CMakeFiles/sndsquash.dir/main.cpp.obj" \
    "$lib/relink/"
crlf >"$lib/README.txt" <<'TEXT'
sndsquash.exe contains libsoxr, the SoX Resampler Library (Copyright (c) 2007-18
robs@users.sourceforge.net), under the GNU Lesser General Public License 2.1
(COPYING.LGPL.txt, LICENCE.txt). Its FFT carries the notice in pffft-notice.txt.

source/  libsoxr's source as Debian publishes it (the .dsc, the original tarball and
         Debian's changes), and the script and CMake toolchain file that built it
         with MinGW-w64 as a static library (libsoxr.a).
relink/  sndsquash's own object files. To run sndsquash with a changed libsoxr,
         build that as libsoxr.a and link again:
           x86_64-w64-mingw32-g++-posix -static -static-libgcc -static-libstdc++ \
             main.cpp.obj libpcm_core.a libsoxr.a -o sndsquash.exe
TEXT

# Fixed times and no extra fields, so that the same build gives the same zip.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r "$out" "$stage/qeltools-windows"
find "$stage" -exec touch -d '2000-01-01 00:00:00' {} +
zip_path=$(cd "$dist" && pwd)/qeltools-windows.zip
(cd "$stage" && find qeltools-windows | LC_ALL=C sort | zip -X -q -@ "$zip_path")
echo "windows programs: $out, zipped as $dist/qeltools-windows.zip"
