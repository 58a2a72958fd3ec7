// The reference update server, started as its own process on 127.0.0.1.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "loopback.h"
#include "os/child_process.h"
#include "os/socket.h"
#include "store/file_id.h"
#include "test_util.h"
#include "update/update_protocol.h"
#include "update/update_query.h"

namespace {

using UpdateProtocol::Decode;
using updatetest::Ask;
using updatetest::Query;

// Builds the on-disk name of a package: the file id of "version.pcfg" as 16 hex digits, then the
// from and to versions. The longest result is 16 + 1 + 10 + 1 + 10 + 4 = 42 characters, so the
// 64-byte buffer cannot cut it short.
std::string VersionPackageName(unsigned from, unsigned to) {
  char name[64];
  std::snprintf(name, sizeof(name), "%016" PRIx64 "_%u_%u.pak", FileSystem::ComputeFileId("version.pcfg"), from, to);
  return name;
}

using testutil::FreePort;

// Gives each test its own directory, port and server process, so one test can publish packages or
// send broken queries without changing what another sees. SetUp returns normally only once the
// server accepts connections.
class UpdateServerProcess : public testing::Test {
 protected:
  testutil::TempDir dir_;
  // Must stay declared below dir_, because members are initialised in declaration order and this
  // one reads dir_.
  std::filesystem::path publish_ = dir_.path() / "publish";
  uint16_t port_ = FreePort();
  os::ChildProcess server_;

