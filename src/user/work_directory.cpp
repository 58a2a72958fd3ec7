/*
 * Decides which directory a product works from, keeps a current loader executable there, and moves
 * the running program over to it. The configured place name selects a base folder;
 * ChooseWorkDirectory may prefer a recorded directory or a roomier drive, and records a new choice
 * in the registry. ReplaceWithCopy then does the copying for the callers that bring a loader in.
 * Client id and first-run marks are kept per product in the current user's registry, and system
 * access goes through the environment object while settings come from the configuration.
 */
#include "user/work_directory.h"

#include <cstdio>

#include "base/text_convert.h"
#include "config/command_line.h"
#include "config/config_mgr.h"

// The client id, new-client and run-info keys hold one value per product, named by
// ProductValueName, so several products can share a key.
const wchar_t kClientIdKey[] = L"software\\velmora\\clientid";
const wchar_t kNewClientIdKey[] = L"software\\velmora\\newclientid";
const wchar_t kRunInfoKey[] = L"software\\velmora\\runinfo";
const wchar_t kWorkDirKey[] = L"software\\velmora\\workdir";
const wchar_t kGamePathKey[] = L"software\\velmora\\path";

namespace {

constexpr wchar_t kLocalAppData[] = L"LocalAppData";
constexpr wchar_t kInternetCache[] = L"InternetCache";
constexpr wchar_t kRemovedFiles[] = L"removed_files\\";

// Folds ASCII letters and slashes only: 'A' (65) becomes 'a' (97), while accented letters stay
// case-sensitive.
wchar_t FoldChar(wchar_t c) {
  if (c == L'/') return L'\\';
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + 32);
  return c;
}

bool EqualsIgnoreCase(const std::wstring& a, const wchar_t* b) {
  std::wstring other(b);
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldChar(a[i]) != FoldChar(other[i])) return false;
  }
  return true;
}

bool EndsInSeparator(const std::wstring& path) {
  return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

// An empty path turns into a lone backslash, so callers building a real folder test for empty
// first.
std::wstring WithSeparator(std::wstring path) {
  if (!EndsInSeparator(path)) path += L'\\';
  return path;
}

// The drive of a path: its text up to and including the first separator.
std::wstring DriveOf(const std::wstring& path) {
  // "C:\Users\x" has its first separator at index 2 and gives "C:\"; a UNC path gives just "\",
  // which matches no drive letter.
  size_t cut = path.find_first_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(0, cut + 1);
}

}  // namespace

std::wstring FormatClientId(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]) {
  // The text takes 38 characters (32 hex digits, four hyphens, two braces) plus the terminator, so
  // 40 is enough.
  wchar_t text[40];
  std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3, data4[0],
                data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return text;
}

// Compares text only: nothing is resolved on disk, and "C:\a" differs from "C:\a\". Both sides
// must therefore agree on the trailing separator.
bool SamePath(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  }
  return true;
}

// Both references are kept, so the environment and configuration must outlive this object.
WorkDirectory::WorkDirectory(IUserEnvironment& env, const ConfigMgr& config) : env_(env), config_(config) {}

std::wstring WorkDirectory::ProductValueName() const {
  std::wstring name;
  config_.GetWideString("Config.ProductName", name);
  return name;
}

std::wstring WorkDirectory::Product() const { return ProductValueName(); }

std::wstring WorkDirectory::LoaderName() const {
  std::wstring name;
  config_.GetWideString("Config.GameLoader.Name", name);
  return name;
}

std::wstring WorkDirectory::Place() const {
  std::wstring place;
  config_.GetWideString("Config.RunPlace", place);
  return place;
}

