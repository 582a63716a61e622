// EvaluateBatch: one compiled formula over arrays, on the calling thread or
// split into chunks over the threads of a oneTBB arena.
#include "quill/QuillEvaluator.h"
#include "symbols/Cells.h"
#include "backend/Routine.h"


#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#if defined(__x86_64__)
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#endif

// ThreadSanitizer does not see the synchronisation inside Debian's oneTBB,
// which is not built with it: the hand-off of a batch's data to the chunks and
// of their results back is told to it here, through GHandOff.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* AAddress);
extern "C" void __tsan_release(void* AAddress);
#define QUILL_TSAN_ACQUIRE(AAddress) __tsan_acquire(AAddress)
#define QUILL_TSAN_RELEASE(AAddress) __tsan_release(AAddress)
#else
#define QUILL_TSAN_ACQUIRE(AAddress) ((void)(AAddress))
#define QUILL_TSAN_RELEASE(AAddress) ((void)(AAddress))
#endif

namespace quill {

// Below this much work left after the first chunk, a batch ends on the
// calling thread: waking a worker and handing it chunks costs tens of
// microseconds, which a short batch would not win back.
constexpr std::chrono::microseconds ParallelWorthIt{200};

#if defined(__x86_64__)
static char GHandOff;  // what ThreadSanitizer synchronises the chunks on

// The body of the parallel loop: a run of chunks. The batch's own thread
// calls the batch's check before each of its chunks, so that a host can stop
// a long batch (an exception from the check cancels the chunks not started).
// (tests/tsan.supp names it: oneTBB copies it between threads where
// ThreadSanitizer cannot see.)
struct TChunkBody {
  const std::function<void(std::size_t)>* Chunk;  // evaluates one chunk; not owned
  const TBatchCheck* Check;                       // may be empty; not owned
  std::thread::id Caller;                         // the thread that started the batch

  void operator()(const tbb::blocked_range<std::size_t>& ARange) const {
    QUILL_TSAN_ACQUIRE(&GHandOff);
    for (std::size_t chunk = ARange.begin(); chunk != ARange.end(); ++chunk) {
      if (*Check && std::this_thread::get_id() == Caller) (*Check)();
      (*Chunk)(chunk);
    }
    QUILL_TSAN_RELEASE(&GHandOff);
  }
};

// The threads a batch can use: oneTBB's count for this process (the hardware
// threads it may run on). An arena asked for more makes oneTBB warn on the
// standard error and, for counts in the millions, fail.
static unsigned UsefulThreads() {
  static const unsigned threads = static_cast<unsigned>(std::max(1, tbb::info::default_concurrency()));
  return threads;
}

// The arenas of the batches, one per thread count, made at the first batch
// that asks for that count and kept: an arena made per batch costs more than
// a short batch (its threads are woken anew), and one made per batch nested in
// a host function of another batch multiplies threads. Safe on any thread.
static tbb::task_arena& ArenaOf(unsigned AThreads) {
  static std::mutex lock;
  static std::vector<std::unique_ptr<tbb::task_arena>> arenas(UsefulThreads() + 1);
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<tbb::task_arena>& arena = arenas[AThreads];
  if (!arena) {
    arena = std::make_unique<tbb::task_arena>(static_cast<int>(AThreads));
    arena->initialize();
  }
  return *arena;
}

// oneTBB's worker threads outlive a batch, idle in libtbb. Were libtbb
// unloaded with this library (a host's dlclose), they would wake into
// unmapped code: the first parallel batch keeps libtbb loaded for the life of
// the process. This library itself may still be unloaded.
static void KeepThreadLibraryLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&tbb::detail::r1::numa_node_count), &info) && info.dli_fname)
      ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}
#endif

static_assert(TQuillEvaluator::BatchChunk % TBatchRoutine::Block == 0,
              "chunks are whole blocks, so a batch is split into the same blocks on any number of threads");

