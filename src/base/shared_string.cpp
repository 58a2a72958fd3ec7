/*
 * Interns byte strings: equal texts resolve to one counted node, found by hash in a bucket's
 * linked list. Intern sends empty text straight to the pinned empty node and other text to
 * InternInto, which under the bucket's lock either raises the count of a match or adds a node.
 * Concat and Insert assemble their result in a temporary buffer and take the same path. Copies
 * raise the count without the lock; ReleaseNode unlinks and frees a node once its count falls to
 * 0, and a lookup does not revive such a node.
 */
#include "base/shared_string.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace FileSystem {

// The link next is guarded by the bucket lock, while references changes atomically without it. The
// text, length and hash stay fixed once the node is built, so a holder of a reference reads them
// without locking.
struct SharedStringNode {
  SharedStringNode* next;
  std::atomic<int32_t> references;
  uint32_t length;
  uint32_t hash;
  bool constant;
  const char* text;  // the inline characters, or the caller's constant text
  char chars[1];     // length + 1 bytes when not constant
};

namespace {

constexpr uint32_t kBucketCount = 0x20000;
constexpr uint32_t kSeed = 0x4006EB05;
constexpr size_t kStackBuffer = 2048;
// The empty string is never freed: its count starts far from zero.
constexpr int32_t kPinned = 1 << 30;

struct Bucket {
  std::atomic<uint32_t> lock{0};
  SharedStringNode* head = nullptr;

  void Lock() {
    // fetch_or returns the previous value: 0 means this thread set the bit and owns the bucket.
    // The lock is not recursive; taking it twice on one thread would spin forever.
    while (lock.fetch_or(1, std::memory_order_acquire) != 0) {
    }
  }
  void Unlock() { lock.store(0, std::memory_order_release); }
};

struct Table {
  Bucket buckets[kBucketCount];
  std::atomic<size_t> live{0};
  SharedStringNode* empty = nullptr;
};

SharedStringNode* NewNode(const char* text, size_t length, uint32_t hash, bool constant) {
  // Node and text share one block: a copied "abc" needs the offset of chars plus 4 bytes, while a
  // constant's text stays with the caller.
  size_t bytes = offsetof(SharedStringNode, chars) + (constant ? 1 : length + 1);
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  auto* node = static_cast<SharedStringNode*>(memory);
  node->next = nullptr;
  new (&node->references) std::atomic<int32_t>(1);
  node->length = static_cast<uint32_t>(length);
  node->hash = hash;
  node->constant = constant;
  if (constant) {
    node->text = text;
  } else {
    if (length != 0) std::memcpy(node->chars, text, length);
    node->chars[length] = '\0';
    node->text = node->chars;
  }
  return node;
}

Table& GetTable();

// Takes the table as a parameter because GetTable calls it while its own static is still being
// initialised, and must not be re-entered from here. The returned node carries one reference for
// the caller.
SharedStringNode* InternInto(Table& table, const char* text, size_t length, bool constant) {
  uint32_t hash = SharedString::HashBytes(text, length);
  Bucket& bucket = table.buckets[hash % kBucketCount];
  bucket.Lock();
  for (SharedStringNode* n = bucket.head; n != nullptr; n = n->next) {
    if (n->hash != hash || n->length != length || std::memcmp(n->text, text, length) != 0) continue;
    // A node whose count already reached 0 is being freed: leave it.
    int32_t count = n->references.load(std::memory_order_relaxed);
    // A failed exchange reloads count, so the loop ends with either a reference gained or a count
    // of 0. In the second case a new node with the same text is made below, while the dying one
    // waits for ReleaseNode to unlink it.
    while (count > 0 && !n->references.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
    }
    if (count > 0) {
      bucket.Unlock();
      return n;
    }
  }
  SharedStringNode* node;
  try {
    node = NewNode(text, length, hash, constant);
  } catch (...) {
    // Without this unlock a failed allocation would leave the next user of the bucket spinning
    // forever.
    bucket.Unlock();
    throw;
  }
  node->next = bucket.head;
  bucket.head = node;
  bucket.Unlock();
  table.live.fetch_add(1, std::memory_order_relaxed);
  return node;
}

Table& GetTable() {
  // Made on first use; lives until the process ends.
  static Table* table = [] {
    auto* t = new Table();
    t->empty = InternInto(*t, "", 0, true);
    t->empty->references.store(kPinned);
    return t;
  }();
  return *table;
}

// Only the caller that takes the count from 1 to 0 goes on. Lookups walk the list under the bucket
// lock, so once the node is unlinked no thread can reach it, and it may be freed after Unlock.
void ReleaseNode(SharedStringNode* node) {
  if (node->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Table& table = GetTable();
  Bucket& bucket = table.buckets[node->hash % kBucketCount];
  bucket.Lock();
  for (SharedStringNode** link = &bucket.head; *link != nullptr; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      break;
    }
  }
  bucket.Unlock();
  table.live.fetch_sub(1, std::memory_order_relaxed);
  node->references.~atomic();
  std::free(node);
}

// Builds a text in a stack buffer when it fits, else on the heap, and interns it.
template <typename Fill>
SharedStringNode* BuildAndIntern(size_t length, Fill fill) {
  char stack[kStackBuffer];
  std::unique_ptr<char[]> heap;
  char* buffer = stack;
  // The terminator counts: 2047 characters still fit the stack buffer, 2048 go to the heap.
  if (length + 1 > sizeof(stack)) {
    heap.reset(new char[length + 1]);
    buffer = heap.get();
  }
  fill(buffer);
  buffer[length] = '\0';
  return InternInto(GetTable(), buffer, length, false);
}

}  // namespace

