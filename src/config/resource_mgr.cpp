/*
 * Opens a package held in memory as a resource store and loads the start-up configuration from it.
 * Open fetches the bytes from the executable and OpenPackage copies them, wraps the copy in a file
 * mapping system and creates a store on top. LoadStartupConfiguration drives these steps and fills
 * the configuration and string managers.
 */
#include "config/resource_mgr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "config/config_mgr.h"
#include "config/log_mgr.h"
#include "config/login_url.h"
#include "os/resource.h"

namespace {
constexpr unsigned kConfigPackageId = 133;
}

void ResourceMgrLogSystem::Output(unsigned level, const char* text) { ForwardStoreLine(level, text); }

ResourceMgr& ResourceMgr::Instance() {
  static ResourceMgr instance;
  return instance;
}

bool ResourceMgr::Open() {
  // Done before the resource is read, so a failed read leaves the manager closed and not on an
  // earlier package.
  Release();
  std::vector<char> resource;
  if (!os::ReadExecutableResource(L"CONFIG", kConfigPackageId, resource)) return false;
  return OpenPackage(resource.data(), resource.size());
}

bool ResourceMgr::OpenPackage(const void* bytes, size_t size) {
  Release();
  // The mapping system takes a 32-bit size; a larger one would be cut by the cast below.
  if (bytes == nullptr || size == 0 || size > std::numeric_limits<uint32_t>::max()) return false;
  copy_ = static_cast<unsigned char*>(std::malloc(size + 1));
  if (copy_ == nullptr) return false;
  std::memcpy(copy_, bytes, size);
  copy_[size] = 0;
  size_ = size;

  FileSystem::StoreContext context;
  context.allocator = &allocator_;
  FileSystem::SharedString name("data.pak");
  mapping_system_ =
      new (std::nothrow) FileSystem::ResourceMgrFileMappingSystem(context, copy_, static_cast<uint32_t>(size_), name);
  if (mapping_system_ == nullptr) {
    Release();
    return false;
  }
  FileSystem::FileSystemInitParams params;
  // The same name is given to the mapping system above, which is how the store's base package
  // leads to the copy in memory.
  params.base_packages = {name};
  params.log_system = &log_;
  params.allocator = &allocator_;
  params.file_mapping_system = mapping_system_;
  params.download_unit = 0x100000;
  params.update_thread_count = 1;
  params.max_package_size = 0xA00000;
  params.max_delta_package_size = 0xA00000;
  params.retry_budget = 100;
  params.synchronous = 1;
  store_ = FileSystem::CreateFileSystem(&params);
  if (store_ == nullptr) {
    // Release copes with a half-open state: it skips the null store and frees the mapping system
    // and the copy.
    Release();
    return false;
  }
  return true;
}

bool ResourceMgr::ReadWholeFile(const char* name, std::vector<char>& out) {
  out.clear();
  if (store_ == nullptr || name == nullptr) return false;
  FileSystem::Held<FileSystem::IReadFile> file(
      store_->OpenReadFile(FileSystem::SharedString(name), FileSystem::kReadPackageOnly, false, false));
  if (!file) return false;
  uint32_t size = file->GetSize();
  // Widened before adding, since a size of 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits.
  out.resize(size_t(size) + 1);
  if (size != 0 && file->Read(out.data(), size) != size) {
    out.clear();
    return false;
  }
  out[size] = 0;
  return true;
}

bool ResourceMgr::CheckOut(const char* name, const char* destination) {
  if (store_ == nullptr || name == nullptr || destination == nullptr) return false;
  return store_->CheckOutFile(FileSystem::SharedString(name), FileSystem::SharedString(destination));
}

void ResourceMgr::Release() {
  // The order matters: the store uses the mapping system, which reads from copy_, so each goes
  // before what it depends on.
  if (store_ != nullptr) store_->Release();
  store_ = nullptr;
  delete mapping_system_;
  mapping_system_ = nullptr;
  std::free(copy_);
  copy_ = nullptr;
  size_ = 0;
}

bool LoadStartupConfiguration(ResourceMgr& resources, std::wstring& login_url) {
  if (!resources.Open()) return false;
  std::vector<char> config;
  // A successful read leaves at least the zero byte in the vector, so size() - 1 cannot wrap, even
  // for an empty file.
  if (!resources.ReadWholeFile("config.xml", config) ||
      !ConfigMgr::Instance().LoadXml(config.data(), config.size() - 1)) {
    resources.Release();
    return false;
  }
  // Has to follow the loading of config.xml, which supplies the URL format.
  if (login_url.empty()) login_url = BuildLoginUrl(ConfigMgr::Instance());
  std::vector<char> strings;
  if (!resources.ReadWholeFile("string.xml", strings) ||
      !StringMgr::Instance().LoadXml(strings.data(), strings.size() - 1)) {
    resources.Release();
    return false;
  }
  return true;
}
