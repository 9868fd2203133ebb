#!/usr/bin/env bash
# End to end at a player's own rate: the SNR in dB of what the player plays against the clip
# mixed to mono and resampled by sox's very-high-quality resampler, with the best gain and lag
# fitted (codec_bench fit). Each row is one way from the clip to the played WAV at the rate.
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

# The clip resampled by this project's resampler (pcm_rate), then coded for a player at a search
# level, stages off: what sndsquash --rate is to reach.
here() {
    "$build/bench/codec_bench" resample "$3" "$4" "$work/at-rate.wav" >/dev/null
    "$build/bench/codec_bench" play "$1" "$2" "$work/at-rate.wav" "$6"
}
here_chip_0() { here chip 0 "$@"; }
here_chip_9() { here chip 9 "$@"; }
here_soft_0() { here soft 0 "$@"; }
here_soft_9() { here soft 9 "$@"; }

# label:function, one line of the table each.
rows=("sox's VOX pipeline:sox_vox"
    "resampled here, chip, level 0:here_chip_0"
    "resampled here, chip, level 9:here_chip_9"
    "resampled here, soft, level 0:here_soft_0"
    "resampled here, soft, level 9:here_soft_9")

for rate in $rates; do
    hz=$(decimal "$rate")
    echo "-- at $rate Hz ($hz)"
    printf '%-40s' ""
    for clip in "$@"; do
        printf ' %12.12s' "$(basename "$clip" .wav)"
    done
    echo
    for clip in "$@"; do
        sox -D "$clip" -c 1 -b 16 "$work/$(basename "$clip" .wav).ref.wav" rate -v "$hz"
    done
    for row in "${rows[@]}"; do
        printf '%-40s' "${row%%:*}"
        for clip in "$@"; do
            "${row#*:}" "$clip" "$rate" "$hz" "$work/played.wav"
            printf ' %12s' "$("$build/bench/codec_bench" fit \
                "$work/$(basename "$clip" .wav).ref.wav" "$work/played.wav")"
        done
        echo
    done
done
