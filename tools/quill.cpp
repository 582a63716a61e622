// The quill command: compiles a formula into native code and prints its value,
// a grid of values as CSV, the rows of a CSV table with the formula's value, a plot of f(x), the command list, a listing of the
// routine or a benchmark of it. Exit status 0 on success, 1 when the formula
// or anything after it failed, 2 for a malformed command line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "quill/quill.h"
#include "rtl/Format.h"
#include "tools/Listing.h"
#include "tools/Options.h"
#include "tools/Plot.h"
#include "tools/Progress.h"
#include "tools/Table.h"

namespace quill {
namespace {

// The build's target, as --version shows it (tools/CMakeLists.txt).
constexpr const char* TargetName = QUILL_TARGET_NAME;

// A grid of more points than this shows its progress: about a second's work.
constexpr std::uint64_t ProgressPoints = 1'000'000;

// -- Output --------------------------------------------------------------------

// Writes to standard output; a failed write is an error, never a silent loss.
void Print(std::string_view AText) {
  if (std::fwrite(AText.data(), 1, AText.size(), stdout) != AText.size())
    throw EInOutError(Format("Cannot write to standard output: %s", {std::strerror(errno)}), errno);
}

// Flushes standard output, so that a full disk or a closed pipe is reported.
void FinishOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw EInOutError(Format("Cannot write to standard output: %s", {std::strerror(errno)}), errno);
}

// -- Errors --------------------------------------------------------------------

// What went wrong, as the error lines show it.
struct TFailure {
  std::string ClassName;
  std::string Message;
  int Position = 0;  // of a formula error: 1-based, one past the end for the end of the text
  std::string Hint;  // beside a formula error: "did you mean tg?"
};

// Describes the exception being handled; call only inside a catch block.
TFailure CurrentFailure(const TQuillEvaluator* AEvaluator) {
  try {
    throw;
  } catch (const ESyntaxError& e) {
    return {e.ClassName(), e.Message(), AEvaluator ? AEvaluator->ErrorPosition() : 0, e.Hint()};
  } catch (const Exception& e) {
    return {e.ClassName(), e.Message(), 0, {}};
  } catch (const std::bad_alloc&) {
    return {"EOutOfMemory", "Out of memory", 0, {}};
  } catch (const std::exception& e) {
    return {"Exception", e.what(), 0, {}};
  } catch (...) {
    return {"Exception", "Unknown exception", 0, {}};
  }
}

// The text on one line of a terminal: control characters but tab become blanks,
// byte for byte, so that a caret line still lines up.
std::string OneLine(const std::string& AText) {
  std::string line = AText;
  for (char& c : line)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = ' ';
  return line;
}

// The caret under the 1-based position APosition of AText: tabs are copied so
// that they expand alike, and the continuation bytes of UTF-8 take no column.
std::string CaretLine(const std::string& AText, int APosition) {
  std::string line;
  std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(APosition - 1), AText.size());
  for (std::size_t i = 0; i < end; ++i) {
    auto c = static_cast<unsigned char>(AText[i]);
    if (c == '\t') line += '\t';
    else if ((c & 0xC0) != 0x80) line += ' ';
  }
  return line + "^";
}

// The error lines on standard error: "quill: ESyntaxError: Syntax error", then,
// for a formula error, the formula and a caret under the place it was found.
void ReportFailure(const TFailure& AFailure, const std::string& AFormula) {
  std::string text = "quill: " + AFailure.ClassName + ": " + OneLine(AFailure.Message) + "\n";
  if (AFailure.Position > 0) text += OneLine(AFormula) + "\n" + CaretLine(AFormula, AFailure.Position) + "\n";
  if (!AFailure.Hint.empty()) text += OneLine(AFailure.Hint) + "\n";
  std::fputs(text.c_str(), stderr);
}

// -- Modes ---------------------------------------------------------------------

