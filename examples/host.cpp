// A host program: a formula that uses a variable of the host's (the rate) and
// a function of the host's (a clamp), compiled once and evaluated at many x.
// It checks every value against the same computation in C++ and exits with
// status 1 if any differs.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <quill/QuillEvaluator.h>

int main() {
  double rate = 0.25;  // a cell of the host's: the formula reads it at every evaluation
  quill::TQuillEvaluator evaluator;
  evaluator.AddVariable("rate", &rate);
  evaluator.AddFunc("clamp", [](double v, double lo, double hi) { return std::clamp(v, lo, hi); });
  try {
    evaluator.SetFormula("clamp(rate * x^2, 0, 10) + sqrt(x)");
    evaluator.Compile();
  } catch (const quill::ESyntaxError& e) {
    std::fprintf(stderr, "%s at position %d\n", e.what(), e.Position());
    return 1;
  }

  int wrong = 0;
  for (rate = 0.25; rate <= 1.0; rate *= 2) {
    for (double x = 0; x <= 8; x += 2) {
      double value = evaluator.Evaluate1D(x);
      double expected = std::clamp(rate * x * x, 0.0, 10.0) + std::sqrt(x);
      std::printf("rate %-5g x %-3g %.17g\n", rate, x, value);
      if (std::fabs(value - expected) > 1e-12 * std::max(1.0, std::fabs(expected))) ++wrong;
    }
  }
  if (wrong) std::fprintf(stderr, "%d values differ from the C++ computation\n", wrong);
  return wrong ? 1 : 0;
}
