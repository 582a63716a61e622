// The reference stack machine: values in long double with a running bound on
// the error that generated code may add. The bounds are first order and
// generous; they exist so that the differential fuzz target reports only real
// divergences, not the rounding differences between two correct routines.
#include "support/ReferenceInterpreter.h"
#include "symbols/Builtins.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace quill::testing {

namespace {

constexpr long double Inf = std::numeric_limits<long double>::infinity();
constexpr long double DoubleUnit = 0x1p-53L;      // rounding to double
constexpr long double WorkingUnit = 0x1p-60L;     // a few units of the x87 working precision
constexpr long double HalfSubnormal = 0x1p-1075L; // rounding below the normal doubles
constexpr long double DoubleMax = DBL_MAX;
// The smallest magnitude that rounds to an infinity as a double.
constexpr long double DoubleOverflow = 0x1p1024L - 0x1p970L;
// Above this, FSIN, FCOS and FPTAN lose the argument's reduction entirely.
constexpr long double TrigLimit = 0x1p62L;

TReferenceValue Exact(long double AValue) { return {AValue, 0.0L}; }
TReferenceValue Unknown() { return {std::numeric_limits<long double>::quiet_NaN(), Inf}; }

// What rounding the result of one command may add: to double where it passes
// through memory, or in the working precision.
long double Rounding(long double AValue) {
  if (AValue == 0.0L || !std::isfinite(AValue)) return 0.0L;
  return std::max(std::fabs(AValue) * (DoubleUnit + WorkingUnit), HalfSubnormal);
}

// The value of one command with its bound. An intermediate beyond the double
// range is unknown: generated code may keep it in the working precision or
// store it as an infinity. NaN and infinities computed from known operands are
// what the routine must produce too.
TReferenceValue Result(long double AValue, long double AError) {
  if (!(AError < Inf)) return Unknown();  // infinite, or NaN from a bound that ran out of range
  if (!std::isfinite(AValue)) return {AValue, 0.0L};
  if (std::fabs(AValue) + AError > DoubleMax) return Unknown();
  return {AValue, AError + Rounding(AValue)};
}

// Whether the value may be zero, or of either sign, in generated code.
bool MayBeZero(const TReferenceValue& AValue) { return AValue.Error > 0 && std::fabs(AValue.Value) <= AValue.Error; }

TReferenceValue Add(const TReferenceValue& A, const TReferenceValue& B, long double ASign) {
  return Result(A.Value + ASign * B.Value, A.Error + B.Error);
}

TReferenceValue Multiply(const TReferenceValue& A, const TReferenceValue& B) {
  if ((std::isinf(A.Value) && MayBeZero(B)) || (std::isinf(B.Value) && MayBeZero(A))) return Unknown();  // inf * 0
  long double product = A.Value * B.Value;
  if (!std::isfinite(product)) return Result(product, 0.0L);
  return Result(product, std::fabs(A.Value) * B.Error + std::fabs(B.Value) * A.Error + A.Error * B.Error);
}

TReferenceValue Divide(const TReferenceValue& A, const TReferenceValue& B) {
  if (MayBeZero(B)) return Unknown();
  if (B.Value == 0.0L && MayBeZero(A)) return Unknown();  // 0 / 0 or x / 0
  long double quotient = A.Value / B.Value;
  if (!std::isfinite(quotient) || B.Value == 0.0L) return Result(quotient, 0.0L);
  return Result(quotient, (A.Error + std::fabs(quotient) * B.Error) / (std::fabs(B.Value) - B.Error));
}

// The power routine's four ways, in long double: 1 for a zero exponent, 0 for
// a zero base and a positive exponent, the integer power up to 2^31 - 1, the
// logarithm path otherwise, where a negative base with an integral exponent
// keeps its sign rule.
long double PowerRule(long double ABase, long double AExponent) {
  if (AExponent == 0.0L) return 1.0L;
  if (ABase == 0.0L && AExponent > 0.0L) return 0.0L;
  const long double whole = std::trunc(AExponent);
  if (whole == AExponent && std::fabs(AExponent) <= 2147483647.0L) return std::pow(ABase, AExponent);
  if (ABase < 0.0L && whole == AExponent) {
    long double magnitude = std::exp(AExponent * std::log(-ABase));
    bool odd = std::fabs(AExponent) < 0x1p53L && std::fmod(AExponent, 2.0L) != 0.0L;
    return odd ? -magnitude : magnitude;
  }
  return std::exp(AExponent * std::log(ABase));
}

TReferenceValue Power(const TReferenceValue& ABase, const TReferenceValue& AExponent) {
  if (AExponent.Error == 0.0L && AExponent.Value == 0.0L) return Exact(1.0L);  // whatever the base
  if (ABase.Unknown() || AExponent.Unknown()) return Unknown();
  if (MayBeZero(ABase) || MayBeZero(AExponent)) return Unknown();
  const long double a = ABase.Value, b = AExponent.Value;
  const long double power = PowerRule(a, b);
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(power) || std::isnan(power)) {
    if (ABase.Error == 0.0L && AExponent.Error == 0.0L) return {power, 0.0L};
    return Unknown();
  }
  // A negative base meets an uncertain exponent: integral (a real power) or
  // not (NaN) depends on the last bit.
  if (a < 0.0L && AExponent.Error > 0.0L) return Unknown();
  if (a == 0.0L) return {power, 0.0L};  // an exact zero base: 0, or an infinity handled above
  const long double logBase = std::fabs(std::log(std::fabs(a)));
  const long double relative = std::fabs(b) * ABase.Error / (std::fabs(a) - ABase.Error) + logBase * AExponent.Error +
                               (std::fabs(b) * logBase + 64.0L) * 0x1p-62L;
  if (!(relative <= 0.25L)) return Unknown();
  const long double error = std::fabs(power) * 2.0L * relative;
  // The routine rounds its result to double: far enough beyond the range it
  // is an infinity for certain.
  if (std::fabs(power) - error >= DoubleOverflow) return {std::copysign(Inf, power), 0.0L};
  return Result(power, error);
}

