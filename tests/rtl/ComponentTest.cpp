// TComponent: owner-managed lifetime, the form text written and read back
// byte for byte, the reader's errors, and the class registry and palette.
#include "quill/Component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quill/Exceptions.h"

namespace quill {
namespace {

using namespace std::string_literals;

// A component with one property of each kind. It logs its destruction and the
// order in which the reader assigns its properties.
class TProbe : public TComponent {
public:
  // The tag is what the destructor logs into Freed, so a test can read the order of destruction;
  // Live rises here and falls in the destructor, and TearDown expects it back at zero.
  explicit TProbe(TComponent* AOwner, std::string ATag = "") : TComponent(AOwner), FTag(std::move(ATag)) { ++Live; }
  // The body of this destructor runs before the TComponent base destructor. A probe therefore logs
  // itself before any component it owns is freed, which is why "owner" comes first in the lifetime
  // tests.
  ~TProbe() override {
    --Live;
    Freed.push_back(FTag);
  }
  const char* ClassName() const noexcept override { return "TProbe"; }
  // The list is built afresh on each call, and every lambda captures this, so an entry is only
  // usable while the probe lives. Caption fills the string getter and setter and leaves the
  // boolean pair null; Enabled does the reverse. The vector's order is the declaration order that
  // WriteComponent follows.
  std::vector<TPublishedProperty> PublishedProperties() override {
    return {
        {"Caption", TPublishedProperty::pkString, [this] { return FCaption; },
         [this](const std::string& AValue) {
           // The value "refuse" makes the setter throw before anything is stored or logged, so one
           // test can check that a setter's exception reaches ReadComponent's caller.
           if (AValue == "refuse") throw Exception("Caption refused");
           FCaption = AValue;
           // The name is logged only after the value is stored, so FAssigned lists completed
           // assignments in the order the reader made them.
           FAssigned.push_back("Caption");
         },
         nullptr, nullptr},
        {"Enabled", TPublishedProperty::pkBoolean, nullptr, nullptr, [this] { return FEnabled; },
         [this](bool AValue) {
           FEnabled = AValue;
           FAssigned.push_back("Enabled");
         }},
    };
  }

  // This is ProbeClass's creator: ReadComponent calls it with the owner to make the component it
  // then fills.
  static TComponent* Create(TComponent* AOwner) { return new TProbe(AOwner); }

