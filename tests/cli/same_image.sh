#!/usr/bin/env bash
# Packs one tree with the Linux and the Windows build and compares the two images byte for
# byte: the same tree must give the same image on both systems.
# Usage: same_image.sh LINUX_QELPACK WINDOWS_QELPACK WORK_DIR
set -u
export LC_ALL=C
linux=${1:?usage: same_image.sh LINUX_QELPACK WINDOWS_QELPACK WORK_DIR}
windows=${2:?usage: same_image.sh LINUX_QELPACK WINDOWS_QELPACK WORK_DIR}
work=${3:?usage: same_image.sh LINUX_QELPACK WINDOWS_QELPACK WORK_DIR}

rm -rf "$work" && mkdir -p "$work/tree" || exit 2
cd "$work" || exit 2
# Names whose byte order differs from a case-blind or locale order, empty and zero-filled
# files, a file whose last byte ends an entry on a 16-byte boundary, folders that sort among
# the files, a hidden file and a folder two levels down, both left out.
mkdir -p tree/B tree/a tree/Z_dir/deep
printf 'upper' >tree/B/x
printf '' >tree/a/empty
head -c 4096 /dev/zero >tree/a/zeros
printf 'lower' >tree/b
printf '12345678' >tree/_8
printf 'hidden' >tree/.hidden
printf 'deep' >tree/Z_dir/deep/f
printf 'z' >tree/Z_dir/z
printf '~' >tree/~tilde
printf 'A-' >tree/A-dash
printf 'A.' >tree/A.dot

mkdir linux windows
(cd linux && "$linux" ../tree >stdout) || { echo "FAIL: the Linux build failed" >&2; exit 1; }
(cd windows && "$windows" ../tree >stdout) || { echo "FAIL: the Windows build failed" >&2; exit 1; }
ok=1
if ! cmp linux/root.bin windows/root.bin; then
    echo "FAIL: the images differ" >&2
    ok=0
fi
if ! cmp linux/stdout windows/stdout; then
    echo "FAIL: the printed lines differ" >&2
    diff linux/stdout windows/stdout >&2
    ok=0
fi
[ "$(head -c 4 linux/root.bin)" = QeLh ] || { echo "FAIL: no image was packed" >&2; ok=0; }
[ $ok = 1 ] && echo "same image: $(wc -c <linux/root.bin) bytes"
[ $ok = 1 ]
