// ExprTk: a tree of specialised nodes over the variables it binds by reference.
#include "bench/peers/Peers.h"

#if QUILL_BENCH_EXPRTK
#include <exprtk.hpp>

#include <stdexcept>

namespace quill::bench {
namespace {

class TExprtk : public TSourcePeer {
public:
  // The parser, expression and symbol table keep references to FX, FY and FZ, so the cells must
  // stay at this address for as long as they live; MakeExprtk places the object on the heap, where
  // it stays put.
  TExprtk() {
    FSymbols.add_variable("x", FX);
    FSymbols.add_variable("y", FY);
    FSymbols.add_variable("z", FZ);
    FSymbols.add_constants();  // pi
    // The table is registered before Compile, because compile resolves x, y, z and pi through the
    // tables registered with the expression.
    FExpression.register_symbol_table(FSymbols);
  }
  void Compile(const std::string& AText) override {
    if (!FParser.compile(AText, FExpression)) throw std::runtime_error("ExprTk: " + FParser.error());
  }
  double Evaluate(double AX, double AY, double AZ) override {
    // The expression reads the cells when value() runs, so they are written first.
    FX = AX, FY = AY, FZ = AZ;
    return FExpression.value();
  }
  void Run(const TPoints& APoints, double* AResults) override {
    for (std::size_t i = 0, count = APoints.Size(); i < count; ++i) {
      FX = APoints.X[i], FY = APoints.Y[i], FZ = APoints.Z[i];
      AResults[i] = FExpression.value();
    }
  }

private:
  // The cells are declared first and so are destroyed last, after the objects that refer to them.
  double FX = 0, FY = 0, FZ = 0;  // the cells bound to x, y, z
  exprtk::symbol_table<double> FSymbols;
  exprtk::expression<double> FExpression;
  exprtk::parser<double> FParser;
};

}  // namespace

std::unique_ptr<TSourcePeer> MakeExprtk() { return std::make_unique<TExprtk>(); }

}  // namespace quill::bench
#else
// Without ExprTk's sources the factory yields null, which MakeSourcePeer turns into
// std::runtime_error.
std::unique_ptr<quill::bench::TSourcePeer> quill::bench::MakeExprtk() { return nullptr; }
#endif
