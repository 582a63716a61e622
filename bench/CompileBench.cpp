// Compile-time benchmarks: each formula of the set in every system, Quill
// against formula length, from 100 terms to 10 MB of text, and against the
// number of host names, registered and named in one formula. Each ends by
// evaluating what it compiled, so a compiler that did nothing would show.
#include <benchmark/benchmark.h>

#include <fparser.hh>
#include <matheval.h>
#include <muParser.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Bench.h"
#include "bench/Formulas.h"
#include "bench/peers/Peers.h"
#include "quill/QuillEvaluator.h"
#include "symbols/LookupTables.h"

namespace quill::bench {
namespace {

// The point at which a compiled formula is checked.
constexpr double CheckX = 0.5, CheckY = -0.75, CheckZ = 1.25;

// A system that compiles formula texts again and again.
class TCompiler {
public:
  virtual ~TCompiler() = default;
  // Compiles AText (in Quill's syntax) so that it is ready to evaluate.
  virtual void Compile(const std::string& AText) = 0;
  // Evaluates the last formula compiled at (x, y, z).
  virtual double Evaluate(double AX, double AY, double AZ) = 0;
};

class TQuillCompiler : public TCompiler {
public:
  explicit TQuillCompiler(TCodeModel AModel) { FEvaluator.SetCodeModel(AModel); }
  void Compile(const std::string& AText) override {
    FEvaluator.SetFormula(AText);
    FEvaluator.Compile();
  }
  double Evaluate(double AX, double AY, double AZ) override { return FEvaluator.Evaluate3D(AX, AY, AZ); }
  TQuillEvaluator& Evaluator() { return FEvaluator; }

private:
  TQuillEvaluator FEvaluator;
};

// muparser parses on the first evaluation after SetExpr: that one is counted.
class TMuparserCompiler : public TCompiler {
public:
  TMuparserCompiler() {
    FParser.DefineVar("x", &FX);
    FParser.DefineVar("y", &FY);
    FParser.DefineVar("z", &FZ);
  }
  void Compile(const std::string& AText) override {
    try {
      FParser.SetExpr(PeerText(AText, pMuparser));
      benchmark::DoNotOptimize(FParser.Eval());
    } catch (const mu::Parser::exception_type& AError) {
      throw std::runtime_error("muparser: " + AError.GetMsg());
    }
  }
  double Evaluate(double AX, double AY, double AZ) override {
    FX = AX;
    FY = AY;
    FZ = AZ;
    return FParser.Eval();
  }

private:
  mu::Parser FParser;
  double FX = 0, FY = 0, FZ = 0;  // the cells bound to x, y, z
};

class TFparserCompiler : public TCompiler {
public:
  explicit TFparserCompiler(bool AOptimize) : FOptimize(AOptimize) {
    FParser.AddConstant("pi", 3.14159265358979323846);
  }
  void Compile(const std::string& AText) override {
    if (FParser.Parse(PeerText(AText, pFparser), "x,y,z") >= 0)
      throw std::runtime_error(std::string("fparser: ") + FParser.ErrorMsg());
    if (FOptimize) FParser.Optimize();
  }
  double Evaluate(double AX, double AY, double AZ) override {
    const double vars[3] = {AX, AY, AZ};
    return FParser.Eval(vars);
  }

private:
  FunctionParser FParser;
  bool FOptimize;  // run fparser's optimizer after parsing
};

class TMathevalCompiler : public TCompiler {
public:
  ~TMathevalCompiler() override { Free(); }
  void Compile(const std::string& AText) override {
    Free();
    std::string text = PeerText(AText, pMatheval);
    FEvaluator = evaluator_create(text.data());
    if (!FEvaluator) throw std::runtime_error("libmatheval: the formula does not parse");
  }
  double Evaluate(double AX, double AY, double AZ) override { return evaluator_evaluate_x_y_z(FEvaluator, AX, AY, AZ); }

private:
  void Free() {
    if (FEvaluator) evaluator_destroy(FEvaluator);
    FEvaluator = nullptr;
  }
  void* FEvaluator = nullptr;  // owned: evaluator_destroy
};

// A peer built from source, compiling texts in its dialect.
class TSourcePeerCompiler : public TCompiler {
public:
  explicit TSourcePeerCompiler(TPeer ADialect) : FPeer(MakeSourcePeer(ADialect)), FDialect(ADialect) {}
  void Compile(const std::string& AText) override { FPeer->Compile(PeerText(AText, FDialect)); }
  double Evaluate(double AX, double AY, double AZ) override { return FPeer->Evaluate(AX, AY, AZ); }

private:
  std::unique_ptr<TSourcePeer> FPeer;
  TPeer FDialect;
};

struct TCompilerKind {
  const char* Name;  // column of the report
  std::function<std::unique_ptr<TCompiler>()> Make;
};

const std::vector<TCompilerKind>& CompilerKinds() {
  static const std::vector<TCompilerKind> kinds = {
      {"quill-x87", [] { return std::make_unique<TQuillCompiler>(cmX87); }},
      {"quill-native", [] { return std::make_unique<TQuillCompiler>(cmNative); }},
      {"quill-portable", [] { return std::make_unique<TQuillCompiler>(cmPortable); }},
      {"muparser", [] { return std::make_unique<TMuparserCompiler>(); }},
      {"fparser", [] { return std::make_unique<TFparserCompiler>(false); }},
      {"fparser-opt", [] { return std::make_unique<TFparserCompiler>(true); }},
      {"matheval", [] { return std::make_unique<TMathevalCompiler>(); }},
      {"exprtk", [] { return std::make_unique<TSourcePeerCompiler>(pExprtk); }},
      {"tinyexpr", [] { return std::make_unique<TSourcePeerCompiler>(pTinyexpr); }},
      {"mathpresso", [] { return std::make_unique<TSourcePeerCompiler>(pMathpresso); }},
  };
  return kinds;
}

// Whether AValue is AExpected within AScale * 1e-9.
bool Agrees(double AValue, double AExpected, double AScale) {
  return std::fabs(AValue - AExpected) <= 1e-9 * std::fmax(1.0, AScale);
}

// compile/<formula>/<system>: one compilation per iteration.
void BenchCompile(benchmark::State& AState, std::size_t AIndex, const TCompilerKind& AKind) {
  const TFormula& formula = Formulas()[AIndex];
  try {
    std::unique_ptr<TCompiler> compiler = AKind.Make();
    for (auto _ : AState) compiler->Compile(formula.Text);
    double expected = NativeFormula(AIndex)(CheckX, CheckY, CheckZ);
    if (!Agrees(compiler->Evaluate(CheckX, CheckY, CheckZ), expected, std::fabs(expected)))
      AState.SkipWithError("the compiled formula gives a wrong result");
  } catch (const std::exception& AError) {
    AState.SkipWithError(AError.what());
  }
}

// -- Formulas of any length ---------------------------------------------------

// A term of the long formulas, as text and as C++.
struct TTerm {
  const char* Text;
  double (*Value)(double AX, double AY, double AZ);
};

constexpr TTerm Terms[] = {
    {"x*1.5", [](double x, double, double) { return x * 1.5; }},
    {"y/2.5", [](double, double y, double) { return y / 2.5; }},
    {"sin(z)", [](double, double, double z) { return std::sin(z); }},
    {"x*y", [](double x, double y, double) { return x * y; }},
    {"0.75*z", [](double, double, double z) { return 0.75 * z; }},
    {"cos(x)*y", [](double x, double y, double) { return std::cos(x) * y; }},
    {"sqrt(y*y+1)", [](double, double y, double) { return std::sqrt(y * y + 1); }},
    {"x/(z*z+1)", [](double x, double, double z) { return x / (z * z + 1); }},
};
constexpr std::size_t TermKinds = sizeof Terms / sizeof Terms[0];

// A long formula, its value at the check point, and the sum of its terms'
// magnitudes (the scale of the rounding its sum may carry).
struct TLongFormula {
  std::string Text;
  std::size_t TermCount = 0;
  double Expected = 0;
  double Scale = 0;
};

// A sum of the terms above in turn, every third one subtracted, until it has
// ATerms terms or, with ATerms 0, at least ABytes characters.
TLongFormula MakeLongFormula(std::size_t ATerms, std::size_t ABytes) {
  TLongFormula formula;
  formula.Text.reserve(ATerms ? ATerms * 10 : ABytes + 16);
  for (std::size_t i = 0; ATerms ? i < ATerms : formula.Text.size() < ABytes; ++i) {
    const TTerm& term = Terms[i % TermKinds];
    bool minus = i % 3 == 2;
    if (i > 0) formula.Text += minus ? '-' : '+';
    formula.Text += term.Text;
    double value = term.Value(CheckX, CheckY, CheckZ);
    formula.Expected += minus ? -value : value;
    formula.Scale += std::fabs(value);
    formula.TermCount = i + 1;
  }
  return formula;
}

// The long formulas are built once: Google Benchmark calls a benchmark
// function more than once while it settles the iteration count.
const TLongFormula& LongFormula(std::size_t ATerms, std::size_t ABytes) {
  static std::map<std::pair<std::size_t, std::size_t>, TLongFormula> cache;
  auto key = std::make_pair(ATerms, ABytes);
  auto found = cache.find(key);
  if (found == cache.end()) found = cache.emplace(key, MakeLongFormula(ATerms, ABytes)).first;
  return found->second;
}

// A line "<AField>: <n> kB" of /proc/self/status, in bytes; 0 where unknown.
double StatusBytes(const char* AField) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(AField)) return std::atof(line.c_str() + std::strlen(AField) + 1) * 1024.0;
  return 0.0;
}

