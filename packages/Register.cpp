// The component's registration: one class on one palette page, named like the
// evaluator's unit.
#include "packages/Register.h"

#include "evaluator/QuillEvaluator.h"
#include "rtl/Component.h"

namespace quill {

void Register() { RegisterComponents("QuillEvaluator", {&TQuillEvaluator::ComponentClass}); }

}  // namespace quill