bool CreateSharedStringTable() {
  GetTable();
  return true;
}

uint32_t SharedString::HashBytes(const char* text, size_t length) {
  uint32_t h = kSeed ^ static_cast<uint32_t>(length);
  // Long texts are sampled from the end: 100 bytes give a step of 4, so 25 bytes are read, at
  // indexes 99, 95 down to 3. Up to 31 bytes the step is 1 and the whole text counts. Texts that
  // differ only in skipped bytes collide, which is why InternInto also compares the bytes.
  size_t step = (length >> 5) + 1;
  for (size_t l = length; l >= step; l -= step) {
    h ^= (h << 5) + (h >> 2) + static_cast<unsigned char>(text[l - 1]);
  }
  return h;
}

// The table's own empty node is included, so the count is 1 when no other text is alive.
size_t SharedString::LiveCount() { return GetTable().live.load(); }

SharedStringNode* SharedString::Intern(const char* text, size_t length, bool constant) {
  Table& table = GetTable();
  if (length == 0) {
    table.empty->references.fetch_add(1, std::memory_order_relaxed);
    return table.empty;
  }
  return InternInto(table, text, length, constant);
}

SharedString::SharedString() : node_(Intern("", 0, true)) {}
SharedString::SharedString(const char* text) : node_(Intern(text ? text : "", text ? std::strlen(text) : 0, false)) {}
SharedString::SharedString(const char* text, size_t length)
    : node_(Intern(text ? text : "", text ? length : 0, false)) {}

// If an equal text is already interned, its node is used and this pointer is not kept. Otherwise
// later strings with equal text share the node, so the literal must outlive them too.
SharedString SharedString::Constant(const char* text) { return SharedString(Intern(text, std::strlen(text), true)); }

SharedString::SharedString(const SharedString& other) : node_(other.node_) {
  node_->references.fetch_add(1, std::memory_order_relaxed);
}

SharedString::SharedString(SharedString&& other) noexcept : node_(other.node_) {
  // The source gets the empty node, because the destructor and the accessors use node_ without a
  // null test.
  other.node_ = GetTable().empty;
  other.node_->references.fetch_add(1, std::memory_order_relaxed);
}

SharedString& SharedString::operator=(const SharedString& other) {
  if (node_ != other.node_) {
    other.node_->references.fetch_add(1, std::memory_order_relaxed);
    ReleaseNode(node_);
    node_ = other.node_;
  }
  return *this;
}

SharedString& SharedString::operator=(SharedString&& other) noexcept {
  // The old node moves into other and is released through it later, not here.
  if (this != &other) std::swap(node_, other.node_);
  return *this;
}

SharedString::~SharedString() { ReleaseNode(node_); }

const char* SharedString::c_str() const { return node_->text; }
size_t SharedString::size() const { return node_->length; }
uint32_t SharedString::hash() const { return node_->hash; }

SharedString SharedString::Concat(std::string_view tail) const {
  size_t head = size();
  return SharedString(BuildAndIntern(head + tail.size(), [&](char* out) {
    std::memcpy(out, c_str(), head);
    if (!tail.empty()) std::memcpy(out + head, tail.data(), tail.size());
  }));
}

SharedString SharedString::Insert(size_t position, std::string_view text) const {
  size_t length = size();
  // A position past the end appends: inserting "x" at 10 into "abc" gives "abcx".
  if (position > length) position = length;
  return SharedString(BuildAndIntern(length + text.size(), [&](char* out) {
    std::memcpy(out, c_str(), position);
    if (!text.empty()) std::memcpy(out + position, text.data(), text.size());
    std::memcpy(out + position + text.size(), c_str() + position, length - position);
  }));
}

}  // namespace FileSystem