// Logarithms: FYL2X scaled by AScale (1 for log2, ln 2, log10 2).
TReferenceValue Logarithm(const TReferenceValue& AX, long double (*AFunction)(long double), long double AScale) {
  const long double x = AX.Value;
  if (std::isnan(x) || x + AX.Error < 0.0L) return Exact(std::numeric_limits<long double>::quiet_NaN());
  if (AX.Error > 0.0L && x - AX.Error <= 0.0L) return Unknown();
  const long double value = AFunction(x);
  if (!std::isfinite(value)) return {value, 0.0L};
  return Result(value, AScale * AX.Error / (x - AX.Error) + std::fabs(value) * WorkingUnit);
}

// The uncertainty of a trigonometric argument: its own error and the x87
// unit's reduction with an approximation of pi.
long double TrigSpread(const TReferenceValue& AX) { return AX.Error + std::fabs(AX.Value) * WorkingUnit; }

// 1 / AValue of a sine or cosine known within ASpread: unknown near a pole.
TReferenceValue Reciprocal(long double AValue, long double ASpread) {
  if (ASpread == 0.0L) return Result(1.0L / AValue, 0.0L);
  if (std::fabs(AValue) <= 2.0L * ASpread) return Unknown();
  const long double margin = std::fabs(AValue) - ASpread;
  return Result(1.0L / AValue, ASpread / (margin * margin) + WorkingUnit / std::fabs(AValue));
}

// ARCSIN and ARCCOS go through sqrt(1 - x^2), computed in the working precision.
TReferenceValue ArcFunction(const TReferenceValue& AX, bool ACosine) {
  const long double x = AX.Value;
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  if (!std::isfinite(x) || std::fabs(x) - AX.Error > 1.0L) return Exact(nan);
  const long double complement = 1.0L - x * x;
  const long double spread = 2.0L * std::fabs(x) * AX.Error + AX.Error * AX.Error + 0x1p-62L;
  if (complement - spread < 0.0L && !(AX.Error == 0.0L && complement >= 0.0L)) return Unknown();
  const long double root = std::sqrt(complement);
  const long double rootError = spread / (root + std::sqrt(std::max(complement - spread, 0.0L)));
  const long double value = ACosine ? std::acos(x) : std::asin(x);
  return Result(value, 1.01L * (AX.Error + rootError) + WorkingUnit);
}