// Doubles the number of evaluations until a run takes a quarter of a second,
// then reports the rate of that run.
void RunBench(TQuillEvaluator& AEvaluator, const double (&APoint)[3]) {
  using TClock = std::chrono::steady_clock;
  volatile double sink = 0;  // keeps the results alive
  std::uint64_t count = 1;
  double seconds = 0;
  for (;;) {
    TClock::time_point start = TClock::now();
    double sum = 0;
    for (std::uint64_t i = 0; i < count; ++i) sum += AEvaluator.Evaluate3D(APoint[0], APoint[1], APoint[2]);
    seconds = std::chrono::duration<double>(TClock::now() - start).count();
    sink = sum;
    if (seconds >= 0.25 || count >= (std::uint64_t{1} << 40)) break;
    count *= 2;
  }
  (void)sink;
  double perSecond = static_cast<double>(count) / seconds;
  char text[160];
  std::snprintf(text, sizeof text, "evaluations per second: %.0f\nnanoseconds per evaluation: %.2f\n", perSecond,
                1e9 / perSecond);
  Print(text);
}

// The texts of all the points of a short axis, written once per grid: the
// axes outside it repeat it on every pass.
struct TAxisTable {
  static constexpr std::uint64_t Limit = 1 << 16;  // points; at most 2 MB of text
  std::string Texts;                               // one after another
  std::vector<std::uint32_t> Starts;               // where each begins, and the end; empty for a long axis

  TAxisTable(const TAxis& AAxis, int APrecision) {
    if (!AAxis.Used || AAxis.Count > Limit) return;
    Starts.reserve(AAxis.Count + 1);
    char text[MaxValueChars];
    for (std::uint64_t i = 0; i < AAxis.Count; ++i) {
      Starts.push_back(static_cast<std::uint32_t>(Texts.size()));
      Texts.append(text, WriteValue(text, AAxis.At(i), APrecision));
    }
    Starts.push_back(static_cast<std::uint32_t>(Texts.size()));
  }
};

// One axis's point texts for the rows one thread writes: from the axis's
// table, or, for a long axis, which a grid walks once, the latest text, which
// stands on many rows in a row while an inner axis varies under it.
class TAxisText {
public:
  TAxisText(const TAxis& AAxis, const TAxisTable& ATable, int APrecision)
      : FAxis(&AAxis), FTable(&ATable), FPrecision(APrecision) {}

  // Writes the text of the AIndex-th point at AOut and returns the end.
  char* Write(char* AOut, std::uint64_t AIndex) {
    const std::vector<std::uint32_t>& starts = FTable->Starts;
    if (!starts.empty()) {
      const std::uint32_t start = starts[AIndex], length = starts[AIndex + 1] - start;
      return static_cast<char*>(std::memcpy(AOut, FTable->Texts.data() + start, length)) + length;
    }
    if (AIndex != FLatest) {
      FLatest = AIndex;
      FLatestLength = static_cast<std::size_t>(WriteValue(FLatestText, FAxis->At(AIndex), FPrecision) - FLatestText);
    }
    return static_cast<char*>(std::memcpy(AOut, FLatestText, FLatestLength)) + FLatestLength;
  }

private:
  const TAxis* FAxis;                  // not owned
  const TAxisTable* FTable;            // not owned
  int FPrecision;
  std::uint64_t FLatest = UINT64_MAX;  // a long axis: the point of FLatestText
  char FLatestText[MaxValueChars];
  std::size_t FLatestLength = 0;
};

// A run of a grid's points, from the AFirst-th on, x varying slowest.
struct TGridRun {
  const TToolOptions* Options;  // not owned
  const TAxisTable* Tables;     // x, y and z's, not owned
  std::uint64_t Counts[3];      // points per axis, 1 for an axis not used
  std::uint64_t First;          // the run's first point in the whole grid
  std::uint64_t Count;          // its points
  const double* Values;         // their values, not owned

  // The indexes on the three axes of the run's first point.
  void FirstIndexes(std::uint64_t (&AIndex)[3]) const {
    AIndex[0] = First / (Counts[1] * Counts[2]);
    AIndex[1] = First / Counts[2] % Counts[1];
    AIndex[2] = First % Counts[2];
  }
};

