// f(x) as an SVG line chart: a frame with ticks and labels on both axes, the
// zero lines where they fall inside, the formula as the title, and the curve,
// broken wherever the value is not finite.
#pragma once

#include <string>
#include <vector>

namespace quill {

struct TPlotPoint {
  double X;
  double Y;  // may be nan or infinite: the curve leaves a gap there
};

// The SVG document (UTF-8). ATitle is any 8-bit text: valid UTF-8 is kept,
// other bytes are taken as Latin-1, and characters that XML forbids become
// U+FFFD, so the document is always well-formed.
std::string PlotSvg(const std::string& ATitle, const std::vector<TPlotPoint>& APoints);

// Text for XML character data and attribute values, as described above.
std::string XmlEscape(const std::string& AText);

}  // namespace quill
