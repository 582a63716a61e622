// Lookup entries: the parameter limit of built-ins, the fields a new entry
// starts with, and the Address field that stays put while its table changes.
#include "symbols/LookupItems.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quill/Messages.h"
#include "quill/Exceptions.h"
#include "symbols/LookupTables.h"
#include "symbols/Builtins.h"

namespace quill {
namespace {

// The message texts are assigned by the evaluator's unit, which a program that
// uses only the symbol tables does not link by itself: start it as a host's
// package load does.
class TUnitScope {
public:
  TUnitScope() { QuillEvaluatorInitialization(); }
  ~TUnitScope() { QuillEvaluatorFinalization(); }
};

// Built-ins take at most five arguments; host entries take up to 255.
TEST(LookupItemsTest, OnlyBuiltinsLimitTheirParameters) {
  TUnitScope unit;
  struct {
    int ParamCount;
    bool BuiltinAccepted;
  } const cases[] = {{0, true}, {5, true}, {6, false}, {255, false}};
  for (const auto& c : cases) {
    const auto count = static_cast<std::uint8_t>(c.ParamCount);
    if (c.BuiltinAccepted) {
      TIntFunction builtin("F", fnSin, count);
      EXPECT_EQ(builtin.ParamCount, count);
      EXPECT_EQ(builtin.Code, fnSin);
    } else {
      try {
        TIntFunction builtin("F", fnSin, count);
        ADD_FAILURE() << c.ParamCount << " parameters accepted";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Too many parameters. ParamCount must be 5 or less") << c.ParamCount;
        EXPECT_STREQ(e.ClassName(), "Exception");
      }
    }
    double cell = 0.0;
    TExtPointer host("F", &cell, count);
    EXPECT_EQ(host.ParamCount, count);
    EXPECT_EQ(host.Address, &cell);
  }
}

// Every kind starts active and keeps the name exactly as given, whatever its
// case; neither the name nor the address is checked.
TEST(LookupItemsTest, NewEntriesAreActiveAndKeepTheirName) {
  TLookupItem item("mixedCase");
  TAbstractFunction function("Sum2", 2);
  TIntFunction builtin("sIn", fnSin, 1);
  TExtPointer host("", nullptr, 0);
  const TLookupItem* entries[] = {&item, &function, &builtin, &host};
  const char* names[] = {"mixedCase", "Sum2", "sIn", ""};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(entries[i]->Active) << names[i];
    EXPECT_EQ(entries[i]->Name, names[i]);
  }
  EXPECT_EQ(host.Address, nullptr);
}

// Generated code calls a host function through its entry's Address field, so
// that field must not move while entries around it come and go.
TEST(LookupItemsTest, AddressFieldStaysPutWhileTheTableChanges) {
  TLookupTable table;
  auto* watched = new TExtPointer("WATCHED", reinterpret_cast<void*>(0x1234), 2);
  table.Add(watched);
  void* const* field = &watched->Address;

  for (int i = 0; i < 500; ++i) table.Insert(0, new TExtPointer("BEFORE" + std::to_string(i), nullptr, 0));
  for (int i = 0; i < 500; ++i) table.Add(new TExtPointer("AFTER" + std::to_string(i), nullptr, 0));
  table.Move(table.IndexOf(watched), 0);
  for (int i = 0; i < 500; i += 2) EXPECT_GE(table.FreeItem("BEFORE" + std::to_string(i)), 0);
  for (int i = 0; i < 500; i += 3) EXPECT_GE(table.FreeItem("AFTER" + std::to_string(i)), 0);

  auto* found = static_cast<TExtPointer*>(table.FindItem("watched"));
  ASSERT_EQ(found, watched);
  EXPECT_EQ(&found->Address, field);
  EXPECT_EQ(*field, reinterpret_cast<void*>(0x1234));
}

}  // namespace
}  // namespace quill
