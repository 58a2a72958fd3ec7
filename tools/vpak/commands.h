// The commands of vpak, each with its parsed arguments; main.cpp reads the
// command line into these. Every command returns the process's exit code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Vpak {

struct CreateOptions {
  std::string codec = "none";
  bool scramble = false;
  unsigned version = 1;
  std::vector<std::string> file_codecs;  // NAME=CODEC
  std::vector<std::string> loose;
  bool all_loose = false;
  std::vector<std::string> convert;
  std::string output;
  std::string directory;
};
int Create(const CreateOptions& options);
int List(const std::string& package);
// A store package, or a download package (named "<id>_<from>_<to>.pak" or laid
// out as one), checked as what it is.
int Verify(const std::string& package);
int Extract(const std::string& package, const std::string& directory, const std::vector<std::string>& names);
int Id(const std::string& path);

struct TextureOptions {
  std::string format = "WEBP";
  int quality = -1;
  bool bordered = false;
  uint32_t value = 0;
  std::string input;
  std::string output;
};
int Texture(const TextureOptions& options);

struct PublishOptions {
  std::string signing_key;
  uint32_t valid_days = 0;  // 0: the signed manifest never expires
  bool strict = false;
  std::string manifest;
  std::string release;
  std::string publish;
};
int Publish(const PublishOptions& options);

// A new key pair into `path`, or with `print_public` the public key of the
// key in `path` again.
int Keygen(const std::string& path, bool print_public);

struct CheckOptions {
  std::string publish;
  std::string key;
};
int Check(const CheckOptions& options);

struct SyncOptions {
  std::vector<std::string> servers;
  uint32_t threads = 5;
  uint32_t unit = 0x500000;
  uint32_t retries = 100;
  unsigned timeout = 60;
  std::string key;
  uint32_t min_release = 0;  // a release below it is refused
  bool repair = false;       // check the store first, fetch what is missing or damaged
  uint64_t reserve = 0;      // bytes kept free beyond what the update needs
  std::string limit_rate;    // bytes per second, with k or M; empty: no cap
  std::string log;
  std::vector<std::string> release;  // MANIFEST RELEASE_DIR: names for ids
  std::string product;
  std::string directory;
};
int Sync(const SyncOptions& options);

struct ConfigOptions {
  std::string folder;
  std::string loader;  // empty: check only
  std::string output;  // empty: the loader itself
  std::string file_version;
  std::string publish;
  std::string package;  // also keep the configuration package here
};
int Config(const ConfigOptions& options);

}  // namespace Vpak
