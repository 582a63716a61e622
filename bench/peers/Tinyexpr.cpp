// tinyexpr: a small tree interpreter over variables bound by address.
#include "bench/peers/Peers.h"

#if QUILL_BENCH_TINYEXPR
#include <tinyexpr.h>

#include <stdexcept>

namespace quill::bench {
namespace {

class TTinyexpr : public TSourcePeer {
public:
  ~TTinyexpr() override { te_free(FExpression); }
  void Compile(const std::string& AText) override {
    // te_compile records the addresses of FX, FY and FZ in the tree, so te_eval later reads
    // whatever the cells hold, and the object must stay at this address.
    const te_variable variables[] = {{"x", &FX, TE_VARIABLE, nullptr},
                                     {"y", &FY, TE_VARIABLE, nullptr},
                                     {"z", &FZ, TE_VARIABLE, nullptr}};
    int error = 0;
    // On failure te_compile returns null and sets error to the position where parsing stopped,
    // which the message reports.
    te_expr* expression = te_compile(AText.c_str(), variables, 3, &error);
    if (!expression) throw std::runtime_error("tinyexpr: error at character " + std::to_string(error));
    // The previous tree is freed only after the new one compiles, so a failed Compile leaves the
    // last formula in place.
    te_free(FExpression);
    FExpression = expression;
  }
  double Evaluate(double AX, double AY, double AZ) override {
    FX = AX, FY = AY, FZ = AZ;
    return te_eval(FExpression);
  }
  void Run(const TPoints& APoints, double* AResults) override {
    for (std::size_t i = 0, count = APoints.Size(); i < count; ++i) {
      FX = APoints.X[i], FY = APoints.Y[i], FZ = APoints.Z[i];
      AResults[i] = te_eval(FExpression);
    }
  }

private:
  double FX = 0, FY = 0, FZ = 0;     // the cells bound to x, y, z
  // Null until the first Compile succeeds; each later successful Compile replaces it.
  te_expr* FExpression = nullptr;  // owned: te_free
};

}  // namespace

std::unique_ptr<TSourcePeer> MakeTinyexpr() { return std::make_unique<TTinyexpr>(); }

}  // namespace quill::bench
#else
// Without tinyexpr's sources the factory yields null, which MakeSourcePeer turns into
// std::runtime_error.
std::unique_ptr<quill::bench::TSourcePeer> quill::bench::MakeTinyexpr() { return nullptr; }
#endif
