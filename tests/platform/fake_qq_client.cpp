// A stand-in for the QQ platform's clients: writes its command line and its
// current directory (UTF-8, one a line) into "client_started.txt" in that
// directory, then ends.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();
  return out;
}

}  // namespace

int wmain() {
  wchar_t directory[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, directory);
  const std::string text = Utf8(GetCommandLineW()) + "\n" + Utf8(directory) + "\n";
  FILE* out = _wfopen(L"client_started.txt.part", L"wb");
  if (out == nullptr) return 1;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  // Appears whole: the test waits for the name.
  MoveFileW(L"client_started.txt.part", L"client_started.txt");
  return 0;
}
