// Cipher routines and security streams: every kind round trips, with and
// without check values; altered packets and failed sends behave.
#include <gtest/gtest.h>

#include <future>

#include "net/cipher.h"
#include "net/kg_security_stream.h"
#include "net/packet_format.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

const KG_TimeVal kTenSeconds = {10, 0};

TEST(Cipher, EveryKindRoundTripsEveryTailLength) {
  for (int kind = 0; kind <= 3; ++kind) {
    kgnet::CipherPair cipher;
    ASSERT_TRUE(kgnet::CipherForKind(kind, &cipher));
    for (size_t length = 1; length <= 37; ++length) {
      const std::string plain = Incompressible(length, static_cast<uint32_t>(length));
      std::string text = plain;
      uint32_t sendKey = 0xA1B2C3D4, recvKey = 0xA1B2C3D4;
      ASSERT_TRUE(cipher.send(reinterpret_cast<uint8_t*>(&text[0]), length, &sendKey));
      if (length >= 4) {
        EXPECT_NE(text, plain) << kind << "/" << length;
      }
      ASSERT_TRUE(cipher.recv(reinterpret_cast<uint8_t*>(&text[0]), length, &recvKey));
      EXPECT_EQ(text, plain) << kind << "/" << length;
      EXPECT_EQ(sendKey, recvKey);
      if (kind == 3)
        EXPECT_EQ(sendKey, 0xA1B2C3D4u * 31u + kgnet::kKeyStepAddend);
      else
        EXPECT_EQ(sendKey, 0xA1B2C3D4u);
    }
  }
  kgnet::CipherPair none;
  EXPECT_FALSE(kgnet::CipherForKind(-1, &none));
  EXPECT_FALSE(kgnet::CipherForKind(4, &none));
}

TEST(Cipher, FixedFormsOfWordXorAndDigestKeystream) {
  uint8_t data[6] = {0, 0, 0, 0, 0, 0};
  uint32_t key = 0x04030201;
  kgnet::WordXor(data, 6, &key);
  const uint8_t expected[6] = {1, 2, 3, 4, 1, 2};  // tail takes the key's low bytes
  EXPECT_EQ(0, std::memcmp(data, expected, 6));

  uint8_t two[2] = {0x0F, 0xF0};
  EXPECT_TRUE(kgnet::DigestKeystreamForward(two, 2, &key));
  EXPECT_EQ(two[0], 0xF0);
  EXPECT_EQ(two[1], 0x0F);
  uint8_t three[3] = {'a', 'b', 'c'};
  EXPECT_TRUE(kgnet::DigestKeystreamForward(three, 3, &key));
  EXPECT_EQ(three[0], static_cast<uint8_t>(~'c'));  // ends exchanged and complemented
  EXPECT_EQ(three[2], static_cast<uint8_t>(~'a'));
  EXPECT_FALSE(kgnet::DigestKeystreamForward(three, 0, &key));
  EXPECT_FALSE(kgnet::DigestKeystreamForward(three, 3, nullptr));
}

TEST(Cipher, KeyWordScramblingRoundTrips) {
  for (uint32_t word : {0u, 1u, 0xDEADBEEFu, 0xFFFFFFFFu})
    EXPECT_EQ(kgnet::UnscrambleKeyWord(kgnet::ScrambleKeyWord(word)), word);
}

// A client security stream and the server's mirror of it (keys crossed).
struct SecurePair {
  KG_ComPtr<IKG_SocketStream> client;
  KG_ComPtr<IKG_SocketStream> server;
  KG_ComPtr<IKG_SocketStream> clientInner;
};

SecurePair MakeSecurePair(int kind, bool sendCheck, bool recvCheck) {
  SecurePair pair;
  SocketPair sockets = MakePair();
  auto* clientPlain = new KG_BufferedSocketStream(sockets.client.release(), Loopback(0));
  clientPlain->Init();
  auto* serverPlain = new KG_SocketStream(sockets.peer.release(), Loopback(0));
  pair.clientInner.Reset(clientPlain);
  KG_ComPtr<IKG_SocketStream> serverInner(serverPlain);
  serverInner->SetTimeout(&kTenSeconds);
  pair.client.Reset(KG_SecuritySocketStream::Create(clientPlain, 0x11111111, 0x22222222, kind, sendCheck, recvCheck));
  pair.server.Reset(KG_SecuritySocketStream::Create(serverPlain, 0x22222222, 0x11111111, kind, recvCheck, sendCheck));
  return pair;
}

