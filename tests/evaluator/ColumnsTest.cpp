// Batches over named columns: any variable (x, y, z or a host variable) bound
// to an array of any stride, row for row the results of Evaluate with the
// cells set, in every code model and on any number of threads; the cells as
// they were afterwards; bad input refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "quill/Exceptions.h"
#include "support/Doubles.h"
#include "support/Machine.h"

namespace quill {
namespace {

using testing::SameBits;

// The name of column k: x, y, z, then host variables c3, c4, ...
std::string ColumnName(int AColumn) {
  static const char* const names[] = {"x", "y", "z"};
  return AColumn < 3 ? names[AColumn] : "c" + std::to_string(AColumn);
}

// A formula over AColumns named columns, with arithmetic, sqrt, abs and a
// small power (what every model computes bit for bit in batches too), and
// an unbound host variable "u" read from its cell.
std::string FormulaOver(int AColumns) {
  std::string formula = "u";
  for (int k = 0; k < AColumns; ++k) {
    const std::string v = ColumnName(k);
    formula += k % 3 == 0   ? "+" + v + "*" + std::to_string(k + 1) + ".5"
               : k % 3 == 1 ? "-sqrt(abs(" + v + "))/(" + v + "^2+1)"
                            : "+" + v + "/(u+" + std::to_string(k) + ")";
  }
  return formula;
}

// An evaluator with host variables c3... and u, their cells kept by the fixture.
struct TColumnsFixture {
  TQuillEvaluator Evaluator;
  std::deque<double> Cells;  // c3, c4, ... then u; a deque keeps their addresses
  double* U = nullptr;

