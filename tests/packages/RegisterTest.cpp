// Register: the evaluator, and only it, on the palette page "QuillEvaluator";
// through the same registry a stored form creates an evaluator by class name,
// assigns Formula then AutoCompile, and never compiles while loading.
#include "quill/Register.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "frontend/Errors.h"
#include "quill/Component.h"

namespace quill {
namespace {

// The registry is process-wide: every test starts and ends with it empty.
class RegisterTest : public ::testing::Test {
protected:
  void SetUp() override { UnregisterClasses(); }
  void TearDown() override { UnregisterClasses(); }

  // Reads AForm into an evaluator owned by FOwner.
  TQuillEvaluator& Load(const std::string& AForm) {
    TComponent* component = ReadComponent(AForm, &FOwner);
    auto* evaluator = dynamic_cast<TQuillEvaluator*>(component);
    if (!evaluator) throw Exception("the form made no TQuillEvaluator");
    return *evaluator;
  }

  TComponent FOwner{nullptr};
};

TEST_F(RegisterTest, PutsTheEvaluatorAloneOnItsPage) {
  Register();
  Register();  // a second call changes nothing
  EXPECT_EQ(PalettePages(), std::vector<std::string>{"QuillEvaluator"});
  std::vector<const TComponentClass*> classes = PaletteClasses("QuillEvaluator");
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_STREQ(classes[0]->Name, "TQuillEvaluator");
  std::unique_ptr<TComponent> made(classes[0]->Create(nullptr));
  EXPECT_NE(dynamic_cast<TQuillEvaluator*>(made.get()), nullptr);
  EXPECT_EQ(FindClass("tquillevaluator"), classes[0]);
}

TEST_F(RegisterTest, AStoredFormLoadsWithoutCompiling) {
  Register();
  TQuillEvaluator& evaluator = Load(
      "object Evaluator1: TQuillEvaluator\n"
      "  Formula = 'sin(x)+1'\n"
      "  AutoCompile = True\n"
      "end\n");
  EXPECT_EQ(evaluator.Name(), "Evaluator1");
  EXPECT_EQ(evaluator.Owner(), &FOwner);
  EXPECT_EQ(evaluator.Formula(), "sin(x)+1");
  EXPECT_TRUE(evaluator.AutoCompile());
  EXPECT_FALSE(evaluator.Compiled());  // Formula was assigned while AutoCompile was still false
  evaluator.Compile();
  EXPECT_DOUBLE_EQ(evaluator.Evaluate1D(0), 1.0);
}

TEST_F(RegisterTest, AMalformedStoredFormulaFailsAtCompileNotAtLoad) {
  Register();
  TQuillEvaluator& evaluator = Load("object TQuillEvaluator\n  Formula = '2*'\n  AutoCompile = True\nend\n");
  EXPECT_EQ(evaluator.Formula(), "2*");
  EXPECT_THROW(evaluator.Compile(), ESyntaxError);
}

TEST_F(RegisterTest, AWrittenEvaluatorReadsBackTheSame) {
  Register();
  auto* original = new TQuillEvaluator(&FOwner);
  original->SetName("Source");
  original->SetFormula("x * 'quoted'\r\n+ 1");  // any 8-bit text survives the form
  original->SetAutoCompile(true);
  std::string form = WriteComponent(*original);
  delete original;
  TQuillEvaluator& copy = Load(form);
  EXPECT_EQ(copy.Name(), "Source");
  EXPECT_EQ(copy.Formula(), "x * 'quoted'\r\n+ 1");
  EXPECT_TRUE(copy.AutoCompile());
}

TEST_F(RegisterTest, WithoutRegistrationAFormCannotMakeTheEvaluator) {
  EXPECT_THROW(ReadComponent("object TQuillEvaluator\nend\n", &FOwner), Exception);
  EXPECT_EQ(FOwner.ComponentCount(), 0);
}

}  // namespace
}  // namespace quill
