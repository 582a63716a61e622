// The peers that Debian does not package (ExprTk, tinyexpr, mathpresso), built
// from the sources kept beside the project when CMake finds them there. Each
// sits in a translation unit of its own, behind this small interface, so that
// its header stays out of the rest of the benchmark and a missing one costs
// nothing but its rows.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/Formulas.h"

namespace quill::bench {

// A peer's compiled formula over the cells of x, y and z.
class TSourcePeer {
public:
  virtual ~TSourcePeer() = default;
  // Compiles a text in the peer's dialect (PeerText); throws
  // std::runtime_error with the peer's message when it does not compile.
  virtual void Compile(const std::string& AText) = 0;
  // Evaluates the formula compiled last at one point.
  virtual double Evaluate(double AX, double AY, double AZ) = 0;
  // Evaluates it at every point, per point as a host calls it: the loop is
  // in the peer's unit, so that no virtual call stands between the points.
  virtual void Run(const TPoints& APoints, double* AResults) = 0;
};

// Each peer, or null when the benchmark was built without its sources.
std::unique_ptr<TSourcePeer> MakeExprtk();
std::unique_ptr<TSourcePeer> MakeTinyexpr();
std::unique_ptr<TSourcePeer> MakeMathpresso();

// The peer of a dialect (pExprtk, pTinyexpr, pMathpresso); throws
// std::runtime_error when the benchmark was built without its sources.
inline std::unique_ptr<TSourcePeer> MakeSourcePeer(TPeer ADialect) {
  std::unique_ptr<TSourcePeer> peer = ADialect == pExprtk     ? MakeExprtk()
                                      : ADialect == pTinyexpr ? MakeTinyexpr()
                                                              : MakeMathpresso();
  if (!peer) throw std::runtime_error("the peer was not built: its sources were not found");
  return peer;
}

}  // namespace quill::bench
