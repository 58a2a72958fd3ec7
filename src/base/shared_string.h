// Interned, immutable, reference-counted byte strings: every path in the store.
//
// All live strings sit in one process-wide table of 131072 buckets, each a
// singly linked list guarded by its own spin lock. Equal texts share one node,
// so two SharedStrings are equal exactly when they hold the same node, and
// copying one only raises a count. Safe to make and release on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace FileSystem {

struct SharedStringNode;

class SharedString {
 public:
  // The empty string, which stands for the absence of text.
  SharedString();
  explicit SharedString(const char* text);
  SharedString(const char* text, size_t length);
  explicit SharedString(std::string_view text) : SharedString(text.data(), text.size()) {}
  // Text that outlives every string made from it (a literal): not copied.
  static SharedString Constant(const char* text);

  SharedString(const SharedString& other);
  SharedString(SharedString&& other) noexcept;
  SharedString& operator=(const SharedString& other);
  SharedString& operator=(SharedString&& other) noexcept;
  ~SharedString();

  const char* c_str() const;
  size_t size() const;
  bool empty() const { return size() == 0; }
  uint32_t hash() const;
  std::string_view view() const { return {c_str(), size()}; }

  // Same node, hence same text.
  bool operator==(const SharedString& other) const { return node_ == other.node_; }
  bool operator!=(const SharedString& other) const { return node_ != other.node_; }

  SharedString Concat(std::string_view tail) const;
  SharedString Insert(size_t position, std::string_view text) const;

  // Lua 5.3's string hash with this table's seed.
  static uint32_t HashBytes(const char* text, size_t length);

  // Live nodes, for tests and diagnostics.
  static size_t LiveCount();

 private:
  explicit SharedString(SharedStringNode* node) : node_(node) {}
  static SharedStringNode* Intern(const char* text, size_t length, bool constant);

  SharedStringNode* node_;
};

// Makes the table (with its empty string) if it does not exist yet. Every
// SharedString operation does this itself; the entry point calls it once
// before any other thread exists.
bool CreateSharedStringTable();

struct SharedStringHash {
  size_t operator()(const SharedString& s) const { return s.hash(); }
};

}  // namespace FileSystem
