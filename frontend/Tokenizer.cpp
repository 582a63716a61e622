// The tokenizer: cuts the formula into tokens one at a time, and resolves each
// name against the three tables the moment it is read. It raises nothing:
// irregular input shows in the token's kind and text, and the parser reports it.
#include "quill/QuillEvaluator.h"
#include "symbols/Cells.h"
#include "symbols/LookupTables.h"

#include <array>

namespace quill {

// The delimiter set, one bit per character code.
static constexpr std::array<bool, 256> MakeDelimiters() {
  std::array<bool, 256> delimiters{};
  for (unsigned char c : {'\0', '\t', '\n', '\r', ' ', '%', '(', ')', '*', '+', ',', '-', '/', '^'})
    delimiters[c] = true;
  return delimiters;
}
static constexpr std::array<bool, 256> Delimiters = MakeDelimiters();

// The extended level's delimiters: the standard ones and the characters of its
// operators, so that "x<0" is three tokens there and one name at the standard
// level.
static constexpr std::array<bool, 256> MakeExtendedDelimiters() {
  std::array<bool, 256> delimiters = MakeDelimiters();
  for (unsigned char c : {'<', '>', '=', '!', '&', '|', '?', ':'}) delimiters[c] = true;
  return delimiters;
}
static constexpr std::array<bool, 256> ExtendedDelimiters = MakeExtendedDelimiters();

// The extended level's operators of two characters; any other delimiter is a
// token of one.
static constexpr const char* TwoCharacterOperators[] = {"<=", ">=", "==", "!=", "&&", "||", "**"};

bool TQuillEvaluator::IsDelimiterHere(char AChar) const noexcept {
  return (IsExtended() ? ExtendedDelimiters : Delimiters)[static_cast<unsigned char>(AChar)];
}

bool TQuillEvaluator::IsDelim(char AChar) noexcept { return Delimiters[static_cast<unsigned char>(AChar)]; }
bool TQuillEvaluator::IsWhite(char AChar) noexcept { return AChar == ' ' || AChar == '\t'; }
bool TQuillEvaluator::IsDigit(char AChar) noexcept { return AChar >= '0' && AChar <= '9'; }
bool TQuillEvaluator::IsAlpha(char AChar) noexcept {
  return (AChar >= 'A' && AChar <= 'Z') || (AChar >= 'a' && AChar <= 'z');
}

// GetToken reads a name from a letter up to the next delimiter.
bool TQuillEvaluator::IsName(std::string_view AText) noexcept {
  if (AText.empty() || !IsAlpha(AText[0])) return false;
  for (char c : AText)
    if (IsDelim(c)) return false;
  return true;
}

// The character at a 1-based position; one past the end reads as NUL, the
// terminator that ends every scan of a name or a number.
char TQuillEvaluator::CharAt(std::int32_t APos) const noexcept {
  return APos >= 1 && APos <= static_cast<std::int32_t>(FFormula.size()) ? FFormula[static_cast<std::size_t>(APos - 1)]
                                                                        : '\0';
}

// The scans below read the text through c_str(): the NUL after its last
// character reads as CharAt reads one past the end, so no scan tests the length.
void TQuillEvaluator::GetToken() {
  FTokenType = ttNone;
  FTokenValue = 0;
  FToken.clear();
  const auto length = static_cast<std::int32_t>(FFormula.size());
  const char* const text = FFormula.c_str();  // text[FPos - 1] is CharAt(FPos) for FPos >= 1
  while (FPos <= length && IsWhite(text[FPos - 1])) ++FPos;
  if (FPos > length) {  // the text is empty, used up, or only blanks remained
    FTokenType = ttDelimiter;
    FTokenValue = tvEnd;
    return;
  }
  char c = CharAt(FPos);
  if (c == '\r') {
    // A carriage return and whatever follows it make the line break.
    FToken = "\r\n";
    FPos += 2;
    FTokenType = ttDelimiter;
    FTokenValue = tvLineBreak;
  } else if (IsDelimiterHere(c)) {
    FToken.push_back(c);  // into the empty token: no call for the most common token
    ++FPos;
    if (IsExtended())
      for (const char* op : TwoCharacterOperators)
        if (op[0] == c && op[1] == CharAt(FPos)) {
          FToken.push_back(op[1]);
          ++FPos;
          break;
        }
    FTokenType = ttDelimiter;
    FTokenValue = tvDelimiter;
  } else if (IsDigit(c) || (IsExtended() && c == '.' && IsDigit(CharAt(FPos + 1)))) {
    GetNumber();
    FTokenType = ttNumber;
  } else if (IsAlpha(c)) {
    std::int32_t start = FPos;
    const std::array<bool, 256>& delimiters = IsExtended() ? ExtendedDelimiters : Delimiters;
    while (!delimiters[static_cast<unsigned char>(text[FPos - 1])]) ++FPos;
    FToken.append(text + (start - 1), static_cast<std::size_t>(FPos - start));
    FTokenType = ttName;
    ResolveName();
  }
  // Anything else starts no token: ttNone, empty, FPos unmoved.
}

// Whether two short texts are equal, compared in line: a call of memcmp
// costs more than a name or a delimiter has characters.
static bool SameBytes(std::string_view A, std::string_view B) noexcept {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (A[i] != B[i]) return false;
  return true;
}

// The slot of FResolved for a name: a hash of its upper-cased letters.
static std::size_t NameSlot(std::string_view AName, std::size_t ASlots) noexcept {
  std::size_t hash = AName.size();
  for (char c : AName) hash = hash * 31 + static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return hash % ASlots;
}

// The first table that holds the name decides: built-in, host function, variable.
// While a formula is translated, a name met before is taken from FResolved:
// a long formula names the same few things over and over.
void TQuillEvaluator::ResolveName() {
  TResolvedName* slot = nullptr;
  if (FResolved) {
    slot = &FResolved[NameSlot(FToken, ResolvedSlots)];
    // A name is mostly written the same way each time: bytes first.
    if (!slot->Name.empty() && (SameBytes(slot->Name, FToken) || AnsiSameText(slot->Name, FToken))) {
      FTokenType = slot->TokenType;
      FTokenValue = slot->TokenValue;
      if (slot->Item) FTokenItem = slot->Item;
      return;
    }
  }
  TAbstractFunction* item = nullptr;
  FTokenType = ttFunction;
  FTokenValue = LookUp(FToken);
  if (FTokenValue != 0) {
    item = FTokenItem;
  } else if (auto* function = static_cast<TExtPointer*>(ExtFunctions().LookupItem(FToken))) {
    FTokenType = ttExtFunction;
    FTokenValue = reinterpret_cast<std::intptr_t>(&function->Address);
    FTokenItem = item = function;
  } else if (auto* variable = static_cast<TExtPointer*>(Variables().LookupItem(FToken))) {
    FTokenType = ttVariable;
    // x, y and z name the translating thread's cells (see symbols/Cells.h).
    FTokenValue = variable->CellIn(ThisThreadsCells());
  } else if (auto* extended = IsExtended() ? static_cast<TIntFunction*>(FExtendedFunctions->LookupItem(FToken)) : nullptr) {
    FTokenValue = extended->Code;
    FTokenItem = item = extended;
  }
  // Otherwise a name found in no table: ttFunction with value 0.
  // The slot keeps the name as GetToken read it: the formula text just before
  // the read position, which stays as it is while the formula is translated.
  const auto read = static_cast<std::size_t>(FPos - 1);
  const std::string_view name =
      read >= FToken.size() ? std::string_view(FFormula).substr(read - FToken.size(), FToken.size()) : "";
  if (slot && name == FToken) {
    slot->Name = name;
    slot->TokenType = FTokenType;
    slot->TokenValue = FTokenValue;
    slot->Item = item;
  }
}

// Digits and points, then an exponent letter, any number of signs and digits.
// Nothing is validated here: the parser's conversion rejects "1.2.3" or "1e+-5".
void TQuillEvaluator::GetNumber() {
  std::int32_t start = FPos;
  const char* const text = FFormula.c_str();  // as in GetToken
  while (IsDigit(text[FPos - 1]) || text[FPos - 1] == '.') ++FPos;
  if (text[FPos - 1] == 'E' || text[FPos - 1] == 'e') {
    ++FPos;
    while (text[FPos - 1] == '+' || text[FPos - 1] == '-') ++FPos;
    while (IsDigit(text[FPos - 1])) ++FPos;
  }
  FToken.append(text + (start - 1), static_cast<std::size_t>(FPos - start));
}

// The blanks before a token lie in front of it, so this puts FPos on its
// first character; the next GetToken reads and resolves it afresh.
void TQuillEvaluator::PutBack() { FPos -= static_cast<std::int32_t>(FToken.size()); }

std::int32_t TQuillEvaluator::LookUp(std::string_view AName) {
  auto* function = static_cast<TIntFunction*>(FIntFunctions->LookupItem(AName));
  if (!function) return 0;
  FTokenItem = function;
  return function->Code;
}

}  // namespace quill