// length/<model>/<terms> and length10MB/<model>: one compilation per
// iteration, reported with the number of terms and bytes, and with how far
// the process's resident memory rose above what it held before (the kernel
// restarts its high-water mark when asked).
void BenchLength(benchmark::State& AState, TCodeModel AModel, std::size_t ATerms, std::size_t ABytes) {
  const TLongFormula& formula = LongFormula(ATerms, ABytes);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double residentBefore = StatusBytes("VmRSS:");
  try {
    TQuillCompiler compiler(AModel);
    for (auto _ : AState) compiler.Compile(formula.Text);
    AState.counters["peak_bytes"] = std::max(StatusBytes("VmHWM:") - residentBefore, 0.0);
    if (!Agrees(compiler.Evaluate(CheckX, CheckY, CheckZ), formula.Expected, formula.Scale))
      AState.SkipWithError("the compiled formula gives a wrong result");
  } catch (const std::exception& AError) {
    AState.SkipWithError(AError.what());
  }
  AState.counters["terms"] = static_cast<double>(formula.TermCount);
  AState.counters["bytes"] = static_cast<double>(formula.Text.size());
}

// -- Many names ----------------------------------------------------------------

// The names v0, v1, ... of ANames host variables.
std::vector<std::string> VariableNames(std::size_t ANames) {
  std::vector<std::string> names;
  names.reserve(ANames);
  for (std::size_t i = 0; i < ANames; ++i) names.push_back(std::string("v").append(std::to_string(i)));
  return names;
}

