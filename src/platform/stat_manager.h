// Usage statistics: milestones of a run posted as short form bodies to the
// configured statistics URL. Reporting never blocks and never fails loudly.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/platform_log.h"
#include "platform/stat_detail.h"

class HttpClient;

// What the operator configured: "Config.Stat.Enable", "Config.Stat.Url" and
// "Config.Stat.Detail" (the detailed fields after the plain ones).
struct StatSettings {
  bool enabled = false;
  std::string url;
  bool detail = false;
};

// Report codes the detailed reports add: the self update brought a new
// loader, and a stage failed (Stage, Error say which and why).
constexpr unsigned kStatSelfUpdated = 12;
constexpr unsigned kStatStageFailed = 13;

class StatManager {
 public:
  StatManager(const StatSettings& settings, HttpClient& client, PlatformLogSink log = nullptr)
      : settings_(settings), client_(client), log_(std::move(log)) {}

  // The process-wide reporter is made before the configuration is read; the
  // entry point hands it the settings and the loader log once they are known.
  void Configure(const StatSettings& settings, PlatformLogSink log) {
    settings_ = settings;
    log_ = std::move(log);
  }

  // Type 1000: "Type=1000", then "&ClientID=" and the id when one is given.
  void ReportStart(const char* client_id);
  // Types 5-11: the whole parameter map as name=value pairs joined by '&'.
  void ReportStage(unsigned code);
  // Types 12 and 13: sent only with detailed reports.
  void ReportDetailOnly(unsigned code);

  // What the detailed reports carry; the loader fills it from any thread as
  // it learns each value, and every report takes what is there.
  void UpdateDetail(const std::function<void(StatDetail&)>& change);
  StatDetail Detail() const;
  bool Detailed() const { return settings_.detail; }

  // The reports keep "Type" here; a null text removes the entry.
  void SetParam(const char* name, const char* value);
  void SetParam(const char* name, unsigned value);
  const char* GetParam(const char* name) const;

  static StatManager& Instance();

 private:
  bool Enabled() const { return settings_.enabled && !settings_.url.empty(); }
  void Queue(std::string body);

  StatSettings settings_;
  HttpClient& client_;
  PlatformLogSink log_;
  std::map<std::string, std::string> params_;
  mutable std::mutex detail_lock_;  // reports come from the main and the launcher thread
  StatDetail detail_;
};
