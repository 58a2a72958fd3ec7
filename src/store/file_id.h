// File ids: the 64-bit key of a path relative to the store's root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace FileSystem {

// 'A'-'Z' to lower case and '\' to '/'; every other byte unchanged.
inline char NormalizePathByte(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == '\\') return '/';
  return c;
}

// High 32 bits: g = g * 65599 + c from 0; low 32 bits: h ^= (h << 5) + c +
// (h >> 2) from 0x4E67C6A7; each normalised byte enters as a signed value.
uint64_t ComputeFileId(std::string_view path);

}  // namespace FileSystem
