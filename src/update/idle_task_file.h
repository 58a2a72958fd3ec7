// The content list of an idle update task, "<task path>.idleupdate.pcfg":
// two lists of file ids (single files or resource groups), fetched in order.
// Little-endian: count, ids (8 bytes each), count, ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace IdleTaskFile {

struct Lists {
  std::vector<uint64_t> first;
  std::vector<uint64_t> second;
};

bool Write(const Lists& lists, std::vector<uint8_t>& out);
// False for a short read or a count the remaining bytes cannot hold.
bool Read(const uint8_t* data, size_t size, Lists& out);

}  // namespace IdleTaskFile
