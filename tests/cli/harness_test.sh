#!/usr/bin/env bash
# Checks run_case.sh itself on made-up cases and a stand-in program: leftovers of earlier runs
# never reach a new one, and QEL_UPDATE_GOLDENS rewrites a case so that it then passes.
# Usage: harness_test.sh WORK_DIR
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: harness_test.sh WORK_DIR}
failed=0

chmod -R u+rwx "$work" 2>/dev/null
rm -rf "$work"
mkdir -p "$work/case" || exit 2
work=$(cd "$work" && pwd)
case_dir=$work/case

# Stand-in program: a banner with a build date, a line on stderr, writes ARG1 into made,
# ends with status ARG2.
bin=$work/prog
cat >"$bin" <<'PROG'
#!/usr/bin/env bash
echo "built Dec  1 2026 09:05:07"
echo "to stderr" >&2
printf '%s' "$1" >made
exit "$2"
PROG
chmod +x "$bin"

# expect NAME WANTED_STATUS [VAR=VALUE...]: runs the case (environment as given) and checks
# run_case.sh's status.
expect() {
    local name=$1 want=$2 got
    shift 2
    env "$@" bash "$here/run_case.sh" "$bin" "$case_dir" "$work/run-dir" >"$work/log" 2>&1
    got=$?
    if [ "$got" != "$want" ]; then
        echo "FAIL: $name: run_case.sh ended $got, expected $want" >&2
        sed 's/^/    /' "$work/log" >&2
        failed=1
    fi
}

printf 'abc\n0\n' >"$case_dir/args"
printf 'built {{BUILD_DATE}}\n' >"$case_dir/stdout"
printf 'to stderr\n' >"$case_dir/stderr"
mkdir -p "$case_dir/out" && printf 'abc' >"$case_dir/out/made"
printf '[ ! -e ../left-beside ] && [ ! -e left-inside ]\n' >"$case_dir/check"
expect "a matching case" 0

# What an earlier run may leave: files beside and in the scratch folder, a folder that cannot
# be entered or written (only binding for users other than root).
mkdir -p "$work/run-dir/run/locked/deep" "$work/run-dir/shut"
touch "$work/run-dir/left-beside" "$work/run-dir/run/left-inside"
chmod 0500 "$work/run-dir/run/locked" && chmod 0 "$work/run-dir/run/locked/deep"
chmod 0 "$work/run-dir/shut"
expect "leftovers of an earlier run" 0

printf 'built {{BUILD_DATE}}\nmore\n' >"$case_dir/stdout"
expect "stdout differs" 1
printf 'xyz' >"$case_dir/out/made"
expect "out/ differs" 1

# Rewritten goldens: the date is a pattern again, status 0 leaves no file, out/ loses a file the
# run did not write, and the case passes afterwards.
printf '3\n' >"$case_dir/status"
printf 'stale' >"$case_dir/out/gone"
rm "$case_dir/stderr"
expect "update" 0 QEL_UPDATE_GOLDENS=1
printf 'built {{BUILD_DATE}}\n' | cmp -s - "$case_dir/stdout" || {
    echo "FAIL: update: stdout is not the run's with {{BUILD_DATE}}" >&2
    failed=1
}
printf 'to stderr\n' | cmp -s - "$case_dir/stderr" || {
    echo "FAIL: update: stderr not written" >&2
    failed=1
}
[ ! -e "$case_dir/status" ] || { echo "FAIL: update: status 0 kept a status file" >&2; failed=1; }
out_files=$(cd "$case_dir/out" && find . -type f)
if [ "$out_files" != ./made ] || [ "$(cat "$case_dir/out/made")" != abc ]; then
    echo "FAIL: update: out/ is not exactly made" >&2
    failed=1
fi
expect "after the update" 0

printf 'abc\n4\n' >"$case_dir/args"
expect "update, another status" 0 QEL_UPDATE_GOLDENS=1
[ "$(cat "$case_dir/status")" = 4 ] || { echo "FAIL: update: status 4 not written" >&2; failed=1; }

# A failing check is an assertion of its own, not a golden: the update does not hide it.
printf 'false\n' >"$case_dir/check"
expect "update with a failing check" 1 QEL_UPDATE_GOLDENS=1

[ $failed = 0 ] && echo "run_case.sh: every check passed"
exit $failed
