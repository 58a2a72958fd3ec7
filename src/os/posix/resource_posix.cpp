/*
 * Answers every resource request with false and an emptied output.
 */
#include "os/resource.h"

namespace os {

bool ReadExecutableResource(const wchar_t*, unsigned, std::vector<char>& out) {
  out.clear();
  return false;
}

}  // namespace os
