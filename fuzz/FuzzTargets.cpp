// The fuzz targets: what each input must satisfy, and the evaluator every
// formula target compiles against.
#include "fuzz/FuzzTargets.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "rtl/Format.h"
#include "quill/Messages.h"
#include "symbols/LookupTables.h"
#include "symbols/Builtins.h"
#include "symbols/CommandList.h"
#include "backend/portable/Portable.h"
#include "rtl/TextToFloat.h"
#include "support/Machine.h"
#include "support/ReferenceInterpreter.h"

namespace quill::fuzz {

namespace {

using testing::TReferenceHost;
using testing::TReferenceInterpreter;
using testing::TReferenceValue;

constexpr double Inf = std::numeric_limits<double>::infinity();

// The exception the host function BOOM raises; it must reach the caller of
// Evaluate as it was thrown.
struct EBoom {
  double Argument;
};

[[noreturn]] void Finding(const std::string& AWhat, const std::string& AInput) {
  std::string shown;
  for (unsigned char c : AInput.substr(0, 200))
    if (c >= 32 && c < 127) {
      shown += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    }
  throw EFuzzFinding(AWhat + " [input \"" + shown + (AInput.size() > 200 ? "...\"]" : "\"]"));
}

void Expect(bool ACondition, const std::string& AWhat, const std::string& AInput) {
  if (!ACondition) Finding(AWhat, AInput);
}

#if defined(__i386__)
double __attribute__((stdcall)) RawNeg(double AValue) { return -AValue; }
#else
double RawNeg(double AValue) { return -AValue; }
#endif

// An evaluator with what a host typically registers: variables, host
// functions of 0, 1, 2 and 9 arguments, a raw one with the target's
// convention, and one that throws. Their reference models sit beside them.
struct TFuzzSetup {
  double A = 0.5, B = -3.0, Big = 1e308;
  TQuillEvaluator Evaluator;
  TReferenceInterpreter Reference;

  TFuzzSetup() {
    Evaluator.AddVariable("a", &A);
    Evaluator.AddVariable("b", &B);
    Evaluator.AddVariable("big", &Big);
    Evaluator.AddFunc("seven", [] { return 7.0; });
    Evaluator.AddFunc("twice", [](double AValue) { return 2.0 * AValue; });
    Evaluator.AddFunc("diff", [](double ALeft, double ARight) { return ALeft - 2.0 * ARight; });
    Evaluator.AddFunc("nine", [](double A1, double A2, double A3, double A4, double A5, double A6, double A7,
                                 double A8, double A9) {
      return A1 + 2 * A2 + 3 * A3 + 4 * A4 + 5 * A5 + 6 * A6 + 7 * A7 + 8 * A8 + 9 * A9;
    });
    Evaluator.AddFunc("boom", [](double AValue) {
      if (!(std::fabs(AValue) < 1e299)) throw EBoom{AValue};
      return AValue;
    });
    Evaluator.AddFunc("rawneg", reinterpret_cast<void*>(&RawNeg), 1);

    Model("seven", [](const std::vector<double>&) { return 7.0L; }, 0.0L);
    Model("twice", [](const std::vector<double>& V) { return 2.0L * V[0]; }, 2.0L);
    Model("diff", [](const std::vector<double>& V) { return V[0] - 2.0L * V[1]; }, 2.0L);
    Model("nine", [](const std::vector<double>& V) {
      long double sum = 0.0L;
      for (std::size_t i = 0; i < V.size(); ++i) sum += static_cast<long double>(i + 1) * V[i];
      return sum;
    }, 9.0L);
    Model("boom", [](const std::vector<double>& V) { return static_cast<long double>(V[0]); }, 1.0L);
    Model("rawneg", [](const std::vector<double>& V) { return -static_cast<long double>(V[0]); }, 1.0L);
  }

