// A PostgreSQL cluster of its own for a test: initdb into a temporary folder,
// a server listening only on a unix socket in that folder, stopped and
// removed at the end. As root the server runs as the "postgres" user, since
// PostgreSQL refuses to run as root.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_util.h"

namespace testutil {

class ThrowawayPostgres {
 public:
  // Tests run without fsync; a benchmark asks for a durable server.
  explicit ThrowawayPostgres(bool durable = false) {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error_)) {
      if (fs::exists(entry.path() / "bin" / "initdb")) bin_ = entry.path() / "bin";
    }
    if (bin_.empty()) {
      problem_ = "no PostgreSQL server under /usr/lib/postgresql (Debian package postgresql)";
      return;
    }
    const fs::path data = dir_.path() / "data";
    as_user_ = geteuid() == 0 ? "runuser -u postgres -- " : "";
    if (geteuid() == 0 && std::system(("chown postgres " + dir_.path().string()).c_str()) != 0) {
      problem_ = "cannot hand the folder to the postgres user";
      return;
    }
    const std::string quiet = " >" + (dir_.path() / "setup.log").string() + " 2>&1";
    if (Run((bin_ / "initdb").string() + " -D " + data.string() + " -U stats -A trust --no-sync -E UTF8 --locale=C" +
            quiet) != 0) {
      problem_ = "initdb failed";
      return;
    }
    const std::string options = "-c listen_addresses='' -k " + dir_.path().string() + (durable ? "" : " -c fsync=off");
    if (Run((bin_ / "pg_ctl").string() + " -D " + data.string() + " -o \"" + options + "\" -l " +
            (dir_.path() / "server.log").string() + " -w start" + quiet) != 0) {
      problem_ = "the server did not start";
      return;
    }
    started_ = true;
  }
  ~ThrowawayPostgres() {
    if (started_)
      Run((bin_ / "pg_ctl").string() + " -D " + (dir_.path() / "data").string() + " -m immediate stop >/dev/null 2>&1");
  }

  // Empty when the cluster runs; else what went wrong.
  const std::string& problem() const { return problem_; }
  // A connection string for database `name` (default: the one initdb made).
  std::string Url(const std::string& name = "postgres") const {
    return "postgresql:///" + name + "?host=" + dir_.path().string() + "&user=stats";
  }

 private:
  int Run(const std::string& command) { return std::system((as_user_ + command).c_str()); }

  TempDir dir_;
  std::error_code error_;
  std::filesystem::path bin_;
  std::string as_user_;
  std::string problem_;
  bool started_ = false;
};

}  // namespace testutil
