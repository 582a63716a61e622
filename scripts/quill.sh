#!/usr/bin/env bash
# The quill command from a fresh clone: installs what is missing, builds the
# command quietly (once; later runs rebuild only what changed) and runs it with
# the arguments given, from the current folder:
#
#   bash scripts/quill.sh 'sin(x)^2 + cos(x)^2' 0.5
#
# Only the command's own output goes to standard output; installing and
# building report on standard error, and only when something fails or is
# installed. The exit status is the command's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/quill
log=$build.log

"$root/scripts/install-deps.sh" libtbb-dev >&2

mkdir -p "$root/build"
if ! { [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
         -DQUILL_BUILD_TESTS=OFF >"$log" 2>&1; } ||
   ! cmake --build "$build" --target quill_tool -j "$(nproc)" >>"$log" 2>&1; then
  echo "quill: the build failed; the last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
exec "$build/tools/quill" "$@"