  // These inline statics are shared by every probe; SetUp resets them at the start of each test.
  static inline int Live = 0;                     // instances alive
  static inline std::vector<std::string> Freed;   // tags, in order of destruction
  std::string FTag;
  std::string FCaption;
  bool FEnabled = false;
  std::vector<std::string> FAssigned;  // property names, in order of assignment
};

// SetUp registers this class; a form text may name it as "TProbe" in any letter case.
const TComponentClass ProbeClass = {"TProbe", &TProbe::Create};

class ComponentTest : public ::testing::Test {
protected:
  // Registering here and unregistering in TearDown gives each test the same registry. A second
  // RegisterClass of this same class is harmless.
  void SetUp() override {
    TProbe::Live = 0;
    TProbe::Freed.clear();
    RegisterClass(ProbeClass);
  }
  // After the registry is emptied, a nonzero Live means a probe made by the test or by
  // ReadComponent was never freed.
  void TearDown() override {
    UnregisterClasses();
    EXPECT_EQ(TProbe::Live, 0) << "a component leaked";
  }
};

// -- Lifetime ------------------------------------------------------------------

TEST_F(ComponentTest, OwnerFreesItsComponentsLastCreatedFirst) {
  // The owner has no owner of its own, so the test deletes it; that frees A, B and C, and B1
  // through B.
  auto* owner = new TProbe(nullptr, "owner");
  new TProbe(owner, "A");
  auto* b = new TProbe(owner, "B");
  // B1 is owned by B, not by owner, so owner's ComponentCount stays 3.
  new TProbe(b, "B1");  // freed with B
  new TProbe(owner, "C");
  ASSERT_EQ(owner->ComponentCount(), 3);
  EXPECT_EQ(owner->Components(1), b);
  EXPECT_EQ(b->Owner(), owner);
  delete owner;
  // The owner logs first, then its components go last created first (C, B, A). B1 is freed inside
  // B's destruction, after B has logged itself.
  EXPECT_EQ(TProbe::Freed, (std::vector<std::string>{"owner", "C", "B", "B1", "A"}));
}

TEST_F(ComponentTest, ComponentFreedEarlyLeavesItsOwnersList) {
  auto* owner = new TProbe(nullptr, "owner");
  auto* a = new TProbe(owner, "A");
  auto* b = new TProbe(owner, "B");
  auto* c = new TProbe(owner, "C");
  // Deleting B takes it out of owner's list, and C moves to index 1. The owner later frees only A
  // and C, so each tag is logged once.
  delete b;
  ASSERT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(owner->Components(1), c);
  delete owner;  // B is not freed a second time
  EXPECT_EQ(TProbe::Freed, (std::vector<std::string>{"B", "owner", "C", "A"}));
}

TEST_F(ComponentTest, ComponentsOutsideTheListRaiseListError) {
  // A stack owner frees its heap child at the end of scope, so the child needs no delete.
  TProbe owner(nullptr);
  new TProbe(&owner);
  // -1 is below zero, 1 equals the count and 5 lies beyond it. Each must raise EListError whose
  // message carries the index.
  for (int index : {-1, 1, 5}) {
    try {
      owner.Components(index);
      ADD_FAILURE() << index;
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(index) + ")");
    }
  }
}

// A name is written into the form text unquoted, so only identifiers are taken.
TEST_F(ComponentTest, NamesMustBeIdentifiers) {
  TProbe probe(nullptr);
  // The empty name is accepted and means unnamed; it is written as "object TProbe", as the writing
  // test shows.
  for (const char* good : {"Evaluator1", "_x", "a_B_9", ""}) {
    EXPECT_NO_THROW(probe.SetName(good)) << good;
    EXPECT_EQ(probe.Name(), good);
  }
  probe.SetName("Kept");
  // Refused: a leading digit, blank, colon, line end, embedded NUL, byte above 127 and hyphen. The
  // s suffix keeps the NUL inside the string. After each refusal the earlier name "Kept" is still
  // set.
  for (const std::string& bad : {"1abc"s, "a b"s, "a:b"s, "x\nend"s, "a\0b"s, "\xe4"s, "a-b"s}) {
    EXPECT_THROW(probe.SetName(bad), Exception) << bad;
    EXPECT_EQ(probe.Name(), "Kept");
  }
}

// -- Writing and reading -------------------------------------------------------

TEST_F(ComponentTest, WritesOnePropertyPerLineInDeclarationOrder) {
  // Each property goes on its own line, indented two spaces; strings are single-quoted and
  // booleans are written True or False.
  TProbe probe(nullptr);
  probe.SetName("Probe1");
  probe.FCaption = "sin(x)";
  probe.FEnabled = true;
  EXPECT_EQ(WriteComponent(probe),
            "object Probe1: TProbe\n"
            "  Caption = 'sin(x)'\n"
            "  Enabled = True\n"
            "end\n");
  // With an empty name the header loses both the name and the colon.
  probe.SetName("");
  probe.FEnabled = false;
  EXPECT_EQ(WriteComponent(probe),
            "object TProbe\n"
            "  Caption = 'sin(x)'\n"
            "  Enabled = False\n"
            "end\n");
}

// Each string is written in its quoted form and read back to the same bytes.
TEST_F(ComponentTest, StringsRoundTripByteForByte) {
  // Bytes 255 down to 0, so one case covers every byte value, NUL and the high bytes included.
  std::string allBytes;
  for (int code = 255; code >= 0; --code) allBytes += static_cast<char>(code);
  // The rows show the stored form. Printable runs go between quotes with a quote doubled. Control
  // bytes, DEL and bytes above 127 are written as #code outside the quotes, joined to the quoted
  // runs without separators. For example, "a\r\nb" gives 'a'#13#10'b', and "" gives ''.
  struct {
    std::string Value;
    std::string Stored;  // as it follows "Caption = "; empty: not checked
  } const cases[] = {
      {"", "''"},
      {"x+1", "'x+1'"},
      {"It's", "'It''s'"},
      {"'", "''''"},
      {"a\r\nb", "'a'#13#10'b'"},
      {"\0"s, "#0"},
      {"a\0"s, "'a'#0"},
      {"\t ", "#9' '"},
      {"\x7f~", "#127'~'"},
      {"\xe4\xff", "#228#255"},
      {"#1 '#2'", "'#1 ''#2'''"},
      {allBytes, ""},  // the stored form is not spelled out here
  };
  // Each case writes the probe and checks the stored form where one is given. It then reads the
  // text back under a fresh owner and writes the copy, which must reproduce the first text
  // exactly.
  for (const auto& c : cases) {
    TProbe probe(nullptr);
    probe.SetName("P");
    probe.FCaption = c.Value;
    std::string text = WriteComponent(probe);
    if (!c.Stored.empty()) {
      EXPECT_NE(text.find("  Caption = " + c.Stored + "\n"), std::string::npos) << text;
    }

    TProbe owner(nullptr);
    // The cast holds because ReadComponent makes a TProbe through ProbeClass's creator. The local
    // owner frees the copy when the iteration ends.
    auto* copy = static_cast<TProbe*>(ReadComponent(text, &owner));
    EXPECT_EQ(copy->FCaption, c.Value) << text;
    EXPECT_EQ(copy->Name(), "P");
    EXPECT_EQ(WriteComponent(*copy), text);
  }
}

TEST_F(ComponentTest, ReadCreatesNamesAndOwnsTheComponent) {
  TProbe owner(nullptr);
  // When read with an owner, the new component joins that owner's list and is freed with it.
  TComponent* read = ReadComponent("object Evaluator1: TProbe\n  Caption = 'sin(x)'\n  Enabled = True\nend\n", &owner);
  ASSERT_EQ(owner.ComponentCount(), 1);
  EXPECT_EQ(owner.Components(0), read);
  EXPECT_EQ(read->Owner(), &owner);
  EXPECT_EQ(read->Name(), "Evaluator1");
  auto* probe = static_cast<TProbe*>(read);
  EXPECT_EQ(probe->FCaption, "sin(x)");
  EXPECT_TRUE(probe->FEnabled);

  // Without an owner, the caller holds the result and deletes it. A header without a name leaves
  // Name empty, and no line end is needed after "end".
  TComponent* unnamed = ReadComponent("object TProbe\nend", nullptr);
  EXPECT_EQ(unnamed->Name(), "");
  EXPECT_EQ(unnamed->Owner(), nullptr);
  delete unnamed;
}

// The stored order decides the order of assignment, whatever the declaration
// order; a property stored twice is assigned twice.
TEST_F(ComponentTest, ReadAssignsPropertiesInStoredOrder) {
  // unique_ptr frees the ownerless result.
  std::unique_ptr<TComponent> read(
      ReadComponent("object P: TProbe\n  Enabled = True\n  Caption = 'a'\n  Enabled = False\nend\n", nullptr));
  auto* probe = static_cast<TProbe*>(read.get());
  EXPECT_EQ(probe->FAssigned, (std::vector<std::string>{"Enabled", "Caption", "Enabled"}));
  // The second Enabled overrides the first, and FAssigned records all three assignments.
  EXPECT_FALSE(probe->FEnabled);
}

// Line ends, blanks and the letter case of keywords, class and property names
// do not matter.
TEST_F(ComponentTest, ReadToleratesLayoutAndLetterCase) {
  // The case of keywords and names differs from their declarations. Line ends may be CRLF, tabs
  // and a blank before the colon are accepted, two properties and "END" share a line, and blank
  // lines after the end are ignored.
  std::unique_ptr<TComponent> read(
      ReadComponent("\r\n  OBJECT P :tprobe\r\n\tcaption='x' ENABLED\t= true END  \r\n\n", nullptr));
  auto* probe = static_cast<TProbe*>(read.get());
  EXPECT_EQ(probe->FCaption, "x");
  EXPECT_TRUE(probe->FEnabled);
}

// Every error raises Exception with the reason and the line, and frees the
// component made so far (TearDown checks that none is left alive).
TEST_F(ComponentTest, ReadErrorsRaiseAndFreeTheHalfMadeComponent) {
  // Every message is this prefix, then the line where the reader stopped, a colon and the reason.
  const std::string prefix = "Error reading form text, line ";
  struct {
    std::string Text;
    std::string Message;
  } const cases[] = {
      {"", "1: \"object\" expected but end of text found"},
      {"thing P: TProbe\nend", "1: \"object\" expected but \"thing\" found"},
      {"object P:\n", "2: Identifier expected but end of text found"},
      {"object P: TNope\nend", "1: Class TNope not found"},
      {"object = TProbe\nend", "1: Identifier expected but \"=\" found"},
      {"object P: TProbe\n  Colour = 'red'\nend", "2: Property Colour does not exist in TProbe"},
      {"object P: TProbe\n  Colour\n  =\n  'red'\nend", "2: Property Colour does not exist in TProbe"},
      {"object P: TProbe\n  Caption = 'a'\n  Enabled = True\n  Width = 5\nend",
       "4: Property Width does not exist in TProbe"},
      {"object P: TProbe\n  Enabled = 'True'\nend", "2: Property Enabled expects True or False"},
      {"object P: TProbe\n  Enabled = Yes\nend", "2: Property Enabled expects True or False"},
      {"object P: TProbe\n  Caption = True\nend", "2: Property Caption expects a string"},
      {"object P: TProbe\n  Caption = 5\nend", "2: Property Caption expects a string"},
      {"object P: TProbe\n  Caption 'a'\nend", "2: \"=\" expected but a string found"},
      {"object P: TProbe\n  Caption = 'abc\nend", "2: Unterminated string"},
      {"object P: TProbe\n  Caption = 'abc", "2: Unterminated string"},
      {"object P: TProbe\n  Caption = #256\nend", "2: Character code out of range 0..255"},
      {"object P: TProbe\n  Caption = #99999999999999999999\nend", "2: Character code out of range 0..255"},
      {"object P: TProbe\n  Caption = 'a'#\nend", "2: Character code expected after \"#\""},
      {"object P: TProbe\n  Caption = 'a' +\n  'b'\nend", "2: Identifier expected but \"+\" found"},
      {"object P: TProbe\n  Caption = 'a'\n", "3: Identifier expected but end of text found"},
      {"object P: TProbe\nend\nobject Q: TProbe\nend", "3: End of text expected but \"object\" found"},
      {"object P: TProbe\n  object Q: TProbe\n  end\nend", "2: \"=\" expected but \"Q\" found"},
      {"object P: TProbe\n  Caption\x01= 'a'\nend", "2: \"=\" expected but character #1 found"},
  };
  // The owner is made anew for each case. After the error the owner's list must be empty and Live
  // must be 1, so the half-made probe was freed and not left in the list.
  for (const auto& c : cases) {
    TProbe owner(nullptr);
    try {
      ReadComponent(c.Text, &owner);
      ADD_FAILURE() << "no error for: " << c.Text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), prefix + c.Message) << c.Text;
    }
    EXPECT_EQ(owner.ComponentCount(), 0) << c.Text;
    EXPECT_EQ(TProbe::Live, 1) << c.Text;  // only the owner
  }
}

