#!/usr/bin/env bash
# Times both tools against what a user would otherwise run, with the page cache warm.
# Usage: bench/run.sh BUILD_DIR WORK_DIR    (BENCH_RUNS=5 by default)
set -euo pipefail
export LC_ALL=C
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
runs=${BENCH_RUNS:-5}
top=$(cd "$(dirname "$0")/.." && pwd)

[ -d "$work/tree" ] || "$build/bench/make_inputs" tree "$work/tree"
[ -f "$work/song.wav" ] || "$build/bench/make_inputs" wav "$work/song.wav" 600

# The order qelpack packs in: names in byte order, a subdirectory's files where it stands.
pack_order() {
    local name sub
    for name in $(ls -A "$1" | sort); do
        case $name in .*) continue ;; esac
        if [ -d "$1/$name" ]; then
            for sub in $(ls -A "$1/$name" | sort); do
                case $sub in .*) continue ;; esac
                [ -f "$1/$name/$sub" ] && echo "$1/$name/$sub"
            done
        else
            echo "$1/$name"
        fi
    done
}
pack_order "$work/tree" >"$work/order.txt"

# Runs a command `runs` times after one warm-up; sets med (seconds) and mem (peak KB).
measure() {
    local dir=$1
    shift
    local times=() t0 t1
    (cd "$dir" && "$@" >/dev/null 2>&1)
    for _ in $(seq "$runs"); do
        t0=$(date +%s%N)
        (cd "$dir" && /usr/bin/time -f %M -o "$work/mem.txt" "$@" >/dev/null 2>&1)
        t1=$(date +%s%N)
        times+=($(((t1 - t0) / 1000)))
    done
    med=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
    med=$(awk -v us="$med" 'BEGIN { printf "%.3f", us / 1e6 }')
    mem=$(cat "$work/mem.txt")
}

row() {  # name, seconds, KB, baseline seconds
    awk -v n="$1" -v s="$2" -v m="$3" -v b="$4" \
        'BEGIN { printf "%-44s %8.3f s %8.1f MB %7.2f x\n", n, s, m / 1024, s / b }'
}

mkdir -p "$work/out"
tree_mb=$(du -sm --apparent-size "$work/tree" | cut -f1)
wav_mb=$(du -sm --apparent-size "$work/song.wav" | cut -f1)
echo "runs: $runs, median wall time; peak resident memory; ratio to the first line of each group"
echo
echo "== packing a tree of 1023 files, $tree_mb MB"
measure "$work/out" sh -c "xargs cat <'$work/order.txt' >cat.out"
base=$med
row "cat of the same files into one file" "$med" "$mem" "$base"
measure "$work/out" "$build/qelpack/qelpack" "$work/tree"
row "qelpack" "$med" "$mem" "$base"
measure "$work/out" tar -cf tree.tar -C "$work" tree
row "tar -cf" "$med" "$mem" "$base"

echo
echo "== converting a 10-minute 44.1 kHz stereo WAV, $wav_mb MB"
cp "$work/song.wav" "$work/out/song.wav"
declare -A sox_at=()
if command -v sox >/dev/null 2>&1; then
    sox_at=([22050]=22050 [1000000/132]=7575.75757575758)
    measure "$work/out" sox song.wav -r 22050 -c 1 -t vox song.vox
    base=$med
    row "sox to 4-bit vox" "$med" "$mem" "$base"
else
    echo "(sox not installed: ratios are to sndsquash itself)"
    base=
