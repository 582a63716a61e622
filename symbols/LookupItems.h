// The entries behind every name a formula can use: built-in functions (by
// opcode), host functions (by entry address) and variables (by cell address).
// Tables hold entries by reference and entries never move, so the address of
// an entry's Address field stays valid for the entry's whole life: generated
// code calls host functions through that field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quill/HostFunctions.h"
#include "symbols/Cells.h"

namespace quill {

// A named entry. Active entries are visible to formulas; no operation of the
// evaluator clears the flag, but a table passes over inactive entries when it
// resolves a formula's name.
class TLookupItem {
public:
  explicit TLookupItem(const std::string& AName) : Name(AName) {}
  TLookupItem(const TLookupItem&) = delete;
  TLookupItem& operator=(const TLookupItem&) = delete;
  virtual ~TLookupItem() = default;

  std::string Name;    // as given; tables compare without regard to case
  bool Active = true;  // visible to formulas
};

// Anything a formula calls with arguments.
class TAbstractFunction : public TLookupItem {
public:
  TAbstractFunction(const std::string& AName, std::uint8_t AParamCount)
      : TLookupItem(AName), ParamCount(AParamCount) {}

  std::uint8_t ParamCount;  // exact number of arguments; 0 for variables
};

// A built-in function, computed by inline x87 code chosen by its opcode.
class TIntFunction : public TAbstractFunction {
public:
  static constexpr std::uint8_t MaxParamCount = 5;

  // Raises Exception (ErrTooManyParams) above MaxParamCount parameters.
  TIntFunction(const std::string& AName, std::int32_t ACode, std::uint8_t AParamCount);

  std::int32_t Code;  // opcode, 199 .. 225
};

// A host function (Address = its entry point) or a variable (Address = its
// Double cell).
class TExtPointer : public TAbstractFunction {
public:
  TExtPointer(const std::string& AName, void* AAddress, std::uint8_t AParamCount)
      : TAbstractFunction(AName, AParamCount), Address(AAddress) {}

  void* Address;  // read by the generated code at every call of a host function
  // The variables x, y and z: 0, 1, 2. A formula reads the cell of the thread
  // that evaluates it; Address is that cell on the thread that made the entry.
  // -1 for every other entry.
  std::int8_t ThreadCell = -1;
  // The cell a command list names for this variable, where ACells are the
  // cells of x, y and z on the thread that translated it.
  std::intptr_t CellIn(const TCellAddresses& ACells) const noexcept {
    return ThreadCell >= 0 ? ACells.Cells[ThreadCell] : reinterpret_cast<std::intptr_t>(Address);
  }
  // A host function that may run on several threads at once: a batch that
  // calls it may be split over threads.
  bool ThreadSafe = false;
};

// An entry of a host function that owns its C++ callable.
class TExtClosure final : public TExtPointer {
public:
  TExtClosure(const std::string& AName, std::unique_ptr<THostClosure> AClosure, std::uint8_t AParamCount)
      : TExtPointer(AName, AClosure->Entry(), AParamCount), FClosure(std::move(AClosure)) {}

  const THostClosure& Closure() const noexcept { return *FClosure; }

private:
  std::unique_ptr<THostClosure> FClosure;
};

}  // namespace quill
