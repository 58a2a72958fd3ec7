// The signed manifest's format and its signature, package names read back,
// keys as the configuration and key files hold them, and signing a publish
// directory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "test_util.h"
#include "update/download_package.h"
#include "update/package_manifest.h"
#include "update/publisher.h"
#include "update/release_policy.h"

namespace {

namespace fs = std::filesystem;
using namespace Signing;

Manifest Sample() {
  Manifest manifest;
  manifest.product = "frhlw";
  manifest.version = 7;
  manifest.published = 1700000000;
  for (uint16_t to : {3, 1, 2}) {
    PackageDigest package;
    package.id = 0x1122334455667788ull;
    package.from = static_cast<uint16_t>(to == 3 ? 1 : 0);
    package.to = to;
    package.size = 1000u + to;
    package.sha256 = Sha256Of(&to, sizeof(to));
    manifest.packages.push_back(package);
  }
  return manifest;
}

uint8_t* At(std::string& bytes, size_t at) { return reinterpret_cast<uint8_t*>(&bytes[at]); }

TEST(SignedManifest, WrittenThenReadWithTheKeyGivesTheSameRecords) {
  PrivateKey key;
  ASSERT_TRUE(key.Generate());
  std::string bytes;
  ASSERT_TRUE(WriteManifest(Sample(), key, bytes));
  EXPECT_EQ(ManifestTotalSize(At(bytes, 0), kManifestHeadSize), bytes.size());
  Manifest read;
  ASSERT_EQ(ReadManifest(At(bytes, 0), bytes.size(), key.public_key(), read), ManifestCheck::kOk);
  EXPECT_EQ(read.product, "frhlw");
  EXPECT_EQ(read.version, 7u);
  EXPECT_EQ(read.published, 1700000000u);
  ASSERT_EQ(read.packages.size(), 3u);
  const uint16_t two = 2;
  const PackageDigest* found = read.Find(0x1122334455667788ull, 0, 2);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->size, 1002u);
  EXPECT_EQ(found->sha256, Sha256Of(&two, sizeof(two)));
  EXPECT_NE(read.Find(0x1122334455667788ull, 1, 3), nullptr);
  EXPECT_EQ(read.Find(0x1122334455667788ull, 0, 3), nullptr);  // the delta is not the full package
  EXPECT_EQ(read.Find(0x1122334455667789ull, 0, 2), nullptr);
}

TEST(SignedManifest, AnyChangeOrAnotherKeyIsRefused) {
  PrivateKey key, other;
  ASSERT_TRUE(key.Generate());
  ASSERT_TRUE(other.Generate());
  std::string good;
  ASSERT_TRUE(WriteManifest(Sample(), key, good));
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    ManifestCheck expected;
  };
  const std::vector<Case> cases = {
      {"a hash byte", [](std::string& b) { b[b.size() - 64 - 1] ^= 1; }, ManifestCheck::kBadSignature},
      {"the version", [](std::string& b) { b[12] ^= 1; }, ManifestCheck::kBadSignature},
      {"a size", [](std::string& b) { b[26 + 5 + 4 + 12] ^= 1; }, ManifestCheck::kBadSignature},
      {"the signature", [](std::string& b) { b.back() ^= 1; }, ManifestCheck::kBadSignature},
      {"cut short", [](std::string& b) { b.pop_back(); }, ManifestCheck::kMalformed},
      {"one byte more", [](std::string& b) { b += 'x'; }, ManifestCheck::kMalformed},
      {"another magic", [](std::string& b) { b[0] = 'X'; }, ManifestCheck::kMalformed},
      {"another format", [](std::string& b) { b[4] = 3; }, ManifestCheck::kMalformed},
      {"signed by another key", [&](std::string& b) { ASSERT_TRUE(WriteManifest(Sample(), other, b)); },
       ManifestCheck::kBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.change(bytes);
    Manifest read;
    read.version = 99;
    EXPECT_EQ(ReadManifest(At(bytes, 0), bytes.size(), key.public_key(), read), c.expected);
    EXPECT_EQ(read.version, 99u);  // left as it was
  }
  // A head announcing an impossible size.
  std::string huge = good;
  huge[8] = huge[9] = huge[10] = huge[11] = '\xff';
  EXPECT_EQ(ManifestTotalSize(At(huge, 0), kManifestHeadSize), 0u);
  EXPECT_EQ(ManifestTotalSize(At(good, 0), kManifestHeadSize - 1), 0u);
}

