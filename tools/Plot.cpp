// Drawing the chart. Values are mapped to pixels through halves (v/2 - lo/2),
// so that ranges as wide as the doubles themselves never overflow.
#include "tools/Plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quill {

namespace {

// The page and the plotting area inside it, in pixels.
constexpr double Width = 640, Height = 420;
constexpr double Left = 80, Right = 20, Top = 40, Bottom = 50;
constexpr double PlotWidth = Width - Left - Right, PlotHeight = Height - Top - Bottom;
constexpr int MaxTicks = 12;

// A range of values and its mapping onto a span of pixels.
struct TScale {
  double Low, High;          // finite, Low < High
  double PixelLow, PixelHigh;

  // Where AValue lies: 0 at Low, 1 at High. Beyond the range the fraction is
  // held within a million ranges, so that it never overflows.
  double Fraction(double AValue) const {
    return std::clamp((AValue / 2 - Low / 2) / (High / 2 - Low / 2), -1e6, 1e6);
  }
  double PixelAt(double AFraction) const { return PixelLow + AFraction * (PixelHigh - PixelLow); }
  double Map(double AValue) const { return PixelAt(Fraction(AValue)); }
};

// A range around [ALow, AHigh] (finite, ALow <= AHigh): with a margin when
// AMargin, and a unit around a constant.
TPlotRange Padded(double ALow, double AHigh, bool AMargin) {
  double low = ALow, high = AHigh, pad = 0;
  if (low == high) pad = low == 0 ? 1 : std::fabs(low) / 10;
  else if (AMargin) pad = (high / 2 - low / 2) / 10;  // 5 % of the span on each side
  // No range narrower than 1e-300 on either side of a value: near the
  // subnormals a tenth of the span is 0, or, in the x87 unit's wider
  // exponent, a number that no double holds.
  if (low == high || AMargin) pad = std::max(pad, 1e-300);
  // Near the largest doubles the margin would overflow: the range then ends
  // at the extreme value itself.
  if (std::isfinite(low - pad)) low -= pad;
  if (std::isfinite(high + pad)) high += pad;
  return {low, high};
}

// The range of the finite values of AValues, with a margin if AMargin; [-1, 1]
// when there are none.
TPlotRange RangeOf(const std::vector<double>& AValues, bool AMargin) {
  double low = INFINITY, high = -INFINITY;
  for (double v : AValues)
    if (std::isfinite(v)) {
      low = std::min(low, v);
      high = std::max(high, v);
    }
  if (!(low <= high)) return {-1, 1};
  return Padded(low, high, AMargin);
}

// A step of 1, 2 or 5 times a power of ten that cuts the range into a handful of ticks.
double TickStep(const TScale& AScale) {
  double rough = (AScale.High / 2 - AScale.Low / 2) / 2.5;  // about a fifth of the span
  double power = std::pow(10.0, std::floor(std::log10(rough)));
  double fraction = rough / power;
  double nice = fraction < 1.5 ? 1 : fraction < 3.5 ? 2 : fraction < 7.5 ? 5 : 10;
  return nice * power;
}

// The ticks inside the range, at multiples of the step.
std::vector<double> Ticks(const TScale& AScale) {
  std::vector<double> ticks;
  double step = TickStep(AScale);
  if (!std::isfinite(step) || step <= 0) return ticks;
  double first = std::ceil(AScale.Low / step);
  for (int k = 0; k <= MaxTicks; ++k) {
    double tick = (first + k) * step;
    if (!std::isfinite(tick) || tick > AScale.High) break;
    // Rounding leaves -1e-17 where 0 is meant.
    if (std::fabs(tick) < step * 1e-9) tick = 0;
    ticks.push_back(tick);
  }
  return ticks;
}

std::string Number(double AValue, const char* AFormat) {
  char text[64];
  std::snprintf(text, sizeof text, AFormat, AValue);
  return text;
}

std::string Px(double AValue) { return Number(AValue, "%.2f"); }
std::string Label(double AValue) { return Number(AValue, "%g"); }

// Appends the code point ACode as a character reference.
void AppendReference(std::string& AOut, unsigned ACode) {
  char text[16];
  std::snprintf(text, sizeof text, "&#x%X;", ACode);
  AOut += text;
}

// The length of the valid UTF-8 sequence at AText[APos] and its code point,
// or 0 when the bytes there are no such sequence.
std::size_t Utf8Sequence(const std::string& AText, std::size_t APos, unsigned& ACode) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(AText[i]); };
  unsigned lead = byte(APos);
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || APos + length > AText.size()) return 0;
  unsigned code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(APos + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(APos + i) & 0x3F);
  }
  static const unsigned smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  ACode = code;
  return length;
}