// An exception from a property's setter reaches the caller unchanged.
TEST_F(ComponentTest, SetterErrorPropagatesAndFreesTheComponent) {
  // Enabled is assigned before Caption throws, so the probe exists and is half filled when the
  // error arrives. It must still leave the owner's list and be freed.
  TProbe owner(nullptr);
  try {
    ReadComponent("object P: TProbe\n  Enabled = True\n  Caption = 'refuse'\nend\n", &owner);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Caption refused");
  }
  EXPECT_EQ(owner.ComponentCount(), 0);
  EXPECT_EQ(TProbe::Live, 1);
}

// resize pads a valid text with blanks to exactly MaxFormText bytes. Trailing blanks are
// tolerated, so only the length decides whether one byte more is refused.
TEST_F(ComponentTest, ReadRefusesOverlongText) {
  std::string text = "object P: TProbe\nend\n";
  text.resize(MaxFormText, ' ');
  // delete frees the ownerless result.
  delete ReadComponent(text, nullptr);  // at the limit: accepted
  text += ' ';
  EXPECT_THROW(ReadComponent(text, nullptr), Exception);
}

// -- Registry and palette ------------------------------------------------------

TComponent* CreateOther(TComponent* AOwner) { return new TProbe(AOwner); }

// Lookup ignores letter case, and an unknown or empty name gives nullptr.
TEST_F(ComponentTest, RegistryFindsClassesByNameInAnyCase) {
  ASSERT_NE(FindClass("TProbe"), nullptr);
  EXPECT_EQ(FindClass("tprobe"), FindClass("TProbe"));
  EXPECT_EQ(FindClass("TProbeX"), nullptr);
  EXPECT_EQ(FindClass(""), nullptr);

  // A different creator under a name equal in any case is refused, and the first entry keeps
  // TProbe::Create.
  RegisterClass(ProbeClass);  // again, same class: nothing changes
  EXPECT_THROW(RegisterClass({"TPROBE", &CreateOther}), Exception);
  EXPECT_EQ(FindClass("TProbe")->Create, &TProbe::Create);
  // A name that is not an identifier and a null creator are both refused.
  EXPECT_THROW(RegisterClass({"Not a name", &CreateOther}), Exception);
  EXPECT_THROW(RegisterClass({"TNull", nullptr}), Exception);

  // The registry keeps its own copy of the name.
  {
    // Overwriting the buffer after registration must not change the registered name, which shows
    // the registry stores its own copy.
    std::string name = "TTemporary";
    RegisterClass({name.c_str(), &CreateOther});
    name.assign(name.size(), '?');
  }
  ASSERT_NE(FindClass("TTemporary"), nullptr);
  EXPECT_STREQ(FindClass("TTemporary")->Name, "TTemporary");

  // With the registry emptied, reading a TProbe form raises.
  UnregisterClasses();
  EXPECT_EQ(FindClass("TProbe"), nullptr);
  EXPECT_THROW(ReadComponent("object P: TProbe\nend", nullptr), Exception);
}

