// Reading the quill command's arguments: a table of options, the formula and
// its coordinates, and the checks of what may go together.
#include "tools/Options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "quill/QuillEvaluator.h"
#include "rtl/Format.h"
#include "symbols/Builtins.h"

namespace quill {

// Count 5 from 0 to 1: index 2 gives t = 2/4 = 0.5 and the point 0.5. The first and last indices
// return From and To unchanged, so a grid hits both ends bit for bit.
double TAxis::At(std::uint64_t AIndex) const noexcept {
  // A one-point axis always sits at From.
  if (AIndex == 0 || Count < 2) return From;
  // Any index at or past the last point clamps to To.
  if (AIndex + 1 >= Count) return To;
  // Weighted rather than From + (To - From) * t, which overflows for ends
  // near the largest doubles.
  double t = static_cast<double>(AIndex) / static_cast<double>(Count - 1);
  return From * (1 - t) + To * t;
}

// The caller's AValue is written only on success, so on false it keeps its old value.
bool ParseNumber(const std::string& AText, double& AValue) {
  // strtod skips leading blanks on its own, so without this test " 3" would read as 3.
  if (AText.empty() || std::isspace(static_cast<unsigned char>(AText[0]))) return false;
  char* end = nullptr;
  double value = std::strtod(AText.c_str(), &end);
  // Anything left after the number, as in "3x" or "1:2", makes the whole argument fail.
  if (end != AText.c_str() + AText.size()) return false;
  AValue = value;
  return true;
}

// to_chars rather than printf: the shortest exact form is what it computes,
// where "%.17g" adds noise digits ("0.10000000000000001"), and it is several
// times faster, which a grid of millions of rows feels.
char* WriteValue(char* AFirst, double AValue, int APrecision) noexcept {
  // Both to_chars and printf write "-nan" for a NaN with its sign bit set.
  if (std::isnan(AValue)) return std::copy_n("nan", 3, AFirst);
  // This is the room the header asks the caller to provide; to_chars never writes past it.
  char* last = AFirst + MaxValueChars;
  // With a precision, the general format matches %g: "0.1" at 3 digits prints as "0.1", and
  // 1234567 prints as "1.23e+06".
  if (APrecision > 0) return std::to_chars(AFirst, last, AValue, std::chars_format::general, APrecision).ptr;
  // The plain to_chars takes whichever form is shorter, "1e-04" before
  // "0.0001" and "123456789012345680" before "1.2345678901234568e+17"; the
  // digits are the same, and a fixed range of exponents, as Python's repr
  // has, reads better down a column.
  const double magnitude = std::fabs(AValue);
  // Zero counts as fixed, so it prints "0". For example, 1e-5 goes to scientific ("1e-05"), 123.25
  // stays fixed ("123.25"), and 1e16 is scientific ("1e+16").
  const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  return std::to_chars(AFirst, last, AValue, fixed ? std::chars_format::fixed : std::chars_format::scientific).ptr;
}

std::string FormatValue(double AValue, int APrecision) {
  // The buffer is exactly the room WriteValue needs. The string is built from the returned end, so
  // no terminating NUL is needed.
  char text[MaxValueChars];
  return std::string(text, WriteValue(text, AValue, APrecision));
}

namespace {

// --x FROM:TO:COUNT
TAxis ParseAxis(const std::string& AOption, const std::string& AText) {
  // The second colon is searched for only after the first. With no colon at all, both stay npos
  // and the check below fails at once.
  std::size_t first = AText.find(':');
  std::size_t second = first == std::string::npos ? first : AText.find(':', first + 1);
  TAxis axis;
  axis.Used = true;
  // "0:1:5" splits at 1 and 3 into "0", "1" and "5". With extra colons, as in "0:1:5:6", the count
  // text "5:6" fails the digit test.
  const std::string countText = second == std::string::npos ? "" : AText.substr(second + 1);
  // At most 10 digits keeps strtoull far from overflow. The value is then held against
  // MaxGridPoints, so "9999999999" parses and is rejected below.
  bool good = second != std::string::npos && ParseNumber(AText.substr(0, first), axis.From) &&
              ParseNumber(AText.substr(first + 1, second - first - 1), axis.To) && std::isfinite(axis.From) &&
              std::isfinite(axis.To) && !countText.empty() && countText.size() <= 10 &&
              countText.find_first_not_of("0123456789") == std::string::npos;
  // Count is read only when the text passed every check, so a bad axis leaves it 0.
  if (good) axis.Count = std::strtoull(countText.c_str(), nullptr, 10);
  // Here the limit applies to one axis. The product of all axes is checked in CheckCombinations.
  if (!good || axis.Count < 1 || axis.Count > MaxGridPoints)
    throw EUsageError(Format("%s expects FROM:TO:COUNT (finite ends, 1 to %s points), not \"%s\"",
                             {AOption, MaxGridPoints, AText}));
  return axis;
}

// --ylim LO:HI
void ParseYLimit(TToolOptions& AOptions, const std::string& AText) {
  std::size_t colon = AText.find(':');
  double* limit = AOptions.YLimit;
  // The ends are parsed straight into YLimit. YLimitGiven is set only after every check passes,
  // and any failure throws. "1:1" is rejected because LO must be below HI.
  bool good = colon != std::string::npos && ParseNumber(AText.substr(0, colon), limit[0]) &&
              ParseNumber(AText.substr(colon + 1), limit[1]) && std::isfinite(limit[0]) && std::isfinite(limit[1]) &&
              limit[0] < limit[1];
  if (!good) throw EUsageError(Format("--ylim expects LO:HI (finite, LO below HI), not \"%s\"", {AText}));
  AOptions.YLimitGiven = true;
}

// --precision N
int ParsePrecision(const std::string& AText) {
  // Two digits at most keeps atoi in range. "0" and "18" fail, while "05" is accepted as 5.
  if (AText.empty() || AText.size() > 2 || AText.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(AText.c_str()) < 1 || std::atoi(AText.c_str()) > MaxPrecision)
    throw EUsageError(Format("--precision expects 1 to %d significant digits, not \"%s\"", {MaxPrecision, AText}));
  return std::atoi(AText.c_str());
}

// --var NAME=VALUE, where NAME reads as one name in a formula.
TVariableBinding ParseBinding(const std::string& AText) {
  // The split is at the first '=': in "a=b=1" the value text is "b=1", which is not a number.
  std::size_t equals = AText.find('=');
  TVariableBinding binding;
  // equals == 0 rejects an empty name, as in "=3". The value may be "nan" or "inf", since
  // ParseNumber accepts them.
  if (equals == 0 || equals == std::string::npos || !ParseNumber(AText.substr(equals + 1), binding.Value))
    throw EUsageError(Format("--var expects NAME=VALUE, not \"%s\"", {AText}));
  binding.Name = AText.substr(0, equals);
  if (!TQuillEvaluator::IsName(binding.Name))
    throw EUsageError(Format("--var %s: \"%s\" is not a name (a name begins with a letter and holds no blank, "
                             "operator, comma or parenthesis)",
                             {AText, binding.Name}));
  return binding;
}

// --threads N
unsigned ParseThreads(const std::string& AText) {
  // Four digits at most keeps strtoul in range before the comparison with MaxThreads. "0" is
  // allowed.
  if (AText.empty() || AText.size() > 4 || AText.find_first_not_of("0123456789") != std::string::npos ||
      std::strtoul(AText.c_str(), nullptr, 10) > MaxThreads)
    throw EUsageError(Format("--threads expects 0 (one per hardware thread) to %s, not \"%s\"", {MaxThreads, AText}));
  return static_cast<unsigned>(std::strtoul(AText.c_str(), nullptr, 10));
}

// One code model per run: a second, different choice is a usage error.
void ChooseModel(TToolOptions& AOptions, const std::string& AOption, TCodeModel AModel) {
  // Giving the same model twice ("--x87 --x87") passes; only a different second choice fails.
  if (AOptions.ModelGiven && AOptions.Model != AModel)
    throw EUsageError(Format("%s: --x87, --native and --portable each choose the code model; give one", {AOption}));
  AOptions.Model = AModel;
  AOptions.ModelGiven = true;
}

// One option: its name, whether it takes a value, and what it sets.
struct TOptionDef {
  const char* Name;
  bool TakesValue;
  void (*Apply)(TToolOptions& AOptions, const std::string& AOption, const std::string& AValue);
};

// Each Apply gets the option's name and its value, which is empty for options that take none.
// Scalar options overwrite, so a repeated --x or --plot keeps the last one; only --var
// accumulates.
const TOptionDef OptionDefs[] = {
    {"--var", true, [](TToolOptions& O, const std::string&, const std::string& V) { O.Variables.push_back(ParseBinding(V)); }},
    {"--x", true, [](TToolOptions& O, const std::string& N, const std::string& V) { O.Axes[0] = ParseAxis(N, V); }},
    {"--y", true, [](TToolOptions& O, const std::string& N, const std::string& V) { O.Axes[1] = ParseAxis(N, V); }},
    {"--z", true, [](TToolOptions& O, const std::string& N, const std::string& V) { O.Axes[2] = ParseAxis(N, V); }},
    {"--plot", true, [](TToolOptions& O, const std::string&, const std::string& V) { O.PlotFile = V; }},
    {"--ylim", true, [](TToolOptions& O, const std::string&, const std::string& V) { ParseYLimit(O, V); }},
    {"--precision", true, [](TToolOptions& O, const std::string&, const std::string& V) { O.Precision = ParsePrecision(V); }},
    {"--dump", false, [](TToolOptions& O, const std::string&, const std::string&) { O.Dump = true; }},
    {"--disasm", false, [](TToolOptions& O, const std::string&, const std::string&) { O.Disasm = true; }},
    {"--bench", false, [](TToolOptions& O, const std::string&, const std::string&) { O.Bench = true; }},
    {"--x87", false, [](TToolOptions& O, const std::string& N, const std::string&) { ChooseModel(O, N, cmX87); }},
    {"--native", false, [](TToolOptions& O, const std::string& N, const std::string&) { ChooseModel(O, N, cmNative); }},
    {"--portable", false, [](TToolOptions& O, const std::string& N, const std::string&) { ChooseModel(O, N, cmPortable); }},
    {"--table", true, [](TToolOptions& O, const std::string&, const std::string& V) { O.TableFile = V; }},
    {"--extended", false, [](TToolOptions& O, const std::string&, const std::string&) { O.Extended = true; }},
    {"--threads", true, [](TToolOptions& O, const std::string&, const std::string& V) { O.Threads = ParseThreads(V); }},
    {"--help", false, [](TToolOptions& O, const std::string&, const std::string&) { O.Help = true; }},
    {"-h", false, [](TToolOptions& O, const std::string&, const std::string&) { O.Help = true; }},
    {"--version", false, [](TToolOptions& O, const std::string&, const std::string&) { O.Version = true; }},
};

// The name must match exactly: there are no abbreviations, and "--p" is unknown.
const TOptionDef* FindOption(const std::string& AName) {
  for (const TOptionDef& def : OptionDefs)
    if (AName == def.Name) return &def;
  return nullptr;
}

// Indexed by axis, these name the coordinates in error messages.
const char* const AxisNames[3] = {"X", "Y", "Z"};

// Gives the coordinates to the axes that no grid covers, in order.
void AssignCoordinates(TToolOptions& AOptions, const std::vector<std::string>& ACoordinates) {
  // With --x covering axis 0 and the coordinates "2", axis 0 is skipped and y becomes 2. Axes left
  // without a coordinate keep 0.
  std::size_t next = 0;
  for (int axis = 0; axis < 3 && next < ACoordinates.size(); ++axis) {
    if (AOptions.Axes[axis].Used) continue;
    if (!ParseNumber(ACoordinates[next], AOptions.Point[axis]))
      throw EUsageError(Format("%s must be a number, not \"%s\"", {AxisNames[axis], ACoordinates[next]}));
    ++next;
  }
  // Coordinates run out at the first axis with nothing left, so any that remain had no free axis
  // to go to.
  if (next < ACoordinates.size())
    throw EUsageError(Format("too many coordinates: \"%s\" is left over (an axis of a grid takes none)",
                             {ACoordinates[next]}));
}

// Each --var names something new: not x, y, z, a built-in function or an
// earlier --var. A new evaluator knows those names and tells which it is.
void CheckBindings(const TToolOptions& AOptions) {
  // One dummy cell serves every name, because only whether AddVariable accepts the name matters
  // here. The evaluator is dropped on return, and its own message explains the clash.
  TQuillEvaluator names;
  double cell = 0;
  for (const TVariableBinding& binding : AOptions.Variables) {
    try {
      names.AddVariable(binding.Name, &cell);
    } catch (const Exception& e) {
      throw EUsageError(Format("--var %s: %s", {binding.Name, e.Message()}));
    }
  }
}

// Whether the file name ends in ".svg", in any case ("chart.SVG").
bool EndsWithSvg(const std::string& AName) {
  const std::string suffix = ".svg";
  // A name that is only ".svg" has nothing before the suffix and is rejected.
  if (AName.size() <= suffix.size()) return false;
  // Only the file name's characters are lowered; the suffix is already lower case.
  return std::equal(suffix.begin(), suffix.end(), AName.end() - 4,
                    [](char AWant, char AHave) { return AWant == std::tolower(static_cast<unsigned char>(AHave)); });
}

// The combinations that make no sense, found after every argument is read.
void CheckCombinations(const TToolOptions& AOptions) {
  // Dividing before multiplying keeps the product from overflowing. For --x 0:1:100000 --y
  // 0:1:100000, the second axis fails because 100000 exceeds 1e9 / 100000 = 10000.
  std::uint64_t points = 1;
  for (const TAxis& axis : AOptions.Axes)
    if (axis.Used) {
      if (axis.Count > MaxGridPoints / points) throw EUsageError(Format("the grid has more than %s points", {MaxGridPoints}));
      points *= axis.Count;
    }
  if (!AOptions.PlotFile.empty()) {
    if (!AOptions.Axes[0].Used) throw EUsageError("--plot draws f(x) over the range of --x, which is missing");
    if (AOptions.Axes[1].Used || AOptions.Axes[2].Used) throw EUsageError("--plot draws f(x): --y and --z do not go with it");
    // A line chart needs at least two samples.
    if (AOptions.Axes[0].Count < 2 || AOptions.Axes[0].Count > MaxPlotPoints)
      throw EUsageError(Format("--plot needs 2 to %s points on --x", {MaxPlotPoints}));
    if (!EndsWithSvg(AOptions.PlotFile))
      throw EUsageError(Format("--plot writes SVG only: the file name must end in \".svg\", not \"%s\"", {AOptions.PlotFile}));
  }
  if (AOptions.YLimitGiven && AOptions.PlotFile.empty()) throw EUsageError("--ylim sets the y range of --plot, which is missing");
  // --table supplies its points from rows, so a grid, a plot or stdin formulas would conflict with
  // it.
  if (!AOptions.TableFile.empty() && (AOptions.FromStdin || AOptions.HasGrid() || !AOptions.PlotFile.empty()))
    throw EUsageError("--table evaluates FORMULA over the rows of a file: no grid, --plot or formulas from standard input");
  // Each stdin line is a new formula evaluated at one point, so options that act on one fixed
  // FORMULA are refused.
  if (AOptions.FromStdin && (AOptions.Dump || AOptions.Disasm || AOptions.Bench || AOptions.HasGrid() || !AOptions.PlotFile.empty()))
    throw EUsageError("formulas from standard input are only evaluated: --dump, --disasm, --bench, --plot and grids need FORMULA");
}

}  // namespace

TToolOptions ParseOptions(const std::vector<std::string>& AArgs) {
  TToolOptions options;
  std::vector<std::string> coordinates;  // the arguments after the formula
  bool endOfOptions = false;
  for (std::size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& arg = AArgs[i];
    double number = 0;
    // Only the first "--" ends the options; a later one is handled as a formula or a coordinate.
    if (!endOfOptions && arg == "--") {
      endOfOptions = true;
      continue;
    }
    // A lone "-" is the formula from stdin, not an option. Before the formula, "-3" counts as an
    // option and fails as unknown, with the hint about "--". After the formula it is a coordinate.
    bool isOption = !endOfOptions && arg.size() > 1 && arg[0] == '-' && !(options.FormulaGiven && ParseNumber(arg, number));
    if (isOption) {
      // In "--var=a=1", the name is "--var" and the value "a=1", since only the first '=' splits.
      std::size_t equals = arg.find('=');
      std::string name = arg.substr(0, equals);
      const TOptionDef* def = FindOption(name);
      if (!def) {
        if (options.FormulaGiven) throw EUsageError(Format("unknown option \"%s\"", {name}));
        throw EUsageError(Format("unknown option \"%s\" (a formula that begins with \"-\" goes after \"--\")", {name}));
      }
      std::string value;
      if (def->TakesValue) {
        // The next argument is taken even when it begins with "-", so "--ylim -1:1" works.
        if (equals != std::string::npos) value = arg.substr(equals + 1);
        else if (i + 1 < AArgs.size()) value = AArgs[++i];
        else throw EUsageError(Format("%s needs a value", {name}));
      } else if (equals != std::string::npos) {
        throw EUsageError(Format("%s takes no value", {name}));
      }
      def->Apply(options, name, value);
    } else if (!options.FormulaGiven) {
      options.Formula = arg;
      options.FormulaGiven = true;
      // FromStdin is set only by the formula argument itself; a "-" after the formula is a
      // coordinate.
      options.FromStdin = arg == "-";
    } else {
      coordinates.push_back(arg);
    }
  }
  // --help and --version skip every later check, including the one for a missing formula.
  if (options.Help || options.Version) return options;
  if (!options.FormulaGiven) throw EUsageError("no formula given");
  if (!options.TableFile.empty() && !coordinates.empty())
    throw EUsageError("--table takes the point from the file's columns: no coordinates after the formula");
  // Coordinates are assigned before the checks, which look only at options and axes. Bindings are
  // checked before combinations, so a name clash is reported first.
  AssignCoordinates(options, coordinates);
  CheckBindings(options);
  CheckCombinations(options);
  return options;
}

const char* ShortUsage() {
  return "usage: quill [--var NAME=VALUE]... [--x FROM:TO:COUNT [--y ...] [--z ...]] [--precision N]\n"
         "             [--plot FILE.svg [--ylim LO:HI]] [--threads N] [--dump] [--disasm] [--bench]\n"
         "             [--x87 | --native | --portable] [--]\n"
         "             FORMULA [X [Y [Z]]]\n"
         "       quill - [X [Y [Z]]]     (formulas from standard input, one per line)\n"
         "       quill [--var NAME=VALUE]... [--threads N] --table FILE.csv FORMULA\n"
         "Try 'quill --help' for more.\n";
}

// Items wrapped into indented lines: "sin(x), cos(x), ..., pi(), sum(x, y)".
static std::string WrappedList(const std::vector<std::string>& AItems) {
  // The line starts with one blank, and every item brings its own, so each line is indented by two
  // spaces.
  std::string list, line = " ";
  for (std::size_t i = 0; i < AItems.size(); ++i) {
    std::string item = " " + AItems[i] + (i + 1 < AItems.size() ? "," : "");
    // An item that would take the line past 78 characters starts a new one. An item longer than
    // that still goes onto a line of its own.
    if (line.size() + item.size() > 78) {
      list += line + "\n";
      line = " ";
    }
    line += item;
  }
  return list + line + "\n";
}

// The tables' names may be in any case; the usage text shows them in lower case.
static std::string LowerCase(std::string AName) {
  for (char& c : AName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return AName;
}

// The built-in functions as a formula calls them, from the library's table.
std::string BuiltinList() {
  static const char* const arguments[] = {"()", "(x)", "(x, y)", "(x, y, z)"};
  std::vector<std::string> items;
  // The argument text comes from ParamCount: 0 gives "()" and 1 gives "(x)".
  for (const TBuiltin& builtin : Builtins) items.push_back(LowerCase(builtin.Name) + arguments[std::min<int>(builtin.ParamCount, 2)]);
  return WrappedList(items);
}

// What the extended language adds: its built-ins and the other names.
std::string ExtendedBuiltinList() {
  static const char* const arguments[] = {"()", "(x)", "(x, y)", "(c, a, b)"};
  std::vector<std::string> items;
  for (const TBuiltin& builtin : ExtendedBuiltins) {
    // The entry named "!" is left out; the usage text lists ! among the operators of --extended.
    if (std::string_view(builtin.Name) == "!") continue;
    std::string name = LowerCase(builtin.Name);
    // Min and max take any number of arguments, while clip and atan2 name their arguments by role.
    // The others follow ParamCount, with three shown as "(c, a, b)".
    if (builtin.Code == fnMin || builtin.Code == fnMax) items.push_back(name + "(x, y, ...)");
    else if (builtin.Code == fnClip) items.push_back(name + "(v, lo, hi)");
    else if (builtin.Code == fnAtan2) items.push_back(name + "(y, x)");
    else items.push_back(name + arguments[std::min<int>(builtin.ParamCount, 3)]);
  }
  // Each alias prints as "alias = built-in", both in lower case, with the name found by its code.
  for (const TBuiltinAlias& alias : BuiltinAliases)
    items.push_back(LowerCase(alias.Name) + " = " + LowerCase(FindBuiltin(alias.Code)->Name));
  return WrappedList(items);
}

// The text is built again on each call, because the two lists come from the built-in tables.
std::string FullUsage() {
  return "quill: compiles a formula into machine code and evaluates it.\n"
         "\n"
         "usage: quill [OPTIONS] [--] FORMULA [X [Y [Z]]]\n"
         "\n"
         "  FORMULA             a formula in x, y, z, host variables and functions;\n"
         "                      \"-\" reads formulas from standard input, one per line,\n"
         "                      and prints one result or error per line\n"
         "  X Y Z               the point to evaluate at (0 when left out); with a grid,\n"
         "                      the coordinates of the axes that it does not cover\n"
         "\n"
         "  --var NAME=VALUE    binds a host variable (repeatable)\n"
         "  --x FROM:TO:COUNT   evaluates over COUNT points from FROM to TO and prints\n"
         "  --y FROM:TO:COUNT     CSV with a header (x,y,z,value: the axes used)\n"
         "  --z FROM:TO:COUNT\n"
         "  --table FILE.csv    evaluates FORMULA at each row of a CSV file with a header\n"
         "                      (\"-\": standard input): a column whose header names a\n"
         "                      variable (x, y, z, a --var; any case) binds it, the\n"
         "                      others pass through; prints the rows with a \"value\"\n"
         "                      column added\n"
         "  --threads N         evaluates a grid or a table on N threads (0: one per\n"
         "                      hardware thread)\n"
         "  --precision N       prints values with N significant digits (1 to 17)\n"
         "  --plot FILE.svg     draws f(x) over the range of --x as an SVG line chart\n"
         "  --ylim LO:HI        the plot's y range; by default the range of the samples,\n"
         "                      less the few that run off towards a pole\n"
         "  --dump              prints the command list, one command per line: constants\n"
         "                      in the shortest exact form, variables and functions by\n"
         "                      name\n"
         "  --disasm            prints the routine as the code generator wrote it, one\n"
         "                      instruction a line: offset, bytes, instruction (the\n"
         "                      portable model: its program)\n"
         "  --bench             reports evaluations per second and ns per evaluation\n"
         "\n"
         "code models (the default: native on x86-64 and aarch64, x87 on i386, portable\n"
         "elsewhere):\n"
         "  --native            machine code as a compiler writes it (x86-64: SSE2/AVX2,\n"
         "                      aarch64: Advanced SIMD): the fastest, and bit for bit\n"
         "                      what the formula computes in C++\n"
         "  --x87               the x87 templates, the reference (i386 and x86-64): fixed\n"
         "                      instruction sequences; sin, cos and tan of large\n"
         "                      arguments are less accurate (FSIN reduces with a 66-bit pi)\n"
         "  --portable          a program for a small interpreter that needs no\n"
         "                      executable memory (every target)\n"
         "\n"
         "  --extended          the extended language: comparisons < <= > >= == !=\n"
         "                      (1 or 0), && || !, c ? a : b, % (fmod), ** (as ^), .5\n"
         "\n"
         "  --help, --version\n"
         "  --                  ends the options: a formula may then begin with \"-\"\n"
         "\n"
         "built-in functions (names in any case):\n" +
         BuiltinList() +
         "and with --extended also:\n" + ExtendedBuiltinList() +
         "\n"
         "Values print in the shortest form that reads back as the same double (nan,\n"
         "inf, -inf), or with --precision digits. Grids and formulas from standard\n"
         "input show their progress on standard error when it is a terminal and\n"
         "standard output is not. Exit status: 0 on success, 1 when the formula or an\n"
         "evaluation failed, 2 for a usage error.\n"
         "\n"
         "examples:\n"
         "  quill 'sin(x)^2 + cos(x)^2' 0.5\n"
         "  quill --var r=2 'pi() * r^2'\n"
         "  quill --x 0:1:5 --y 0:1:3 'x * y'\n"
         "  quill --table sales.csv 'price * qty * (1 - discount)'\n";
}

}  // namespace quill
