// The test programs' main: GoogleTest, with the code model of new evaluators
// taken from QUILL_CODE_MODEL ("x87", "native" or "portable"), so that the
// same value tests run against every code model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "quill/QuillEvaluator.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* model = std::getenv("QUILL_CODE_MODEL")) {
    if (std::strcmp(model, "x87") == 0) quill::TQuillEvaluator::SetDefaultCodeModel(quill::cmX87);
    if (std::strcmp(model, "native") == 0) quill::TQuillEvaluator::SetDefaultCodeModel(quill::cmNative);
    if (std::strcmp(model, "portable") == 0) quill::TQuillEvaluator::SetDefaultCodeModel(quill::cmPortable);
  }
  return RUN_ALL_TESTS();
}
