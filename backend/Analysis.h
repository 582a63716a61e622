// The one walk over a command list before code is written: it checks the list
// (every writer relies on what it checks), and it collects what the writers
// plan with: the stack depths, the frame, the calls, and the sine/cosine pairs
// that one call of sincos can compute.
#pragma once

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "symbols/Cells.h"
#include "symbols/CommandList.h"

namespace quill {

constexpr int MaxExpandedPower = 32;  // x^n for |n| up to this becomes products in the native model
// Per point, the native model multiplies a power out only where its base lies
// within the scalar registers (XMM0-10), below this stack depth; the portable
// model follows it, so that both compute the same products.
constexpr int ExpandedPowerDepths = 11;

// Whether x^AExponent becomes products (a small integral constant exponent).
inline bool IsExpandedExponent(double AExponent) {
  return AExponent == std::trunc(AExponent) && std::fabs(AExponent) <= MaxExpandedPower;
}

// Whether a power whose base waits at stack depth ABaseDepth, with the constant
// exponent AExponent, is multiplied out by a writer that keeps ARegisterDepths
// depths in registers: the analysis plans the frame with the rule the writers
// follow.
inline bool IsExpandedPower(int ABaseDepth, int ARegisterDepths, double AExponent) {
  return ABaseDepth < ARegisterDepths && IsExpandedExponent(AExponent);
}

// Doubles a call passes in registers (XMM0-7 on x86-64, V0-7 on AArch64,
// FA0-7 on RISC-V); a host function's further arguments go on the stack.
constexpr int RegisterArguments = 8;

// What the native model plans with; the x87 model needs only the check and Calls.
struct TAnalysisOptions {
  bool Native = false;      // collect what the native writer needs
  int RegisterDepths = 0;   // native: depths held in registers (a power is expanded only below)
  bool FindSincos = false;  // native, per point: pair sines and cosines
  bool Extended = false;    // the list may hold the extended language's commands
};

// A command whose sine or cosine comes from sincos: the pair's slots, and
// whether this command makes the call (the first of the pair) or reads.
struct TSincosUse {
  int Command;  // its index in the list
  int Pair;
  bool Calls;
};

struct TAnalysis {
  TCellAddresses Cells{};              // how the list names x, y and z
  std::vector<const void*> HostCalls;  // Address fields of the host functions called, in list order
  int MaxDepth = 0;                    // values waiting at once, at most
  int MaxStackArguments = 0;           // host arguments beyond the registers', at most
  bool Calls = false;                  // native: the routine calls a function (library, power, host)
  bool PowerCalls = false;             // native: some power calls FloatPower
  bool ArgumentRead[3] = {};           // the formula reads x, y, z
  bool ArgumentKept[3] = {};           // native: read after a call (or waiting across one), so kept in the frame
  std::vector<TSincosUse> Sincos;      // by command index, ascending (SincosAt finds one)
  int SincosPairs = 0;
  // The host's variables the list reads (not x, y, z): their cells, each once,
  // in the order the list first reads them; a batch binds columns to them.
  std::vector<std::intptr_t> Variables;
  std::unordered_map<std::intptr_t, std::uint32_t> VariableIndex;  // a cell's place in Variables

  // The place of a host variable's cell in Variables.
  std::uint32_t IndexOfVariable(std::intptr_t ACell) const { return VariableIndex.at(ACell); }
  // The sincos use of the command at AIndex; null when its function is called on its own.
  const TSincosUse* SincosAt(int AIndex) const noexcept;
  bool Extended = false;               // the list holds commands of the extended language
  int MaxConditions = 0;               // conditions open at once, at most
};

// The list must leave exactly one value (or be empty) and each entry must find
// its operands, a built-in its own number of them; a routine built from any
// other list would return with values left on the processor stack, or take its
// return address for one: "INVALID COMMAND LIST". An operation or built-in the
// back end does not know: "OPERATION NOT SUPPORTED", "UNSUPPORTED FUNCTION",
// after the structure is found sound. In a list of the standard level
// (AOptions.Extended false) the extended language's operations and built-ins
// get those two messages, as any operation or built-in unknown there, and its
// conditions ErrExtendedCommands.
// Conditions must nest: IF after its condition, ELSE and END IF each after
// one value more than the IF left. One pass, so a long list is read from
// memory once.
// ACells: how the list names x, y and z (the cells of the thread that
// translated it), kept in the result for the writers.
void Analyze(const TCommandList& ACommands, const TAnalysisOptions& AOptions, const TCellAddresses& ACells,
             TAnalysis& AResult);

// The sine family (SIN, COSEC) and the cosine family (COS, SEC): 0 and 1,
// the order of sincos's results; -1 for any other opcode.
int TrigonometricFamily(std::int32_t AOpcode) noexcept;

}  // namespace quill
