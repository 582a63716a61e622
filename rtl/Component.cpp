// The component base: owner-managed lifetime, the form text writer and reader,
// and the process-wide class registry and palette.
#include "quill/Component.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "quill/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/List.h"

namespace quill {

// -- Lifetime ------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner) FOwner->FComponents.push_back(this);
}

// Frees the owned components, last created first; each one's destructor takes
// it out of FComponents, so the loop always sees the current last one (even if
// a child's destructor frees a sibling). Then leaves the owner's list.
TComponent::~TComponent() {
  while (!FComponents.empty()) delete FComponents.back();
  if (FOwner) {
    std::vector<TComponent*>& siblings = FOwner->FComponents;
    // Search from the end: the owner frees its components from there.
    auto it = std::find(siblings.rbegin(), siblings.rend(), this);
    if (it != siblings.rend()) siblings.erase(std::next(it).base());
  }
}

TComponent* TComponent::Components(int AIndex) const {
  if (AIndex < 0 || AIndex >= ComponentCount()) ListIndexError(AIndex);
  return FComponents[static_cast<std::size_t>(AIndex)];
}

namespace {

bool IsIdentStart(char AChar) noexcept {
  return (AChar >= 'A' && AChar <= 'Z') || (AChar >= 'a' && AChar <= 'z') || AChar == '_';
}

bool IsIdentChar(char AChar) noexcept { return IsIdentStart(AChar) || (AChar >= '0' && AChar <= '9'); }

bool IsIdentifier(std::string_view AText) noexcept {
  if (AText.empty() || !IsIdentStart(AText[0])) return false;
  return std::all_of(AText.begin() + 1, AText.end(), IsIdentChar);
}

}  // namespace

void TComponent::SetName(const std::string& AName) {
  if (!AName.empty() && !IsIdentifier(AName))
    throw Exception(Format("\"%s\" is not a valid component name", {AName}));
  FName = AName;
}

// -- Writing a form text -------------------------------------------------------

namespace {

// 'It''s'#13#10'ok': printable ASCII inside quotes, every other byte as #code.
void AppendQuoted(std::string& AOut, std::string_view AText) {
  if (AText.empty()) {
    AOut += "''";
    return;
  }
  bool inQuotes = false;
  for (char c : AText) {
    auto code = static_cast<unsigned char>(c);
    if (code >= 32 && code < 127) {
      if (!inQuotes) AOut += '\'';
      inQuotes = true;
      if (c == '\'') AOut += '\'';
      AOut += c;
    } else {
      if (inQuotes) AOut += '\'';
      inQuotes = false;
      AOut += '#';
      AOut += std::to_string(code);
    }
  }
  if (inQuotes) AOut += '\'';
}

}  // namespace

std::string WriteComponent(TComponent& AComponent) {
  std::string out = "object ";
  if (!AComponent.Name().empty()) out += AComponent.Name() + ": ";
  out += AComponent.ClassName();
  out += '\n';
  for (const TPublishedProperty& prop : AComponent.PublishedProperties()) {
    out += "  ";
    out += prop.Name;
    out += " = ";
    if (prop.Kind == TPublishedProperty::pkString) {
      if (!prop.ReadText) throw Exception(Format("Property %s cannot be read", {prop.Name}));
      AppendQuoted(out, prop.ReadText());
    } else {
      if (!prop.ReadFlag) throw Exception(Format("Property %s cannot be read", {prop.Name}));
      out += prop.ReadFlag() ? "True" : "False";
    }
    out += '\n';
  }
  out += "end\n";
  return out;
}

// -- Reading a form text -------------------------------------------------------
//
//   form     := "object" [ name ":" ] class { property "=" value } "end"
//   value    := string | "True" | "False"
//   string   := { "'" { char | "''" } "'" | "#" digits }+
//
// A single forward scan with one token of lookahead and no recursion: the work
// and the memory are linear in the text, whatever it holds.

namespace {

enum TFormTokenKind : unsigned char { ftEnd, ftIdent, ftString, ftSymbol };

struct TFormToken {
  TFormTokenKind Kind = ftEnd;
  std::string Text;  // identifier, decoded string, or the symbol character
  int Line = 1;      // where the token starts, for messages
};

class TFormReader {
public:
  explicit TFormReader(std::string_view AText) : FText(AText) { Next(); }

  const TFormToken& Token() const noexcept { return FToken; }

  // Reads the next token into Token().
  void Next() {
    SkipBlanks();
    FToken.Line = FLine;
    FToken.Text.clear();
    if (FPos >= FText.size()) {
      FToken.Kind = ftEnd;
      return;
    }
    char c = FText[FPos];
    if (IsIdentStart(c)) {
      std::size_t start = FPos;
      while (FPos < FText.size() && IsIdentChar(FText[FPos])) ++FPos;
      FToken.Kind = ftIdent;
      FToken.Text.assign(FText.substr(start, FPos - start));
    } else if (c == '\'' || c == '#') {
      FToken.Kind = ftString;
      ReadString();
    } else {
      FToken.Kind = ftSymbol;
      FToken.Text.assign(1, c);
      ++FPos;
    }
  }

