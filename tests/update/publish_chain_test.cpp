// The publishing chain end to end on 127.0.0.1: a release is published, nginx
// serves the publish directory, and the update server announces it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "loopback.h"
#include "os/child_process.h"
#include "os/socket.h"
#include "store/file_id.h"
#include "test_util.h"
#include "update/download_package.h"
#include "update/publisher.h"
#include "update/update_protocol.h"
#include "update/update_query.h"
#include "update/version_file.h"

namespace fs = std::filesystem;

namespace {

using testutil::FreePort;
using testutil::WaitForPort;

std::string Curl(const std::string& arguments) {
  std::string out;
  FILE* pipe = popen(("curl -s --max-time 10 " + arguments).c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

class PublishChain : public testing::Test {
 protected:
  testutil::TempDir dir_;
  fs::path release_ = dir_.path() / "release";
  fs::path publish_ = dir_.path() / "publish";
  uint16_t http_port_ = FreePort();
  uint16_t update_port_ = FreePort();
  os::ChildProcess nginx_, server_;

  void SetUp() override {
    os::NetStartup();
    fs::create_directories(release_ / "maps");
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    testutil::WriteFile(release_ / "game.dll", big);
    testutil::WriteFile(release_ / "maps/one.map", "first map");
    Publish::Manifest manifest;
    std::string error;
    ASSERT_TRUE(
        Publish::ParseManifest("product frhlw\nloose game.dll\ngroup maps maps\ncodec * lzo\n", manifest, error));
    Publish::Report report;
    ASSERT_TRUE(Publish::PublishRelease(manifest, release_, publish_, report, error)) << error;

    ASSERT_TRUE(os::StartChildProcess({"/bin/bash", NGINX_SERVE_SCRIPT, publish_.string(), std::to_string(http_port_),
                                       (dir_.path() / "nginx").string()},
                                      &nginx_));
    testutil::WriteFile(dir_.path() / "catalog",
                        "listen 127.0.0.1 " + std::to_string(update_port_) + "\nproduct frhlw " + publish_.string() +
                            "\nbaseurl frhlw http://127.0.0.1:" + std::to_string(http_port_) + "/ preferred\n");
    ASSERT_TRUE(os::StartChildProcess({UPDATE_SERVER_PATH, (dir_.path() / "catalog").string()}, &server_));
    ASSERT_TRUE(WaitForPort(http_port_));
    ASSERT_TRUE(WaitForPort(update_port_));
    // The port must be our nginx and nobody else's: fail fast otherwise.
    ASSERT_EQ(Curl("http://127.0.0.1:" + std::to_string(http_port_) + "/version.pcfg"),
              testutil::ReadFile(publish_ / "version.pcfg"));
  }
  void TearDown() override {
    os::KillChildProcess(&server_);
    // The serve script becomes nginx's master, which stops its workers and
    // then exits: wait for that. A killed master would leave the workers
    // behind, holding the test's output open.
    const fs::path prefix = dir_.path() / "nginx";
    int stopped = std::system(
        ("nginx -p '" + prefix.string() + "' -c '" + (prefix / "nginx.conf").string() + "' -s stop 2>/dev/null")
            .c_str());
    if (stopped == 0) {
      os::WaitChildProcess(&nginx_);
    } else {
      os::KillChildProcess(&nginx_);  // never got as far as its pid file
    }
  }
};

TEST_F(PublishChain, AnnouncedVersionFileAndPackagesAreServedByteForByte) {
  // The update server announces the published version file.
  UpdateProtocol::ProductInfo info;
  UpdateProtocol::Decode result = updatetest::Ask(update_port_, updatetest::Query("frhlw"), "frhlw", info);
  ASSERT_EQ(result, UpdateProtocol::Decode::kDone);
  EXPECT_EQ(info.version, 1u);
  ASSERT_EQ(info.base_urls.size(), 1u);

  // The version file's package, fetched from the announced base URL, checks out.
  std::string name = DownloadPackage::Name(FileSystem::ComputeFileId("version.pcfg"), 0, info.version);
  std::string package = Curl(info.base_urls[0].url + name);
  ASSERT_EQ(package.size(), info.package_size);
  EXPECT_EQ(DownloadPackage::Verify(reinterpret_cast<const uint8_t*>(package.data()), package.size(), info.package_size,
                                    68, nullptr),
            DownloadPackage::Check::kOk);

  // Every published file comes back whole and by range exactly as written;
  // the publisher's state is not served.
  EXPECT_TRUE(fs::exists(publish_ / Publish::kStateFileName));
  EXPECT_NE(Curl("'" + info.base_urls[0].url + Publish::kStateFileName + "'").find("404 Not Found"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(publish_)) {
    std::string file = entry.path().filename().string();
    if (file == Publish::kStateFileName) continue;
    std::string on_disk = testutil::ReadFile(entry.path());
    std::string url = info.base_urls[0].url + file;
    EXPECT_EQ(Curl("'" + url + "'"), on_disk) << file;
    if (on_disk.size() > 100) {
      EXPECT_EQ(Curl("-r 40-99 '" + url + "'"), on_disk.substr(40, 60)) << file;
    }
  }
}

}  // namespace
