// Connectors against peers on 127.0.0.1: plain and asynchronous connects, the
// request header, the key message and security streams, MultiSocketConnector.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "net/cipher.h"
#include "net/kg_security_stream.h"
#include "net/kg_socket_connector.h"
#include "net/packet_format.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

// Seconds, then microseconds.
const KG_TimeVal kFiveSeconds = {5, 0};
const std::string kRequestHeader = "VLS\r\n\r\n";
// The two keys differ, so a stream that mixed up the sending and receiving key would fail the
// comparisons below.
constexpr uint32_t kClientSendKey = 0xC0FFEE01;
constexpr uint32_t kClientRecvKey = 0x5EED5EED;

// Runs `serve` on the first connection to a fresh listener, on its own thread.
class Peer {
 public:
  // The thread starts in the constructor body, when the listener member already exists, so a
  // client can connect as soon as the constructor returns. If the accept yields no socket, `serve`
  // is not called.
  explicit Peer(std::function<void(RawSocket&)> serve) {
    thread_ = std::thread([this, serve] {
      RawSocket s = listener_.Accept();
      if (s.get() != os::kNoSocket) serve(s);
    });
  }
  // Blocks until `serve` has returned. Whatever `serve` captures by reference must therefore be
  // declared before the Peer, and can be read without a race once the Peer is gone.
  ~Peer() { thread_.join(); }
  uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  std::thread thread_;
};

// The payload of a key message as a server builds it.
std::string KeyMessage(int kind, uint32_t clientSend, uint32_t clientRecv) {
  // Kind 1 has a 32-byte message, the other kinds one of 42 bytes. The filler is non-zero, and the
  // first two bytes must be 0x20 and 0x00 or the client refuses the message.
  std::string m(kind == 1 ? 32 : 42, '\x55');
  m[0] = 0x20;
  m[1] = 0x00;
  auto* p = reinterpret_cast<uint8_t*>(&m[0]);
  if (kind == 1) {
    // Kind 1 carries the keys with all bits inverted, the send key behind the receive key:
    // 0xC0FFEE01 is written as 0x3F0011FE at offset 12.
    kgnet::WriteU32(p + 12, ~clientSend);
    kgnet::WriteU32(p + 8, ~clientRecv);
  } else {
    // Here the send key comes first, at offset 8, and both words are scrambled instead of
    // inverted.
    kgnet::WriteU32(p + 8, kgnet::ScrambleKeyWord(clientSend));
    kgnet::WriteU32(p + 17, kgnet::ScrambleKeyWord(clientRecv));
  }
  return m;
}

std::string Framed(const std::string& payload) {
  std::string h(2, '\0');
  // The length counts the payload without its own two bytes: a 42-byte message is announced as 42
  // and takes 44 bytes on the wire.
  kgnet::WriteU16(reinterpret_cast<uint8_t*>(&h[0]), static_cast<uint16_t>(payload.size()));
  return h + payload;
}

// A key server: reads the request header, sends the key message, then echoes
// one packet through its own security stream with the keys crossed.
std::function<void(RawSocket&)> KeyServer(int kind, bool checks, std::string* seenHeader) {
  // Captures by value because the returned function outlives this call. `seenHeader` is copied as
  // a pointer, so its string must live until the peer's thread has been joined.
  return [=](RawSocket& s) {
    *seenHeader = s.RecvExactly(kRequestHeader.size());
    if (!s.SendAll(Framed(KeyMessage(kind == 4 ? 2 : kind, kClientSendKey, kClientRecvKey)))) return;
    if (kind == 4) return;
    KG_ComPtr<IKG_SocketStream> plain(new KG_SocketStream(s.release(), Loopback(0)));
    const KG_TimeVal wait = {10, 0};
    plain->SetTimeout(&wait);
    // What the client receives with is what this side sends with, so the client's receive key goes
    // in the first key position and its send key in the second.
    KG_ComPtr<IKG_SocketStream> secure(
        KG_SecuritySocketStream::Create(plain.Get(), kClientRecvKey, kClientSendKey, kind, checks, checks));
    KG_ComPtr<IKG_Buffer> got;
    if (secure->Recv(got.Receive()) == 1) secure->Send(got.Get());
  };
}

TEST(Connector, TickCountStartsAtOneAndAdvances) {
  const uint32_t first = KG_GetTickCount();
  EXPECT_GE(first, 1u);
  EXPECT_LT(first, 0x80000000u);
  // The system tick moves in steps (and under Wine on a busy machine only
  // when the server's clock thread runs): wait for it to move rather than
  // expecting a given step after a given sleep.
  uint32_t advanced = 0;
  for (int i = 0; i < 200 && advanced == 0; ++i) {
    os::SleepMilliseconds(10);
    // Unsigned subtraction gives the right distance even if the counter wraps. A step backwards by
    // one would come out as 0xFFFFFFFF, which ends this loop but fails the upper bound below.
    advanced = KG_GetTickCount() - first;
  }
  EXPECT_GT(advanced, 0u);
  EXPECT_LT(advanced, 0x80000000u);  // forward, not a wrap backwards
}

