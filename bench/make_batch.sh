#!/usr/bin/env bash
# Material for the batch timings, made the same way every time with sox and espeak-ng:
#   DIR/short/  200 short WAVs (0.2 to 3 s) of the kinds a game's sound folder holds: speech,
#               tones, sweeps, plucks, noise bursts; mono and stereo, 8 and 16 bits, 11025,
#               22050, 44100 and 48000 Hz. Each name ends in _RATE.wav.
#   DIR/long/   20 WAVs of 30 s, 44.1 kHz 16-bit stereo music and noise.
#   DIR/hundred/ 100 small WAVs (the first 0.25 s of 100 short ones, 11025 Hz 8-bit mono), and
#   DIR/many/   10,000 (a hundred copies of each).
# Usage: bench/make_batch.sh DIR
set -euo pipefail
mkdir -p "$1"
cd "$1"
# The same noise and no dither on every run.
export SOX_OPTS="-R -D -V1"

rates=(11025 22050 44100 48000)
words=(jump coin door hit power "game over" ready go bonus "level up" alarm click)

if [ ! -f short/.done ]; then
    rm -rf short && mkdir short
    for ((i = 0; i < 200; i++)); do
        rate=${rates[i % 4]}
        channels=$((i / 4 % 2 + 1))
        bits=$((i / 8 % 2 == 0 ? 16 : 8))
        # 0.2 to 3 s, spread over the range
        len=$(awk -v i="$i" 'BEGIN { printf "%.2f", 0.2 + (i * 37 % 200) / 199 * 2.8 }')
        out=$(printf 'short/s%03d_%d.wav' "$i" "$rate")
        fmt=(-r "$rate" -c "$channels" -b "$bits")
        case $((i % 5)) in
        0)
            espeak-ng -s 170 -w speech.wav "${words[i % ${#words[@]}]}"
            sox speech.wav "${fmt[@]}" "$out" trim 0 "$len" pad 0 0.05 gain -n -1
            ;;
        1) sox -n "${fmt[@]}" "$out" synth "$len" square $((200 + i * 7)) fade q 0.01 "$len" 0.1 gain -6 ;;
        2) sox -n "${fmt[@]}" "$out" synth "$len" sine $((100 + i))-$((2000 + i * 11)) gain -3 ;;
        3) sox -n "${fmt[@]}" "$out" synth "$len" pluck $((110 + i * 3)) fade q 0.005 "$len" 0.2 ;;
        4) sox -n "${fmt[@]}" "$out" synth "$len" pinknoise fade q 0.002 "$len" 0.15 gain -8 ;;
        esac
    done
    rm -f speech.wav
    touch short/.done
fi

if [ ! -f long/.done ]; then
    rm -rf long && mkdir long
    for ((i = 0; i < 20; i++)); do
        fmt=(-r 44100 -c 2 -b 16)
        if ((i % 2)); then
            sox -n "${fmt[@]}" "long/l$i.wav" synth 30 pinknoise tremolo $((2 + i)) 60 gain -10
        else
            sox -n "${fmt[@]}" "long/l$i.wav" synth 30 pluck $((100 + i * 9)) pluck $((150 + i * 13)) \
                tremolo 0.5 40 gain -n -3
        fi
    done
    touch long/.done
fi

if [ ! -f many/.done ]; then
    rm -rf many hundred && mkdir many hundred
    base=(short/s0*.wav)
    for ((k = 0; k < 100; k++)); do
        sox "${base[k]}" -r 11025 -c 1 -b 8 "hundred/h$k.wav" trim 0 0.25
        # A hundred copies of each with one tee, rather than a process per file.
        names=()
        for ((c = 0; c < 100; c++)); do names+=("many/m${k}_$c.wav"); done
        tee "${names[@]}" <"hundred/h$k.wav" >/dev/null
    done
    touch many/.done
fi