// A built-in on known arguments, the first in AArgs[0].
TReferenceValue Builtin(std::int32_t AOpcode, const TReferenceValue* AArgs) {
  if (AOpcode == fnPi) return Result(3.14159265358979323846264338327950288L, 0.0L);  // PI
  if (AOpcode == fnSum) return Add(AArgs[0], AArgs[1], 1.0L);                        // SUM
  const TReferenceValue& arg = AArgs[0];
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  const long double x = arg.Value;
  switch (AOpcode) {
    case fnNeg: return Result(-x, arg.Error);              // NEG
    case fnAbs: return Result(std::fabs(x), arg.Error);    // ABS
    case fnSqrt: {                                          // SQRT
      if (std::isnan(x) || x + arg.Error < 0.0L) return Exact(nan);
      if (MayBeZero(arg) || (arg.Error > 0.0L && x - arg.Error < 0.0L)) return Unknown();
      const long double root = std::sqrt(x);
      if (arg.Error == 0.0L || !std::isfinite(root)) return Result(root, 0.0L);
      return Result(root, arg.Error / (root + std::sqrt(std::max(x - arg.Error, 0.0L))));
    }
    case fnLn: return Logarithm(arg, [](long double v) { return std::log(v); }, 1.0L);             // LN
    case fnLog10: return Logarithm(arg, [](long double v) { return std::log10(v); }, 0.4343L);        // LOG10
    case fnLog2: return Logarithm(arg, [](long double v) { return std::log2(v); }, 1.4427L);         // LOG2
    case fnExp: {                                          // EXP, with the infinities mended
      if (std::isnan(x)) return Exact(nan);
      if (std::isinf(x)) return Exact(x > 0 ? Inf : 0.0L);
      const long double value = std::exp(x);
      if (!std::isfinite(value)) return {value, 0.0L};
      // The argument's error and the rounding of x log2 e in the working
      // precision move the exponent by at most spread.
      const long double spread = arg.Error + (std::fabs(x) + 1.0L) * WorkingUnit;
      return Result(value, std::exp(x + spread) - value);
    }
    case fnArctg: return Result(std::atan(x), arg.Error + WorkingUnit);                              // ARCTG
    case fnArcsin: return ArcFunction(arg, false);            // ARCSIN
    case fnArccos: return ArcFunction(arg, true);             // ARCCOS
    default: break;
  }
  // The trigonometric functions accept any finite argument; beyond TrigLimit
  // the reduction is lost and a sine or cosine is only known to lie in [-1, 1].
  if (!std::isfinite(x)) return Exact(nan);
  const bool lost = std::fabs(x) + arg.Error >= TrigLimit;
  const long double spread = TrigSpread(arg);
  switch (AOpcode) {
    case fnSin:                                            // SIN
    case fnCos: {                                          // COS
      if (lost) return {0.0L, 1.0L};
      const long double value = AOpcode == fnSin ? std::sin(x) : std::cos(x);
      return Result(value, std::min(spread, 2.0L) + WorkingUnit);
    }
    case fnTg: {                                          // TG
      if (lost) return Unknown();
      if (spread == 0.0L) return Result(std::tan(x), 0.0L);
      const long double cosine = std::cos(x);
      if (std::fabs(cosine) <= 2.0L * spread) return Unknown();
      const long double margin = std::fabs(cosine) - spread;
      return Result(std::tan(x), spread / (margin * margin) + WorkingUnit * std::fabs(std::tan(x)));
    }
    case fnCtg: {                                          // CTG
      if (lost) return Unknown();
      if (spread == 0.0L) return Result(1.0L / std::tan(x), 0.0L);
      const long double sine = std::sin(x);
      if (std::fabs(sine) <= 2.0L * spread) return Unknown();
      const long double margin = std::fabs(sine) - spread;
      return Result(std::cos(x) / sine, spread / (margin * margin) + WorkingUnit / std::fabs(std::tan(x)));
    }
    case fnSec: return lost ? Unknown() : Reciprocal(std::cos(x), spread);  // SEC
    case fnCosec: return lost ? Unknown() : Reciprocal(std::sin(x), spread);  // COSEC
    default: throw std::logic_error("unknown opcode " + std::to_string(AOpcode));
  }
}

