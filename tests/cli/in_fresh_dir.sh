#!/usr/bin/env bash
# Empties a test's own work folder, read-only leftovers of an earlier run included, then runs
# the command given, which keeps its scratch files under that folder.
# Usage: in_fresh_dir.sh WORK_DIR COMMAND [ARG...]
set -u
work=${1:?usage: in_fresh_dir.sh WORK_DIR COMMAND [ARG...]}
shift
chmod -R u+rwx "$work" 2>/dev/null
rm -rf "$work"
if [ -e "$work" ] || ! mkdir -p "$work"; then
    echo "FAIL: cannot empty $work" >&2
    exit 1
fi
exec "$@"