  void Model(const char* AName, std::function<long double(const std::vector<double>&)> AValue, long double ALipschitz) {
    auto* entry = static_cast<TExtPointer*>(Evaluator.ExtFunctions().LookupItem(AName));
    Reference.AddHost(&entry->Address, TReferenceHost{std::move(AValue), ALipschitz});
  }
};

// Compiles AText; false (with the error state checked) when it does not compile.
bool CompileChecked(TQuillEvaluator& AEvaluator, const std::string& AText) {
  try {
    AEvaluator.SetFormula(AText);
    AEvaluator.Compile();
    return true;
  } catch (const ESyntaxError& error) {
    Expect(AEvaluator.HasError(), "a formula error without the error flag", AText);
    Expect(AEvaluator.ErrorMessage() == error.Message(), "the error message differs from the exception's", AText);
    Expect(AEvaluator.Commands().Count() == 0, "a formula error left commands behind", AText);
    Expect(!AEvaluator.Compiled(), "a formula error left the evaluator compiled", AText);
    Expect(AEvaluator.ErrorPosition() >= 1 && AEvaluator.ErrorPosition() <= static_cast<int>(AText.size()) + 1,
           "error position " + std::to_string(AEvaluator.ErrorPosition()) + " outside the text", AText);
  } catch (const Exception& error) {  // code generation refused the list ("%")
    Expect(!AEvaluator.Compiled(), "a failed build left the evaluator compiled", AText);
    Expect(std::strlen(error.what()) > 0, "an exception without a message", AText);
  }
  return false;
}

// Evaluates at one point, checking the x87 unit afterwards. False when the
// host function BOOM refused an argument.
bool EvaluateChecked(TQuillEvaluator& AEvaluator, double AX, double AY, double AZ, double& AValue,
                     const std::string& AText) {
  const std::uint16_t controlWord = testing::X87ControlWord();
  bool evaluated = true;
  try {
    AValue = AEvaluator.Evaluate3D(AX, AY, AZ);
  } catch (const EBoom& boom) {
    Expect(!(std::fabs(boom.Argument) < 1e299), "BOOM's exception carries another argument", AText);
    evaluated = false;
  }
  Expect(testing::X87Depth() == 0, "the routine left values on the x87 register stack", AText);
  Expect(testing::X87ControlWord() == controlWord, "the routine changed the x87 control word", AText);
  return evaluated;
}

bool SameBits(double A, double B) { return std::memcmp(&A, &B, sizeof A) == 0 || (A != A && B != B); }

// Whether the x87 model computes every command of the list exactly as the
// portable model does: no arithmetic (it keeps extended precision between
// commands) and no transcendental function (its own instructions).
bool ExactInX87(const TCommandList& ACommands) {
  for (int i = 0; i < ACommands.Count(); ++i) {
    const TStackItem& item = *ACommands.GetUnchecked(i);
    if (item.ItemType == siOperation && item.OpType != otMod && item.OpType < otLess) return false;
    if (item.ItemType == siFunction) {
      switch (item.Operand) {
        case fnNeg: case fnAbs: case fnNot: case fnFloor: case fnCeil: case fnTrunc: case fnRound: case fnMin:
        case fnMax: break;
        default: return false;
      }
    }
  }
  return true;
}

// The x87 model compiles what the portable model compiles at the extended
// level, leaves the x87 unit as it found it at every point (both ways of
// each condition), and gives the portable model's values where it computes
// every command exactly.
void CheckExtendedX87(const std::string& AText, const TCommandList& ACommands, const std::vector<double>& AXs,
                      const std::vector<double>& AYs, const std::vector<double>& AZs, const std::vector<double>& APoints) {
  TFuzzSetup setup;
  setup.Evaluator.SetLanguage(lgExtended);
  setup.Evaluator.SetCodeModel(cmX87);
  if (!CompileChecked(setup.Evaluator, AText)) return;
  const bool exact = ExactInX87(ACommands);
  for (std::size_t i = 0; i < AXs.size(); ++i) {
    double value = 0;
    if (EvaluateChecked(setup.Evaluator, AXs[i], AYs[i], AZs[i], value, AText) && exact)
      Expect(SameBits(value, APoints[i]), "the x87 model computes otherwise than the portable model", AText);
  }
}

// The extended language, in the model that compiles it: each point gives
// the same value twice, and, for a formula that calls no host function, a
// batch (which computes both branches of a condition and picks per lane)
// gives what the points give. A formula of the standard level gives there
// what it gives at that level in the same model.
void CheckExtended(const std::string& AText) {
  TFuzzSetup setup;
  TQuillEvaluator& evaluator = setup.Evaluator;
  evaluator.SetLanguage(lgExtended);
  evaluator.SetCodeModel(cmPortable);
  if (!CompileChecked(evaluator, AText)) return;
  const double values[] = {0.0, -0.0, 1.5, -2.5, 1e300, NAN, Inf, -Inf};
  std::vector<double> xs, ys, zs, points;
  for (double x : values)
    for (double y : values) {
      const double z = x - y;
      double first = 0, second = 0;
      const bool ran = EvaluateChecked(evaluator, x, y, z, first, AText);
      const bool again = EvaluateChecked(evaluator, x, y, z, second, AText);
      Expect(ran == again, "BOOM threw on one of two equal evaluations", AText);
      Expect(!ran || SameBits(first, second), "two evaluations at one point differ", AText);
      xs.push_back(x), ys.push_back(y), zs.push_back(z), points.push_back(first);
    }
  if (testing::HasX87Model) CheckExtendedX87(AText, evaluator.Commands(), xs, ys, zs, points);
  if (evaluator.Program() && !evaluator.Program()->CallsHost()) {
    std::vector<double> batch(xs.size());
    evaluator.EvaluateBatch(xs.data(), ys.data(), zs.data(), batch.data(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i)
      Expect(SameBits(batch[i], points[i]), "a batch differs from its points", AText);
  }
  TFuzzSetup standardSetup;
  standardSetup.Evaluator.SetCodeModel(cmPortable);
  if (!CompileChecked(standardSetup.Evaluator, AText)) return;
  Expect(standardSetup.Evaluator.Commands().Count() == evaluator.Commands().Count(),
         "a formula of the standard level gives other commands at the extended level", AText);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    double standard = 0;
    if (EvaluateChecked(standardSetup.Evaluator, xs[i], ys[i], zs[i], standard, AText))
      Expect(SameBits(standard, points[i]), "a formula of the standard level computes otherwise at the extended level", AText);
  }
}

}  // namespace

void FuzzFormula(const std::uint8_t* AData, std::size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  CheckExtended(text);
  TFuzzSetup setup;
  TQuillEvaluator& evaluator = setup.Evaluator;
  if (!CompileChecked(evaluator, text)) {
    try {
      evaluator.Evaluate();
      Finding("Evaluate ran without a routine", text);
    } catch (const Exception&) {
    }
    return;
  }
  const double points[][3] = {{0, 0, 0}, {1.5, -2.5, 0.5}, {-0.0, 1e300, -1e-300}, {NAN, Inf, -Inf}, {1e300, 7, -1}};
  const std::uint16_t saved = testing::X87ControlWord();
  for (std::uint16_t precision : {0x0300, 0x0200}) {  // 64-bit and 53-bit mantissa
    testing::SetX87ControlWord(static_cast<std::uint16_t>((saved & ~0x0300) | precision));
    for (const auto& point : points) {
      double first = 0, second = 0;
      bool ran = EvaluateChecked(evaluator, point[0], point[1], point[2], first, text);
      bool again = EvaluateChecked(evaluator, point[0], point[1], point[2], second, text);
      Expect(ran == again, "BOOM threw on one of two equal evaluations", text);
      Expect(!ran || SameBits(first, second), "two evaluations at one point differ", text);
    }
  }
  testing::SetX87ControlWord(saved);
}

void FuzzDifferential(const std::uint8_t* AData, std::size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  TFuzzSetup setup;
  TQuillEvaluator& evaluator = setup.Evaluator;
  // A formula of the extended level only is held against the reference at
  // that level.
  evaluator.SetCodeModel(cmPortable);
  if (!CompileChecked(evaluator, text)) {
    evaluator.SetLanguage(lgExtended);
    if (!CompileChecked(evaluator, text)) return;
  }
  const double values[] = {0.0, -0.0, 1.5, -2.5, 1e300, NAN, Inf};
  std::vector<TCodeModel> models = {cmPortable};
  if (testing::HasX87Model) models.push_back(cmX87);
  if (testing::HasNativeModel) models.push_back(cmNative);
  for (TCodeModel model : models) {
    evaluator.SetCodeModel(model);
    if (!CompileChecked(evaluator, text)) Finding("the formula compiles with one code model only", text);
    for (double x : values)
      for (double y : values)
        for (double z : values) {
          _x = x, _y = y, _z = z;
          const TReferenceValue expected = setup.Reference.Run(evaluator.Commands());
          double actual = 0.0;
          if (!EvaluateChecked(evaluator, x, y, z, actual, text)) continue;
          std::string why;
          if (!TReferenceInterpreter::Agrees(expected, actual, why)) {
            char point[160];
            std::snprintf(point, sizeof point, " at x=%g y=%g z=%g, code model %d", x, y, z, int(model));
            Finding(why + point, text);
          }
        }
  }
}

namespace {

// The documented rules of Format, written out a second way: "%%" is "%",
// "%s" and "%d" take the next argument while there is one, all else stays.
std::string PlainFormat(const std::string& ATemplate, const std::vector<std::string>& AArgs) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < ATemplate.size();) {
    std::string pair = ATemplate.substr(i, 2);
    if (pair == "%%") {
      out += '%';
      i += 2;
    } else if ((pair == "%s" || pair == "%d") && next < AArgs.size()) {
      out += AArgs[next++];
      i += 2;
    } else {
      out += ATemplate[i++];
    }
  }
  return out;
}

