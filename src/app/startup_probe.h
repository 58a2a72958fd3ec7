// Test builds only (LOADER_STARTUP_PROBE): after start-up step 5, writes what
// the loader read from its own configuration into "startup_probe.txt" in the
// current directory, so a test can see it from outside the process.
#pragma once

#include <cstdio>
#include <string>

#include "base/text_convert.h"
#include "config/command_line.h"
#include "config/config_mgr.h"

inline void WriteStartupProbe(const StartupState& state) {
  FILE* out = std::fopen("startup_probe.txt", "wb");
  if (out == nullptr) return;
  std::string product, title, url;
  ConfigMgr::Instance().GetString("Config.ProductName", product);
  std::wstring wide;
  StringMgr::Instance().GetText("game_updater_title", wide);
  os::WideToMultiByte(os::kCodePageUtf8, wide.c_str(), title);
  os::WideToMultiByte(os::kCodePageUtf8, state.login_url.c_str(), url);
  std::fprintf(out, "keys=%zu\nproduct=%s\ntitle=%s\nlogin_url=%s\n", ConfigMgr::Instance().size(), product.c_str(),
               title.c_str(), url.c_str());
  std::fclose(out);
}
