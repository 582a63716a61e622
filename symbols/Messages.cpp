// The message texts and the two units' start-up and shut-down: a leaf that
// depends on nothing else of the library, so that every layer may name the
// texts. The counters are plain integers: modules are loaded and unloaded one
// at a time.
#include "quill/Messages.h"


namespace quill {

// A host may compile formulas from its own static constructors and
// destructors, and from C constructor and destructor functions, whose order
// against the library's own start-up and shut-down is otherwise unspecified
// when it links the static library. So the texts are constant-initialized
// (empty) before any code runs and never destroyed, and the units start and
// stop at one of the first priorities a program may use: before any
// constructor of the host at the default priority, and after every destructor
// (the C++ destructors of static objects run before all destructor
// functions).
namespace {
union TTextStore {
  constexpr TTextStore() : Texts() {}
  ~TTextStore() {}  // the texts outlive every reader; the last finalization empties them
  struct {
#define QUILL_MESSAGE_TEXT(Name, Text) std::string Name;
    QUILL_MESSAGES(QUILL_MESSAGE_TEXT)
#undef QUILL_MESSAGE_TEXT
  } Texts;
};
[[gnu::init_priority(101)]] constinit TTextStore GTexts;  // before the units start where it cannot be constinit
}  // namespace

#define QUILL_DEFINE_MESSAGE(Name, Text) constinit std::string& Err##Name = GTexts.Texts.Name;
QUILL_MESSAGES(QUILL_DEFINE_MESSAGE)
#undef QUILL_DEFINE_MESSAGE

[[gnu::constructor(102)]] static void StartUnits() {
  QEStringsInitialization();
  QuillEvaluatorInitialization();
}

[[gnu::destructor(102)]] static void StopUnits() {
  QuillEvaluatorFinalization();
  QEStringsFinalization();
}

void AssignMessageTexts() {
#define QUILL_ASSIGN_MESSAGE(Name, Text) Err##Name = Text;
  QUILL_MESSAGES(QUILL_ASSIGN_MESSAGE)
#undef QUILL_ASSIGN_MESSAGE
}

// Each text gives its memory back: the strings themselves are never
// destroyed, and the module that holds them may be unloaded.
void EmptyMessageTexts() {
#define QUILL_EMPTY_MESSAGE(Name, Text) std::string().swap(Err##Name);
  QUILL_MESSAGES(QUILL_EMPTY_MESSAGE)
#undef QUILL_EMPTY_MESSAGE
}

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
