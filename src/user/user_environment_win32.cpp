// The per-user services on Windows.
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlobj.h>

#include <cwchar>

#include "os/process.h"
#include "os/win32/unique_handle.h"
#include "user/user_environment_win32.h"

namespace {

// The result is a predefined key that nobody has to close, so callers use it as a bare handle and
// do not hand it to a UniqueRegKey.
HKEY RootKey(RegistryRoot root) { return root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Empty parts are dropped, so "\Software//Foo\" gives "Software" and "Foo". A path without any
// name gives an empty list, which the two key-deleting methods refuse.
std::vector<std::wstring> SplitKeyPath(const std::wstring& path) {
  std::vector<std::wstring> parts;
  std::wstring part;
  size_t start = (!path.empty() && (path[0] == L'\\' || path[0] == L'/')) ? 1 : 0;
  for (size_t i = start; i < path.size(); ++i) {
    if (path[i] == L'\\' || path[i] == L'/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Opens (or creates) the key one part at a time, as the registry layout is
// deeper than one level.
os::UniqueRegKey OpenKeyPath(RegistryRoot root, const std::wstring& path, bool create, REGSAM access) {
  os::UniqueRegKey current;
  for (const std::wstring& part : SplitKeyPath(path)) {
    // The first part is opened below the root, each later one below the key opened before it. Each
    // key on the way is opened with the full requested access, so a write needs write access to
    // the parents too.
    HKEY parent = current ? current.get() : RootKey(root);
    HKEY next = nullptr;
    LONG rc = create ? RegCreateKeyExW(parent, part.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                       &next, nullptr)
                     : RegOpenKeyExW(parent, part.c_str(), 0, access, &next);
    // A missing or refused part ends the walk with an empty result. Keys already created on the
    // way remain.
    if (rc != ERROR_SUCCESS) return {};
    // The parent may be given up only now that the child is open, because the call above needed
    // its handle.
    current.reset(next);
  }
  // A path without parts means the root itself, so values directly below it can be reached as
  // well.
  if (!current) RegOpenKeyExW(RootKey(root), nullptr, 0, access, current.put());
  return current;
}

// Deletes the children first, each with its own subtree, because RegDeleteKeyW refuses a key that
// still has subkeys. It stops at the first error, and what was deleted before that stays deleted.
LONG DeleteKeyTree(HKEY parent, const wchar_t* name) {
  os::UniqueRegKey key;
  LONG rc = RegOpenKeyExW(parent, name, 0, KEY_READ | KEY_WRITE, key.put());
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {
    // A key name has at most 255 characters, which leaves room for the terminator. The length is
    // set anew in each round because the call overwrites it with the length of the name found.
    wchar_t child[256];
    DWORD length = 256;
    // Index 0 is asked for each time, since deleting a child moves the next one to the front; a
    // rising index would skip every second child.
    if (RegEnumKeyExW(key.get(), 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    rc = DeleteKeyTree(key.get(), child);
    // Going on would find the same child at index 0 again and loop forever.
    if (rc != ERROR_SUCCESS) return rc;
  }
  // Closed before the deletion, as a deleted key lingers until its last handle is closed.
  key.reset();
  return RegDeleteKeyW(parent, name);
}

// The create flag travels inside csidl. Trailing separators are removed so that callers can append
// "\name"; a failure gives an empty string.
std::wstring FolderFromCsidl(int csidl) {
  wchar_t path[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  std::wstring out(path);
  while (!out.empty() && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  return out;
}

// SHGetKnownFolderPath exists from Vista on: looked up at run time.
std::wstring KnownFolderLocalAppDataLow() {
  static const GUID kLocalAppDataLow = {0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
  using Fn = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  HMODULE shell = GetModuleHandleW(L"shell32.dll");
  // The library is not freed after being loaded here, so the function pointer fetched from it
  // stays valid.
  if (shell == nullptr) shell = LoadLibraryW(L"shell32.dll");
  if (shell == nullptr) return {};
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shell, "SHGetKnownFolderPath")));
  if (fn == nullptr) return {};
  PWSTR path = nullptr;
  std::wstring out;
  // The shell allocates the path, so it is copied into the string before CoTaskMemFree gives it
  // back.
  if (SUCCEEDED(fn(kLocalAppDataLow, 0, nullptr, &path)) && path != nullptr) out = path;
  if (path != nullptr) CoTaskMemFree(path);
  return out;
}

// Balances CoInitialize. It also succeeds, with S_FALSE, on a thread that is already initialised,
// and that success needs its CoUninitialize too; a failed call must not get one. Declared before
// COM work in a function, it is undone after the explicit releases there.
struct ComScope {
  HRESULT hr;
  ComScope() : hr(CoInitialize(nullptr)) {}
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  bool ok() const { return SUCCEEDED(hr); }
};

// A BSTR for the duration of a call.
struct Bstr {
  BSTR text;
  // The allocation may yield null when memory runs out; SysFreeString accepts that.
  explicit Bstr(const std::wstring& s) : text(SysAllocString(s.c_str())) {}
  ~Bstr() { SysFreeString(text); }
};

// Accepts null and clears the caller's pointer, so cleanup can run over pointers that were not
// filled and cannot release one twice.
template <typename T>
void ReleaseCom(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// Stops at three characters so that a drive root keeps its separator: "C:\Games\" becomes
// "C:\Games", while "C:\" stays as it is. Without it, "C:" would mean the current directory of
// that drive.
std::wstring TrimSeparators(std::wstring path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

}  // namespace

bool WindowsUserEnvironment::ReadRegistryString(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                                                std::wstring& out) {
  out.clear();
  os::UniqueRegKey key = OpenKeyPath(root, path, false, KEY_READ);
  if (!key) return false;
  DWORD type = 0, size = 0;
  // The first call only asks for the type and the size in bytes; values that are not strings are
  // turned away before anything is allocated.
  LONG rc = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // A registry string may be stored without a terminator, so one more character is reserved. A
  // size of 10 bytes gives 6 characters.
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  DWORD bytes = size;
  // Only the size learned before is offered. If the value has grown in between, the call reports
  // an error and the read fails with out still empty.
  rc = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  if (rc != ERROR_SUCCESS) return false;
  // bytes now holds what was really delivered. Terminators stored with the value are cut off, as
  // they would otherwise count as part of the string.
  buffer.resize(bytes / sizeof(wchar_t));
  while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
  if (type == REG_EXPAND_SZ) {
    // Such values name paths through environment variables ("%ProgramFiles%\...").
    const DWORD needed = ExpandEnvironmentStringsW(buffer.c_str(), nullptr, 0);
    if (needed == 0) return false;
    std::wstring expanded(needed, L'\0');
    if (ExpandEnvironmentStringsW(buffer.c_str(), expanded.data(), needed) == 0) return false;
    while (!expanded.empty() && expanded.back() == L'\0') expanded.pop_back();
    buffer = expanded;
  }
  out = buffer;
  return true;
}

bool WindowsUserEnvironment::WriteRegistryString(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                                                 const std::wstring& text) {
  os::UniqueRegKey key = OpenKeyPath(root, path, true, KEY_WRITE);
  if (!key) return false;
  // The size is in bytes and includes the terminator: "abc" is written as 8 bytes.
  DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  return RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes) ==
         ERROR_SUCCESS;
}

// Works only below the current user's root. A value that does not exist counts as a failure, so
// callers cannot tell it from a refused deletion.
bool WindowsUserEnvironment::DeleteRegistryValue(const std::wstring& path, const std::wstring& name) {
  os::UniqueRegKey key =
      OpenKeyPath(RegistryRoot::kCurrentUser, path, false, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
  if (!key) return false;
  return RegDeleteValueW(key.get(), name.c_str()) == ERROR_SUCCESS;
}

long WindowsUserEnvironment::DeleteRegistryTree(RegistryRoot root, const std::wstring& path) {
  std::vector<std::wstring> parts = SplitKeyPath(path);
  if (parts.empty()) return ERROR_BADKEY;
  std::wstring parent_path;
  // Separates the last part from its parent, because a key is deleted by name through its parent's
  // handle: "Software\Foo\Bar" gives the parent "Software\Foo\" and the name "Bar". The loop
  // condition i + 1 keeps the arithmetic unsigned without going below zero.
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent_path += parts[i] + L"\\";
  os::UniqueRegKey parent;
  if (parts.size() > 1) {
    parent = OpenKeyPath(root, parent_path, false, KEY_READ | KEY_WRITE);
    // Any failure to open the parent is reported as not found, whatever the registry's own code
    // was.
    if (!parent) return ERROR_FILE_NOT_FOUND;
  }
  // With a single part there is no parent key to open, and the root handle takes its place.
  return DeleteKeyTree(parent ? parent.get() : RootKey(root), parts.back().c_str());
}

std::wstring WindowsUserEnvironment::FolderPath(UserFolder folder) {
  switch (folder) {
    case UserFolder::kLocalAppData: return FolderFromCsidl(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE);
    case UserFolder::kLocalAppDataLow: return KnownFolderLocalAppDataLow();
    case UserFolder::kInternetCache: return FolderFromCsidl(CSIDL_INTERNET_CACHE | CSIDL_FLAG_CREATE);
    case UserFolder::kDesktop: return FolderFromCsidl(CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE);
    case UserFolder::kPrograms: return FolderFromCsidl(CSIDL_PROGRAMS);
    case UserFolder::kProgramFiles: return FolderFromCsidl(CSIDL_PROGRAM_FILES);
  }
  return {};
}

std::wstring WindowsUserEnvironment::CurrentDirectory() {
  wchar_t path[MAX_PATH * 2];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, path);
  // When the buffer is too small the call returns the size it needs instead of the length copied,
  // so a value at or above the buffer size means there is no usable text.
  if (n == 0 || n >= MAX_PATH * 2) return {};
  std::wstring out(path, n);
  while (!out.empty() && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  return out;
}

bool WindowsUserEnvironment::ChangeCurrentDirectory(const std::wstring& path) {
  return ::SetCurrentDirectoryW(path.c_str()) != 0;
}

// Answers without touching the file: the security descriptor is fetched and the system is asked
// whether this process's user would be granted read and write. Only the access list is judged, so
// a read-only attribute or a file locked by another program does not show here.
bool WindowsUserEnvironment::IsReadWritable(const std::wstring& path) {
  const SECURITY_INFORMATION info = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  // Meant to fail: it only reports the size of the descriptor. For a path that does not exist the
  // size stays 0 and the answer is no.
  GetFileSecurityW(path.c_str(), info, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<BYTE> descriptor(needed);
  if (!GetFileSecurityW(path.c_str(), info, descriptor.data(), needed, &needed)) return false;

  os::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE | STANDARD_RIGHTS_READ,
                        token.put())) {
    return false;
  }
  os::UniqueHandle impersonation;
  // AccessCheck accepts only an impersonation token, while a process has a primary one, hence the
  // duplicate. TOKEN_DUPLICATE in the request above is needed for this step.
  if (!DuplicateToken(token.get(), SecurityImpersonation, impersonation.put())) return false;

  // The fields are the rights for read, write, execute and all, in this order. AccessCheck does
  // not take generic rights, so MapGenericMask first replaces them from this table: read and write
  // together become 0x12019F.
  GENERIC_MAPPING mapping = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  MapGenericMask(&access, &mapping);
  PRIVILEGE_SET privileges = {};
  DWORD privileges_size = sizeof(privileges);
  DWORD granted = 0;
  BOOL status = FALSE;
  BOOL ok = AccessCheck(descriptor.data(), impersonation.get(), access, &mapping, &privileges, &privileges_size,
                        &granted, &status);
  // ok says that the check could be carried out, status whether access was granted; only both
  // together mean yes.
  return ok && status;
}

std::vector<DriveInfo> WindowsUserEnvironment::Drives() {
  std::vector<DriveInfo> drives;
  wchar_t roots[512];
  DWORD n = GetLogicalDriveStringsW(511, roots);
  // A result above 511 is the size needed, not a length, and the buffer then holds no list to
  // walk.
  if (n == 0 || n > 511) return drives;
  // The roots lie one after another, each with its terminator, and an empty string ends the list.
  // Each step skips one root and its terminator: 4 characters for "C:\".
  for (const wchar_t* root = roots; *root != L'\0'; root += std::wcslen(root) + 1) {
    DriveInfo d;
    d.root = root;
    d.fixed = GetDriveTypeW(root) == DRIVE_FIXED;
    ULARGE_INTEGER available, total, free_total;
    // Only fixed drives are asked for their space, so an empty card reader or a slow network drive
    // is not touched; those keep 0. The total free space is taken, not the share a quota leaves to
    // the user.
    if (d.fixed && GetDiskFreeSpaceExW(root, &available, &total, &free_total)) {
      d.free_bytes = free_total.QuadPart;
    }
    drives.push_back(d);
  }
  return drives;
}

// True for a directory as well, since any readable attributes count.
bool WindowsUserEnvironment::FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

std::optional<uint64_t> VersionResourceOf(const std::wstring& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // The block "\" is the fixed part of the version resource. info points into data, so the numbers
  // must be taken before data goes out of scope.
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  return (static_cast<uint64_t>(info->dwFileVersionMS) << 32) | info->dwFileVersionLS;
}

}  // namespace

std::optional<uint64_t> WindowsUserEnvironment::FileVersion(const std::wstring& path) {
  // A path that names a module of this process reads as that module's image,
  // not as the file lying there now: after a self update wrote a new loader
  // over the running one, the new file's version is read from a copy.
  if (GetModuleHandleW(path.c_str()) == nullptr) return VersionResourceOf(path);
  wchar_t folder[MAX_PATH + 1], copy[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  // With 0 as the third argument GetTempFileNameW creates an empty file to reserve the name. That
  // is why the copy below has to be allowed to overwrite, and why the file is deleted even when
  // the copy fails.
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"ver", 0, copy) == 0) return std::nullopt;
  std::optional<uint64_t> version;
  if (CopyFileW(path.c_str(), copy, FALSE)) version = VersionResourceOf(copy);
  DeleteFileW(copy);
  return version;
}

bool WindowsUserEnvironment::CopyFileTo(const std::wstring& from, const std::wstring& to, bool fail_if_exists) {
  return CopyFileW(from.c_str(), to.c_str(), fail_if_exists) != 0;
}

bool WindowsUserEnvironment::DeleteFileAt(const std::wstring& path) { return DeleteFileW(path.c_str()) != 0; }

// May cross volumes, where the system copies the file and then deletes the source. RenameReplacing
// leaves that flag out and fails in such a case.
bool WindowsUserEnvironment::MoveFileReplacing(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0;
}

bool WindowsUserEnvironment::CreateDirectoryPath(const std::wstring& path) {
  if (path.empty()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if ((path[i] == L'\\' || path[i] == L'/') && i > 0) {
      // Results are ignored because a directory that exists already also reports an error. For
      // "C:\a\b" the calls are "C:", "C:\a" and then the whole path. A return of true therefore
      // does not prove that the directory is there; callers who need to know must look.
      CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
  }
  CreateDirectoryW(path.c_str(), nullptr);
  return true;
}

std::wstring WindowsUserEnvironment::ExecutablePath() { return os::ExecutablePath(); }

bool WindowsUserEnvironment::StartProgram(const std::wstring& program, const std::wstring& arguments,
                                          const std::wstring& working_directory) {
  // Quoted so that a program path with spaces stays one argument. The arguments are appended as
  // they are, so quoting inside them is up to the caller.
  std::wstring command = L"\"" + program + L"\" " + arguments;
  if (command.size() > 4095) command.resize(4095);
  const wchar_t* directory = working_directory.empty() ? nullptr : working_directory.c_str();
  for (int attempt = 0; attempt < attempts_; ++attempt) {
    // The pause comes before each repetition and not before the first try, so three attempts wait
    // 200 ms in total.
    if (attempt > 0) Sleep(100);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION process = {};
    std::wstring mutable_command = command;  // CreateProcessW may write into it
    if (CreateProcessW(nullptr, mutable_command.data(), nullptr, nullptr, FALSE, 0, nullptr, directory, &startup,
                       &process)) {
      // Both handles are taken over only to be closed; that does not end the started program.
      os::UniqueHandle thread(process.hThread);
      os::UniqueHandle handle(process.hProcess);
      return true;
    }
  }
  // The last resort once the attempts are used up. The shell can start programs that
  // CreateProcessW refuses, such as those that ask for elevation. It reports success with a value
  // above 32.
  HINSTANCE result = ShellExecuteW(nullptr, L"open", program.c_str(), arguments.c_str(), directory, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

// Tries three ways in turn: the user's own handler for the address, Internet Explorer from its
// usual folder, and finally Internet Explorer by name, which lets the shell find it.
bool WindowsUserEnvironment::OpenWebPage(const std::wstring& url) {
  HINSTANCE result = ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOW);
  if (reinterpret_cast<INT_PTR>(result) > 32) return true;
  std::wstring program_files = FolderPath(UserFolder::kProgramFiles);
  std::wstring ie_dir = program_files + L"\\Internet Explorer";
  if (StartProgram(ie_dir + L"\\iexplore.exe", url, ie_dir)) return true;
  result = ShellExecuteW(nullptr, L"open", L"IEXPLORE", url.c_str(), nullptr, SW_SHOW);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

bool WindowsUserEnvironment::CreateShellLink(const std::wstring& target, const std::wstring& arguments,
                                             const std::wstring& description, const std::wstring& working_directory,
                                             const std::wstring& icon_path, const std::wstring& link_path) {
  if (target.empty() || link_path.empty()) return false;
  // The old link goes before the new one is built, so a failure further down leaves no link at
  // that path.
  DeleteFileW(link_path.c_str());
  ComScope com;
  if (!com.ok()) return false;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return false;
  }
  // The chain stops at the first setter that fails. Optional texts that are empty are skipped and
  // leave the link's defaults in place; the target and the window mode are set every time.
  bool ok = SUCCEEDED(link->SetPath(target.c_str())) &&
            (arguments.empty() || SUCCEEDED(link->SetArguments(arguments.c_str()))) &&
            (description.empty() || SUCCEEDED(link->SetDescription(description.c_str()))) &&
            (working_directory.empty() || SUCCEEDED(link->SetWorkingDirectory(working_directory.c_str()))) &&
            (icon_path.empty() || SUCCEEDED(link->SetIconLocation(icon_path.c_str(), 0))) &&
            SUCCEEDED(link->SetShowCmd(SW_SHOW));
  if (ok) {
    IPersistFile* file = nullptr;
    // Writing to disk belongs to a second interface of the same object. It holds its own
    // reference, which is released separately from the link's.
    ok = SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)));
    if (ok) {
      ok = SUCCEEDED(file->Save(link_path.c_str(), TRUE));
      file->Release();
    }
  }
  link->Release();
  return ok;
}

bool WindowsUserEnvironment::NewGuid(uint32_t& data1, uint16_t& data2, uint16_t& data3, uint8_t data4[8]) {
  ComScope com;
  GUID guid;
  // Whether COM could be initialised is not tested; this call alone decides. The outputs are
  // written only when it succeeds.
  if (FAILED(CoCreateGuid(&guid))) return false;
  data1 = guid.Data1;
  data2 = guid.Data2;
  data3 = guid.Data3;
  for (int i = 0; i < 8; ++i) data4[i] = guid.Data4[i];
  return true;
}

bool WindowsUserEnvironment::ListRegistryValueNames(RegistryRoot root, const std::wstring& path,
                                                    std::vector<std::wstring>& out) {
  out.clear();
  os::UniqueRegKey key = OpenKeyPath(root, path, false, KEY_READ);
  if (!key) return false;
  DWORD values = 0, longest = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longest, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The longest name is reported without its terminator, which each enumeration call also writes.
  std::vector<wchar_t> name(longest + 1);
  for (DWORD i = 0; i < values; ++i) {
    // Goes in as the capacity and comes back as the length of the name, so it has to be set again
    // for each value.
    DWORD length = static_cast<DWORD>(name.size());
    if (RegEnumValueW(key.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      // Names found before the error stay in out, so callers should use the list only on true.
      return false;
    }
    out.emplace_back(name.data(), length);
  }
  return true;
}

bool WindowsUserEnvironment::DeleteEmptyRegistryKey(RegistryRoot root, const std::wstring& path) {
  std::vector<std::wstring> parts = SplitKeyPath(path);
  if (parts.empty()) return false;
  os::UniqueRegKey key = OpenKeyPath(root, path, false, KEY_READ);
  if (!key) return false;
  DWORD subkeys = 0, values = 0;
  LONG rc = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr);
  // Closed before the deletion below, which would otherwise stay pending until this handle is
  // gone.
  key.reset();
  // The count of values has to be checked here because RegDeleteKeyW refuses only subkeys; a key
  // that still holds values would be deleted together with them.
  if (rc != ERROR_SUCCESS || subkeys != 0 || values != 0) return false;
  std::wstring parent_path;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent_path += parts[i] + L"\\";
  os::UniqueRegKey parent;
  if (parts.size() > 1) {
    parent = OpenKeyPath(root, parent_path, false, KEY_READ | KEY_WRITE);
    if (!parent) return false;
  }
  rc = RegDeleteKeyW(parent ? parent.get() : RootKey(root), parts.back().c_str());
  return rc == ERROR_SUCCESS;
}

bool WindowsUserEnvironment::ListDirectory(const std::wstring& path, std::vector<DirectoryEntry>& out) {
  out.clear();
  std::wstring pattern = path;
  // "C:\Games" and "C:\Games\" both become "C:\Games\*".
  if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  os::UniqueFindHandle find(FindFirstFileW(pattern.c_str(), &found));
  if (!find) return false;
  do {
    std::wstring name = found.cFileName;
    // In a do-while loop continue jumps to the condition, so the next entry is still fetched.
    if (name == L"." || name == L"..") continue;
    DirectoryEntry entry;
    entry.name = name;
    entry.is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.is_link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.push_back(entry);
  } while (FindNextFileW(find.get(), &found));
  return true;
}

bool WindowsUserEnvironment::RemoveEmptyDirectory(const std::wstring& path) {
  return RemoveDirectoryW(path.c_str()) != 0;
}

bool WindowsUserEnvironment::RenameReplacing(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool WindowsUserEnvironment::DeleteFileAtReboot(const std::wstring& path) {
  // A null target together with this flag means deletion. Success only says that the request was
  // recorded; the file is still there until the restart.
  return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

// A hidden command interpreter waits on a pipe whose only writing end this
// process holds without passing it on. The system closes that end when the
// process has ended, the interpreter's read returns, and it deletes the file.
// The image may stay mapped for a moment after the process has ended, and a
// scanner may hold the file for longer: while the file is still there the
// next attempt waits about a second (ping to the loopback address, the one
// pause every interpreter has), up to 60 attempts, so the helper gives up
// after about a minute. Once the file is gone it removes the folders (which
// fails where they are not empty) and ends at once: still looking, it would
// delete a loader installed there again meanwhile. The paths reach it through
// its environment, so no character in them can change the command; its
// output and errors go to NUL. The loop's body is one parenthesised if/else:
// Wine's interpreter ends a loop's body at the first '&' outside a group, and
// nothing inside the groups redirects, which Wine would misread there.
bool WindowsUserEnvironment::DeleteAfterExit(const std::wstring& file, const std::vector<std::wstring>& directories) {
  wchar_t comspec[1024];
  DWORD n = GetEnvironmentVariableW(L"COMSPEC", comspec, 1024);
  if (file.empty() || n == 0 || n >= 1024) return false;

  std::wstring command = L"\"" + std::wstring(comspec) +
                         L"\" /d /q /c \"set /p vlm_wait= & for /l %i in (1,1,60) do (if not exist "
                         L"\"%VLM_DELETE%\" (";
  // The variables are set in this process, and the interpreter gets a copy because it is started
  // with a null environment block. They must therefore be set before CreateProcessW, and they stay
  // set here afterwards.
  SetEnvironmentVariableW(L"VLM_DELETE", file.c_str());
  // Takes at most nine directories; further ones are ignored. Two of them give: rd "%VLM_RD1%" &
  // rd "%VLM_RD2%" & exit. They are removed in the given order, so a folder inside another must
  // come first for the outer one to be empty.
  for (size_t i = 0; i < directories.size() && i < 9; ++i) {
    std::wstring name = L"VLM_RD" + std::to_wstring(i + 1);
    SetEnvironmentVariableW(name.c_str(), TrimSeparators(directories[i]).c_str());
    command += L"rd \"%" + name + L"%\" & ";
  }
  command += L"exit) else (del /f /q \"%VLM_DELETE%\" & if exist \"%VLM_DELETE%\" ping -n 2 127.0.0.1))\"";

  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  os::UniqueHandle read_end, write_end;
  if (!CreatePipe(read_end.put(), write_end.put(), &inherit, 0)) return false;
  // Both ends were created inheritable. If the interpreter received the writing end too, it would
  // keep its own pipe open and its read would not return when this process ends.
  SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, 0);
  os::UniqueFileHandle nul(
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = read_end.get();
  startup.hStdOutput = nul.get();
  startup.hStdError = nul.get();
  PROCESS_INFORMATION process = {};
  // Handles must be inherited for the three standard streams to reach the interpreter. The command
  // is passed as a modifiable buffer, as CreateProcessW may write into it.
  BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | IDLE_PRIORITY_CLASS,
                                nullptr, nullptr, &startup, &process);
  if (!started) return false;
  os::UniqueHandle thread(process.hThread), child(process.hProcess);
  // The pipe's writing end stays open on purpose: the process's end closes it.
  write_end.release();
  // Tells the shell right away that the file is going, although the deletion itself happens only
  // after this process has ended.
  SHChangeNotify(SHCNE_DELETE, SHCNF_PATHW, file.c_str(), nullptr);
  return true;
}

// Works in a fixed order: redirect the classes, load the DLL, call its entry, unload it, and undo
// the redirection. result stays 0 unless the entry has run, so it says something only for
// kSucceeded and kFailed.
DllEntryCall WindowsUserEnvironment::CallRegistrationEntry(const std::wstring& dll, bool unregister, uint32_t& result) {
  result = 0;
  HRESULT ole = OleInitialize(nullptr);
  // Registrations below HKEY_CLASSES_ROOT land in the user's own classes,
  // which need no administrator; type libraries follow where the system
  // offers it (Vista SP1 on).
  os::UniqueRegKey user_classes;
  // True only when the key was opened and the redirection took hold, which decides whether it is
  // undone later. The entry is called in either case.
  bool redirected = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS, nullptr, user_classes.put(), nullptr) == ERROR_SUCCESS &&
                    RegOverridePredefKey(HKEY_CLASSES_ROOT, user_classes.get()) == ERROR_SUCCESS;
  if (HMODULE oleaut = GetModuleHandleW(L"oleaut32.dll")) {
    using PerUser = void(WINAPI*)();
    auto per_user =
        reinterpret_cast<PerUser>(reinterpret_cast<void*>(GetProcAddress(oleaut, "OaEnablePerUserTLibRegistration")));
    if (per_user != nullptr) per_user();
  }
  DllEntryCall outcome = DllEntryCall::kNotLoaded;
  // The flag makes the system look for the DLL's own dependencies beside it first; this calls for
  // a full path.
  if (HMODULE library = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
    using Entry = HRESULT(STDAPICALLTYPE*)();
    auto entry = reinterpret_cast<Entry>(
        reinterpret_cast<void*>(GetProcAddress(library, unregister ? "DllUnregisterServer" : "DllRegisterServer")));
    if (entry == nullptr) {
      outcome = DllEntryCall::kNoEntry;
    } else {
      HRESULT hr = entry();
      result = static_cast<uint32_t>(hr);
      outcome = SUCCEEDED(hr) ? DllEntryCall::kSucceeded : DllEntryCall::kFailed;
    }
    FreeLibrary(library);
  }
  // The redirection applies to the whole process, so until it is lifted all other code here would
  // see the user's classes in place of the merged ones.
  if (redirected) RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
  if (SUCCEEDED(ole)) OleUninitialize();
  // Closed before the cleanup below, which may delete this very key.
  user_classes.reset();
  if (unregister) {
    // The keys a registration made on the way go when nothing else is left in
    // them (a fresh profile has no classes of its own).
    for (const wchar_t* key : {L"Software\\Classes\\CLSID", L"Software\\Classes\\TypeLib",
                               L"Software\\Classes\\Interface", L"Software\\Classes"}) {
      // Keys that still hold something stay, so the result is ignored. Software\Classes comes last
      // because it can be empty only after the three keys inside it are gone.
      DeleteEmptyRegistryKey(RegistryRoot::kCurrentUser, key);
    }
  }
  return outcome;
}

// Goes down through the shell's objects: folder, item in it, its verbs, then each verb's name
// until choose accepts one. True means the accepted verb was run without an error.
bool WindowsUserEnvironment::InvokeItemVerb(const std::wstring& folder, const std::wstring& name,
                                            const std::function<bool(const std::wstring& verb)>& choose) {
  ComScope com;
  if (!com.ok()) return false;
  IShellDispatch* shell = nullptr;
  Folder* shell_folder = nullptr;
  FolderItem* item = nullptr;
  FolderItemVerbs* verbs = nullptr;
  bool done = false;
  if (SUCCEEDED(CoCreateInstance(CLSID_Shell, nullptr, CLSCTX_INPROC_SERVER, IID_IShellDispatch,
                                 reinterpret_cast<void**>(&shell)))) {
    Bstr folder_text(TrimSeparators(folder));
    VARIANT where;
    VariantInit(&where);
    where.vt = VT_BSTR;
    where.bstrVal = folder_text.text;
    Bstr item_name(name);
    long count = 0;
    // Each step needs the object from the one before and the chain stops at the first failure. The
    // pointers are tested as well, because the shell can report success without delivering an
    // object, for instance for a folder it does not find.
    if (SUCCEEDED(shell->NameSpace(where, &shell_folder)) && shell_folder != nullptr &&
        SUCCEEDED(shell_folder->ParseName(item_name.text, &item)) && item != nullptr &&
        SUCCEEDED(item->Verbs(&verbs)) && verbs != nullptr && SUCCEEDED(verbs->get_Count(&count))) {
      bool chosen = false;  // only the first verb chosen is run
      for (long i = 0; i < count && !chosen; ++i) {
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I4;
        index.lVal = i;
        FolderItemVerb* verb = nullptr;
        if (FAILED(verbs->Item(index, &verb)) || verb == nullptr) continue;
        BSTR verb_name = nullptr;
        // The name is the text shown in the item's menu, so it depends on the system's language
        // and may contain the '&' that marks a shortcut key; choose has to cope with both.
        if (SUCCEEDED(verb->get_Name(&verb_name)) && verb_name != nullptr && choose(verb_name)) {
          // Set before the verb runs, so that a failing verb ends the search and no second one is
          // tried.
          chosen = true;
          done = SUCCEEDED(verb->DoIt());
        }
        SysFreeString(verb_name);
        ReleaseCom(verb);
      }
    }
  }
  // Released from the innermost object outwards, while COM is still initialised: com was declared
  // first and is undone last.
  ReleaseCom(verbs);
  ReleaseCom(item);
  ReleaseCom(shell_folder);
  ReleaseCom(shell);
  return done;
}
