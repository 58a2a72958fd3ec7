// Names from the configuration and the texts that the installer and the
// uninstaller turn into paths, and the pattern rule that says which files the
// uninstaller knows. Pure text work: no file is touched here.
#pragma once

#include <string>

#include "base/path_names.h"

// The uninstaller's file patterns: "*" matches any run of characters, also an
// empty one; "?" any one character except "."; every other character itself,
// with A-Z matching a-z and '/' matching '\'. The whole text must match.
bool MatchesWildcard(const std::wstring& pattern, const std::wstring& text);

// A relative path with '\' as its only separator.
std::wstring Backslashed(std::wstring path);
// `folder` with a '\' appended unless it ends in '\' or '/'.
std::wstring WithSeparator(const std::wstring& folder);
// The shortcut file: folder, a separator when missing, name, ".lnk".
std::wstring LinkPath(const std::wstring& folder, const std::wstring& name);
// A path up to and including its last '\' or '/'; empty without either.
std::wstring FolderOf(const std::wstring& path);
// The text after the last '\' or '/'.
std::wstring FileNameOf(const std::wstring& path);
// The folder that holds a directory given with a trailing separator
// ("C:\a\b\" gives "C:\a\"); empty when there is none.
std::wstring ParentDirectory(const std::wstring& directory);
// The drive root of a path: its text up to the first separator, then '\'.
std::wstring DriveRootOf(const std::wstring& path);

// Does a shell verb's display name ask to pin the item to the taskbar? The
// menu's accelerator marks ("Pin to Tas&kbar") are ignored, as is the case.
bool IsTaskbarPinVerb(const std::wstring& display_name);
