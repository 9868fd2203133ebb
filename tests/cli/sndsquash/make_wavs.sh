#!/usr/bin/env bash
# Writes the WAV files the sndsquash cases read (<case>/in/*.wav). seventeen-seconds makes its
# own in its setup.
# Usage: make_wavs.sh [ROOT]   (ROOT: where the case folders are; default this folder)
set -eu
root=${1:-$(cd "$(dirname "$0")" && pwd)}

le16() { printf '\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { printf '%s%s' "$(le16 $(($1 & 65535)))" "$(le16 $(($1 >> 16 & 65535)))"; }

# 40 frames of 16-bit stereo at 44.1 kHz: 8 near-silent frames at an offset of 2500 (the
# channels mirror each other, so the downmix is flat), 24 frames of two wrapping ramps on that
# offset with two full-scale frames each way, then 8 near-silent frames again. Each stage (DC
# removal, normalisation, trimming) changes the result, and both rails are reached.
tone_values() {
    local i l r
    for ((i = 0; i < 40; i++)); do
        if ((i < 8 || i >= 32)); then
            l=$((2499 + i % 3))
            r=$((5000 - l))
        elif ((i == 12 || i == 13)); then
            l=-32768 r=-32768
        elif ((i == 20 || i == 21)); then
            l=32767 r=32767
        else
            l=$((1237 * i % 4001 - 2000 + 2500))
            r=$((1500 - 733 * i % 3001 + 2500))
        fi
        echo "$l $r"
    done
}

# tone_as ENCODER [mono]: every tone value through ENCODER (a function printing its bytes); mono
# takes the left channel alone.
tone_as() {
    local l r
    while read -r l r; do
        "$1" "$l"
        [ "${2:-}" = mono ] || "$1" "$r"
    done < <(tone_values)
}

tone=$(tone_as le16)

# wav DATA_SIZE: the canonical 44-byte header, its data chunk declaring DATA_SIZE bytes, then
# the 160 bytes of the tone.
wav() {
    # shellcheck disable=SC2059
    printf "RIFF$(le32 196)WAVEfmt $(le32 16)\\001\\000\\002\\000$(le32 44100)$(le32 176400)"
    # shellcheck disable=SC2059
    printf "\\004\\000\\020\\000data$(le32 "$1")$tone"
}

for f in convert/in/tone.wav dc-flag-no-digits/in/a.wav input-in-subfolder/in/snd.d/tone.wav \
    normalise-off/in/a.wav output-blocked/in/x.wav output-link-replaced/in/x.wav \
    output-equals/in/tone.wav output-is-directory/in/tone.wav output-separate/in/tone.wav \
    quiet-convert/in/tone.wav quiet-output-blocked/in/x.wav strict-two-inputs/in/a.wav \
    strict-two-inputs/in/b.wav stages-off/in/tone.wav decoder-chip/in/tone.wav \
    search-alone/in/tone.wav nibbles-high/in/tone.wav preview-round-trip/in/tone.wav \
    preview-quiet/in/tone.wav preview-is-input/in/tone.wav decoder-unknown/in/tone.wav \
    rate-beyond-input/in/tone.wav \
    batch-bad-inputs/in/a.wav batch-collision-same-file/in/a.wav \
    batch-collision-output-dir/in/a/x.wav batch-collision-output-dir/in/b/x.wav \
    batch-output-dir/in/snd/a.wav batch-output-dir/in/snd/sub/b.wav batch-strict/in/a.wav \
    batch-preview-beside/in/a.wav batch-preview-beside/in/b.snd batch-collision-many/in/a.wav \
    batch-collision-many/in/b.wav; do
    mkdir -p "$(dirname "$root/$f")"
    wav 160 >"$root/$f"
done

# The data chunk claims 44 bytes more than the file holds.
for c in data-size-mismatch quiet-data-size-mismatch strict-data-size-mismatch batch-bad-inputs \
    batch-strict; do
    mkdir -p "$root/$c/in"
    wav 204 >"$root/$c/in/long.wav"
done

# --- The tone in other layouts: each gives the bytes of the canonical file, ref.wav beside it.

# chunk ID BODY_PRINTF: a chunk whose body is the printf-escaped text, padded to an even length.
chunk() {
    local body
    body=$(printf "$2" | od -An -v -tx1 | tr -d ' \n')
    printf '%s' "$1"
    # shellcheck disable=SC2059
    printf "$(le32 $((${#body} / 2)))$2"
    (( ${#body} / 2 % 2 )) && printf '\000'
    return 0
}

# riff BODY_FILE: the RIFF header for the chunks in BODY_FILE, then them.
riff() {
    printf "RIFF$(le32 $(($(wc -c <"$1") + 4)))WAVE"
    cat "$1"
}

# fmt TAG CHANNELS BITS RATE [EXTENSIBLE_SUB]: a format chunk.
fmt() {
    local block=$(($2 * (($3 + 7) / 8)))
    local body
    body="$(le16 "$1")$(le16 "$2")$(le32 "$4")$(le32 $(($4 * block)))$(le16 $block)$(le16 "$3")"
    [ $# -ge 5 ] && body="$body$(le16 22)$(le16 "$3")$(le32 3)$(le16 "$5")"'\000\000\000\000\020\000\200\000\000\252\000\070\233\161'
    chunk 'fmt ' "$body"
}

# 24-bit: each value times 256, with low bits that round back to it.
le24_rounding() {
    local low=$(($1 == -32768 ? 0 : ($1 & 255) - 128))
    local v=$(($1 * 256 + low))
    printf '\\%03o\\%03o\\%03o' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255))
}

# The IEEE single of v / 32768, exact for every 16-bit value.
f32() {
    local v=$1 sign=0 e=0 bits=0
    ((v < 0)) && sign=1 v=$((-v))
    if ((v > 0)); then
        while ((v >> (e + 1))); do e=$((e + 1)); done
        bits=$((sign << 31 | (112 + e) << 23 | (v << (23 - e) & 0x7FFFFF)))
    fi
    le32 $bits
}

u8() { printf '\\%03o' $(($1 / 256 + 128 - ($1 < 0 && $1 % 256 != 0 ? 1 : 0))); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for c in wav-24-bit wav-extensible-float wav-metadata-chunks wav-mono-8-bit wav-a-law-refused; do
    mkdir -p "$root/$c/in"
done
for c in wav-24-bit wav-extensible-float wav-metadata-chunks; do
    wav 160 >"$root/$c/in/ref.wav"
done

{ fmt 1 2 24 44100; chunk data "$(tone_as le24_rounding)"; } >"$work/body"
riff "$work/body" >"$root/wav-24-bit/in/tone.wav"

{ fmt 65534 2 32 48000 3; chunk fact "$(le32 40)"; chunk data "$(tone_as f32)"; } >"$work/body"
riff "$work/body" >"$root/wav-extensible-float/in/tone.wav"

# JUNK before the format chunk; a LIST whose comment holds the word "data" and a huge size
# behind it; a broadcast extension; the samples; an odd-sized chunk after them.
{
    chunk JUNK '\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000'
    fmt 1 2 16 44100
    chunk LIST 'INFOICMT\015\000\000\000the data\377\377\377\177.ISFT\006\000\000\000a DAW\000'
    chunk bext "made by a DAW$(printf '\\000%.0s' $(seq 1 589))"
    chunk data "$tone"
    chunk 'id3 ' 'ID3'
} >"$work/body"
riff "$work/body" >"$root/wav-metadata-chunks/in/tone.wav"

{ fmt 1 1 8 22050; chunk data "$(tone_as u8 mono)"; } >"$work/body"
riff "$work/body" >"$root/wav-mono-8-bit/in/tone.wav"

{ fmt 6 1 8 8000; chunk data "$(tone_as u8 mono)"; } >"$work/body"
riff "$work/body" >"$root/wav-a-law-refused/in/tone.wav"
mkdir -p "$root/batch-bad-inputs/in/snd"
cp "$root/wav-a-law-refused/in/tone.wav" "$root/batch-bad-inputs/in/a-law.wav"
cp "$root/wav-mono-8-bit/in/tone.wav" "$root/batch-bad-inputs/in/snd/mono.wav"
