// Evaluations on several threads: each thread's own x, y and z (x86-64 and
// AArch64), one compiled evaluator shared by many threads, evaluations nested
// in host functions that keep the caller's point, and batches split over
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "symbols/Cells.h"
#include "quill/QuillEvaluator.h"
#include "quill/quill.h"
#include "support/Machine.h"
#include "support/Doubles.h"

namespace quill {
namespace {

// Points per thread: enough for the threads to overlap for long; under an
// emulator, which runs threads many times slower, fewer.
constexpr std::size_t Points = testing::UnderEmulator ? 5000 : 100000;

using testing::SameBits;

// Distinct points for thread AThread: no two threads evaluate the same point.
double PointX(int AThread, std::size_t AIndex) { return 0.001 * static_cast<double>(AIndex) + 1000.0 * AThread + 0.25; }
double PointY(int AThread, std::size_t AIndex) { return 0.5 + 0.0001 * static_cast<double>(AIndex % 977) + AThread; }
double PointZ(int AThread, std::size_t AIndex) { return -0.003 * static_cast<double>(AIndex % 131) + 0.1 * AThread; }

// Runs ABody(thread) on AThreads threads at once and waits for them.
void OnThreads(int AThreads, const std::function<void(int)>& ABody) {
  std::vector<std::thread> threads;
  for (int t = 0; t < AThreads; ++t) threads.emplace_back(ABody, t);
  for (std::thread& thread : threads) thread.join();
}

std::unique_ptr<TQuillEvaluator> Compiled(const char* AFormula) {
  auto evaluator = std::make_unique<TQuillEvaluator>();
  evaluator->SetFormula(AFormula);
  evaluator->Compile();
  return evaluator;
}

const char* const Formula1D = "sin(x)^2+cos(x)^2+x";
const char* const Formula3D = "x^2.5+y^1.5+z";

// The ways to evaluate a thread's points; each fills AResults.
enum TEntry { enEvaluate1D, enEvaluate3D, enEvaluateCells, enBatch, enC, enCBatch };
const TEntry Entries[] = {enEvaluate1D, enEvaluate3D, enEvaluateCells, enBatch, enC, enCBatch};
const char* const EntryNames[] = {"Evaluate1D", "Evaluate3D",       "Evaluate",
                                  "EvaluateBatch", "quill_evaluate3d", "quill_evaluate_batch"};

void EvaluateThreadsPoints(TEntry AEntry, TQuillEvaluator& AEvaluator, quill_evaluator* AHandle, int AThread,
                           std::vector<double>& AResults) {
  AResults.resize(Points);
  std::vector<double> xs(Points), ys(Points), zs(Points);
  for (std::size_t i = 0; i < Points; ++i) xs[i] = PointX(AThread, i), ys[i] = PointY(AThread, i), zs[i] = PointZ(AThread, i);
  for (std::size_t i = 0; i < Points; ++i) {
    switch (AEntry) {
      case enEvaluate1D: AResults[i] = AEvaluator.Evaluate1D(xs[i]); break;
      case enEvaluate3D: AResults[i] = AEvaluator.Evaluate3D(xs[i], ys[i], zs[i]); break;
      case enEvaluateCells:
        _x = xs[i], _y = ys[i], _z = zs[i];
        AResults[i] = AEvaluator.Evaluate();
        break;
      case enC: quill_evaluate3d(AHandle, xs[i], ys[i], zs[i], &AResults[i]); break;
      case enBatch:
      case enCBatch: break;
    }
  }
  if (AEntry == enBatch) AEvaluator.EvaluateBatch(xs.data(), ys.data(), zs.data(), AResults.data(), Points);
  if (AEntry == enCBatch) quill_evaluate_batch(AHandle, xs.data(), ys.data(), zs.data(), AResults.data(), Points, 1);
}

struct TCase {
  const char* Formula;
  TEntry Entry;
};

// Every entry point, on 2 and 4 threads, with one evaluator per thread or one
// shared by all: each thread gets exactly what the same evaluation gives on
// one thread.
TEST(Threads, EveryThreadGetsItsOwnResults) {
#if !QUILL_THREAD_CELLS
  GTEST_SKIP() << "x, y and z are shared by the process on this target";
#endif
  for (const char* formula : {Formula1D, Formula3D}) {
    for (TEntry entry : Entries) {
      if (entry == enEvaluate1D && formula == Formula3D) continue;
      std::vector<std::vector<double>> expected(4);
      {
        auto evaluator = Compiled(formula);
        quill_evaluator* handle = quill_create();
        ASSERT_EQ(quill_set_formula(handle, formula), QUILL_OK);
        ASSERT_EQ(quill_compile(handle), QUILL_OK);
        for (int t = 0; t < 4; ++t) EvaluateThreadsPoints(entry, *evaluator, handle, t, expected[t]);
        quill_free(handle);
      }
      for (int threads : {2, 4}) {
        for (bool shared : {false, true}) {
          auto sharedEvaluator = Compiled(formula);
          quill_evaluator* sharedHandle = quill_create();
          quill_set_formula(sharedHandle, formula);
          quill_compile(sharedHandle);
          std::atomic<std::size_t> wrong{0};
          OnThreads(threads, [&](int AThread) {
            std::unique_ptr<TQuillEvaluator> own;
            quill_evaluator* handle = sharedHandle;
            if (!shared) {
              own = Compiled(formula);
              handle = quill_create();
              quill_set_formula(handle, formula);
              quill_compile(handle);
            }
            std::vector<double> results;
            EvaluateThreadsPoints(entry, shared ? *sharedEvaluator : *own, handle, AThread, results);
            for (std::size_t i = 0; i < Points; ++i)
              if (!SameBits(results[i], expected[AThread][i])) ++wrong;
            if (!shared) quill_free(handle);
          });
          quill_free(sharedHandle);
          EXPECT_EQ(wrong.load(), 0u) << formula << " " << EntryNames[entry] << " on " << threads << " threads, "
                                      << (shared ? "one shared evaluator" : "an evaluator each");
        }
      }
    }
  }
}

// A formula compiled on one thread and evaluated on another reads the cells of
// the thread that evaluates it, and leaves the first thread's cells alone.
TEST(Threads, TheCellsAreTheEvaluatingThreads) {
#if !QUILL_THREAD_CELLS
  GTEST_SKIP() << "x, y and z are shared by the process on this target";
#endif
  auto evaluator = Compiled("x*100+y*10+z");
  _x = 7, _y = 8, _z = 9;
  double result = 0, cellX = 0;
  std::thread([&] {
    result = evaluator->Evaluate2D(1, 2);  // z is this thread's: 0
    cellX = _x;
  }).join();
  EXPECT_EQ(result, 120.0);
  EXPECT_EQ(cellX, 1.0);
  EXPECT_EQ(_x, 7.0);
  EXPECT_EQ(evaluator->Evaluate(), 789.0);
}

// An evaluation nested in a host function puts the cells back when it
// returns, so the outer formula goes on with its own point; the outermost
// keeps the values it stored.
TEST(Threads, NestedEvaluationKeepsTheCallersPoint) {
  auto inner = Compiled("x+y");
  TQuillEvaluator outer;
  outer.AddFunc("g", [&](double A) { return inner->Evaluate2D(A * 10, 1); });  // g(2) = 21
  outer.SetFormula("g(x)+x+y");
  outer.Compile();
  EXPECT_EQ(outer.Evaluate2D(2, 5), 28.0);
  EXPECT_EQ(_x, 2.0);
  EXPECT_EQ(_y, 5.0);

  TQuillEvaluator recursive;
  recursive.AddFunc("f", [&](double A) { return A > 0 ? recursive.Evaluate1D(0) : 0.0; });
  recursive.SetFormula("f(x)+x");
  recursive.Compile();
  EXPECT_EQ(recursive.Evaluate1D(3), 3.0);  // f(3) + 3, f(3) = f(0) + 0 = 0
  EXPECT_EQ(_x, 3.0);

  // A nested batch puts the cells back as well.
  outer.AddFunc("h", [&](double A) {
    double xs[3] = {A, A + 1, A + 2}, results[3];
    inner->EvaluateBatch(xs, nullptr, nullptr, results, 3);
    return results[2];
  });
  outer.SetFormula("h(x)+x+y");
  outer.Compile();
  EXPECT_EQ(outer.Evaluate2D(2, 5), (4.0 + 5.0) + 2.0 + 5.0);
}

// One shared formula whose host function evaluates another shared formula,
// on four threads at once: each thread's nested evaluations put back that
// thread's point, and each thread's record of running routines is its own.
TEST(Threads, NestedEvaluationsOnManyThreads) {
#if !QUILL_THREAD_CELLS
  GTEST_SKIP() << "x, y and z are shared by the process on this target";
#endif
  auto inner = Compiled("x*y");
  TQuillEvaluator outer;
  outer.AddFunc("g", [&](double A) { return inner->Evaluate2D(A, 3); }, tsThreadSafe);
  outer.SetFormula("g(x)+x+y");
  outer.Compile();
  std::atomic<std::size_t> wrong{0};
  OnThreads(4, [&](int AThread) {
    for (std::size_t i = 0; i < Points / 10; ++i) {
      const double x = PointX(AThread, i), y = PointY(AThread, i);
      if (!SameBits(outer.Evaluate2D(x, y), x * 3 + x + y) || _x != x || _y != y) ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0u);
}

// A host function may still rebuild another evaluator, and the routine that
// runs it refuses to be rebuilt on the thread that runs it.
TEST(Threads, ARunningRoutineCannotBeRebuiltFromItsHostFunction) {
  TQuillEvaluator evaluator;
  evaluator.AddFunc("rebuild", [&](double) {
    evaluator.SetFormula("x");
    evaluator.Compile();
    return 0.0;
  });
  evaluator.SetFormula("rebuild(1)");
  evaluator.Compile();
  EXPECT_THROW(evaluator.Evaluate(), Exception);
}

// -- Batches ------------------------------------------------------------------

// A batch gives the same results, bit for bit, on any number of threads; an
// array that is null takes the caller's cell.
TEST(Threads, BatchResultsDoNotDependOnTheThreads) {
  const std::size_t count = 5 * TQuillEvaluator::BatchChunk + 123;
  std::vector<double> xs(count), ys(count);
  for (std::size_t i = 0; i < count; ++i) xs[i] = PointX(0, i), ys[i] = PointY(1, i);
  for (const char* formula : {"sin(x)*exp(y)+z", "x^2.5+ln(y)*z", "sqrt(x)/y+z"}) {
    auto evaluator = Compiled(formula);
    std::vector<double> one(count);
    _z = 0.75;
    evaluator->EvaluateBatch(xs.data(), ys.data(), nullptr, one.data(), count, 1);
    for (unsigned threads : {2u, 4u, 0u}) {
      std::vector<double> results(count);
      _z = 0.75;
      evaluator->EvaluateBatch(xs.data(), ys.data(), nullptr, results.data(), count, threads);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < count; ++i) wrong += !SameBits(results[i], one[i]);
      EXPECT_EQ(wrong, 0u) << formula << " on " << threads << " threads";
      EXPECT_EQ(_x, xs[count - 1]);  // the cells hold the last point
      EXPECT_EQ(_z, 0.75);
    }
  }
}

// A host function runs on the calling thread alone unless it was added as
// thread-safe; an exception from any chunk reaches the caller.
TEST(Threads, BatchHostFunctions) {
  const std::size_t count = 4 * TQuillEvaluator::BatchChunk;
  std::vector<double> xs(count);
  for (std::size_t i = 0; i < count; ++i) xs[i] = static_cast<double>(i);
  std::vector<double> results(count);
  std::mutex lock;
  std::set<std::thread::id> callers;
  auto record = [&](double A) {
    std::lock_guard<std::mutex> guard(lock);
    callers.insert(std::this_thread::get_id());
    return A * 2;
  };

  TQuillEvaluator serial;
  serial.AddFunc("f", record);
  serial.SetFormula("f(x)+1");
  serial.Compile();
  serial.EvaluateBatch(xs.data(), nullptr, nullptr, results.data(), count, 4);
  EXPECT_EQ(callers, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(results[count - 1], 2.0 * static_cast<double>(count - 1) + 1);

  TQuillEvaluator safe;
  safe.AddFunc("f", record, tsThreadSafe);
  safe.AddFunc("fail", [](double A) {
    if (A == 3 * TQuillEvaluator::BatchChunk + 5) throw std::runtime_error("host failed");
    return A;
  }, tsThreadSafe);
  safe.SetFormula("f(x)+1");
  safe.Compile();
  safe.EvaluateBatch(xs.data(), nullptr, nullptr, results.data(), count, 4);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(results[i], 2.0 * static_cast<double>(i) + 1) << i;
  safe.SetFormula("fail(x)");
  safe.Compile();
  try {
    safe.EvaluateBatch(xs.data(), nullptr, nullptr, results.data(), count, 4);
    ADD_FAILURE() << "the host function's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "host failed");
  }
  EXPECT_EQ(safe.Evaluate1D(1), 1.0);  // nothing left pending
}

// A formula whose chunks take long enough for a batch to be shared out.
const char* const HeavyFormula = "sin(x)*exp(y/7)+cos(x*y)*sqrt(abs(x))+ln(1+y*y)";

// Any thread count is accepted and counts as what the process can use: the
// counts in the millions once went to oneTBB as they were, which failed or
// ran out of memory, and counts above the cores made oneTBB warn on the
// process's standard error.
TEST(Threads, BatchAcceptsAnyThreadCountAndWritesNothing) {
  const std::size_t count = 6 * TQuillEvaluator::BatchChunk + 5;
  std::vector<double> xs(count), ys(count);
  for (std::size_t i = 0; i < count; ++i) xs[i] = PointX(0, i), ys[i] = PointY(1, i);
  auto evaluator = Compiled(HeavyFormula);
  std::vector<double> one(count);
  evaluator->EvaluateBatch(xs.data(), ys.data(), nullptr, one.data(), count, 1);
  for (unsigned threads : {64u, 1000000u, 10000000u, 100000000u, unsigned{INT_MAX}, UINT_MAX}) {
    std::vector<double> results(count);
    ::testing::internal::CaptureStderr();
    evaluator->EvaluateBatch(xs.data(), ys.data(), nullptr, results.data(), count, threads);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << threads << " threads";
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < count; ++i) wrong += !SameBits(results[i], one[i]);
    EXPECT_EQ(wrong, 0u) << threads << " threads";
  }
  quill_evaluator* handle = quill_create();
  ASSERT_EQ(quill_set_formula(handle, HeavyFormula), QUILL_OK);
  ASSERT_EQ(quill_compile(handle), QUILL_OK);
  std::vector<double> results(count);
  EXPECT_EQ(quill_evaluate_batch(handle, xs.data(), ys.data(), nullptr, results.data(), count, INT_MAX), QUILL_OK);
  EXPECT_TRUE(SameBits(results[count - 1], one[count - 1]));
  quill_free(handle);
}

// A host's check between chunks stops a batch by throwing: on the calling
// thread alone the chunks before it are written and those after it are not.
// On several threads the calling thread runs a chunk of the shared ones too,
// so it checks at least once.
TEST(Threads, BatchStopsWhenItsCheckThrows) {
  const std::size_t count = 5 * TQuillEvaluator::BatchChunk;
  std::vector<double> xs(count, 2.0);
  auto evaluator = Compiled("x*3");
  for (unsigned threads : {1u, 2u, 0u}) {
    std::vector<double> results(count, -1.0);
    const int stopAt = threads == 1 ? 2 : 1;
    int checks = 0;
    auto check = [&checks, stopAt] {
      if (++checks == stopAt) throw std::runtime_error("stop");
    };
    EXPECT_THROW(evaluator->EvaluateBatch(xs.data(), nullptr, nullptr, results.data(), count, threads, check),
                 std::runtime_error)
        << threads << " threads";
    EXPECT_EQ(checks, stopAt);
    EXPECT_EQ(results[0], 6.0);  // the first chunk always runs
    if (threads == 1) {
      EXPECT_EQ(results[2 * TQuillEvaluator::BatchChunk - 1], 6.0);
      EXPECT_EQ(results[2 * TQuillEvaluator::BatchChunk], -1.0);
      EXPECT_EQ(results[count - 1], -1.0);
    }
  }
  std::vector<double> results(count);
  int checks = 0;
  evaluator->EvaluateBatch(xs.data(), nullptr, nullptr, results.data(), count, 1, [&checks] { ++checks; });
  EXPECT_EQ(checks, 4);  // between the five chunks
  EXPECT_EQ(results[count - 1], 6.0);
}

// A batch nested in a thread-safe host function of a batch on several
// threads: every point right, and no arena made per call (which took minutes
// for a few thousand outer points). The bound only catches a hang.
TEST(Threads, NestedParallelBatches) {
  const std::size_t inner = 2 * TQuillEvaluator::BatchChunk + 1, outer = TQuillEvaluator::BatchChunk + 40;
  auto nested = Compiled(HeavyFormula);
  std::vector<double> innerXs(inner), innerYs(inner);
  for (std::size_t i = 0; i < inner; ++i) innerXs[i] = PointX(2, i), innerYs[i] = PointY(2, i);
  std::vector<double> expected(inner);
  nested->EvaluateBatch(innerXs.data(), innerYs.data(), nullptr, expected.data(), inner, 1);
  std::atomic<int> calls{0}, wrong{0};
  TQuillEvaluator evaluator;
  evaluator.AddFunc("batch", [&](double AX) {
    // every thousandth point of the first chunk and every point of the second
    // runs an inner batch: the second chunk runs on a thread of the arena
    if (static_cast<std::size_t>(AX) % 1000 != 0 && AX < TQuillEvaluator::BatchChunk) return AX;
    std::vector<double> results(inner);
    nested->EvaluateBatch(innerXs.data(), innerYs.data(), nullptr, results.data(), inner, 2);
    for (std::size_t i = 0; i < inner; ++i) wrong += !SameBits(results[i], expected[i]);
    ++calls;
    return AX;
  }, tsThreadSafe);
  evaluator.SetFormula("batch(x)+sin(x)*exp(x/1e6)");
  evaluator.Compile();
  std::vector<double> xs(outer), results(outer);
  for (std::size_t i = 0; i < outer; ++i) xs[i] = static_cast<double>(i);
  const auto started = std::chrono::steady_clock::now();
  for (unsigned threads : {1u, 2u, 0u}) {
    calls = 0;
    evaluator.EvaluateBatch(xs.data(), nullptr, nullptr, results.data(), outer, threads);
    EXPECT_EQ(calls.load(), 17 + 40) << threads << " threads";
    EXPECT_EQ(results[outer - 1], evaluator.Evaluate1D(xs[outer - 1]));
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2));
}

// A thread may end inside a C++ callable, by pthread_exit or by a
// cancellation: the forced unwind passes the routine and ends that thread
// alone (the callable's guard once caught it and the process aborted), and
// the evaluator works on afterwards.
struct TEndingThread {
  TQuillEvaluator* Evaluator;  // not owned
  bool Batch;                  // through EvaluateBatch rather than Evaluate1D
  bool Returned = false;       // the evaluation came back: the thread did not end
};

void* EvaluateOnEndingThread(void* AWork) {
  auto* work = static_cast<TEndingThread*>(AWork);
  const double xs[3] = {1, -1, 2};
  double results[3];
  if (work->Batch)
    work->Evaluator->EvaluateBatch(xs, nullptr, nullptr, results, 3, 1);
  else
    work->Evaluator->Evaluate1D(-1);
  work->Returned = true;
  return nullptr;
}

TEST(Threads, AThreadMayEndInsideAHostFunction) {
  for (bool cancel : {false, true}) {
    TQuillEvaluator evaluator;
    evaluator.AddFunc("leave", [cancel](double AX) {
      if (AX < 0) {
        if (!cancel) pthread_exit(nullptr);
        pthread_cancel(pthread_self());
        pthread_testcancel();
      }
      return AX;
    });
    evaluator.SetFormula("x + leave(x)");
    evaluator.Compile();
    for (bool batch : {false, true}) {
      TEndingThread work{&evaluator, batch};
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, &EvaluateOnEndingThread, &work), 0);
      void* result = nullptr;
      ASSERT_EQ(pthread_join(thread, &result), 0);
      EXPECT_FALSE(work.Returned) << (cancel ? "cancel" : "exit") << (batch ? ", batch" : "");
      EXPECT_EQ(result, cancel ? PTHREAD_CANCELED : nullptr);
      EXPECT_EQ(evaluator.Evaluate1D(3), 6.0);
      const double xs[2] = {4, 5};
      double results[2];
      evaluator.EvaluateBatch(xs, nullptr, nullptr, results, 2, 1);
      EXPECT_EQ(results[1], 10.0);
    }
  }
}

}  // namespace
}  // namespace quill
