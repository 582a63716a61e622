// The command list's own storage: items appended by the parser live in blocks
// that the list keeps and reuses, beside items that a host made with new.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Commands.h"
#include "support/EvaluatorInternals.h"

namespace quill {
namespace {

using namespace quill::testing;

// Many blocks' worth of appended items, with items made by new among them: no
// item moves while the list grows, and each keeps its fields. FreeAll deletes
// the items made by new (the sanitized build's leak checker watches) and the
// next fill reuses the blocks without mixing old items into the new list.
TEST(CommandListStorage, AppendedItemsStayPutBesideItemsMadeWithNew) {
  TCommandList list;
  for (int round = 0; round < 3; ++round) {
    const int count = round == 1 ? 700 : 50000;  // a shorter fill between two long ones
    std::vector<const TStackItem*> items;
    for (int i = 0; i < count; ++i) {
      if (i % 997 == 0)
        list.Add(new TStackItem(siVariable, 0.0, otNone, i, 0));
      else
        list.Append(siConst, i + 0.5, otNone, 0, 0);
      items.push_back(list.Last());
    }
    ASSERT_EQ(list.Count(), count);
    for (int i = 0; i < count; ++i) {
      const TStackItem& item = *list.GetUnchecked(i);
      ASSERT_EQ(&item, items[static_cast<std::size_t>(i)]) << "item " << i << " moved";
      const TCommand expected = i % 997 == 0 ? TCommand{siVariable, 0.0, otNone, i} : Const(i + 0.5);
      ASSERT_EQ((TCommand{item.ItemType, item.Value, item.OpType, item.Operand, item.ParamCount}), expected)
          << "round " << round << ", item " << i;
    }
    list.Delete(1);  // an appended item only unlinked: FreeAll recycles it all the same
    list.FreeAll();
    EXPECT_EQ(list.Count(), 0);
  }
}

// The parser's list after formulas of different lengths in turn: each holds
// exactly its own program.
TEST(CommandListStorage, RecompilesReuseTheStorage) {
  TQuillEvaluator evaluator;
  std::string longFormula = "1";
  for (int i = 2; i <= 3000; ++i) longFormula.append(1, '+').append(std::to_string(i));
  struct {
    std::string Formula;
    std::vector<TCommand> Head;  // the first entries
    int Count;
    double Value;
  } const cases[] = {
      {longFormula, {Const(1), Const(2), Op(otAdd), Const(3), Op(otAdd)}, 5999, 3000.0 * 3001 / 2},
      {"2*x", {Const(2), Var(&_x), Op(otMul)}, 3, 1.0},
      {longFormula, {Const(1), Const(2), Op(otAdd)}, 5999, 3000.0 * 3001 / 2},
  };
  for (const auto& c : cases) {
    evaluator.SetFormula(c.Formula);
    evaluator.Compile();
    const std::vector<TCommand> entries = Entries(evaluator.Commands());
    ASSERT_EQ(static_cast<int>(entries.size()), c.Count) << c.Formula.substr(0, 20);
    EXPECT_EQ(std::vector<TCommand>(entries.begin(), entries.begin() + static_cast<long>(c.Head.size())), c.Head)
        << c.Formula.substr(0, 20);
    EXPECT_EQ(evaluator.Evaluate1D(0.5), c.Value) << c.Formula.substr(0, 20);
  }
}

}  // namespace
}  // namespace quill
