#!/usr/bin/env bash
# Makes sure the Debian packages a make target needs are present.
# Usage: scripts/need.sh build|fuzz|bench|windows
# As root it installs what is missing; otherwise it stops with the one line to run.
set -eu

set_name=${1:-build}
case "$set_name" in
# libsoxr-dev: the resampler; pkg-config: the test that builds against the installed reader.
build) wanted="g++ cmake make libgtest-dev libsoxr-dev pkg-config" ;;
fuzz) wanted="g++ cmake make libgtest-dev libsoxr-dev clang" ;;
# alsa-utils: its voice recordings (/usr/share/sounds/alsa) are the rate table's real clips.
bench) wanted="g++ cmake make libgtest-dev libsoxr-dev sox time espeak-ng alsa-utils" ;;
# The cross compiler, GoogleTest's sources (libgtest-dev) for it, wine to run the tests, man to
# render the pages as text and zip for the archive; dpkg-dev and xz-utils to unpack the
# resampler's source package (scripts/mingw-soxr.sh), whose version libsoxr-dev names.
windows)
    wanted="g++ cmake make libgtest-dev libsoxr-dev g++-mingw-w64-x86-64 wine wine64 man-db zip"
    wanted="$wanted dpkg-dev xz-utils"
    ;;
*)
    echo "need.sh: unknown set '$set_name'" >&2
    exit 2
    ;;
esac

updated=0
need() {
    local pkg missing=""
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing="$missing $pkg"
        fi
    done
    [ -z "$missing" ] && return 0

    if [ "$(id -u)" = 0 ]; then
        echo "installing:$missing"
        export DEBIAN_FRONTEND=noninteractive
        [ $updated = 1 ] || apt-get update -qq
        updated=1
        # shellcheck disable=SC2086
        apt-get install -y -qq --no-install-recommends $missing
    else
        echo "missing Debian packages:$missing" >&2
        echo "run: sudo apt-get install -y$missing" >&2
        exit 1
    fi
}

# shellcheck disable=SC2086
need $wanted

# libFuzzer and the sanitizer runtimes come in a package per clang release, so ask for the one
# that matches the clang installed (the default clang, if need installed it just now).
if [ "$set_name" = fuzz ]; then
    major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
    if [ -z "$major" ]; then
        echo "need.sh: cannot read clang's version from 'clang --version'" >&2
        exit 1
    fi
    need "libclang-rt-$major-dev"
fi