fi
measure "$work/out" "$build/sndsquash/sndsquash" song.wav
[ -n "$base" ] || base=$med
row "sndsquash, every stage on" "$med" "$mem" "$base"
squash_mem=$mem
# --rate, every stage on, level 0, each beside sox's pipeline to the same rate (at 1000000/132
# sox resamples instead of halving). The two run in turn, one warm-up each and then `runs`
# pairs, so that the load of a shared machine falls on both alike; medians of wall and of
# processor time (user + system), and the ratio of each to sox's.
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
timed() { # wall seconds, processor seconds and peak KB of a command run in $work/out
    local t0 t1
    t0=$(date +%s%N)
    (cd "$work/out" && /usr/bin/time -f '%U %S %M' -o "$work/cpu.txt" "$@" >/dev/null 2>&1)
    t1=$(date +%s%N)
    awk -v us=$(((t1 - t0) / 1000)) '{ printf "%.3f %.2f %d\n", us / 1e6, $1 + $2, $3 }' \
        "$work/cpu.txt"
}
pair_row() { # name, wall, processor, KB, sox's wall, sox's processor
    awk -v n="$1" -v w="$2" -v c="$3" -v m="$4" -v bw="$5" -v bc="$6" 'BEGIN {
        printf "%-44s %8.3f s %8.1f MB %7.2f x  (processor %.2f s, %.2f x)\n", n, w, m / 1024,
            w / bw, c, c / bc }'
}
rate_mem=0
for rate in 22050 1000000/132; do
    squash_rate=("$build/sndsquash/sndsquash" "--rate=$rate" song.wav)
    if [ -z "${sox_at[$rate]:-}" ]; then
        measure "$work/out" "${squash_rate[@]}"
        row "sndsquash --rate=$rate, every stage on" "$med" "$mem" "$base"
        if ((mem > rate_mem)); then rate_mem=$mem; fi
        continue
    fi
    sox_rate=(sox song.wav -r "${sox_at[$rate]}" -c 1 -t vox song.vox)
    sw=() sc=() qw=() qc=()
    for i in $(seq 0 "$runs"); do
        read -r w c smem < <(timed "${sox_rate[@]}")
        ((i == 0)) || { sw+=("$w"); sc+=("$c"); }
        read -r w c qmem < <(timed "${squash_rate[@]}")
        ((i == 0)) || { qw+=("$w"); qc+=("$c"); }
    done
    bw=$(median "${sw[@]}") bc=$(median "${sc[@]}")
    pair_row "sox to 4-bit vox at $rate Hz" "$bw" "$bc" "$smem" "$bw" "$bc"
    pair_row "sndsquash --rate=$rate, every stage on" "$(median "${qw[@]}")" \
        "$(median "${qc[@]}")" "$qmem" "$bw" "$bc"
    if ((qmem > rate_mem)); then rate_mem=$qmem; fi
done
# The resampler's own processor time, the WAV already mixed to mono in memory.
for rate in 22050 1000000/132; do
    printf '%-44s %8.3f s\n' "resampling alone to $rate Hz" \
        "$(cd "$work/out" && "$build/bench/codec_bench" resample song.wav $rate resampled.wav)"
done
measure "$work/out" sh -c "cat song.wav >/dev/null"
row "plain read of the WAV" "$med" "$mem" "$base"
awk -v m="$squash_mem" -v r="$rate_mem" -v w="$(stat -c %s "$work/song.wav")" \
    'BEGIN { printf "sndsquash peak memory / input size: %.2f, with --rate %.2f\n", m * 1024 / w,
        r * 1024 / w }'

echo
echo "== a game's sound folder: 200 WAVs of 0.2 to 3 s (mono and stereo, 8 and 16 bits, 11-48 kHz)"
bash "$top/bench/make_batch.sh" "$work/batch"
squash=$build/sndsquash/sndsquash
# Each output rate is half the input's, as sndsquash's; the input's rate ends its name.
sox_loop='for f in short/*.wav; do r=${f##*_}; sox "$f" -r $((${r%.wav} / 2)) -c 1 -t vox "${f%.wav}.vox"; done'
measure "$work/batch" bash -c 'for f in short/*.wav; do "$0" -q "$f"; done' "$squash"
base=$med
row "shell loop of single sndsquash runs" "$med" "$mem" "$base"
if command -v sox >/dev/null 2>&1; then
    measure "$work/batch" bash -c "$sox_loop"
    sox_med=$med
    row "shell loop of sox's VOX pipeline" "$med" "$mem" "$base"
