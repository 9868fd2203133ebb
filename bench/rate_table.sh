#!/usr/bin/env bash
# End to end at a player's own rate: the SNR in dB of what the player plays against the clip
# mixed to mono and resampled by sox's very-high-quality resampler, with the best gain and lag
# fitted (codec_bench fit). Each row is one way from the clip to the played WAV at the rate.
# The last column is the row's least margin over sox's, clip by clip.
# Usage: bench/rate_table.sh BUILD_DIR WORK_DIR CLIP.wav ...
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
