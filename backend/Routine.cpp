// The routine of a command list in the model asked for: the portable program
// on every target, the machine code of the x87 templates (backend/x87) and of
// the native writer (backend/native) where the target has them.
#include "backend/Routine.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <utility>

#include "backend/Analysis.h"
#include "backend/PerfMap.h"
#include "quill/Targets.h"
#include "backend/native/NativeCodeGen.h"
#include "backend/x87/CodeGen.h"
#include "quill/Exceptions.h"

namespace quill {

// The writers of the models a target lacks are not built there: what calls
// them is discarded by "if constexpr".
constexpr bool HasX87 = HasCodeModel(cmX87), HasNative = HasCodeModel(cmNative);

namespace {

// The analysis each model writes from, at the list's language level.
TAnalysisOptions AnalysisOptionsOf(const TRoutineSource& ASource) {
  TAnalysisOptions options = ASource.Model == cmNative ? NativeAnalysisOptions : TAnalysisOptions{};
  options.Extended = ASource.Language == lgExtended;
  options.FindSincos = options.FindSincos || ASource.Model == cmPortable;  // its sines and cosines as the native model's
  return options;
}

// The list is analysed at its language level before any code is written.
void Analyze(const TRoutineSource& ASource, TAnalysis& AAnalysis) {
  Analyze(ASource.Commands, AnalysisOptionsOf(ASource), ASource.Cells, AAnalysis);
}

// The host functions of the list's calls, in their order, as the portable
// program calls them.
std::vector<THostTarget> CalledHosts(const TRoutineSource& ASource, const std::vector<const void*>& ACalls) {
  std::vector<THostTarget> targets;
  targets.reserve(ACalls.size());
  for (const void* cell : ACalls) {
    auto host = std::find_if(ASource.Hosts.begin(), ASource.Hosts.end(),
                             [cell](const THostTarget& AHost) { return AHost.Cell == cell; });
    targets.push_back(host != ASource.Hosts.end() ? *host
                                                  : THostTarget{nullptr, nullptr, static_cast<const void* const*>(cell), 0, false});
  }
  return targets;
}

// The machine code of the x87 or the native model into ACode; the bytes of
// stack it uses itself. With AListing, also its listing.
TWrittenRoutine WriteMachineCode(const TRoutineSource& ASource, const TAnalysis& AAnalysis, TCode& ACode,
                                 std::string* AListing) {
  if constexpr (HasNative)
    if (ASource.Model == cmNative)
      return WriteNativeRoutine(ASource.Commands, AAnalysis, ACode, AListing,
                                ASource.Guard.RunDepth ? &ASource.Guard : nullptr);
  if constexpr (HasX87)
    if (ASource.Model == cmX87) return {WriteX87Routine(ASource.Commands, ASource.Cells, ACode, AListing)};
  return {};
}

}  // namespace

TRoutine::TRoutine() = default;
TRoutine::~TRoutine() = default;

void TRoutine::Drop() noexcept {
  FEntry = nullptr;
  FContext = nullptr;
  FHostEntry = nullptr;
  FHostCalls.clear();
}

void TRoutine::Free() noexcept {
  Drop();
  FCode.Rewind();
  FProgram.reset();
}

std::uintptr_t TRoutine::CodeBegin() const noexcept {
  return FContext ? reinterpret_cast<std::uintptr_t>(&CallPortableHost) : reinterpret_cast<std::uintptr_t>(FCode.Entry());
}

std::uintptr_t TRoutine::CodeEnd() const noexcept {
  return FContext ? 0 : CodeBegin() + static_cast<std::uintptr_t>(FCode.Size());
}

bool TRoutine::Build(const TRoutineSource& ASource) {
  Drop();  // the storage is rewritten from here on: the old routine is gone
  FCells = ASource.Cells;
  TAnalysis analysis;
  Analyze(ASource, analysis);
  const std::vector<THostTarget> called = CalledHosts(ASource, analysis.HostCalls);
  if (ASource.Model == cmPortable) {
    // No code memory at all: host functions that are C++ callables are
    // called directly, the others through their entries' Address fields.
    if (!FProgram) FProgram = std::make_unique<TPortableProgram>();
    CompilePortable(ASource.Commands, analysis, called, *FProgram);
    FContext = FProgram->Context;
    FEntry = FProgram->Run;
    FStackNeed = 0;  // none to check: the interpreter's frame is small, a larger one goes to the heap
  } else {
    // Deep calls of host functions with many arguments keep them all
    // waiting: such a routine is refused rather than overflow the stack it
    // runs on. No writer keeps more than 16 waiting values out of memory,
    // where each takes at least 8 bytes: a list with more waiting than that
    // allows is refused before any code is written, the others once the
    // routine's use is known.
    constexpr std::size_t MaxInRegisters = 16;
    if (static_cast<std::size_t>(analysis.MaxDepth) > MaxRoutineStack / 8 + MaxInRegisters) return false;
    FCode.Rewind();
    const TWrittenRoutine written = WriteMachineCode(ASource, analysis, FCode, nullptr);
    if (written.StackUse > MaxRoutineStack) return false;
    // A C++ callable added while the system refused code memory has no thunk.
    for (const void* cell : analysis.HostCalls)
      if (cell && !*static_cast<void* const*>(cell))
        throw Exception("A host function of this formula has no entry for generated code (the system refused "
                        "executable memory when it was added): only the portable code model can call it");
    FCode.Seal();
    AnnounceRoutine(FCode.Entry(), static_cast<std::size_t>(FCode.Size()), ASource.Name);
    FStackNeed = written.StackUse + EvaluationReserve;
    const auto at = [&](std::int32_t AOffset) {
      return reinterpret_cast<TPointEntry>(const_cast<std::uint8_t*>(FCode.Entry() + AOffset));
    };
    FEntry = at(written.Entry);
    if (written.HostEntry >= 0) FHostEntry = at(written.HostEntry);
  }
  // The Address fields the routine calls through, so that deleting one of
  // those functions can take the routine with it.
  FHostCalls = std::move(analysis.HostCalls);
  FThreadSafe = std::all_of(called.begin(), called.end(), [](const THostTarget& AHost) { return AHost.ThreadSafe; });
  return true;
}

std::string RoutineListing(const TRoutineSource& ASource) {
  TAnalysis analysis;
  Analyze(ASource, analysis);
  if (ASource.Model == cmPortable) {
    TPortableProgram program;
    CompilePortable(ASource.Commands, analysis, CalledHosts(ASource, analysis.HostCalls), program);
    return PortableListing(program);
  }
  std::string listing;
  TCode code;
  WriteMachineCode(ASource, analysis, code, &listing);
  return listing;
}

// -- Batches ---------------------------------------------------------------------------

TBatchRoutine::TBatchRoutine() = default;
TBatchRoutine::~TBatchRoutine() = default;

void TBatchRoutine::Drop() noexcept {
  FEntry = nullptr;
  FProgram = nullptr;
  FPending.store(false, std::memory_order_relaxed);
  FSource = nullptr;
  FCommands.reset();
}

void TBatchRoutine::Prepare(const TRoutineSource& ASource, const TRoutine& ARoutine) {
  Drop();
  if (!ARoutine.HostCalls().empty()) return;  // host functions go point by point
  if (ASource.Model == cmPortable) {
    if (ARoutine.Program()->Slots.size() > 3 + MaxPortableColumns) return;  // point by point
    FProgram = ARoutine.Program();
    FStackNeed = EvaluationReserve;  // the interpreter keeps its blocks on the stack
    return;
  }
  if (ASource.Model != cmNative) return;
  FSource = &ASource.Commands;
  FCells = ASource.Cells;
  FPending.store(true, std::memory_order_release);
}

void TBatchRoutine::Keep(std::unique_ptr<TCommandList>& AList) {
  if (!FPending.load(std::memory_order_acquire) || FSource != AList.get()) return;
  // A new list rather than one kept from the last compile for reuse, which
  // would make a recompile a few per cent faster but leave every evaluator
  // whose formula changed once holding two lists for good.
  std::unique_ptr<TCommandList> empty = std::make_unique<TCommandList>();
  FCommands = std::move(AList);
  AList = std::move(empty);
  FSource = FCommands.get();
}

// The first batches of several threads: one writes, under a lock that every
// batch routine of the process shares, since a routine is written once and a
// lock of its own would make every evaluator larger.
void TBatchRoutine::Write(std::string_view AName) {
  if (!FPending.load(std::memory_order_acquire)) return;
  static std::mutex writing;
  std::lock_guard<std::mutex> lock(writing);
  if (!FPending.load(std::memory_order_relaxed)) return;
  if (!FCode) FCode = std::make_unique<TCode>();
  FCode->Rewind();
  std::size_t stackUse = 0;
  int lanes = 0;
  if constexpr (HasNative) lanes = WriteBatchRoutine(*FSource, FCells, *FCode, stackUse, nullptr, &FSlots);
  FCommands.reset();
  FSource = nullptr;
  if (lanes > 0) {
    FCode->Seal();
    AnnounceRoutine(FCode->Entry(), static_cast<std::size_t>(FCode->Size()), AName, " [batch]");
    FLanes = static_cast<std::uint32_t>(lanes);
    FStackNeed = stackUse + EvaluationReserve;
    FEntry = reinterpret_cast<TEntry>(const_cast<std::uint8_t*>(FCode->Entry()));
  }
  FPending.store(false, std::memory_order_release);
}

void TBatchRoutine::Run(std::span<const TCellColumn> AColumns, std::size_t AStart, double* AResults,
                        std::size_t ACount) const {
  if (FProgram) return RunPortableBatch(*FProgram, AColumns, AStart, AResults, ACount);
  // The lanes are a power of two: rounding and counting vectors are masks
  // and shifts, not divisions (each of those would cost a tenth of a short
  // batch's call).
  const std::size_t lanes = FLanes, laneMask = lanes - 1;
  const int laneShift = std::countr_zero(lanes);
  const std::size_t vectorBytes = 8 * lanes;
  const auto address = reinterpret_cast<std::uintptr_t>(AResults);
  // The rows before the first whose result lies on a vector's alignment go
  // through a block of their own: a vector stored across two cache lines
  // costs two stores (and columns allocated alike then lie aligned too).
  const std::size_t head = address % 8 == 0 ? std::min(ACount, ((0 - address) & (vectorBytes - 1)) / 8) : 0;
  TColumnBlocks columns(FSlots, AColumns, ACount, Block, head > 0, lanes);  // Direct: a head and a tail, each within a vector
  alignas(64) double buffer[Block];
  // Rows [AFirst, AFirst + ARows): a last vector that they do not fill
  // repeats the last row, into the buffer.
  auto run = [&](std::size_t AFirst, std::size_t ARows) {
    const std::size_t padded = (ARows + laneMask) & ~laneMask;
    double* out = ARows == padded ? AResults + AFirst : buffer;
    FEntry(columns.Blocks(AStart + AFirst, ARows, padded), out, padded >> laneShift);
    if (out == buffer) std::copy(buffer, buffer + ARows, AResults + AFirst);
  };
  if (head > 0) run(0, head);
  std::size_t start = head;
  if (columns.Direct()) {  // the whole vectors in one call: a call per block costs a tenth of a short formula's time
    const std::size_t whole = (ACount - start) & ~laneMask;
    if (whole > 0) run(start, whole);
    start += whole;
  }
  for (; start < ACount; start += Block) run(start, std::min(Block, ACount - start));
}

}  // namespace quill
