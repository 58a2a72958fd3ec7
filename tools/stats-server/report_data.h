// What the operator's page shows, as tables read from the store: the funnel,
// failures, time to game, mirror speed and the versions in the field per day.
// The page draws its charts from these tables and offers each as CSV.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database.h"

struct ReportTable {
  std::string id;  // names the CSV download
  std::string title;
  std::vector<std::string> columns;
  std::vector<bool> numeric;  // per column: right-aligned, never escaped as a formula
  std::vector<std::vector<std::string>> rows;
};

struct ReportData {
  int64_t reports = 0;
  int64_t dropped = 0;  // reports the loaders' queues dropped, as they told
  std::vector<ReportTable> tables;
  const ReportTable* Find(const std::string& id) const;
};

// False with `error` set when a query failed.
bool ReadReportData(Database& db, ReportData& out, std::string& error);

// Nearest-rank percentile of sorted values (p in 0..1).
int64_t Percentile(const std::vector<int64_t>& sorted, double p);
