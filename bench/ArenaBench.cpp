// The cost of C++ exceptions while the code arena holds many routines. The
// C++ runtime searches every unwind registration of the process on each
// throw; the arena registers one per chunk, not one per routine, so a host's
// own throw costs the same with 100,000 live routines as with none.
//
//   throw/host/<routines>     a throw and catch of the host's own, three frames deep
//   throw/routine/<routines>  a host function's throw through a routine to the caller of Evaluate
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/Bench.h"
#include "evaluator/QuillEvaluator.h"

namespace quill::bench {
namespace {

__attribute__((noinline)) void ThrowFrom(int ADepth) {
  if (ADepth == 0) throw std::runtime_error("host");
  ThrowFrom(ADepth - 1);
  benchmark::ClobberMemory();  // no tail call: every frame stays
}

double Refuse(double) { throw std::runtime_error("refused"); }

// ACount copies of a compiled routine in the arena, as ACount evaluators
// would hold them (without the memory of the evaluators themselves).
std::vector<std::unique_ptr<TCodeBlock>> LiveRoutines(std::size_t ACount) {
  TQuillEvaluator evaluator;
  evaluator.SetFormula("sin(x)*2+cos(y)/3+x^2");
  evaluator.Compile();
  std::vector<std::unique_ptr<TCodeBlock>> routines;
  for (std::size_t i = 0; i < ACount; ++i) {
    routines.push_back(std::make_unique<TCodeBlock>());
    routines.back()->Assign(evaluator.Code().Buffer(), static_cast<std::size_t>(evaluator.Code().Size()));
  }
  return routines;
}

void HostThrow(benchmark::State& AState) {
  auto routines = LiveRoutines(static_cast<std::size_t>(AState.range(0)));
  for (auto _ : AState) {
    try {
      ThrowFrom(3);
    } catch (const std::runtime_error& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
  AState.counters["chunks"] = static_cast<double>(TCodeArena::LiveChunks());
}

void RoutineThrow(benchmark::State& AState) {
  auto routines = LiveRoutines(static_cast<std::size_t>(AState.range(0)));
  TQuillEvaluator evaluator;
  evaluator.AddFunc("refuse", reinterpret_cast<void*>(&Refuse), 1);
  evaluator.SetFormula("1+2*refuse(x)");
  evaluator.Compile();
  for (auto _ : AState) {
    try {
      benchmark::DoNotOptimize(evaluator.Evaluate1D(0.5));
    } catch (const std::runtime_error& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
  AState.counters["chunks"] = static_cast<double>(TCodeArena::LiveChunks());
}

}  // namespace

void RegisterArenaBenchmarks() {
  benchmark::RegisterBenchmark("throw/host", HostThrow)->Arg(0)->Arg(100000);
  benchmark::RegisterBenchmark("throw/routine", RoutineThrow)->Arg(0)->Arg(100000);
}

}  // namespace quill::bench
