// The running process: its own executable and its id.
#pragma once

#include <string>

namespace os {

// Full path of the running executable as the system reports it (backslashes
// on Windows); empty when it cannot be had. At most 1023 characters are kept.
std::wstring ExecutablePath();

// Deletes a file; false when it could not be removed.
bool DeleteFileAt(const std::wstring& path);

// Whether the process's standard output is a terminal (a console on Windows).
bool StandardOutputIsTerminal();

}  // namespace os