// A signed manifest whose count does not fit its size, or whose packages are
// out of order, is refused even with a good signature.
TEST(SignedManifest, SignedButInconsistentLayoutIsMalformed) {
  PrivateKey key;
  ASSERT_TRUE(key.Generate());
  std::string bytes;
  ASSERT_TRUE(WriteManifest(Sample(), key, bytes));
  auto resign = [&](std::string b) {
    Signature signature;
    EXPECT_TRUE(key.Sign(b.data(), b.size() - 64, signature));
    std::copy(signature.begin(), signature.end(), b.end() - 64);
    return b;
  };
  std::string count = bytes;
  count[26 + 5] = 4;  // four packages announced, three there
  std::string order = bytes;
  std::swap_ranges(order.begin() + 35, order.begin() + 35 + 48, order.begin() + 35 + 48);
  for (std::string b : {resign(count), resign(order)}) {
    Manifest read;
    EXPECT_EQ(ReadManifest(At(b, 0), b.size(), key.public_key(), read), ManifestCheck::kMalformed);
  }
}

// Format 2 adds the digest of every chunk of every package; the chunk table
// must fill the rest of the signed bytes exactly.
TEST(SignedManifest, ChunkDigestsRoundTripAndAnInconsistentTableIsMalformed) {
  PrivateKey key;
  ASSERT_TRUE(key.Generate());
  Manifest manifest = Sample();
  manifest.chunk_size = 400;  // sizes 1001 to 1003: three chunks each
  for (PackageDigest& package : manifest.packages)
    for (uint32_t i = 0; i < ChunkCount(package.size, manifest.chunk_size); ++i)
      package.chunks.push_back(Sha256Of(&i, sizeof(i)));
  std::string bytes;
  ASSERT_TRUE(WriteManifest(manifest, key, bytes));
  EXPECT_EQ(bytes[4], 2);
  Manifest read;
  ASSERT_EQ(ReadManifest(At(bytes, 0), bytes.size(), key.public_key(), read), ManifestCheck::kOk);
  EXPECT_EQ(read.chunk_size, 400u);
  const PackageDigest* found = read.Find(0x1122334455667788ull, 0, 2);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->chunk_size, 400u);
  const uint32_t last = 2;
  ASSERT_EQ(found->chunks.size(), 3u);
  EXPECT_EQ(found->chunks[2], Sha256Of(&last, sizeof(last)));

  // Chunks that do not cover the size are not written.
  Manifest short_of_one = manifest;
  short_of_one.packages[0].chunks.pop_back();
  EXPECT_FALSE(WriteManifest(short_of_one, key, bytes));

  auto resign = [&](std::string b) {
    Signature signature;
    EXPECT_TRUE(key.Sign(b.data(), b.size() - 64, signature));
    std::copy(signature.begin(), signature.end(), b.end() - 64);
    return b;
  };
  ASSERT_TRUE(WriteManifest(manifest, key, bytes));
  const size_t chunk_size_at = 26 + 5 + 4 + 3 * 48;
  std::string zero = bytes;
  std::fill(zero.begin() + chunk_size_at, zero.begin() + chunk_size_at + 4, '\0');
  std::string larger = bytes;  // 600-byte chunks: fewer digests than there are
  larger[chunk_size_at] = static_cast<char>(600 & 0xFF);
  larger[chunk_size_at + 1] = static_cast<char>(600 >> 8);
  std::string one_more = bytes;  // a digest more than the sizes need
  one_more.insert(one_more.size() - 64, 32, 'x');
  uint32_t total = static_cast<uint32_t>(one_more.size());
  std::memcpy(&one_more[8], &total, 4);
  for (std::string b : {resign(zero), resign(larger), resign(one_more)}) {
    Manifest refused;
    EXPECT_EQ(ReadManifest(At(b, 0), b.size(), key.public_key(), refused), ManifestCheck::kMalformed);
  }
}

