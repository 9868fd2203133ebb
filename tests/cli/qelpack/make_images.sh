#!/usr/bin/env bash
# Writes the images the qelpack cases read (<case>/in/root.bin), byte by byte and apart from
# the packer, so a fault in the writer cannot slip into the reader's inputs. The damaged ones
# start from sound entries and then have single fields overwritten.
# Usage: make_images.sh [ROOT]   (ROOT: where the case folders are; default this folder)
set -eu
root=${1:-$(cd "$(dirname "$0")" && pwd)}

# 32-bit little-endian: le32 gives printf escapes (command substitution drops NUL bytes), u32
# the bytes.
le32() {
    local v=$(($1))
    printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) \
        $((v >> 24 & 255))
}
u32() {
    # shellcheck disable=SC2059
    printf "$(le32 "$1")"
}

# The name hash of a printf-escaped path: rotate left by 4, then xor the byte with bit 5 clear.
name_hash() {
    local h=0 b
    # shellcheck disable=SC2059
    for b in $(printf "$1" | od -An -tu1 -v); do
        h=$(((h << 4 | h >> 28) & 0xFFFFFFFF ^ (b & 0xDF)))
    done
    echo $h
}

# A 32-byte name field: the printf-escaped name, then zeros.
field() {
    local len
    # shellcheck disable=SC2059
    len=$(printf "$1" | wc -c)
    # shellcheck disable=SC2059
    printf "$1"
    head -c $((32 - len)) /dev/zero
}

# entry DIR FILE DATA [last]: an entry as the packer writes it: header, DATA, and zeros up to
# the next 16-byte boundary, where the next header starts; the last entry's next is 0 and it
# has no fill. All three are printf-escaped; the hashed path is DIR/FILE.
entry() {
    local size next
    # shellcheck disable=SC2059
    size=$(printf "$3" | wc -c)
    next=$(((104 + size + 15) / 16 * 16))
    [ "${4:-}" = last ] && next=0
    printf 'QeLh'
    u32 104
    u32 "$size"
    u32 "$next"
    u32 "$(name_hash "$1/$2")"
    head -c 16 /dev/zero
    field "$1"
    field "$2"
    printf 'QeLf'
    # shellcheck disable=SC2059
    printf "$3"
    [ "$next" = 0 ] || head -c $((next - 104 - size)) /dev/zero
}

# poke FILE OFFSET TEXT: overwrites bytes of FILE with the printf-escaped TEXT, in place.
poke() {
    # shellcheck disable=SC2059
    printf "$3" | dd of="$1" bs=1 seek=$(($2)) conv=notrunc status=none
}

repeat() { # repeat TEXT COUNT
    local i
    for ((i = 0; i < $2; i++)); do printf '%s' "$1"; done
}

img() { # img CASE: where that case's image goes
    mkdir -p "$root/$1/in"
    echo "$root/$1/in/root.bin"
}

# The tree case's folder packed: top files, then snd's, then the empty zz.
tree=$(img list-tree)
{
    entry '' B 0123456789
    entry '' a.txt 'alpha\n'
    entry snd bgm "$(repeat b 40)"
    entry snd x.pcm '\x01\x02\x03'
    entry '' zz '' last
} >"$tree"
for c in extract-existing extract-tree test-sound-upper tool-then-bad-option; do
    cp "$tree" "$(img $c)"
done

# Listing shows what it can: a control sequence kept escaped in a name, and a second entry
# whose tail magic is wrong.
f=$(img list-damaged)
{
    entry '' 'a\x1b[7mb' hello
    entry '' second zz last
} >"$f"
poke "$f" 0x70+100 QeLx

# Unpacking writes the sound entries before it meets data running past the end.
f=$(img extract-damaged)
{
    entry '' one '1\n'
    entry sub two '22\n'
    entry '' three "$(repeat 3 100)" last
} | head -c 338 >"$f"

# One problem of each kind -t reports, three entries.
f=$(img test-damaged)
{
    entry '' a abc
    head -c 16 /dev/zero # fill past the 16-byte boundary, as next will say
    entry snd b "$(repeat B 16)"
    entry "$(repeat D 32)" "$(repeat c 30)" '' last
    head -c 5 /dev/zero # bytes after the last entry
} >"$f"
poke "$f" 4 "$(le32 100)"               # header size
poke "$f" 12 "$(le32 128)"              # next
poke "$f" 0x75 '\x07'                   # non-zero fill
poke "$f" 0x80+16 "$(le32 0)"           # hash
poke "$f" 0x80+25 '\x01'                # reserved
poke "$f" 0x80+36+4 x                   # after the directory name's NUL
poke "$f" 0x100+16 "$(le32 0x12345678)" # hash; the names there have no room for a NUL

# Names that would land outside the folder or go through a link; only ok/in and top are safe.
f=$(img extract-escaping)
{
    entry '' .. 1
    entry '' a/b 2
    entry ../x f 3
    entry link f 4
    entry '' . 5
    entry .. g 6
    entry '' '' 7
    entry '' 'c\\d' 8
    entry . h 9
    entry gone f 10
    entry ok in 'in\n'
    entry '' top 'top\n' last
} >"$f"

# Names Windows reads as something else: devices with any extension or case, streams, trimmed
# dots and spaces, wildcard and redirection characters, control bytes; and their near misses,
# which are plain names and are written.
f=$(img extract-windows-names)
{
    entry '' CON 1
    entry '' nul.txt 2
    entry '' 'Aux .log' 3
    entry '' com1 4
    entry '' LPT9.x.y 5
    entry '' 'a:b' 6
    entry '' 'dot.' 7
    entry '' 'space ' 8
    entry '' 'q?' 9
    entry '' 'w*' 10
    entry '' 'lt<' 11
    entry '' 'gt>' 12
    entry '' 'quote"' 13
    entry '' 'pipe|' 14
    entry '' 'tab\t' 15
    entry PRN f 16
    entry 'stream:x' f 17
    entry 'dir.' f 18
    entry '' COM0 'com0\n'
    entry '' CONSOLE 'console\n'
    entry '' LPT10 'lpt10\n'
    entry '' .con 'hidden\n'
    entry nulls f 'nulls\n' last
} >"$f"
