// The SVG chart: text of any bytes escaped into well-formed XML, the curve
// broken where values are not finite, and no coordinate overflowing for
// values as large as doubles go. (The command's test checks whole files with
// an XML parser.)
#include "tools/Plot.h"
#include "support/Text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quill {
namespace {

struct TEscapeRow {
  std::string Text;
  std::string Escaped;
};

const TEscapeRow EscapeRows[] = {
    {"sin(x) < 1 & y > 0", "sin(x) &lt; 1 &amp; y &gt; 0"},
    {"'\"", "&apos;&quot;"},
    {"tab\there", "tab\there"},
    {"\x01\x1f", "&#xFFFD;&#xFFFD;"},                  // XML forbids them even as references
    {"caf\xC3\xA9", "caf\xC3\xA9"},                    // valid UTF-8 stays
    {"\xE2\x88\x9A" "x", "\xE2\x88\x9A" "x"},          // a three-byte character
    {"caf\xE9", "caf&#xE9;"},                          // a Latin-1 byte
    {"\xC0\xAF", "&#xC0;&#xAF;"},                      // an overlong encoding is no character
    {"\xED\xA0\x80", "&#xED;&#xA0;&#x80;"},            // nor is a surrogate
    {"\xE2\x82", "&#xE2;&#x82;"},                      // a sequence cut short
    {"\xEF\xBF\xBE", "&#xFFFD;"},                      // U+FFFE is not allowed in XML
    {"\xF4\x90\x80\x80", "&#xF4;&#x90;&#x80;&#x80;"},  // beyond U+10FFFF
};

TEST(Plot, XmlEscape) {
  for (const TEscapeRow& row : EscapeRows)
    EXPECT_EQ(XmlEscape(row.Text), row.Escaped) << ::testing::PrintToString(row.Text);
}

// The "d" attribute of the curve, or "" when there is none.
std::string PathData(const std::string& ASvg) {
  std::size_t start = ASvg.find("<path d=\"");
  if (start == std::string::npos) return "";
  start += 9;
  return ASvg.substr(start, ASvg.find('"', start) - start);
}

using testing::Count;

TEST(Plot, TheCurveBreaksWhereValuesAreNotFinite) {
  std::vector<TPlotPoint> points;
  for (int i = -5; i <= 5; ++i) points.push_back({double(i), i == 0 ? INFINITY : i == 3 ? NAN : 1.0 / i});
  std::string path = PathData(PlotSvg("1/x", points));
  EXPECT_EQ(Count(path, "M"), 3);  // -5 .. -1, 1 .. 2, 4 .. 5
  EXPECT_EQ(Count(path, "L"), 4 + 1 + 1);
}

TEST(Plot, NoFiniteValueGivesAFrameWithoutCurve) {
  std::string svg = PlotSvg("ln(x)", {{-2, NAN}, {-1, NAN}});
  EXPECT_EQ(PathData(svg), "");
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST(Plot, CoordinatesStayFiniteForExtremeValues) {
  const std::vector<std::vector<TPlotPoint>> cases = {
      {{0, -1.7e308}, {1, 1.7e308}},  // a span beyond the largest double
      {{0, 1.79e308}, {1, 1.79e308}}, // a constant at the top
      {{0, 5e-324}, {1, 5e-324}},     // a constant subnormal
      {{-1e308, 1}, {1e308, 2}},      // x as wide
      {{3, 7}, {3, 8}},               // one x only
  };
  for (const std::vector<TPlotPoint>& points : cases) {
    std::string svg = PlotSvg("f", points);
    EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("inf"), std::string::npos) << svg;
    EXPECT_EQ(Count(PathData(svg), "L"), 1);
  }
}

}  // namespace
}  // namespace quill
