/*
 * Draws the tables of a ReportData as one HTML page, and any single table as CSV. For each section
 * the page looks up a table by id, draws a chart from its rows if it has some, then prints the
 * rows up to a limit with a link to the full CSV. The chart functions read cells by position and
 * turn them back into numbers, so they depend on the column order that ReadReportData gives each
 * table: a column added or moved there must be followed here.
 */
#include "report_page.h"

#include <map>
#include <set>

#include "svg_chart.h"

namespace {

// std::stod throws on text that is not a number, the empty string included, so blank cells are
// caught first and count as 0. Other cells passed here must hold numbers.
double ToDouble(const std::string& s) { return s.empty() ? 0.0 : std::stod(s); }

// Cells and headings go through EscapeMarkup because products, releases and mirrors come from
// posted reports. Each row needs an entry in t.numeric for every cell it has.
std::string HtmlTable(const ReportTable& t, const std::string& csv_query, size_t row_limit) {
  std::string out = "<table><thead><tr>";
  for (size_t c = 0; c < t.columns.size(); ++c) {
    out += std::string("<th") + (t.numeric[c] ? " class=\"n\"" : "") + ">" + EscapeMarkup(t.columns[c]) + "</th>";
  }
  out += "</tr></thead><tbody>";
  size_t shown = 0;
  for (const auto& row : t.rows) {
    // The limit cuts only what the page prints. With 45 failures and a limit of 30, the note below
    // the table says so, and the CSV still holds all 45.
    if (shown++ == row_limit) break;
    out += "<tr>";
    for (size_t c = 0; c < row.size(); ++c) {
      out += std::string("<td") + (t.numeric[c] ? " class=\"n\"" : "") + ">" + EscapeMarkup(row[c]) + "</td>";
    }
    out += "</tr>";
  }
  if (t.rows.empty()) out += "<tr><td colspan=\"" + std::to_string(t.columns.size()) + "\">no reports yet</td></tr>";
  out += "</tbody></table>";
  // The id enters the URL without percent-encoding, so table ids must stay plain, as
  // "time_to_game" is.
  std::string link = "report.csv?table=" + t.id + (csv_query.empty() ? "" : "&" + csv_query);
  out += "<p class=\"csv\"><a href=\"" + EscapeMarkup(link) + "\">" + EscapeMarkup(t.id) + ".csv</a>";
  if (t.rows.size() > row_limit) {
    out += " (all " + std::to_string(t.rows.size()) + " rows; the first " + std::to_string(row_limit) + " above)";
  }
  return out + "</p>";
}

std::string Key(const std::vector<std::string>& row, size_t a, size_t b) { return row[a] + " " + row[b]; }

std::string FunnelChart(const ReportTable& t) {
  // Columns 0 and 1 are product and release, and 2 to 6 are the five funnel steps. Column 7, the
  // percentage, is left out as it is no player count. A change to the number of steps in kFunnel
  // must change these bounds too.
  std::vector<std::string> series(t.columns.begin() + 2, t.columns.begin() + 7);
  std::vector<BarGroup> groups;
  for (const auto& row : t.rows) {
    BarGroup g{Key(row, 0, 1), {}};
    for (size_t c = 2; c < 7; ++c) g.values.push_back(ToDouble(row[c]));
    groups.push_back(std::move(g));
  }
  return HorizontalBars(series, groups, "");
}

std::string FailureChart(const ReportTable& t) {
  std::vector<BarGroup> groups;
  for (const auto& row : t.rows) {
    // FailureTable sorts by falling count, so the first twelve rows are the most frequent
    // failures.
    if (groups.size() == 12) break;
    groups.push_back({row[1] + " " + row[2] + " error " + row[3], {ToDouble(row[4])}});
  }
  return HorizontalBars({"reports"}, groups, "");
}

// Median and p90 bars from the last two columns, labelled by the first `keys`.
std::string SpreadChart(const ReportTable& t, size_t keys, const std::string& unit) {
  std::vector<BarGroup> groups;
  for (const auto& row : t.rows) {
    std::string label = row[0];
    for (size_t k = 1; k < keys; ++k) label += " " + row[k];
    // Counted from the end, so the same code serves one key or two; the count column between the
    // keys and the median is skipped.
    groups.push_back({label, {ToDouble(row[row.size() - 2]), ToDouble(row[row.size() - 1])}});
  }
  return HorizontalBars({"median", "90th percentile"}, groups, unit);
}

// Rows of (day, series key..., count) as columns per day stacked by series.
std::string PerDayChart(const ReportTable& t, size_t first_key, size_t keys) {
  std::set<std::string> day_set;
  std::map<std::string, std::map<std::string, double>> by_series;
  for (const auto& row : t.rows) {
    std::string key = row[first_key];
    for (size_t k = 1; k < keys; ++k) key += " " + row[first_key + k];
    day_set.insert(row[0]);
    // Adds rather than assigns, so rows whose joined key and day are equal are summed instead of
    // the last one winning.
    by_series[key][row[0]] += ToDouble(row.back());
  }
  // The set sorts days as text, which for YYYY-MM-DD is also order in time. The year is cut off
  // only afterwards, so 2023-12-31 still comes before 2024-01-01.
  std::vector<std::string> days(day_set.begin(), day_set.end()), series;
  std::vector<std::vector<double>> values;
  for (const auto& [key, per_day] : by_series) {
    series.push_back(key);
    std::vector<double> v;
    for (const std::string& d : days) {
      auto it = per_day.find(d);
      // Every series gets one value per day, 0 where it has no row, so that position i means the
      // same day in all of them.
      v.push_back(it == per_day.end() ? 0 : it->second);
    }
    values.push_back(std::move(v));
  }
  std::vector<std::string> labels;
  for (const std::string& d : days) labels.push_back(d.size() == 10 ? d.substr(5) : d);  // MM-DD
  return StackedColumns(labels, series, values);
}

// The classes n, csv and meta are set by the markup built in HtmlTable and RenderReportPage;
// rename them in both places.
constexpr char kStyle[] =
    "body{font-family:'DejaVu Sans',sans-serif;margin:24px;color:#222;background:#fff;max-width:1100px}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:16px;margin:28px 0 8px;border-bottom:1px solid #ccc;"
    "padding-bottom:4px}p.meta{color:#555;margin:0 0 12px}table{border-collapse:collapse;font-size:12px;"
    "margin-top:8px}th,td{border:1px solid #ddd;padding:3px 8px;text-align:left}th{background:#f3f3f3}"
    ".n{text-align:right}p.csv{font-size:12px;margin:4px 0}svg.chart{display:block;max-width:100%;height:auto}";

}  // namespace

