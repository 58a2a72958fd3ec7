// Charts drawn on the server as inline SVG: no script, no outside asset.
// Every text that reaches a chart is escaped here.
#pragma once

#include <string>
#include <vector>

// Text for HTML and SVG alike (&, <, >, " and ').
std::string EscapeMarkup(const std::string& text);

struct BarGroup {
  std::string label;
  std::vector<double> values;  // one per series
};

// Horizontal bars: each group is a label with one bar per series under it.
std::string HorizontalBars(const std::vector<std::string>& series, const std::vector<BarGroup>& groups,
                           const std::string& unit);

// Columns per x label (days), stacked by series.
std::string StackedColumns(const std::vector<std::string>& x_labels, const std::vector<std::string>& series,
                           const std::vector<std::vector<double>>& values /* [series][x] */);