// A lifetime is one more row of the package table, the last, that no file
// can ask for: a reader that knows nothing of lifetimes sees one package
// more and finds every real one as before. Without a lifetime the bytes are
// those of a manifest without one.
TEST(SignedManifest, LifetimeTravelsAsATableRowOlderReadersPassOver) {
  PrivateKey key;
  ASSERT_TRUE(key.Generate());
  std::string plain, lasting;
  ASSERT_TRUE(WriteManifest(Sample(), key, plain));
  Manifest sample = Sample();
  sample.expires = 1700000000 + 30 * 86400;
  for (const uint32_t chunk_size : {0u, 512u}) {
    SCOPED_TRACE(chunk_size);
    sample.chunk_size = chunk_size;
    for (PackageDigest& package : sample.packages) {
      package.chunks.assign(ChunkCount(package.size, chunk_size), Digest{});
      package.chunk_size = chunk_size;
    }
    ASSERT_TRUE(WriteManifest(sample, key, lasting));
    if (chunk_size == 0) {
      EXPECT_EQ(lasting.size(), plain.size() + 48);  // one row more
    }
    Manifest read;
    ASSERT_EQ(ReadManifest(At(lasting, 0), lasting.size(), key.public_key(), read), ManifestCheck::kOk);
    EXPECT_EQ(read.expires, sample.expires);
    EXPECT_EQ(read.packages.size(), 3u);
    EXPECT_NE(read.Find(0x1122334455667788ull, 0, 2), nullptr);
    // What an older reader sees: the table's count and its last row.
    const size_t table = 26 + read.product.size();
    uint32_t count = 0;
    std::memcpy(&count, &lasting[table], 4);
    EXPECT_EQ(count, 4u);
    const size_t last = table + 4 + 3 * 48;
    EXPECT_EQ(lasting.substr(last, 12), std::string(12, '\xff'));
    EXPECT_EQ(lasting.substr(last + 12, 4), std::string(4, '\0'));  // size 0: no chunks
  }
  Manifest read;
  ASSERT_EQ(ReadManifest(At(plain, 0), plain.size(), key.public_key(), read), ManifestCheck::kOk);
  EXPECT_EQ(read.expires, 0u);
}

