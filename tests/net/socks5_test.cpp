// SOCKS5 through a real microsocks started by the test with a user name and
// password (under Wine too: the proxy is the Linux program, started by path).
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "net/cipher.h"
#include "net/kg_security_stream.h"
#include "net/kg_socket_connector.h"
#include "net/packet_format.h"
#include "net_test_util.h"
#include "os/shell_job.h"

using namespace nettest;

namespace {

const char kUser[] = "loader";
const char kPassword[] = "s3cret-pass";

// microsocks on 127.0.0.1 with a user name and password, stopped at the end.
class Microsocks {
 public:
  Microsocks() {
    // RefusedPort closes its listener before the proxy binds the number, so another process can
    // take the port in between. Each of the three attempts therefore picks a new port.
    for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
      port_ = RefusedPort();
      const std::string command =
          "/usr/bin/microsocks -i 127.0.0.1 -p " + std::to_string(port_) + " -u " + kUser + " -P " + kPassword;
      if (!job_.Start(command)) return;
      // Wait (bounded) until it accepts connections.
      for (int i = 0; i < 300 && !running_; ++i) {
        RawSocket probe(os::OpenTcpSocket(os::FamilyInet()));
        // A completed connect is the sign that the proxy is ready. 300 tries with 10 ms sleeps
        // give it about 3 seconds, plus the time the connects take.
        running_ = os::ConnectSocket(probe.get(), Loopback(port_)) == 0;
        if (!running_) os::SleepMilliseconds(10);
      }
      if (!running_) job_.Stop();
    }
  }
  ~Microsocks() {
    job_.Stop();
    // Under Wine the shell cannot be waited for: wait until the port closes.
    for (int i = 0; i < 300 && running_; ++i) {
      RawSocket probe(os::OpenTcpSocket(os::FamilyInet()));
      // Here running_ turns false once a connect fails, which ends the wait. If the proxy never
      // came up, the loop is skipped.
      running_ = os::ConnectSocket(probe.get(), Loopback(port_)) == 0;
      if (running_) os::SleepMilliseconds(10);
    }
  }
  bool running() const { return running_; }
  uint16_t port() const { return port_; }

 private:
  os::ShellJob job_;
  bool running_ = false;
  uint16_t port_ = 0;
};

// A server for one connection: its thread accepts once, runs the given function on the socket and
// ends. The thread starts in the constructor body, after the members are initialised, and is
// joined before listener_ is destroyed.
class Peer {
 public:
  explicit Peer(std::function<void(RawSocket&)> serve) {
    thread_ = std::thread([this, serve] {
      // Accept gives up after 10 seconds and returns an empty socket, so the join in the
      // destructor cannot wait for a connection without end.
      RawSocket s = listener_.Accept();
      if (s.get() != os::kNoSocket) serve(s);
    });
  }
  ~Peer() {
    // Unblocks an Accept that never got its connection.
    if (thread_.joinable()) {
      RawSocket wake(os::OpenTcpSocket(os::FamilyInet()));
      // This connection makes Accept return at once, and the function then runs on it. After
      // served() the destructor only joins, because the test brings its own connection.
      if (!served_) os::ConnectSocket(wake.get(), Loopback(listener_.port()));
      thread_.join();
    }
  }
  uint16_t port() const { return listener_.port(); }
  void served() { served_ = true; }

 private:
  Listener listener_;
  std::thread thread_;
  bool served_ = false;
};

TEST(Socks5, ConnectsThroughMicrosocksWithUserAndPassword) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.running()) << "microsocks could not be started";
  Peer echo([](RawSocket& s) { s.SendAll(s.RecvExactly(5)); });
  echo.served();
  KG_SocketConnector connector;
  KG_ComPtr<IKG_SocketStream> stream(
      connector.ConnectThroughProxy("127.0.0.1", proxy.port(), kUser, kPassword, "127.0.0.1", echo.port()));
  ASSERT_TRUE(stream);
  auto hello = MakeBuffer("hello");
  EXPECT_EQ(stream->SendRawData(hello.Get()), 1);
  const KG_TimeVal wait = {5, 0};
  stream->SetTimeout(&wait);
  KG_ComPtr<IKG_Buffer> got;
  std::string all;
  // A stream may deliver the five bytes in pieces. At worst each receive brings one byte, so five
  // receives are enough.
  for (int i = 0; i < 5 && all.size() < 5; ++i)
    if (stream->RecvRawData(got.Receive()) == 1) all += Bytes(got.Get());
  EXPECT_EQ(all, "hello");
  EXPECT_EQ(stream->GetRemoteAddress(nullptr, nullptr), 1);
}

