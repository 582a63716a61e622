// EvaluateBatch: one compiled formula over arrays, on the calling thread or
// split into chunks over the threads of a oneTBB arena.
#include "evaluator/QuillEvaluator.h"


#include <algorithm>
#include <functional>
#include <thread>

#if defined(__x86_64__)
#include <oneapi/tbb/blocked_range.h>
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

#if defined(__x86_64__)
static char GHandOff;  // what ThreadSanitizer synchronises the chunks on

// The body of the parallel loop: a run of chunks. (tests/tsan.supp names it:
// oneTBB copies it between threads where ThreadSanitizer cannot see.)
struct TChunkBody {
  const std::function<void(std::size_t)>* Chunk;  // evaluates one chunk; not owned

  void operator()(const tbb::blocked_range<std::size_t>& ARange) const {
    QUILL_TSAN_ACQUIRE(&GHandOff);
    for (std::size_t chunk = ARange.begin(); chunk != ARange.end(); ++chunk) (*Chunk)(chunk);
    QUILL_TSAN_RELEASE(&GHandOff);
  }
};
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
  if (FBatch.Runs()) {
    CheckStackHolds(FBatch.StackUse() + EvaluationReserve);
    const TSavedCells saved = TSavedCells::Take();
    ACells.Restore();  // a missing array takes the value of its cell
    FBatch.Run(AX ? AX + AStart : nullptr, AY ? AY + AStart : nullptr, AZ ? AZ + AStart : nullptr,
               AResults + AStart, AEnd - AStart);
    saved.Restore();
    return;
  }
  CheckStackHolds(FRoutine.StackUse() + EvaluationReserve);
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
  return AThreads != 1 && ACount > BatchChunk && FRoutine.ThreadSafe();
#else
  (void)ACount, (void)AThreads;
  return false;
#endif
}

void TQuillEvaluator::EvaluateBatch(const double* AX, const double* AY, const double* AZ, double* AResults,
                                    std::size_t ACount, unsigned AThreads) {
  if (!FRoutine.Runnable()) Evaluate();  // raises: nothing to run
  if (ACount == 0) return;
  FBatch.Write(FFormula);
  const bool nested = InsideRoutine();
  const TSavedCells cells = TSavedCells::Take();
  bool survived = true;
  if (!RunsInParallel(ACount, AThreads)) {
    EvaluateChunk(AX, AY, AZ, AResults, 0, ACount, cells, true, survived);
    if (!survived) return;  // the evaluator is gone: the batch ends with the point that destroyed it
  } else {
#if defined(__x86_64__)
    const unsigned threads = AThreads != 0 ? AThreads : std::max(1u, std::thread::hardware_concurrency());
    const std::size_t chunks = (ACount + BatchChunk - 1) / BatchChunk;
    const std::function<void(std::size_t)> chunk = [&](std::size_t AChunk) {
      bool kept = true;  // destroying the evaluator changes it: never while other threads evaluate it
      EvaluateChunk(AX, AY, AZ, AResults, AChunk * BatchChunk, std::min(ACount, (AChunk + 1) * BatchChunk), cells,
                    false, kept);
    };
    tbb::task_arena arena(static_cast<int>(threads));
    QUILL_TSAN_RELEASE(&GHandOff);
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), TChunkBody{&chunk}, tbb::simple_partitioner());
    });
    QUILL_TSAN_ACQUIRE(&GHandOff);
#endif
  }
  // The cells hold the last point, unless the batch is nested in a host
  // function: then they stay as the routine that called it left them.
  if (nested) return;
  if (AX) _x = AX[ACount - 1];
  if (AY) _y = AY[ACount - 1];
  if (AZ) _z = AZ[ACount - 1];
}

}  // namespace quill
