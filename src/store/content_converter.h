// A converter of downloaded content (e.g. a texture format change), chosen by
// the conversion kind a delivered record asks for.
#pragma once

#include <cstdint>

namespace FileSystem {

class IFileContentConverter {
 public:
  // The most bytes `Convert` may produce; false for kinds it does not handle.
  virtual bool QueryConvertedSize(uint32_t kind, const void* content, uint32_t length, uint32_t* needed) = 0;
  // Converts into `out`; *out_length holds its capacity on entry and the
  // produced length on return.
  virtual bool Convert(uint32_t kind, const void* content, uint32_t length, void* out, uint32_t* out_length) = 0;

 protected:
  ~IFileContentConverter() = default;
};

}  // namespace FileSystem
