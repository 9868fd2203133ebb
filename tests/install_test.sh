#!/usr/bin/env bash
# The reader library as an engine gets it: installed into a fresh prefix, then examples/qelcat.c
# built against it with find_package and with pkg-config, and against the checkout with
# add_subdirectory; each build prints a file from an image qelpack packed. A shared build of
# the library alone installs and links the same way, and exports the API and nothing else.
# Usage: tests/install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR QELPACK C_COMPILER
set -euo pipefail
build=$1 src=$2 work=$3 qelpack=$4 cc=$5
rm -rf "$work"
mkdir -p "$work/image"
prefix=$work/prefix
fail() {
    echo "install_test: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in include/qel/reader.h lib/libqel.a lib/cmake/qel/qelConfig.cmake \
    lib/cmake/qel/qelConfigVersion.cmake lib/cmake/qel/qelTargets.cmake lib/pkgconfig/qel.pc \
    share/man/man3/qel.3; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done

(cd "$work/image" && "$qelpack" "$src/examples/assets" >/dev/null) || fail "qelpack failed"
image=$work/image/root.bin

# qelcat prints each file as it was packed (letters in any case), and fails on a path the image
# does not hold.
try() {
    local qelcat=$1 how=$2 path file
    while read -r path file; do
        "$qelcat" "$image" "$path" >"$work/out" || fail "$how: qelcat $path failed"
        cmp -s "$work/out" "$src/examples/assets/$file" || fail "$how: qelcat $path: other bytes"
    done <<'PATHS'
/title.txt title.txt
snd/bgm01.cfg snd/bgm01.cfg
SND/EFFECTS.LST snd/effects.lst
gfx/cursor.pbm gfx/cursor.pbm
PATHS
    if "$qelcat" "$image" /nothing.txt >/dev/null 2>"$work/err"; then
        fail "$how: a missing path did not fail"
    fi
    grep -q "'/nothing.txt' is not in" "$work/err" || fail "$how: no message for a missing path"
    echo "$how: ok"
}

# Configures and builds examples/ in $work/$1, with the cmake options after it.
build_example() {
    local how=$1
    shift
    cmake -S "$src/examples" -B "$work/$how" -DCMAKE_C_COMPILER="$cc" "$@" \
        >"$work/$how.log" 2>&1 ||
        { cat "$work/$how.log"; fail "$how: configure failed"; }
    cmake --build "$work/$how" >>"$work/$how.log" 2>&1 ||
        { cat "$work/$how.log"; fail "$how: build failed"; }
}

build_example find_package -DCMAKE_PREFIX_PATH="$prefix"
try "$work/find_package/qelcat" find_package

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs qel) || fail "pkg-config does not know qel"
mkdir -p "$work/pkg-config"
# shellcheck disable=SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "$src/examples/qelcat.c" $flags \
    -o "$work/pkg-config/qelcat" || fail "pkg-config: build failed with: $flags"
try "$work/pkg-config/qelcat" pkg-config

build_example add_subdirectory -DQEL_SOURCE_DIR="$src"
try "$work/add_subdirectory/qelcat" add_subdirectory
# Included so, the checkout gives the library alone: no program, no C++ compiler, no libsoxr.
for d in qelpack sndsquash tests bench; do
    [ ! -e "$work/add_subdirectory/qel/$d" ] || fail "add_subdirectory: configured $d too"
done
! grep -q '^CMAKE_CXX_COMPILER:' "$work/add_subdirectory/CMakeCache.txt" ||
    fail "add_subdirectory: a C++ compiler was looked for"

# A shared build of the library alone, installed and built against like the static one; it
# exports exactly the calls the header declares.
cmake -S "$src" -B "$work/shared" -DCMAKE_C_COMPILER="$cc" -DBUILD_SHARED_LIBS=ON \
    -DQEL_BUILD_PROGRAMS=OFF >"$work/shared.log" 2>&1 || { cat "$work/shared.log"; fail "shared: configure failed"; }
cmake --build "$work/shared" >>"$work/shared.log" 2>&1 ||
    { cat "$work/shared.log"; fail "shared: build failed"; }
cmake --install "$work/shared" --prefix "$work/shared-prefix" >>"$work/shared.log" ||
    fail "shared: install failed"
for f in include/qel/reader.h lib/libqel.so lib/cmake/qel/qelConfig.cmake lib/pkgconfig/qel.pc \
    share/man/man3/qel.3; do
    [ -e "$work/shared-prefix/$f" ] || fail "shared: not installed: $f"
done
[ ! -e "$work/shared-prefix/bin" ] || fail "shared: programs installed by a library-only build"
build_example find_package-shared -DCMAKE_PREFIX_PATH="$work/shared-prefix"
try "$work/find_package-shared/qelcat" find_package-shared
nm -D --defined-only "$work/shared/reader/libqel.so" | awk '{ print $3 }' | sort >"$work/exported"
tr '\n' ' ' <"$src/reader/qel/reader.h" | grep -o 'QEL_API [^;(]*(' |
    sed -n 's/.*[ *]\(qel_[a-z_]*\)($/\1/p' | sort >"$work/declared"
diff "$work/declared" "$work/exported" || fail "shared: exports differ from the header's calls"
echo "shared: exports the $(wc -l <"$work/declared") calls of the header alone"