  explicit TColumnsFixture(int AColumns) {
    for (int k = 3; k < std::max(AColumns, 3); ++k) {
      Cells.push_back(-7.0 - k);
      Evaluator.AddVariable(ColumnName(k), &Cells.back());
    }
    Cells.push_back(0.75);
    U = &Cells.back();
    Evaluator.AddVariable("u", U);
  }
  // The cell of column k.
  double& Cell(int AColumn) {
    if (AColumn == 0) return _x;
    if (AColumn == 1) return _y;
    if (AColumn == 2) return _z;
    return Cells[static_cast<std::size_t>(AColumn - 3)];
  }
};

// Row i of column k: distinct, of both signs, now and then zero.
double RowValue(int AColumn, std::size_t ARow) {
  return static_cast<double>((ARow * 7 + static_cast<std::size_t>(AColumn) * 13) % 101) * 0.37 - 15.0 +
         0.001 * AColumn;
}

struct TShape {
  int Columns;
  std::ptrdiff_t Stride;
};

class ColumnShapes : public ::testing::TestWithParam<TShape> {};

// Every column count and stride gives, row for row, what Evaluate gives with
// the cells set; the cells are back as they were afterwards.
TEST_P(ColumnShapes, RowsAreThoseOfEvaluate) {
  const auto [columnCount, stride] = GetParam();
  const std::size_t rows = columnCount >= 40 && testing::UnderEmulator ? 300 : 1037;  // whole blocks and a last part
  TColumnsFixture fixture(columnCount);
  fixture.Evaluator.SetFormula(FormulaOver(columnCount));
  fixture.Evaluator.Compile();

  // Each column's storage holds its rows at the stride, from its end for -1.
  const std::size_t step = static_cast<std::size_t>(stride < 0 ? -stride : stride);
  std::vector<std::vector<double>> storage(static_cast<std::size_t>(columnCount));
  std::vector<std::string> names(static_cast<std::size_t>(columnCount));
  std::vector<TBatchColumn> columns;
  for (int k = 0; k < columnCount; ++k) {
    std::vector<double>& values = storage[static_cast<std::size_t>(k)];
    values.assign(rows * step, std::numeric_limits<double>::quiet_NaN());
    const double* first = stride < 0 ? values.data() + values.size() - 1 : values.data();
    for (std::size_t i = 0; i < rows; ++i)
      const_cast<double*>(first)[static_cast<std::ptrdiff_t>(i) * stride] = RowValue(k, i);
    names[static_cast<std::size_t>(k)] = ColumnName(k);
    columns.push_back({names[static_cast<std::size_t>(k)], first, stride});
  }
  _x = 0.5, _y = -1.25, _z = 2.0;
  std::vector<double> before;
  for (int k = 0; k < std::max(columnCount, 3); ++k) before.push_back(fixture.Cell(k));

  std::vector<double> results(rows, -1.0);
  fixture.Evaluator.EvaluateBatch(columns, results.data(), rows);

  for (int k = 0; k < std::max(columnCount, 3); ++k)
    EXPECT_TRUE(SameBits(fixture.Cell(k), before[static_cast<std::size_t>(k)])) << ColumnName(k);
  for (std::size_t i = 0; i < rows; ++i) {
    for (int k = 0; k < columnCount; ++k) fixture.Cell(k) = RowValue(k, i);
    const double expected = fixture.Evaluator.Evaluate();
    ASSERT_TRUE(SameBits(results[i], expected)) << "row " << i << ": " << results[i] << " != " << expected;
  }
}

INSTANTIATE_TEST_SUITE_P(Columns, ColumnShapes,
                         ::testing::Values(TShape{1, 1}, TShape{1, 2}, TShape{1, -1}, TShape{3, 1}, TShape{3, 2},
                                           TShape{3, -1}, TShape{8, 1}, TShape{8, 2}, TShape{8, -1}, TShape{40, 1},
                                           TShape{40, 2}, TShape{40, -1}, TShape{255, 1}, TShape{255, 2},
                                           TShape{255, -1}),
                         [](const ::testing::TestParamInfo<TShape>& AInfo) {
                           return std::to_string(AInfo.param.Columns) + "Columns" +
                                  (AInfo.param.Stride < 0 ? "Backwards" : "Stride" + std::to_string(AInfo.param.Stride));
                         });

// A stride of 0 repeats one value (a broadcast); unbound variables keep their
// cells' values, x among them; names are case-insensitive.
TEST(Columns, UnboundVariablesKeepTheirCellsAndStrideZeroRepeats) {
  TColumnsFixture fixture(4);
  fixture.Evaluator.SetFormula("x*100 + y*10 + C3 + u");
  fixture.Evaluator.Compile();
  const double y[] = {1, 2, 3, 4, 5};
  const double c3 = 0.5;
  _x = 7;
  const TBatchColumn columns[] = {{"Y", y, 1}, {"c3", &c3, 0}};
  double results[5];
  fixture.Evaluator.EvaluateBatch(columns, results, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i], 700 + y[i] * 10 + 0.5 + 0.75) << i;
}

// The result does not depend on the number of threads, also with a host
// variable bound; a formula calling a host function goes point by point, and
// the host function sees each row's values in the cells.
TEST(Columns, ThreadsAndHostFunctionsSeeTheRows) {
  const std::size_t rows = testing::UnderEmulator ? 40000 : 100000;  // several chunks
  TColumnsFixture fixture(5);
  std::vector<double> a(rows), b(rows), one(rows), all(rows);
  for (std::size_t i = 0; i < rows; ++i) a[i] = RowValue(0, i), b[i] = RowValue(4, i);
  const TBatchColumn columns[] = {{"x", a.data(), 1}, {"c4", b.data(), 1}};
  fixture.Evaluator.SetFormula("(x-c4)/(x+c4+100)");
  fixture.Evaluator.Compile();
  fixture.Evaluator.EvaluateBatch(columns, one.data(), rows, 1);
  fixture.Evaluator.EvaluateBatch(columns, all.data(), rows, 0);
  for (std::size_t i = 0; i < rows; ++i) ASSERT_TRUE(SameBits(one[i], all[i])) << i;
  EXPECT_EQ(one[3], (a[3] - b[3]) / (a[3] + b[3] + 100));

  double* c4 = &fixture.Cell(4);
  fixture.Evaluator.AddFunc("h", [c4](double A) { return A * 2 + *c4; }, tsThreadSafe);
  fixture.Evaluator.SetFormula("h(x)");
  fixture.Evaluator.Compile();
  const double before = *c4;
  fixture.Evaluator.EvaluateBatch(columns, all.data(), rows, 0);
  for (std::size_t i = 0; i < rows; ++i) ASSERT_EQ(all[i], a[i] * 2 + b[i]) << i;
  EXPECT_EQ(*c4, before);
}

// The rows before the first whose result lies on a vector's alignment run on
// their own: the same rows as batches of a few rows give, at any alignment
// of the results and with a column of another stride, and nothing written
// beside them.
TEST(Columns, ResultsAtAnyAlignment) {
  const std::size_t rows = 20011;  // chunks, whole blocks and a last part
  TColumnsFixture fixture(5);
  std::vector<double> a(rows), b(2 * rows);
  for (std::size_t i = 0; i < rows; ++i) a[i] = RowValue(0, i), b[2 * i] = RowValue(4, i);
  fixture.Evaluator.SetFormula("(x-c4)/(x+c4+100)*u");
  fixture.Evaluator.Compile();
  for (const std::ptrdiff_t stride : {1, 2}) {
    const TBatchColumn columns[] = {{"x", a.data(), 1}, {"c4", b.data(), stride}};
    std::vector<double> expected(rows);
    for (std::size_t start = 0; start < rows; start += 97) {
      const std::size_t count = std::min<std::size_t>(97, rows - start);
      const TBatchColumn part[] = {{"x", a.data() + start, 1}, {"c4", b.data() + start * stride, stride}};
      fixture.Evaluator.EvaluateBatch(part, expected.data() + start, count, 1);
    }
    for (const std::size_t offset : {0, 1, 3}) {
      std::vector<double> out(rows + 16, -1.0);
      fixture.Evaluator.EvaluateBatch(columns, out.data() + offset, rows, 1);
      for (std::size_t i = 0; i < rows; ++i)
        ASSERT_TRUE(SameBits(out[offset + i], expected[i])) << "stride " << stride << ", offset " << offset << ", row " << i;
      EXPECT_EQ(out[offset + rows], -1.0);
      EXPECT_EQ(out[offset == 0 ? rows + 1 : offset - 1], -1.0);
    }
  }
}

// Bad input: Exception, nothing written, the cells untouched.
TEST(Columns, BadInputIsRefusedBeforeAnythingIsWritten) {
  TColumnsFixture fixture(4);
  fixture.Evaluator.SetFormula("x+c3");
  fixture.Evaluator.Compile();
  const double values[] = {1, 2, 3};
  const auto huge = std::numeric_limits<std::ptrdiff_t>::max() / 4;
  struct TRow {
    std::vector<TBatchColumn> Columns;
    bool NullResults;
    std::size_t Count;
    const char* Message;
  } rows[] = {
      {{{"x", values, 1}, {"w", values, 1}}, false, 3, "\"w\" is no variable of this evaluator"},
      {{{"sin", values, 1}}, false, 3, "\"sin\" is no variable of this evaluator"},
      {{{"x", values, 1}, {"X", values, 1}}, false, 3, "Variable \"X\" is bound to two columns"},
      {{{"c3", nullptr, 1}}, false, 3, "The column of \"c3\" has no values"},
      {{{"x", values, huge}}, false, 3, "The rows of the column of \"x\" lie beyond the address space"},
      {{{"x", values, -huge}}, false, 3, "The rows of the column of \"x\" lie beyond the address space"},
      {{{"x", values, 1}}, true, 3, "The batch has no array for its results"},
      {{{"x", values, 1}}, false, std::numeric_limits<std::size_t>::max() / 2,
       "The rows of the column of \"x\" lie beyond the address space"},
  };
  for (const TRow& row : rows) {
    double results[3] = {-1, -1, -1};
    _x = 42;
    fixture.Cell(3) = 43;
    try {
      fixture.Evaluator.EvaluateBatch(row.Columns, row.NullResults ? nullptr : results, row.Count);
      ADD_FAILURE() << row.Message << ": no exception";
    } catch (const Exception& AError) {
      EXPECT_EQ(std::string(AError.what()), row.Message);
    }
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(_x, 42);
    EXPECT_EQ(fixture.Cell(3), 43);
  }
  // No rows: nothing to check, nothing written, even with null arrays.
  const TBatchColumn none[] = {{"x", nullptr, 1}};
  fixture.Evaluator.EvaluateBatch(none, nullptr, 0);
}

}  // namespace
}  // namespace quill
