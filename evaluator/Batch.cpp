// EvaluateBatch: one compiled formula over columns, on the calling thread or
// split into chunks over the threads of a oneTBB arena.
#include "quill/QuillEvaluator.h"
#include "symbols/Cells.h"
#include "backend/Columns.h"
#include "backend/Routine.h"
#include "symbols/LookupTables.h"


#include <algorithm>
#include <chrono>
#include <cstdint>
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

// Rows AStart to AEnd on the calling thread, whose cells are put back
// afterwards (a chunk may run on any thread of the arena). ACells are the
// values of x, y and z that no column binds: the batch's caller's. APruned:
// this thread's abandoned evaluations are popped already (the batch's own
// thread). A host function may destroy the evaluator: the chunk then ends
// with that point, ASurvived false. (On the point path no object with a
// destructor lives here: a host function may leave by longjmp.)
void TQuillEvaluator::EvaluateChunk(std::span<const TCellColumn> AColumns, double* AResults, std::size_t AStart,
                                    std::size_t AEnd, const TSavedCells& ACells, bool APruned, bool& ASurvived) {
  if (FBatch->Runs()) {
    CheckStackHolds(FBatch->StackNeed());
    const TSavedCells saved = TSavedCells::Take();
    ACells.Restore();  // an unbound x, y or z takes the value of its cell
    try {
      FBatch->Run(AColumns, AStart, AResults + AStart, AEnd - AStart);
    } catch (...) {
      saved.Restore();
      throw;
    }
    saved.Restore();
    return;
  }
  CheckStackHolds(FRoutine->StackNeed());
  const TSavedCells saved = TSavedCells::Take();
  if (!APruned) InsideRoutine();
  ACells.Restore();
  try {
    for (std::size_t i = AStart; i < AEnd && ASurvived; ++i) {
      for (const TCellColumn& column : AColumns) {
        const double value = column.Values[static_cast<std::ptrdiff_t>(i) * column.Stride];
        switch (FRoutine->Cells().Find(column.Cell)) {
          case 0: _x = value; break;
          case 1: _y = value; break;
          case 2: _z = value; break;
          default: *reinterpret_cast<double*>(column.Cell) = value;
        }
      }
      AResults[i] = Run(_x, _y, _z, ASurvived);
    }
  } catch (...) {
    saved.Restore();
    throw;
  }
  saved.Restore();
}

// Threads only where they pay (more than one chunk) and where every host
// function the formula calls may run on several threads at once; never where
// the rows go through cells that all threads share (ASharedCells: the host's
// variables, and on i386 x, y and z).
bool TQuillEvaluator::RunsInParallel(std::size_t ACount, unsigned AThreads, bool ASharedCells) const noexcept {
#if defined(__x86_64__)
  return AThreads != 1 && ACount > BatchChunk && FRoutine->ThreadSafe() && !ASharedCells;
#else
  (void)ACount, (void)AThreads, (void)ASharedCells;
  return false;
#endif
}

void TQuillEvaluator::EvaluateBatch(const double* AX, const double* AY, const double* AZ, double* AResults,
                                    std::size_t ACount, unsigned AThreads, const TBatchCheck& ACheck) {
  if (!FRoutine->Runnable()) Evaluate();  // raises: nothing to run
  if (ACount == 0) return;
  const double* const arrays[3] = {AX, AY, AZ};
  TCellColumn columns[3];
  std::size_t bound = 0;
  for (int i = 0; i < 3; ++i)
    if (arrays[i]) columns[bound++] = {FRoutine->Cells().Cells[i], arrays[i], 1};
  const bool nested = InsideRoutine();
  if (!RunBatch(std::span<const TCellColumn>(columns, bound), AResults, ACount, AThreads, ACheck)) return;
  // The cells hold the last point, unless the batch is nested in a host
  // function: then they stay as the routine that called it left them.
  if (nested) return;
  if (AX) _x = AX[ACount - 1];
  if (AY) _y = AY[ACount - 1];
  if (AZ) _z = AZ[ACount - 1];
}

// Whether ACount rows from AFirst, AStride doubles apart, lie in the address
// space: the last row's address neither overflows nor wraps.
static bool RowsAddressable(const double* AFirst, std::ptrdiff_t AStride, std::size_t ACount) {
  if (ACount == 0) return true;
  constexpr std::size_t MaxBytes = static_cast<std::size_t>(PTRDIFF_MAX);
  const std::size_t step = AStride < 0 ? 0 - static_cast<std::size_t>(AStride) : static_cast<std::size_t>(AStride);
  if (step != 0 && ACount - 1 > MaxBytes / sizeof(double) / step) return false;
  const std::size_t span = (ACount - 1) * step * sizeof(double);
  const auto first = reinterpret_cast<std::uintptr_t>(AFirst);
  return AStride < 0 ? first >= span : first <= UINTPTR_MAX - span - (sizeof(double) - 1);
}