TEST_F(ComponentTest, PaletteKeepsPagesAndClassesInRegistrationOrder) {
  // The test starts from an empty registry, so only its own classes count.
  UnregisterClasses();
  const TComponentClass other = {"TOther", &CreateOther};
  RegisterComponents("Quill", {&ProbeClass});
  RegisterComponents("Extra", {&other});
  // Pages are listed in order of first use. ProbeClass is not listed twice on "Quill", so that
  // page holds TProbe then TOther.
  RegisterComponents("Quill", {&other, &ProbeClass});  // ProbeClass is already there

  EXPECT_EQ(PalettePages(), (std::vector<std::string>{"Quill", "Extra"}));
  std::vector<const TComponentClass*> quill = PaletteClasses("Quill");
  ASSERT_EQ(quill.size(), 2u);
  EXPECT_STREQ(quill[0]->Name, "TProbe");
  EXPECT_STREQ(quill[1]->Name, "TOther");
  // RegisterComponents also registers each class for FindClass.
  EXPECT_EQ(quill[0], FindClass("TProbe"));  // registered as well
  EXPECT_EQ(PaletteClasses("Extra").size(), 1u);
  EXPECT_TRUE(PaletteClasses("quill").empty());  // page names are exact

  // A refused class leaves the palette as it was.
  const TComponentClass clash = {"TProbe", &CreateOther};
  // A class named like TProbe with another creator is refused, and the page "New" is not created.
  EXPECT_THROW(RegisterComponents("New", {&clash}), Exception);
  EXPECT_EQ(PalettePages().size(), 2u);

  // UnregisterClasses empties the palette as well as the registry.
  UnregisterClasses();
  EXPECT_TRUE(PalettePages().empty());
  EXPECT_TRUE(PaletteClasses("Quill").empty());
}

}  // namespace
}  // namespace quill
