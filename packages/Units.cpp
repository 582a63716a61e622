// The counter-guarded initialization and finalization of the two units. The
// counters are plain integers: modules are loaded and unloaded one at a time.
#include "packages/Units.h"

#include "frontend/Errors.h"

namespace quill {

static int GQEStringsCounter = 0;       // 0 when loaded; -n after n initializations
static int GQuillEvaluatorCounter = 0;

// QEStrings has nothing to set up: its bodies are empty.
void QEStringsInitialization() { --GQEStringsCounter; }
void QEStringsFinalization() { ++GQEStringsCounter; }

void QuillEvaluatorInitialization() {
  if (GQuillEvaluatorCounter-- == 0) AssignMessageTexts();
}

void QuillEvaluatorFinalization() {
  if (++GQuillEvaluatorCounter == 0) EmptyMessageTexts();
}

}  // namespace quill
