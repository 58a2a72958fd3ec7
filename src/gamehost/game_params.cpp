/*
 * Builds the record that starts the game from the launch inputs and the configuration. The
 * constructor first copies the strings and reads the servers into members, then links the servers
 * into a chain and fills the record with pointers to all of these. The members must therefore stay
 * unchanged for as long as the record is in use.
 */
#include "gamehost/game_params.h"

#include <string>

#include "config/config_mgr.h"

namespace {

constexpr uint32_t kDefaultThreadCount = 5;
constexpr uint32_t kDefaultPackageSize = 104857600;  // 100 MiB, also for delta packages
constexpr uint32_t kHostType = 2;

int32_t ReadInt(const ConfigMgr& config, const char* key, uint32_t fallback) {
  // The fallback stands unless GetUnsigned writes over it.
  uint32_t value = fallback;
  config.GetUnsigned(key, value);
  return static_cast<int32_t>(value);
}

int32_t ReadFlag(const ConfigMgr& config, const char* key) {
  uint8_t value = 0;
  config.GetBool(key, value);
  return value != 0 ? 1 : 0;
}

}  // namespace

// Numbering starts at 1 and a gap ends the list: with Server1, Server2 and Server4 configured, the
// search stops at Server3 and Server4 is not read.
std::vector<GameServer> ReadGameServers(const ConfigMgr& config) {
  std::vector<GameServer> servers;
  for (unsigned n = 1;; ++n) {
    std::string prefix = "Config.Update.UpdateServers.Server" + std::to_string(n);
    GameServer server;
    if (!config.GetWideString((prefix + ".Address").c_str(), server.address) ||
        server.address.empty()) {
      break;
    }
    uint32_t port = 9009;
    config.GetUnsigned((prefix + ".Port").c_str(), port);
    server.port = static_cast<int32_t>(port);
    servers.push_back(std::move(server));
  }
  return servers;
}

std::wstring WorkDirWithSeparator(std::wstring dir) {
  // An empty directory is left alone, since a lone separator would mean the root of the current
  // drive.
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir;
}

GameLaunchParams::GameLaunchParams(const GameLaunchInputs& inputs, const ConfigMgr& config)
    : product_name_(inputs.product_name),
      login_param_(inputs.login_param),
      work_dir_(WorkDirWithSeparator(inputs.work_dir)),
      exe_path_(inputs.exe_path),
      servers_(ReadGameServers(config)) {
  // The chain points into entries_, which never grows after this.
  entries_.resize(servers_.size());
  for (size_t i = 0; i < servers_.size(); ++i) {
    entries_[i].pszAddress = servers_[i].address.c_str();
    entries_[i].nPort = servers_[i].port;
    // With two servers, entry 0 points to entry 1 and entry 1 ends the chain with null.
    entries_[i].pNext = i + 1 < servers_.size() ? &entries_[i + 1] : nullptr;
  }

  record_.hInstance = inputs.instance;
  record_.hWnd = inputs.game_window;
  record_.pInitializer = inputs.initializer;
  record_.pszProductName = product_name_.c_str();
  record_.nMaxUpdateThreadCount = ReadInt(config, "Config.Update.MaxUpdateThreadCount",
                                          kDefaultThreadCount);
  record_.nMaxPackageSize = ReadInt(config, "Config.Update.MaxPackageSize", kDefaultPackageSize);
  record_.nMaxDeltaPackageSize = ReadInt(config, "Config.Update.MaxDeltaPackageSize",
                                         kDefaultPackageSize);
  // The chain's head is null when there are no servers, because data() of an empty vector need not
  // be null.
  record_.pUpdateServers = entries_.empty() ? nullptr : entries_.data();
  record_.pszLoginParam = login_param_.c_str();
  record_.pszWorkDir = work_dir_.c_str();
  record_.pszExePath = exe_path_.c_str();
  record_.nHostType = static_cast<int32_t>(kHostType);
  record_.bUpdateEnable = ReadFlag(config, "Config.Update.Enable");
  record_.bPublishVersion = ReadFlag(config, "Config.PublishVersion");
}
