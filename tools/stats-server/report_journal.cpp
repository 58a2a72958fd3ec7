#include "report_journal.h"

#include <cerrno>
#include <cstring>

ReportJournal::~ReportJournal() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ReportJournal::Open(const std::string& path, std::string& error) {
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) {
    error = "cannot open the journal " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void ReportJournal::Append(int64_t received, const std::string& body) {
  // A stored body holds no control characters (the parser refuses them), but
  // a line break would split a record, so the three that could are escaped
  // as form encoding would write them.
  std::string line = std::to_string(received) + '\t';
  for (char c : body) {
    if (c == '\n') line += "%0A";
    else if (c == '\r') line += "%0D";
    else if (c == '\t') line += "%09";
    else line += c;
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}
