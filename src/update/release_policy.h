// What a loader asks of a release besides its signature: a version at or
// above the loader's release floor (the release it was built for, so that a
// fresh store cannot be handed an older, correctly signed release), and a
// signed manifest still inside the lifetime its publisher gave it (so that
// an attacker cannot keep announcing one release for ever).
#pragma once

#include <cstdint>
#include <string>

#include "update/package_manifest.h"

namespace Signing {

// Empty when a release of `version` may be used under `floor` (0: none);
// otherwise the reason, for the log.
std::string ReleaseFloorRefusal(uint32_t version, uint32_t floor);

// Empty when the manifest has no lifetime or `now` (seconds since 1970, UTC)
// lies before its end; otherwise the reason, for the log.
std::string ManifestLifetimeRefusal(const Manifest& manifest, uint64_t now);

// "2026-12-14 21:45:17 UTC"
std::string UtcText(uint64_t seconds);

}  // namespace Signing
