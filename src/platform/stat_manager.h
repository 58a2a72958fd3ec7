// Usage statistics: milestones of a run posted as short form bodies to the
// configured statistics URL. Reporting never blocks and never fails loudly.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "platform/platform_log.h"

class HttpClient;

// What the operator configured: "Config.Stat.Enable" and "Config.Stat.Url".
struct StatSettings {
  bool enabled = false;
  std::string url;
};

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

  // The reports keep "Type" here; a null text removes the entry.
  void SetParam(const char* name, const char* value);
  void SetParam(const char* name, unsigned value);
  const char* GetParam(const char* name) const;

  static StatManager& Instance();

 private:
  bool Enabled() const { return settings_.enabled && !settings_.url.empty(); }
  void Queue(const std::string& body);

  StatSettings settings_;
  HttpClient& client_;
  PlatformLogSink log_;
  std::map<std::string, std::string> params_;
};
