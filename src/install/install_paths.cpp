/*
 * Splits, joins and matches Windows path text, taking both '\' and '/' as separators. No function
 * keeps state, so they can be called in any order. FolderOf and FileNameOf cut at the same last
 * separator, so their results joined give the path back.
 */
#include "install/install_paths.h"

#include <cstddef>

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Folds A-Z only, whatever the locale: an accented letter has to match exactly.
wchar_t FoldCase(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

wchar_t FoldPathChar(wchar_t c) { return c == L'/' ? L'\\' : FoldCase(c); }

bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldCase(text[i]) != FoldCase(prefix[i])) return false;
  }
  return true;
}

}  // namespace

bool MatchesWildcard(const std::wstring& pattern, const std::wstring& text) {
  const size_t kNone = static_cast<size_t>(-1);
  size_t p = 0, t = 0;
  size_t resume_pattern = kNone, resume_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      while (p < pattern.size() && pattern[p] == L'*') ++p;
      // Only the latest star needs remembering. "*.log" against "a.b.log" retries the rest,
      // ".log", at text positions 1, 2 and 3, and matches at 3.
      resume_pattern = p;
      resume_text = t;
      continue;
    }
    if (p < pattern.size() &&
        (pattern[p] == L'?' ? text[t] != L'.' : FoldPathChar(pattern[p]) == FoldPathChar(text[t]))) {
      ++p;
      ++t;
      continue;
    }
    // Let the last "*" swallow one character more and try again.
    if (resume_pattern == kNone) return false;
    p = resume_pattern;
    t = ++resume_text;
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  // The text is used up here, so anything but stars left in the pattern fails: "a?" does not match
  // "a".
  return p == pattern.size();
}

std::wstring Backslashed(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::wstring WithSeparator(const std::wstring& folder) {
  if (!folder.empty() && IsSeparator(folder.back())) return folder;
  return folder + L"\\";
}

std::wstring LinkPath(const std::wstring& folder, const std::wstring& name) {
  return WithSeparator(folder) + name + L".lnk";
}

std::wstring FolderOf(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

std::wstring FileNameOf(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::wstring ParentDirectory(const std::wstring& directory) {
  // With its trailing separator still on, FolderOf would return the directory itself. "C:\"
  // shrinks to "C:" and so gives an empty result.
  std::wstring trimmed = directory;
  while (!trimmed.empty() && IsSeparator(trimmed.back())) trimmed.pop_back();
  return FolderOf(trimmed);
}

std::wstring DriveRootOf(const std::wstring& path) {
  size_t cut = path.find_first_of(L"\\/");
  return (cut == std::wstring::npos ? path : path.substr(0, cut)) + L"\\";
}

bool IsTaskbarPinVerb(const std::wstring& display_name) {
  std::wstring name;
  for (wchar_t c : display_name) {
    if (c != L'&') name += c;
  }
  static const wchar_t* const kVerbs[] = {L"Pin to Taskbar", L"\u9501\u5B9A\u5230\u4EFB\u52A1\u680F",
                                          L"\u56FA\u5B9A\u5230\u4EFB\u52A1\u680F"};
  for (const wchar_t* verb : kVerbs) {
    // A prefix is enough, so a verb followed by an accelerator such as "(K)" still counts.
    if (StartsWithIgnoringCase(name, verb)) return true;
  }
  return false;
}