  // Raises the reader's error for the current token.
  [[noreturn]] void Fail(std::string_view AWhat) const { FailAt(FToken.Line, AWhat); }
  // Raises the reader's error for a token read before, on line ALine.
  [[noreturn]] void FailAt(int ALine, std::string_view AWhat) const {
    throw Exception(Format("Error reading form text, line %d: %s", {ALine, AWhat}));
  }

  // Requires the identifier AWord (any letter case) and moves past it.
  void ExpectWord(std::string_view AWord) {
    if (FToken.Kind != ftIdent || !AnsiSameText(FToken.Text, AWord))
      Fail(Format("\"%s\" expected but %s found", {AWord, Describe()}));
    Next();
  }

  // Requires an identifier, returns it and moves past it.
  std::string ExpectIdent() {
    if (FToken.Kind != ftIdent) Fail(Format("Identifier expected but %s found", {Describe()}));
    std::string ident = std::move(FToken.Text);
    Next();
    return ident;
  }

  // Requires the one-character symbol ASymbol and moves past it.
  void ExpectSymbol(char ASymbol) {
    if (FToken.Kind != ftSymbol || FToken.Text[0] != ASymbol)
      Fail(Format("\"%s\" expected but %s found", {std::string(1, ASymbol), Describe()}));
    Next();
  }

  bool IsSymbol(char ASymbol) const noexcept { return FToken.Kind == ftSymbol && FToken.Text[0] == ASymbol; }

  // The current token as a message names it.
  std::string Describe() const {
    switch (FToken.Kind) {
      case ftEnd: return "end of text";
      case ftString: return "a string";
      case ftIdent: return "\"" + FToken.Text + "\"";
      case ftSymbol: break;
    }
    auto code = static_cast<unsigned char>(FToken.Text[0]);
    if (code > 32 && code < 127) return "\"" + FToken.Text + "\"";
    return Format("character #%d", {static_cast<int>(code)});
  }

private:
  void SkipBlanks() noexcept {
    while (FPos < FText.size()) {
      char c = FText[FPos];
      if (c == '\n') ++FLine;
      else if (c != ' ' && c != '\t' && c != '\r') return;
      ++FPos;
    }
  }

  // Decodes quoted runs and #codes that follow each other without a blank.
  void ReadString() {
    while (FPos < FText.size()) {
      char c = FText[FPos];
      if (c == '\'') {
        ++FPos;
        for (;;) {
          if (FPos >= FText.size() || FText[FPos] == '\n' || FText[FPos] == '\r') Fail("Unterminated string");
          char q = FText[FPos++];
          if (q == '\'') {
            if (FPos < FText.size() && FText[FPos] == '\'') {
              FToken.Text += '\'';
              ++FPos;
              continue;
            }
            break;
          }
          FToken.Text += q;
        }
      } else if (c == '#') {
        ++FPos;
        if (FPos >= FText.size() || FText[FPos] < '0' || FText[FPos] > '9') Fail("Character code expected after \"#\"");
        int code = 0;
        // The value is checked digit by digit, so a long run cannot overflow.
        while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9') {
          code = code * 10 + (FText[FPos++] - '0');
          if (code > 255) Fail("Character code out of range 0..255");
        }
        FToken.Text += static_cast<char>(code);
      } else {
        return;
      }
    }
  }

  std::string_view FText;
  std::size_t FPos = 0;
  int FLine = 1;
  TFormToken FToken;
};

// Reads "name = value" at the reader's token and assigns the value.
void ReadProperty(TFormReader& AReader, TComponent& AComponent, std::vector<TPublishedProperty>& AProps) {
  int line = AReader.Token().Line;
  std::string name = AReader.ExpectIdent();
  AReader.ExpectSymbol('=');
  auto prop = std::find_if(AProps.begin(), AProps.end(),
                           [&](const TPublishedProperty& AProp) { return AnsiSameText(AProp.Name, name); });
  if (prop == AProps.end())
    AReader.FailAt(line, Format("Property %s does not exist in %s", {name, AComponent.ClassName()}));
  const TFormToken& value = AReader.Token();
  if (prop->Kind == TPublishedProperty::pkString) {
    if (value.Kind != ftString) AReader.Fail(Format("Property %s expects a string", {prop->Name}));
    if (!prop->WriteText) AReader.Fail(Format("Property %s cannot be written", {prop->Name}));
    std::string text = value.Text;
    AReader.Next();
    prop->WriteText(text);
  } else {
    bool flag = false;
    if (value.Kind == ftIdent && AnsiSameText(value.Text, "True")) flag = true;
    else if (!(value.Kind == ftIdent && AnsiSameText(value.Text, "False")))
      AReader.Fail(Format("Property %s expects True or False", {prop->Name}));
    if (!prop->WriteFlag) AReader.Fail(Format("Property %s cannot be written", {prop->Name}));
    AReader.Next();
    prop->WriteFlag(flag);
  }
}

}  // namespace

