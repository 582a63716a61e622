// columns/<shape>/<rows>: a batch over named columns against the same
// arithmetic over x, y and z, in nanoseconds per row, so that what binding
// any variable costs can be read off as a ratio:
//   abcd   "a*b+c*d", four host variables bound to columns
//   xyz    "x*y+z*x", the arrays of x, y and z (three columns)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/Bench.h"
#include "quill/QuillEvaluator.h"

namespace quill::bench {
namespace {

void BenchColumns(benchmark::State& AState, bool AFourColumns, std::size_t ARows) {
  std::mt19937_64 generator(19);
  std::uniform_real_distribution<double> uniform(0.5, 2.0);
  std::vector<std::vector<double>> columns(4, std::vector<double>(ARows));
  for (std::vector<double>& column : columns)
    for (double& value : column) value = uniform(generator);
  std::vector<double> results(ARows);
  double cells[4] = {};
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmNative);
  static const char* const names[4] = {"a", "b", "c", "d"};
  for (int k = 0; k < 4; ++k) evaluator.AddVariable(names[k], &cells[k]);
  evaluator.SetFormula(AFourColumns ? "a*b+c*d" : "x*y+z*x");
  evaluator.Compile();
  const TBatchColumn bound[4] = {{"a", columns[0].data()}, {"b", columns[1].data()}, {"c", columns[2].data()},
                                 {"d", columns[3].data()}};
  for (auto _ : AState) {
    if (AFourColumns)
      evaluator.EvaluateBatch(bound, results.data(), ARows, 1);
    else
      evaluator.EvaluateBatch(columns[0].data(), columns[1].data(), columns[2].data(), results.data(), ARows, 1);
    benchmark::ClobberMemory();
  }
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations() * ARows));
}

}  // namespace

void RegisterColumnsBenchmarks() {
  for (std::size_t rows : {std::size_t{4096}, std::size_t{1'000'000}})
    for (bool four : {true, false}) {
      const std::string title = std::string("columns/") + (four ? "abcd" : "xyz") + "/" + std::to_string(rows);
      benchmark::RegisterBenchmark(title.c_str(), BenchColumns, four, rows)->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace quill::bench
