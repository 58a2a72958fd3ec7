// Framed transfers over real loopback connections: the header form chosen for
// each payload, what the receiving streams make of it, and refused packets.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/packet_format.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

// An upper bound for the blocking calls, so that a stream which stalls fails its test instead of
// hanging it.
const KG_TimeVal kTenSeconds = {10, 0};

// Reads one packet off the wire as the peer sees it.
std::string ReadPacket(const RawSocket& peer) {
  std::string wire = peer.RecvExactly(2);
  // A short read means the peer got no complete first word. Returning early keeps ReadU16 from
  // reading past the end of the string.
  if (wire.size() != 2) return wire;
  uint32_t headerLength = kgnet::HeaderLengthFor(kgnet::ReadU16(reinterpret_cast<const uint8_t*>(wire.data())));
  wire += peer.RecvExactly(headerLength - 2);
  uint64_t total = 0;
  if (!kgnet::ParseHeader(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<uint32_t>(wire.size()),
                          &headerLength, &total))
    return wire;
  return wire + peer.RecvExactly(static_cast<size_t>(total - headerLength));
}

// The offset counts bytes, not words, and is not checked: the caller must know that two bytes
// exist there.
uint16_t Word(const std::string& wire, size_t offset) {
  return kgnet::ReadU16(reinterpret_cast<const uint8_t*>(wire.data()) + offset);
}

// Sends `payload` framed by a stream in `mode`; returns the bytes on the wire.
std::string Frame(const std::string& payload, int mode, int* sendResult) {
  RawSocket peer;
  auto stream = MakeStream(&peer);
  stream->SetTimeout(&kTenSeconds);
  stream->SetCompressMode(mode);
  auto buffer = MakeBuffer(payload);
  // The send runs on its own thread because a payload larger than the socket buffers cannot finish
  // until the peer reads. Reading first and collecting the result afterwards avoids a deadlock
  // between the two.
  auto sent = std::async(std::launch::async, [&] { return stream->Send(buffer.Get()); });
  std::string wire = ReadPacket(peer);
  *sendResult = sent.get();
  return wire;
}

// Hands `wire` to a receiving stream and returns its result and payload.
template <class Stream>
int Deliver(const std::string& wire, std::string* payload, uint32_t reserved = 0) {
  RawSocket peer;
  auto stream = MakeStream<Stream>(&peer);
  // The branch is discarded at compile time for the other stream type, which therefore needs no
  // Init. EXPECT is used inside because the ASSERT macros return void and do not compile in a
  // function returning int.
  if constexpr (std::is_same_v<Stream, KG_BufferedSocketStream>) {
    EXPECT_TRUE(stream->Init());
  }
  stream->SetTimeout(&kTenSeconds);
  std::thread writer([&] { peer.SendAll(wire); });
  KG_ComPtr<IKG_Buffer> got;
  int result;
  // The buffered Recv answers -2 while a packet is incomplete and has to be called again. The
  // unbuffered Recv waits by itself, and RecvReservedBuffer is called just once for both stream
  // types.
  if (reserved == 0 && std::is_same_v<Stream, KG_BufferedSocketStream>)
    result = PollWhile(-2, [&] { return stream->Recv(got.Receive()); });
  else if (reserved == 0)
    result = stream->Recv(got.Receive());
  else
    result = stream->RecvReservedBuffer(got.Receive(), reserved);
  // The thread refers to `wire` and `peer`, and destroying a thread that is still joinable ends
  // the process, so the join must come before any return.
  writer.join();
  // Joins the reserve and the data again. With 4 reserved bytes and a 22-byte payload, GetSize()
  // is 18, so the string starts 4 bytes before the data and is 22 long.
  if (got)
    *payload = std::string(reinterpret_cast<const char*>(BufferBytes(got.Get())) - reserved, got->GetSize() + reserved);
  return result;
}

struct FormCase {
  const char* name;
  size_t length;
  int mode;  // 0 = none, 2 = LZO, 3 = Snappy
  bool compressible;
  // Up to 0xFFF7 this word is the payload length itself; from 0xFFF8 upwards it is a marker that
  // selects a longer header.
  uint16_t firstWord;
  uint32_t headerLength;
};

