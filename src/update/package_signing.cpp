/*
 * Wraps OpenSSL's EVP interface for SHA-256 digests and Ed25519 signatures. A PrivateKey gets its
 * key from Generate or Load, which both drop the held key first, and Sign, Save and public_key
 * then work on that handle. Verify needs no PrivateKey: it builds a short-lived key from the 32
 * raw bytes on each call. The publisher compares the hex text of digests with its state file, so
 * the form ToHex gives is part of that file's format.
 */
#include "update/package_signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "os/private_file.h"

namespace Signing {

namespace {
// The header stores its handles as void*, which keeps OpenSSL types out of it; these casts bring
// the type back.
EVP_MD_CTX* Context(void* context) { return static_cast<EVP_MD_CTX*>(context); }
EVP_PKEY* Key(void* key) { return static_cast<EVP_PKEY*>(key); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) { Reset(); }

Sha256::~Sha256() { EVP_MD_CTX_free(Context(context_)); }

// Starts a new digest in the same context. The constructor calls it, so a new object can take
// Update at once.
void Sha256::Reset() {
  if (context_ != nullptr) EVP_DigestInit_ex(Context(context_), EVP_sha256(), nullptr);
}

void Sha256::Update(const void* data, size_t size) {
  if (context_ != nullptr && size != 0) EVP_DigestUpdate(Context(context_), data, size);
}

Digest Sha256::Finish() {
  Digest digest{};
  unsigned length = 0;
  if (context_ != nullptr) EVP_DigestFinal_ex(Context(context_), digest.data(), &length);
  return digest;
}

Digest Sha256Of(const void* data, size_t size) {
  Sha256 sha;
  sha.Update(data, size);
  return sha.Finish();
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(Key(key_)); }

bool PrivateKey::Generate() {
  EVP_PKEY_free(Key(key_));
  key_ = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (context == nullptr) return false;
  // Becomes key_ only when both steps succeed, so a failed call leaves valid() false.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1) key_ = key;
  EVP_PKEY_CTX_free(context);
  return key_ != nullptr;
}

bool PrivateKey::Load(const std::string& path, std::string& error, std::string* warning) {
  EVP_PKEY_free(Key(key_));
  key_ = nullptr;
  std::string text;
  bool others_may_read = false;
  if (!os::ReadPrivateFile(path.c_str(), &text, &others_may_read, &error)) return false;
  if (others_may_read && warning != nullptr) {
    *warning = path +
               " can be read by other accounts than its owner: whoever reads it can sign releases "
               "(chmod 600 it, and make a new key if others may have read it)";
  }
  // Reads the buffer of `text` in place without copying, so `text` must stay unchanged until
  // BIO_free.
  BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = memory != nullptr ? PEM_read_bio_PrivateKey(memory, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(memory);
  // Wipes the PEM text whether or not it parsed. Unlike a plain memset, the compiler cannot drop
  // this call.
  OPENSSL_cleanse(text.data(), text.size());
  // A PEM file may hold another kind of key, such as RSA. Freeing null does nothing, so one branch
  // serves both cases.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    error = path + " holds no Ed25519 private key";
    return false;
  }
  key_ = key;
  return true;
}

bool PrivateKey::Save(const std::string& path, std::string& error) const {
  // Set ahead for the early returns, so `error` means something only when the result is false.
  error = "cannot encode the key";
  if (key_ == nullptr) return false;
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) return false;
  std::string text;
  // No cipher is given, so the PEM is unencrypted and the file's mode alone guards it.
  if (PEM_write_bio_PrivateKey(memory, Key(key_), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* bytes = nullptr;
    // `bytes` points into the BIO's own memory and must be copied before BIO_free.
    const long length = BIO_get_mem_data(memory, &bytes);
    if (length > 0) text.assign(bytes, static_cast<size_t>(length));
  }
  BIO_free(memory);
  if (text.empty()) return false;
  // Made new, owner-only and unlinked in one step: an existing file or link
  // is refused, and no one can open it before the key is in.
  const bool ok = os::CreatePrivateFile(path.c_str(), text.data(), text.size(), &error);
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

PublicKey PrivateKey::public_key() const {
  PublicKey out{};
  size_t length = out.size();
  if (key_ != nullptr) EVP_PKEY_get_raw_public_key(Key(key_), out.data(), &length);
  return out;
}

bool PrivateKey::Sign(const void* data, size_t size, Signature& out) const {
  if (key_ == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return false;
  size_t length = out.size();
  // Ed25519 does its own hashing, so the digest argument is null and the message goes in whole, in
  // one call.
  const bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, Key(key_)) == 1 &&
                  EVP_DigestSign(context, out.data(), &length, static_cast<const unsigned char*>(data), size) == 1 &&
                  length == out.size();
  EVP_MD_CTX_free(context);
  return ok;
}

bool Verify(const PublicKey& key, const void* data, size_t size, const Signature& signature) {
  EVP_PKEY* public_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (public_key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = false;
  if (context != nullptr) {
    // Only 1 means a match; a mismatch or an error gives another value.
    ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, public_key) == 1 &&
         EVP_DigestVerify(context, signature.data(), signature.size(), static_cast<const unsigned char*>(data), size) ==
             1;
    EVP_MD_CTX_free(context);
  }
  EVP_PKEY_free(public_key);
  return ok;
}

bool ParsePublicKey(const std::string& text, PublicKey& out) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  // With two leading blanks and 64 digits, first is 2 and last is 65: 65 - 2 + 1 = 64.
  if (first == std::string::npos || last - first + 1 != out.size() * 2) return false;
  // Filled apart from `out`, which keeps its old value when a digit is bad.
  PublicKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const int high = HexValue(text[first + 2 * i]);
    const int low = HexValue(text[first + 2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "a3" gives 10 << 4 | 3 = 163.
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  out = key;
  return true;
}

std::string ToHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first, zeros kept: byte 10 becomes "0a".
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

std::string FormatPublicKey(const PublicKey& key) { return ToHex(key.data(), key.size()); }

}  // namespace Signing