TEST(SecurityStream, EveryKindWithAndWithoutChecksRoundTrips) {
  for (int kind = 0; kind <= 3; ++kind) {
    for (int checks = 0; checks < 4; ++checks) {
      const bool sendCheck = checks & 1, recvCheck = checks & 2;
      SCOPED_TRACE(::testing::Message() << "kind " << kind << " checks " << checks);
      SecurePair p = MakeSecurePair(kind, sendCheck, recvCheck);
      ASSERT_TRUE(p.client && p.server);
      for (size_t length : {1u, 3u, 4u, 1000u, 70000u}) {
        const std::string message = Compressible(length);
        auto up = MakeBuffer(message);
        auto upSent = std::async(std::launch::async, [&] { return p.client->Send(up.Get()); });
        KG_ComPtr<IKG_Buffer> got;
        ASSERT_EQ(p.server->Recv(got.Receive()), 1);
        EXPECT_TRUE(Bytes(got.Get()) == message);
        ASSERT_EQ(upSent.get(), 1);
        EXPECT_NE(Bytes(up.Get()), message) << "the caller's buffer now holds ciphertext";

        auto down = MakeBuffer(message);
        auto downSent = std::async(std::launch::async, [&] { return p.server->Send(down.Get()); });
        ASSERT_EQ(PollWhile(-2, [&] { return p.client->Recv(got.Receive()); }), 1);
        EXPECT_TRUE(Bytes(got.Get()) == message);
        ASSERT_EQ(downSent.get(), 1);
      }
    }
  }
}

TEST(SecurityStream, AlteredCiphertextIsRefusedWithTheReceiveCheck) {
  for (int kind = 0; kind <= 3; ++kind) {
    SCOPED_TRACE(kind);
    SocketPair sockets = MakePair();
    RawSocket forger = std::move(sockets.peer);
    KG_ComPtr<IKG_SocketStream> inner(new KG_SocketStream(sockets.client.release(), Loopback(0)));
    inner->SetTimeout(&kTenSeconds);
    KG_ComPtr<IKG_SocketStream> receiver(KG_SecuritySocketStream::Create(inner.Get(), 1, 2, kind, false, true));

    // Make a valid checked packet by ciphering the way a server does, then flip one bit.
    SocketPair other = MakePair();
    KG_ComPtr<IKG_SocketStream> senderInner(new KG_SocketStream(other.client.release(), Loopback(0)));
    KG_ComPtr<IKG_SocketStream> sender(KG_SecuritySocketStream::Create(senderInner.Get(), 2, 1, kind, true, false));
    const std::string text = "an order the server must not see changed";
    auto message = MakeBuffer(text);
    ASSERT_EQ(sender->Send(message.Get()), 1);
    std::string wire = other.peer.RecvExactly(2 + 4 + text.size());
    ASSERT_EQ(wire.size(), 2 + 4 + text.size());
    std::string altered = wire;
    altered[20] = static_cast<char>(altered[20] ^ 0x10);
    forger.SendAll(altered);
    KG_ComPtr<IKG_Buffer> got;
    EXPECT_EQ(receiver->Recv(got.Receive()), -1);
    EXPECT_FALSE(got);
  }
}

