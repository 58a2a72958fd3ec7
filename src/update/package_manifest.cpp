/*
 * Builds, signs, checks and searches the binary table of package digests. Writing works on its own
 * copy of the manifest, which it extends with the lifetime row and sorts; it computes the total
 * size before the first byte, because the head carries it, and signs last. Reading verifies the
 * signature before it parses the fields behind the head, measures each announced count against the
 * bytes left, and fills the caller's manifest only on success. Both directions keep the packages
 * in one order, by id, from and to, on which the binary search in Find depends.
 */
#include "update/package_manifest.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace Signing {

namespace {
constexpr char kMagic[4] = {'V', 'S', 'G', 'M'};
constexpr uint32_t kFormatWhole = 1;    // package digests only
constexpr uint32_t kFormatChunked = 2;  // and chunk digests
constexpr size_t kPackageSize = 48;
constexpr size_t kDigestSize = 32;
// Head 12, version 4, published 8, name length 2, package count 4 and signature 64: 94 bytes, a
// format 1 manifest with an empty name and no packages.
constexpr size_t kMinimumSize = kManifestHeadSize + 4 + 8 + 2 + 4 + 64;

// The lifetime row (see the header).
constexpr uint64_t kLifetimeId = ~0ull;
constexpr uint16_t kLifetimeVersion = 0xFFFF;
constexpr char kLifetimeTag[4] = {'L', 'I', 'F', 'E'};

PackageDigest LifetimeRow(uint64_t expires) {
  PackageDigest row;
  row.id = kLifetimeId;
  row.from = row.to = kLifetimeVersion;
  std::memcpy(row.sha256.data(), kLifetimeTag, 4);
  for (int i = 0; i < 8; ++i) row.sha256[4 + i] = static_cast<uint8_t>(expires >> (8 * i) & 0xFF);
  return row;
}

// The end of the lifetime the row holds; false when it is no lifetime row.
bool ReadLifetimeRow(const PackageDigest& row, uint64_t* expires) {
  if (row.id != kLifetimeId || row.from != kLifetimeVersion || row.to != kLifetimeVersion || row.size != 0 ||
      std::memcmp(row.sha256.data(), kLifetimeTag, 4) != 0) {
    return false;
  }
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | row.sha256[4 + i];
  // Zero stands for no expiry and is never written as a row, so a row holding it is not taken for
  // a lifetime.
  if (value == 0) return false;
  for (size_t i = 12; i < row.sha256.size(); ++i)
    if (row.sha256[i] != 0) return false;
  *expires = value;
  return true;
}

// Compares the key alone; size and digests play no part in the order.
bool Before(const PackageDigest& a, const PackageDigest& b) {
  return std::tie(a.id, a.from, a.to) < std::tie(b.id, b.from, b.to);
}

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}
}  // namespace

const PackageDigest* Manifest::Find(uint64_t id, uint16_t from, uint16_t to) const {
  PackageDigest key;
  key.id = id;
  key.from = from;
  key.to = to;
  // Needs packages sorted by Before. The pointer returned leads into that vector and lasts only
  // until the vector changes.
  auto it = std::lower_bound(packages.begin(), packages.end(), key, Before);
  if (it == packages.end() || it->id != id || it->from != from || it->to != to) return nullptr;
  return &*it;
}

uint32_t ChunkCount(uint32_t size, uint32_t chunk_size) {
  if (chunk_size == 0) return 0;
  // Rounds up, in 64 bits so that the sum cannot wrap: 2500 bytes in chunks of 1000 give 3499 /
  // 1000 = 3. A size of 0 has no chunks.
  return static_cast<uint32_t>((uint64_t(size) + chunk_size - 1) / chunk_size);
}

std::string ManifestName(uint32_t version) { return "manifest_" + std::to_string(version) + ".sig"; }

uint32_t ManifestTotalSize(const uint8_t* head, size_t size) {
  if (head == nullptr || size < kManifestHeadSize || std::memcmp(head, kMagic, 4) != 0) return 0;
  const uint64_t format = Get(head + 4, 4);
  if (format != kFormatWhole && format != kFormatChunked) return 0;
  const uint32_t total = static_cast<uint32_t>(Get(head + 8, 4));
  return total >= kMinimumSize && total <= kManifestMaxSize ? total : 0;
}

