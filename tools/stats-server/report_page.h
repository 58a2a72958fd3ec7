// The operator's page (HTML with inline SVG charts, no script) and each of
// its tables as CSV.
#pragma once

#include <string>

#include "report_data.h"

// `csv_query` is appended to each CSV link (the "token=..." the page was
// opened with, or empty).
std::string RenderReportPage(const ReportData& data, const std::string& csv_query, const std::string& generated_at);

// RFC 4180 CSV; text cells that a spreadsheet would run as a formula start
// with a quote mark.
std::string RenderCsv(const ReportTable& table);