// Steps the indexes to the next point, z fastest, as an odometer does.
void NextIndexes(std::uint64_t (&AIndex)[3], const std::uint64_t (&ACounts)[3]) {
  for (int a = 2; a >= 0; --a) {
    if (++AIndex[a] < ACounts[a]) return;
    AIndex[a] = 0;
  }
}

// The CSV rows of ARun, appended to AOut: the coordinates of the axes used,
// then the value. One row is at most four values and their separators.
void FormatRows(const TGridRun& ARun, std::string& AOut) {
  constexpr std::size_t MaxRowChars = 4 * (MaxValueChars + 1);
  const TToolOptions& options = *ARun.Options;
  std::vector<TAxisText> axes;
  int used[3], usedCount = 0;
  for (int a = 0; a < 3; ++a)
    if (options.Axes[a].Used) used[usedCount++] = a;
  axes.reserve(usedCount);
  for (int k = 0; k < usedCount; ++k)
    axes.emplace_back(options.Axes[used[k]], ARun.Tables[used[k]], options.Precision);
  std::uint64_t index[3];
  ARun.FirstIndexes(index);
  std::size_t length = AOut.size();
  for (std::uint64_t n = 0; n < ARun.Count; ++n) {
    if (AOut.size() - length < MaxRowChars) AOut.resize(std::max<std::size_t>(2 * AOut.size(), length + (1 << 16)));
    char* out = AOut.data() + length;
    char* const start = out;
    for (int k = 0; k < usedCount; ++k) {
      out = axes[k].Write(out, index[used[k]]);
      *out++ = ',';
    }
    out = WriteValue(out, ARun.Values[n], options.Precision);
    *out++ = '\n';
    length += static_cast<std::size_t>(out - start);
    NextIndexes(index, ARun.Counts);
  }
  AOut.resize(length);
}

// The grid as CSV: a header of the axes used and "value", then one row per
// point, x varying slowest. The points go through EvaluateBatch a block at a
// time, on --threads threads, and the same threads write the block's rows,
// which otherwise take many times longer than computing them; each writes
// its part of the block into its own text, and the parts go out in order.
void PrintGrid(TQuillEvaluator& AEvaluator, const TToolOptions& AOptions) {
  static const char* const names[3] = {"x", "y", "z"};
  constexpr std::uint64_t BlockPoints = 1 << 18, MinPartPoints = 1 << 14;
  std::string header;
  for (int a = 0; a < 3; ++a)
    if (AOptions.Axes[a].Used) header += std::string(names[a]) + ",";
  Print(header + "value\n");
  const TAxisTable tables[3] = {{AOptions.Axes[0], AOptions.Precision},
                                {AOptions.Axes[1], AOptions.Precision},
                                {AOptions.Axes[2], AOptions.Precision}};
  TGridRun grid{&AOptions, tables, {1, 1, 1}, 0, 0, nullptr};
  for (int a = 0; a < 3; ++a)
    if (AOptions.Axes[a].Used) grid.Counts[a] = AOptions.Axes[a].Count;
  const std::uint64_t total = grid.Counts[0] * grid.Counts[1] * grid.Counts[2];
  const unsigned threads = std::max(1u, AOptions.Threads != 0 ? AOptions.Threads : std::thread::hardware_concurrency());
  TProgress progress(stderr, total > ProgressPoints && TProgress::OnTerminal(), total, "points",
                     std::chrono::milliseconds(0));
  std::vector<double> points[3], values;
  std::vector<std::string> texts(std::min<std::uint64_t>(threads, BlockPoints / MinPartPoints));
  for (std::uint64_t start = 0; start < total; start += BlockPoints) {
    const std::uint64_t count = std::min(BlockPoints, total - start);
    for (std::vector<double>& axis : points) axis.resize(count);
    values.resize(count);
    TGridRun block = grid;
    block.First = start;
    std::uint64_t index[3];
    block.FirstIndexes(index);
    for (std::uint64_t n = 0; n < count; ++n) {
      for (int a = 0; a < 3; ++a)
        points[a][n] = AOptions.Axes[a].Used ? AOptions.Axes[a].At(index[a]) : AOptions.Point[a];
      NextIndexes(index, grid.Counts);
    }
    AEvaluator.EvaluateBatch(points[0].data(), points[1].data(), points[2].data(), values.data(), count,
                             AOptions.Threads);
    // Part k of the block goes to texts[k]; part 0 on this thread. A part is
    // long enough to be worth a thread of its own.
    const std::uint64_t parts = std::min<std::uint64_t>(threads, (count + MinPartPoints - 1) / MinPartPoints);
    const std::uint64_t partPoints = (count + parts - 1) / parts;
    std::vector<TGridRun> runs;
    for (std::uint64_t first = 0; first < count; first += partPoints) {
      runs.push_back(grid);
      runs.back().First = start + first;
      runs.back().Count = std::min(partPoints, count - first);
      runs.back().Values = values.data() + first;
    }
    // A part that fails (out of memory) is rethrown here, after every thread
    // has ended; a thread that cannot start leaves its part to this one.
    std::vector<std::exception_ptr> failures(runs.size());
    auto format = [&](std::size_t AK) {
      try {
        texts[AK].clear();
        FormatRows(runs[AK], texts[AK]);
      } catch (...) {
        failures[AK] = std::current_exception();
      }
    };
    std::vector<std::thread> workers;
    for (std::size_t k = 1; k < runs.size(); ++k) {
      try {
        workers.emplace_back(format, k);
      } catch (const std::system_error&) {
        format(k);
      }
    }
    format(0);
    for (std::thread& worker : workers) worker.join();
    for (const std::exception_ptr& failure : failures)
      if (failure) std::rethrow_exception(failure);
    for (std::size_t k = 0; k < runs.size(); ++k) Print(texts[k]);
    progress.Update(start + count);
  }
}

