// The signed manifest of a release, "manifest_<version>.sig" beside the
// download packages: the product, the version of the version file it
// belongs to, the time of publishing and the SHA-256 and size of every
// download package a player of that version may fetch, signed with the
// publisher's Ed25519 key. Little-endian:
//
//   0  "VSGM"              magic
//   4  u32 format           1
//   8  u32 total size       of the whole file, signature included
//  12  u32 version
//  16  u64 published        seconds since 1970 (UTC)
//  24  u16 n, n bytes       the product name
//      u32 count, then count packages sorted by (id, from, to), 48 bytes each:
//        u64 id, u16 from, u16 to, u32 size, 32 bytes SHA-256
//      64 bytes             Ed25519 signature over everything before it
//
// A client learns the total size from the first 12 bytes, then fetches the
// rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/package_signing.h"

namespace Signing {

constexpr uint32_t kManifestHeadSize = 12;
constexpr uint32_t kManifestMaxSize = 64u << 20;

struct PackageDigest {
  uint64_t id = 0;
  uint16_t from = 0;
  uint16_t to = 0;
  uint32_t size = 0;
  Digest sha256{};
};

struct Manifest {
  std::string product;
  uint32_t version = 0;
  uint64_t published = 0;
  std::vector<PackageDigest> packages;  // sorted by (id, from, to) once read or written

  const PackageDigest* Find(uint64_t id, uint16_t from, uint16_t to) const;
};

// "manifest_<version>.sig"
std::string ManifestName(uint32_t version);

// The total size announced by the first kManifestHeadSize bytes; 0 when they
// are no manifest's head or announce an impossible size.
uint32_t ManifestTotalSize(const uint8_t* head, size_t size);

// Sorts the packages and signs; false when the key cannot sign or the
// product name is too long.
bool WriteManifest(Manifest manifest, const PrivateKey& key, std::string& out);

enum class ManifestCheck {
  kOk,
  kMalformed,     // not laid out as a manifest
  kBadSignature,  // laid out well, not signed by this key
};
const char* ManifestCheckText(ManifestCheck check);

ManifestCheck ReadManifest(const uint8_t* data, size_t size, const PublicKey& key, Manifest& out);

}  // namespace Signing
