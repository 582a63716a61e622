// quill-bench: Quill against native C++ and the peer libraries, in one run, so
// that every ratio compares numbers measured on the same machine at the same
// time. scripts/bench.sh runs it and turns its JSON into BENCHMARKS.md.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <string>

#include "backend/native/NativeCodeGen.h"
#include "bench/Bench.h"

int main(int argc, char** argv) {
  // muparser's bulk mode runs OpenMP threads; every other system runs on one
  // thread, and so does it here.
  omp_set_num_threads(1);
  benchmark::AddCustomContext("compiler", "g++ " __VERSION__);
  benchmark::AddCustomContext("batch_lanes", std::to_string(quill::BatchLanes()));  // the native batch's vector width
  quill::bench::RegisterEvalBenchmarks();
  quill::bench::RegisterCompileBenchmarks();
  quill::bench::RegisterThreadsBenchmarks();
  quill::bench::RegisterArenaBenchmarks();
  quill::bench::RegisterColumnsBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
