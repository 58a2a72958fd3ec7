/*
 * Packs two id lists into bytes and back, the first list before the second in both directions;
 * reading fills the caller's result only after both lists have parsed.
 */
#include "update/idle_task_file.h"

namespace IdleTaskFile {
namespace {

void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

bool ReadList(const uint8_t* data, size_t size, size_t& pos, std::vector<uint64_t>& out) {
  if (size - pos < 4) return false;
  uint64_t count = Get(data + pos, 4);
  pos += 4;
  // count comes from 4 bytes, so count * 8 cannot overflow 64 bits. Checking it before the resize
  // means a count of 1000 with 16 bytes left fails without allocating room for 1000 ids.
  if (count * 8 > size - pos) return false;
  out.resize(static_cast<size_t>(count));
  for (uint64_t& id : out) {
    id = Get(data + pos, 8);
    pos += 8;
  }
  return true;
}

}  // namespace

bool Write(const Lists& lists, std::vector<uint8_t>& out) {
  out.clear();
  for (const std::vector<uint64_t>* list : {&lists.first, &lists.second}) {
    if (list->size() > 0xFFFFFFFFu) return false;
    Put(out, list->size(), 4);
    for (uint64_t id : *list) Put(out, id, 8);
  }
  return true;
}

bool Read(const uint8_t* data, size_t size, Lists& out) {
  if (data == nullptr && size != 0) return false;
  Lists lists;
  size_t pos = 0;
  if (!ReadList(data, size, pos, lists.first) || !ReadList(data, size, pos, lists.second)) return false;
  out = std::move(lists);
  return true;
}

}  // namespace IdleTaskFile
