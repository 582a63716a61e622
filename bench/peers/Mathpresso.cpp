// mathpresso: machine code through asmjit, reading its variables at offsets
// of a block the caller passes.
#include "bench/peers/Peers.h"

#if QUILL_BENCH_MATHPRESSO
#include <mathpresso/mathpresso.h>

#include <stdexcept>

namespace quill::bench {
namespace {

class TMathpresso : public TSourcePeer {
public:
  // Each variable is a byte offset into the block passed to evaluate: x at 0, y at 8, z at 16,
  // matching a double[3] of {x, y, z}.
  TMathpresso() {
    FContext.add_builtins();
    FContext.add_variable("x", 0 * sizeof(double));
    FContext.add_variable("y", 1 * sizeof(double));
    FContext.add_variable("z", 2 * sizeof(double));
  }
  void Compile(const std::string& AText) override {
    // Any result other than kErrorOk throws; the peer's own error text is not passed on.
    if (FExpression.compile(FContext, AText.c_str(), mathpresso::kNoOptions) != mathpresso::kErrorOk)
      throw std::runtime_error("mathpresso: the formula does not compile");
  }
  double Evaluate(double AX, double AY, double AZ) override {
    // The local array's layout matches the offsets registered in the constructor.
    double point[3] = {AX, AY, AZ};
    return FExpression.evaluate(point);
  }
  void Run(const TPoints& APoints, double* AResults) override {
    // One block serves every point; each pass overwrites all three slots before evaluating.
    double point[3];
    for (std::size_t i = 0, count = APoints.Size(); i < count; ++i) {
      point[0] = APoints.X[i], point[1] = APoints.Y[i], point[2] = APoints.Z[i];
      AResults[i] = FExpression.evaluate(point);
    }
  }

private:
  mathpresso::Context FContext;
  mathpresso::Expression FExpression;
};

}  // namespace

std::unique_ptr<TSourcePeer> MakeMathpresso() { return std::make_unique<TMathpresso>(); }

}  // namespace quill::bench
#else
// Without mathpresso's sources the factory yields null, which MakeSourcePeer turns into
// std::runtime_error.
std::unique_ptr<quill::bench::TSourcePeer> quill::bench::MakeMathpresso() { return nullptr; }
#endif