// The check value as peers compute it: the CRC-16/GSM of the data (the
// complemented register), the register continued from that value over the
// send key word's four bytes, lowest first, then complemented. The values
// were worked out apart from this code:
//   def reg(r, d):
//       for b in d:
//           r ^= b << 8
//           for _ in range(8): r = ((r << 1) ^ 0x1021) & 0xFFFF if r & 0x8000 else (r << 1) & 0xFFFF
//       return r
//   check = lambda d, key: reg(reg(0, d) ^ 0xFFFF, key.to_bytes(4, 'little')) ^ 0xFFFF
TEST(SecurityStream, CheckValueContinuesFromTheCrc16GsmOfTheData) {
  const std::string digits = "123456789";  // CRC-16/GSM 0xCE3C
  struct {
    std::string data;
    uint32_t key;
    uint16_t value;
  } cases[] = {{digits, 0x11223344, 0x04C9}, {"", 0, 0x7B3F}, {std::string(5, '\0'), 0xDEADBEEF, 0x8F54}};
  for (const auto& c : cases) {
    EXPECT_EQ(SecurityCheckValue(reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<uint32_t>(c.data.size()),
                                 c.key),
              c.value)
        << c.data.size();
  }

  // On the wire it is the first word of the deciphered prefix.
  SocketPair sockets = MakePair();
  KG_ComPtr<IKG_SocketStream> inner(new KG_SocketStream(sockets.client.release(), Loopback(0)));
  KG_ComPtr<IKG_SocketStream> sender(KG_SecuritySocketStream::Create(inner.Get(), 0x11223344, 1, 2, true, false));
  auto message = MakeBuffer(digits);
  ASSERT_EQ(sender->Send(message.Get()), 1);
  std::string wire = sockets.peer.RecvExactly(2 + 4 + digits.size());
  ASSERT_EQ(wire.size(), 2 + 4 + digits.size());
  uint32_t key = 0x11223344;
  ASSERT_TRUE(kgnet::WordXor(reinterpret_cast<uint8_t*>(&wire[2]), 4 + digits.size(), &key));
  EXPECT_EQ(kgnet::ReadU16(reinterpret_cast<const uint8_t*>(&wire[2])), 0x04C9);
  EXPECT_EQ(wire.substr(6), digits);
}

TEST(SecurityStream, FailedSendRestoresPlaintextAndKeys) {
  for (int kind = 0; kind <= 3; ++kind) {
    for (bool check : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << " check " << check);
      RawSocket peer;
      auto inner = MakeStream(&peer);
      inner->SetMaxProtocolSize(16);  // the inner send refuses anything longer
      KG_ComPtr<KG_SecuritySocketStream> stream(
          KG_SecuritySocketStream::Create(inner.Get(), 0x12345678, 0x9ABCDEF0, kind, check, false));
      const std::string message = "plaintext longer than sixteen bytes";
      auto buffer = MakeBuffer(message);
      EXPECT_EQ(stream->Send(buffer.Get()), -1);
      EXPECT_EQ(Bytes(buffer.Get()), message);
      EXPECT_EQ(stream->GetSendKey(), 0x12345678u);
      EXPECT_EQ(stream->GetRecvKey(), 0x9ABCDEF0u);
      // The key still matches the peer's: a short packet goes through and decodes.
      inner->SetMaxProtocolSize(0x100000);
      ASSERT_EQ(stream->Send(buffer.Get()), 1);
    }
  }
}

TEST(SecurityStream, RefusesRawAndReservedTransfersAndForwardsQueries) {
  RawSocket peer;
  auto inner = MakeStream(&peer);
  KG_ComPtr<IKG_SocketStream> stream(KG_SecuritySocketStream::Create(inner.Get(), 1, 2, 2, false, false));
  auto buffer = MakeBuffer("x");
  KG_ComPtr<IKG_Buffer> got;
  EXPECT_EQ(stream->SendRawData(buffer.Get()), -1);
  EXPECT_EQ(stream->SendReservedBuffer(buffer.Get(), 0), -1);
  EXPECT_EQ(stream->RecvRawData(got.Receive()), -1);
  EXPECT_EQ(stream->RecvReservedBuffer(got.Receive(), 0), -1);
  EXPECT_EQ(stream->GetSocket(), inner->GetSocket());
  stream->SetUserData(7);
  EXPECT_EQ(inner->GetUserData(), 7u);
  stream->SetCompressMode(2);  // its own word; the inner stream keeps its mode
  EXPECT_EQ(stream->GetCompressMode(), 2);
  EXPECT_EQ(inner->GetCompressMode(), 3);
  EXPECT_EQ(KG_SecuritySocketStream::Create(inner.Get(), 1, 2, 4, false, false), nullptr);
  EXPECT_EQ(KG_SecuritySocketStream::Create(nullptr, 1, 2, 0, false, false), nullptr);
}

}  // namespace