std::string RenderReportPage(const ReportData& data, const std::string& csv_query, const std::string& generated_at) {
  std::string out =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Release health</title><style>";
  out += kStyle;
  out += "</style></head><body><h1>Release health</h1><p class=\"meta\">" + std::to_string(data.reports) +
         " reports stored; " + std::to_string(data.dropped) + " dropped by loaders' full queues; drawn " +
         EscapeMarkup(generated_at) + " UTC</p>";
  struct Section {
    const char* id;
    size_t row_limit;
  };
  // The order here is the order on the page. Each id must equal one given in ReadReportData: an id
  // that Find does not know drops its section without an error.
  for (const Section& s : {Section{"funnel", 200}, Section{"failures", 30}, Section{"time_to_game", 200},
                           Section{"mirrors", 200}, Section{"loader_versions", 20}, Section{"releases", 20}}) {
    const ReportTable* t = data.Find(s.id);
    if (t == nullptr) continue;
    out += "<h2>" + EscapeMarkup(t->title) + "</h2>";
    // An empty table gets no chart, but its heading and a "no reports yet" row still appear.
    if (!t->rows.empty()) {
      const std::string id = s.id;
      if (id == "funnel") out += FunnelChart(*t);
      if (id == "failures") out += FailureChart(*t);
      if (id == "time_to_game") out += SpreadChart(*t, 2, " s");
      if (id == "mirrors") out += SpreadChart(*t, 1, " KiB/s");
      if (id == "loader_versions") out += PerDayChart(*t, 1, 1);
      if (id == "releases") out += PerDayChart(*t, 1, 2);
    }
    out += HtmlTable(*t, csv_query, s.row_limit);
  }
  return out + "</body></html>\n";
}

std::string RenderCsv(const ReportTable& table) {
  auto cell = [](const std::string& text, bool numeric) {
    std::string v = text;
    // Numeric columns are exempt so that an error code of -5 stays a number, while the text "=1+1"
    // becomes "'=1+1". The mark is added before the quoting test, so it ends up inside the quotes.
    if (!numeric && !v.empty() && std::string("=+-@\t\r").find(v[0]) != std::string::npos) v = "'" + v;
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string quoted = "\"";
    for (char c : v) {
      // A quote within a quoted cell is doubled: a"b is written as "a""b".
      if (c == '"') quoted += '"';
      quoted += c;
    }
    return quoted + "\"";
  };
  std::string out;
  for (size_t c = 0; c < table.columns.size(); ++c) out += (c ? "," : "") + cell(table.columns[c], false);
  out += "\r\n";
  for (const auto& row : table.rows) {
    for (size_t c = 0; c < row.size(); ++c) out += (c ? "," : "") + cell(row[c], table.numeric[c]);
    out += "\r\n";
  }
  return out;
}