bool WriteManifest(Manifest manifest, const PrivateKey& key, std::string& out) {
  // The name's length is stored in two bytes.
  if (manifest.product.size() > 0xFFFF) return false;
  // This id is reserved for the lifetime row; a package using it could be mistaken for one when
  // read back.
  for (const PackageDigest& package : manifest.packages)
    if (package.id == kLifetimeId) return false;
  // Added before the sort, which puts it last because no package may share its id, the largest
  // there is.
  if (manifest.expires != 0) manifest.packages.push_back(LifetimeRow(manifest.expires));
  std::sort(manifest.packages.begin(), manifest.packages.end(), Before);
  const bool chunked = manifest.chunk_size != 0;
  // The signature is already part of kMinimumSize. A 4-byte name and two packages without chunks
  // give 94 + 4 + 96 = 194.
  uint64_t total = kMinimumSize + manifest.product.size() + kPackageSize * manifest.packages.size();
  if (chunked) {
    total += 4;
    for (const PackageDigest& package : manifest.packages) {
      // The reader derives the number of digests from the size alone, so a mismatch would shift
      // all that follow. The lifetime row passes with size 0 and no chunks.
      if (package.chunks.size() != ChunkCount(package.size, manifest.chunk_size)) return false;
      total += kDigestSize * package.chunks.size();
    }
  }
  if (total > kManifestMaxSize) return false;
  std::string text(kMagic, 4);
  Put(text, chunked ? kFormatChunked : kFormatWhole, 4);
  Put(text, total, 4);
  Put(text, manifest.version, 4);
  Put(text, manifest.published, 8);
  Put(text, manifest.product.size(), 2);
  text += manifest.product;
  Put(text, manifest.packages.size(), 4);
  for (const PackageDigest& package : manifest.packages) {
    Put(text, package.id, 8);
    Put(text, package.from, 2);
    Put(text, package.to, 2);
    Put(text, package.size, 4);
    text.append(reinterpret_cast<const char*>(package.sha256.data()), package.sha256.size());
  }
  if (chunked) {
    Put(text, manifest.chunk_size, 4);
    for (const PackageDigest& package : manifest.packages)
      for (const Digest& chunk : package.chunks) text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
  // Covers everything written so far, the head with its total size included.
  Signature signature;
  if (!key.Sign(text.data(), text.size(), signature)) return false;
  text.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  out = std::move(text);
  return true;
}

const char* ManifestCheckText(ManifestCheck check) {
  switch (check) {
    case ManifestCheck::kOk: return "ok";
    case ManifestCheck::kMalformed: return "malformed";
    case ManifestCheck::kBadSignature: return "not signed by the configured key";
  }
  return "?";
}

ManifestCheck ReadManifest(const uint8_t* data, size_t size, const PublicKey& key, Manifest& out) {
  if (ManifestTotalSize(data, size) != size) return ManifestCheck::kMalformed;
  // The signature first: nothing of an unsigned file is read further.
  Signature signature;
  std::memcpy(signature.data(), data + size - signature.size(), signature.size());
  const size_t signed_size = size - signature.size();
  if (!Verify(key, data, signed_size, signature)) return ManifestCheck::kBadSignature;

  Manifest manifest;
  manifest.version = static_cast<uint32_t>(Get(data + 12, 4));
  manifest.published = Get(data + 16, 8);
  const size_t product_size = static_cast<size_t>(Get(data + 24, 2));
  size_t at = 26;
  // product_size comes from the file and may be up to 65535 whatever the file's length, so it is
  // checked before the name is copied.
  if (signed_size - at < product_size + 4) return ManifestCheck::kMalformed;
  manifest.product.assign(reinterpret_cast<const char*>(data + at), product_size);
  at += product_size;
  const uint64_t count = Get(data + at, 4);
  at += 4;
  const bool chunked = Get(data + 4, 4) == kFormatChunked;
  // The table, then (format 2) the chunk size; the chunk digests must fill
  // exactly what is left.
  if (count * kPackageSize + (chunked ? 4 : 0) > signed_size - at) return ManifestCheck::kMalformed;
  // Format 1 has nothing behind the table: two packages must leave exactly 96 bytes.
  if (!chunked && count * kPackageSize != signed_size - at) return ManifestCheck::kMalformed;
  manifest.packages.resize(static_cast<size_t>(count));
  for (PackageDigest& package : manifest.packages) {
    package.id = Get(data + at, 8);
    package.from = static_cast<uint16_t>(Get(data + at + 8, 2));
    package.to = static_cast<uint16_t>(Get(data + at + 10, 2));
    package.size = static_cast<uint32_t>(Get(data + at + 12, 4));
    std::memcpy(package.sha256.data(), data + at + 16, package.sha256.size());
    at += kPackageSize;
  }
  if (chunked) {
    manifest.chunk_size = static_cast<uint32_t>(Get(data + at, 4));
    at += 4;
    if (manifest.chunk_size == 0) return ManifestCheck::kMalformed;
    // Summed before any chunk vector is resized: with a chunk size of 1, a package size of
    // 4000000000 would ask for that many digests, and the comparison with the bytes left refuses
    // it first.
    uint64_t digests = 0;
    for (const PackageDigest& package : manifest.packages) digests += ChunkCount(package.size, manifest.chunk_size);
    if (digests * kDigestSize != signed_size - at) return ManifestCheck::kMalformed;
    for (PackageDigest& package : manifest.packages) {
      package.chunk_size = manifest.chunk_size;
      package.chunks.resize(ChunkCount(package.size, manifest.chunk_size));
      for (Digest& chunk : package.chunks) {
        std::memcpy(chunk.data(), data + at, chunk.size());
        at += kDigestSize;
      }
    }
  }
  // Find would miss packages in an unsorted table, and the lifetime row is looked for only at the
  // end.
  if (!std::is_sorted(manifest.packages.begin(), manifest.packages.end(), Before)) return ManifestCheck::kMalformed;
  // The row is taken out so that packages holds real packages only; without one, expires stays 0.
  if (!manifest.packages.empty() && ReadLifetimeRow(manifest.packages.back(), &manifest.expires))
    manifest.packages.pop_back();
  out = std::move(manifest);
  return ManifestCheck::kOk;
}

}  // namespace Signing
