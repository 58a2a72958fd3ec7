// nginx on 127.0.0.1 for downloader tests and benchmarks. Natively the test
// starts it (tools/nginx/serve with the test locations) and stops it; a
// Windows test under Wine cannot start Linux programs, so there a ctest
// fixture (nginx_fixture.sh) starts it and LOADER_TEST_SERVERS_DIR names its
// state directory: the port in nginx.port, the served files in root/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "test_util.h"

namespace httptest {

class LocalNginx {
 public:
  LocalNginx();
  ~LocalNginx();
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // The served directory.
  const std::filesystem::path& root() const { return root_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // nginx's access log: one line per request, written as each one ends.
  const std::filesystem::path& access_log() const { return access_log_; }

 private:
  testutil::TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path access_log_;
  uint16_t port_ = 0;
  intptr_t process_ = 0;
};

}  // namespace httptest