// An empty stored value counts as missing and leads to a new id. An empty result means that no
// GUID could be made.
std::wstring WorkDirectory::GetClientId() {
  std::wstring id;
  if (env_.ReadRegistryString(RegistryRoot::kCurrentUser, kClientIdKey, ProductValueName(), id) && !id.empty()) {
    return id;
  }
  uint32_t d1 = 0;
  uint16_t d2 = 0, d3 = 0;
  uint8_t d4[8] = {};
  if (!env_.NewGuid(d1, d2, d3, d4)) return {};
  id = FormatClientId(d1, d2, d3, d4);
  env_.WriteRegistryString(RegistryRoot::kCurrentUser, kClientIdKey, ProductValueName(), id);
  return id;
}

// Tests only whether the value can be read, so even an empty stored value ends the pending state,
// unlike IsFirstRun.
bool WorkDirectory::IsNewClientIdPending() {
  std::wstring value;
  return !env_.ReadRegistryString(RegistryRoot::kCurrentUser, kNewClientIdKey, ProductValueName(), value);
}

void WorkDirectory::MarkNewClientId() {
  if (!IsNewClientIdPending()) return;
  env_.WriteRegistryString(RegistryRoot::kCurrentUser, kNewClientIdKey, ProductValueName(), GetClientId());
}

bool WorkDirectory::IsFirstRun() {
  std::wstring value;
  return !env_.ReadRegistryString(RegistryRoot::kCurrentUser, kRunInfoKey, ProductValueName(), value) || value.empty();
}

void WorkDirectory::MarkRun() {
  env_.WriteRegistryString(RegistryRoot::kCurrentUser, kRunInfoKey, ProductValueName(), L"true");
}

// The result ends in a backslash or is empty. With kExact, a place spelled "localappdata" falls
// through to the current directory; with kIgnoreCase it selects the per-user folder.
std::wstring WorkDirectory::FolderFor(const std::wstring& name_in, PlaceMatch match) {
  std::wstring name = name_in.empty() ? Product() : name_in;
  std::wstring place = Place();
  auto is = [&](const wchar_t* want) {
    return match == PlaceMatch::kExact ? place == want : EqualsIgnoreCase(place, want);
  };
  if (is(kLocalAppData)) return PerUserDirectory(name);
  if (is(kInternetCache)) return InternetCacheDirectory(name);
  return env_.CurrentDirectory() + L"\\";
}

std::wstring WorkDirectory::PerUserDirectory(const std::wstring& name) {
  std::wstring base = env_.FolderPath(UserFolder::kLocalAppData);
  if (!base.empty()) {
    std::wstring folder = WithSeparator(base) + L"velmora\\" + name + L"\\";
    // The folder has to exist before the read-write probe can succeed. As a result, even a query
    // such as IsRunningFromWorkCopy may create it.
    env_.CreateDirectoryPath(folder);
    if (env_.IsReadWritable(folder)) return folder;
  }
  std::wstring low = env_.FolderPath(UserFolder::kLocalAppDataLow);
  if (low.empty()) return {};
  // This fallback is neither created nor probed here; ChooseWorkDirectory and CheckWorkDirectory
  // create it themselves.
  return low + L"\\velmora\\" + name + L"\\";
}

std::wstring WorkDirectory::InternetCacheDirectory(const std::wstring& name) {
  std::wstring base = env_.FolderPath(UserFolder::kInternetCache);
  if (base.empty()) return {};
  return WithSeparator(base) + L"Low\\velmora\\" + name + L"\\";
}

std::wstring WorkDirectory::PlaceDirectory(const std::wstring& name) { return FolderFor(name, PlaceMatch::kExact); }

// Drives that are unknown or not fixed report 0, so they look full to the caller. Separators are
// added on both sides, so a root listed as "C:" still matches "C:\".
uint64_t WorkDirectory::FreeBytesOfDrive(const std::wstring& path, const std::vector<DriveInfo>& drives) {
  std::wstring drive = DriveOf(path);
  for (const DriveInfo& d : drives) {
    if (SamePath(WithSeparator(d.root), WithSeparator(drive))) return d.fixed ? d.free_bytes : 0;
  }
  return 0;
}