TEST(Socks5, WrongPasswordIsRefused) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.running());
  // The proxy refuses the login before it would connect here, so served() is not called and the
  // destructor wakes the thread.
  Peer target([](RawSocket&) {});
  KG_SocketConnector connector;
  EXPECT_EQ(connector.ConnectThroughProxy("127.0.0.1", proxy.port(), kUser, "wrong", "127.0.0.1", target.port()),
            nullptr);
}

TEST(Socks5, UserNameAndPasswordLengthsOutsideOneTo255FailBeforeSending) {
  // A stand-in proxy that records whether anything connected at all.
  Listener fakeProxy;
  // SOCKS5 stores each of these lengths in one byte, so 255 is the most it can carry and 256 is
  // the first length that must fail.
  const std::string tooLong(256, 'u');
  KG_SocketConnector connector;
  EXPECT_EQ(connector.ConnectThroughProxy("127.0.0.1", fakeProxy.port(), "", kPassword, "127.0.0.1", 1), nullptr);
  EXPECT_EQ(connector.ConnectThroughProxy("127.0.0.1", fakeProxy.port(), tooLong.c_str(), kPassword, "127.0.0.1", 1),
            nullptr);
  EXPECT_EQ(connector.ConnectThroughProxy("127.0.0.1", fakeProxy.port(), kUser, "", "127.0.0.1", 1), nullptr);
  EXPECT_EQ(connector.ConnectThroughProxy("127.0.0.1", fakeProxy.port(), kUser, tooLong.c_str(), "127.0.0.1", 1),
            nullptr);
  EXPECT_EQ(connector.ConnectThroughProxy("127.0.0.1", fakeProxy.port(), nullptr, kPassword, "127.0.0.1", 1), nullptr);
  // One check after all five calls is enough, because the listener would still hold any connection
  // made by one of them.
  EXPECT_FALSE(fakeProxy.HasPending(100)) << "nothing may reach the proxy";
}

TEST(Socks5, SecurityConnectionThroughTheProxy) {
  Microsocks proxy;
  ASSERT_TRUE(proxy.running());
  constexpr uint32_t kSend = 0x01020304, kRecv = 0x0A0B0C0D;
  Peer server([&](RawSocket& s) {
    std::string key(42, '\0');
    // The server speaks first: a 42-byte message starting with 0x20, with the client's send key
    // word at offset 8 and its receive key word at offset 17, both scrambled.
    key[0] = 0x20;
    kgnet::WriteU32(reinterpret_cast<uint8_t*>(&key[8]), kgnet::ScrambleKeyWord(kSend));
    kgnet::WriteU32(reinterpret_cast<uint8_t*>(&key[17]), kgnet::ScrambleKeyWord(kRecv));
    // The prefix holds the length low byte first: 0x2A is 42, the size without the prefix. The
    // explicit count of 2 keeps the zero byte, which would otherwise end the string.
    s.SendAll(std::string("\x2A\x00", 2) + key);
    KG_ComPtr<IKG_SocketStream> plain(new KG_SocketStream(s.release(), Loopback(0)));
    const KG_TimeVal wait = {5, 0};
    plain->SetTimeout(&wait);
    // The keys are crossed: the server sends with the client's receive key and receives with its
    // send key. With them the wrong way round the check values would not match.
    KG_ComPtr<IKG_SocketStream> secure(KG_SecuritySocketStream::Create(plain.Get(), kRecv, kSend, 3, true, true));
    KG_ComPtr<IKG_Buffer> got;
    if (secure->Recv(got.Receive()) == 1) secure->Send(got.Get());
  });
  server.served();
  KG_SocketConnector connector;
  KG_ComPtr<IKG_SocketStream> stream(connector.ConnectSecurityThroughProxy("127.0.0.1", proxy.port(), kUser, kPassword,
                                                                           "127.0.0.1", server.port(), 3, true, true));
  ASSERT_TRUE(stream);
  const KG_TimeVal wait = {5, 0};
  stream->SetTimeout(&wait);
  auto message = MakeBuffer("through the proxy");
  ASSERT_EQ(stream->Send(message.Get()), 1);
  KG_ComPtr<IKG_Buffer> echo;
  ASSERT_EQ(stream->Recv(echo.Receive()), 1);
  EXPECT_EQ(Bytes(echo.Get()), "through the proxy");
}

}  // namespace
