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

// What a character starts, as GetToken dispatches on it: one look-up and one
// jump per token instead of a test per kind.
enum TCharClass : std::uint8_t {
  ccOther,      // starts no token
  ccBlank,      // skipped before a token
  ccLineBreak,  // a carriage return: the line break
  ccDelimiter,  // a delimiter of the level
  ccDigit,
  ccPoint,      // the extended level: a number if a digit follows
  ccLetter,
};

static constexpr std::array<TCharClass, 256> MakeCharClasses(const std::array<bool, 256>& ADelimiters, bool AExtended) {
  std::array<TCharClass, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (ADelimiters[c]) classes[c] = ccDelimiter;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) classes[c] = ccLetter;
    if (c >= '0' && c <= '9') classes[c] = ccDigit;
  }
  classes[' '] = classes['\t'] = ccBlank;
  classes['\r'] = ccLineBreak;
  if (AExtended) classes['.'] = ccPoint;
  return classes;
}
static constexpr std::array<TCharClass, 256> CharClasses = MakeCharClasses(Delimiters, false);
static constexpr std::array<TCharClass, 256> ExtendedCharClasses = MakeCharClasses(ExtendedDelimiters, true);

// The class tests read the standard level's table, so that each class is
// defined once, where GetToken dispatches on it.
bool TQuillEvaluator::IsDelim(char AChar) noexcept { return Delimiters[static_cast<unsigned char>(AChar)]; }
bool TQuillEvaluator::IsWhite(char AChar) noexcept { return CharClasses[static_cast<unsigned char>(AChar)] == ccBlank; }
bool TQuillEvaluator::IsDigit(char AChar) noexcept { return CharClasses[static_cast<unsigned char>(AChar)] == ccDigit; }
bool TQuillEvaluator::IsAlpha(char AChar) noexcept { return CharClasses[static_cast<unsigned char>(AChar)] == ccLetter; }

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

// One character more of a name's slot hash. Clearing bit 5 upper-cases the
// letters without a branch; it folds a few other pairs of characters
// together too, which only makes them share a slot.
static std::size_t FoldIntoNameHash(std::size_t AHash, unsigned char AChar) noexcept {
  return AHash * 31 + (AChar & 0xDFu);
}

// The scans below read the text through c_str(): the NUL after its last
// character reads as CharAt reads one past the end, so no scan tests the length.
void TQuillEvaluator::GetToken() {
  // The token put back reads again as it was read: only the position moves.
  if (FTokenPutBack) {
    FTokenPutBack = false;
    FPos += static_cast<std::int32_t>(FToken.size());
    return;
  }
  FTokenType = ttNone;
  FTokenValue = 0;
  FToken.clear();
  const auto length = static_cast<std::int32_t>(FFormula.size());
  const char* const text = FFormula.c_str();  // text[FPos - 1] is CharAt(FPos) for FPos >= 1
  const std::array<TCharClass, 256>& classes = IsExtended() ? ExtendedCharClasses : CharClasses;
  if (FPos > length) {  // the text is empty or used up (a line break may leave FPos two past its end)
    FTokenType = ttDelimiter;
    FTokenValue = tvEnd;
    return;
  }
  char c = text[FPos - 1];
  for (;;) {
    switch (classes[static_cast<unsigned char>(c)]) {
      case ccBlank:
        c = text[FPos++];  // the terminating NUL is no blank: the scan stops there
        continue;
      case ccLineBreak:
        // A carriage return and whatever follows it make the line break.
        FToken = "\r\n";
        FPos += 2;
        FTokenType = ttDelimiter;
        FTokenValue = tvLineBreak;
        return;
      case ccDelimiter:
        if (FPos > length) {  // only blanks remained: the NUL after them ends the text
          FTokenType = ttDelimiter;
          FTokenValue = tvEnd;
          return;
        }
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
        return;
      case ccPoint:
        if (!IsDigit(text[FPos])) return;  // a point alone starts no token
        [[fallthrough]];
      case ccDigit:
        GetNumber();
        FTokenType = ttNumber;
        return;
      case ccLetter: {
        // The name's slot hash is folded in as the name is scanned: one loop
        // over its characters, not two.
        const std::int32_t start = FPos;
        const std::array<bool, 256>& delimiters = IsExtended() ? ExtendedDelimiters : Delimiters;
        std::size_t hash = 0;
        for (unsigned char n; !delimiters[n = static_cast<unsigned char>(text[FPos - 1])]; ++FPos)
          hash = FoldIntoNameHash(hash, n);
        FToken.append(text + (start - 1), static_cast<std::size_t>(FPos - start));
        FTokenType = ttName;
        if (FResolved && TakeResolved(FResolved[hash % ResolvedSlots])) return;
        ResolveName();
        return;
      }
      case ccOther:
        return;  // starts no token: ttNone, empty, FPos on it
    }
  }
}

// Whether two short texts are equal, compared in line: a call of memcmp
// costs more than a name or a delimiter has characters.
static bool SameBytes(std::string_view A, std::string_view B) noexcept {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (A[i] != B[i]) return false;
  return true;
}

// The slot of FResolved for a name, as GetToken finds it while it scans.
static std::size_t NameSlot(std::string_view AName, std::size_t ASlots) noexcept {
  std::size_t hash = 0;
  for (char c : AName) hash = FoldIntoNameHash(hash, static_cast<unsigned char>(c));
  return hash % ASlots;
}

// The name in FToken as resolved before in this formula, if ASlot holds it.
bool TQuillEvaluator::TakeResolved(const TResolvedName& ASlot) noexcept {
  // A name is mostly written the same way each time: bytes first.
  if (ASlot.Name.empty() || !(SameBytes(ASlot.Name, FToken) || AnsiSameText(ASlot.Name, FToken))) return false;
  FTokenType = ASlot.TokenType;
  FTokenValue = ASlot.TokenValue;
  if (ASlot.Item) FTokenItem = ASlot.Item;
  return true;
}

// The first table that holds the name decides: built-in, host function, variable.
// While a formula is translated, a name met before is taken from FResolved
// (GetToken looks there first): a long formula names the same few things
// over and over.
void TQuillEvaluator::ResolveName() {
  TResolvedName* slot = FResolved ? &FResolved[NameSlot(FToken, ResolvedSlots)] : nullptr;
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
// first character. The next GetToken would read the same token there, so it
// takes the current one again instead of reading and resolving it afresh.
void TQuillEvaluator::PutBack() {
  FPos -= static_cast<std::int32_t>(FToken.size());
  FTokenPutBack = true;
}

std::int32_t TQuillEvaluator::LookUp(std::string_view AName) {
  auto* function = static_cast<TIntFunction*>(FIntFunctions->LookupItem(AName));
  if (!function) return 0;
  FTokenItem = function;
  return function->Code;
}

}  // namespace quill