// Points AStart to AEnd on the calling thread, whose cells are put back
// afterwards (a chunk may run on any thread of the arena). ACells are the
// values of x, y and z where an array is null: the batch's caller's. APruned:
// this thread's abandoned evaluations are popped already (the batch's own
// thread). A host function may destroy the evaluator: the chunk then ends
// with that point, ASurvived false. (No object with a destructor lives here:
// a host function may leave by longjmp.)
void TQuillEvaluator::EvaluateChunk(const double* AX, const double* AY, const double* AZ, double* AResults,
                                    std::size_t AStart, std::size_t AEnd, const TSavedCells& ACells, bool APruned,
                                    bool& ASurvived) {
  if (FBatch->Runs()) {
    CheckStackHolds(FBatch->StackNeed());
    const TSavedCells saved = TSavedCells::Take();
    ACells.Restore();  // a missing array takes the value of its cell
    FBatch->Run(AX ? AX + AStart : nullptr, AY ? AY + AStart : nullptr, AZ ? AZ + AStart : nullptr,
               AResults + AStart, AEnd - AStart);
    saved.Restore();
    return;
  }
  CheckStackHolds(FRoutine->StackNeed());
  const TSavedCells saved = TSavedCells::Take();
  if (!APruned) InsideRoutine();
  ACells.Restore();
  try {
    for (std::size_t i = AStart; i < AEnd && ASurvived; ++i) {
      if (AX) _x = AX[i];
      if (AY) _y = AY[i];
      if (AZ) _z = AZ[i];
      AResults[i] = Run(_x, _y, _z, ASurvived);
    }
  } catch (...) {
    saved.Restore();
    throw;
  }
  saved.Restore();
}

// Threads only where they pay (more than one chunk) and where every host
// function the formula calls may run on several threads at once. On i386 the
// threads would share the cells of x, y and z.
bool TQuillEvaluator::RunsInParallel(std::size_t ACount, unsigned AThreads) const noexcept {
#if defined(__x86_64__)
  return AThreads != 1 && ACount > BatchChunk && FRoutine->ThreadSafe();
#else
  (void)ACount, (void)AThreads;
  return false;
#endif
}

// The first chunk runs on the calling thread, and what it took says whether
// the rest is worth other threads. A batch nested in a host function that
// runs on a thread of an arena shares that arena, isolated so that the
// waiting thread takes none of the outer batch's chunks: a new arena per
// nested batch would wake threads of its own on every call.
void TQuillEvaluator::EvaluateBatch(const double* AX, const double* AY, const double* AZ, double* AResults,
                                    std::size_t ACount, unsigned AThreads, const TBatchCheck& ACheck) {
  if (!FRoutine->Runnable()) Evaluate();  // raises: nothing to run
  if (ACount == 0) return;
  FBatch->Write(FFormula);
  const bool nested = InsideRoutine();
  const TSavedCells cells = TSavedCells::Take();
  const std::size_t chunks = (ACount + BatchChunk - 1) / BatchChunk;
  const bool parallel = RunsInParallel(ACount, AThreads);
  bool survived = true;
  std::size_t done = 0;  // chunks run on this thread so far
  const auto started = std::chrono::steady_clock::now();
  for (; done < chunks && (done == 0 || !parallel); ++done) {
    if (ACheck && done > 0) ACheck();
    EvaluateChunk(AX, AY, AZ, AResults, done * BatchChunk, std::min(ACount, (done + 1) * BatchChunk), cells, true,
                  survived);
    if (!survived) return;  // the evaluator is gone: the batch ends with the point that destroyed it
  }
  if (parallel && done < chunks && (std::chrono::steady_clock::now() - started) * (chunks - done) < ParallelWorthIt) {
    for (; done < chunks; ++done) {
      if (ACheck) ACheck();
      EvaluateChunk(AX, AY, AZ, AResults, done * BatchChunk, std::min(ACount, (done + 1) * BatchChunk), cells, true,
                    survived);
      if (!survived) return;
    }
  }
#if defined(__x86_64__)
  if (done < chunks) {
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>(AThreads == 0 ? UsefulThreads() : std::min(AThreads, UsefulThreads()), chunks - done));
    const std::function<void(std::size_t)> chunk = [&](std::size_t AChunk) {
      bool kept = true;  // destroying the evaluator changes it: never while other threads evaluate it
      EvaluateChunk(AX, AY, AZ, AResults, AChunk * BatchChunk, std::min(ACount, (AChunk + 1) * BatchChunk), cells,
                    false, kept);
    };
    const TChunkBody body{&chunk, &ACheck, std::this_thread::get_id()};
    auto run = [&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(done, chunks, 1), body, tbb::simple_partitioner());
    };
    KeepThreadLibraryLoaded();
    QUILL_TSAN_RELEASE(&GHandOff);
    try {
      if (nested && tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized)
        tbb::this_task_arena::isolate(run);
      else
        ArenaOf(threads).execute(run);
    } catch (...) {
      QUILL_TSAN_ACQUIRE(&GHandOff);  // every chunk has ended, also when one threw
      throw;
    }
    QUILL_TSAN_ACQUIRE(&GHandOff);
  }
#endif
  // The cells hold the last point, unless the batch is nested in a host
  // function: then they stay as the routine that called it left them.
  if (nested) return;
  if (AX) _x = AX[ACount - 1];
  if (AY) _y = AY[ACount - 1];
  if (AZ) _z = AZ[ACount - 1];
}

}  // namespace quill
