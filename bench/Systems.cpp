// The systems under test. Per-point systems are called once per point, the way
// a host calls Evaluate3D; batch and bulk systems get the whole arrays at once.
#include "bench/Systems.h"

#include <fparser.hh>
#include <matheval.h>
#include <muParser.h>

#include <stdexcept>
#include <string>

#include "bench/peers/Peers.h"
#include "quill/QuillEvaluator.h"

namespace quill::bench {
namespace {

// -- Native C++ ----------------------------------------------------------------

// The reference: one call through a function pointer per point.
class TNativePointSystem : public TSystem {
public:
  TNativePointSystem(std::size_t AIndex, const TPoints& APoints) : FFormula(NativeFormula(AIndex)), FPoints(APoints) {}
  void Run(double* AResults) override {
    const std::size_t count = FPoints.Size();
    for (std::size_t i = 0; i < count; ++i) AResults[i] = FFormula(FPoints.X[i], FPoints.Y[i], FPoints.Z[i]);
  }

private:
  TNativeFormula FFormula;  // the compiled formula
  const TPoints& FPoints;   // not owned
};

// The compiler's loop with the formula inlined.
class TNativeLoopSystem : public TSystem {
public:
  TNativeLoopSystem(std::size_t AIndex, const TPoints& APoints) : FLoop(NativeLoop(AIndex)), FPoints(APoints) {}
  void Run(double* AResults) override {
    FLoop(FPoints.X.data(), FPoints.Y.data(), FPoints.Z.data(), AResults, FPoints.Size());
  }

private:
  TNativeLoop FLoop;       // the compiled loop
  const TPoints& FPoints;  // not owned
};

// -- Quill ---------------------------------------------------------------------

// Quill in one code model, per point through Evaluate3D or in one batch.
class TQuill : public TSystem {
public:
  TQuill(const TFormula& AFormula, const TPoints& APoints, TCodeModel AModel, bool ABatch)
      : FPoints(APoints), FBatch(ABatch) {
    FEvaluator.SetCodeModel(AModel);
    FEvaluator.SetLanguage(AFormula.Extended ? lgExtended : lgStandard);
    FEvaluator.SetFormula(AFormula.Text);
    FEvaluator.Compile();
  }
  void Run(double* AResults) override {
    const std::size_t count = FPoints.Size();
    if (FBatch) {
      FEvaluator.EvaluateBatch(FPoints.X.data(), FPoints.Y.data(), FPoints.Z.data(), AResults, count);
      return;
    }
    for (std::size_t i = 0; i < count; ++i)
      AResults[i] = FEvaluator.Evaluate3D(FPoints.X[i], FPoints.Y[i], FPoints.Z[i]);
  }

private:
  TQuillEvaluator FEvaluator;
  const TPoints& FPoints;  // not owned
  bool FBatch;             // one EvaluateBatch rather than Evaluate3D per point
};

// -- muparser ------------------------------------------------------------------

// muparser per point: its variables are cells that the loop fills.
class TMuparserPoint : public TSystem {
public:
  TMuparserPoint(const TFormula& AFormula, const TPoints& APoints) : FPoints(APoints) {
    try {
      FParser.DefineVar("x", &FX);
      FParser.DefineVar("y", &FY);
      FParser.DefineVar("z", &FZ);
      FParser.SetExpr(PeerText(AFormula, pMuparser));
      FParser.Eval();  // muparser parses on its first evaluation
    } catch (const mu::Parser::exception_type& AError) {
      throw std::runtime_error("muparser: " + AError.GetMsg());
    }
  }
  void Run(double* AResults) override {
    const std::size_t count = FPoints.Size();
    for (std::size_t i = 0; i < count; ++i) {
      FX = FPoints.X[i];
      FY = FPoints.Y[i];
      FZ = FPoints.Z[i];
      AResults[i] = FParser.Eval();
    }
  }

private:
  mu::Parser FParser;
  double FX = 0, FY = 0, FZ = 0;  // the cells bound to x, y, z
  const TPoints& FPoints;         // not owned
};

// muparser's bulk mode: its variables are the arrays themselves, and one call
// evaluates every point (on one thread: main() pins OpenMP to one).
class TMuparserBulk : public TSystem {
public:
  TMuparserBulk(const TFormula& AFormula, const TPoints& APoints) : FX(APoints.X), FY(APoints.Y), FZ(APoints.Z) {
    try {
      FParser.DefineVar("x", FX.data());
      FParser.DefineVar("y", FY.data());
      FParser.DefineVar("z", FZ.data());
      FParser.SetExpr(PeerText(AFormula, pMuparser));
      FParser.Eval();
    } catch (const mu::Parser::exception_type& AError) {
      throw std::runtime_error("muparser: " + AError.GetMsg());
    }
  }
  void Run(double* AResults) override { FParser.Eval(AResults, static_cast<int>(FX.size())); }

private:
  mu::Parser FParser;
  std::vector<double> FX, FY, FZ;  // copies: muparser binds non-const arrays
};

// -- fparser -------------------------------------------------------------------

// fparser, with or without its optimizer.
class TFparser : public TSystem {
public:
  TFparser(const TFormula& AFormula, const TPoints& APoints, bool AOptimize) : FPoints(APoints) {
    FParser.AddConstant("pi", 3.14159265358979323846);
    if (FParser.Parse(PeerText(AFormula, pFparser), "x,y,z") >= 0)
      throw std::runtime_error(std::string("fparser: ") + FParser.ErrorMsg());
    if (AOptimize) FParser.Optimize();
  }
  void Run(double* AResults) override {
    const std::size_t count = FPoints.Size();
    for (std::size_t i = 0; i < count; ++i) {
      const double vars[3] = {FPoints.X[i], FPoints.Y[i], FPoints.Z[i]};
      AResults[i] = FParser.Eval(vars);
    }
  }
  bool LastFailed() const override { return FParser.EvalError() != 0; }

private:
  FunctionParser FParser;
  const TPoints& FPoints;  // not owned
};

// -- libmatheval ---------------------------------------------------------------

// libmatheval: evaluates its tree per point.
class TMatheval : public TSystem {
public:
  TMatheval(const TFormula& AFormula, const TPoints& APoints) : FPoints(APoints) {
    std::string text = PeerText(AFormula, pMatheval);
    FEvaluator = evaluator_create(text.data());
    if (!FEvaluator) throw std::runtime_error("libmatheval: the formula does not parse");
  }
  ~TMatheval() override { evaluator_destroy(FEvaluator); }
  TMatheval(const TMatheval&) = delete;
  TMatheval& operator=(const TMatheval&) = delete;
  void Run(double* AResults) override {
    const std::size_t count = FPoints.Size();
    for (std::size_t i = 0; i < count; ++i)
      AResults[i] = evaluator_evaluate_x_y_z(FEvaluator, FPoints.X[i], FPoints.Y[i], FPoints.Z[i]);
  }

private:
  void* FEvaluator;        // owned: evaluator_destroy
  const TPoints& FPoints;  // not owned
};

// -- The peers built from source ---------------------------------------------

class TSourcePeerSystem : public TSystem {
public:
  TSourcePeerSystem(const TFormula& AFormula, TPeer ADialect, const TPoints& APoints)
      : FPeer(MakeSourcePeer(ADialect)), FPoints(APoints) {
    FPeer->Compile(PeerText(AFormula, ADialect));
  }
  void Run(double* AResults) override { FPeer->Run(FPoints, AResults); }

private:
  std::unique_ptr<TSourcePeer> FPeer;
  const TPoints& FPoints;  // not owned
};

}  // namespace

const char* SystemName(TSystemKind AKind) {
  static constexpr const char* names[] = {
      "native-pointer",  "native-loop",
      "quill-x87-point", "quill-x87-batch", "quill-native-point", "quill-native-batch",
      "quill-portable-point", "quill-portable-batch",
      "muparser-point",  "muparser-bulk",   "fparser",            "fparser-opt",        "matheval",
      "exprtk",          "tinyexpr",        "mathpresso",
  };
  static_assert(sizeof names / sizeof names[0] == syCount, "one name per system");
  return names[AKind];
}

std::unique_ptr<TSystem> MakeSystem(TSystemKind AKind, std::size_t AIndex, const TPoints& APoints) {
  const TFormula& formula = Formulas()[AIndex];
  switch (AKind) {
    case syNativePointer:    return std::make_unique<TNativePointSystem>(AIndex, APoints);
    case syNativeLoop:       return std::make_unique<TNativeLoopSystem>(AIndex, APoints);
    case syQuillX87Point:    return std::make_unique<TQuill>(formula, APoints, cmX87, false);
    case syQuillX87Batch:    return std::make_unique<TQuill>(formula, APoints, cmX87, true);
    case syQuillNativePoint: return std::make_unique<TQuill>(formula, APoints, cmNative, false);
    case syQuillNativeBatch: return std::make_unique<TQuill>(formula, APoints, cmNative, true);
    case syQuillPortablePoint: return std::make_unique<TQuill>(formula, APoints, cmPortable, false);
    case syQuillPortableBatch: return std::make_unique<TQuill>(formula, APoints, cmPortable, true);
    case syMuparserPoint:    return std::make_unique<TMuparserPoint>(formula, APoints);
    case syMuparserBulk:     return std::make_unique<TMuparserBulk>(formula, APoints);
    case syFparser:          return std::make_unique<TFparser>(formula, APoints, false);
    case syFparserOpt:       return std::make_unique<TFparser>(formula, APoints, true);
    case syMatheval:         return std::make_unique<TMatheval>(formula, APoints);
    case syExprtk:           return std::make_unique<TSourcePeerSystem>(formula, pExprtk, APoints);
    case syTinyexpr:         return std::make_unique<TSourcePeerSystem>(formula, pTinyexpr, APoints);
    case syMathpresso:       return std::make_unique<TSourcePeerSystem>(formula, pMathpresso, APoints);
    case syCount:            break;
  }
  throw std::logic_error("no such system");
}

}  // namespace quill::bench
