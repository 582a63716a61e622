// TList: index errors with the offending index, and the order after Insert,
// Move, Delete and Remove.
#include "rtl/List.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quill {
namespace {

struct TItem {
  char Tag;
};

// A list holding A, B, C (distinct objects), shown as "ABC".
class ListTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (TItem& item : FItems) FList.Add(&item);
  }

  std::string Order() const {
    std::string order;
    for (int i = 0; i < FList.Count(); ++i) order += FList[i]->Tag;
    return order;
  }

  TItem FItems[3] = {{'A'}, {'B'}, {'C'}};
  TList<TItem> FList;
};

// Every failing call raises EListError naming the index that was refused, and
// leaves the list as it was.
TEST_F(ListTest, IndexErrorsNameTheIndexAndChangeNothing) {
  TItem extra{'X'};
  struct {
    const char* What;
    std::function<void(TList<TItem>&)> Call;
    bool OnEmptyList;
    const char* Message;
  } const cases[] = {
      {"Get(-1)", [](TList<TItem>& L) { L.Get(-1); }, false, "List index out of bounds (-1)"},
      {"Get(Count)", [](TList<TItem>& L) { L.Get(3); }, false, "List index out of bounds (3)"},
      {"operator[]", [](TList<TItem>& L) { L[7]; }, false, "List index out of bounds (7)"},
      {"Delete(Count)", [](TList<TItem>& L) { L.Delete(3); }, false, "List index out of bounds (3)"},
      {"Delete(-2)", [](TList<TItem>& L) { L.Delete(-2); }, false, "List index out of bounds (-2)"},
      {"Insert(Count+1)", [&](TList<TItem>& L) { L.Insert(4, &extra); }, false, "List index out of bounds (4)"},
      {"Insert(-1)", [&](TList<TItem>& L) { L.Insert(-1, &extra); }, false, "List index out of bounds (-1)"},
      {"Move to a missing index", [](TList<TItem>& L) { L.Move(0, 5); }, false, "List index out of bounds (5)"},
      {"Move from a missing index", [](TList<TItem>& L) { L.Move(7, 1); }, false, "List index out of bounds (7)"},
      {"Move(-1, 0)", [](TList<TItem>& L) { L.Move(-1, 0); }, false, "List index out of bounds (-1)"},
      {"First on empty", [](TList<TItem>& L) { L.First(); }, true, "List index out of bounds (0)"},
      {"Last on empty", [](TList<TItem>& L) { L.Last(); }, true, "List index out of bounds (-1)"},
      {"Get(0) on empty", [](TList<TItem>& L) { L.Get(0); }, true, "List index out of bounds (0)"},
  };
  for (const auto& c : cases) {
    TList<TItem> empty;
    TList<TItem>& list = c.OnEmptyList ? empty : FList;
    try {
      c.Call(list);
      ADD_FAILURE() << c.What << " did not raise";
    } catch (const EListError& e) {
      EXPECT_STREQ(e.what(), c.Message) << c.What;
      EXPECT_STREQ(e.ClassName(), "EListError");
    }
    EXPECT_EQ(Order(), "ABC") << c.What;
    EXPECT_EQ(empty.Count(), 0) << c.What;
  }
}

TEST_F(ListTest, MovePutsTheItemAtTheNewIndex) {
  struct {
    int Cur, New;
    const char* Order;
  } const cases[] = {
      {0, 2, "BCA"}, {2, 0, "CAB"}, {0, 1, "BAC"}, {1, 2, "ACB"}, {1, 1, "ABC"},
      {5, 5, "ABC"},  // same index: nothing to do, even outside the list
      {-1, -1, "ABC"},
  };
  for (const auto& c : cases) {
    TList<TItem> list;
    for (TItem& item : FItems) list.Add(&item);
    list.Move(c.Cur, c.New);
    std::string order;
    for (int i = 0; i < list.Count(); ++i) order += list[i]->Tag;
    EXPECT_EQ(order, c.Order) << "Move(" << c.Cur << ", " << c.New << ")";
  }
}

TEST_F(ListTest, InsertAtCountAppendsAndAtZeroPrepends) {
  TItem x{'X'}, y{'Y'};
  FList.Insert(FList.Count(), &x);
  FList.Insert(0, &y);
  EXPECT_EQ(Order(), "YABCX");
  EXPECT_EQ(FList.First(), &y);
  EXPECT_EQ(FList.Last(), &x);
}

TEST_F(ListTest, DeleteAndRemoveUnlinkWithoutFreeing) {
  FList.Delete(1);
  EXPECT_EQ(Order(), "AC");
  EXPECT_EQ(FList.Remove(&FItems[2]), 1);
  EXPECT_EQ(Order(), "A");
  EXPECT_EQ(FList.Remove(&FItems[1]), -1);  // no longer present
  EXPECT_EQ(Order(), "A");
  FList.Clear();
  EXPECT_EQ(FList.Count(), 0);
  EXPECT_EQ(FItems[0].Tag, 'A');  // the items themselves are untouched
}

// IndexOf and Remove look for the very reference, not an equal value, and
// Remove takes the first occurrence only.
TEST_F(ListTest, IndexOfAndRemoveMatchByIdentity) {
  TItem twinOfB{'B'};
  EXPECT_EQ(FList.IndexOf(&twinOfB), -1);
  EXPECT_EQ(FList.IndexOf(&FItems[1]), 1);
  FList.Add(&FItems[0]);  // A appears twice: "ABCA"
  EXPECT_EQ(FList.IndexOf(&FItems[0]), 0);
  EXPECT_EQ(FList.Remove(&FItems[0]), 0);
  EXPECT_EQ(Order(), "BCA");
  EXPECT_EQ(FList.IndexOf(nullptr), -1);
}

// Room made ahead changes neither the references nor their order, is kept by
// Clear, and a smaller request never shrinks it.
TEST_F(ListTest, CapacityGrowsOnRequestOnly) {
  FList.SetCapacity(1000);
  EXPECT_GE(FList.Capacity(), 1000);
  EXPECT_EQ(Order(), "ABC");
  FList.SetCapacity(2);
  EXPECT_GE(FList.Capacity(), 1000);
  EXPECT_EQ(Order(), "ABC");
  FList.Clear();
  EXPECT_GE(FList.Capacity(), 1000);
  FList.SetCapacity(-1);  // nothing to do
  EXPECT_EQ(FList.Count(), 0);
}

}  // namespace
}  // namespace quill
