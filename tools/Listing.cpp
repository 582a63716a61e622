// The command list by name, and the routine decoded with Capstone in the mode
// of the build's target.
#include "tools/Listing.h"

#include <cstdio>
#include <unordered_map>

#include "rtl/Exceptions.h"
#include "tools/Options.h"

#if defined(QUILL_HAVE_CAPSTONE)
#include <capstone/capstone.h>
#endif

namespace quill {

// The names are looked up by what the commands hold: a variable's cell, a
// built-in's opcode, the address of a host function entry's Address field.
// The first entry of a table wins, as in the tokenizer.
std::string CommandListing(const TQuillEvaluator& AEvaluator) {
  std::unordered_map<std::intptr_t, std::string> variables, builtins, hostFunctions;
  const TLookupTable& variableTable = AEvaluator.Variables();
  for (int i = 0; i < variableTable.Count(); ++i) {
    auto* entry = static_cast<const TExtPointer*>(variableTable.GetLookupItem(i));
    variables.emplace(reinterpret_cast<std::intptr_t>(entry->Address), entry->Name);
  }
  const TLookupTable2& builtinTable = AEvaluator.IntFunctions();
  for (int i = 0; i < builtinTable.Count(); ++i) {
    auto* entry = static_cast<const TIntFunction*>(builtinTable.GetLookupItem(i));
    builtins.emplace(entry->Code, entry->Name);
  }
  const TLookupTable& hostTable = AEvaluator.ExtFunctions();
  for (int i = 0; i < hostTable.Count(); ++i) {
    auto* entry = static_cast<TExtPointer*>(hostTable.GetLookupItem(i));
    hostFunctions.emplace(reinterpret_cast<std::intptr_t>(&entry->Address), entry->Name);
  }
  auto nameOf = [](const std::unordered_map<std::intptr_t, std::string>& ANames, std::intptr_t AKey) {
    auto found = ANames.find(AKey);
    return found == ANames.end() ? std::string("?") : found->second;
  };
  std::string listing;
  const TCommandList& commands = AEvaluator.Commands();
  for (int i = 0; i < commands.Count(); ++i) {
    const TStackItem& item = *commands.GetUnchecked(i);
    switch (item.ItemType) {
      case siConst:
        listing += "constant " + FormatValue(item.Value);
        break;
      case siVariable:
        listing += "variable " + nameOf(variables, item.Operand);
        break;
      case siOperation:
        listing += "operation ";
        listing += item.OpType <= otPow ? OpTypeChars[item.OpType] : '?';
        break;
      case siFunction:
        listing += "function " + nameOf(builtins, item.Operand) + " " + std::to_string(item.ParamCount);
        break;
      case siExternalFunction:
        listing += "host function " + nameOf(hostFunctions, item.Operand) + " " + std::to_string(item.ParamCount);
        break;
      default:
        listing += "?";
    }
    listing += '\n';
  }
  return listing;
}

#if defined(QUILL_HAVE_CAPSTONE)

namespace {

constexpr int BytesColumn = 30;  // wide enough for ten bytes, the longest the code generator writes

// One line: offset, the bytes in hex padded to BytesColumn, then the text.
std::string ListingLine(std::size_t AOffset, const std::uint8_t* ABytes, std::size_t ACount, const std::string& AText) {
  char offset[16];
  std::snprintf(offset, sizeof offset, "%04zx  ", AOffset);
  std::string line = offset;
  std::string bytes;
  for (std::size_t i = 0; i < ACount; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", ABytes[i]);
    bytes += hex;
  }
  if (bytes.size() < BytesColumn) bytes.resize(BytesColumn, ' ');
  line += bytes + " " + AText + "\n";
  return line;
}

}  // namespace

bool HasDisassembler() noexcept { return true; }

std::string DisassembleRoutine(const std::uint8_t* ACode, std::size_t ASize) {
#if defined(__x86_64__)
  const cs_arch arch = CS_ARCH_X86;
  const cs_mode mode = CS_MODE_64;
#elif defined(__i386__)
  const cs_arch arch = CS_ARCH_X86;
  const cs_mode mode = CS_MODE_32;
#elif defined(__aarch64__)
  const cs_arch arch = CS_ARCH_ARM64;
  const cs_mode mode = CS_MODE_ARM;
#else
  if (ASize > 0) throw Exception("The disassembler does not know this target's machine code");
  return "";
#endif
  csh handle;
  if (cs_open(arch, mode, &handle) != CS_ERR_OK) throw Exception("The disassembler could not be opened");
  cs_insn* insn = cs_malloc(handle);
  if (!insn) {
    cs_close(&handle);
    throw EOutOfMemory();
  }
  std::string listing;
  // The instructions carry their real addresses, so that calls and absolute
  // operands show where they go; the first column is the offset.
  const std::uint8_t* code = ACode;
  std::size_t size = ASize;
  std::uint64_t address = reinterpret_cast<std::uintptr_t>(ACode);
  try {
    while (size > 0) {
      std::size_t offset = static_cast<std::size_t>(code - ACode);
      if (cs_disasm_iter(handle, &code, &size, &address, insn)) {
        std::string text = insn->mnemonic;
        if (insn->op_str[0]) text += std::string(" ") + insn->op_str;
        listing += ListingLine(offset, insn->bytes, insn->size, text);
      } else {
        char text[24];
        std::snprintf(text, sizeof text, ".byte 0x%02x", *code);
        listing += ListingLine(offset, code, 1, text);
        ++code;
        --size;
        ++address;
      }
    }
  } catch (...) {
    cs_free(insn, 1);
    cs_close(&handle);
    throw;
  }
  cs_free(insn, 1);
  cs_close(&handle);
  return listing;
}

#else

bool HasDisassembler() noexcept { return false; }

std::string DisassembleRoutine(const std::uint8_t*, std::size_t) {
  throw Exception("This build of quill has no disassembler (install libcapstone-dev for its target and rebuild)");
}

#endif

}  // namespace quill