// -- The extended language ------------------------------------------------------------

// How far a computed value may lie from the reference, as Agrees allows it:
// none for an exact value, so that exact operands compare exactly.
long double Slack(const TReferenceValue& AValue) {
  if (AValue.Error == 0.0L) return 0.0L;
  return 4.0L * AValue.Error + 16.0L * DoubleUnit * std::fabs(AValue.Value) + 0x1p-1070L;
}

// The truth of a value as a condition: not zero (NaN is true). 1 or 0, or -1
// when generated code may see either.
int Truth(const TReferenceValue& AValue) {
  if (AValue.Unknown()) return -1;
  if (std::isnan(AValue.Value)) return 1;
  if (std::fabs(AValue.Value) > Slack(AValue)) return 1;
  return AValue.Error == 0.0L ? 0 : -1;
}

TReferenceValue Boolean(int ATruth) { return ATruth < 0 ? Unknown() : Exact(ATruth); }

// A comparison, false with a NaN but for "!=": decided where the two values'
// spreads do not meet, or where both are exact.
TReferenceValue Compare(TOpType AOp, const TReferenceValue& A, const TReferenceValue& B) {
  const long double a = A.Value, b = B.Value;
  if (std::isnan(a) || std::isnan(b)) return Exact(AOp == otNotEqual ? 1.0L : 0.0L);
  const long double spread = Slack(A) + Slack(B);
  const bool surelyLess = a + spread < b, surelyGreater = a - spread > b;
  const bool exact = spread == 0.0L;
  switch (AOp) {
    case otLess: return Boolean(exact || surelyLess || a - spread >= b ? a < b : -1);
    case otLessEqual: return Boolean(exact || surelyGreater || a + spread <= b ? a <= b : -1);
    case otGreater: return Boolean(exact || surelyGreater || a + spread <= b ? a > b : -1);
    case otGreaterEqual: return Boolean(exact || surelyLess || a - spread >= b ? a >= b : -1);
    case otEqual: return Boolean(exact || surelyLess || surelyGreater ? a == b : -1);
    case otNotEqual: return Boolean(exact || surelyLess || surelyGreater ? a != b : -1);
    default: throw std::logic_error("not a comparison: " + std::to_string(AOp));
  }
}

// MIN and MAX: a NaN first argument is the result, else the comparison picks;
// each moves by at most the larger of the arguments' errors.
TReferenceValue Select(bool AMax, const TReferenceValue& A, const TReferenceValue& B) {
  if (std::isnan(A.Value)) return A;
  if (std::isnan(B.Value)) return B;
  const long double value = AMax ? std::max(A.Value, B.Value) : std::min(A.Value, B.Value);
  return {value, std::max(A.Error, B.Error)};
}

// "%" as std::fmod: exact on exact operands; elsewhere known while the
// quotient's whole part cannot change.
TReferenceValue Remainder(const TReferenceValue& A, const TReferenceValue& B) {
  const long double a = A.Value, b = B.Value;
  if (A.Error == 0.0L && B.Error == 0.0L) return Exact(std::fmod(a, b));
  if (std::isnan(a) || std::isnan(b) || std::isinf(a)) return Exact(std::numeric_limits<long double>::quiet_NaN());
  if (MayBeZero(B) || b == 0.0L) return Unknown();
  if (std::isinf(b)) return MayBeZero(A) ? Unknown() : Result(a, A.Error);
  const long double quotient = a / b;
  const long double spread = (Slack(A) + std::fabs(quotient) * Slack(B)) / (std::fabs(b) - Slack(B));
  if (std::trunc(quotient - spread) != std::trunc(quotient + spread) || std::fabs(quotient) <= spread) return Unknown();
  return Result(std::fmod(a, b), A.Error + std::fabs(std::trunc(quotient)) * B.Error);
}

