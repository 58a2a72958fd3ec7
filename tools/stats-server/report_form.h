// One statistics report as the loader posts it: a form body of name=value
// pairs. Parsing is strict, because every byte comes from outside: a field
// the loader never sends, a broken escape, a number that is not one, a
// control character or an unknown report code rejects the whole report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The largest body accepted (the loader keeps its detailed bodies below 2 KiB).
constexpr size_t kMaxReportBody = 2048;

struct StatReport {
  int type = 0;
  std::optional<std::string> client_id, product, loader_version, release_held, release_announced, stage, result, mirror,
      have_client, client;
  std::optional<int64_t> error_code, stage_ms, run_ms, bytes, speed, manifest, dropped;
};

enum class ReportVerdict { kOk, kTooLarge, kMalformed, kUnknownCode };

struct ParsedReport {
  ReportVerdict verdict = ReportVerdict::kMalformed;
  std::string reason;  // for the answer and the log; never echoes the client's bytes
  StatReport report;
};

ParsedReport ParseReport(const std::string& body);

// Whether the loader sends this report code.
bool IsKnownReportCode(int64_t code);