  void SetUp() override {
    os::NetStartup();
    std::filesystem::create_directories(publish_);
    testutil::WriteFile(publish_ / VersionPackageName(0, 3), std::string(300, 'a'));
    // The newest full package. Versions have to be compared as numbers: as text "0_12" sorts
    // before "0_3", which would make 3 the newest.
    testutil::WriteFile(publish_ / VersionPackageName(0, 12), std::string(1200, 'b'));
    testutil::WriteFile(publish_ / VersionPackageName(12, 13), std::string(99, 'd'));  // delta: not a full package
    // Carries another file's id and the higher version 99, so an answer of 99 would mean the id in
    // the name was ignored.
    testutil::WriteFile(publish_ / "0123456789abcdef_0_99.pak", "other file");
    testutil::WriteFile(dir_.path() / "server.conf", "# test catalog\nlisten 127.0.0.1 " + std::to_string(port_) +
                                                         "\nproduct frhlw " + publish_.string() +
                                                         "\nbaseurl frhlw http://127.0.0.1:1/a/\n"
                                                         "baseurl frhlw http://127.0.0.1:1/b/ preferred\n");
    ASSERT_TRUE(os::StartChildProcess({UPDATE_SERVER_PATH, (dir_.path() / "server.conf").string()}, &server_));
    // Starting the process does not mean it listens yet, so connecting is retried up to 500 times
    // with 10 ms pauses, about 5 seconds of waiting. The probe that succeeds is closed without
    // sending a query.
    for (int i = 0; i < 500; ++i) {
      os::SocketHandle s = testutil::ConnectLoopback(port_);
      if (s != os::kNoSocket) {
        os::CloseSocket(s);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "update-server did not start";
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so a server that started but never
  // accepted a connection is still killed.
  void TearDown() override { os::KillChildProcess(&server_); }
};

TEST_F(UpdateServerProcess, AnswersWithTheNewestPublishedVersionFile) {
  UpdateProtocol::ProductInfo info;
  ASSERT_EQ(Ask(port_, Query("frhlw"), "frhlw", info), Decode::kDone);
  EXPECT_EQ(info.version, 12u);
  EXPECT_EQ(info.package_size, 1200u);
  ASSERT_EQ(info.base_urls.size(), 2u);
  EXPECT_EQ(info.base_urls[0].url, "http://127.0.0.1:1/a/");
  // The base URLs arrive in the order of the configuration lines, and only the second line is
  // marked preferred.
  EXPECT_FALSE(info.base_urls[0].preferred);
  EXPECT_TRUE(info.base_urls[1].preferred);

  // A query trickling in byte by byte is answered the same.
  ASSERT_EQ(Ask(port_, Query("frhlw"), "frhlw", info, true), Decode::kDone);
  EXPECT_EQ(info.version, 12u);
}

TEST_F(UpdateServerProcess, ReloadsWhenThePublishDirectoryChanges) {
  UpdateProtocol::ProductInfo info;
  // Asking before the change makes the server answer 12 first, so the later 13 has to come from
  // noticing the new file without a restart.
  ASSERT_EQ(Ask(port_, Query("frhlw"), "frhlw", info), Decode::kDone);
  EXPECT_EQ(info.version, 12u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a new directory time stamp
  testutil::WriteFile(publish_ / VersionPackageName(0, 13), std::string(1300, 'c'));
  ASSERT_EQ(Ask(port_, Query("frhlw"), "frhlw", info), Decode::kDone);
  EXPECT_EQ(info.version, 13u);
  EXPECT_EQ(info.package_size, 1300u);
}

TEST_F(UpdateServerProcess, BadRequestsCostOnlyTheirConnection) {
  UpdateProtocol::ProductInfo info;
  std::vector<uint8_t> wrong_type = Query("frhlw");
  // Each damaged query differs from a valid one in a single byte, so it is that byte alone that
  // has to be refused.
  wrong_type[2] = 5;
  std::vector<uint8_t> wrong_length = Query("frhlw");
  wrong_length[0] = 0xFF;
  std::vector<uint8_t> huge(70000, 'x');
  for (const auto& bad : {wrong_type, wrong_length, huge, Query("unknown-product")}) {
    EXPECT_NE(Ask(port_, bad, "frhlw", info), Decode::kDone);
  }
  // A client that connects and says nothing does not block the others.
  os::SocketHandle silent = testutil::ConnectLoopback(port_);
  // Asked while the silent connection is still open; closing that one first would prove nothing
  // about blocking.
  ASSERT_EQ(Ask(port_, Query("frhlw"), "frhlw", info), Decode::kDone);
  os::CloseSocket(silent);
  EXPECT_EQ(info.version, 12u);
}

TEST_F(UpdateServerProcess, ManyClientsAtOnce) {
  constexpr int kClients = 200;
  std::vector<os::SocketHandle> sockets;
  std::vector<uint8_t> q = Query("frhlw");
  for (int i = 0; i < kClients; ++i) {
    os::SocketHandle s = testutil::ConnectLoopback(port_);
    ASSERT_NE(s, os::kNoSocket);
    // The first pass leaves every client with an unfinished query, so the server has to keep
    // partial input for 200 connections at the same time.
    os::SocketSend(s, q.data(), 3);  // half a query each, all held open together
    sockets.push_back(s);
  }
  int answered = 0;
  for (os::SocketHandle s : sockets) {
    os::SocketSend(s, q.data() + 3, static_cast<int>(q.size() - 3));
    std::vector<uint8_t> answer;
    UpdateProtocol::ProductInfo info;
    // An answer may arrive in pieces, so the bytes are collected and decoded again from the start
    // after each read. A timeout, error or closed connection ends the loop with the client
    // uncounted, which makes the final comparison fail.
    for (int i = 0; i < 100; ++i) {
      os::WaitTime wait{5, 0};
      if (os::WaitReadable(s, &wait) <= 0) break;
      uint8_t buf[512];
      int n = os::SocketRecv(s, buf, sizeof(buf));
      if (n <= 0) break;
      answer.insert(answer.end(), buf, buf + n);
      if (UpdateProtocol::DecodeResponse(answer.data(), answer.size(), "frhlw", info) == Decode::kDone) {
        ++answered;
        break;
      }
    }
    os::CloseSocket(s);
  }
  EXPECT_EQ(answered, kClients);
}

}  // namespace