// A function of one argument that the library computes within a few units:
// its value, moved by at most what the argument's spread moves it.
TReferenceValue Smooth(const TReferenceValue& AX, long double (*AFunction)(long double)) {
  const long double x = AX.Value;
  const long double value = AFunction(x);
  if (!std::isfinite(x) || AX.Error == 0.0L) return std::isfinite(value) ? Result(value, std::fabs(value) * 8.0L * DoubleUnit) : Exact(value);
  if (!std::isfinite(value)) return Unknown();
  const long double spread = AX.Error + std::fabs(x) * WorkingUnit;
  const long double moved = std::max(std::fabs(AFunction(x + spread) - value), std::fabs(AFunction(x - spread) - value));
  return Result(value, moved + std::fabs(value) * 8.0L * DoubleUnit);
}

// FLOOR, CEIL, TRUNC, ROUND: exact, and known while the argument's spread
// stays between two steps (the functions never decrease).
TReferenceValue Step(const TReferenceValue& AX, long double (*AFunction)(long double)) {
  const long double spread = Slack(AX);
  const long double low = AFunction(AX.Value - spread), high = AFunction(AX.Value + spread);
  if (low != high && !std::isnan(low)) return Unknown();
  return Exact(AFunction(AX.Value));
}

// ATAN2(y, x), POW and HYPOT of the C library.
TReferenceValue Atan2(const TReferenceValue& Y, const TReferenceValue& X) {
  const long double y = Y.Value, x = X.Value, value = std::atan2(y, x);
  if (Y.Error == 0.0L && X.Error == 0.0L) return Result(value, WorkingUnit);
  if (!std::isfinite(y) || !std::isfinite(x)) return Unknown();
  const long double spread = Slack(Y) + Slack(X), radius = std::hypot(y, x);
  if (radius <= 2.0L * spread || (x < 0.0L && std::fabs(y) <= spread)) return Unknown();  // the origin, the cut
  return Result(value, spread / (radius - spread) + WorkingUnit);
}

TReferenceValue PowerFunction(const TReferenceValue& ABase, const TReferenceValue& AExponent) {
  const long double a = ABase.Value, b = AExponent.Value, value = std::pow(a, b);
  if (ABase.Error == 0.0L && AExponent.Error == 0.0L)
    return std::isfinite(value) ? Result(value, std::fabs(value) * 8.0L * DoubleUnit) : Exact(value);
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(value) || MayBeZero(ABase) || a == 0.0L) return Unknown();
  if (a < 0.0L && AExponent.Error > 0.0L) return Unknown();  // integral or not decides between a power and NaN
  const long double logBase = std::fabs(std::log(std::fabs(a)));
  const long double relative = std::fabs(b) * Slack(ABase) / (std::fabs(a) - Slack(ABase)) + logBase * Slack(AExponent) +
                               (std::fabs(b) * logBase + 64.0L) * 0x1p-62L;
  if (!(relative <= 0.25L)) return Unknown();
  return Result(value, std::fabs(value) * 2.0L * relative);
}

TReferenceValue Hypot(const TReferenceValue& A, const TReferenceValue& B) {
  const long double value = std::hypot(A.Value, B.Value);
  if (!std::isfinite(value)) return A.Error == 0.0L && B.Error == 0.0L ? Exact(value) : Unknown();
  return Result(value, A.Error + B.Error + value * 2.0L * DoubleUnit);
}

