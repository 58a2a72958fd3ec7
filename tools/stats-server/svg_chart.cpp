/*
 * Turns series of numbers into complete SVG elements by appending text to one string. Both charts
 * first find the largest value to scale by, then compute their size from the number of groups or
 * columns and draw from fixed margins. A series is known by its index alone, which picks its
 * colour in the legend and in the bars, so names and values must come in the same order. Where a
 * label is cut, that happens before escaping, so a cut can't split an entity.
 */
#include "svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const char* const kPalette[] = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2",
                                "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac"};

// Colours repeat after ten series: index 10 gets the first one again.
const char* Colour(size_t i) { return kPalette[i % (sizeof kPalette / sizeof kPalette[0])]; }

std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Whole values and those from 100 up are written without decimals: 12.34 gives 12.3, 250.7 gives
// 251 and 7 gives 7.
std::string Label(double v) {
  char text[32];
  if (v >= 100 || v == std::floor(v)) {
    std::snprintf(text, sizeof text, "%.0f", v);
  } else {
    std::snprintf(text, sizeof text, "%.1f", v);
  }
  return text;
}

// A label cut to `limit` characters (by bytes of UTF-8 lead characters).
std::string Cut(const std::string& text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls just
    // before a lead byte and never inside a character. With limit 3, "abcd" stops at the d and
    // gives "abc" plus an ellipsis.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > limit) {
      return text.substr(0, i) + "\xE2\x80\xA6";
    }
  }
  return text;
}

std::string Legend(const std::vector<std::string>& series, double x, double y) {
  std::string out;
  for (size_t i = 0; i < series.size(); ++i) {
    out += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y - 9) + "\" width=\"10\" height=\"10\" fill=\"" + Colour(i) +
           "\"/><text x=\"" + Num(x + 14) + "\" y=\"" + Num(y) + "\">" + EscapeMarkup(Cut(series[i], 24)) + "</text>";
    // Room for the swatch and its gap (14), an estimated 6.4 per character and 12 of space:
    // "Mirror" moves x by 64.4. The 25 stands for the 24 characters Cut keeps plus its ellipsis;
    // size() counts bytes, so non-ASCII names get more room than they need.
    x += 26 + 6.4 * static_cast<double>(std::min<size_t>(series[i].size(), 25));
  }
  return out;
}

}  // namespace

std::string EscapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HorizontalBars(const std::vector<std::string>& series, const std::vector<BarGroup>& groups,
                           const std::string& unit) {
  const double label_width = 230, bar_area = 520, bar_height = 14, gap = 10, top = 28;
  double max = 0;
  for (const BarGroup& g : groups) {
    for (double v : g.values) max = std::max(max, v);
  }
  // Without groups, or with only zeros, the scale would divide by zero.
  if (max <= 0) max = 1;
  // Two series make a group 38 high, and three such groups a chart of 28 + 114 + 8 = 150.
  const double group_height = bar_height * static_cast<double>(series.size()) + gap;
  const double height = top + group_height * static_cast<double>(groups.size()) + 8;
  const double width = label_width + bar_area + 90;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" + Num(width) + "\" height=\"" +
                    Num(height) + "\" viewBox=\"0 0 " + Num(width) + " " + Num(height) +
                    "\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"11\">";
  if (series.size() > 1) out += Legend(series, label_width, 14);
  double y = top;
  for (const BarGroup& g : groups) {
    out += "<text x=\"" + Num(label_width - 8) + "\" y=\"" + Num(y + group_height / 2 - 2) + "\" text-anchor=\"end\">" +
           EscapeMarkup(Cut(g.label, 34)) + "</text>";
    for (size_t s = 0; s < g.values.size(); ++s) {
      const double w = std::max(0.0, g.values[s] / max * bar_area);
      const double by = y + bar_height * static_cast<double>(s);
      // A zero value still shows as a sliver 0.5 wide, while its number is placed by the true
      // width w.
      out += "<rect x=\"" + Num(label_width) + "\" y=\"" + Num(by) + "\" width=\"" + Num(std::max(w, 0.5)) +
             "\" height=\"" + Num(bar_height - 2) + "\" fill=\"" + Colour(s) + "\"/>";
      out += "<text x=\"" + Num(label_width + w + 4) + "\" y=\"" + Num(by + bar_height - 4) + "\">" +
             EscapeMarkup(Label(g.values[s]) + unit) + "</text>";
    }
    y += group_height;
  }
  return out + "</svg>";
}

