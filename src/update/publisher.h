// Publishing a game: turns a release directory into what the file servers
// hand out — one download package per changed file, full and delta packages
// per resource group, the version file and its own package — and keeps a
// state file so that the next publish only adds what changed.
//
// A publish directory is only ever added to: packages are named by id and
// versions and never rewritten, so players in the middle of a download keep
// consistent bytes. Publishing the same tree twice changes nothing. The state
// file records the SHA-256 of every package written, before the package
// appears under its name, so a publish killed at any moment and run again
// never gives a package name other bytes; a package that is not what the
// publisher wrote stops the publish, naming the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "update/package_signing.h"

namespace Publish {

// The operator's description of a release, one directive a line ('#' starts
// a comment; paths use '/', relative to the release directory):
//   product NAME
//   loose PATTERN            files checked out to disk by the loader ('*' matches any text)
//   group NAME DIRECTORY     every file below DIRECTORY forms the resource group NAME
//   codec EXTENSION CODEC    none | lzo | lzma | snappy; EXTENSION "*" sets the default
//   scramble PATTERN         files stored scrambled
//   convert PATTERN          texture containers the loader converts when it stores them
//   idle TASK LIST           the idle update task TASK: LIST, a text file of the
//                            release (not published itself), names its files and
//                            groups; published as "TASK.idleupdate.pcfg"
struct Manifest {
  std::string product;
  std::vector<std::string> loose;
  struct Group {
    std::string name;
    std::string directory;
  };
  std::vector<Group> groups;
  std::map<std::string, uint8_t> codecs;  // by lower-case extension without the dot
  uint8_t default_codec = 0;
  std::vector<std::string> scramble;
  std::vector<std::string> convert;
  struct IdleTask {
    std::string task;
    std::string list;
  };
  std::vector<IdleTask> idle;
};

bool ParseManifest(const std::string& text, Manifest& out, std::string& error);

// '*' matches any run of characters, '/' included; ASCII case is ignored.
bool MatchPattern(const std::string& pattern, const std::string& path);

// The list file of an idle update task from its text: one release path or
// group name a line ('#' starts a comment), the first list first; a line
// "--" starts the second list. `is_group` and `is_file` tell what a name is.
bool MakeIdleTaskList(const std::string& text, const std::function<bool(const std::string&)>& is_group,
                      const std::function<bool(const std::string&)>& is_file, std::vector<uint8_t>& out,
                      std::string& error);

constexpr char kIdleTaskSuffix[] = ".idleupdate.pcfg";

struct Report {
  unsigned version_file_version = 0;
  unsigned packages_written = 0;
  std::vector<std::string> changed;  // paths and groups that got a new version
  // What happened to each file and group, for the operator.
  struct Change {
    enum Kind { kAdded, kChanged, kDeleted } kind = kChanged;
    std::string path;   // a file; empty for the group itself
    std::string group;  // the group a member or the group itself belongs to; empty for single files
  };
  std::vector<Change> changes;
};

// Publishes `release` into `publish` (created when missing), continuing from
// the state file there.
bool PublishRelease(const Manifest& manifest, const std::filesystem::path& release,
                    const std::filesystem::path& publish, Report& report, std::string& error);

constexpr char kStateFileName[] = "publish.state";

struct SignOptions {
  // The manifest's lifetime in days from `now`; 0: it never expires.
  uint32_t valid_days = 0;
  uint64_t now = 0;  // seconds since 1970 (UTC); 0: the current time
};

// Whether every download package of the publish directory is what the
// publisher recorded writing under its name (else `error` names the first
// that is not). A state that records no packages yet (an older publisher's)
// passes: the next publish records them as they are.
bool CheckPackages(const std::filesystem::path& publish, std::string& error);

// Writes the signed manifest of `version` into the publish directory: the
// SHA-256 and size of every download package found there. Only bytes the
// state file records are signed: a package the publisher did not write, or
// whose bytes differ from its record, fails the signing, naming the file, and
// nothing is written. Without a lifetime
// a manifest of that version signed by the same key over the same packages
// (and without a lifetime) is left as it is, so signing twice changes
// nothing; any other is replaced (a new key). With a lifetime the manifest is
// always written anew, its lifetime counted from now: signing again is how
// an operator extends it.
bool SignRelease(const std::filesystem::path& publish, const std::string& product, unsigned version,
                 const Signing::PrivateKey& key, std::string& error, const SignOptions& options = {});

}  // namespace Publish
