// The quill command's command line: what to compute and how to show it.
//
//   quill [OPTIONS] FORMULA [X [Y [Z]]]
//   quill [OPTIONS] --table FILE.csv FORMULA
//
// Options come before the formula or after it; "--" ends them, so that a
// formula may begin with "-". After the formula, an argument that reads as a
// number ("-3", "-inf") is a coordinate, never an option. The coordinates go
// to the axes that no grid option (--x, --y, --z) covers, in the order x, y, z:
// "quill --x 0:1:5 'x+y' 2" evaluates with y = 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "quill/Exceptions.h"

namespace quill {

// A malformed command line: the command prints the message and its usage and
// exits with status 2.
class EUsageError : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EUsageError"; }
};

// One axis of a grid: COUNT points from FROM to TO, both included.
struct TAxis {
  bool Used = false;
  double From = 0;
  double To = 0;
  std::uint64_t Count = 0;

  double At(std::uint64_t AIndex) const noexcept;  // the AIndex-th point
};

// A host variable given with --var NAME=VALUE.
struct TVariableBinding {
  std::string Name;
  double Value = 0;
};

struct TToolOptions {
  std::string Formula;
  bool FormulaGiven = false;
  bool FromStdin = false;                // FORMULA was "-": one formula per input line
  double Point[3] = {0, 0, 0};           // x, y, z where no grid covers them
  std::vector<TVariableBinding> Variables;
  TAxis Axes[3];                         // --x, --y, --z
  std::string PlotFile;                  // --plot: a name ending in .svg
  bool YLimitGiven = false;              // --ylim, else a range from the samples
  double YLimit[2] = {0, 0};             // --ylim LO:HI, finite, LO < HI
  int Precision = 0;                     // --precision: significant digits; 0 the shortest exact form
  bool Dump = false;                     // --dump
  bool Disasm = false;                   // --disasm
  bool Bench = false;                    // --bench
  TCodeModel Model = cmX87;              // --x87, --native or --portable
  bool ModelGiven = false;               // else the library's default
  bool Extended = false;                 // --extended: the extended language
  unsigned Threads = 1;                  // --threads: a grid's or a table's threads; 0 one per hardware thread
  std::string TableFile;                 // --table: a CSV file ("-": standard input); empty: none
  bool Help = false;                     // --help
  bool Version = false;                  // --version

  bool HasGrid() const noexcept { return Axes[0].Used || Axes[1].Used || Axes[2].Used; }
};

// The most points a grid may have, and a plot.
inline constexpr std::uint64_t MaxGridPoints = 1'000'000'000;
inline constexpr std::uint64_t MaxPlotPoints = 1'000'000;
// The most threads --threads may ask for.
inline constexpr unsigned MaxThreads = 1024;
// The most digits --precision may ask for: 17 already tell every double apart.
inline constexpr int MaxPrecision = 17;
// Room for the longest text WriteValue writes: "-2.2250738585072014e-308"
// has 24 characters, "-0.00012345678901234567" 23.
inline constexpr std::size_t MaxValueChars = 32;

// Reads the arguments (without the program name). Raises EUsageError.
TToolOptions ParseOptions(const std::vector<std::string>& AArgs);

// Reads a whole argument as a double ("nan", "inf" and "-inf" included);
// false if any of it is not part of a number.
bool ParseNumber(const std::string& AText, double& AValue);

// Writes a value as the command prints it from AFirst on and returns the end:
// with APrecision 0 the fewest digits that read back as the same double,
// without an exponent from 1e-4 up to 1e16 ("0.1", "0.0001", "1e+16"), else APrecision significant digits as printf's %g gives
// them; "nan" (whatever its sign), "inf" and "-inf". There must be room for
// MaxValueChars characters.
char* WriteValue(char* AFirst, double AValue, int APrecision = 0) noexcept;

// The same as a string.
std::string FormatValue(double AValue, int APrecision = 0);

// The usage text: a short one for errors, the full one for --help, which
// lists the built-in functions.
const char* ShortUsage();
std::string FullUsage();

}  // namespace quill
