/*
 * Adds the known details of a StatDetail to a form-encoded statistics body and keeps the result
 * within kStatDetailBodyLimit. Fields are gathered as texts, which may be shortened, and numbers,
 * which go out whole at the end. When everything does not fit, the texts share the remaining room;
 * the caller's own body is never cut.
 */
#include "platform/stat_detail.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool HasField(const std::string& body, const std::string& name) {
  // The name must stand at the start or right after '&', so a field that merely ends in the same
  // letters does not count.
  return body.rfind(name + "=", 0) == 0 || body.find("&" + name + "=") != std::string::npos;
}

}  // namespace

std::string FormEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: a negative char would make `c >> 4` an index outside kHex. The byte
  // E6 becomes "%E6".
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string AppendStatDetail(const std::string& body, const StatDetail& d, uint32_t dropped) {
  std::vector<std::pair<const char*, std::string>> texts;  // may be cut to fit
  std::vector<std::pair<const char*, std::string>> numbers;
  auto text = [&](const char* name, const std::string& value) {
    if (!value.empty()) texts.emplace_back(name, value);
  };
  auto number = [&](const char* name, int64_t value, bool known) {
    if (known) numbers.emplace_back(name, std::to_string(value));
  };
  // A client id already in the body stays the only one.
  if (!HasField(body, "ClientID")) text("ClientID", d.client_id);
  text("Product", d.product);
  text("Loader", d.loader_version);
  text("Held", d.release_held);
  text("Announced", d.release_announced);
  text("Stage", d.stage);
  text("Result", d.result);
  // An error of 0 means none and is left out, while the fields tested with `>= 0` do send a 0 and
  // treat negative values as unknown.
  number("Error", d.error_code, d.error_code != 0);
  number("StageMs", d.stage_ms, d.stage_ms >= 0);
  number("RunMs", d.run_ms, d.run_ms >= 0);
  number("Bytes", d.bytes, d.bytes >= 0);
  text("Mirror", d.base_url);
  number("Speed", d.base_url_speed, d.base_url_speed >= 0);
  number("Manifest", d.manifest_checked, d.manifest_checked >= 0);
  number("Dropped", dropped, dropped != 0);

  // The numbers are put together first because their length has to be set aside before the texts
  // share the rest.
  std::string tail;
  for (const auto& [name, value] : numbers) tail += std::string("&") + name + "=" + value;
  std::string out = body;
  for (const auto& [name, value] : texts) out += std::string("&") + name + "=" + FormEncode(value);
  if (out.size() + tail.size() <= kStatDetailBodyLimit) return out + tail;

  // Too long: every text gets an even share of the room left, shortest
  // first so their spare room goes to the longer ones, and one long value (a
  // URL) never pushes the others out. Cuts fall between encoded characters.
  std::stable_sort(texts.begin(), texts.end(),
                   [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  out = body;
  // The comparison comes before the subtraction because size_t would wrap to a huge room when body
  // and numbers already exceed the limit.
  size_t room = kStatDetailBodyLimit > body.size() + tail.size() ? kStatDetailBodyLimit - body.size() - tail.size() : 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string prefix = std::string("&") + texts[i].first + "=";
    // With 100 bytes of room and three texts the first may use 33; if it takes 13, the next may
    // use 87 / 2 = 43, and the last gets all that is then left.
    const size_t share = room / (texts.size() - i);
    // No room for even one character of the value: the field is left out, name included, and its
    // share stays for the others.
    if (share <= prefix.size()) continue;
    std::string encoded;
    for (unsigned char c : texts[i].second) {
      // Encoding byte by byte lets the length test count the encoded size, so a "%XX" is added
      // whole or not at all.
      std::string one = FormEncode(std::string(1, static_cast<char>(c)));
      if (prefix.size() + encoded.size() + one.size() > share) break;
      encoded += one;
    }
    out += prefix + encoded;
    room -= prefix.size() + encoded.size();
  }
  // A plain body that alone leaves no room goes out as it is.
  if (out.size() + tail.size() > kStatDetailBodyLimit) return body;
  return out + tail;
}

std::string FormatFileVersion(uint64_t v) {
  return std::to_string(v >> 48) + "." + std::to_string((v >> 32) & 0xFFFF) + "." + std::to_string((v >> 16) & 0xFFFF) +
         "." + std::to_string(v & 0xFFFF);
}