// A built-in of the extended level on known arguments.
TReferenceValue ExtendedBuiltin(std::int32_t AOpcode, const TReferenceValue* AArgs) {
  const TReferenceValue& arg = AArgs[0];
  switch (AOpcode) {
    case fnNot: return Boolean(Truth(arg) < 0 ? -1 : 1 - Truth(arg));
    case fnFloor: return Step(arg, [](long double v) { return std::floor(v); });
    case fnCeil: return Step(arg, [](long double v) { return std::ceil(v); });
    case fnTrunc: return Step(arg, [](long double v) { return std::trunc(v); });
    case fnRound: return Step(arg, [](long double v) { return std::round(v); });
    case fnSinh: return Smooth(arg, [](long double v) { return std::sinh(v); });
    case fnCosh: return Smooth(arg, [](long double v) { return std::cosh(v); });
    case fnTanh: return Smooth(arg, [](long double v) { return std::tanh(v); });
    case fnExp2: return Smooth(arg, [](long double v) { return std::exp2(v); });
    case fnMin: return Select(false, AArgs[0], AArgs[1]);
    case fnMax: return Select(true, AArgs[0], AArgs[1]);
    case fnAtan2: return Atan2(AArgs[0], AArgs[1]);
    case fnPow: return PowerFunction(AArgs[0], AArgs[1]);
    case fnHypot: return Hypot(AArgs[0], AArgs[1]);
    default: throw std::logic_error("unknown opcode " + std::to_string(AOpcode));
  }
}

// Where the condition opened at AIf has its siElse and its siEndIf.
void FindBranches(const TCommandList& ACommands, int AIf, int& AElse, int& AEndIf) {
  int nested = 0;
  AElse = -1;
  for (int i = AIf + 1; i < ACommands.Count(); ++i) {
    const TStackItemType kind = ACommands.Get(i)->ItemType;
    if (kind == siIf) ++nested;
    if (kind == siElse && nested == 0) AElse = i;
    if (kind == siEndIf && nested-- == 0) {
      AEndIf = i;
      if (AElse < 0) break;
      return;
    }
  }
  throw std::logic_error("a condition without its ELSE or END IF");
}

// A value that is one of two: known when they agree, else a value between
// them with a bound that covers both.
TReferenceValue EitherOf(const TReferenceValue& A, const TReferenceValue& B) {
  if (A.Unknown() || B.Unknown()) return Unknown();
  if (A.Value == B.Value && A.Error == B.Error) return A;
  if (!std::isfinite(A.Value) || !std::isfinite(B.Value)) return Unknown();
  const long double low = std::min(A.Value - A.Error, B.Value - B.Error);
  const long double high = std::max(A.Value + A.Error, B.Value + B.Error);
  return {(low + high) / 2.0L, (high - low) / 2.0L};
}

std::string Text(long double AValue) {
  char text[64];
  std::snprintf(text, sizeof text, "%.21Lg", AValue);
  return text;
}

}  // namespace

bool TReferenceValue::Unknown() const noexcept { return std::isinf(Error); }

void TReferenceInterpreter::AddHost(const void* AAddressField, TReferenceHost AHost) {
  FHosts[AAddressField] = std::move(AHost);
}

TReferenceValue TReferenceInterpreter::Run(const TCommandList& ACommands) const {
  std::vector<TReferenceValue> stack;
  RunCommands(ACommands, 0, ACommands.Count(), stack);
  if (stack.empty()) return Exact(0.0L);  // an empty list stands for 0
  if (stack.size() != 1) throw std::logic_error("the command list leaves more than one value");
  return stack.back();
}

