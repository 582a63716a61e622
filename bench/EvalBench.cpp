// Evaluation benchmarks: every system on every formula, over the same points.
// Before it is timed, each system's results are compared with the native
// reference, so that no system is timed doing nothing or doing it wrong.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "bench/Bench.h"
#include "bench/Formulas.h"
#include "bench/Systems.h"

namespace quill::bench {
namespace {

constexpr std::size_t PointCount = 4096;  // small enough to stay in L1/L2 with its results
constexpr double Tolerance = 1e-9;        // relative, or absolute below 1

const TPoints& Points() {
  static const TPoints points = MakePoints(PointCount);
  return points;
}

// The native reference's results for formula AIndex.
std::vector<double> Expected(std::size_t AIndex) {
  std::vector<double> expected(PointCount);
  TNativeFormula formula = NativeFormula(AIndex);
  const TPoints& points = Points();
  for (std::size_t i = 0; i < PointCount; ++i) expected[i] = formula(points.X[i], points.Y[i], points.Z[i]);
  return expected;
}

// The first point where AResults and AExpected disagree, described; empty
// when they agree everywhere.
std::string FindMismatch(const std::vector<double>& AResults, const std::vector<double>& AExpected) {
  const TPoints& points = Points();
  for (std::size_t i = 0; i < AResults.size(); ++i) {
    double expected = AExpected[i];
    if (std::fabs(AResults[i] - expected) <= Tolerance * std::fmax(1.0, std::fabs(expected))) continue;
    char text[200];
    std::snprintf(text, sizeof text, "wrong result at x=%.17g y=%.17g z=%.17g: %.17g, native %.17g", points.X[i],
                  points.Y[i], points.Z[i], AResults[i], expected);
    return text;
  }
  return {};
}

// Whether the system turned the formula into a constant: it evaluates a point
// of NaNs without error to a number, though every formula of the set depends
// on x.
bool FoldsToConstant(TSystemKind AKind, std::size_t AIndex) {
  static const TPoints nanPoint = {{NAN}, {NAN}, {NAN}};
  double result = 0;
  std::unique_ptr<TSystem> system = MakeSystem(AKind, AIndex, nanPoint);
  system->Run(&result);
  return !std::isnan(result) && !system->LastFailed();
}

// eval/<formula>/<system>: evaluates all the points per iteration.
void BenchEval(benchmark::State& AState, std::size_t AIndex, TSystemKind AKind) {
  std::unique_ptr<TSystem> system;
  bool constant = false;
  try {
    system = MakeSystem(AKind, AIndex, Points());
    constant = FoldsToConstant(AKind, AIndex);
  } catch (const std::exception& AError) {
    AState.SkipWithError(AError.what());
    return;
  }
  std::vector<double> results(PointCount);
  system->Run(results.data());
  std::string mismatch = FindMismatch(results, Expected(AIndex));
  if (!mismatch.empty()) {
    AState.SkipWithError(mismatch.c_str());
    return;
  }
  for (auto _ : AState) {
    system->Run(results.data());
    benchmark::DoNotOptimize(results.data());
    benchmark::ClobberMemory();
  }
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations() * PointCount));
  AState.counters["points"] = static_cast<double>(PointCount);
  AState.counters["constant"] = constant ? 1 : 0;
}

}  // namespace

void RegisterEvalBenchmarks() {
  for (std::size_t index = 0; index < Formulas().size(); ++index)
    for (int kind = 0; kind < syCount; ++kind) {
      std::string name = std::string("eval/") + Formulas()[index].Name + "/" + SystemName(TSystemKind(kind));
      benchmark::RegisterBenchmark(name.c_str(), BenchEval, index, TSystemKind(kind))->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace quill::bench