TEST(Connector, SynchronousConnectSendsTheRequestHeaderAndPolls) {
  std::string seen;
  std::atomic<bool> done{false};
  Peer peer([&](RawSocket& s) {
    seen = s.RecvExactly(kRequestHeader.size());
    done = true;
    // Holds the connection open for a while, so that the client's poll meets a silent socket and
    // not a closed one.
    s.RecvFor(100);
  });
  KG_SocketConnector connector;
  KG_ComPtr<IKG_SocketStream> stream(connector.Connect("127.0.0.1", peer.port(), &kFiveSeconds, false, false));
  ASSERT_TRUE(stream);
  KG_ComPtr<IKG_Buffer> got;
  EXPECT_EQ(stream->RecvRawData(got.Receive()), -2);  // its time-out is (0, 0): a poll
  char text[64];
  uint16_t port = 0;
  EXPECT_EQ(stream->GetRemoteAddressString(&port, text, sizeof(text)), 1);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(port, peer.port());
  // `seen` is written by the peer's thread before it sets `done`; waiting for the atomic flag
  // first makes reading the string below free of a race.
  PollWhile(0, [&] { return done ? 1 : 0; });
  EXPECT_EQ(seen, kRequestHeader);
}

TEST(Connector, ConnectsOverIPv6AndWritesTheAddressCompressed) {
  Listener listener(os::FamilyInet6());
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  KG_SocketConnector connector;
  connector.SetRequestHeader(false);
  KG_ComPtr<IKG_SocketStream> stream(connector.Connect("::1", listener.port(), &kFiveSeconds, false, false));
  ASSERT_TRUE(stream);
  RawSocket accepted = listener.Accept();
  char text[64];
  uint16_t port = 0;
  ASSERT_EQ(stream->GetRemoteAddressString(&port, text, sizeof(text)), 1);
  EXPECT_STREQ(text, "::1");
  EXPECT_EQ(port, listener.port());
}

TEST(Connector, WithoutTheRequestHeaderNothingIsSent) {
  // Tells a peer that read nothing from one that never ran.
  std::string seen = "unset";
  {
    // The order of declarations matters: at the end of the block the stream closes first, then the
    // Peer joins its thread, so `seen` has its final value when it is checked.
    Peer peer([&](RawSocket& s) { seen = s.RecvFor(300); });
    KG_SocketConnector connector;
    connector.SetRequestHeader(false);
    KG_ComPtr<IKG_SocketStream> stream(connector.Connect("127.0.0.1", peer.port(), nullptr, true, false));
    ASSERT_TRUE(stream);
  }  // the peer has read until the stream closed
  EXPECT_EQ(seen, "");
}

