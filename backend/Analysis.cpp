// The analysis pass over the command list.
#include "backend/Analysis.h"

#include <algorithm>
#include <optional>

#include "backend/LibraryCalls.h"
#include "quill/Exceptions.h"
#include "symbols/Builtins.h"
#include "quill/Messages.h"

namespace quill {

int TrigonometricFamily(std::int32_t AOpcode) noexcept {
  switch (AOpcode) {
    case fnSin: case fnCosec: return 0;
    case fnCos: case fnSec: return 1;
    default: return -1;
  }
}

static bool IsSupported(TOpType AOperator, bool AExtended) noexcept {
  if (AOperator == otAdd || AOperator == otSub || AOperator == otMul || AOperator == otDiv || AOperator == otPow)
    return true;
  return AExtended && AOperator >= otMod && AOperator <= LastOpType;
}

// Whether an operation belongs to the extended language ("%" counts: the
// standard level parses it but computes it nowhere).
static bool IsExtendedOperation(TOpType AOperator) noexcept {
  return AOperator == otMod || (AOperator > otPow && AOperator <= LastOpType);
}

// One call of sincos serves every sine and cosine of a variable (and the
// functions made from them) from its second use on, as a compiler combines
// them, unless a host call comes between (it may change the variable): the
// first use calls sincos, the others read its results. Each pair takes 16
// bytes of the frame: beyond MaxPairs the functions are called one by one, so
// that a long formula without depth needs no more stack than a short one.
// The uses of x, y and z, which nearly every such formula takes the sine of,
// are kept in place, those of host variables in a map; the pairs' uses go to
// a vector in command order, so that no compile allocates per use.
namespace {
struct TSincosFinder {
  static constexpr int MaxPairs = 1024;
  static constexpr std::size_t FirstUses = 32;  // room for the uses of a long formula's pairs, made at once
  struct TUse {
    int First = -1;  // the command of the first use; -1: none yet
    int Pair = -1;   // the pair that serves the variable, once a second use has come
  };
  TUse ArgumentUses[3];                               // x, y, z
  std::unordered_map<std::intptr_t, TUse> HostUses;  // by cell
  bool Unsorted = false;                              // a pair's first use was filed after later commands

  void Forget() {
    for (TUse& use : ArgumentUses) use = TUse{};
    HostUses.clear();
  }

  // A built-in of one argument, AItem, the command at AIndex, of the value
  // AArgument pushed just before it.
  void See(int AIndex, const TStackItem& AItem, const TStackItem& AArgument, const TCellAddresses& ACells,
           TAnalysis& AResult) {
    if (AArgument.ItemType != siVariable || TrigonometricFamily(static_cast<std::int32_t>(AItem.Operand)) < 0) return;
    const int cell = ACells.Find(AArgument.Operand);
    TUse& use = cell >= 0 ? ArgumentUses[cell] : HostUses[AArgument.Operand];
    if (use.First < 0) {
      use.First = AIndex;
      return;
    }
    if (AResult.Sincos.empty()) AResult.Sincos.reserve(FirstUses);
    if (use.Pair < 0) {
      if (AResult.SincosPairs == MaxPairs) return;
      use.Pair = AResult.SincosPairs++;
      Unsorted = Unsorted || (!AResult.Sincos.empty() && AResult.Sincos.back().Command > use.First);
      AResult.Sincos.push_back({use.First, use.Pair, true});
    }
    AResult.Sincos.push_back({AIndex, use.Pair, false});
  }