std::string FormatArgs(const std::string& ATemplate, const std::vector<std::string>& A) {
  switch (A.size()) {
    case 0: return Format(ATemplate);
    case 1: return Format(ATemplate, {A[0]});
    case 2: return Format(ATemplate, {A[0], A[1]});
    case 3: return Format(ATemplate, {A[0], A[1], A[2]});
    default: return Format(ATemplate, {A[0], A[1], A[2], A[3]});
  }
}

// Restores a message text however the scope ends.
class TMessageText {
public:
  TMessageText(std::string& AText, std::string AReplacement) : FText(AText), FSaved(AText) { FText = std::move(AReplacement); }
  ~TMessageText() { FText = std::move(FSaved); }
  TMessageText(const TMessageText&) = delete;
  TMessageText& operator=(const TMessageText&) = delete;

private:
  std::string& FText;
  std::string FSaved;
};

}  // namespace

void FuzzFormat(const std::uint8_t* AData, std::size_t ASize) {
  const std::string input(reinterpret_cast<const char*>(AData), ASize);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t nul; (nul = input.find('\0', start)) != std::string::npos && pieces.size() < 4; start = nul + 1)
    pieces.push_back(input.substr(start, nul - start));
  pieces.push_back(input.substr(start));
  const std::string templateText = pieces.front();
  const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

  const std::string formatted = FormatArgs(templateText, args);
  Expect(formatted == PlainFormat(templateText, args), "Format differs from its rules: \"" + formatted + "\"", input);

  // The same template as a host's replacement of a message text.
  TMessageText replaced(ErrUnknownFV, templateText);
  TQuillEvaluator evaluator;
  evaluator.SetFormula("zork+1");
  try {
    evaluator.Compile();
    Finding("an unknown name compiled", input);
  } catch (const ESyntaxError& error) {
    Expect(error.what() == PlainFormat(templateText, {"zork"}), "the message differs: \"" + std::string(error.what()) + "\"",
           input);
  }
}