TEST(Connector, RefusedConnectsFailSynchronouslyAndAsynchronously) {
  const uint16_t refused = RefusedPort();
  KG_SocketConnector connector;
  LogCapture log;
  EXPECT_EQ(connector.Connect("127.0.0.1", refused, &kFiveSeconds, false, false), nullptr);
  EXPECT_TRUE(log.Contains("in KG_SocketConnector::Connect"));
  EXPECT_EQ(connector.Connect(nullptr, refused, nullptr, false, false), nullptr);
  EXPECT_TRUE(log.Contains("ERROR(cszIPAddress)"));

  // An asynchronous Connect returns null even while the attempt is under way. The outcome comes
  // from CheckConnectResult: 0 for failure, 1 with no stream while pending, 1 with a stream when
  // connected.
  EXPECT_EQ(connector.Connect("127.0.0.1", refused, &kFiveSeconds, false, true), nullptr);
  IKG_SocketStream* out = nullptr;
  EXPECT_EQ(PollWhile(1, [&] { return connector.CheckConnectResult(&out); }), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(connector.CheckConnectResult(&out), 0);  // the failed attempt holds nothing
}

TEST(Connector, DeadlineOfOneMicrosecondEndsTheAttemptAfterAMillisecond) {
  // Something does listen here, so the connect itself can succeed and the failure must come from
  // the deadline.
  Listener live;
  KG_SocketConnector connector;
  const KG_TimeVal tiny = {0, 1};
  EXPECT_EQ(connector.Connect("127.0.0.1", live.port(), &tiny, false, true), nullptr);
  // Long enough for the deadline to pass even where the system tick advances in steps of about 16
  // ms.
  os::SleepMilliseconds(20);
  LogCapture log;
  IKG_SocketStream* out = nullptr;
  EXPECT_EQ(connector.CheckConnectResult(&out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(log.Contains("ERROR(KG_GetTickCount() <= m_uTimeOutTickCount)"));
}

TEST(Connector, AsynchronousConnectYieldsTheStreamOnce) {
  Peer peer([](RawSocket& s) { s.RecvFor(200); });
  KG_SocketConnector connector;
  EXPECT_EQ(connector.Connect("127.0.0.1", peer.port(), &kFiveSeconds, false, true), nullptr);
  KG_ComPtr<IKG_SocketStream> stream;
  int result = PollWhile(-3, [&] {
    int r = connector.CheckConnectResult(stream.Receive());
    // Pending and connected both return 1 and differ only in whether a stream was stored. Mapping
    // the pending case to -3 keeps PollWhile going, while success or failure ends it.
    return r == 1 && !stream ? -3 : r;
  });
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->IsAlive());
}

// One run of the test below; `checks` is used for both check arguments on the client and on the
// server, so the two ends agree.
struct SecurityCase {
  int kind;
  bool buffered;
  bool checks;
};

TEST(ConnectSecurity, BuildsAWorkingSecurityStreamForEveryKind) {
  // Covers kinds 0 to 3, with kinds 1 and 3 run both buffered and unbuffered.
  const SecurityCase cases[] = {{0, true, true}, {1, true, false}, {2, false, true},
                                {3, true, true}, {1, false, true}, {3, false, false}};
  for (const SecurityCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " buffered " << c.buffered);
    std::string seen;
    Peer peer(KeyServer(c.kind, c.checks, &seen));
    KG_SocketConnector connector;
    LogCapture log;
    KG_ComPtr<IKG_SocketStream> stream(connector.ConnectSecurity("127.0.0.1", peer.port(), &kFiveSeconds, c.kind,
                                                                 c.checks, c.checks, c.buffered, false));
    ASSERT_TRUE(stream);
    EXPECT_TRUE(log.Contains("SUCCESS(piResult)"));
    // The key getters are reached through the concrete class, so this cast relies on
    // ConnectSecurity having built a KG_SecuritySocketStream.
    auto* secure = static_cast<KG_SecuritySocketStream*>(stream.Get());
    EXPECT_EQ(secure->GetSendKey(), kClientSendKey);
    EXPECT_EQ(secure->GetRecvKey(), kClientRecvKey);
    const KG_TimeVal wait = {5, 0};
    stream->SetTimeout(&wait);
    auto message = MakeBuffer("a packet both ways");
    ASSERT_EQ(stream->Send(message.Get()), 1);
    KG_ComPtr<IKG_Buffer> echo;
    // A buffered stream answers -2 while the echo is still on its way and has to be polled; the
    // unbuffered one waits inside Recv, up to the time-out set above.
    int result =
        c.buffered ? PollWhile(-2, [&] { return stream->Recv(echo.Receive()); }) : stream->Recv(echo.Receive());
    ASSERT_EQ(result, 1);
    EXPECT_EQ(Bytes(echo.Get()), "a packet both ways");
    // The peer stored the header before it sent the key message, so once the echo has arrived this
    // string is no longer being written.
    EXPECT_EQ(seen, kRequestHeader);
  }
}

TEST(ConnectSecurity, RefusesBadKeyMessagesAndKindFour) {
  struct Case {
    const char* name;
    int kind;
    std::string payload;
  };
  std::string wrongFirst = KeyMessage(1, 1, 2);
  wrongFirst[0] = 0x21;
  std::string wrongSecond = KeyMessage(2, 1, 2);
  wrongSecond[1] = 0x01;
  // Each message is wrong in one respect: one byte short or long, a changed leading byte, or the
  // 32-byte form for kind 0, which expects 42 bytes. The last is a well-formed kind 2 message,
  // refused because the kind asked for is 4.
  const Case cases[] = {
      {"kind1_31_bytes", 1, KeyMessage(1, 1, 2).substr(0, 31)},
      {"kind1_33_bytes", 1, KeyMessage(1, 1, 2) + "x"},
      {"kind1_first_byte", 1, wrongFirst},
      {"kind2_second_byte", 2, wrongSecond},
      {"kind0_32_bytes", 0, KeyMessage(1, 1, 2)},
      {"kind4", 4, KeyMessage(2, 1, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](RawSocket& s) {
      s.RecvExactly(kRequestHeader.size());
      s.SendAll(Framed(c.payload));
      // Keeps the connection open after the message, so the refusal has to come from its content
      // and not from a disconnect.
      s.RecvFor(300);
    });
    KG_SocketConnector connector;
    const uint32_t start = os::TickCount();
    EXPECT_EQ(connector.ConnectSecurity("127.0.0.1", peer.port(), &kFiveSeconds, c.kind, true, true, true, false),
              nullptr);
    // The limit lies below the five-second deadline, so merely timing out would fail the test.
    EXPECT_LT(os::TickCount() - start, 4000u) << "refused when the message arrives, not at the deadline";
  }
  uint32_t s = 0, r = 0;
  // Calls the parser directly with two different keys to pin down the order of its outputs: send
  // key, then receive key. The temporary string lives until the end of the full expression, so the
  // pointer into it stays valid during the call.
  EXPECT_TRUE(ParseSecurityKeyMessage(1, reinterpret_cast<const uint8_t*>(KeyMessage(1, 7, 9).data()), 32, &s, &r));
  EXPECT_EQ(s, 7u);
  EXPECT_EQ(r, 9u);
}

TEST(ConnectSecurity, AsynchronousKeyMessageSplitAcrossSegments) {
  Peer peer([&](RawSocket& s) {
    s.RecvExactly(kRequestHeader.size());
    const std::string wire = Framed(KeyMessage(2, kClientSendKey, kClientRecvKey));
    // Cuts the 44 bytes into pieces of 1, 4, 15 and 24. The first cut splits the two-byte length;
    // the one at 20 falls after the first byte of the receive key, which starts at payload offset
    // 17, wire offset 19.
    const size_t cuts[] = {0, 1, 5, 20, wire.size()};
    for (int i = 0; i < 4; ++i) {
      s.SendAll(wire.substr(cuts[i], cuts[i + 1] - cuts[i]));
      // The pauses make the pieces arrive apart from each other; the last one is sent at least 150
      // ms after the first.
      os::SleepMilliseconds(50);
    }
    s.RecvFor(300);
  });
  KG_SocketConnector connector;
  EXPECT_EQ(connector.ConnectSecurity("127.0.0.1", peer.port(), &kFiveSeconds, 2, false, false, true, true), nullptr);
  KG_ComPtr<IKG_SocketStream> stream;
  int pendingCalls = 0;
  int result = PollWhile(-3, [&] {
    int r = connector.CheckConnectResult(stream.Receive());
    if (r == 1 && !stream) {
      ++pendingCalls;
      return -3;
    }
    return r;
  });
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(stream);
  EXPECT_GT(pendingCalls, 10);  // polled while the pieces trickled in
  EXPECT_EQ(static_cast<KG_SecuritySocketStream*>(stream.Get())->GetSendKey(), kClientSendKey);
}

TEST(MultiConnector, HandsOutTheFirstLiveStream) {
  std::string seen;
  Peer live([&](RawSocket& s) { seen = s.RecvExactly(kRequestHeader.size()); });
  MultiSocketConnector multi;
  multi.AddAddress("127.0.0.1", RefusedPort());
  // The only live address sits between two refused ones, so a refusal on either side of it must
  // not end the whole attempt.
  multi.AddAddress("127.0.0.1", live.port());
  multi.AddAddress("127.0.0.1", RefusedPort());
  EXPECT_EQ(multi.Connect(), nullptr);
  KG_ComPtr<IKG_SocketStream> stream;
  int result = PollWhile(-3, [&] {
    int r = multi.CheckConnectResult(stream.Receive());
    return r == 1 && !stream ? -3 : r;
  });
  ASSERT_EQ(result, 1);
  ASSERT_TRUE(stream);
  uint16_t port = 0;
  char text[32];
  ASSERT_EQ(stream->GetRemoteAddressString(&port, text, sizeof(text)), 1);
  // The port shows which of the three addresses the stream belongs to, as they all share the same
  // IP address.
  EXPECT_EQ(port, live.port());
  stream.Reset();
}

TEST(MultiConnector, AllRefusedReportsAndFails) {
  MultiSocketConnector multi;
  for (int i = 0; i < 3; ++i) multi.AddAddress("127.0.0.1", RefusedPort());
  multi.Connect();
  LogCapture log;
  IKG_SocketStream* out = nullptr;
  // The result stays 1 while an attempt is still pending and turns to 0 once all three have been
  // refused.
  EXPECT_EQ(PollWhile(1, [&] { return multi.CheckConnectResult(&out); }), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(log.Contains("ERROR(!nAllFailed)"));
  EXPECT_TRUE(log.Contains("in MultiSocketConnector::CheckConnectResult"));

  // With no address added there is nothing to wait for, so the first check already reports failure
  // instead of pending.
  MultiSocketConnector empty;
  EXPECT_EQ(empty.CheckConnectResult(&out), 0);
}

}  // namespace