void TReferenceInterpreter::RunCommands(const TCommandList& ACommands, int ABegin, int AEnd,
                                        std::vector<TReferenceValue>& AStack) const {
  std::vector<TReferenceValue>& stack = AStack;
  // Takes the top ACount values, the first argument (deepest) first.
  auto pop = [&stack](std::size_t ACount) {
    if (stack.size() < ACount) throw std::logic_error("the command list pops more values than it pushed");
    std::vector<TReferenceValue> args(stack.end() - static_cast<std::ptrdiff_t>(ACount), stack.end());
    stack.resize(stack.size() - ACount);
    return args;
  };
  for (int i = ABegin; i < AEnd; ++i) {
    const TStackItem& item = *ACommands.Get(i);
    if (item.ItemType == siIf) {
      // The chosen value; both where the condition may go either way.
      int elseAt = 0, endAt = 0;
      FindBranches(ACommands, i, elseAt, endAt);
      const int truth = Truth(pop(1)[0]);
      std::vector<TReferenceValue> other = stack;
      if (truth != 0) RunCommands(ACommands, i + 1, elseAt, stack);
      if (truth != 1) RunCommands(ACommands, elseAt + 1, endAt, truth == 0 ? stack : other);
      if (truth < 0) stack.back() = EitherOf(stack.back(), other.back());
      i = endAt;
      continue;
    }
    switch (item.ItemType) {
      case siConst: stack.push_back(Exact(item.Value)); break;
      case siVariable: stack.push_back(Exact(*reinterpret_cast<const double*>(item.Operand))); break;
      case siOperation: {
        std::vector<TReferenceValue> args = pop(2);
        const TReferenceValue &left = args[0], &right = args[1];
        if (item.OpType == otPow) {
          stack.push_back(Power(left, right));
          break;
        }
        if (left.Unknown() || right.Unknown()) {
          stack.push_back(Unknown());
          break;
        }
        switch (item.OpType) {
          case otAdd: stack.push_back(Add(left, right, 1.0L)); break;
          case otSub: stack.push_back(Add(left, right, -1.0L)); break;
          case otMul: stack.push_back(Multiply(left, right)); break;
          case otDiv: stack.push_back(Divide(left, right)); break;
          case otMod: stack.push_back(Remainder(left, right)); break;
          case otLess: case otLessEqual: case otGreater: case otGreaterEqual: case otEqual: case otNotEqual:
            stack.push_back(Compare(item.OpType, left, right));
            break;
          default: throw std::logic_error("operation without code: " + std::to_string(item.OpType));
        }
        break;
      }
      case siFunction: {
        std::vector<TReferenceValue> args = pop(item.ParamCount);
        bool unknown = std::any_of(args.begin(), args.end(), [](const TReferenceValue& A) { return A.Unknown(); });
        const auto opcode = static_cast<std::int32_t>(item.Operand);
        stack.push_back(unknown                       ? Unknown()
                        : IsExtendedBuiltin(opcode) ? ExtendedBuiltin(opcode, args.data())
                                                    : Builtin(opcode, args.data()));
        break;
      }
      case siExternalFunction: {
        auto host = FHosts.find(reinterpret_cast<const void*>(item.Operand));
        if (host == FHosts.end()) throw std::logic_error("a host function the interpreter does not know");
        std::vector<TReferenceValue> args = pop(item.ParamCount);
        std::vector<double> doubles;
        long double spread = 0.0L;
        bool unknown = false, exact = true;
        for (const TReferenceValue& arg : args) {
          unknown = unknown || arg.Unknown();
          exact = exact && arg.Error == 0.0L;
          doubles.push_back(static_cast<double>(arg.Value));  // the callee receives doubles
          spread += arg.Error + Rounding(arg.Value);
        }
        if (unknown) {
          stack.push_back(Unknown());
          break;
        }
        const long double value = host->second.Value(doubles);
        if (!std::isfinite(value))
          stack.push_back(exact ? TReferenceValue{value, 0.0L} : Unknown());
        else
          stack.push_back(Result(value, host->second.Lipschitz * spread));
        break;
      }
      default: throw std::logic_error("unknown command kind");
    }
  }
}

bool TReferenceInterpreter::Agrees(const TReferenceValue& AExpected, double AActual, std::string& AWhy) {
  const long double expected = AExpected.Value;
  const long double actual = AActual;
  bool agrees;
  if (AExpected.Unknown())
    agrees = true;
  else if (std::isnan(expected))
    agrees = std::isnan(actual);
  else if (std::isinf(expected))
    agrees = actual == expected;
  else
    agrees = std::isfinite(actual) && std::fabs(actual - expected) <= 4.0L * AExpected.Error +
                                                                          16.0L * DoubleUnit * std::fabs(expected) +
                                                                          0x1p-1070L;
  AWhy = agrees ? "" : "expected " + Text(expected) + " +- " + Text(AExpected.Error) + ", routine gave " + Text(actual);
  return agrees;
}

}  // namespace quill::testing
