// Files that hold a secret (the publisher's private key): made new, for the
// owner only, in one step, and read back with a word on who else may read
// them.
//
// Linux: open(O_CREAT | O_EXCL | O_NOFOLLOW, 0600), so an existing file or
// link (dangling or not) is refused and no one else can open the file in the
// moment between its creation and its content. Windows: _open with _O_EXCL,
// which refuses an existing file or link; the file keeps the folder's access
// rules, which are not examined.
#pragma once

#include <cstddef>
#include <string>

namespace os {

// Creates `path` holding `size` bytes. False with `error` (the system's
// reason) when the file exists, is a link, or anything fails; a file this
// call made and could not fill is removed again.
bool CreatePrivateFile(const char* path, const void* data, size_t size, std::string* error);

// Reads the whole file; `others_may_read` tells whether its mode lets its
// group or others read it (always false on Windows).
bool ReadPrivateFile(const char* path, std::string* out, bool* others_may_read, std::string* error);

}  // namespace os