std::string StackedColumns(const std::vector<std::string>& x_labels, const std::vector<std::string>& series,
                           const std::vector<std::vector<double>>& values) {
  const double left = 50, plot_height = 200, top = 34, column_gap = 4;
  // 30 labels get 24 each, 20 for the column and 4 for the gap. 10 labels would get 68 and are
  // held to 40; 200 would fall below zero and are held to 4, so the chart grows wider instead.
  const double column_width = std::clamp(720.0 / std::max<size_t>(x_labels.size(), 1) - column_gap, 4.0, 40.0);
  std::vector<double> totals(x_labels.size(), 0);
  for (const auto& row : values) {
    // Rows may be shorter or longer than x_labels: missing cells count as zero and extra ones are
    // ignored.
    for (size_t x = 0; x < row.size() && x < totals.size(); ++x) totals[x] += row[x];
  }
  double max = 0;
  for (double t : totals) max = std::max(max, t);
  if (max <= 0) max = 1;
  const double width = left + (column_width + column_gap) * static_cast<double>(x_labels.size()) + 20;
  const double height = top + plot_height + 70;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" + Num(std::max(width, 760.0)) +
                    "\" height=\"" + Num(height) + "\" viewBox=\"0 0 " + Num(std::max(width, 760.0)) + " " +
                    Num(height) + "\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"11\">";
  out += Legend(series, left, 14);
  // Axis with the maximum and the half.
  const double base = top + plot_height;
  for (double f : {0.0, 0.5, 1.0}) {
    const double y = base - f * plot_height;
    out += "<line x1=\"" + Num(left - 4) + "\" y1=\"" + Num(y) + "\" x2=\"" + Num(width - 16) + "\" y2=\"" + Num(y) +
           "\" stroke=\"#ddd\"/><text x=\"" + Num(left - 8) + "\" y=\"" + Num(y + 4) + "\" text-anchor=\"end\">" +
           Label(std::round(max * f)) + "</text>";
  }
  for (size_t x = 0; x < x_labels.size(); ++x) {
    const double cx = left + (column_width + column_gap) * static_cast<double>(x);
    double y = base;
    for (size_t s = 0; s < values.size(); ++s) {
      const double v = x < values[s].size() ? values[s][x] : 0;
      if (v <= 0) continue;
      const double h = v / max * plot_height;
      // SVG's y grows downwards, so y first moves up by this piece's height, and the next series
      // lands on top of it.
      y -= h;
      // series[s] is read for every row that has something to draw, so `series` needs a name for
      // each row of `values`.
      out += "<rect x=\"" + Num(cx) + "\" y=\"" + Num(y) + "\" width=\"" + Num(column_width) + "\" height=\"" + Num(h) +
             "\" fill=\"" + Colour(s) + "\"><title>" + EscapeMarkup(x_labels[x] + " " + series[s] + ": " + Label(v)) +
             "</title></rect>";
    }
    // Every label when they fit, else every few.
    const size_t step = column_width >= 18 ? 1 : static_cast<size_t>(std::ceil(18.0 / (column_width + column_gap)));
    // Columns 4 wide with their gap of 4 give ceil(18 / 8) = 3, so labels 0, 3, 6 and so on are
    // written.
    if (x % step == 0) {
      const double tx = cx + column_width / 2, ty = base + 10;
      out += "<text x=\"" + Num(tx) + "\" y=\"" + Num(ty) + "\" text-anchor=\"end\" transform=\"rotate(-60 " + Num(tx) +
             " " + Num(ty) + ")\">" + EscapeMarkup(Cut(x_labels[x], 12)) + "</text>";
    }
  }
  return out + "</svg>";
}
