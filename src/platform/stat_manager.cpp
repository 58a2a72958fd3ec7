/*
 * Turns run milestones into form bodies and posts them through the HTTP client. The two report
 * methods return early unless reporting is enabled with a URL, then pass their body to Queue,
 * which adds the detailed fields, logs the result and posts it. Parameters stay set from one stage
 * report to the next.
 */
#include "platform/stat_manager.h"

#include "platform/http_client.h"

StatManager& StatManager::Instance() {
  static StatManager instance(StatSettings{}, HttpClient::Instance());
  return instance;
}

void StatManager::Queue(std::string body) {
  if (settings_.detail) body = AppendStatDetail(body, Detail(), client_.TakeDropped());
  if (log_) log_("Stat Url=" + settings_.url + ", Param=" + body);
  client_.Post(settings_.url.c_str(), body.c_str());
}

void StatManager::ReportStart(const char* client_id) {
  if (!Enabled()) return;
  SetParam("Type", "1000");
  std::string body = "Type=1000";
  if (client_id != nullptr) body += std::string("&ClientID=") + client_id;
  Queue(body);
}

void StatManager::ReportStage(unsigned code) {
  if (!Enabled()) return;
  SetParam("Type", code);
  std::string body;
  // The map iterates in name order: with ClientID "x" and code 7 the body is "ClientID=x&Type=7".
  for (const auto& [name, value] : params_) {
    if (!body.empty()) body += '&';
    body += name + "=" + value;
  }
  Queue(body);
}

void StatManager::SetParam(const char* name, const char* value) {
  if (name == nullptr) return;
  if (value == nullptr) {
    params_.erase(name);
  } else {
    params_[name] = value;
  }
}

void StatManager::SetParam(const char* name, unsigned value) { SetParam(name, std::to_string(value).c_str()); }

const char* StatManager::GetParam(const char* name) const {
  auto it = params_.find(name);
  return it == params_.end() ? nullptr : it->second.c_str();
}

void StatManager::ReportDetailOnly(unsigned code) {
  if (settings_.detail) ReportStage(code);
}

// `change` runs under the lock, which is not recursive, so it must not call Detail or
// UpdateDetail.
void StatManager::UpdateDetail(const std::function<void(StatDetail&)>& change) {
  std::lock_guard<std::mutex> guard(detail_lock_);
  change(detail_);
}

StatDetail StatManager::Detail() const {
  std::lock_guard<std::mutex> guard(detail_lock_);
  return detail_;
}