// f(x) over the range of --x, written as an SVG file.
void WritePlot(TQuillEvaluator& AEvaluator, const TToolOptions& AOptions) {
  const TAxis& axis = AOptions.Axes[0];
  std::vector<TPlotPoint> points;
  points.reserve(axis.Count);
  for (std::uint64_t i = 0; i < axis.Count; ++i) {
    double x = axis.At(i);
    points.push_back({x, AEvaluator.Evaluate3D(x, AOptions.Point[1], AOptions.Point[2])});
  }
  std::optional<TPlotRange> yRange;
  if (AOptions.YLimitGiven) yRange = TPlotRange{AOptions.YLimit[0], AOptions.YLimit[1]};
  std::string svg = PlotSvg(AOptions.Formula, points, yRange);
  std::FILE* file = std::fopen(AOptions.PlotFile.c_str(), "wb");
  if (!file) throw EInOutError(Format("Cannot create \"%s\": %s", {AOptions.PlotFile, std::strerror(errno)}), errno);
  bool written = std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
  int error = errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) throw EInOutError(Format("Cannot write \"%s\": %s", {AOptions.PlotFile, std::strerror(error)}), error);
}

// Formulas from standard input, one per line: one line of output for each, the
// value or "error: ...", and the error lines on standard error. Output is
// flushed line by line, so that another program can talk to the command.
int RunLines(TQuillEvaluator& AEvaluator, const TToolOptions& AOptions) {
  int status = 0;
  char* buffer = nullptr;  // getline's, grown as needed
  std::size_t capacity = 0;
  struct TBufferFree {
    char*& Buffer;
    ~TBufferFree() { std::free(Buffer); }
  } bufferFree{buffer};
  // A long table read from a file or a pipe shows how many lines are done;
  // typed lines need none.
  TProgress progress(stderr, TProgress::OnTerminal() && ::isatty(STDIN_FILENO) != 1, 0, "lines",
                     std::chrono::seconds(1));
  for (std::uint64_t lines = 1;; ++lines) {
    ssize_t length = ::getline(&buffer, &capacity, stdin);
    if (length < 0) break;
    std::string formula(buffer, static_cast<std::size_t>(length));
    if (!formula.empty() && formula.back() == '\n') formula.pop_back();
    if (!formula.empty() && formula.back() == '\r') formula.pop_back();
    std::string result;
    try {
      AEvaluator.SetFormula(formula);
      AEvaluator.Compile();
      result = FormatValue(AEvaluator.Evaluate3D(AOptions.Point[0], AOptions.Point[1], AOptions.Point[2]),
                           AOptions.Precision);
    } catch (...) {
      TFailure failure = CurrentFailure(&AEvaluator);
      result = "error: " + failure.ClassName + ": " + OneLine(failure.Message);
      if (failure.Position > 0) result += Format(" at position %d", {failure.Position});
      progress.Clear();
      ReportFailure(failure, formula);
      status = 1;
    }
    Print(result + "\n");
    FinishOutput();
    progress.Update(lines);
  }
  if (std::ferror(stdin)) throw EInOutError(Format("Cannot read standard input: %s", {std::strerror(errno)}), errno);
  return status;
}

