#!/usr/bin/env bash
# Short clips for the codec table: speech, plucked chords, a drum-like loop and white noise,
# made the same way every time, 22050 Hz mono; with a RATE and CHANNELS, the same made at that
# rate and channel count (speech, from espeak-ng's 22050 Hz, resampled). Needs espeak-ng and sox.
# Usage: bench/make_clips.sh DIR [RATE CHANNELS]
set -euo pipefail
mkdir -p "$1"
cd "$1"
fmt=(-r "${2:-22050}" -c "${3:-1}" -b 16)
# The same noise and no dither on every run, so the clips are the same bytes every time.
export SOX_OPTS="-R -D"
[ -f speech.wav ] || {
    espeak-ng -s 150 -w speech_raw.wav "The quick brown fox jumps over the lazy dog. \
Packing sound for small players means every bit counts, so the encoder must choose well." 
    sox speech_raw.wav "${fmt[@]}" speech.wav gain -n -1
    rm speech_raw.wav
}
[ -f music.wav ] || {
    parts=()
    for chord in "C3 E3 G3 C4" "A2 E3 A3 C4" "F2 C3 F3 A3" "G2 D3 G3 B3"; do
        set -- $chord
        sox -n "${fmt[@]}" "chord$#$1.wav" synth 1.5 pluck "$1" pluck "$2" pluck "$3" pluck "$4" \
            remix 1-4
        parts+=("chord$#$1.wav")
    done
    sox "${parts[@]}" music_raw.wav
    sox music_raw.wav music.wav repeat 1 gain -n -1
    rm "${parts[@]}" music_raw.wav
}
[ -f percussive.wav ] || {
    sox -n "${fmt[@]}" kick.wav synth 0.25 sine 160-45 fade q 0.002 0.25 0.22
    sox -n "${fmt[@]}" snare.wav synth 0.25 whitenoise lowpass 5000 fade q 0.001 0.25 0.23 gain -4
    sox -n "${fmt[@]}" hat.wav synth 0.125 whitenoise gain -8 highpass 7000 fade q 0.001 0.125 0.12
    sox kick.wav hat.wav hat.wav snare.wav hat.wav kick.wav kick.wav snare.wav bar.wav
    sox bar.wav percussive.wav repeat 3 gain -n -1
    rm kick.wav snare.wav hat.wav bar.wav
}
[ -f noise.wav ] || sox -n "${fmt[@]}" noise.wav synth 6 whitenoise gain -n -3
