// threads/<formula>/<points>/<threads>: EvaluateBatch of the native model over
// 10^6 and 10^7 points with one and two threads, in wall-clock time, so that
// the scaling of one run can be read off as a ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/Bench.h"
#include "bench/Formulas.h"
#include "quill/QuillEvaluator.h"

namespace quill::bench {
namespace {

constexpr std::size_t MostPoints = 10'000'000;

// The points and results of every run, made once: 10^7 points take 320 MB.
struct TArrays {
  TPoints Points = MakePoints(MostPoints);
  std::vector<double> Results = std::vector<double>(MostPoints);
};

TArrays& Arrays() {
  static TArrays arrays;
  return arrays;
}

void BenchThreads(benchmark::State& AState, std::size_t AIndex, std::size_t ACount, unsigned AThreads) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmNative);
  evaluator.SetFormula(Formulas()[AIndex].Text);
  evaluator.Compile();
  TArrays& arrays = Arrays();
  const TPoints& points = arrays.Points;
  for (auto _ : AState) {
    evaluator.EvaluateBatch(points.X.data(), points.Y.data(), points.Z.data(), arrays.Results.data(), ACount,
                            AThreads);
    benchmark::ClobberMemory();
  }
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations() * ACount));
  AState.counters["threads"] = AThreads;
}

}  // namespace

void RegisterThreadsBenchmarks() {
  for (const char* name : {"F2", "F4", "F7", "F8", "F1"}) {
    std::size_t index = 0;
    while (Formulas()[index].Name != std::string(name)) ++index;
    for (std::size_t count : {std::size_t{1'000'000}, MostPoints})
      for (unsigned threads : {1u, 2u}) {
        std::string title = std::string("threads/") + name + "/" + std::to_string(count) + "/" + std::to_string(threads);
        benchmark::RegisterBenchmark(title.c_str(), BenchThreads, index, count, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
  }
}

}  // namespace quill::bench
