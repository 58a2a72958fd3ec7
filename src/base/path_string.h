// A growable character string with N bytes of inline storage; the store builds
// file system paths in String<260> without touching the heap.
#pragma once

#include <cstring>
#include <string_view>

namespace FileSystem {

template <size_t N>
class String {
 public:
  String() { inline_[0] = '\0'; }
  explicit String(std::string_view text) : String() { Append(text); }
  String(const String& other) : String() { Append(other.view()); }
  String& operator=(const String& other) {
    if (this != &other) {
      Clear();
      Append(other.view());
    }
    return *this;
  }
  ~String() {
    if (data_ != inline_) delete[] data_;
  }

  String& Append(std::string_view text) {
    Reserve(length_ + text.size());
    if (!text.empty()) std::memmove(data_ + length_, text.data(), text.size());
    length_ += text.size();
    data_[length_] = '\0';
    return *this;
  }
  String& Append(char c) { return Append(std::string_view(&c, 1)); }

  void Clear() {
    length_ = 0;
    data_[0] = '\0';
  }
  // Cuts the string to `length` characters (no effect when it is shorter).
  void Truncate(size_t length) {
    if (length < length_) {
      length_ = length;
      data_[length_] = '\0';
    }
  }

  const char* c_str() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return length_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  bool on_heap() const { return data_ != inline_; }
  std::string_view view() const { return {data_, length_}; }
  char& operator[](size_t i) { return data_[i]; }
  char operator[](size_t i) const { return data_[i]; }

 private:
  // Past the inline bytes the text moves to the heap with 261 bytes to spare,
  // so a path that keeps growing reallocates rarely.
  void Reserve(size_t length) {
    if (length + 1 <= capacity_) return;
    size_t capacity = length + 261;
    char* grown = new char[capacity];
    std::memcpy(grown, data_, length_ + 1);
    if (data_ != inline_) delete[] data_;
    data_ = grown;
    capacity_ = capacity;
  }

  char inline_[N];
  char* data_ = inline_;
  size_t length_ = 0;
  size_t capacity_ = N;
};

}  // namespace FileSystem
