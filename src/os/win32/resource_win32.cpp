/*
 * Copies a resource of the running executable, found by type and numeric id, into a vector.
 */
#include <windows.h>

#include "os/resource.h"

namespace os {

bool ReadExecutableResource(const wchar_t* type, unsigned id, std::vector<char>& out) {
  out.clear();
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
  if (info == nullptr) return false;
  DWORD size = SizeofResource(nullptr, info);
  HGLOBAL handle = LoadResource(nullptr, info);
  // An empty resource counts as a failure, like a missing one, and out stays empty.
  if (size == 0 || handle == nullptr) return false;
  const void* data = LockResource(handle);
  if (data == nullptr) return false;
  const char* bytes = static_cast<const char*>(data);
  // The locked pointer refers to the loaded module's memory and needs no freeing; the caller gets
  // a copy.
  out.assign(bytes, bytes + size);
  return true;
}

}  // namespace os
