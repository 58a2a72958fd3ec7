/*
 * Provides a running nginx: the constructor takes over one named by an environment variable or
 * else starts its own through a script, and the destructor stops just what was started here.
 * `port_` stays 0 until there is a port to use, which is what callers check with ok().
 */
#include "local_nginx.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "loopback.h"
#include "os/child_process.h"

namespace httptest {

LocalNginx::LocalNginx() {
  os::NetStartup();
  if (const char* state = std::getenv("LOADER_TEST_SERVERS_DIR")) {
    std::ifstream in(std::filesystem::path(state) / "nginx.port");
    int port = 0;
    in >> port;
    root_ = std::filesystem::path(state) / "root";
    access_log_ = std::filesystem::path(state) / "prefix" / "access.log";
    port_ = static_cast<uint16_t>(port);
    return;
  }
#if defined(NGINX_SERVE_SCRIPT) && defined(NGINX_TEST_LOCATIONS)
  root_ = dir_.path() / "root";
  const auto prefix = dir_.path() / "prefix";
  access_log_ = prefix / "access.log";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(prefix / "conf.d");
  std::filesystem::copy_file(NGINX_TEST_LOCATIONS, prefix / "conf.d" / "tests.conf");
  const uint16_t chosen = testutil::FreePort();
  os::ChildProcess child;
  if (!os::StartChildProcess({"/bin/bash", NGINX_SERVE_SCRIPT, root_.string(), std::to_string(chosen), prefix.string()},
                             &child))
    return;
  // Kept before the wait for the port, so a server that never opens it is still stopped.
  process_ = child.handle;
  if (testutil::WaitForPort(chosen)) port_ = chosen;
#endif
}

LocalNginx::~LocalNginx() {
  // Zero if the server was started elsewhere or not at all.
  if (process_ == 0) return;
#if defined(NGINX_SERVE_SCRIPT)
  // The master stops its workers; a killed master would leave them behind.
  const auto prefix = dir_.path() / "prefix";
  std::system(
      ("nginx -p '" + prefix.string() + "' -c '" + (prefix / "nginx.conf").string() + "' -s stop 2>/dev/null").c_str());
  os::ChildProcess child{process_};
  os::WaitChildProcess(&child);
#endif
}

}  // namespace httptest
