// The record handed to the game's initialisation, with everything it points
// at: the strings and the chain of update servers live as long as this object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gamehost/game_client_api.h"

class ConfigMgr;

// One numbered update server of the configuration.
struct GameServer {
  std::wstring address;
  int32_t port = 9009;
};

// Servers 1, 2, ... up to the first whose address is missing or empty; a
// server without a port gets 9009.
std::vector<GameServer> ReadGameServers(const ConfigMgr& config);

// What the stage driver and the main thread know about this load.
struct GameLaunchInputs {
  void* instance = nullptr;
  void* game_window = nullptr;
  void* initializer = nullptr;
  std::wstring product_name;
  std::wstring login_param;
  std::wstring work_dir;  // a separator is added when it lacks one
  std::wstring exe_path;
};

class GameLaunchParams {
 public:
  GameLaunchParams(const GameLaunchInputs& inputs, const ConfigMgr& config);
  GameLaunchParams(const GameLaunchParams&) = delete;
  GameLaunchParams& operator=(const GameLaunchParams&) = delete;

  const GameInitParams& record() const { return record_; }
  const std::wstring& work_dir() const { return work_dir_; }

 private:
  std::wstring product_name_;
  std::wstring login_param_;
  std::wstring work_dir_;
  std::wstring exe_path_;
  std::vector<GameServer> servers_;
  std::vector<GameServerEntry> entries_;
  GameInitParams record_{};
};

// The work directory as the game gets it: empty stays empty, anything else
// ends in a separator.
std::wstring WorkDirWithSeparator(std::wstring dir);
