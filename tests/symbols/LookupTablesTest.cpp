// Lookup tables: index errors, the order after Insert and Move, name lookups
// without regard to ASCII case, and which operations free their entries. Both
// table classes must behave the same, so every test runs over each, and over
// a table whose index has grown from a short list into a hash index.
#include "symbols/LookupTables.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quill/Exceptions.h"

namespace quill {
namespace {

// An entry that records its destruction, to tell freeing from unlinking.
class TCountedItem : public TLookupItem {
public:
  explicit TCountedItem(const std::string& AName) : TLookupItem(AName) { ++Live; }
  ~TCountedItem() override {
    --Live;
    Freed.push_back(Name);
  }

  static inline int Live = 0;                    // entries not yet freed
  static inline std::vector<std::string> Freed;  // names, in order of freeing
};

// A table holding A, B, C, shown as "ABC".
template <class TTable>
class LookupTablesTest : public ::testing::Test {
protected:
  void SetUp() override {
    TCountedItem::Live = 0;
    TCountedItem::Freed.clear();
    for (const char* name : {"A", "B", "C"}) FTable.Add(new TCountedItem(name));
  }

  std::string Order() const {
    std::string order;
    for (int i = 0; i < FTable.Count(); ++i) order += FTable.Get(i)->Name;
    return order;
  }

