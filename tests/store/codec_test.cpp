// CRC-32, file ids, the scrambler, the codecs and the preparation of
// delivered records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/crc32.h"
#include "store/compresser.h"
#include "store/file_id.h"
#include "store/package_format.h"
#include "store/record_preparation.h"
#include "store/scrambler.h"
#include "store/store_test_util.h"

using namespace FileSystem;
using storetest::CompressibleBytes;
using storetest::RandomBytes;
using storetest::StoreFixtureContext;

namespace {

// Pins exact constants for checksums, file ids, scrambler words and entry bytes, and checks the
// codecs and record preparation by round trips. Tests that need memory make their own
// StoreFixtureContext, whose context supplies buffers that the test hands back with Free, and
// whose log and allocator show messages and force failures. For preparation, Deliver compresses,
// prefixes, scrambles and then checksums content, PrepareDeliveredRecord turns the result into its
// stored form, and Unpack undoes the layers in reverse so that plain content can be compared. Test
// data comes from fixed seeds, so a call with the same arguments gives the same bytes again.
TEST(Crc32, CheckValueAndContinuation) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  // Continued over pieces of every split (covers the word loop and the tail).
  std::string data = RandomBytes(103, 7);
  uint32_t whole = Crc32(data.data(), data.size());
  // The result of one update is the starting value of the next, and 0 starts a fresh checksum, so
  // any inversion has to happen inside Crc32Update. The cut runs 0, 5, ... 100: the first round
  // begins with an empty piece and the last leaves three bytes.
  for (size_t cut = 0; cut <= data.size(); cut += 5)
    EXPECT_EQ(Crc32Update(Crc32Update(0, data.data(), cut), data.data() + cut, data.size() - cut), whole);
  // A null pointer counts as empty input even with a nonzero length, and both give 0.
  EXPECT_EQ(Crc32(nullptr, 5), 0u);
  EXPECT_EQ(Crc32("x", 0), 0u);
  // Against the bit-at-a-time definition, from every start within a word.
  auto bitwise = [](const unsigned char* p, size_t n) {
    // Slow reference for the same CRC: it starts from all ones, shifts the low bit out first and
    // inverts at the end. The constant is the bit-reversed polynomial that goes with this
    // direction.
    uint32_t c = 0xFFFFFFFFu;
    while (n-- > 0) {
      c ^= *p++;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  const std::string long_data = RandomBytes(1000, 11);
  const auto* bytes = reinterpret_cast<const unsigned char*>(long_data.data());
  // Starts 0 to 8 cover all the offsets within an eight-byte word and the first of the next; the
  // length falls from 1000 to 992 with them, so the tails vary too.
  for (size_t start = 0; start < 9; ++start)
    EXPECT_EQ(Crc32(bytes + start, long_data.size() - start), bitwise(bytes + start, long_data.size() - start));
}

TEST(FileId, WorkedExamplesAndNormalisation) {
  EXPECT_EQ(ComputeFileId("config.xml"), 0x8777E68BF05BE04Eull);
  EXPECT_EQ(ComputeFileId("string.xml"), 0x3A0A393AC7714AEEull);
  // Letter case and the kind of slash must not change an id, since records are looked up by the id
  // alone.
  EXPECT_EQ(ComputeFileId("CONFIG.XML"), 0x8777E68BF05BE04Eull);
  EXPECT_EQ(ComputeFileId("Skin\\Main\\Bg.webp"), ComputeFileId("skin/main/bg.webp"));
  // Bytes above 0x7F enter as negative numbers: one byte 0xE9 gives
  // high = 0xFFFFFFE9 and low = h ^ ((h << 5) + 0xFFFFFFE9 + (h >> 2)).
  uint32_t h = 0x4E67C6A7u;
  // The arithmetic wraps at 32 bits: 0xCCF8D4E0 + 0xFFFFFFE9 + 0x1399F1A9 gives 0xE092C672, and
  // the XOR with h leaves 0xAEF500D5. The whole id is therefore 0xFFFFFFE9AEF500D5. Reading the
  // byte as unsigned would give another id.
  h ^= (h << 5) + 0xFFFFFFE9u + (h >> 2);
  EXPECT_EQ(ComputeFileId("\xE9"), (uint64_t(0xFFFFFFE9u) << 32) | h);
}

TEST(Scrambler, IsItsOwnInverseAndDependsOnIdAndLength) {
  // The lengths leave 1, 3, 0, 3, 2 and 3 bytes behind the last whole four-byte word, and the
  // first two contain no whole word.
  for (uint32_t n : {1u, 3u, 4u, 7u, 662u, 4099u}) {
    std::string plain = RandomBytes(n, n);
    std::string s = plain;
    ScrambleBuffer(0x1234, s.data(), n);
    EXPECT_NE(s, plain) << n;
    std::string other_id = plain;
    ScrambleBuffer(0x1235, other_id.data(), n);
    EXPECT_NE(other_id, s) << n;
    // A second pass with the same id and length restores the plain bytes; there is no separate
    // unscramble call.
    ScrambleBuffer(0x1234, s.data(), n);
    EXPECT_EQ(s, plain) << n;
  }
  // The length is part of the key, so a buffer must be unscrambled at exactly the length it was
  // scrambled with, never piecewise or after trimming.
  EXPECT_NE(ScrambleKey(1, 10), ScrambleKey(1, 11));
  // Stored packages depend on these words: they must never change.
  EXPECT_EQ(ScrambleTable()[0], 0xEE95A0CCu);
  EXPECT_EQ(ScrambleTable()[4095], 0xF6FEEF76u);
}

TEST(PackageFormat, MinimalAllocationsAndRules) {
  PackageEntry plain;
  plain.stored_size = 8;
  // A plain record of 8 bytes gets 16, although 8 is already a multiple of eight, while the LZMA
  // record below keeps its 1656 exactly.
  EXPECT_EQ(MinimalAllocation(plain), 16u);
  PackageEntry scrambled;
  scrambled.stored_size = 662;
  scrambled.flags = kEntryScrambled;
  EXPECT_EQ(MinimalAllocation(scrambled), 664u);
  PackageEntry lzma;
  lzma.stored_size = 1656;
  lzma.compress_type = 0x22;
  EXPECT_EQ(MinimalAllocation(lzma), 1656u);
  EXPECT_EQ(MinimalAllocation(PackageEntry{}), 0u);
  PackageEntry huge;
  huge.stored_size = 0xFFFFFFFF;
  // Rounding this size up to a multiple of eight would wrap to 0 in 32 bits; the result has to
  // stop at the largest multiple that fits.
  EXPECT_EQ(MinimalAllocation(huge), 0xFFFFFFF8u);

  EXPECT_EQ(SingleRuleAllocation(100, 16, 1 << 20), 104u);
  EXPECT_EQ(SingleRuleAllocation(8, 16, 1 << 20), 16u);
  EXPECT_EQ(SingleRuleAllocation(5000, 16, 4000), 4000u);  // capped at the file's length
  EXPECT_EQ(BatchRuleAllocation(1000, 16), 64u);           // at most four times the minimum
  EXPECT_EQ(BatchRuleAllocation(30, 16), 32u);
  EXPECT_EQ(BatchRuleAllocation(16, 16), 16u);
}

TEST(PackageFormat, EntryEncodingAndPathContainment) {
  PackageEntry e;
  e.file_id = 0x8777E68BF05BE04Eull;
  e.offset = 36032;
  e.stored_size = 9;
  e.allocated_size = 16;
  e.uncompressed_size = 9;
  e.version = 0x1234;
  e.flags = 0x0C;
  e.compress_type = 0x22;
  e.content_check = 0xCBF43926u;
  // The check is computed from the other fields, so it has to be set after them; a later change to
  // a field would make it stale.
  e.entry_check = e.ComputeCheck();
  unsigned char bytes[kEntrySize];
  e.Encode(bytes);
  // Integers are stored low byte first: the id ending in 4E begins with that byte and has its top
  // byte 0x87 at offset 7. The version starts at offset 24 in the same way.
  EXPECT_EQ(bytes[0], 0x4E);
  EXPECT_EQ(bytes[7], 0x87);
  EXPECT_EQ(bytes[24], 0x34);
  // The entry check sits at offset 32 and covers the 32 bytes before it, which is why flipping one
  // bit at offset 20 below is noticed.
  EXPECT_EQ(GetLe32(bytes + 32), Crc32(bytes, 32));
  PackageEntry back = PackageEntry::Decode(bytes);
  EXPECT_TRUE(back.CheckIsRight());
  EXPECT_EQ(back.file_id, e.file_id);
  EXPECT_EQ(back.version, 0x1234);
  bytes[20] ^= 1;
  EXPECT_FALSE(PackageEntry::Decode(bytes).CheckIsRight());

  // Backslashes count as separators, and dots are fine as part of a longer name.
  for (const char* good : {"game.dll", "bin/x86/game.dll", "a\\b.txt", "a/.hidden", "v1.2/x"})
    EXPECT_TRUE(IsContainedRelativePath(good)) << good;
  // Refused are empty, absolute and drive-relative paths, empty or dot components and a trailing
  // slash. Windows drops trailing dots and spaces from names, so ".. " and "..." must not pass as
  // ordinary names either.
  for (const char* bad : {"", "/etc/passwd", "\\windows\\x", "..\\x", "a/../../x", "c:x", "C:\\x", "a//b", "a/./b",
                          "a/", "dir/..", "a/.. /b", "...\\x"})
    EXPECT_FALSE(IsContainedRelativePath(bad)) << bad;
  // The explicit length keeps the embedded NUL in the view; built from a plain C string it would
  // end there and be judged as "a".
  EXPECT_FALSE(IsContainedRelativePath(std::string_view("a\0b", 3)));
}

// The type goes to the codec calls; the name only labels the generated tests.
struct CodecCase {
  uint32_t type;
  const char* name;
};

// Tests written against this fixture run once for each codec in the instantiation below.
class CodecRoundTrip : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecRoundTrip, CompressesShrinksAndRestoresWithPrefixSpace) {
  StoreFixtureContext fixture;
  Compresser c(fixture.context());
  // 70000 goes beyond 65536, the block size in which Snappy compresses, so more than one block is
  // involved.
  for (size_t n : {size_t(100), size_t(70000)}) {
    std::string plain = CompressibleBytes(n, 3);
    unsigned char* packed = nullptr;
    uint32_t packed_length = 0;
    // The last argument reserves 21 bytes in front of the compressed data for the caller's prefix.
    // The reported length leaves them out, so the data is at packed + 21, but Free takes the start
    // of the buffer.
    ASSERT_TRUE(c.Compress(plain.data(), plain.size(), GetParam().type, &packed, &packed_length, 21));
    EXPECT_LT(packed_length, plain.size());
    unsigned char* back = nullptr;
    ASSERT_TRUE(c.Uncompress(packed + 21, packed_length, GetParam().type, &back, n, 5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back) + 5, n), plain);
    // A zero byte follows the content, so the output buffer holds prefix, content and one more
    // byte.
    EXPECT_EQ(back[5 + n], 0);
    // One byte too few or too many never passes.
    unsigned char* wrong = nullptr;
    EXPECT_FALSE(c.Uncompress(packed + 21, packed_length, GetParam().type, &wrong, n - 1, 0));
    EXPECT_FALSE(c.Uncompress(packed + 21, packed_length, GetParam().type, &wrong, n + 1, 0));
    fixture.context().Free(packed);
    fixture.context().Free(back);
  }
  // Random data does not shrink: the caller keeps it uncompressed.
  std::string noise = RandomBytes(4000, 9);
  unsigned char* out = nullptr;
  uint32_t out_length = 0;
  EXPECT_FALSE(c.Compress(noise.data(), noise.size(), GetParam().type, &out, &out_length, 0));
  // A failed call leaves the output pointer null, so the caller has nothing to free.
  EXPECT_EQ(out, nullptr);
}

