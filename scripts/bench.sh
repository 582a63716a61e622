#!/usr/bin/env bash
# The benchmark command: installs Google Benchmark and the peer libraries from
# Debian, builds quill-bench (Release, x86-64) in build/bench, runs it once, and
# rewrites the generated block of BENCHMARKS.md from its JSON output. Arguments
# go to quill-bench (e.g. --benchmark_filter=eval/F1/ for a quick look; the
# table then shows only what ran).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"

"$root/scripts/install-deps.sh" libtbb-dev libbenchmark-dev libmuparser-dev libfparser-dev libmatheval-dev pkg-config python3

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_BENCHMARKS=ON -DQUILL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quill-bench

# Five repetitions in random order, so that a burst of load on the machine
# does not fall on one system only; the table takes the fastest CPU time.
"$build/bench/quill-bench" \
  --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.1 \
  --benchmark_display_aggregates_only=true \
  --benchmark_out="$build/results.json" --benchmark_out_format=json \
  "$@"

python3 "$root/bench/make_table.py" "$build/results.json" "$root/BENCHMARKS.md"
echo "BENCHMARKS.md updated from $build/results.json"
