#!/usr/bin/env bash
# End to end at a player's own rate: the SNR in dB of what the player plays against the clip
# mixed to mono and resampled by sox's very-high-quality resampler, with the best gain and lag
# fitted (codec_bench fit). Each row is one way from the clip to the played WAV at the rate.
# The last column is the row's least margin over sox's, clip by clip. Then the tones, unless
# RATE_TABLE_TONES is 0; with no clip named, the tones alone.
# Usage: bench/rate_table.sh BUILD_DIR WORK_DIR [CLIP.wav ...]
# Needs sox.
set -euo pipefail
export LC_ALL=C
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
shift 2
# The same dither on every run.
export SOX_OPTS="-R"

rates="22050 1000000/132 15625"

# sox takes a rate as a decimal number.
decimal() {
    awk -v r="$1" 'BEGIN { n = split(r, p, "/"); printf "%.12g", n == 2 ? p[1] / p[2] : p[1] }'
}

# A row: CLIP RATE HZ PLAYED.wav. RATE is as typed (1000000/132), HZ the same as a decimal.
# sox's resampler (its default quality) and encoder, played by its own decoder, as a user runs
# it: `sox IN -r HZ -c 1 -t vox OUT`.
sox_vox() {
    sox "$1" -r "$3" -c 1 -t vox "$work/played.vox"
    sox -t vox -r "$3" -c 1 "$work/played.vox" -b 16 "$4"
}

# sndsquash --rate for a player at a search level, stages off as in sox's pipeline (the fit
# takes the gain normalisation would give, and trimming would move the start past the fit's
# lags); its preview is what the player plays.
squash() {
    "$build/sndsquash/sndsquash" -q -D0 -N0 -S0 --rate="$4" --decoder="$1" --search="$2" \
        --output="$work/played.pcm" --preview="$6" "$3" >/dev/null
}
# Without --rate, for the chip: the default front end, where it gives the rate (half the clip's).
squash_half() {
    [ "$(soxi -r "$1")" = "$(awk -v h="$3" 'BEGIN { printf "%.12g", 2 * h }')" ] || return 1
    "$build/sndsquash/sndsquash" -q -D0 -N0 -S0 --decoder=chip --output="$work/played.pcm" \
        --preview="$4" "$1" >/dev/null
}
squash_chip_0() { squash chip 0 "$@"; }
squash_chip_9() { squash chip 9 "$@"; }
squash_soft_0() { squash soft 0 "$@"; }
squash_soft_9() { squash soft 9 "$@"; }

# label:function, one line of the table each; the first is the baseline of the margins.
rows=("sox's VOX pipeline:sox_vox"
    "sndsquash without --rate, chip:squash_half"
    "sndsquash --rate, chip, level 0:squash_chip_0"
    "sndsquash --rate, chip, level 9:squash_chip_9"
    "sndsquash --rate, soft, level 0:squash_soft_0"
    "sndsquash --rate, soft, level 9:squash_soft_9")

for rate in $rates; do
    [ $# -gt 0 ] || break
    hz=$(decimal "$rate")
    echo "-- at $rate Hz ($hz)"
    printf '%-34s' ""
    for clip in "$@"; do
        printf ' %9.9s' "$(basename "$clip" .wav)"
    done
    printf ' %9s\n' "least +"
    for clip in "$@"; do
        sox -D "$clip" -c 1 -b 16 "$work/$(basename "$clip" .wav).ref.wav" rate -v "$hz"
    done
    base=()
    for row in "${rows[@]}"; do
        printf '%-34s' "${row%%:*}"
        least=
        k=0
        for clip in "$@"; do
            if "${row#*:}" "$clip" "$rate" "$hz" "$work/played.wav"; then
                snr=$("$build/bench/codec_bench" fit "$work/$(basename "$clip" .wav).ref.wav" \
                    "$work/played.wav")
            else
                snr=- # the row does not make this rate from this clip
            fi
            printf ' %9s' "$snr"
            # The least margin over the baseline row, clip by clip.
            if [ ${#base[@]} -lt $# ]; then
                base+=("$snr")
            elif [ "$snr" != - ]; then
                least=$(awk -v a="$snr" -v b="${base[$k]}" -v l="$least" \
                    'BEGIN { d = a - b; if (l == "" || d < l) l = d; printf "%.2f", l }')
            fi
            k=$((k + 1))
        done
        printf ' %9s\n' "$least"
    done
done

# Tones end to end: one channel of a 44.1 kHz stereo WAV, the other silent, through sndsquash
# --rate (stages off, chip, level 0) and the player; each tone's level in dB against a low one
# at 0.1 of the output's Nyquist. At 0.85 of it the tone is to stay within 0.5 dB; between the
# two Nyquists only its alias (out - f) could come out, at least 60 dB down.
[ "${RATE_TABLE_TONES:-1}" != 0 ] || exit 0
echo "-- tones: level in dB against a tone at 0.1 of the output's Nyquist"
for rate in 8000 1000000/132 15625 22050; do
    hz=$(decimal "$rate")
    line=""
    ref=""
    for part in 0.1 0.85 1.3; do
        f=$(awk -v h="$hz" -v p="$part" 'BEGIN { printf "%.6f", h / 2 * p }')
        sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 2 sine "$f" sine 0 remix 1 2v0 gain -6
        "$build/sndsquash/sndsquash" -q -D0 -N0 -S0 --rate="$rate" --decoder=chip \
            --output="$work/tone.pcm" --preview="$work/tone-played.wav" "$work/tone.wav" >/dev/null
        # What comes out at f, or for a tone above the output's Nyquist, at its alias.
        at=$(awk -v h="$hz" -v f="$f" 'BEGIN { printf "%.6f", (f > h / 2 ? h - f : f) }')
        a=$("$build/bench/codec_bench" tone "$work/tone-played.wav" "$rate" "$at")
        [ -n "$ref" ] || ref=$a
        line="$line $(awk -v a="$a" -v r="$ref" -v p="$part" \
            'BEGIN { printf "%s: %.2f dB", p, (a > 0 ? 20 * log(a / r) / log(10) : -999) }')"
    done
    echo "at $rate Hz, tone at a fraction of the output's Nyquist ->$line"
done