TEST(ReleasePolicy, FloorLifetimeAndTheirTexts) {
  struct Floor {
    uint32_t version, floor;
    bool refused;
  } floors[] = {{1, 0, false}, {2, 2, false}, {3, 2, false}, {1, 2, true}, {0, 1, true}};
  for (const Floor& f : floors)
    EXPECT_EQ(!ReleaseFloorRefusal(f.version, f.floor).empty(), f.refused) << f.version << " " << f.floor;
  EXPECT_EQ(ReleaseFloorRefusal(1, 2).rfind("Release 1 refused: it is below the release floor 2", 0), 0u);

  Manifest manifest;
  EXPECT_TRUE(ManifestLifetimeRefusal(manifest, 4000000000u).empty());  // no lifetime: never expires
  manifest.expires = 1700000000;
  EXPECT_TRUE(ManifestLifetimeRefusal(manifest, 1699999999).empty());
  EXPECT_EQ(ManifestLifetimeRefusal(manifest, 1700000000).rfind("expired on 2023-11-14 22:13:20 UTC", 0), 0u);
  EXPECT_EQ(UtcText(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(UtcText(951782400), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(UtcText(4107542399u), "2100-02-28 23:59:59 UTC");
}

TEST(PackageNames, ReadBackExactlyTheNamesThatAreWritten) {
  uint64_t id = 0;
  uint16_t from = 0, to = 0;
  ASSERT_TRUE(DownloadPackage::ParseName(DownloadPackage::Name(0x00ab00cd00ef0012ull, 3, 65535), &id, &from, &to));
  EXPECT_EQ(id, 0x00ab00cd00ef0012ull);
  EXPECT_EQ(from, 3);
  EXPECT_EQ(to, 65535);
  for (const char* name : {"00ab00cd00ef0012_0_1.pak.tmp", "00ab00cd00ef0012_0_65536.pak", "00AB00CD00EF0012_0_1.pak",
                           "00ab00cd00ef001_0_1.pak", "00ab00cd00ef0012_00_1.pak", "00ab00cd00ef0012_0_.pak",
                           "00ab00cd00ef0012_0_1", "publish.state", "manifest_1.sig", "00ab00cd00ef0012_-1_1.pak"}) {
    EXPECT_FALSE(DownloadPackage::ParseName(name, &id, &from, &to)) << name;
  }
}

TEST(SigningKeys, PublicKeyTextAndKeyFiles) {
  testutil::TempDir dir;
  PrivateKey key;
  ASSERT_TRUE(key.Generate());
  const std::string text = FormatPublicKey(key.public_key());
  EXPECT_EQ(text.size(), 64u);
  PublicKey parsed{};
  ASSERT_TRUE(ParsePublicKey("  " + text + "\n", parsed));
  EXPECT_EQ(parsed, key.public_key());
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ParsePublicKey(upper, parsed));
  for (const std::string& bad : {text.substr(1), text + "0", "g" + text.substr(1), std::string()})
    EXPECT_FALSE(ParsePublicKey(bad, parsed)) << bad;

  const std::string path = (dir.path() / "publisher.key").string();
  std::string error;
  ASSERT_TRUE(key.Save(path, error)) << error;
  EXPECT_FALSE(key.Save(path, error));  // never overwrites a key
  PrivateKey loaded;
  ASSERT_TRUE(loaded.Load(path, error)) << error;
  EXPECT_EQ(loaded.public_key(), key.public_key());
  testutil::WriteFile(dir.path() / "not-a-key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_FALSE(loaded.Load((dir.path() / "not-a-key").string(), error));
  EXPECT_FALSE(loaded.valid());
}

#ifndef _WIN32
// A key file is owner-only from its first moment and never replaces what is
// there, a link included; one that others may read loads with a warning.
TEST(SigningKeys, KeyFileIsNewAndOwnerOnlyAndAWideModeIsWarnedOf) {
  testutil::TempDir dir;
  PrivateKey key;
  ASSERT_TRUE(key.Generate());
  const fs::path path = dir.path() / "publisher.key";
  std::string error, warning;
  const mode_t old_mask = umask(0);
  const bool saved = key.Save(path.string(), error);
  umask(old_mask);
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  PrivateKey loaded;
  ASSERT_TRUE(loaded.Load(path.string(), error, &warning)) << error;
  EXPECT_TRUE(warning.empty()) << warning;

  const fs::path dangling = dir.path() / "dangling.key";
  fs::create_symlink(dir.path() / "target.key", dangling);
  EXPECT_FALSE(key.Save(dangling.string(), error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir.path() / "target.key"));
  EXPECT_FALSE(key.Save((dir.path() / "no-such-folder/publisher.key").string(), error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;

  fs::permissions(path, fs::perms::others_read, fs::perm_options::add);
  ASSERT_TRUE(loaded.Load(path.string(), error, &warning)) << error;
  EXPECT_NE(warning.find("can be read by other accounts"), std::string::npos);
}
#endif

// A package as the publisher writes one: its bytes, and their record in the
// state file.
void PutPackage(const fs::path& publish, const std::string& name, const std::string& bytes) {
  testutil::WriteFile(publish / name, bytes);
  const Digest digest = Sha256Of(bytes.data(), bytes.size());
  std::ofstream state(publish / Publish::kStateFileName, std::ios::app);
  state << "package " << bytes.size() << " " << ToHex(digest.data(), digest.size()) << " " << name << "\n";
}

TEST(SignRelease, ListsEveryPackageAndKeepsAnUnchangedManifest) {
  testutil::TempDir dir;
  const fs::path publish = dir.path();
  PutPackage(publish, DownloadPackage::Name(1, 0, 1), "first");
  PutPackage(publish, DownloadPackage::Name(1, 1, 2), "delta");
  testutil::WriteFile(publish / "version.pcfg", "not a package");
  PrivateKey key, next_key;
  ASSERT_TRUE(key.Generate());
  ASSERT_TRUE(next_key.Generate());
  std::string error;
  ASSERT_TRUE(Publish::SignRelease(publish, "frhlw", 2, key, error)) << error;
  const std::string first = testutil::ReadFile(publish / ManifestName(2));
  Manifest read;
  ASSERT_EQ(ReadManifest(reinterpret_cast<const uint8_t*>(first.data()), first.size(), key.public_key(), read),
            ManifestCheck::kOk);
  ASSERT_EQ(read.packages.size(), 2u);
  EXPECT_EQ(read.Find(1, 1, 2)->sha256, Sha256Of("delta", 5));
  EXPECT_EQ(read.Find(1, 0, 1)->size, 5u);

  ASSERT_TRUE(Publish::SignRelease(publish, "frhlw", 2, key, error));
  EXPECT_EQ(testutil::ReadFile(publish / ManifestName(2)), first);  // unchanged, time included
  // A new package, or a new key, gives a new manifest.
  PutPackage(publish, DownloadPackage::Name(2, 0, 1), "second");
  ASSERT_TRUE(Publish::SignRelease(publish, "frhlw", 2, key, error));
  const std::string second = testutil::ReadFile(publish / ManifestName(2));
  ASSERT_EQ(ReadManifest(reinterpret_cast<const uint8_t*>(second.data()), second.size(), key.public_key(), read),
            ManifestCheck::kOk);
  EXPECT_EQ(read.packages.size(), 3u);
  ASSERT_TRUE(Publish::SignRelease(publish, "frhlw", 2, next_key, error));
  const std::string rotated = testutil::ReadFile(publish / ManifestName(2));
  EXPECT_EQ(ReadManifest(reinterpret_cast<const uint8_t*>(rotated.data()), rotated.size(), next_key.public_key(), read),
            ManifestCheck::kOk);
}

// Only bytes the state records the publisher writing are signed: a package
// changed since (same size or not), one it never wrote, or a directory
// without a state stops the signing, naming the file, and the manifest
// signed before stays as it was.
TEST(SignRelease, SignsOnlyWhatThePublisherRecordedWriting) {
  PrivateKey key;
  ASSERT_TRUE(key.Generate());
  const std::string first = DownloadPackage::Name(1, 0, 1), second = DownloadPackage::Name(2, 0, 1);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string names;  // the file the error names
    const char* says;
  } cases[] = {
      {"a byte changed", [&](const fs::path& p) { testutil::WriteFile(p / first, "firsT"); }, first, "differs from"},
      {"grown", [&](const fs::path& p) { testutil::WriteFile(p / second, "second!"); }, second, "differs from"},
      {"never written", [&](const fs::path& p) { testutil::WriteFile(p / DownloadPackage::Name(3, 0, 1), "new"); },
       DownloadPackage::Name(3, 0, 1), "was not written by the publisher"},
      {"no state", [&](const fs::path& p) { fs::remove(p / Publish::kStateFileName); }, Publish::kStateFileName,
       "only a publish directory can be signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path publish = dir.path();
    PutPackage(publish, first, "first");
    PutPackage(publish, second, "second");
    std::string error;
    ASSERT_TRUE(Publish::SignRelease(publish, "frhlw", 1, key, error)) << error;
    ASSERT_TRUE(Publish::CheckPackages(publish, error)) << error;
    const std::string signed_before = testutil::ReadFile(publish / ManifestName(1));
    c.change(publish);
    EXPECT_FALSE(Publish::SignRelease(publish, "frhlw", 1, key, error));
    EXPECT_NE(error.find(c.names), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_FALSE(Publish::SignRelease(publish, "frhlw", 2, key, error));
    EXPECT_FALSE(fs::exists(publish / ManifestName(2)));
    EXPECT_EQ(testutil::ReadFile(publish / ManifestName(1)), signed_before);
    // The check before a signed publish finds the same (a missing state is
    // a first publish: nothing to find).
    EXPECT_EQ(Publish::CheckPackages(publish, error), std::string(c.name) == "no state") << error;
  }
}

// With a lifetime a manifest is written anew at every signing, its end
// counted from then; signing without one again drops the lifetime.
TEST(SignRelease, ALifetimeIsCountedFromEachSigning) {
  testutil::TempDir dir;
  const fs::path publish = dir.path();
  PutPackage(publish, DownloadPackage::Name(1, 0, 1), "first");
  PrivateKey key;
  ASSERT_TRUE(key.Generate());
  std::string error;
  Manifest read;
  auto sign = [&](uint32_t days, uint64_t now) {
    Publish::SignOptions options;
    options.valid_days = days;
    options.now = now;
    EXPECT_TRUE(Publish::SignRelease(publish, "frhlw", 1, key, error, options)) << error;
    const std::string bytes = testutil::ReadFile(publish / ManifestName(1));
    EXPECT_EQ(ReadManifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), key.public_key(), read),
              ManifestCheck::kOk);
    EXPECT_EQ(read.packages.size(), 1u);
  };
  sign(30, 1700000000);
  EXPECT_EQ(read.expires, 1700000000u + 30 * 86400);
  sign(30, 1700086400);  // nothing changed but the day: a new end
  EXPECT_EQ(read.expires, 1700086400u + 30 * 86400);
  sign(0, 1700172800);
  EXPECT_EQ(read.expires, 0u);
}

}  // namespace
