// Names that become parts of paths: whether a name from outside (the
// configuration, the command line) stays inside the folder it is joined to.
#pragma once

#include <string>

// True for a relative path that stays inside the directory it is joined to:
// not empty; no leading separator, drive or stream colon; no component that
// the system reads as "." or ".." (dots and blanks only, which Windows trims);
// no character Windows forbids in names; no device name such as "nul".
// '/' and '\' both separate components.
bool IsInsidePath(const std::wstring& path);
// One file or folder name: an inside path without separators.
bool IsPlainName(const std::wstring& name);
