// The component base: owner-managed lifetime, a name, published properties that
// stream to a small text form and back, and the registry that creates a
// component from its class name when a stored form is loaded.
//
//   object Evaluator1: TQuillEvaluator
//     Formula = 'sin(x)'
//     AutoCompile = True
//   end
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

class TComponent;

// One published property: read and written as text ('x+1') or as a flag.
struct TPublishedProperty {
  enum TKind : unsigned char { pkString, pkBoolean };
  const char* Name;                                     // as stored in the form
  TKind Kind;
  std::function<std::string()> ReadText;                // pkString
  std::function<void(const std::string&)> WriteText;    // pkString
  std::function<bool()> ReadFlag;                       // pkBoolean
  std::function<void(bool)> WriteFlag;                  // pkBoolean
};

// A class that forms can create by name.
struct TComponentClass {
  const char* Name;                               // "TQuillEvaluator"
  TComponent* (*Create)(TComponent* AOwner);      // a new instance, owned by AOwner
};

// Base of components. An owner frees, in its destructor, every component that
// it still owns (last created first); a component freed earlier leaves its
// owner's list. Owned components must therefore live on the heap.
class TComponent {
public:
  explicit TComponent(TComponent* AOwner);
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  virtual ~TComponent();

  TComponent* Owner() const noexcept { return FOwner; }
  int ComponentCount() const noexcept { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int AIndex) const;  // EListError outside 0 .. ComponentCount-1

  const std::string& Name() const noexcept { return FName; }
  // Empty, or an identifier (letters, digits, "_", not starting with a digit):
  // the name is stored in the form text, so other characters could forge it.
  // Raises Exception for any other name.
  void SetName(const std::string& AName);

  virtual const char* ClassName() const noexcept { return "TComponent"; }
  // The published properties in declaration order, the order of streaming.
  virtual std::vector<TPublishedProperty> PublishedProperties() { return {}; }

private:
  TComponent* FOwner;                        // not owned
  std::vector<TComponent*> FComponents;      // owned
  std::string FName;
};

// Writes the component's published properties as a form text, one per line in
// declaration order. A string is quoted, "''" standing for a quote; bytes below
// 32, 127 and above 127 are written as decimal codes outside the quotes
// ('a'#13#10'b', #0), so every 8-bit string comes back exactly. Flags are True
// or False. An unnamed component's first line is "object TClassName".
// Raises Exception when a property lacks its read function.
std::string WriteComponent(TComponent& AComponent);

// Reads a form text: creates the component through the class registry, owned
// by AOwner, names it and assigns the stored properties in their stored order.
// Raises Exception on malformed text, an unknown class or an unknown property;
// the half-made component is freed then. Texts longer than MaxFormText bytes
// are refused.
TComponent* ReadComponent(std::string_view AText, TComponent* AOwner);
inline constexpr std::size_t MaxFormText = std::size_t{16} << 20;

// The class registry and the design palette: plain process-wide containers,
// not synchronised. The registry keeps its own copy of each class (name
// included), so a temporary may be registered; FindClass and PaletteClasses
// return that copy, valid until UnregisterClasses. Registering a name again
// with the same Create does nothing; with another Create it raises Exception.
// Class names are matched without regard to ASCII letter case.
void RegisterClass(const TComponentClass& AClass);
const TComponentClass* FindClass(std::string_view AClassName);  // nullptr if unknown
// Registers each class and puts it on the palette page APage (once per page).
void RegisterComponents(std::string_view APage, std::initializer_list<const TComponentClass*> AClasses);
std::vector<const TComponentClass*> PaletteClasses(std::string_view APage);  // in registration order
std::vector<std::string> PalettePages();  // in the order of their first use
void UnregisterClasses();  // empties registry and palette (for unloading and tests)

}  // namespace quill
