#!/usr/bin/env bash
# Bad input for both programs, one table row per case: what is set up, the command, the status,
# a line the output must hold, and what must (or must not) be on disk afterwards.
#
# Each row is written as plain shell: the functions `setup` and `check`, when defined just before
# a row, run in the row's own folder before and after the command (nothing is evaluated from
# strings), and are forgotten once the row is done.
# Usage: bad_input.sh QELPACK SNDSQUASH SCRATCH
# With QEL_SKIP_LIST naming a file of "test-name: reason" lines, a row listed there as
# cli.bad_input.NAME is not run; its reason is shown.
set -u
export LC_ALL=C
qelpack=$1
sndsquash=$2
scratch=$3
passed=0
failed=0
skipped=0

# 32-bit little-endian as printf escapes.
le32() {
    printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) \
        $(($1 >> 24 & 255))
}

# A canonical 44-byte header declaring DATA bytes, then FOLLOW bytes of samples.
wav() {
    local data=$1 follow=$2
    printf "RIFF$(le32 $((36 + data)))WAVEfmt $(le32 16)\\x01\\x00\\x02\\x00$(le32 44100)"
    printf "$(le32 176400)\\x04\\x00\\x10\\x00data$(le32 "$data")"
    head -c "$follow" /dev/zero | tr '\0' '\1'
}

# A header, a LIST chunk of N data bytes (declaring SIZE, by default N), then data.
wav_with_list() {
    wav 0 0 | head -c 36
    printf "LIST$(le32 "${2:-$1}")"
    head -c "$1" /dev/zero
    printf "data$(le32 8)"
    head -c 8 /dev/zero | tr '\0' '\1'
}

