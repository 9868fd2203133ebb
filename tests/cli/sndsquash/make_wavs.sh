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
tone_frames() {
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
        printf '%s%s' "$(le16 $l)" "$(le16 $r)"
    done
}

tone=$(tone_frames)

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
    preview-quiet/in/tone.wav preview-is-input/in/tone.wav decoder-unknown/in/tone.wav; do
    mkdir -p "$(dirname "$root/$f")"
    wav 160 >"$root/$f"
done

# The data chunk claims 44 bytes more than the file holds.
for c in data-size-mismatch quiet-data-size-mismatch strict-data-size-mismatch; do
    mkdir -p "$root/$c/in"
    wav 204 >"$root/$c/in/long.wav"
done