  TTable FTable;
};

// A table that has once held many entries: a small table scans a short list
// of its names, a larger one builds a hash index and keeps it. Every test
// runs over both.
class TGrownTable : public TLookupTable {
public:
  TGrownTable() {
    for (int i = 0; i < 100; ++i) Add(new TLookupItem("Filler"));
    FreeItems();
  }
};

using TableTypes = ::testing::Types<TLookupTable, TLookupTable2, TGrownTable>;
TYPED_TEST_SUITE(LookupTablesTest, TableTypes);

// A refused index raises EListError naming that index and changes nothing.
TYPED_TEST(LookupTablesTest, IndexErrorsNameTheIndexAndChangeNothing) {
  TCountedItem extra("X");
  struct {
    const char* What;
    std::function<void(TypeParam&)> Call;
    bool OnEmptyTable;
    const char* Message;
  } const cases[] = {
      {"Get(-1)", [](TypeParam& T) { T.Get(-1); }, false, "List index out of bounds (-1)"},
      {"Get(Count)", [](TypeParam& T) { T.Get(3); }, false, "List index out of bounds (3)"},
      {"Delete(Count)", [](TypeParam& T) { T.Delete(3); }, false, "List index out of bounds (3)"},
      {"Insert(Count+1)", [&](TypeParam& T) { T.Insert(4, &extra); }, false, "List index out of bounds (4)"},
      {"Insert(-1)", [&](TypeParam& T) { T.Insert(-1, &extra); }, false, "List index out of bounds (-1)"},
      {"Move to a missing index", [](TypeParam& T) { T.Move(0, 5); }, false, "List index out of bounds (5)"},
      {"Move from a missing index", [](TypeParam& T) { T.Move(7, 1); }, false, "List index out of bounds (7)"},
      {"First on empty", [](TypeParam& T) { T.First(); }, true, "List index out of bounds (0)"},
      {"Last on empty", [](TypeParam& T) { T.Last(); }, true, "List index out of bounds (-1)"},
  };
  for (const auto& c : cases) {
    TypeParam empty;
    TypeParam& table = c.OnEmptyTable ? empty : this->FTable;
    try {
      c.Call(table);
      ADD_FAILURE() << c.What << " did not raise";
    } catch (const EListError& e) {
      EXPECT_STREQ(e.what(), c.Message) << c.What;
    }
    EXPECT_EQ(this->Order(), "ABC") << c.What;
    EXPECT_EQ(empty.Count(), 0) << c.What;
  }
  EXPECT_EQ(TCountedItem::Live, 4);  // nothing freed on the way
}

TYPED_TEST(LookupTablesTest, FirstLastAndInsertAtTheEnd) {
  EXPECT_EQ(this->FTable.First()->Name, "A");
  EXPECT_EQ(this->FTable.Last()->Name, "C");
  this->FTable.Insert(this->FTable.Count(), new TCountedItem("D"));
  this->FTable.Insert(0, new TCountedItem("Z"));
  this->FTable.Insert(2, new TCountedItem("M"));
  EXPECT_EQ(this->Order(), "ZAMBCD");
}

TYPED_TEST(LookupTablesTest, MovePutsTheEntryAtTheNewIndex) {
  struct {
    int Cur, New;
    const char* Order;
  } const cases[] = {
      {0, 2, "BCA"}, {2, 0, "CAB"}, {1, 2, "ACB"},
      {9, 9, "ABC"},  // the same index does nothing, even outside the table
  };
  for (const auto& c : cases) {
    TypeParam table;
    for (int i = 0; i < 3; ++i) table.Add(this->FTable.Get(i));
    table.Move(c.Cur, c.New);
    std::string order;
    for (int i = 0; i < table.Count(); ++i) order += table.Get(i)->Name;
    EXPECT_EQ(order, c.Order) << "Move(" << c.Cur << ", " << c.New << ")";
    table.Clear();  // the entries belong to the fixture's table
  }
}

TYPED_TEST(LookupTablesTest, AddReturnsTheNewIndex) {
  TypeParam table;
  EXPECT_EQ(table.Add(new TCountedItem("P")), 0);
  EXPECT_EQ(table.Add(new TCountedItem("Q")), 1);
  EXPECT_EQ(table.Add(new TCountedItem("R")), 2);
  EXPECT_EQ(table.Count(), 3);
}

// FindItem sees every entry; LookupItem, which resolves formula names, passes
// over inactive ones. Both fold ASCII letters only.
TYPED_TEST(LookupTablesTest, NameLookups) {
  TypeParam table;
  auto* sin = new TCountedItem("SIN");
  auto* upperUmlaut = new TCountedItem("\xC4" "X");  // Latin-1 capital A with diaeresis
  auto* first = new TCountedItem("Dup");
  auto* second = new TCountedItem("DUP");
  for (TCountedItem* item : {sin, upperUmlaut, first, second}) table.Add(item);

  struct {
    const char* Name;
    TLookupItem* Expected;
  } const cases[] = {
      {"sin", sin},       {"SiN", sin},     {"SIN", sin},     {"SI", nullptr},  {"SINE", nullptr},
      {"\xC4x", upperUmlaut}, {"\xE4X", nullptr},  // bytes above 127 compare exactly
      {"dup", first},     // the lowest index wins
      {"", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.FindItem(c.Name), c.Expected) << c.Name;
    EXPECT_EQ(table.LookupItem(c.Name), c.Expected) << c.Name;
  }

  sin->Active = false;
  first->Active = false;
  EXPECT_EQ(table.FindItem("sin"), sin);
  EXPECT_EQ(table.LookupItem("sin"), nullptr);
  EXPECT_EQ(table.FindItem("dup"), first);
  EXPECT_EQ(table.LookupItem("dup"), second);  // the next active match
  EXPECT_EQ(table.FreeItem("SIN"), 0);         // inactive entries can still be freed
}

// The names are found through an index beside the list: whatever changes the
// list, a name operation still finds the match of lowest index, and an entry
// that left the table is never found nor read again.
TYPED_TEST(LookupTablesTest, NameLookupsFollowEveryChangeOfTheList) {
  TypeParam& table = this->FTable;  // A, B, C
  auto* first = new TCountedItem("Dup");
  auto* second = new TCountedItem("DUP");
  table.Add(first);
  table.Insert(1, second);  // A, DUP, B, C, Dup
  EXPECT_EQ(table.FindItem("dup"), second);
  table.Move(1, 4);  // A, B, C, Dup, DUP
  EXPECT_EQ(table.FindItem("dup"), first);
  EXPECT_EQ(table.LookupItem("dup"), first);
  table.Move(4, 0);  // DUP, A, B, C, Dup
  EXPECT_EQ(table.LookupItem("dup"), second);
  EXPECT_EQ(table.Remove(second), 0);
  EXPECT_EQ(table.FindItem("dup"), first);
  EXPECT_EQ(table.DeleteItem("DUP"), 3);
  EXPECT_EQ(table.FindItem("dup"), nullptr);

  // One entry held twice is found until both references are gone.
  table.Add(first);
  table.Insert(0, first);
  table.Delete(0);
  EXPECT_EQ(table.FindItem("dup"), first);
  table.Delete(table.IndexOf(first));
  EXPECT_EQ(table.FindItem("dup"), nullptr);

  // A caller may free an entry before it deletes the reference, as FreeItem
  // once did: the table does not read the entry on the way out.
  delete table.Get(0);
  table.Delete(0);
  EXPECT_EQ(this->Order(), "BC");
  EXPECT_EQ(table.FindItem("a"), nullptr);
  EXPECT_EQ(table.FindItem("c"), table.Get(1));

  // A null reference names nothing.
  table.Add(nullptr);
  EXPECT_EQ(table.FindItem(""), nullptr);
  table.Delete(2);

  // An entry renamed while held is not found by its old name; out of the
  // table and back, it is found by its new one.
  TLookupItem* b = table.Get(0);
  b->Name = "Renamed";
  EXPECT_EQ(table.FindItem("b"), nullptr);
  table.Delete(0);
  table.Insert(0, b);
  EXPECT_EQ(table.FindItem("RENAMED"), b);

  TLookupItem* c = table.Get(1);
  table.Clear();
  EXPECT_EQ(table.FindItem("renamed"), nullptr);
  EXPECT_EQ(table.FindItem("c"), nullptr);
  for (TLookupItem* entry : {static_cast<TLookupItem*>(first), static_cast<TLookupItem*>(second), b, c}) delete entry;
  EXPECT_EQ(TCountedItem::Live, 0);
}

TYPED_TEST(LookupTablesTest, IndexOfGoesByIdentity) {
  TCountedItem twin("B");
  EXPECT_EQ(this->FTable.IndexOf(this->FTable.Get(1)), 1);
  EXPECT_EQ(this->FTable.IndexOf(&twin), -1);
  EXPECT_EQ(this->FTable.Remove(&twin), -1);
  EXPECT_EQ(this->Order(), "ABC");
}

// FreeItem frees the first entry of that name and returns the index it had;
// the later entries move down. A missing name changes nothing.
TYPED_TEST(LookupTablesTest, FreeItemFreesAndReturnsTheFormerIndex) {
  EXPECT_EQ(this->FTable.FreeItem("missing"), -1);
  EXPECT_EQ(this->Order(), "ABC");
  EXPECT_EQ(TCountedItem::Live, 3);

  EXPECT_EQ(this->FTable.FreeItem("b"), 1);
  EXPECT_EQ(this->Order(), "AC");
  EXPECT_EQ(TCountedItem::Freed, std::vector<std::string>{"B"});
  EXPECT_EQ(this->FTable.FreeItem("B"), -1);
}

// Clear, Delete, Remove and DeleteItem only unlink: the entries outlive the
// table and are freed by whoever unlinked them.
TYPED_TEST(LookupTablesTest, UnlinkingLeavesTheEntriesAlive) {
  struct {
    const char* What;
    std::function<void(TypeParam&)> Unlink;
    const char* Left;
  } const cases[] = {
      {"Clear", [](TypeParam& T) { T.Clear(); }, ""},
      {"Delete", [](TypeParam& T) { T.Delete(0); }, "BC"},
      {"Remove", [](TypeParam& T) { EXPECT_EQ(T.Remove(T.Get(1)), 1); }, "AC"},
      {"DeleteItem", [](TypeParam& T) { EXPECT_EQ(T.DeleteItem("c"), 2); }, "AB"},
      {"DeleteItem of a missing name", [](TypeParam& T) { EXPECT_EQ(T.DeleteItem("D"), -1); }, "ABC"},
  };
  for (const auto& c : cases) {
    TCountedItem::Live = 0;
    TCountedItem::Freed.clear();
    std::vector<TCountedItem*> unlinked;
    std::string left;
    {
      TypeParam table;
      for (const char* name : {"A", "B", "C"}) table.Add(new TCountedItem(name));
      std::vector<TLookupItem*> entries = {table.Get(0), table.Get(1), table.Get(2)};
      c.Unlink(table);
      for (int i = 0; i < table.Count(); ++i) left += table.Get(i)->Name;
      for (TLookupItem* entry : entries)
        if (table.IndexOf(entry) < 0) unlinked.push_back(static_cast<TCountedItem*>(entry));
    }  // the table frees what it still holds
    EXPECT_EQ(left, c.Left) << c.What;
    EXPECT_EQ(TCountedItem::Live, static_cast<int>(unlinked.size())) << c.What;
    for (TCountedItem* entry : unlinked) delete entry;
    EXPECT_EQ(TCountedItem::Live, 0) << c.What;
  }
}

// The destructor frees every entry in index order.
TYPED_TEST(LookupTablesTest, DestructorFreesInIndexOrder) {
  {
    TypeParam table;
    for (const char* name : {"P", "Q", "R"}) table.Add(new TCountedItem(name));
    TCountedItem::Freed.clear();
  }
  EXPECT_EQ(TCountedItem::Freed, (std::vector<std::string>{"P", "Q", "R"}));
}

}  // namespace
}  // namespace quill
