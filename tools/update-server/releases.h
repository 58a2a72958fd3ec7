// The releases of a publish directory. Every full package of "version.pcfg"
// ("<file id>_0_<version>.pak") is one release, named by that version; the
// answer for a release is its version and the size of that package.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Releases {

// Release version -> size of its version file's package. False when the
// directory cannot be read.
bool Scan(const std::string& directory, std::map<uint32_t, uint32_t>& out);

// Whether every download package a player of `version` may fetch is in the
// directory: the version file's own package, every listed file's package,
// every group's full package and its deltas, and, in a signed directory
// (one holding any "manifest_*.sig"), the release's signed manifest. Each
// missing package, or one of another size than the version file lists, adds
// a line to `problems`. False with `error` when the release's version file
// cannot be read at all.
bool Check(const std::string& directory, uint32_t version, std::vector<std::string>& problems, std::string& error);

}  // namespace Releases