// The curve, cut off where it leaves the frame: a subpath for each run of
// finite values, and a new one wherever the curve comes back into the frame.
// Cutting each segment at the frame, rather than leaving it to a clip path,
// keeps the coordinates near the page and the slope of the visible part true.
std::string CurvePath(const std::vector<TPlotPoint>& APoints, const TScale& AX, const TScale& AY) {
  std::string path;
  bool drawing = false;  // the pen is at the previous point, inside the frame
  for (std::size_t i = 1; i < APoints.size(); ++i) {
    const TPlotPoint& a = APoints[i - 1];
    const TPlotPoint& b = APoints[i];
    if (!std::isfinite(a.Y) || !std::isfinite(b.Y)) {
      drawing = false;
      continue;
    }
    // The part of the segment inside 0 <= fraction <= 1, as parameters along it.
    const double ta = AY.Fraction(a.Y), tb = AY.Fraction(b.Y);
    double enter = 0, leave = 1;
    if (ta == tb) {
      if (ta < 0 || ta > 1) enter = 2;
    } else {
      const double s0 = (0 - ta) / (tb - ta), s1 = (1 - ta) / (tb - ta);
      enter = std::max(0.0, std::min(s0, s1));
      leave = std::min(1.0, std::max(s0, s1));
    }
    if (enter > leave) {
      drawing = false;
      continue;
    }
    const double xa = AX.Map(a.X), xb = AX.Map(b.X);
    auto at = [&](double AS) { return Px(xa + AS * (xb - xa)) + " " + Px(AY.PixelAt(ta + AS * (tb - ta))); };
    if (!drawing || enter > 0) path += (path.empty() ? "M" : " M") + at(enter);
    path += " L" + at(leave);
    drawing = leave == 1;
  }
  return path;
}

}  // namespace

TPlotRange AutoYRange(const std::vector<double>& AValues) {
  std::vector<double> finite;
  for (double v : AValues)
    if (std::isfinite(v)) finite.push_back(v);
  if (finite.empty()) return {-1, 1};
  std::sort(finite.begin(), finite.end());
  // The central nine tenths of the samples, widened by their own span on
  // either side. A smooth curve's extremes stay within that (exp(x) on 0..10
  // reaches 1.7 times the 95th percentile); a pole's nearest samples, which
  // grow as one over their distance from it, do not. Halves keep the span
  // finite for the widest values; a sum that overflows leaves the extreme.
  const std::size_t n = finite.size(), cut = (n - 1) / 20;
  const double innerLow = finite[cut], innerHigh = finite[n - 1 - cut];
  const double halfSpan = innerHigh / 2 - innerLow / 2;
  const double low = std::max(finite.front(), innerLow - halfSpan - halfSpan);
  const double high = std::min(finite.back(), innerHigh + halfSpan + halfSpan);
  return Padded(low, high, true);
}