bool WorkDirectory::ChooseWorkDirectory(const std::wstring& name_in, std::wstring& out) {
  out.clear();
  std::wstring name = name_in.empty() ? Product() : name_in;
  std::wstring place = Place();
  auto store = [&](const std::wstring& dir) {
    env_.WriteRegistryString(RegistryRoot::kCurrentUser, kWorkDirKey, name, dir);
    out = dir;
    return true;
  };

  // Any other place name means the current directory, which wins over a recorded choice as long as
  // it is writable.
  if (place != kLocalAppData && place != kInternetCache) {
    std::wstring current = env_.CurrentDirectory() + L"\\";
    if (env_.IsReadWritable(current)) return store(current);
  }

  // A recorded directory is reused without a new disk-space check, which keeps the choice stable
  // between runs; it is dropped once it is no longer writable.
  std::wstring recorded;
  if (env_.ReadRegistryString(RegistryRoot::kCurrentUser, kWorkDirKey, name, recorded) && !recorded.empty() &&
      env_.IsReadWritable(recorded)) {
    out = recorded;
    return true;
  }

  std::wstring folder = PlaceDirectory(name);
  uint64_t wanted = 0;
  config_.GetDiskSize(wanted);
  std::vector<DriveInfo> drives = env_.Drives();
  uint64_t place_free = FreeBytesOfDrive(folder, drives);
  // A wanted size of 0 can never exceed the free space, so the drive search is skipped.
  if (place_free < wanted) {
    const DriveInfo* best = nullptr;
    for (const DriveInfo& d : drives) {
      if (!d.fixed || !env_.IsReadWritable(d.root)) continue;
      // The strict comparison keeps the first drive listed when two have equal free space.
      if (best == nullptr || d.free_bytes > best->free_bytes) best = &d;
    }
    // The other drive only has to beat the configured place, not reach the wanted size. With 10 GB
    // wanted and 4 GB free at the place, a drive with 6 GB is taken, but one with 3 GB is not.
    if (best != nullptr && best->free_bytes > place_free) {
      std::wstring dir = WithSeparator(best->root) + name + L"\\";
      // The loader is copied there next, so the folder must exist.
      env_.CreateDirectoryPath(dir);
      return store(dir);
    }
  }

  if (folder.empty()) return false;
  env_.CreateDirectoryPath(folder);
  return store(folder);
}

bool WorkDirectory::ReplaceWithCopy(const std::wstring& source, const std::wstring& directory) {
  std::wstring loader = LoaderName();
  std::wstring target = WithSeparator(directory) + loader;
  // Must come before any delete or copy: here the source already is the target, and going on would
  // remove the very file to be copied.
  if (SamePath(target, source)) return true;
  if (!env_.FileExists(target)) return env_.CopyFileTo(source, target, true);

  std::optional<uint64_t> target_version = env_.FileVersion(target);
  std::optional<uint64_t> source_version = env_.FileVersion(source);
  // Equal versions keep the target, so 5 against 5 stays and 4 against 5 is replaced. A target
  // without a version is replaced; a source without one never displaces a versioned target.
  if (target_version && (!source_version || *target_version >= *source_version)) return true;

  // Windows refuses to delete an executable that is running but lets it be renamed, so moving it
  // aside frees the name for the new copy.
  if (!env_.DeleteFileAt(target)) {
    std::wstring removed = WithSeparator(directory) + kRemovedFiles;
    env_.CreateDirectoryPath(removed);
    env_.MoveFileReplacing(target, removed + loader);
  }
  return env_.CopyFileTo(source, target, false);
}

bool WorkDirectory::CopySelfInto(const std::wstring& directory) {
  // With no loader name the target path would be the directory itself. The return value tells
  // whether a name is configured, not how the copy went.
  if (LoaderName().empty()) return false;
  ReplaceWithCopy(env_.ExecutablePath(), directory);
  return true;
}

