// The systems under test: Quill in each code model, the native C++ reference
// and the peer libraries, each prepared for one formula and one set of points.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "bench/Formulas.h"

namespace quill::bench {

// One system, compiled for one formula and bound to one set of points.
class TSystem {
public:
  virtual ~TSystem() = default;
  // Evaluates the formula at every point, into AResults.
  virtual void Run(double* AResults) = 0;
  // Whether the last evaluation reported an error instead of its value (as
  // fparser does, returning 0, for ln of NaN).
  virtual bool LastFailed() const { return false; }
};

// The systems, the native per-point reference first.
enum TSystemKind {
  syNativePointer, syNativeLoop,
  syQuillX87Point, syQuillX87Batch, syQuillNativePoint, syQuillNativeBatch, syQuillPortablePoint, syQuillPortableBatch,
  syMuparserPoint, syMuparserBulk, syFparser, syFparserOpt, syMatheval,
  syExprtk, syTinyexpr, syMathpresso,  // built from sources beside the project, when found
  syCount
};

// The name of a system in the benchmark names and the report.
const char* SystemName(TSystemKind AKind);
// Makes a system for formula AIndex of the set and the points, which outlive
// it. Throws std::exception when the formula does not compile.
std::unique_ptr<TSystem> MakeSystem(TSystemKind AKind, std::size_t AIndex, const TPoints& APoints);

}  // namespace quill::bench
