// f(x) as an SVG line chart: a frame with ticks and labels on both axes, the
// zero lines where they fall inside, the formula as the title, and the curve,
// broken wherever the value is not finite and cut off at the frame.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quill {

struct TPlotPoint {
  double X;
  double Y;  // may be nan or infinite: the curve leaves a gap there
};

// A range of values, Low < High, both finite.
struct TPlotRange {
  double Low;
  double High;
};

// The y range drawn when none is given: the range of the finite values, with
// a margin, unless a few of them lie far out of the rest, as the samples
// nearest a pole do (tg(x) gives values of hundreds among values of about 1);
// those are left out, and the curve runs off the frame towards them.
TPlotRange AutoYRange(const std::vector<double>& AValues);

// The SVG document (UTF-8), its y range AYRange or else AutoYRange. ATitle is any 8-bit text: valid UTF-8 is kept,
// other bytes are taken as Latin-1, and characters that XML forbids become
// U+FFFD, so the document is always well-formed.
std::string PlotSvg(const std::string& ATitle, const std::vector<TPlotPoint>& APoints,
                    std::optional<TPlotRange> AYRange = std::nullopt);

// Text for XML character data and attribute values, as described above.
std::string XmlEscape(const std::string& AText);

}  // namespace quill