// The columns as the back end takes them, each variable by its cell as the
// command list names it; Exception for anything the batch cannot take.
std::vector<TCellColumn> TQuillEvaluator::BindColumns(std::span<const TBatchColumn> AColumns, const double* AResults,
                                                      std::size_t ACount) const {
  std::vector<TCellColumn> columns;
  columns.reserve(AColumns.size());
  for (const TBatchColumn& column : AColumns) {
    const std::string_view name = column.Name;
    auto* variable = static_cast<TExtPointer*>(Variables().LookupItem(name));
    if (!variable) throw Exception(Format("\"%s\" is no variable of this evaluator", {std::string(name)}));
    const std::intptr_t cell = variable->CellIn(FRoutine->Cells());
    for (const TCellColumn& earlier : columns)
      if (earlier.Cell == cell) throw Exception(Format("Variable \"%s\" is bound to two columns", {std::string(name)}));
    if (!column.Values && ACount > 0) throw Exception(Format("The column of \"%s\" has no values", {std::string(name)}));
    if (!RowsAddressable(column.Values, column.Stride, ACount))
      throw Exception(Format("The rows of the column of \"%s\" lie beyond the address space", {std::string(name)}));
    columns.push_back({cell, column.Values, column.Stride});
  }
  if (!AResults && ACount > 0) throw Exception("The batch has no array for its results");
  if (!RowsAddressable(AResults, 1, ACount)) throw Exception("The batch's results lie beyond the address space");
  return columns;
}

// The cells of x, y and z are put back as they were, and so are those of the
// host's variables the columns bound.
void TQuillEvaluator::EvaluateBatch(std::span<const TBatchColumn> AColumns, double* AResults, std::size_t ACount,
                                    unsigned AThreads) {
  const std::vector<TCellColumn> columns = BindColumns(AColumns, AResults, ACount);
  if (!FRoutine->Runnable()) Evaluate();  // raises: nothing to run
  if (ACount == 0) return;
  std::vector<std::pair<double*, double>> hostCells;  // a bound host variable's cell and its value before
  for (const TCellColumn& column : columns)
    if (FRoutine->Cells().Find(column.Cell) < 0)
      hostCells.emplace_back(reinterpret_cast<double*>(column.Cell), *reinterpret_cast<double*>(column.Cell));
  const TSavedCells cells = TSavedCells::Take();
  auto restore = [&] {
    cells.Restore();
    for (const auto& [cell, value] : hostCells) *cell = value;
  };
  bool survived;
  try {
    survived = RunBatch(columns, AResults, ACount, AThreads, nullptr);
  } catch (...) {
    restore();
    throw;
  }
  if (survived) restore();
}

// The first chunk runs on the calling thread, and what it took says whether
// the rest is worth other threads. A batch nested in a host function that
// runs on a thread of an arena shares that arena, isolated so that the
// waiting thread takes none of the outer batch's chunks: a new arena per
// nested batch would wake threads of its own on every call. False when a
// host function destroyed the evaluator: the batch ended with that point.
bool TQuillEvaluator::RunBatch(std::span<const TCellColumn> AColumns, double* AResults, std::size_t ACount,
                               unsigned AThreads, const TBatchCheck& ACheck) {
  FBatch->Write(FFormula);
  const bool nested = InsideRoutine();
  (void)nested;
  const TSavedCells cells = TSavedCells::Take();
  const std::size_t chunks = (ACount + BatchChunk - 1) / BatchChunk;
  const bool sharedCells = !FBatch->Runs() && std::any_of(AColumns.begin(), AColumns.end(), [&](const TCellColumn& AColumn) {
    return FRoutine->Cells().Find(AColumn.Cell) < 0;
  });
  const bool parallel = RunsInParallel(ACount, AThreads, sharedCells);
  bool survived = true;
  std::size_t done = 0;  // chunks run on this thread so far
  // Reading the clock costs as much as a short batch's rows: only where it decides.
  const auto started = parallel ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  for (; done < chunks && (done == 0 || !parallel); ++done) {
    if (ACheck && done > 0) ACheck();
    EvaluateChunk(AColumns, AResults, done * BatchChunk, std::min(ACount, (done + 1) * BatchChunk), cells, true,
                  survived);
    if (!survived) return false;  // the evaluator is gone: the batch ends with the point that destroyed it
  }
  if (parallel && done < chunks && (std::chrono::steady_clock::now() - started) * (chunks - done) < ParallelWorthIt) {
    for (; done < chunks; ++done) {
      if (ACheck) ACheck();
      EvaluateChunk(AColumns, AResults, done * BatchChunk, std::min(ACount, (done + 1) * BatchChunk), cells, true,
                    survived);
      if (!survived) return false;
    }
  }
#if defined(__x86_64__)
  if (done < chunks) {
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>(AThreads == 0 ? UsefulThreads() : std::min(AThreads, UsefulThreads()), chunks - done));
    const std::function<void(std::size_t)> chunk = [&](std::size_t AChunk) {
      bool kept = true;  // destroying the evaluator changes it: never while other threads evaluate it
      EvaluateChunk(AColumns, AResults, AChunk * BatchChunk, std::min(ACount, (AChunk + 1) * BatchChunk), cells,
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
  return true;
}

}  // namespace quill