  // The uses in command order, as SincosAt finds them.
  void Finish(TAnalysis& AResult) const {
    if (Unsorted)
      std::sort(AResult.Sincos.begin(), AResult.Sincos.end(),
                [](const TSincosUse& A, const TSincosUse& B) { return A.Command < B.Command; });
  }
};
}  // namespace

const TSincosUse* TAnalysis::SincosAt(int AIndex) const noexcept {
  auto use = std::lower_bound(Sincos.begin(), Sincos.end(), AIndex,
                              [](const TSincosUse& AUse, int AIndex) { return AUse.Command < AIndex; });
  return use != Sincos.end() && use->Command == AIndex ? &*use : nullptr;
}

void Analyze(const TCommandList& ACommands, const TAnalysisOptions& AOptions, const TCellAddresses& ACells,
             TAnalysis& AResult) {
  AResult.Cells = ACells;
  const char* unsupported = nullptr;  // the first unknown operation or built-in
  std::optional<TSincosFinder> sincos;  // made only when asked for: the x87 model compiles without it
  if (AOptions.FindSincos) sincos.emplace();
  int depth = 0;
  bool extendedAtStandard = false;  // an extended command in a list of the standard level
  // The open conditions: the depth below the condition, and whether the ELSE was seen.
  struct TOpenCondition {
    int Depth;
    bool InElse;
  };
  std::vector<TOpenCondition> conditions;
  // Native: the lowest depth where x, y or z waits as pushed (not yet read),
  // or none; a call while it waits, or a read after a call, needs the
  // argument kept in the frame.
  constexpr int NotWaiting = INT32_MAX;
  int waiting[3] = {NotWaiting, NotWaiting, NotWaiting};
  bool called = false;
  const auto consumeFrom = [&](int ABase) {
    for (int& lowest : waiting)
      if (lowest >= ABase) lowest = NotWaiting;
  };
  for (int i = 0; i < ACommands.Count(); ++i) {
    const TStackItem& item = *ACommands.GetUnchecked(i);
    int pops = 0;
    bool calls = false;  // native: this command calls a function
    // The conditions: IF takes the condition, ELSE and END IF each find one
    // value more than the IF left. (One test of the kind for the three, so
    // that the commands of the standard level pass with one.)
    if (item.ItemType >= siIf && item.ItemType <= siEndIf) {
      AResult.Extended = true;
      if (!AOptions.Extended) extendedAtStandard = true;
      if (item.ItemType == siIf) {
        if (depth < 1) throw Exception("INVALID COMMAND LIST");
        conditions.push_back({--depth, false});
        consumeFrom(depth);
        if (static_cast<int>(conditions.size()) > AResult.MaxConditions)
          AResult.MaxConditions = static_cast<int>(conditions.size());
      } else {
        const bool isElse = item.ItemType == siElse;
        if (conditions.empty() || conditions.back().InElse == isElse || depth != conditions.back().Depth + 1)
          throw Exception("INVALID COMMAND LIST");
        if (isElse) {
          conditions.back().InElse = true;
          depth = conditions.back().Depth;
          consumeFrom(depth);
        } else {
          conditions.pop_back();
        }
      }
      if (sincos) sincos->Forget();  // a pair never spans a branch: one of them may not run
      continue;
    }
    switch (item.ItemType) {
      case siConst: break;
      case siVariable:
        if (const int cell = ACells.Find(item.Operand); cell >= 0) {
          AResult.ArgumentRead[cell] = true;
          if (AOptions.Native) {
            AResult.ArgumentKept[cell] = AResult.ArgumentKept[cell] || called;
            waiting[cell] = std::min(waiting[cell], depth);
          }
        } else if (AResult.VariableIndex.try_emplace(item.Operand, static_cast<std::uint32_t>(AResult.Variables.size())).second)
          AResult.Variables.push_back(item.Operand);
        break;
      case siOperation:
        pops = 2;
        if (IsExtendedOperation(item.OpType)) AResult.Extended = true;
        if (!IsSupported(item.OpType, AOptions.Extended) && !unsupported) unsupported = "OPERATION NOT SUPPORTED";
        if (item.OpType == otMod && AOptions.Native) calls = true;  // fmod
        if (item.OpType == otPow && AOptions.Native && depth >= 2) {
          // A power of a register value with a small integral constant
          // exponent is multiplied out; any other calls FloatPower.
          const TStackItem& exponent = *ACommands.GetUnchecked(i - 1);
          const bool expanded =
              exponent.ItemType == siConst && IsExpandedPower(depth - 2, AOptions.RegisterDepths, exponent.Value);
          AResult.PowerCalls = AResult.PowerCalls || !expanded;
          calls = calls || !expanded;
        }
        break;
      case siFunction: {
        // The standard level knows its own built-ins only.
        const bool extendedBuiltin = IsExtendedBuiltin(item.Operand);
        if (extendedBuiltin) AResult.Extended = true;
        const TBuiltin* builtin = AOptions.Extended || !extendedBuiltin
                                      ? FindBuiltin(static_cast<std::int32_t>(item.Operand))
                                      : nullptr;
        if (builtin && builtin->ParamCount != item.ParamCount) throw Exception("INVALID COMMAND LIST");
        // IF and CLIP are written as other commands; never as their own.
        const bool ownCommand = builtin && builtin->Code != fnIf && builtin->Code != fnClip;
        if (!ownCommand && !unsupported) unsupported = "UNSUPPORTED FUNCTION";
        pops = item.ParamCount;
        // "!" is a comparison in line; atan2, pow, hypot call the library
        if (AOptions.Native && item.Operand != fnNot &&
            (FindLibraryCall(static_cast<std::int32_t>(item.Operand)) || item.Operand == fnAtan2 ||
             item.Operand == fnPow || item.Operand == fnHypot))
          calls = true;
        if (sincos && i > 0) sincos->See(i, item, *ACommands.GetUnchecked(i - 1), ACells, AResult);
        break;
      }
      case siExternalFunction:
        pops = item.ParamCount;
        AResult.HostCalls.push_back(reinterpret_cast<const void*>(item.Operand));
        calls = true;
        if (item.ParamCount - RegisterArguments > AResult.MaxStackArguments)
          AResult.MaxStackArguments = item.ParamCount - RegisterArguments;
        if (sincos) sincos->Forget();  // the host function may change the variables
        break;
      default: throw Exception("INVALID COMMAND LIST");
    }
    if (depth < pops) throw Exception("INVALID COMMAND LIST");
    if (AOptions.Native) {
      if (calls) {
        AResult.Calls = called = true;
        for (int a = 0; a < 3; ++a)
          if (waiting[a] < depth - pops) AResult.ArgumentKept[a] = true;
      }
      if (item.ItemType != siVariable) consumeFrom(depth - pops);
    }
    depth += 1 - pops;
    if (depth > AResult.MaxDepth) AResult.MaxDepth = depth;
  }
  if ((ACommands.Count() > 0 && depth != 1) || !conditions.empty()) throw Exception("INVALID COMMAND LIST");
  if (extendedAtStandard) throw Exception(ErrExtendedCommands);
  if (unsupported) throw Exception(unsupported);
  if (sincos) sincos->Finish(AResult);
  AResult.Calls = AResult.Calls || AResult.PowerCalls || !AResult.HostCalls.empty();
}

}  // namespace quill
