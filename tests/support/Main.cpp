// The test programs' main: GoogleTest, with the code model of new evaluators
// taken from QUILL_CODE_MODEL ("x87" or "native"), so that the same value
// tests run against both code models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "evaluator/QuillEvaluator.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* model = std::getenv("QUILL_CODE_MODEL"); model && std::strcmp(model, "native") == 0)
    quill::TQuillEvaluator::SetDefaultCodeModel(quill::cmNative);
  return RUN_ALL_TESTS();
}
