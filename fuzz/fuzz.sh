#!/usr/bin/env bash
# Builds Quill's fuzz targets with clang (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them, nproc at a time, each for the
# given number of seconds over its seed corpus and dictionary:
#
#   fuzz/fuzz.sh [seconds] [target...]      targets: formula differential format number
#
# Everything goes to build/fuzz/: the binaries, the growing corpora, a log per
# target and the inputs that crashed or diverged (findings/<target>/). Once a
# finding's fault is fixed, copy the input to fuzz/regressions/<target>/: the
# ordinary test run replays those and the seeds on every build, without clang.
# Long runs stay out of CI; this script is for developers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(formula differential format number)

"$root/scripts/install-deps.sh" clang libclang-rt-14-dev libtbb-dev

# clang 14 cannot evaluate libstdc++'s std::string constructor at compile
# time, so it refuses the message texts' constinit; without it their store is
# constructed dynamically, at a priority before the units start and assign
# them (frontend/Errors.cpp).
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -Dconstinit=)
mkdir -p "$out/obj" "$out/logs"

# The library as the project's CMake builds it for this target (its files and
# its generated version header), with clang and the fuzzer's instrumentation.
cmake -S "$root" -B "$out/lib" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS="${flags[*]} -fsanitize=fuzzer-no-link" -DQUILL_BUILD_TESTS=OFF -DQUILL_BUILD_TOOLS=OFF \
      -DQUILL_BUILD_PYTHON=OFF >"$out/logs/library.log"
cmake --build "$out/lib" --target quill -j "$(nproc)" >>"$out/logs/library.log"
flags+=(-I"$root" -I"$root/include" -I"$out/lib/generated" -I"$root/tests")

# What the targets share, compiled without the fuzzer's main; an object is
# kept while neither its source nor any header is newer.
sources=("$root/tests/support/Machine.cpp" "$root/tests/support/ReferenceInterpreter.cpp" "$root/fuzz/FuzzTargets.cpp")
objects=()
for source in "${sources[@]}"; do
  relative=${source#"$root/"}
  objects+=("$out/obj/${relative//\//_}.o")
done
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c '
  source={}; relative=${source#"'"$root"'/"}; object="'"$out"'/obj/${relative//\//_}.o"
  if [ "$object" -nt "$source" ] && [ -z "$(find "'"$root"'" -path "*/build" -prune -o -name "*.h" -newer "$object" -print -quit)" ]; then exit 0; fi
  clang++ '"${flags[*]}"' -fsanitize=fuzzer-no-link -c "$source" -o "$object"'
objects+=("$out/lib/libquill.a")

# Seeds: the formula targets share theirs; a dictionary of the language's tokens.
seeds() { case $1 in differential) echo formula ;; *) echo "$1" ;; esac; }
dictionary() { case $1 in format) echo "$root/fuzz/format.dict" ;; *) echo "$root/fuzz/formula.dict" ;; esac; }

run_target() {
  local name=$1 function binary
  function="Fuzz$(tr '[:lower:]' '[:upper:]' <<<"${name:0:1}")${name:1}"
  binary="$out/$name"
  clang++ "${flags[@]}" -fsanitize=fuzzer -DQUILL_FUZZ_TARGET="$function" "$root/fuzz/FuzzMain.cpp" \
    "${objects[@]}" -ltbb -o "$binary"
  mkdir -p "$out/corpus/$name" "$out/findings/$name"
  # libFuzzer stops at a corpus folder that does not exist: a target may have
  # no regressions yet.
  local inputs=("$out/corpus/$name" "$root/fuzz/corpus/$(seeds "$name")")
  [ -d "$root/fuzz/regressions/$name" ] && inputs+=("$root/fuzz/regressions/$name")
  # One worker process that libFuzzer restarts after a finding, so a run goes
  # on for its whole time and collects every finding, not only the first.
  "$binary" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=6000 -max_len=4096 \
    -dict="$(dictionary "$name")" -artifact_prefix="$out/findings/$name/" \
    "${inputs[@]}" \
    >"$out/logs/$name.log" 2>&1 || true
  echo "== $name: ${seconds} s, last status: $(grep -E '^#[0-9]+' "$out/logs/$name.log" | tail -1)"
  echo "   findings: $(ls "$out/findings/$name" | wc -l) (log: $out/logs/$name.log)"
}

running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