// Carries only the parameter type. The parameterised tests register under "Boundaries/HeaderForm",
// so they do not clash with the plain TESTs that use the same suite name.
class HeaderForm : public ::testing::TestWithParam<FormCase> {};

// Checks the sender against the table first, then feeds the very same bytes to both receivers, so
// a sender and receiver sharing one mistake about the header would still fail on the expected
// words.
TEST_P(HeaderForm, SenderPicksTheFormAndBothReceiversRestoreThePayload) {
  const FormCase& c = GetParam();
  const std::string payload = c.compressible ? Compressible(c.length) : Incompressible(c.length);
  int sent = 0;
  const std::string wire = Frame(payload, c.mode, &sent);
  ASSERT_EQ(sent, 1);
  // Stops the test here if the header is cut short, since the reads below do not check the length
  // themselves.
  ASSERT_GE(wire.size(), c.headerLength);
  EXPECT_EQ(Word(wire, 0), c.firstWord);
  uint32_t headerLength = 0;
  uint64_t total = 0;
  ASSERT_TRUE(kgnet::ParseHeader(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<uint32_t>(wire.size()),
                                 &headerLength, &total));
  EXPECT_EQ(headerLength, c.headerLength);
  EXPECT_EQ(total, wire.size());

  std::string got;
  EXPECT_EQ(Deliver<KG_SocketStream>(wire, &got), 1);
  // Comparing inside EXPECT_TRUE keeps a failure from printing payloads of over 100,000 bytes.
  EXPECT_TRUE(got == payload);
  got.clear();
  EXPECT_EQ(Deliver<KG_BufferedSocketStream>(wire, &got), 1);
  EXPECT_TRUE(got == payload);
}