void FuzzNumber(const std::uint8_t* AData, std::size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  double value = 0.0;
  const bool converted = TextToFloat(text, value);

  const bool startsWithDigit = !text.empty() && text[0] >= '0' && text[0] <= '9';
  bool alphabet = true;  // only what a number token may hold
  for (char c : text) alphabet = alphabet && ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-');
  if (!startsWithDigit || !alphabet) {
    Expect(!converted, "TextToFloat accepted a text that is no number token", text);
    return;
  }
  double expected = 0.0;
  const char* end = text.data() + text.size();
  std::from_chars_result result = std::from_chars(text.data(), end, expected, std::chars_format::general);
  const bool whole = result.ptr == end;
  if (!whole) {
    Expect(!converted, "TextToFloat accepted a text the library reads only in part", text);
  } else if (result.ec == std::errc()) {
    Expect(converted, "TextToFloat refused a number", text);
    Expect(SameBits(value, expected), "TextToFloat rounds differently from the library", text);
  } else if (converted) {  // out of range, and accepted: it must be an underflow to zero
    Expect(value == 0.0 || std::fabs(value) < std::numeric_limits<double>::min(),
           "TextToFloat accepted a number beyond the double range", text);
  }

  // The same text as a formula, when the tokenizer reads all of it as one number.
  std::size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    while (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  if (i != text.size()) return;
  TQuillEvaluator evaluator;
  evaluator.SetFormula(text);
  try {
    evaluator.Compile();
    Expect(converted, "a formula compiled a number TextToFloat refuses", text);
    Expect(SameBits(evaluator.Evaluate(), value), "the formula's value differs from TextToFloat's", text);
  } catch (const ESyntaxError& error) {
    Expect(!converted, "a formula refused a number TextToFloat accepts", text);
    Expect(error.what() == ErrInvalidNumber, "a refused number gives \"" + std::string(error.what()) + "\"", text);
  }
}

}  // namespace quill::fuzz