TEST_P(CodecRoundTrip, GarbageFailsCleanly) {
  StoreFixtureContext fixture;
  Compresser c(fixture.context());
  std::string plain = CompressibleBytes(5000, 4);
  unsigned char* packed = nullptr;
  uint32_t packed_length = 0;
  ASSERT_TRUE(c.Compress(plain.data(), plain.size(), GetParam().type, &packed, &packed_length, 0));
  std::string valid(reinterpret_cast<char*>(packed), packed_length);
  fixture.context().Free(packed);
  // Pure noise, truncations and single flipped bytes of a valid stream; each
  // either fails or (rarely, a flipped literal) yields exactly 5000 bytes.
  std::vector<std::string> inputs;
  // Lengths run from 1 to 1844 bytes in steps of 97.
  for (uint32_t seed = 0; seed < 20; ++seed) inputs.push_back(RandomBytes(1 + seed * 97, seed));
  for (size_t cut : {size_t(1), size_t(13), valid.size() / 2, valid.size() - 1}) inputs.push_back(valid.substr(0, cut));
  // The step is larger than a fortieth of the stream, so at most 40 positions spread over it are
  // tried, however well the codec compressed.
  for (size_t at = 0; at < valid.size(); at += valid.size() / 40 + 1) {
    std::string flipped = valid;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    inputs.push_back(flipped);
  }
  for (const std::string& in : inputs) {
    unsigned char* out = nullptr;
    // Both outcomes are accepted because these calls carry no checksum that would expose a changed
    // literal. What must hold is the contract: success gives a terminated buffer to free, failure
    // gives a null pointer.
    if (c.Uncompress(in.data(), in.size(), GetParam().type, &out, 5000, 3)) {
      EXPECT_EQ(out[3 + 5000], 0);
      fixture.context().Free(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

// The last argument turns the name into the test's suffix; googletest wants it unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip,
                         ::testing::Values(CodecCase{kCompressLzo, "lzo"}, CodecCase{kCompressLzma, "lzma"},
                                           CodecCase{kCompressSnappy, "snappy"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Compresser, TypeZeroUnknownTypesAndMessages) {
  StoreFixtureContext fixture;
  Compresser c(fixture.context());
  std::string plain = CompressibleBytes(300, 1);
  unsigned char* out = nullptr;
  uint32_t out_length = 0;
  // Compress refuses type 0, unknown types and empty content, leaving the caller to store such
  // data as it is.
  EXPECT_FALSE(c.Compress(plain.data(), plain.size(), 0, &out, &out_length, 0));
  EXPECT_FALSE(c.Compress(plain.data(), plain.size(), 9, &out, &out_length, 0));
  EXPECT_FALSE(c.Compress(plain.data(), 0, 1, &out, &out_length, 0));

  // Type 0 is valid when uncompressing and means a plain copy, so the two lengths must be equal:
  // 300 against 299 fails.
  EXPECT_FALSE(c.Uncompress(plain.data(), 300, 0, &out, 299, 0));
  ASSERT_TRUE(c.Uncompress(plain.data(), 300, 0, &out, 300, 2));
  EXPECT_EQ(std::memcmp(out + 2, plain.data(), 300), 0);
  fixture.context().Free(out);
  EXPECT_FALSE(c.Uncompress(plain.data(), 300, 7, &out, 300, 0));
  EXPECT_TRUE(fixture.log.Contains("Decompress file failed with unknown compress type 7."));

  // An LZMA header naming another length than the expected one.
  unsigned char* packed = nullptr;
  ASSERT_TRUE(c.Compress(plain.data(), plain.size(), kCompressLzma, &packed, &out_length, 0));
  // An LZMA header has five property bytes and then the uncompressed length as eight bytes, low
  // byte first, so 300 is in the low word and the high word is 0.
  EXPECT_EQ(GetLe32(packed + 5), 300u);
  EXPECT_EQ(GetLe32(packed + 9), 0u);
  PutLe32(packed + 5, 301);
  // The header now names 301 bytes while the caller still expects 300; the disagreement alone must
  // fail the call.
  EXPECT_FALSE(c.Uncompress(packed, out_length, kCompressLzma, &out, 301 - 1, 0));
  EXPECT_TRUE(fixture.log.Contains("Decompress file by lzma failed."));
  fixture.context().Free(packed);

  // Read as a Snappy stream, the first five bytes are a length of 0xFFFFFFFF, far above the 50
  // bytes expected. sizeof also counts the closing NUL.
  const char junk[] = "\xff\xff\xff\xff\x0f not a stream";
  EXPECT_FALSE(c.Uncompress(junk, sizeof(junk), kCompressLzo, &out, 50, 0));
  EXPECT_TRUE(fixture.log.Contains("Decompress file by lzo failed."));
  EXPECT_FALSE(c.Uncompress(junk, sizeof(junk), kCompressSnappy, &out, 50, 0));
  EXPECT_TRUE(fixture.log.Contains("Decompress file by snappy failed."));

  // Allocation failures fail without a message.
  fixture.log.Clear();
  fixture.allocator.FailAfter(0);
  EXPECT_FALSE(c.Compress(plain.data(), plain.size(), kCompressLzo, &out, &out_length, 0));
  // The log was cleared first, since the messages from the calls above would otherwise still be in
  // it.
  EXPECT_TRUE(fixture.log.Lines().empty());
}

// ---- preparation of delivered records ----

std::string LoosePrefix(const std::string& path, uint32_t attributes, uint64_t time, uint32_t crc) {
  // The path length takes a single byte, so a path can have at most 255 characters. Sixteen bytes
  // follow the path: attributes, low and high half of the time, and the checksum. "bin/game.dll"
  // gives 1 + 12 + 16 = 29 bytes.
  std::string p(1, static_cast<char>(path.size()));
  p += path;
  unsigned char b[16];
  PutLe32(b, attributes);
  PutLe32(b + 4, static_cast<uint32_t>(time));
  PutLe32(b + 8, static_cast<uint32_t>(time >> 32));
  PutLe32(b + 12, crc);
  p.append(reinterpret_cast<char*>(b), 16);
  return p;
}

// The record describes data exactly as it arrives, prefix and scrambling included. Deliver leaves
// offset, allocation and entry check at their defaults.
struct Delivered {
  PackageEntry record;
  std::string data;
};

// Builds a delivered record: content compressed with `codec`, kept in `target`.
Delivered Deliver(const StoreFixtureContext& f, const std::string& content, uint8_t codec, uint8_t target,
                  uint8_t flags, const std::string& prefix = "") {
  Delivered d;
  std::string body = content;
  if (codec != 0) {
    Compresser c(f.context());
    unsigned char* packed = nullptr;
    uint32_t n = 0;
    EXPECT_TRUE(c.Compress(content.data(), content.size(), codec, &packed, &n, 0));
    body.assign(reinterpret_cast<char*>(packed), n);
    f.context().Free(packed);
  }
  d.data = prefix + body;
  d.record.file_id = ComputeFileId("textures/a.tex");
  // The stored size counts the prefix and the compressed body, the uncompressed size only the
  // content.
  d.record.stored_size = d.data.size();
  d.record.uncompressed_size = content.size();
  d.record.version = 3;
  d.record.flags = flags;
  // The low half names the codec the data arrives in, the high half the codec it is to be kept in:
  // LZO (1) to be kept as LZMA (2) gives 0x21. Preparation makes the halves equal.
  d.record.compress_type = static_cast<uint8_t>(codec | target << 4);
  // The prefix is scrambled along with the body, and the checksum is taken afterwards. It
  // therefore covers the bytes as delivered and can be checked without unscrambling.
  if (flags & kEntryScrambled) ScrambleBuffer(d.record.file_id, d.data.data(), d.data.size());
  d.record.content_check = Crc32(d.data.data(), d.data.size());
  return d;
}

// Reads the stored bytes of a prepared record back to the plain content.
std::string Unpack(const StoreFixtureContext& f, const PackageEntry& r, const unsigned char* bytes,
                   std::string* prefix_out = nullptr) {
  std::string stored(reinterpret_cast<const char*>(bytes), r.stored_size);
  // The checksum has to be compared before unscrambling, because it covers the scrambled bytes.
  EXPECT_EQ(Crc32(stored.data(), stored.size()), r.content_check);
  if (r.IsScrambled()) ScrambleBuffer(r.file_id, stored.data(), stored.size());
  // The first byte gives the length of the path and so of the prefix; it is readable only once the
  // data is unscrambled.
  size_t prefix = r.IsLooseFile() ? LooseFilePrefixLength(static_cast<unsigned char>(stored[0])) : 0;
  if (prefix_out) *prefix_out = stored.substr(0, prefix);
  if (r.Codec() == 0) return stored.substr(prefix);
  Compresser c(f.context());
  unsigned char* out = nullptr;
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns a string.
  EXPECT_TRUE(c.Uncompress(stored.data() + prefix, stored.size() - prefix, r.Codec(), &out, r.uncompressed_size, 0));
  std::string content(reinterpret_cast<char*>(out), r.uncompressed_size);
  f.context().Free(out);
  return content;
}

TEST(RecordPreparation, RecompressesScrambledLooseFilesKeepingThePrefix) {
  StoreFixtureContext f;
  std::string content = CompressibleBytes(20000, 11);
  std::string prefix = LoosePrefix("bin/game.dll", 0x20, 0x01D2000012345678ull, Crc32(content.data(), content.size()));
  struct Case {
    uint8_t codec, target, flags;
    // The whole byte after preparation: 0x30 becomes 0x33, 0x13 becomes 0x11, and 0x02 becomes
    // 0x00 because the target is plain.
    uint8_t expected_compress;
  } cases[] = {
      {kCompressLzma, 0, 0, 0x00},  // LZMA data stored plain
      {kCompressLzma, 0, kEntryScrambled | kEntryLooseFile, 0x00},
      {0, kCompressSnappy, kEntryScrambled, 0x33},
      {kCompressSnappy, kCompressLzo, kEntryLooseFile, 0x11},
      {kCompressLzo, kCompressLzma, kEntryScrambled | kEntryLooseFile, 0x22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.codec) << "->" << int(c.target) << " flags " << int(c.flags));
    Delivered d = Deliver(f, content, c.codec, c.target, c.flags, (c.flags & kEntryLooseFile) ? prefix : "");
    unsigned char* out = nullptr;
    // Preparation rewrites the record it is given, so it works on a copy. The delivery itself is
    // built anew for each case.
    PackageEntry r = d.record;
    ASSERT_TRUE(PrepareDeliveredRecord(f.context(), nullptr, &r, reinterpret_cast<unsigned char*>(d.data.data()),
                                       d.data.size(), &out));
    EXPECT_EQ(r.compress_type, c.expected_compress);
    // The scramble and loose-file flags survive, so the new bytes must again be scrambled and
    // prefixed as the flags say; Unpack relies on that.
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.uncompressed_size, content.size());
    std::string got_prefix;
    EXPECT_EQ(Unpack(f, r, out, &got_prefix), content);
    if (c.flags & kEntryLooseFile) {
      EXPECT_EQ(got_prefix, prefix);
    }
    f.context().Free(out);
  }
}

TEST(RecordPreparation, StoresAsDeliveredWhenNothingToDoOrOnFailure) {
  StoreFixtureContext f;
  std::string content = CompressibleBytes(3000, 5);
  unsigned char* out = nullptr;
  // Both halves equal: nothing to do.
  Delivered same = Deliver(f, content, kCompressLzma, kCompressLzma, 0);
  PackageEntry r = same.record;
  // False tells the caller to store the delivered bytes; there is no new buffer to free.
  EXPECT_FALSE(PrepareDeliveredRecord(f.context(), nullptr, &r, reinterpret_cast<unsigned char*>(same.data.data()),
                                      same.data.size(), &out));
  EXPECT_EQ(r.compress_type, 0x22);
  // Data that does not uncompress: stored as delivered, record untouched.
  Delivered broken = Deliver(f, content, kCompressLzo, 0, 0);
  broken.data[broken.data.size() / 2] ^= 0x77;
  broken.data.resize(broken.data.size() - 3);
  // The stored size follows the shortened data, so the length passed in still agrees with the
  // record.
  broken.record.stored_size = broken.data.size();
  r = broken.record;
  EXPECT_FALSE(PrepareDeliveredRecord(f.context(), nullptr, &r, reinterpret_cast<unsigned char*>(broken.data.data()),
                                      broken.data.size(), &out));
  // Comparing the encoded forms covers the fields that reach the package and avoids padding bytes,
  // which a memcmp of the structs would include.
  unsigned char before[kEntrySize], after[kEntrySize];
  broken.record.Encode(before);
  r.Encode(after);
  EXPECT_EQ(std::memcmp(before, after, kEntrySize), 0);
  // Plain data that does not shrink under the target codec ends plain (0).
  Delivered noise = Deliver(f, RandomBytes(3000, 2), 0, kCompressSnappy, kEntryScrambled);
  r = noise.record;
  // This counts as success although nothing shrank: the target half 0x30 is dropped, so that later
  // readers do not try to uncompress plain data.
  ASSERT_TRUE(PrepareDeliveredRecord(f.context(), nullptr, &r, reinterpret_cast<unsigned char*>(noise.data.data()),
                                     noise.data.size(), &out));
  EXPECT_EQ(r.compress_type, 0);
  EXPECT_EQ(Unpack(f, r, out), RandomBytes(3000, 2));
  f.context().Free(out);
  // A loose-file prefix that announces more bytes than there are.
  Delivered shortp = Deliver(f, "x", 0, kCompressLzo, kEntryLooseFile, std::string(1, '\xF0'));
  // The byte 0xF0 announces a path of 240 bytes, which makes a prefix of 257, but the data holds
  // just that byte and "x".
  r = shortp.record;
  EXPECT_FALSE(PrepareDeliveredRecord(f.context(), nullptr, &r, reinterpret_cast<unsigned char*>(shortp.data.data()),
                                      shortp.data.size(), &out));
  // A size that does not match the record.
  r = same.record;
  EXPECT_FALSE(PrepareDeliveredRecord(f.context(), nullptr, &r, reinterpret_cast<unsigned char*>(same.data.data()),
                                      same.data.size() - 1, &out));
}

// Converts kind 1 by doubling every byte.
class DoublingConverter : public IFileContentConverter {
 public:
  // The size is asked for first so that the caller can provide the buffer that Convert fills; both
  // methods must agree on twice the length.
  bool QueryConvertedSize(uint32_t kind, const void*, uint32_t length, uint32_t* needed) override {
    if (kind != 1) return false;
    *needed = length * 2;
    return true;
  }
  bool Convert(uint32_t kind, const void* content, uint32_t length, void* out, uint32_t* out_length) override {
    if (kind != 1) return false;
    auto* in = static_cast<const char*>(content);
    auto* o = static_cast<char*>(out);
    // "ab" becomes "aabb". Writing runs ahead of reading, so the output must not overlap the
    // input.
    for (uint32_t i = 0; i < length; ++i) o[2 * i] = o[2 * i + 1] = in[i];
    *out_length = length * 2;
    return true;
  }
};

TEST(RecordPreparation, ConvertsThenCompresses) {
  StoreFixtureContext f;
  DoublingConverter converter;
  std::string content = CompressibleBytes(4000, 8);
  std::string doubled;
  for (char c : content) doubled += std::string(2, c);

  // The 0x10 flag asks for conversion kind 1. The data has to be uncompressed before it is
  // converted, and only the 8000 converted bytes are compressed with LZMA and scrambled.
  Delivered d = Deliver(f, content, kCompressSnappy, kCompressLzma, kEntryScrambled | 0x10);
  PackageEntry r = d.record;
  unsigned char* out = nullptr;
  ASSERT_TRUE(PrepareDeliveredRecord(f.context(), &converter, &r, reinterpret_cast<unsigned char*>(d.data.data()),
                                     d.data.size(), &out));
  // A kind left in the flags would announce a conversion that has already been done.
  EXPECT_EQ(r.flags, kEntryScrambled);  // conversion kind cleared
  EXPECT_EQ(r.compress_type, 0x22);
  // The size must be that of the converted content, since Unpack passes it as the exact length to
  // expect.
  EXPECT_EQ(r.uncompressed_size, doubled.size());
  EXPECT_EQ(Unpack(f, r, out), doubled);
  f.context().Free(out);

  // A kind the converter refuses, with equal halves: stored as delivered.
  Delivered refused = Deliver(f, content, kCompressLzo, kCompressLzo, 0x20);
  r = refused.record;
  // With no conversion and no change of codec there is nothing to rewrite, so the result is the
  // same as for equal halves without a converter.
  EXPECT_FALSE(PrepareDeliveredRecord(
      f.context(), &converter, &r, reinterpret_cast<unsigned char*>(refused.data.data()), refused.data.size(), &out));
}

}  // namespace
