// The code arena with many routines alive. The C++ runtime searches every
// unwind registration of the process on each throw; the arena registers one
// per chunk, not one per routine, so a host's own throw costs the same with
// 100,000 live routines as with none. And many evaluators, each with host
// functions of its own, fit in the default limit of memory maps, since their
// routines and thunks share the arena's chunks.
//
//   throw/host/<routines>     a throw and catch of the host's own, three frames deep
//   throw/routine/<routines>  a host function's throw through a routine to the caller of Evaluate
//   evaluators/<model>/<kind>/<n>  n evaluators alive at once, each with a compiled
//                             formula: plain, a short formula and nothing else (x*2+y);
//                             hosts, three host functions (C++ callables, so three
//                             thunks) and a formula calling them
//   evaluators/heap-floor/<n>  n blocks of 1 KB of heap, each written once, all alive
//                             at once: what the memory of the target alone costs (the
//                             first write to a page faults it in), the floor of the above
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Bench.h"
#include "quill/QuillEvaluator.h"
#include "backend/Code.h"
#include "rtl/ExecutableMemory.h"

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

// Lines of /proc/self/maps: the mappings of the process.
long MapCount() {
  std::ifstream maps("/proc/self/maps");
  long lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

// The resident set of the process in KiB (VmRSS).
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Bytes of the heap in use.
double HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Creating them is timed, once per iteration; the counters give what the live
// evaluators add to the process: mappings, resident memory (which counts only
// pages the process had not touched before, so it depends on what ran
// earlier in the process), heap in use, arena blocks and chunks.
void LiveEvaluators(benchmark::State& AState, TCodeModel AModel, bool AHosts) {
  const auto count = static_cast<std::size_t>(AState.range(0));
  long maps = 0, residentKiB = 0, blocks = 0, chunks = 0;
  double heap = 0, routineBytes = 0;
  for (auto _ : AState) {
    AState.PauseTiming();
    malloc_trim(0);  // the pages freed by the runs before go back: every run faults its own in
    const long mapsBefore = MapCount(), residentBefore = ResidentKiB();
    const long blocksBefore = TCodeArena::LiveBlocks(), chunksBefore = TCodeArena::LiveChunks();
    const double heapBefore = HeapBytes();
    std::vector<std::unique_ptr<TQuillEvaluator>> evaluators;
    evaluators.reserve(count);
    AState.ResumeTiming();
    for (std::size_t i = 0; i < count; ++i) {
      auto evaluator = std::make_unique<TQuillEvaluator>();
      evaluator->SetCodeModel(AModel);
      if (AHosts) {
        const double k = static_cast<double>(i);
        evaluator->AddFunc("f", [k](double AX) { return AX + k; });
        evaluator->AddFunc("g", [](double AX, double AY) { return AX * AY; });
        evaluator->AddFunc("h", [k](double AX, double AY, double AZ) { return AX - AY + AZ * k; });
        evaluator->SetFormula("f(x) + g(x, y) * h(x, y, z)");
      } else {
        evaluator->SetFormula("x*2+y");
      }
      evaluator->Compile();
      evaluators.push_back(std::move(evaluator));
    }
    AState.PauseTiming();
    const double last = static_cast<double>(count - 1);
    if (evaluators.back()->Evaluate3D(1, 2, 3) != (AHosts ? 1 + last + 2 * (1 - 2 + 3 * last) : 4))
      AState.SkipWithError("the last evaluator computes a wrong value");
    maps = MapCount() - mapsBefore;
    residentKiB = ResidentKiB() - residentBefore;
    blocks = TCodeArena::LiveBlocks() - blocksBefore;
    chunks = TCodeArena::LiveChunks() - chunksBefore;
    heap = HeapBytes() - heapBefore;
    routineBytes = static_cast<double>(evaluators.back()->Code().Size());
    evaluators.clear();
    AState.ResumeTiming();
  }
  AState.counters["maps"] = static_cast<double>(maps);
  AState.counters["rss_KiB"] = static_cast<double>(residentKiB);
  AState.counters["rss_bytes_each"] = static_cast<double>(residentKiB) * 1024 / static_cast<double>(count);
  AState.counters["heap_bytes_each"] = heap / static_cast<double>(count);
  AState.counters["blocks"] = static_cast<double>(blocks);
  AState.counters["chunks"] = static_cast<double>(chunks);
  AState.counters["arena_bytes_each"] =
      static_cast<double>(chunks) * static_cast<double>(TCodeArena::ChunkBytes()) / static_cast<double>(count);
  AState.counters["routine_bytes"] = routineBytes;
  AState.counters["routine_block_bytes"] = static_cast<double>(TCodeArena::BlockBytes(static_cast<std::size_t>(routineBytes)));
}

// The heap the evaluators may take at most, and nothing else: 1 KB blocks
// allocated and written as an evaluator's parts are.
void HeapFloor(benchmark::State& AState) {
  const auto count = static_cast<std::size_t>(AState.range(0));
  constexpr std::size_t Bytes = 1024;
  for (auto _ : AState) {
    AState.PauseTiming();
    malloc_trim(0);
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(count);
    AState.ResumeTiming();
    for (std::size_t i = 0; i < count; ++i) {
      blocks.push_back(std::make_unique<char[]>(Bytes));  // zeroed: every byte written
      benchmark::DoNotOptimize(blocks.back().get());
    }
    AState.PauseTiming();
    blocks.clear();
    AState.ResumeTiming();
  }
}

}  // namespace

void RegisterArenaBenchmarks() {
  benchmark::RegisterBenchmark("throw/host", HostThrow)->Arg(0)->Arg(100000);
  benchmark::RegisterBenchmark("throw/routine", RoutineThrow)->Arg(0)->Arg(100000);
  for (auto [name, model] : {std::pair{"native", cmNative}, std::pair{"x87", cmX87}})
    for (bool hosts : {false, true})
      benchmark::RegisterBenchmark((std::string("evaluators/") + name + (hosts ? "/hosts" : "/plain")).c_str(),
                                   LiveEvaluators, model, hosts)
          ->Arg(100000)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("evaluators/heap-floor", HeapFloor)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace quill::bench
