// The parser: recursive descent over six precedence levels, writing the
// formula in one pass as a postfix command list.
//
// Levels 2 to 6 and Primitive are entered with the first token of their phrase
// current and return with the token after it current (the lookahead). Level1
// reads its first token itself and pushes the lookahead back before returning.
#include "quill/QuillEvaluator.h"
#include "rtl/Format.h"
#include "symbols/CommandList.h"
#include "symbols/LookupItems.h"

#include <limits>

#include "frontend/Errors.h"
#include "rtl/Stack.h"
#include "rtl/TextToFloat.h"
#include "symbols/Builtins.h"

namespace quill {

// Counts one level of nesting and refuses to go deeper than MaxNesting, or
// than the thread's stack allows. Every cycle of the recursion passes through
// a parenthesis, a call or the right operand of "^", which are the levels
// counted, so the native stack stays bounded whatever the text. The formula
// itself is no level: MaxNesting pairs of parentheses are allowed, one more is
// not.
class TNestingGuard {
public:
  explicit TNestingGuard(TQuillEvaluator& AEvaluator) : FEvaluator(AEvaluator) {
    const int level = ++FEvaluator.FNesting;
    if (level > TQuillEvaluator::MaxNesting) FEvaluator.NestingTooDeep(TQuillEvaluator::MaxNesting);
    if (StackRemaining() < TQuillEvaluator::StackReserve) FEvaluator.NestingTooDeep(level - 1);
  }
  ~TNestingGuard() { --FEvaluator.FNesting; }

private:
  TQuillEvaluator& FEvaluator;
};

void TQuillEvaluator::AppendCommand(TStackItemType AItemType, double AValue, TOpType AOpType, std::intptr_t AOperand,
                                    std::uint8_t AParamCount) {
  FCommands->Append(AItemType, AValue, AOpType, AOperand, AParamCount);
}

void TQuillEvaluator::NestingTooDeep(int ADeepestLevel) {
  FErrorPosition = FPos - static_cast<std::int32_t>(FToken.size());
  Error(Format(ErrNestingTooDeep, {ADeepestLevel}));
}

static_assert(TQuillEvaluator::MaxFormulaLength + 2 == std::numeric_limits<std::int32_t>::max(),
              "the read position stays a 32-bit integer");

// Found at the first character that a position could not count.
void TQuillEvaluator::FormulaTooLong() {
  FErrorPosition = static_cast<std::int32_t>(FMaxFormulaLength + 1);
  Error(Format(ErrFormulaTooLong, {FMaxFormulaLength}));
}

// formula := level1
// A second expression after the first ("2 3", "2x", "x(1)") is parsed only so
// that its own errors are reported; if it is well formed, the formula is
// refused there: a routine that left two values behind must never be built.
void TQuillEvaluator::Translate() {
  FNesting = 0;
  FTokenPutBack = false;  // a token an earlier formula put back is none of this one's
  if (FErrorTexts) FErrorTexts->Hint.clear();
  // Names resolved in this formula are remembered while it is translated, in
  // slots on this frame: the evaluator keeps nothing of them afterwards.
  class TTranslating {
  public:
    explicit TTranslating(TQuillEvaluator& AEvaluator) : FEvaluator(AEvaluator) { FEvaluator.FResolved = FSlots; }
    ~TTranslating() { FEvaluator.FResolved = nullptr; }

  private:
    TQuillEvaluator& FEvaluator;
    TResolvedName FSlots[ResolvedSlots];
  } translating(*this);
  if (FFormula.size() > FMaxFormulaLength) FormulaTooLong();
  // Reported at position 1 itself: the current token is left from an earlier
  // formula and says nothing about this one.
  if (FFormula.empty()) SErrorAt(1, skEmptyExpression, {0});
  // Each entry comes from a token of its own, at least one character long, so
  // the list never needs more slots than the text has characters: a long
  // formula fills them without the list ever moving.
  FCommands->SetCapacity(static_cast<int>(FFormula.size()));
  Level1();
  if (FTokenValue == tvEnd) return;
  std::int32_t second = FPos;
  Level1();
  SErrorAt(second, skSyntaxError, {0});
}

// level1 := level2        reads its first token, pushes its lookahead back
// (the extended level: condition instead of level2)
void TQuillEvaluator::Level1() {
  GetToken();
  if (FToken.empty()) SError(skInvalidExpression);
  if (IsExtended()) {
    LevelCondition();
  } else {
    Level2();
  }
  PutBack();
}

// -- The extended level's levels, above level2 ----------------------------------------
// Only the extended tokenizer makes their operators, so at the standard level
// they never match.

// Whether the current token is the operator AText, as a delimiter. The
// parser asks at every level of every operand: the lengths are compared
// first, and an operator is one or two characters.
bool TQuillEvaluator::IsToken(std::string_view AText) const noexcept {
  return FTokenType == ttDelimiter && FToken.size() == AText.size() && FToken[0] == AText[0] &&
         (AText.size() == 1 || FToken == AText);
}

TOpType TQuillEvaluator::OperatorToken(TOpType AFirst, TOpType ALast) const noexcept {
  for (int op = AFirst; op <= ALast; ++op)
    if (IsToken(OpTypeTexts[op])) return static_cast<TOpType>(op);
  return otNone;
}

// condition := or [ "?" condition ":" condition ]    right-associative through the recursion
// Written as IF, the first value, ELSE, the second, END IF: a point computes
// only the value its condition chooses.
void TQuillEvaluator::LevelCondition() {
  LevelOr();
  if (!IsToken("?")) return;
  TNestingGuard guard(*this);
  AppendCommand(siIf, 0.0, otNone, 0, 0);
  GetToken();
  LevelCondition();
  if (!IsToken(":")) SError(skExpectedButFound, {":", FToken});
  AppendCommand(siElse, 0.0, otNone, 0, 0);
  GetToken();
  LevelCondition();
  AppendCommand(siEndIf, 0.0, otNone, 0, 0);
}

// or := and { "||" and }     a || b is a ? 1 : (b != 0): b only where a is false, as in C++
void TQuillEvaluator::LevelOr() {
  LevelAnd();
  while (IsToken("||")) {
    AppendCommand(siIf, 0.0, otNone, 0, 0);
    AppendCommand(siConst, 1.0, otNone, 0, 0);
    AppendCommand(siElse, 0.0, otNone, 0, 0);
    GetToken();
    LevelAnd();
    AppendCommand(siConst, 0.0, otNone, 0, 0);
    AppendCommand(siOperation, 0.0, otNotEqual, 0, 0);
    AppendCommand(siEndIf, 0.0, otNone, 0, 0);
  }
}

// and := compare { "&&" compare }     a && b is a ? (b != 0) : 0: b only where a is true
void TQuillEvaluator::LevelAnd() {
  LevelCompare();
  while (IsToken("&&")) {
    AppendCommand(siIf, 0.0, otNone, 0, 0);
    GetToken();
    LevelCompare();
    AppendCommand(siConst, 0.0, otNone, 0, 0);
    AppendCommand(siOperation, 0.0, otNotEqual, 0, 0);
    AppendCommand(siElse, 0.0, otNone, 0, 0);
    AppendCommand(siConst, 0.0, otNone, 0, 0);
    AppendCommand(siEndIf, 0.0, otNone, 0, 0);
  }
}

// compare := relation { ("==" | "!=") relation }     left-associative, as in C++
void TQuillEvaluator::LevelCompare() {
  LevelRelation();
  for (;;) {
    const TOpType op = OperatorToken(otEqual, otNotEqual);
    if (op == otNone) return;
    GetToken();
    LevelRelation();
    AppendCommand(siOperation, 0.0, op, 0, 0);
  }
}

// relation := level2 { ("<" | "<=" | ">" | ">=") level2 }     left-associative
void TQuillEvaluator::LevelRelation() {
  Level2();
  for (;;) {
    const TOpType op = OperatorToken(otLess, otGreaterEqual);
    if (op == otNone) return;
    GetToken();
    Level2();
    AppendCommand(siOperation, 0.0, op, 0, 0);
  }
}

// level2 := level3 { ("+" | "-") level3 }
void TQuillEvaluator::Level2() {
  Level3();
  while (!FToken.empty() && (FToken[0] == '+' || FToken[0] == '-')) {
    char op = FToken[0];
    GetToken();
    Level3();
    Arith(op);
  }
}

// level3 := level4 { ("*" | "/" | "%") level4 }
void TQuillEvaluator::Level3() {
  Level4();
  while (!FToken.empty() && (FToken[0] == '*' || FToken[0] == '/' || FToken[0] == '%')) {
    char op = FToken[0];
    GetToken();
    Level4();
    Arith(op);
  }
}

// level4 := level5 [ ("^" | "**") level4 ]       right-associative through the recursion
// ("**" only at the extended level)
void TQuillEvaluator::Level4() {
  // A sign, "!" and "(" are delimiters: any other token is a primitive, and
  // goes there without passing levels 5 and 6.
  if (FTokenType == ttDelimiter) {
    Level5();
  } else {
    Primitive();
  }
  if (!FToken.empty() && (FToken[0] == '^' || IsToken("**"))) {
    TNestingGuard guard(*this);
    GetToken();
    Level4();
    Arith('^');
  }
}

// level5 := [ "+" | "-" ] level6 | "!" level5    one sign at most, binding tighter than "^"
// ("!" only at the extended level: !x is 1 where x is 0, else 0)
void TQuillEvaluator::Level5() {
  if (IsToken("!")) {
    TNestingGuard guard(*this);
    GetToken();
    Level5();
    AppendCommand(siFunction, 0.0, otNone, fnNot, 1);
    return;
  }
  char sign = 0;
  if (IsToken("+") || IsToken("-")) {
    sign = FToken[0];
    GetToken();
  }
  Level6();
  if (sign) Unary(sign);
}

// level6 := "(" level2 ")" | primitive
void TQuillEvaluator::Level6() {
  if (!FToken.empty() && FToken[0] == '(' && FTokenType == ttDelimiter) {
    TNestingGuard guard(*this);
    GetToken();
    if (IsExtended()) {
      LevelCondition();
    } else {
      Level2();
    }
    PutBack();
    CheckForToken(")");
    GetToken();
  } else {
    Primitive();
  }
}

// primitive := number | variable | function-name arguments
void TQuillEvaluator::Primitive() {
  switch (FTokenType) {
    case ttNumber:
      AppendCommand(siConst, NumberValue(), otNone, 0, 0);
      GetToken();
      break;
    case ttFunction:
    case ttExtFunction:
      LevelFunction();
      GetToken();
      break;
    case ttVariable:
      AppendCommand(siVariable, 0.0, otNone, FTokenValue, 0);
      GetToken();
      break;
    default:
      SError(skSyntaxError);
  }
}

// The value of the number in FToken. Out of line, so that Primitive's other
// kinds pay nothing for the conversion's frame.
[[gnu::noinline]] double TQuillEvaluator::NumberValue() {
  double value = 0.0;
  // A number of the extended level may begin with its point: .5 is 0.5.
  std::string withZero;
  if (FToken[0] == '.') withZero.append(1, '0').append(FToken);
  if (!TextToFloat(withZero.empty() ? FToken : withZero, value)) SError(skInvalidNumber, {FToken});
  return value;
}

// arguments := "(" [ level1 { "," level1 } ] ")"    exactly ParamCount of them
void TQuillEvaluator::LevelFunction() {
  TNestingGuard guard(*this);
  if (FTokenType == ttFunction && FTokenValue == 0) SError(skUnknownFV, {FToken});
  if (FTokenType == ttFunction && IsExtendedBuiltin(FTokenValue)) return ExtendedCall();
  const std::uint8_t count = FTokenItem->ParamCount;
  const TTokenType type = FTokenType;     // the arguments overwrite the token state
  const std::intptr_t value = FTokenValue;
  CheckForToken("(");
  for (int i = 1; i <= count; ++i) {
    Level1();
    if (i < count) CheckForToken(",");
  }
  CheckForToken(")");
  AppendCommand(type == ttFunction ? siFunction : siExternalFunction, 0.0, otNone, value, count);
}

// arguments := "(" level1 { "," level1 } ")"   of a built-in of the extended level
// MIN and MAX take two or more and are written as pairs: min(a, b, c) is
// MIN(MIN(a, b), c). CLIP(v, lo, hi) is MIN(MAX(v, lo), hi), as NumPy's clip.
// IF(c, a, b) is c ? a : b. The commands are written as each argument is
// read, and the count is checked at the closing parenthesis.
void TQuillEvaluator::ExtendedCall() {
  const auto code = static_cast<std::int32_t>(FTokenValue);
  const std::string name(FToken);
  const std::int32_t namePosition = FPos - static_cast<std::int32_t>(FToken.size());
  const std::uint8_t arity = FTokenItem->ParamCount;
  const bool variadic = code == fnMin || code == fnMax;
  CheckForToken("(");
  int count = 0;
  GetToken();
  const bool empty = IsToken(")");
  PutBack();
  if (empty) {
    GetToken();
  } else {
    for (;;) {
      Level1();
      ++count;
      if (code == fnIf && count == 1) AppendCommand(siIf, 0.0, otNone, 0, 0);
      if (code == fnIf && count == 2) AppendCommand(siElse, 0.0, otNone, 0, 0);
      if (code == fnClip && count == 2) AppendCommand(siFunction, 0.0, otNone, fnMax, 2);
      if (variadic && count >= 2) AppendCommand(siFunction, 0.0, otNone, code, 2);
      GetToken();
      if (IsToken(",")) continue;
      if (!IsToken(")")) SError(skExpectedButFound, {")", FToken});
      break;
    }
  }
  if (variadic ? count < 2 : count != arity) {
    FErrorPosition = namePosition;
    const std::string wanted = variadic   ? std::string("2 or more arguments")
                               : arity == 1 ? std::string("1 argument")
                                            : std::to_string(arity) + " arguments";
    Error(Format(ErrArgumentCount, {name, wanted, count}));
  }
  if (code == fnIf) return AppendCommand(siEndIf, 0.0, otNone, 0, 0);
  if (code == fnClip) return AppendCommand(siFunction, 0.0, otNone, fnMin, 2);
  if (!variadic) AppendCommand(siFunction, 0.0, otNone, code, arity);
}

// The operator is the one whose character it is (symbols/CommandList.h).
void TQuillEvaluator::Arith(char AOperator) {
  for (int op = otAdd; op <= otPow; ++op)
    if (OpTypeChars[op] == AOperator) return AppendCommand(siOperation, 0.0, static_cast<TOpType>(op), 0, 0);
}

// A minus sign is the same entry a call of NEG gives; a plus sign is nothing.
void TQuillEvaluator::Unary(char ASign) {
  if (ASign == '-') AppendCommand(siFunction, 0.0, otNone, fnNeg, 1);
}

// The expected token is a delimiter of one character, "(", "," or ")": that
// character is compared first.
void TQuillEvaluator::CheckForToken(std::string_view AExpected) {
  GetToken();
  const bool found = AExpected.size() == 1 && FToken.size() == 1 ? AExpected[0] == FToken[0]
                                                                  : AnsiSameText(AExpected, FToken);
  if (!found) SError(skExpectedButFound, {std::string(AExpected), FToken});
}

}  // namespace quill
