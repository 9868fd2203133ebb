#!/usr/bin/env bash
# Builds the resampler library for the Windows build from Debian's own source package of it, the
# version the Linux build links, with the MinGW cross compiler, into PREFIX (lib/libsoxr.a,
# include/soxr.h; for-version names the Linux library's version it was made for). Skipped when
# PREFIX already holds it for that version.
# apt-get reads a configuration of its own here (a sources list with the release's deb-src
# entry, and its own lists, cache and state under WORK), so the machine's is left alone.
# Usage: scripts/mingw-soxr.sh WORK_DIR PREFIX
set -eu
work=${1:?usage: mingw-soxr.sh WORK_DIR PREFIX}
prefix=${2:?usage: mingw-soxr.sh WORK_DIR PREFIX}
root=$(cd "$(dirname "$0")/.." && pwd)

# The version of the library the Linux build uses.
version=$(dpkg-query -W -f='${source:Version}' libsoxr-dev 2>/dev/null || true)
if [ -f "$prefix/lib/libsoxr.a" ] && [ -f "$prefix/include/soxr.h" ] &&
    [ "$(cat "$prefix/for-version" 2>/dev/null)" = "$version" ]; then
    exit 0
fi

mkdir -p "$work" "$prefix"
work=$(cd "$work" && pwd)
prefix=$(cd "$prefix" && pwd)

# The release this machine runs.
. /etc/os-release
release=${VERSION_CODENAME:?cannot read the Debian release from /etc/os-release}

apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/state" \
    "$apt_dir/parts" "$apt_dir/preferences.d"
: >"$apt_dir/state/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $release main" \
    >"$apt_dir/sources.list"
apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
    -o "Dir::State=$apt_dir/state"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::State::status=$apt_dir/state/status"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
)

src=$work/src
if [ ! -f "$src/CMakeLists.txt" ] || [ "$(cat "$work/get/for-version" 2>/dev/null)" != "$version" ]
then
    apt-get "${apt_opts[@]}" -qq update
    rm -rf "$work/get"
    mkdir -p "$work/get"
    # The Linux library's own version when the release still has it, else the release's.
    (cd "$work/get" && { [ -n "$version" ] && apt-get "${apt_opts[@]}" -qq source "libsoxr=$version" ||
        apt-get "${apt_opts[@]}" -qq source libsoxr; }) >/dev/null
    dir=$(find "$work/get" -mindepth 1 -maxdepth 1 -type d -name 'libsoxr-*' | head -n 1)
    [ -n "$dir" ] || { echo "mingw-soxr: apt-get source gave no libsoxr folder" >&2; exit 1; }
    rm -rf "$src"
    mv "$dir" "$src"
    echo "$version" >"$work/get/for-version"
fi
built=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
if [ "$built" != "$version" ]; then
    echo "mingw-soxr: warning: Debian's sources have libsoxr $built, not the Linux build's" \
        "'$version'; the two builds may not compute the same bytes" >&2
fi

# The engines as Debian builds them, so that on one processor both builds pick the same one
# (the double-precision engine, its AVX form where the processor has AVX). Left out: OpenMP
# (it only splits channels, and there is one), the libsamplerate bindings, the library's tests.
rm -rf "$work/build"
cmake -S "$src" -B "$work/build" -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
cmake --install "$work/build" >/dev/null
echo "$version" >"$prefix/for-version"
echo "mingw-soxr: built libsoxr $built for Windows into $prefix"
