// Start-up and shut-down of the library's two units: the message unit
// QEStrings and the evaluator's unit, which sets the message texts. Each is
// guarded by a counter: the body runs at the first initialization and at the
// finalization that balances it, however often modules call them.
#pragma once

namespace quill {

void QEStringsInitialization();
void QEStringsFinalization();
void QuillEvaluatorInitialization();  // the first one assigns the message texts
void QuillEvaluatorFinalization();    // the last one empties them

}  // namespace quill