# Overwrites bytes of FILE at OFFSET with the printf-escaped TEXT.
poke() {
    printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# A two-entry image: top-level "a" (3 bytes), then "snd/b" (5 bytes); next of the first is 112.
make_image() {
    mkdir -p tree/snd && printf 'abc' >tree/a && printf 'bbbbb' >tree/snd/b
    "$qelpack" tree >/dev/null && rm -rf tree
}

# row NAME EXPECTED_STATUS EXPECTED_LINE -- COMMAND...
# EXPECTED_LINE must be one whole line of standard output ("" to skip).
row() {
    local name=$1 want_status=$2 want_line=$3
    shift 4
    local dir="$scratch/$name" reason
    if [ -n "${QEL_SKIP_LIST:-}" ] &&
        reason=$(grep -F -- "cli.bad_input.$name: " "$QEL_SKIP_LIST" | head -n 1) &&
        [ -n "$reason" ]; then
        echo "skip $name: ${reason#*: }"
        skipped=$((skipped + 1))
        unset -f setup check
        return
    fi
    rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 2
    if declare -F setup >/dev/null && ! setup; then
        echo "FAIL $name: setup failed"
        failed=$((failed + 1))
        unset -f setup check
        cd "$scratch" || exit 2
        return
    fi
    timeout 60 "$@" >stdout.txt 2>stderr.txt </dev/null
    local status=$? why=""
    [ "$status" = "$want_status" ] || why="status $status, expected $want_status"
    if [ -z "$why" ] && [ -n "$want_line" ] && ! grep -qxF -- "$want_line" stdout.txt; then
        why="no line '$want_line' in stdout"
    fi
    if [ -z "$why" ] && declare -F check >/dev/null && ! check; then
        why="check failed: $(declare -f check | sed -n '3,$p' | tr -s ' \n' ' ')"
    fi
    unset -f setup check
    cd "$scratch" || exit 2
    if [ -n "$why" ]; then
        failed=$((failed + 1))
        echo "FAIL $name: $why"
        sed 's/^/    | /' "$dir/stdout.txt" | head -n 20
    else
        passed=$((passed + 1))
        chmod -R u+rwx "$dir" 2>/dev/null
        rm -rf "$dir"
    fi
}

no_pcm() { [ ! -e t.pcm ]; }
pcm_kept() { [ "$(cat t.pcm)" = keep ]; }
root_kept() { [ "$(cat root.bin)" = keep ]; }
no_hidden() { [ -z "$(ls -A "${1:-.}" | grep '^\.')" ]; }

# The tags announced for a file cut after $1 bytes, with the data tag ending at byte $2.
tags_within() {
    local t=""
    [ "$1" -ge 4 ] && t="'RIFF' "
    [ "$1" -ge 12 ] && t="$t'WAVE' "
    [ "$1" -ge 16 ] && t="$t'fmt ' "
    [ "$1" -ge "$2" ] && t="$t'data' "
    printf '%s' "$t"
}

chmod -R u+rwx "$scratch" 2>/dev/null
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 2

# --- sndsquash: a canonical WAV cut after every header byte, and a little past it. ----------
# Tags are announced as far as their four bytes fit; without the whole size field after "data"
# the file is not a WAV; with it, the declared 4000 bytes are more than the file holds.
for k in $(seq 0 48); do
    tags=$(tags_within "$k" 40)
    setup() { wav 4000 4000 | head -c "$k" >t.wav; }
    if [ "$k" = 0 ]; then
        check() { no_pcm; }
        row "wav-cut-$k" 255 "malloc error:0kb" -- "$sndsquash" t.wav
    elif [ "$k" -lt 44 ]; then
        check() { no_pcm; }
        row "wav-cut-$k" 255 "${tags}file is not WAV !!" -- "$sndsquash" t.wav
    else
        check() { no_pcm && tail -n1 stdout.txt | grep -qx done; }
        row "wav-cut-$k" 0 "${tags}WAV file data size mismatch !!" -- "$sndsquash" t.wav
    fi
done

# The same for an extensible float header (format chunk of 40 bytes, data's size field at 64):
# once the data chunk's header is whole the chunks walk and the size is checked; before, the tag
# scan decides as for any file.
ext_float_wav() {
    printf "RIFF$(le32 4064)WAVEfmt $(le32 40)\\xfe\\xff\\x02\\x00$(le32 44100)$(le32 352800)"
    printf "\\x08\\x00\\x20\\x00\\x16\\x00\\x20\\x00$(le32 3)\\x03\\x00\\x00\\x00\\x00\\x00\\x10\\x00"
    printf "\\x80\\x00\\x00\\xaa\\x00\\x38\\x9b\\x71data$(le32 4000)"
    head -c 4000 /dev/zero
}
for k in $(seq 1 72); do
    tags=$(tags_within "$k" 64)
    setup() { ext_float_wav | head -c "$k" >t.wav; }
    check() { no_pcm; }
    if [ "$k" -lt 68 ]; then
        row "ext-wav-cut-$k" 255 "${tags}file is not WAV !!" -- "$sndsquash" t.wav
    else
        row "ext-wav-cut-$k" 0 "${tags}WAV file data size mismatch !!" -- "$sndsquash" t.wav
    fi
done

# Formats that cannot be converted are refused by name, and an earlier output is kept.
for tag_name in "6 A-law" "7 mu-law" "2 Microsoft ADPCM" "17 IMA ADPCM" "85 MPEG layer 3"; do
    read -r tag format <<<"$tag_name"
    setup() {
        wav 400 400 >t.wav && poke t.wav 20 "$(printf '\\x%02x' "$tag")" && printf keep >t.pcm
    }
    check() { pcm_kept && grep -qF "cannot convert $format samples" stderr.txt; }
    row "wav-format-$tag" 255 "" -- "$sndsquash" t.wav
done

# Data sizes: 0 converts (a silent signal trims to 256 zero samples, 128 bytes); negative,
# equal to the file and past it are refused; more than follows but less than the file is cut.
setup() { wav 0 0 >t.wav; }
check() { [ "$(stat -c %s t.pcm)" = 128 ]; }
row wav-size-0 0 "done" -- "$sndsquash" t.wav
for size_follow in "$((0x80000000)) 100 negative" "144 100 equal-file" "1000000 100 past-file"; do
    read -r size follow what <<<"$size_follow"
    setup() { wav "$size" "$follow" >t.wav; }
    check() { no_pcm; }
    row "wav-size-$what" 0 "'RIFF' 'WAVE' 'fmt ' 'data' WAV file data size mismatch !!" \
        -- "$sndsquash" t.wav
done
setup() { wav 120 100 >t.wav; }
check() { [ -s t.pcm ]; }
row wav-size-cut 0 "conv_count=50 " -- "$sndsquash" -N0 t.wav
setup() { wav 2 2 >t.wav; }
check() { [ -s t.pcm ]; }
row wav-size-tiny 0 "conv_count=1 " -- "$sndsquash" t.wav

# Chunks that walk lead to the data chunk however long the chunks before it; they give the
# bytes of the same samples without them.
for n in 30 100 5000; do
    setup() {
        wav 8 8 >ref.wav && "$sndsquash" ref.wav >/dev/null && wav_with_list "$n" >t.wav
    }
    check() { cmp -s t.pcm ref.pcm; }
    row "wav-list-$n" 0 "done" -- "$sndsquash" t.wav
done
# A LIST chunk that claims to run past the file stops the walk: the tag scan's budget then lets
# "data" be found behind 30 bytes, not behind 100.
setup() { wav_with_list 30 65536 >t.wav; }
check() { [ -s t.pcm ]; }
row wav-list-30-unwalked 0 "done" -- "$sndsquash" t.wav
setup() { wav_with_list 100 65536 >t.wav; }
check() { no_pcm; }
row wav-list-100-unwalked 255 "'RIFF' 'WAVE' 'fmt ' file is not WAV !!" -- "$sndsquash" t.wav

# Inputs that are no WAV at all, or no file.
setup() { printf 'just some words, not a sound at all\n%.0s' 1 2 3 >t.wav; }
check() { no_pcm; }
row wav-text 255 "file is not WAV !!" -- "$sndsquash" t.wav
setup() { mkfifo t.wav; }
check() { no_pcm; }
row wav-fifo 255 "file open err:'t.wav'" -- "$sndsquash" t.wav
setup() { ln -s gone.wav t.wav; }
check() { no_pcm; }
row wav-dangling-link 255 "file open err:'t.wav'" -- "$sndsquash" t.wav

# The output cannot be created or written; a failed run leaves an earlier output alone and no
# hidden file behind. Permissions bind only an unprivileged user, so root runs these as nobody.
as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
setup() { wav 40000 40000 >t.wav && printf keep >t.pcm; }
check() { pcm_kept && no_hidden && grep -qxF "sndsquash: cannot write 't.pcm': File too large" stderr.txt; }
row pcm-file-size-limit 255 "" \
    -- bash -c 'ulimit -f 2; exec "$0" "$@"' "$sndsquash" -D0 -N0 -S0 t.wav
setup() { mkdir ro && wav 400 400 >ro/t.wav && chmod 555 ro; }
check() { [ ! -e ro/t.pcm ] && no_hidden ro; }
row pcm-folder-read-only 255 "file open err:'ro/t.pcm'" -- "${as_user[@]}" "$sndsquash" ro/t.wav
setup() { chmod 777 . && wav 400 400 >t.wav && printf keep >t.pcm && chmod 444 t.pcm; }
check() { pcm_kept && no_hidden; }
row pcm-file-read-only 255 "file open err:'t.pcm'" -- "${as_user[@]}" "$sndsquash" t.wav
# Closed standard descriptors are never taken by the output.
setup() { wav 400 400 >t.wav && "$sndsquash" t.wav >/dev/null && mv t.pcm ref.pcm; }
check() { cmp -s t.pcm ref.pcm; }
row pcm-std-closed 0 "" -- bash -c 'exec "$0" "$@" <&- >&- 2>&-' "$sndsquash" t.wav
setup() { printf 'nope' >t.wav && printf 'keep' >t.pcm; }
check() { pcm_kept; }
row pcm-kept-on-bad-input 255 "file is not WAV !!" -- "$sndsquash" t.wav
setup() { wav 400 400 >t.wav && printf 'keep' >t.pcm; }
check() { pcm_kept; }
row pcm-kept-on-bad-option 1 "argv[1]='-D7'" -- "$sndsquash" -D7 t.wav

# --strict refuses every declared size that does not fit with status 2, and --output fails as
# safely as the name beside the input; an earlier file is kept either way.
for size in $((0x80000000)) 144 1000000 120; do
    setup() { wav "$size" 100 >t.wav && printf keep >t.pcm; }
    check() {
        grep -q "^sndsquash: 't.wav': declared data size $size " stderr.txt && pcm_kept && no_hidden
    }
    row "strict-size-$size" 2 "" -- "$sndsquash" --strict t.wav
done
setup() { wav 40000 40000 >t.wav && printf keep >o.pcm; }
check() {
    [ "$(cat o.pcm)" = keep ] && [ ! -e t.pcm ] && no_hidden &&
        grep -qxF "sndsquash: cannot write 'o.pcm': File too large" stderr.txt
}
row output-file-size-limit 255 "" \
    -- bash -c 'ulimit -f 2; exec "$0" "$@"' "$sndsquash" -D0 -N0 -S0 --output=o.pcm t.wav
setup() { chmod 777 . && wav 400 400 >t.wav && printf keep >o.pcm && chmod 444 o.pcm; }
check() { [ "$(cat o.pcm)" = keep ] && [ ! -e t.pcm ] && no_hidden; }
row output-file-read-only 255 "file open err:'o.pcm'" -- "${as_user[@]}" "$sndsquash" --output o.pcm t.wav

# A batch ended by a signal while it writes: every output there is whole, no hidden file stays.
for sig in TERM INT HUP; do
    setup() {
        mkdir in && wav 40000 40000 >in/t0.wav && "$sndsquash" -q --output=ref.pcm in/t0.wav &&
            for i in $(seq 1 299); do cp in/t0.wav "in/t$i.wav"; done
    }
    check() {
        local f
        no_hidden in && for f in in/*.pcm; do [ ! -e "$f" ] || cmp -s "$f" ref.pcm || return 1; done
    }
    row "batch-ended-by-$sig" 0 "" -- bash -c '"$0" --batch -q -j 2 in/*.wav & p=$!
        sleep 0.05; kill -'"$sig"' $p; wait $p; s=$?; [ $s = $((128 + $(kill -l '"$sig"'))) ] || [ $s = 0 ]' \
        "$sndsquash"
done
# A reader of a batch's standard output that quits early ends it the same way.
setup() { mkdir in && for i in $(seq 0 99); do wav 40000 40000 >"in/t$i.wav"; done; }
check() { no_hidden in; }
row batch-reader-quits 0 "" -- bash -c '"$0" --batch -j 2 in/*.wav | head -c 1 >/dev/null' \
    "$sndsquash"

# Names around and past the old 256-byte texts convert in full, beside their input.
for len in 250 255 256 300; do
    long_dir=$(printf 'd%.0s' $(seq 1 $((len - 117))))
    long_name=$long_dir/$(printf 'n%.0s' $(seq 1 112))
    setup() { mkdir "$long_dir" && wav 400 400 >"$long_name.wav"; }
    check() { [ -s "$long_name.pcm" ]; }
    row "wav-path-$len" 0 "done" -- "$sndsquash" "$long_name.wav"
done

# --- qelpack: images cut inside every header field, and damaged links between entries. ----
for k in 1 4 8 12 16 20 36 68 100 103; do
    setup() { make_image && head -c "$k" root.bin >cut.bin; }
    row "image-cut-$k-list" 255 "entry 0 at 00000000: header runs past the end of the image" \
        -- "$qelpack" -l cut.bin
    setup() { make_image && head -c "$k" root.bin >cut.bin; }
    row "image-cut-$k-test" 255 "" -- "$qelpack" -t cut.bin
    setup() { make_image && head -c "$k" root.bin >cut.bin; }
    check() { [ "$(ls)" = "$(printf "cut.bin\nroot.bin\nstderr.txt\nstdout.txt")" ]; }
    row "image-cut-$k-extract" 255 "" -- "$qelpack" -e cut.bin
done
setup() { make_image && : >cut.bin; }
row image-empty-list 255 "image is empty" -- "$qelpack" -l cut.bin
setup() { make_image && head -c 106 root.bin >cut.bin; }
row image-cut-in-data 255 "entry 0 at 00000000: data runs past the end of the image" \
    -- "$qelpack" -l cut.bin
# Cut inside the second header: the first entry is still unpacked.
for k in 112 150 215; do
    setup() { make_image && head -c "$k" root.bin >cut.bin; }
    check() { [ "$(cat a)" = abc ] && [ ! -e snd ]; }
    row "image-cut-second-$k" 255 "entry 1 at 00000070: header runs past the end of the image" \
        -- "$qelpack" -e cut.bin
done
setup() { make_image && poke root.bin 12 "$(le32 16)"; }
row image-next-backwards 255 "entry 0 at 00000000: next falls inside the entry" \
    -- "$qelpack" -l root.bin
setup() { make_image && poke root.bin 12 "$(le32 0)"; }
check() { grep -q "114 bytes follow the last entry's data" stdout.txt; }
row image-next-zero-early 255 "" -- "$qelpack" -t root.bin
setup() { make_image && poke root.bin 12 "$(le32 65536)"; }
row image-next-outside 255 "entry 0 at 00000000: next leads past the end of the image" \
    -- "$qelpack" -l root.bin
setup() { make_image && poke root.bin 68 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'; }
row image-name-without-nul 255 "entry 0 at 00000000: file name has no NUL within 32 bytes" \
    -- "$qelpack" -l root.bin
setup() { make_image && poke root.bin 148 'SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS'; }
row image-label-without-nul 255 "entry 1 at 00000070: directory name has no NUL within 32 bytes" \
    -- "$qelpack" -l root.bin
setup() { make_image && poke root.bin 112 'QeLx'; }
row image-head-magic 255 "entry 1 at 00000070: head magic is not QeLh" -- "$qelpack" -l root.bin
setup() { make_image && poke root.bin 212 'QeLx'; }
row image-tail-magic 255 "entry 1 at 00000070: tail magic is not QeLf" -- "$qelpack" -l root.bin
setup() { make_image; }
row image-sound 0 "sound: 2 entries" -- "$qelpack" -t root.bin

# --- qelpack: a failed or refused run leaves an existing root.bin alone. ------------------
setup() { printf keep >root.bin; }
check() { root_kept; }
row root-kept-on-bad-option 1 "" -- "$qelpack" -x .
setup() { printf keep >root.bin; }
check() { root_kept; }
row root-kept-on-usage 0 "" -- "$qelpack"

# --- qelpack: the image is written beside root.bin and put in place only when whole. -------
tree_with() {
    mkdir -p tree && printf 'abc' >tree/a && head -c "$1" /dev/zero | tr '\0' x >tree/big
}
setup() { tree_with 100000 && printf keep >root.bin; }
check() {
    root_kept && no_hidden &&
        [ "$(cat stderr.txt)" = "qelpack: 'root.bin' could not be written: File too large" ]
}
row root-kept-on-write-limit 255 "" \
    -- bash -c 'ulimit -f 8; exec "$0" "$@"' "$qelpack" tree
setup() { tree_with 10; }
check() { [ "$(head -c 4 root.bin)" = QeLh ]; }
row root-with-stdout-closed 0 "" -- bash -c 'exec "$0" "$@" >&-' "$qelpack" tree
# A reader of standard output that has quit ends the run at its first line: no new file stays.
setup() { tree_with 10 && printf keep >root.bin; }
check() { root_kept && no_hidden; }
row root-kept-when-reader-quits 0 "" -- bash -c '{ sleep 0.3; exec "$0" "$@"; } | true' \
    "$qelpack" tree
setup() { tree_with 10 && mkfifo root.bin; }
check() { [ -p root.bin ]; }
row root-is-fifo 255 " fopen err:root.bin" -- "$qelpack" tree
# A FIFO in the tree is never opened: a writer waiting on it stays waiting.
setup() {
    tree_with 10 && mkfifo tree/p &&
        { timeout 30 bash -c 'exec 3>tree/p; echo >opened' >/dev/null 2>&1 & } &&
        sleep 0.3 # the writer is waiting in its open by now
}
check() { sleep 0.3 && [ ! -e opened ] && timeout 5 bash -c ': <tree/p'; }
row tree-fifo-not-opened 0 "done" -- "$qelpack" tree
# Permissions bind only an unprivileged user (root runs these as nobody). A file that cannot be
# read and a folder that cannot be listed are left out; under --strict they fail the run, which
# keeps the old image. A folder that cannot be written takes no image at all.
unreadable_tree() {
    chmod 777 . && printf keep >root.bin && chmod 666 root.bin && mkdir -p d/sub &&
        printf a >d/a && printf b >d/b && printf c >d/sub/c && chmod 000 d/b d/sub
}
setup() { unreadable_tree; }
check() { [ ! -s stderr.txt ] && [ "$(head -c 4 root.bin)" = QeLh ] && no_hidden; }
row unreadable-left-out 0 "done" -- "${as_user[@]}" "$qelpack" d
setup() { unreadable_tree; }
check() {
    root_kept && no_hidden && [ "$(cat stderr.txt)" = "qelpack: './d/b': Permission denied
qelpack: './d/sub': folder cannot be listed: Permission denied" ]
}
row strict-unreadable 2 "'./d/sub' dir open errno=13 " -- "${as_user[@]}" "$qelpack" --strict d
setup() { mkdir d && printf a >d/a && printf keep >root.bin && chmod 555 .; }
check() { root_kept && no_hidden; }
row root-folder-read-only 255 "qel_open() error" -- "${as_user[@]}" "$qelpack" d
# Memory limits stop a sanitizer's shadow memory too: there they are not set.
data_limit=300000
grep -q __asan_init "$qelpack" && data_limit=unlimited
# One descriptor and no file contents held at a time: every file is packed with few descriptors
# left (some inherited from the caller) and little memory, sparse files of 100 MB included.
setup() {
    mkdir -p tree/snd && for i in $(seq 1 220); do printf '%s' "$i" >"tree/f$i"; done &&
        for i in $(seq 1 20); do truncate -s 100M "tree/snd/s$i"; done
}
check() { [ "$(grep -c '^hash:' stdout.txt)" = 240 ]; }
row many-files-few-descriptors 0 "done" -- bash -c \
    "ulimit -n 16; ulimit -d $data_limit; exec 3<tree/f1 4<tree/f1 5<tree/f1 6<tree/f1 7<tree/f1 8<tree/f1 9<tree/f1"'; exec "$0" "$@"' \
    "$qelpack" tree
# -l and -t map the image: a huge one needs no memory of its size and stops at its first fault.
setup() { truncate -s 5G big.bin; }
row image-huge-list 255 "entry 0 at 00000000: head magic is not QeLh" \
    -- bash -c "ulimit -d $data_limit"'; exec "$0" "$@"' "$qelpack" -l big.bin
setup() { truncate -s 5G big.bin; }
row image-huge-test 255 "damaged: 2 problems" \
    -- bash -c "ulimit -d $data_limit"'; exec "$0" "$@"' "$qelpack" -t big.bin

if [ "$skipped" = 0 ]; then
    echo "bad input: $passed passed, $failed failed"
else
    echo "bad input: $passed passed, $failed failed, $skipped skipped"
fi
[ "$failed" = 0 ]