std::string XmlEscape(const std::string& AText) {
  std::string out;
  for (std::size_t i = 0; i < AText.size();) {
    auto c = static_cast<unsigned char>(AText[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
          // XML 1.0 allows no control characters but tab and the line ends,
          // not even as references.
          if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') AppendReference(out, 0xFFFD);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    std::size_t length = Utf8Sequence(AText, i, code);
    if (length == 0) {
      AppendReference(out, c);  // a Latin-1 byte
      ++i;
    } else if (code == 0xFFFE || code == 0xFFFF) {
      AppendReference(out, 0xFFFD);
      i += length;
    } else {
      out.append(AText, i, length);
      i += length;
    }
  }
  return out;
}

std::string PlotSvg(const std::string& ATitle, const std::vector<TPlotPoint>& APoints,
                    std::optional<TPlotRange> AYRange) {
  std::vector<double> xs, ys;
  for (const TPlotPoint& p : APoints) {
    xs.push_back(p.X);
    ys.push_back(p.Y);
  }
  const TPlotRange xRange = RangeOf(xs, false), yRange = AYRange ? *AYRange : AutoYRange(ys);
  const TScale xScale = {xRange.Low, xRange.High, Left, Left + PlotWidth};
  const TScale yScale = {yRange.Low, yRange.High, Top + PlotHeight, Top};  // up is smaller y on the page
  const double right = Left + PlotWidth, bottom = Top + PlotHeight;

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Px(Width) + "\" height=\"" + Px(Height) +
         "\" viewBox=\"0 0 " + Px(Width) + " " + Px(Height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + XmlEscape(ATitle) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + Px(Width / 2) + "\" y=\"24\" text-anchor=\"middle\" font-size=\"14\">" + XmlEscape(ATitle) +
         "</text>\n";

  // Grid lines and tick labels, then the zero lines, then the frame.
  svg += "<g stroke=\"#e0e0e0\">\n";
  for (double tick : Ticks(xScale))
    svg += "<line x1=\"" + Px(xScale.Map(tick)) + "\" y1=\"" + Px(Top) + "\" x2=\"" + Px(xScale.Map(tick)) + "\" y2=\"" +
           Px(bottom) + "\"/>\n";
  for (double tick : Ticks(yScale))
    svg += "<line x1=\"" + Px(Left) + "\" y1=\"" + Px(yScale.Map(tick)) + "\" x2=\"" + Px(right) + "\" y2=\"" +
           Px(yScale.Map(tick)) + "\"/>\n";
  svg += "</g>\n<g>\n";
  for (double tick : Ticks(xScale))
    svg += "<text x=\"" + Px(xScale.Map(tick)) + "\" y=\"" + Px(bottom + 18) + "\" text-anchor=\"middle\">" +
           Label(tick) + "</text>\n";
  for (double tick : Ticks(yScale))
    svg += "<text x=\"" + Px(Left - 6) + "\" y=\"" + Px(yScale.Map(tick) + 4) + "\" text-anchor=\"end\">" +
           Label(tick) + "</text>\n";
  svg += "</g>\n<g stroke=\"#909090\" stroke-dasharray=\"4 3\">\n";
  if (xScale.Low < 0 && xScale.High > 0)
    svg += "<line x1=\"" + Px(xScale.Map(0)) + "\" y1=\"" + Px(Top) + "\" x2=\"" + Px(xScale.Map(0)) + "\" y2=\"" +
           Px(bottom) + "\"/>\n";
  if (yScale.Low < 0 && yScale.High > 0)
    svg += "<line x1=\"" + Px(Left) + "\" y1=\"" + Px(yScale.Map(0)) + "\" x2=\"" + Px(right) + "\" y2=\"" +
           Px(yScale.Map(0)) + "\"/>\n";
  svg += "</g>\n";
  svg += "<rect x=\"" + Px(Left) + "\" y=\"" + Px(Top) + "\" width=\"" + Px(PlotWidth) + "\" height=\"" +
         Px(PlotHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";
  svg += "<text x=\"" + Px(Left + PlotWidth / 2) + "\" y=\"" + Px(Height - 8) + "\" text-anchor=\"middle\">x</text>\n";
  svg += "<text x=\"16\" y=\"" + Px(Top + PlotHeight / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " +
         Px(Top + PlotHeight / 2) + ")\">f(x)</text>\n";

  const std::string path = CurvePath(APoints, xScale, yScale);
  if (!path.empty())
    svg += "<path d=\"" + path + "\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\" stroke-linejoin=\"round\"/>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace quill