fi
measure "$work/batch" bash -c '"$0" --batch -q short/*.wav' "$squash"
row "sndsquash --batch (-j 2)" "$med" "$mem" "$base"
[ -n "${sox_med:-}" ] && awk -v b="$med" -v s="$sox_med" \
    'BEGIN { printf "sndsquash --batch / sox loop: %.2f\n", b / s }'
measure "$work/batch" bash -c '"$0" --batch -j 1 -q short/*.wav' "$squash"
row "sndsquash --batch -j 1" "$med" "$mem" "$base"

echo
echo "== 20 WAVs of 30 s at --search=5"
measure "$work/batch" bash -c '"$0" --batch -j 1 -q --search=5 long/*.wav' "$squash"
base=$med
row "sndsquash --batch -j 1" "$med" "$mem" "$base"
measure "$work/batch" bash -c '"$0" --batch -j 2 -q --search=5 long/*.wav' "$squash"
row "sndsquash --batch -j 2" "$med" "$mem" "$base"

echo
echo "== peak memory of a batch by its number of small files"
# sndsquash itself, not a shell that expands the names: the names are expanded here.
cd "$work/batch"
measure . "$squash" --batch -q hundred/*.wav
base=$med
row "sndsquash --batch, 100 files" "$med" "$mem" "$base"
measure . "$squash" --batch -q many/*.wav
row "sndsquash --batch, 10,000 files" "$med" "$mem" "$base"
cd "$top"

echo
echo "== image reader"
"$build/bench/reader_bench"

echo
echo "== encoder quality: SNR in dB of what each player plays, per search level"
bash "$top/bench/make_clips.sh" "$work/clips"
clips=()
for c in speech music percussive noise; do clips+=("$work/clips/$c.wav"); done
"$build/bench/codec_bench" table "${clips[@]}"
if command -v sox >/dev/null 2>&1; then
    # sox's vox codec plays as the soft player does, each byte's high four bits first.
    echo
    printf '%-44s' "sox's encoder, sox's decoder"
    for c in "${clips[@]}"; do
        sox "$c" -r 22050 -c 1 -t vox "$work/out/clip.vox"
        sox -t vox -r 22050 -c 1 "$work/out/clip.vox" "$work/out/clip.wav"
        printf ' %8s' "$("$build/bench/codec_bench" snr "$c" "$work/out/clip.wav")"
    done
    echo
    printf '%-44s' "soft, level 0, high first, sox's decoder"
    for c in "${clips[@]}"; do
        "$build/bench/codec_bench" encode soft 0 high "$c" "$work/out/clip.pcm"
        sox -t vox -r 22050 -c 1 "$work/out/clip.pcm" "$work/out/clip.wav"
        printf ' %8s' "$("$build/bench/codec_bench" snr "$c" "$work/out/clip.wav")"
    done
    echo

    echo
    echo "== end to end at players' rates: SNR in dB against the clip resampled by sox -v, best"
    echo "   gain and lag fitted"
    # The clips again, made at 44.1 kHz stereo so that every rate is resampled.
    bash "$top/bench/make_clips.sh" "$work/clips44" 44100 2
    for c in speech music percussive noise; do
        ln -sf "$c.wav" "$work/clips44/${c}44.wav" # a name of its own in the table
        clips+=("$work/clips44/${c}44.wav")
    done
    RATE_TABLE_TONES=0 bash "$top/bench/rate_table.sh" "$build" "$work/rate" "${clips[@]}"
    # Real recordings, a table of their own for their own least margins: every sound file of
    # alsa-utils (48 kHz mono; eight voice recordings and one of noise), none left out.
    real=(/usr/share/sounds/alsa/*.wav)
    if [ -f "${real[0]}" ]; then
        echo "-- real recordings"
        RATE_TABLE_TONES=0 bash "$top/bench/rate_table.sh" "$build" "$work/rate" "${real[@]}"
    fi
    bash "$top/bench/rate_table.sh" "$build" "$work/rate"
fi