// Each pair sits on both sides of a limit. 65527 is 0xFFF7, the last length that is not a marker,
// and goes out plain even with compression on. 0x1FFF7 is the last length whose excess over 0xFFF8
// fits 16 bits; one more needs the 6-byte form. Compressed packets use 6 bytes while the original
// length fits 16 bits (65528) and 8 when it does not (70000). Data that does not shrink falls back
// to the uncompressed form.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, HeaderForm,
    ::testing::Values(FormCase{"small", 1, 3, true, 1, 2}, FormCase{"plain_max_snappy", 65527, 3, true, 65527, 2},
                      FormCase{"plain_max_lzo", 65527, 2, true, 65527, 2},
                      FormCase{"fff8_min", 65528, 0, false, 0xFFF8, 4},
                      FormCase{"fff8_max", 0x1FFF7, 0, false, 0xFFF8, 4},
                      FormCase{"fff9_min", 0x1FFF8, 0, false, 0xFFF9, 6},
                      FormCase{"snappy_6", 65528, 3, true, 0xFFFA, 6}, FormCase{"lzo_6", 65528, 2, true, 0xFFFD, 6},
                      FormCase{"snappy_8", 70000, 3, true, 0xFFFB, 8}, FormCase{"lzo_8", 70000, 2, true, 0xFFFE, 8},
                      FormCase{"snappy_incompressible", 70000, 3, false, 0xFFF8, 4},
                      FormCase{"lzo_incompressible", 70000, 2, false, 0xFFF8, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the low 16 bits of the sum are sent. 0x1FFF7 + 8 is 0x1FFFF, giving 0xFFFF, and 65528 + 8
// is 0x10000, giving 0. The dropped bit is set for every length this form covers, so the receiver
// can restore it.
TEST(HeaderForm, SecondWordOfTheFfF8FormIsLengthPlusEight) {
  int sent = 0;
  EXPECT_EQ(Word(Frame(Incompressible(0x1FFF7), 0, &sent), 2), 0xFFFF);
  EXPECT_EQ(Word(Frame(Incompressible(65528), 0, &sent), 2), 0x0000);
}

TEST(HeaderForm, LargeCompressedPacketsUseTheTenByteForm) {
  // Compressed form above 0xFFFF bytes: 200 KB that do not shrink, 600 KB that do.
  const std::string payload = Incompressible(200000) + Compressible(600000);
  for (int mode : {2, 3}) {
    int sent = 0;
    const std::string wire = Frame(payload, mode, &sent);
    ASSERT_EQ(sent, 1);
    EXPECT_EQ(Word(wire, 0), mode == 2 ? 0xFFFF : 0xFFFC);
    // The original length sits at byte 6, after the 2-byte marker and a 4-byte compressed length.
    EXPECT_EQ(kgnet::ReadU32(reinterpret_cast<const uint8_t*>(wire.data()) + 6), payload.size());
    std::string got;
    EXPECT_EQ(Deliver<KG_SocketStream>(wire, &got), 1);
    EXPECT_TRUE(got == payload);
    EXPECT_EQ(Deliver<KG_BufferedSocketStream>(wire, &got), 1);
    EXPECT_TRUE(got == payload);
  }
}

TEST(FramedSend, LzoCheckWordIsCrc16GsmOfTheCompressedBytes) {
  // The array also holds the terminating zero, so the count of 9 is passed explicitly to leave it
  // out.
  const uint8_t check[] = "123456789";
  EXPECT_EQ(kgnet::Crc16Gsm(check, 9), 0xCE3C);  // the catalogue check value
  int sent = 0;
  const std::string wire = Frame(Compressible(70000), 2, &sent);
  const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
  // 70000 bytes give the 8-byte header; the check word follows at byte 8 and the compressed data
  // at byte 10. The sum covers neither the header nor the check word itself.
  EXPECT_EQ(kgnet::ReadU16(p + 8), kgnet::Crc16Gsm(p + 10, wire.size() - 10));
}

TEST(FramedSend, RefusesEmptyBuffersOversizedPacketsAndLargeReserves) {
  RawSocket peer;
  auto stream = MakeStream(&peer);
  stream->SetTimeout(&kTenSeconds);
  auto buffer = MakeBuffer("payload");
  // Shrinks the buffer to nothing without replacing it, so RestoreSize below brings back the same
  // 7 bytes for the remaining checks.
  buffer->SetSmallerSize(0);
  EXPECT_EQ(stream->Send(buffer.Get()), -1);
  EXPECT_EQ(stream->Send(nullptr), -1);
  buffer->RestoreSize();
  // One byte more than the 18 that the next test sends successfully.
  EXPECT_EQ(stream->SendReservedBuffer(buffer.Get(), 19), -1);
  stream->SetMaxProtocolSize(8);  // 2-byte header + 7 bytes = 9
  {
    LogCapture log;
    EXPECT_EQ(stream->Send(buffer.Get()), -1);
    EXPECT_TRUE(log.Contains("ERROR(uBufferSize <= GetMaxProtocolSize()) at line"));
    EXPECT_TRUE(log.Contains("in KG_SocketStream::Send"));
  }
  // The limit is inclusive and counts the header: the packet of 9 bytes refused under a limit of 8
  // passes under 9.
  stream->SetMaxProtocolSize(9);
  EXPECT_EQ(stream->Send(buffer.Get()), 1);
  // These are the first bytes the peer reads, so the refused sends above put nothing on the wire.
  // The explicit length keeps the zero byte from ending the string.
  EXPECT_EQ(peer.RecvExactly(9), std::string("\x07\x00payload", 9));
}

TEST(FramedSend, ReservedPrefixTravelsInFrontAndLandsInTheReserve) {
  RawSocket peer;
  auto stream = MakeStream(&peer);
  stream->SetTimeout(&kTenSeconds);
  auto buffer = MakeBuffer("data");
  uint8_t* data = BufferBytes(buffer.Get());
  // Writes into the room in front of the data, which the buffer must provide. i = 18 stores 'A' at
  // data[-18] and i = 1 stores 'R' at data[-1].
  for (int i = 1; i <= 18; ++i) data[-i] = static_cast<uint8_t>('A' + 18 - i);  // "ABC...R" in front
  ASSERT_EQ(stream->SendReservedBuffer(buffer.Get(), 18), 1);
  EXPECT_EQ(Bytes(buffer.Get()), "data");  // the caller's bytes stay as they were
  const std::string wire = ReadPacket(peer);
  // The length word counts prefix and data together: 18 + 4 = 22 = 0x16. The literal is split
  // because "\x00" directly followed by "ABCDEF" would be read as one long hex escape.
  EXPECT_EQ(wire, std::string("\x16\x00", 2) + "ABCDEFGHIJKLMNOPQRdata");

  // The wire does not record where the sender's prefix ended, so a receiver may reserve a
  // different number of bytes, here 4 instead of 18.
  for (bool buffered : {false, true}) {
    std::string got;
    int result = buffered ? Deliver<KG_BufferedSocketStream>(wire, &got, 4) : Deliver<KG_SocketStream>(wire, &got, 4);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(got, "ABCDEFGHIJKLMNOPQRdata");  // 4 bytes in the reserve, the rest as data
  }
  // Compressed packets are decoded with the prefix in the reserve as well.
  const std::string big = Compressible(70000);
  int sent = 0;
  const std::string compressed = Frame(big, 3, &sent);
  for (bool buffered : {false, true}) {
    std::string got;
    int result = buffered ? Deliver<KG_BufferedSocketStream>(compressed, &got, 4)
                          : Deliver<KG_SocketStream>(compressed, &got, 4);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(got == big);
  }
}

// Packets every receiver must refuse with -1, never a crash.
struct RefusedCase {
  const char* name;
  std::string wire;
  bool bufferedOnly;
};

// Writes the low byte first, so 0xFFF9 becomes F9 FF. The braces matter: with parentheses,
// std::string would take the two values as a count and a fill character.
std::string Header16(std::initializer_list<uint16_t> words) {
  std::string s;
  for (uint16_t w : words) s += std::string{static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)};
  return s;
}

// The damaged packets start from real ones made by Frame and change a single field, so that every
// other check still passes and the refusal can be traced to that field.
std::vector<RefusedCase> RefusedPackets() {
  std::vector<RefusedCase> cases;
  // A length of 0 makes the total equal to the header length. The next two cases do the same with
  // longer headers.
  cases.push_back({"plain_header_only", Header16({0}), false});
  cases.push_back({"fff9_header_only", Header16({0xFFF9, 0, 0}), false});
  cases.push_back({"snappy_header_only", Header16({0xFFFA, 0, 10}), false});
  // Total 1,048,577 bytes: 6 header bytes + 1,048,571.
  cases.push_back({"over_maximum", Header16({0xFFF9}) + std::string("\xFB\xFF\x0F\x00", 4), false});
  {
    // A real LZO packet with its check word flipped.
    int sent = 0;
    std::string wire = Frame(Compressible(70000), 2, &sent);
    // Byte 8 is the low byte of the check word; lengths and compressed data stay valid.
    wire[8] = static_cast<char>(wire[8] ^ 0x01);
    cases.push_back({"lzo_bad_check_word", wire, false});
  }
  {
    // A real LZO packet recording one byte more than it decompresses to.
    int sent = 0;
    std::string wire = Frame(Compressible(70000), 2, &sent);
    // Bytes 4 to 7 hold the original length. The check word still matches, as it covers only the
    // compressed data, so the mismatch shows up only when the data is decompressed.
    kgnet::WriteU32(reinterpret_cast<uint8_t*>(&wire[4]), 70001);
    cases.push_back({"lzo_wrong_length", wire, false});
  }
  {
    int sent = 0;
    std::string wire = Frame(Compressible(70000), 3, &sent);
    // One byte too few here, so the recorded size is below what the data expands to.
    kgnet::WriteU32(reinterpret_cast<uint8_t*>(&wire[4]), 69999);
    cases.push_back({"snappy_wrong_length", wire, false});
  }
  {
    // A compressed packet claiming a payload far beyond what memory should be
    // spent on: refused before any allocation.
    std::string wire = Header16({0xFFFB, 4}) + std::string("\x00\x00\x00\x7F", 4) + "abcd";
    // The size field reads 0x7F000000, about 2.1 billion bytes, against 4 compressed bytes. The
    // packet itself is far below the size limit, so a check on the packet size does not catch it.
    cases.push_back({"snappy_huge_claim", wire, false});
  }
  {
    // The second word counts the check word as well, so 2 leaves no compressed bytes at all.
    std::string wire = Header16({0xFFFD, 2, 100}) + "ab";
    cases.push_back({"lzo_without_data", wire, false});
  }
  return cases;
}

TEST(FramedRecv, MalformedPacketsAreRefused) {
  for (const RefusedCase& c : RefusedPackets()) {
    // Adds the case name to a failure message, since the loop runs the same two lines for each
    // packet.
    SCOPED_TRACE(c.name);
    std::string got;
    EXPECT_EQ(Deliver<KG_SocketStream>(c.wire, &got), -1);
    EXPECT_EQ(Deliver<KG_BufferedSocketStream>(c.wire, &got), -1);
  }
}

TEST(FramedRecv, RefusalsAreReportedWithTheirCondition) {
  // Must exist before both deliveries, because it has to catch what they log. The return values
  // are left to the test above.
  LogCapture log;
  std::string got;
  Deliver<KG_SocketStream>(Header16({0xFFF9}) + std::string("\xFB\xFF\x0F\x00", 4), &got);
  EXPECT_TRUE(log.Contains("ERROR(uPackSize <= GetMaxProtocolSize()) at line"));
  EXPECT_TRUE(log.Contains("in KG_SocketStream::Recv"));
  Deliver<KG_BufferedSocketStream>(Header16({0}), &got);
  EXPECT_TRUE(log.Contains("ERROR(uPackSize > uPackHeaderLength)"));
  EXPECT_TRUE(log.Contains("in KG_BufferedSocketStream::Recv"));
}

TEST(FramedRecv, PlainTwoByteHeaderIsNeverRefusedOnSize) {
  const std::string payload = Incompressible(60000);
  // 60000 lies below 0xFFF8, so the single word is the length and the header has 2 bytes.
  std::string wire = Header16({60000}) + payload;
  RawSocket peer;
  auto stream = MakeStream(&peer);
  stream->SetTimeout(&kTenSeconds);
  // Sending applies the limit to this form as well, but receiving does not: a 2-byte header cannot
  // announce more than 65,527 bytes anyway.
  stream->SetMaxProtocolSize(100);
  std::thread writer([&] { peer.SendAll(wire); });
  KG_ComPtr<IKG_Buffer> got;
  EXPECT_EQ(stream->Recv(got.Receive()), 1);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(Bytes(got.Get()) == payload);
}

// The result tells where the wait ended: -1 when no header came, 0 when the header arrived but the
// body stayed incomplete. The first time-out leaves the stream usable for the second call.
TEST(FramedRecv, UnbufferedRecvTimesOutWithoutData) {
  RawSocket peer;
  auto stream = MakeStream(&peer);
  const KG_TimeVal shortWait = {0, 50000};
  stream->SetTimeout(&shortWait);
  KG_ComPtr<IKG_Buffer> got;
  EXPECT_EQ(stream->Recv(got.Receive()), -1);  // no header within the time-out
  peer.SendAll(Header16({10}) + "abc");        // the body stops short
  EXPECT_EQ(stream->Recv(got.Receive()), 0);
  // The three bytes that did arrive are not handed out as a partial packet.
  EXPECT_FALSE(got);
}

TEST(BufferedRecv, AssemblesAPacketArrivingOneByteAtATime) {
  RawSocket peer;
  auto stream = MakeStream<KG_BufferedSocketStream>(&peer);
  ASSERT_TRUE(stream->Init());
  int sent = 0;
  const std::string payload = Compressible(70000);
  const std::string wire = Frame(payload, 3, &sent);  // 8-byte header: split inside it too
  KG_ComPtr<IKG_Buffer> got;
  // Byte by byte for the header and the first bytes, then the rest at once.
  for (size_t i = 0; i < 12; ++i) {
    // Recv is called before the send, so in round i the stream has seen i bytes at most. What it
    // has read must survive from call to call, first within the 8-byte header and then in the
    // first 4 bytes behind it.
    ASSERT_EQ(stream->Recv(got.Receive()), -2) << i;
    peer.SendAll(wire.substr(i, 1));
    os::SleepMilliseconds(2);
  }
  // Starts at byte 12 and takes size - 13 bytes, which leaves exactly the last one unsent.
  peer.SendAll(wire.substr(12, wire.size() - 13));
  // Polls for about 100 ms, long enough for the bulk to arrive, so that -2 really means the last
  // byte is missing.
  for (int i = 0; i < 50; ++i) {  // still one byte short
    ASSERT_EQ(stream->Recv(got.Receive()), -2);
    os::SleepMilliseconds(2);
  }
  peer.SendAll(wire.substr(wire.size() - 1));
  EXPECT_EQ(PollWhile(-2, [&] { return stream->Recv(got.Receive()); }), 1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(Bytes(got.Get()) == payload);
}

TEST(BufferedRecv, SmallPacketSentOneByteAtATime) {
  RawSocket peer;
  auto stream = MakeStream<KG_BufferedSocketStream>(&peer);
  ASSERT_TRUE(stream->Init());
  const std::string wire = Header16({5}) + "bytes";
  KG_ComPtr<IKG_Buffer> got;
  // The packet has 7 bytes. The last -2 is checked with 6 of them sent, so only the poll after the
  // loop can see it complete.
  for (char c : wire) {
    ASSERT_EQ(stream->Recv(got.Receive()), -2);
    peer.SendAll(std::string(1, c));
    os::SleepMilliseconds(5);
  }
  ASSERT_EQ(PollWhile(-2, [&] { return stream->Recv(got.Receive()); }), 1);
  EXPECT_EQ(Bytes(got.Get()), "bytes");
}

TEST(BufferedRecv, TwoPacketsArrivingTogetherComeOutOnTwoCalls) {
  RawSocket peer;
  auto stream = MakeStream<KG_BufferedSocketStream>(&peer);
  ASSERT_TRUE(stream->Init());
  // The second packet is larger than the 65,535-byte receive buffer.
  const std::string second = Incompressible(100000);
  // The four size bytes read 0x000186A0 = 100,000. The sender would pick the 4-byte form for this
  // length, but receivers accept the longer one too.
  peer.SendAll(Header16({5}) + "first" + Header16({0xFFF9}) + std::string("\xA0\x86\x01\x00", 4) + second);
  KG_ComPtr<IKG_Buffer> got;
  ASSERT_EQ(PollWhile(-2, [&] { return stream->Recv(got.Receive()); }), 1);
  EXPECT_EQ(Bytes(got.Get()), "first");
  // The first call may already have read the start of this packet, and those bytes must be kept
  // for it. The rest does not fit the receive buffer in one piece.
  ASSERT_EQ(PollWhile(-2, [&] { return stream->Recv(got.Receive()); }), 1);
  EXPECT_TRUE(Bytes(got.Get()) == second);
  // With nothing left over, an open connection gives -2; only after the close does the answer
  // become -1. The close is polled for because it may take a moment to arrive.
  EXPECT_EQ(stream->Recv(got.Receive()), -2);
  peer.Close();
  EXPECT_EQ(PollWhile(-2, [&] { return stream->Recv(got.Receive()); }), -1);
}

TEST(RawTransfer, SendsBytesAsTheyAreAndReceivesInChunks) {
  RawSocket peer;
  auto stream = MakeStream(&peer);
  const KG_TimeVal shortWait = {0, 100000};
  stream->SetTimeout(&shortWait);
  auto buffer = MakeBuffer("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(stream->SendRawData(buffer.Get()), 1);
  // Exactly the 18 bytes of the text, with no length word in front.
  EXPECT_EQ(peer.RecvExactly(18), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(stream->SendRawData(nullptr), -1);

  KG_ComPtr<IKG_Buffer> got;
  // A time-out is -2 here, unlike the -1 that the framed Recv returns when no header comes.
  EXPECT_EQ(stream->RecvRawData(got.Receive()), -2);  // nothing within the time-out
  EXPECT_FALSE(got);

  peer.SendAll("short answer");
  EXPECT_EQ(stream->RecvRawData(got.Receive()), 1);
  EXPECT_EQ(Bytes(got.Get()), "short answer");

  const std::string big = Incompressible(10000);
  peer.SendAll(big);
  std::string all;
  // Chunks hold at most 4096 bytes, so 10,000 bytes need at least three calls. The bound of ten
  // allows for shorter chunks without looping forever.
  for (int i = 0; i < 10 && all.size() < big.size(); ++i) {
    ASSERT_EQ(stream->RecvRawData(got.Receive()), 1);
    EXPECT_LE(got->GetSize(), 4096u);
    all += Bytes(got.Get());
  }
  EXPECT_TRUE(all == big);

  peer.SendAll("tail");
  peer.Close();
  EXPECT_EQ(stream->RecvRawData(got.Receive()), 1);  // the bytes before the close
  EXPECT_EQ(Bytes(got.Get()), "tail");
  EXPECT_EQ(stream->RecvRawData(got.Receive()), -1);
  // The pointer held "tail" before the call, so this also shows that a failed receive leaves no
  // old buffer behind.
  EXPECT_FALSE(got);
}

TEST(StreamState, TimeoutsWaitsAndAddresses) {
  RawSocket peer;
  auto stream = MakeStream(&peer);
  const KG_TimeVal zero = {0, 0};
  EXPECT_EQ(stream->CheckCanSend(&zero), 1);
  // Has to run before the peer sends. A zero time-out only asks for the present state, while the
  // check after the send waits, since the byte may need a moment.
  EXPECT_EQ(stream->CheckCanRecv(&zero), 0);
  peer.SendAll("x");
  EXPECT_EQ(stream->CheckCanRecv(&kTenSeconds), 1);
  EXPECT_TRUE(stream->IsAlive());
  EXPECT_EQ(stream->SetUserData(42), 1);
  EXPECT_EQ(stream->GetUserData(), 42u);
  // This test sets neither the mode nor the limit, so these are the values a stream from
  // MakeStream starts with.
  EXPECT_EQ(stream->GetCompressMode(), 3);
  EXPECT_EQ(stream->GetMaxProtocolSize(), 0x100000u);
  EXPECT_NE(stream->GetSocket(), os::kNoSocket);
  EXPECT_EQ(stream->QueryInterface(IID_IKG_Unknown, nullptr), -1);

  char text[64];
  // Starts at a value other than the expected 0, so the check below proves that the call wrote it.
  uint16_t port = 1;
  EXPECT_EQ(stream->GetRemoteAddressString(&port, text, sizeof(text)), 1);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(port, 0);
  EXPECT_EQ(stream->GetRemoteAddressString(&port, text, 9), 0);  // does not fit
  const os::SockAddrRecord* record = nullptr;
  EXPECT_EQ(stream->GetRemoteSockAddr(&record), 1);
  EXPECT_EQ(record->length, Loopback(0).length);
}

// The longest run of zero groups becomes "::", and the first one wins when two are equally long. A
// single zero group is kept, hex digits come out in lower case, and the forms with an embedded
// IPv4 address keep their dotted ending.
TEST(AddressText, IPv6UsesTheCompressedForm) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::192.0.2.1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"ABCD:0:0:0:1:0:0:0", "abcd::1:0:0:0"},
  };
  for (const Case& c : cases) {
    os::AddressParts parts;
    parts.family = os::FamilyInet6();
    // ASSERT, because formatting an address that was not parsed would only give a misleading
    // second failure.
    ASSERT_TRUE(os::ParseIPv6(c.text, parts.address)) << c.text;
    char text[64];
    ASSERT_TRUE(FormatAddressText(parts, text, sizeof(text))) << c.text;
    EXPECT_STREQ(text, c.expected);
  }
  // Neither family nor address is filled in here, and the formatter must report that instead of
  // producing text.
  os::AddressParts none;
  char text[64];
  EXPECT_FALSE(FormatAddressText(none, text, sizeof(text)));
}

}  // namespace