TComponent* ReadComponent(std::string_view AText, TComponent* AOwner) {
  if (AText.size() > MaxFormText)
    throw Exception(Format("Form text too long (%s bytes, at most %s)", {AText.size(), MaxFormText}));
  TFormReader reader(AText);
  reader.ExpectWord("object");
  int classLine = reader.Token().Line;
  std::string name = reader.ExpectIdent();
  std::string className = name;
  if (reader.IsSymbol(':')) {
    reader.Next();
    classLine = reader.Token().Line;
    className = reader.ExpectIdent();
  } else {
    name.clear();  // "object TClassName": an unnamed component
  }
  const TComponentClass* cls = FindClass(className);
  if (!cls) reader.FailAt(classLine, Format("Class %s not found", {className}));

  // Owned by AOwner's list as soon as it exists; the unique_ptr frees it (and
  // so takes it out of that list again) if anything below raises.
  std::unique_ptr<TComponent> component(cls->Create(AOwner));
  if (!component) throw Exception(Format("Class %s could not be created", {className}));
  component->SetName(name);
  std::vector<TPublishedProperty> props = component->PublishedProperties();
  while (!(reader.Token().Kind == ftIdent && AnsiSameText(reader.Token().Text, "end")))
    ReadProperty(reader, *component, props);
  reader.Next();
  if (reader.Token().Kind != ftEnd) reader.Fail(Format("End of text expected but %s found", {reader.Describe()}));
  return component.release();
}

// -- Class registry and palette ------------------------------------------------

namespace {

// A registered class with its own copy of the name; lives in a deque, which
// never moves its elements, so Class.Name stays valid.
struct TRegisteredClass {
  std::string Name;
  TComponentClass Class{};
};

struct TPalettePage {
  std::string Name;
  std::vector<const TComponentClass*> Classes;  // registry entries, in order
};

struct TRegistry {
  std::deque<TRegisteredClass> Classes;
  std::vector<TPalettePage> Pages;
};

// Built on first use, so registration from another unit's static
// initialisation finds it ready.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

TRegisteredClass* FindEntry(std::string_view AClassName) {
  for (TRegisteredClass& entry : Registry().Classes)
    if (AnsiSameText(entry.Name, AClassName)) return &entry;
  return nullptr;
}

// Registers AClass unless it is there already; returns the registry's copy.
const TComponentClass* AddClass(const TComponentClass& AClass) {
  if (!AClass.Name || !IsIdentifier(AClass.Name) || !AClass.Create)
    throw Exception("A component class needs an identifier as its name and a Create function");
  if (TRegisteredClass* known = FindEntry(AClass.Name)) {
    if (known->Class.Create != AClass.Create)
      throw Exception(Format("A class named %s is already registered", {AClass.Name}));
    return &known->Class;
  }
  TRegisteredClass& entry = Registry().Classes.emplace_back();
  entry.Name = AClass.Name;
  entry.Class.Name = entry.Name.c_str();
  entry.Class.Create = AClass.Create;
  return &entry.Class;
}

}  // namespace

void RegisterClass(const TComponentClass& AClass) { AddClass(AClass); }

const TComponentClass* FindClass(std::string_view AClassName) {
  TRegisteredClass* entry = FindEntry(AClassName);
  return entry ? &entry->Class : nullptr;
}

void RegisterComponents(std::string_view APage, std::initializer_list<const TComponentClass*> AClasses) {
  // Every class is registered before the page is touched, so a refused class
  // leaves no half-filled page behind.
  std::vector<const TComponentClass*> entries;
  for (const TComponentClass* cls : AClasses) {
    if (!cls) throw Exception("RegisterComponents was given no class");
    entries.push_back(AddClass(*cls));
  }
  std::vector<TPalettePage>& pages = Registry().Pages;
  auto page = std::find_if(pages.begin(), pages.end(), [&](const TPalettePage& APalettePage) {
    return APalettePage.Name == APage;
  });
  if (page == pages.end()) page = pages.insert(pages.end(), TPalettePage{std::string(APage), {}});
  for (const TComponentClass* entry : entries)
    if (std::find(page->Classes.begin(), page->Classes.end(), entry) == page->Classes.end())
      page->Classes.push_back(entry);
}

std::vector<const TComponentClass*> PaletteClasses(std::string_view APage) {
  for (const TPalettePage& page : Registry().Pages)
    if (page.Name == APage) return page.Classes;
  return {};
}

std::vector<std::string> PalettePages() {
  std::vector<std::string> names;
  for (const TPalettePage& page : Registry().Pages) names.push_back(page.Name);
  return names;
}

void UnregisterClasses() {
  Registry().Pages.clear();
  Registry().Classes.clear();
}

}  // namespace quill