bool WorkDirectory::PrepareWorkDirectory(const std::wstring& name, std::wstring& out) {
  if (!ChooseWorkDirectory(name, out)) return false;
  CopySelfInto(out);
  return true;
}

bool WorkDirectory::CopyIntoWorkDirectory(const std::wstring& source) {
  if (LoaderName().empty()) return false;
  // Uses the configured place, as IsRunningFromWorkCopy does, and not the directory recorded under
  // kWorkDirKey.
  ReplaceWithCopy(source, PlaceDirectory());
  return true;
}

bool WorkDirectory::IsRunningFromWorkCopy() { return SamePath(PlaceDirectory() + LoaderName(), env_.ExecutablePath()); }

void WorkDirectory::CreateUpdaterShortcuts(const StringMgr& strings) {
  std::wstring place = Place();
  std::wstring target;
  // For the per-user places the links point at the loader in the work folder, so they don't depend
  // on where this executable was started.
  if (EqualsIgnoreCase(place, kLocalAppData) || EqualsIgnoreCase(place, kInternetCache)) {
    target = FolderFor(L"", PlaceMatch::kIgnoreCase) + LoaderName();
  } else {
    target = env_.ExecutablePath();
  }
  std::wstring link_name, description;
  strings.GetText("updater_short_cut", link_name);
  strings.GetText("updater_short_cut_desc", description);

  // Both flags start at 0, so a link is made only when the configuration turns it on.
  uint8_t on_desktop = 0, in_start_menu = 0;
  config_.GetBool("Config.CreateShortCutOnDeskTop", on_desktop);
  config_.GetBool("Config.CreateShortCutOnStartMenu", in_start_menu);
  if (on_desktop) {
    std::wstring desktop = env_.FolderPath(UserFolder::kDesktop);
    if (!desktop.empty()) {
      env_.CreateShellLink(target, L"", description, L"", L"", WithSeparator(desktop) + link_name);
    }
  }
  if (in_start_menu) {
    std::wstring programs = env_.FolderPath(UserFolder::kPrograms);
    std::wstring folder_name;
    strings.GetText("start_menu_dir_name", folder_name);
    if (!programs.empty()) {
      std::wstring dir = WithSeparator(programs) + folder_name + L"\\";
      // The link is saved as a file in this folder, so the folder has to be created first.
      env_.CreateDirectoryPath(dir);
      env_.CreateShellLink(target, L"", description, L"", L"", dir + link_name);
    }
  }
}

// True means carry on in this process; false means the loader in the work folder was asked to
// start and takes over from here.
bool WorkDirectory::CheckWorkDirectory(const std::wstring& command_line, bool first_run, const StartupState& startup) {
  std::wstring place = Place();
  if (!EqualsIgnoreCase(place, kLocalAppData) && !EqualsIgnoreCase(place, kInternetCache)) {
    return true;
  }
  std::wstring folder = FolderFor(L"", PlaceMatch::kIgnoreCase);
  std::wstring current = env_.CurrentDirectory() + L"\\";
  if (SamePath(folder, current)) return true;

  env_.CreateDirectoryPath(folder);
  std::wstring loader = LoaderName();
  std::wstring target = folder + loader;
  if (!loader.empty()) ReplaceWithCopy(env_.ExecutablePath(), folder);

  // A first run stays in this process and only switches directory, so no second process is
  // started.
  if (first_run) {
    env_.ChangeCurrentDirectory(folder);
    return true;
  }
  std::wstring arguments = command_line;
  // The new process learns the identity only from its arguments. One that came from a switch is
  // already in the command line, so adding it again would duplicate it.
  if (!startup.identity_from_switch && !startup.identity.empty()) {
    arguments = AddIdentitySwitch(command_line, startup.identity);
  }
  env_.StartProgram(target, arguments, folder);
  return false;
}
