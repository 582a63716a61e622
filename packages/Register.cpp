// The component's registration: one class on one palette page, named like the
// evaluator's unit.
#include "quill/Register.h"

#include "quill/QuillEvaluator.h"
#include "quill/Component.h"

namespace quill {

void Register() { RegisterComponents("QuillEvaluator", {&TQuillEvaluator::ComponentClass}); }

}  // namespace quill
