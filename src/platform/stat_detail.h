// The detailed statistics report ("Config.Stat.Detail"): what the loader knows
// about a run, appended form-encoded after the plain report's fields so an
// operator can follow each release in the field. Portable and pure.
#pragma once

#include <cstdint>
#include <string>

// Filled by the loader as it learns each value; a value it does not know
// stays at its default and is left out of the body.
struct StatDetail {
  std::string client_id;
  std::string product;
  std::string loader_version;     // the running loader's file version, "a.b.c.d"
  std::string release_held;       // the release the work folder holds
  std::string release_announced;  // the release the update server announces
  std::string stage;              // "start", "login", "selfupdate", "update", "loading"
  std::string result;             // "ok" or "failed"
  int64_t error_code = 0;         // update, loading or the game's own error; 0 for none
  int64_t stage_ms = -1;          // how long the stage has run
  int64_t run_ms = -1;            // how long since the loader started
  int64_t bytes = -1;             // bytes received in the stage
  std::string base_url;           // the base URL that served most of them
  int64_t base_url_speed = -1;    // its average speed (the stage's, while no base URL is known), bytes per second
  int manifest_checked = -1;      // 1 checked against a signed manifest, 0 not, -1 unknown
};

// Detailed bodies stay below this size; long texts are cut to fit.
constexpr size_t kStatDetailBodyLimit = 2047;

// Percent-encodes everything except unreserved characters (RFC 3986).
std::string FormEncode(const std::string& text);

// Appends "&Name=value" for every known value of `detail`, then "&Dropped=N"
// when reports were dropped; "ClientID" only when `body` has none already.
// The result stays at or below kStatDetailBodyLimit bytes.
std::string AppendStatDetail(const std::string& body, const StatDetail& detail, uint32_t dropped);

// A version resource's file version, most significant half first, as "a.b.c.d".
std::string FormatFileVersion(uint64_t version);
