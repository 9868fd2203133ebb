#!/usr/bin/env bash
# Runs one command-line case folder against a built program and compares what it did.
# Usage: run_case.sh BIN CASE_DIR WORK_DIR
#
# A case folder may hold:
#   args            the arguments, one per line (@SCRATCH@ stands for the scratch folder)
#   in/             copied into a fresh scratch folder, where the program runs
#   setup           bash script run in the scratch folder before the program
#   stdout, stderr  the exact bytes expected (absent: nothing expected); {{BUILD_DATE}} stands
#                   for the banner's build date and time
#   status          the exit status expected (absent: 0)
#   out/            every file the run must create or change, with its exact bytes; any other
#                   file created or changed fails the case
#   check           bash script run in the scratch folder afterwards; must exit 0
#   NAME.windows    with QEL_GOLDEN_PLATFORM=windows, expected in place of stdout, stderr or
#                   status NAME, where that system's output differs (its paths, its errors)
#
# WORK_DIR belongs to this case alone and is emptied before every run, read-only leftovers
# included; the scratch folder is WORK_DIR/run, so whatever a run leaves beside it (../x) is
# gone by the next run too.
#
# With QEL_UPDATE_GOLDENS=1 in the environment, stdout, stderr, status and out/ are rewritten
# from this run (banner dates become {{BUILD_DATE}}) before they are compared, for review in
# the diff; check still has to pass. Binary files under in/ come from tests/cli/*/make_*.sh.
#   QEL_UPDATE_GOLDENS=1 ctest --test-dir build/release -R '^cli\.qelpack\.tree$'
set -u
export LC_ALL=C

bin=$1
case_dir=$2
work=${3:?usage: run_case.sh BIN CASE_DIR WORK_DIR}
# The run happens elsewhere, so relative paths are made absolute first.
case $bin in */*) bin=$(cd "$(dirname "$bin")" && pwd)/${bin##*/} ;; esac
case_dir=$(cd "$case_dir" && pwd) || exit 1
scratch=$work/run
update=${QEL_UPDATE_GOLDENS:-0}
platform=${QEL_GOLDEN_PLATFORM:-}

# The golden NAME for this platform: NAME.PLATFORM where there is one.
golden() {
    if [ -n "$platform" ] && [ -e "$case_dir/$1.$platform" ]; then
        echo "$case_dir/$1.$platform"
    else
        echo "$case_dir/$1"
    fi
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# chmod first: a previous run may have left folders without write or search permission.
chmod -R u+rwx "$work" 2>/dev/null
rm -rf "$work"
[ -e "$work" ] && fail "cannot empty $work"
mkdir -p "$scratch" || fail "cannot make $scratch"
if [ -d "$case_dir/in" ]; then
    cp -a "$case_dir/in/." "$scratch/" || fail "cannot copy in/"
fi
cd "$scratch" || fail "cannot enter $scratch"
scratch=$(pwd) # @SCRATCH@ must work from any folder
if [ -f "$case_dir/setup" ]; then
    BIN=$bin bash "$case_dir/setup" || fail "setup failed"
fi

# One or more "path<TAB>signature" lines per file and link; huge sparse files are not hashed.
snapshot() {
    {
        find . -path ./.case -prune -o -type f -printf '%p\t%s %T@\n'
        find . -path ./.case -prune -o -type f -size -65536k -exec sha256sum {} + |
            sed -E 's/^([0-9a-f]{64})  (.*)$/\2\t\1/'
        find . -path ./.case -prune -o -type l -printf '%p\t-> %l\n'
    } | sort
}
mkdir .case
snapshot >.case/before

args=()
if [ -f "$case_dir/args" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
        args+=("${line//@SCRATCH@/$scratch}")
    done <"$case_dir/args"
fi

timeout 120 "$bin" "${args[@]}" >.case/stdout 2>.case/stderr </dev/null
status=$?
snapshot >.case/after

changed=$(comm -13 .case/before .case/after | cut -f1 | sort -u)
date_re='[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}'

# Copies the run's SRC over the golden DEST, or removes DEST when SRC is empty (nothing is
# expected then); says so when that changes the golden.
put_golden() {
    local src=$1 dest
    dest=$(golden "$2")
    if [ -s "$src" ]; then
        cmp -s "$src" "$dest" && return
        { mkdir -p "$(dirname "$dest")" && cp "$src" "$dest"; } || fail "cannot write $dest"
    else
        [ -e "$dest" ] || return
        rm -f "$dest"
    fi
    echo "updated: ${dest#"$case_dir"/}" >&2
}

if [ "$update" = 1 ]; then
    for name in stdout stderr; do
        sed -E "s/$date_re/{{BUILD_DATE}}/" ".case/$name" >".case/$name.golden"
        put_golden ".case/$name.golden" "$name"
    done
    if [ "$status" = 0 ]; then
        : >.case/status.golden
    else
        echo "$status" >.case/status.golden
    fi
    put_golden .case/status.golden status
    # out/ holds exactly the files the run created or changed; empty ones are kept.
    if [ -d "$case_dir/out" ]; then
        old_files=$(cd "$case_dir/out" && find . -type f | sort)
        if [ "$old_files" != "$changed" ]; then
            rm -rf "$case_dir/out"
            echo "updated: out/" >&2
        fi
    fi
    while IFS= read -r f; do
        [ -n "$f" ] || continue
        dest=$case_dir/out/$f
        cmp -s "$f" "$dest" && continue
        { mkdir -p "$(dirname "$dest")" && cp "$f" "$dest"; } || fail "cannot write $dest"
        echo "updated: out/${f#./}" >&2
    done <<<"$changed"
fi

# Whether updated or not, the goldens are compared: a run that cannot be written down as a case
# (a link among the changes, say) still fails.
ok=1
compare_stream() {
    local name=$1 expected actual=.case/$1
    expected=$(golden "$name")
    [ -f "$expected" ] || expected=/dev/null
    if grep -q '{{BUILD_DATE}}' "$expected"; then
        sed -E "s/$date_re/{{BUILD_DATE}}/" "$actual" >"$actual.norm"
        actual=$actual.norm
    fi
    if ! cmp -s "$expected" "$actual"; then
        echo "--- $name differs (expected, then actual):" >&2
        diff <(od -c "$expected") <(od -c "$actual") | head -40 >&2
        ok=0
    fi
}
compare_stream stdout
compare_stream stderr

want_status=0
status_file=$(golden status)
[ -f "$status_file" ] && want_status=$(tr -d ' \n' <"$status_file")
if [ "$status" != "$want_status" ]; then
    echo "--- status $status, expected $want_status" >&2
    ok=0
fi

# Files the run created or changed must be exactly those of out/.
expected_files=""
if [ -d "$case_dir/out" ]; then
    expected_files=$(cd "$case_dir/out" && find . -type f | sort)
fi
if [ "$changed" != "$expected_files" ]; then
    echo "--- files created or changed:" >&2
    echo "${changed:-(none)}" >&2
    echo "--- expected:" >&2
    echo "${expected_files:-(none)}" >&2
    ok=0
fi
for f in $expected_files; do
    if ! cmp -s "$case_dir/out/$f" "$f"; then
        echo "--- $f differs from out/$f" >&2
        ok=0
    fi
done

if [ -f "$case_dir/check" ]; then
    BIN=$bin bash "$case_dir/check" || { echo "--- check failed" >&2; ok=0; }
fi

[ $ok = 1 ] || exit 1
exit 0