// Everything after the command line has been read.
int Run(TQuillEvaluator& AEvaluator, const TToolOptions& AOptions) {
  if (AOptions.ModelGiven) AEvaluator.SetCodeModel(AOptions.Model);
  if (AOptions.Extended) AEvaluator.SetLanguage(lgExtended);
  std::deque<double> cells;  // the host variables' cells; a deque never moves them
  for (const TVariableBinding& binding : AOptions.Variables) {
    cells.push_back(binding.Value);
    AEvaluator.AddVariable(binding.Name, &cells.back());
  }
  if (AOptions.FromStdin) return RunLines(AEvaluator, AOptions);
  if (!AOptions.TableFile.empty()) {
    const bool fromStdin = AOptions.TableFile == "-";
    std::FILE* input = fromStdin ? stdin : std::fopen(AOptions.TableFile.c_str(), "rb");
    if (!input) throw EInOutError(Format("Cannot open \"%s\": %s", {AOptions.TableFile, std::strerror(errno)}), errno);
    struct TClose {
      std::FILE* File;
      bool Owned;
      ~TClose() { if (Owned) std::fclose(File); }
    } close{input, !fromStdin};
    RunTable(AEvaluator, AOptions, input, [](std::string_view AText) { Print(AText); });
    return 0;
  }

  AEvaluator.SetFormula(AOptions.Formula);
  AEvaluator.Compile();
  if (AOptions.Dump) Print(CommandListing(AEvaluator));
  if (AOptions.Disasm) Print(AEvaluator.Listing());
  if (AOptions.Bench) RunBench(AEvaluator, AOptions.Point);
  if (!AOptions.PlotFile.empty()) WritePlot(AEvaluator, AOptions);
  else if (AOptions.HasGrid()) PrintGrid(AEvaluator, AOptions);
  bool shown = AOptions.Dump || AOptions.Disasm || AOptions.Bench || AOptions.HasGrid();
  if (!shown)
    Print(FormatValue(AEvaluator.Evaluate3D(AOptions.Point[0], AOptions.Point[1], AOptions.Point[2]), AOptions.Precision) +
          "\n");
  return 0;
}

}  // namespace
}  // namespace quill

int main(int argc, char** argv) {
  using namespace quill;
  TToolOptions options;
  try {
    options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const EUsageError& e) {
    std::fprintf(stderr, "quill: %s\n%s", e.what(), ShortUsage());
    return 2;
  } catch (...) {
    ReportFailure(CurrentFailure(nullptr), "");
    return 1;
  }
  std::unique_ptr<TQuillEvaluator> evaluator;
  try {
    if (options.Help) Print(FullUsage());
    else if (options.Version) Print(Format("quill %s (%s)\n", {quill_version(), TargetName}));
    if (options.Help || options.Version) {
      FinishOutput();
      return 0;
    }
    evaluator = std::make_unique<TQuillEvaluator>();
    int status = Run(*evaluator, options);
    FinishOutput();
    return status;
  } catch (...) {
    ReportFailure(CurrentFailure(evaluator.get()), options.Formula);
    return 1;
  }
}
