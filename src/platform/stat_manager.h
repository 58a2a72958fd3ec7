// Usage statistics: milestones of a run posted as short form bodies to the
// configured statistics URL. Reporting never blocks and never fails loudly.
#pragma once

#include <map>
#include <string>

class ConfigMgr;
class HttpClient;

class StatManager {
 public:
  StatManager(const ConfigMgr& config, HttpClient& client) : config_(config), client_(client) {}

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
  // The URL is read once it is known and kept for the run.
  bool Enabled();
  void Queue(const std::string& body);

  const ConfigMgr& config_;
  HttpClient& client_;
  std::string url_;
  std::map<std::string, std::string> params_;
};
