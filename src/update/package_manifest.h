// The signed manifest of a release, "manifest_<version>.sig" beside the
// download packages: the product, the version of the version file it
// belongs to, the time of publishing and the SHA-256 and size of every
// download package a player of that version may fetch, signed with the
// publisher's Ed25519 key. Little-endian:
//
//   0  "VSGM"              magic
//   4  u32 format           1 or 2
//   8  u32 total size       of the whole file, signature included
//  12  u32 version
//  16  u64 published        seconds since 1970 (UTC)
//  24  u16 n, n bytes       the product name
//      u32 count, then count packages sorted by (id, from, to), 48 bytes each:
//        u64 id, u16 from, u16 to, u32 size, 32 bytes SHA-256
//   format 2 only:
//      u32 chunk size C     then, package by package in the order above, the
//                           SHA-256 of each C bytes of the package (the last
//                           piece may be shorter): 32 bytes each
//      64 bytes             Ed25519 signature over everything before it
//
// A lifetime (`vpak publish --valid-days`) travels as one more row of the
// package table, the last: id ~0, from 0xFFFF, to 0xFFFF, size 0, and in
// place of the SHA-256 "LIFE" and the u64 end of the lifetime (seconds since
// 1970, UTC), the rest zeros. No file's id is ~0 and the row has no chunks,
// so loaders that predate lifetimes read such a manifest as before and never
// ask for that row; they do not enforce the lifetime.
//
// The chunk digests let a client check a large package piece by piece as it
// arrives and pass each checked piece on, instead of holding the whole
// package until its last byte. A client learns the total size from the first
// 12 bytes, then fetches the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/package_signing.h"

namespace Signing {

constexpr uint32_t kManifestHeadSize = 12;
constexpr uint32_t kManifestMaxSize = 64u << 20;
// What the publisher writes: small enough that a checked piece leaves soon,
// large enough that the digests stay a small part of the manifest.
constexpr uint32_t kManifestChunkSize = 1u << 20;

struct PackageDigest {
  uint64_t id = 0;
  uint16_t from = 0;
  uint16_t to = 0;
  uint32_t size = 0;
  Digest sha256{};
  // The digest of each chunk_size bytes, in order; empty with chunk_size 0
  // (a format 1 manifest).
  uint32_t chunk_size = 0;
  std::vector<Digest> chunks;
};

// The number of chunk_size pieces a package of `size` bytes has.
uint32_t ChunkCount(uint32_t size, uint32_t chunk_size);

struct Manifest {
  std::string product;
  uint32_t version = 0;
  uint64_t published = 0;
  uint64_t expires = 0;                 // seconds since 1970 (UTC); 0: never
  uint32_t chunk_size = 0;              // 0: written as format 1, without chunk digests
  std::vector<PackageDigest> packages;  // sorted by (id, from, to) once read or written

  const PackageDigest* Find(uint64_t id, uint16_t from, uint16_t to) const;
};

// "manifest_<version>.sig"
std::string ManifestName(uint32_t version);

// The total size announced by the first kManifestHeadSize bytes; 0 when they
// are no manifest's head or announce an impossible size.
uint32_t ManifestTotalSize(const uint8_t* head, size_t size);

// Sorts the packages and signs; false when the key cannot sign, the product
// name is too long or a package's chunk digests do not fit its size.
bool WriteManifest(Manifest manifest, const PrivateKey& key, std::string& out);

enum class ManifestCheck {
  kOk,
  kMalformed,     // not laid out as a manifest
  kBadSignature,  // laid out well, not signed by this key
};
const char* ManifestCheckText(ManifestCheck check);

ManifestCheck ReadManifest(const uint8_t* data, size_t size, const PublicKey& key, Manifest& out);

}  // namespace Signing