// names/register/<n>: a new evaluator and n host variables registered on it,
// per iteration.
void BenchRegisterNames(benchmark::State& AState, std::size_t ANames) {
  const std::vector<std::string> names = VariableNames(ANames);
  std::vector<double> cells(ANames, 1.0);
  for (auto _ : AState) {
    TQuillEvaluator evaluator;
    for (std::size_t i = 0; i < ANames; ++i) evaluator.AddVariable(names[i], &cells[i]);
    benchmark::DoNotOptimize(evaluator.Variables().Count());
  }
  AState.counters["names"] = static_cast<double>(ANames);
}

// names/compile/<model>/<n>: the formula v0+v1+... naming each of n host
// variables, compiled once per iteration.
void BenchCompileNames(benchmark::State& AState, TCodeModel AModel, std::size_t ANames) {
  const std::vector<std::string> names = VariableNames(ANames);
  std::vector<double> cells(ANames);
  std::string formula;
  TQuillCompiler compiler(AModel);
  double expected = 0;
  try {
    for (std::size_t i = 0; i < ANames; ++i) {
      cells[i] = static_cast<double>(i);
      expected += cells[i];
      compiler.Evaluator().AddVariable(names[i], &cells[i]);
      formula += (i ? "+" : "") + names[i];
    }
    for (auto _ : AState) compiler.Compile(formula);
    if (compiler.Evaluate(CheckX, CheckY, CheckZ) != expected)
      AState.SkipWithError("the compiled formula gives a wrong result");
  } catch (const std::exception& AError) {
    AState.SkipWithError(AError.what());
  }
  AState.counters["names"] = static_cast<double>(ANames);
}

}  // namespace

void RegisterCompileBenchmarks() {
  for (std::size_t index = 0; index < Formulas().size(); ++index)
    for (const TCompilerKind& kind : CompilerKinds()) {
      if (Formulas()[index].Extended) continue;  // compiled at the standard level
      std::string name = std::string("compile/") + Formulas()[index].Name + "/" + kind.Name;
      benchmark::RegisterBenchmark(name.c_str(), BenchCompile, index, kind)->Unit(benchmark::kMicrosecond);
    }
  const std::pair<const char*, TCodeModel> models[] = {{"quill-x87", cmX87}, {"quill-native", cmNative}};
  const std::pair<const char*, TCodeModel> lengthModels[] = {
      {"quill-x87", cmX87}, {"quill-native", cmNative}, {"quill-portable", cmPortable}};
  for (auto [modelName, model] : lengthModels) {
    for (std::size_t terms = 100; terms <= 1000000; terms *= 10) {
      std::string name = std::string("length/") + modelName + "/" + std::to_string(terms);
      benchmark::RegisterBenchmark(name.c_str(), BenchLength, model, terms, std::size_t(0))
          ->Unit(benchmark::kMillisecond);
    }
    std::string name = std::string("length10MB/") + modelName;
    benchmark::RegisterBenchmark(name.c_str(), BenchLength, model, std::size_t(0), std::size_t(10) << 20)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  for (std::size_t names = 1000; names <= 100000; names *= 10) {
    std::string name = "names/register/" + std::to_string(names);
    benchmark::RegisterBenchmark(name.c_str(), BenchRegisterNames, names)->Unit(benchmark::kMillisecond);
    for (auto [modelName, model] : models) {
      name = std::string("names/compile/") + modelName + "/" + std::to_string(names);
      benchmark::RegisterBenchmark(name.c_str(), BenchCompileNames, model, names)->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace quill::bench
