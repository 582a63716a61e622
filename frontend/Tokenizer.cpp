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

// One character more of a name's slot hash. Clearing bit 5 upper-cases the
// letters without a branch; it folds a few other pairs of characters
// together too, which only makes them share a slot.
static std::size_t FoldIntoNameHash(std::size_t AHash, unsigned char AChar) noexcept {
  return AHash * 31 + (AChar & 0xDFu);
}

// The scans below read the text through c_str(): the NUL after its last
// character ends every scan of a name or a number, so no scan tests the
// length. A token is a view of the text: nothing is copied.
void TQuillEvaluator::GetToken() {
  // The token put back reads again as it was read: only the position moves.
  if (FTokenPutBack) {
    FTokenPutBack = false;
    FPos += static_cast<std::int32_t>(FToken.size());
    return;
  }
  // Each way out sets the token's kind, value and text.
  const auto length = static_cast<std::int32_t>(FFormula.size());
  const char* const text = FFormula.c_str();  // text[pos - 1]: the character at the 1-based position pos
  std::int32_t pos = FPos;
  if (pos > length) {  // the text is empty or used up (a line break may leave FPos two past its end)
    FToken = {};
    FTokenType = ttDelimiter;
    FTokenValue = tvEnd;
    return;
  }
  const std::array<TCharClass, 256>& classes = IsExtended() ? ExtendedCharClasses : CharClasses;
  TCharClass kind;
  while ((kind = classes[static_cast<unsigned char>(text[pos - 1])]) == ccBlank) ++pos;  // the NUL is no blank
  const char* const start = text + (pos - 1);
  switch (kind) {
    case ccLineBreak:
      // A carriage return and whatever follows it make the line break.
      FToken = "\r\n";
      FPos = pos + 2;
      FTokenType = ttDelimiter;
      FTokenValue = tvLineBreak;
      return;
    case ccDelimiter:
      FTokenType = ttDelimiter;
      if (pos > length) {  // only blanks remained: the NUL after them ends the text
        FToken = {};
        FPos = pos;
        FTokenValue = tvEnd;
        return;
      }
      FTokenValue = tvDelimiter;
      // The extended level's operators of two characters; any other delimiter is one.
      if (IsExtended())
        for (const char* op : TwoCharacterOperators)
          if (op[0] == start[0] && op[1] == start[1]) {
            FToken = {start, 2};
            FPos = pos + 2;
            return;
          }
      FToken = {start, 1};
      FPos = pos + 1;
      return;
    case ccPoint:
      if (!IsDigit(start[1])) break;  // a point alone starts no token
      [[fallthrough]];
    case ccDigit:
      FTokenType = ttNumber;
      FTokenValue = 0;
      FToken = {start, NumberLength(start)};
      FPos = pos + static_cast<std::int32_t>(FToken.size());
      return;
    case ccLetter: {
      // The name's slot hash is folded in as the name is scanned: one loop
      // over its characters, not two.
      const std::array<bool, 256>& delimiters = IsExtended() ? ExtendedDelimiters : Delimiters;
      const char* end = start;
      std::size_t hash = 0;
      for (unsigned char n; !delimiters[n = static_cast<unsigned char>(*end)]; ++end) hash = FoldIntoNameHash(hash, n);
      FToken = {start, static_cast<std::size_t>(end - start)};
      FPos = pos + static_cast<std::int32_t>(FToken.size());
      FTokenType = ttName;
      if (FResolved && TakeResolved(FResolved[hash % ResolvedSlots])) return;
      ResolveName();
      return;
    }
    case ccBlank:
    case ccOther:
      break;
  }
  FToken = {};  // starts no token: ttNone, empty, FPos on it
  FTokenType = ttNone;
  FTokenValue = 0;
  FPos = pos;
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
  // The slot keeps the name as GetToken read it, a view of the formula text,
  // which stays as it is while the formula is translated.
  if (slot) *slot = {FToken, FTokenType, FTokenValue, item};
}

// Digits and points, then an exponent letter, any number of signs and digits.
// Nothing is validated here: the parser's conversion rejects "1.2.3" or "1e+-5".
// AStart is NUL-terminated, as the formula text is.
std::size_t TQuillEvaluator::NumberLength(const char* AStart) noexcept {
  const char* end = AStart;
  while (IsDigit(*end) || *end == '.') ++end;
  if (*end == 'E' || *end == 'e') {
    ++end;
    while (*end == '+' || *end == '-') ++end;
    while (IsDigit(*end)) ++end;
  }
  return static_cast<std::size_t>(end - AStart);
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
