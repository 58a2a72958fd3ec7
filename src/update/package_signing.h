// The publisher's signature over its releases: SHA-256 digests of download
// packages and Ed25519 keys (libcrypto). A public key travels as 64
// lower-case hex digits; a private key lives in a PKCS#8 PEM file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Signing {

using Digest = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// SHA-256 over bytes handed over in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Reset();
  void Update(const void* data, size_t size);
  Digest Finish();  // then Reset before the next use

 private:
  void* context_ = nullptr;
};

Digest Sha256Of(const void* data, size_t size);

// An Ed25519 private key.
class PrivateKey {
 public:
  PrivateKey() = default;
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  PrivateKey(PrivateKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

  bool Generate();
  // A PKCS#8 PEM file holding an Ed25519 key; false (with `error`) otherwise.
  // A file whose mode lets others read it loads, with a `warning`.
  bool Load(const std::string& path, std::string& error, std::string* warning = nullptr);
  // Into a new file readable by its owner only; an existing file or link is
  // refused. False with `error` on any failure (no partial file is left).
  bool Save(const std::string& path, std::string& error) const;
  bool valid() const { return key_ != nullptr; }
  PublicKey public_key() const;
  bool Sign(const void* data, size_t size, Signature& out) const;

 private:
  void* key_ = nullptr;
};

bool Verify(const PublicKey& key, const void* data, size_t size, const Signature& signature);

// 64 hex digits (either case, surrounding blanks ignored).
bool ParsePublicKey(const std::string& text, PublicKey& out);
std::string FormatPublicKey(const PublicKey& key);
std::string ToHex(const uint8_t* data, size_t size);

}  // namespace Signing
