/*
 * Turns two release rules into log text, an empty string meaning the release passes, and formats
 * UTC times for the lifetime message. The functions share no state.
 */
#include "update/release_policy.h"

#include <cstdio>

namespace Signing {

std::string ReleaseFloorRefusal(uint32_t version, uint32_t floor) {
  if (version >= floor) return std::string();
  return "Release " + std::to_string(version) + " refused: it is below the release floor " + std::to_string(floor) +
         " (no rollback to an older release, even a correctly signed one)";
}

std::string ManifestLifetimeRefusal(const Manifest& manifest, uint64_t now) {
  // The end is exclusive: with an expiry of 1000, a time of 999 passes and 1000 is refused.
  if (manifest.expires == 0 || now < manifest.expires) return std::string();
  return "expired on " + UtcText(manifest.expires) + " (the publisher has not signed it again since)";
}

std::string UtcText(uint64_t seconds) {
  // Days to a civil date (proleptic Gregorian), without the C runtime's
  // time zone tables.
  const int64_t days = static_cast<int64_t>(seconds / 86400);
  const unsigned rest = static_cast<unsigned>(seconds % 86400);
  // Counts days from 1 March of year 0, so a leap day falls at the end of its counted year. Day 0
  // gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1970-01-01; January
  // and February add the year back.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  char text[48];
  std::snprintf(text, sizeof(text), "%04lld-%02u-%02u %02u:%02u:%02u UTC", static_cast<long long>(year), month, day,
                rest / 3600, rest / 60 % 60, rest % 60);
  return text;
}

}  // namespace Signing
