// A second way to compute a formula: an interpreter of the command list,
// written apart from the code generator, that the differential fuzz target and
// the corpus replay hold the compiled routine against.
//
// It is a stack machine in long double, for both language levels, that
// follows the power routine's rules and the mended built-ins (EXP of the
// infinities, trigonometry of any argument); of a condition it runs the value
// chosen, or both where the condition's truth is uncertain. Generated code may round any intermediate value to double (where
// it passes through the processor stack) or keep it in the x87 unit's working
// precision, so beside each value the interpreter carries a bound on how far a
// correct routine may stray from it. A value whose bound is infinite is
// "unknown": an intermediate beyond the double range, a divisor or logarithm
// argument that may be zero, a tangent near its pole. The verdict compares only
// what a correct routine must reproduce.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "symbols/CommandList.h"

namespace quill::testing {

// A value of the reference machine and how far generated code may be from it.
struct TReferenceValue {
  long double Value = 0.0L;  // computed in long double; NaN and infinities as IEEE
  long double Error = 0.0L;  // bound on |compiled - Value|; infinity: unknown

  bool Unknown() const noexcept;
};

// A host function as the interpreter computes it: its value from the doubles
// it receives, and a bound on how much it moves per unit of change of each
// argument (1 for a sum of the arguments).
struct TReferenceHost {
  std::function<long double(const std::vector<double>&)> Value;
  long double Lipschitz = 1.0L;
};

class TReferenceInterpreter {
public:
  // The host function called through the Address field at AAddressField.
  void AddHost(const void* AAddressField, TReferenceHost AHost);

  // Runs the list; the variables are read from their cells now. Raises
  // std::logic_error for a list that a correct parser never produces.
  TReferenceValue Run(const TCommandList& ACommands) const;

  // Whether a routine's result may be AActual when the reference is
  // AExpected: both NaN, the same infinity, or finite values within the bound
  // (with a margin for the first-order error analysis). AWhy tells the
  // difference when they disagree.
  static bool Agrees(const TReferenceValue& AExpected, double AActual, std::string& AWhy);

private:
  // Runs the commands from ABegin up to AEnd on AStack.
  void RunCommands(const TCommandList& ACommands, int ABegin, int AEnd, std::vector<TReferenceValue>& AStack) const;

  std::map<const void*, TReferenceHost> FHosts;
};

}  // namespace quill::testing
