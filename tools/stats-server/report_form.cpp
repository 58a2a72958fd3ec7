/*
 * Turns a posted form body into a StatReport in one pass: the body is cut at '&', each piece is
 * split at its first '=', the value is decoded, and the name picks the member it fills and the
 * range a number must keep to. The first failed check ends the parse with a verdict and a reason,
 * and may leave the report partly filled, so callers read it only under kOk. The report code is
 * judged last, so a malformed body counts as malformed even if its code is unknown too.
 */
#include "report_form.h"

#include <charconv>
#include <set>

namespace {

constexpr size_t kMaxTextValue = 512;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "%XX" and '+' for a blank. False for a broken escape or a
// control character in the result.
bool Decode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the value: for "%4" the size is 2 and i + 2 is 2, so it is
      // refused before a digit past the end is read.
      if (i + 2 >= in.size()) return false;
      const int high = HexDigit(in[i + 1]), low = HexDigit(in[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    // Checked after decoding, so %0A is refused like a raw line break. Where char is signed, bytes
    // from 0x80 up would compare as negative without the cast, and UTF-8 text would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    out += c;
  }
  return true;
}

// The whole text must be one decimal number: a tail as in "12x" leaves ptr short of end, and
// overflow sets ec. `out` may be changed even when the result is false.
bool ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && out >= min && out <= max;
}

// A double holds every integer up to 2^53 exactly, and the report page's medians pass through
// double.
constexpr int64_t kMaxCount = int64_t{1} << 53;

}  // namespace

bool IsKnownReportCode(int64_t code) { return code == 1000 || (code >= 5 && code <= 13); }

ParsedReport ParseReport(const std::string& body) {
  ParsedReport parsed;
  auto fail = [&](ReportVerdict verdict, std::string reason) {
    parsed.verdict = verdict;
    parsed.reason = std::move(reason);
    return parsed;
  };
  if (body.size() > kMaxReportBody) return fail(ReportVerdict::kTooLarge, "body too large");
  if (body.empty()) return fail(ReportVerdict::kMalformed, "empty body");

  StatReport& r = parsed.report;
  std::set<std::string> seen;
  bool has_type = false;
  int64_t type = 0;
  size_t start = 0;
  // With <=, a trailing '&' gets one more turn: "Type=9&" yields an empty last piece, which is
  // refused for lacking '='.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string_view pair(body.data() + start, end - start);
    start = end + 1;
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return fail(ReportVerdict::kMalformed, "field without '='");
    const std::string name(pair.substr(0, equals));
    std::string value;
    if (!Decode(pair.substr(equals + 1), value)) return fail(ReportVerdict::kMalformed, "bad encoding");
    if (value.size() > kMaxTextValue) return fail(ReportVerdict::kMalformed, "value too long");

    std::optional<std::string>* text = nullptr;
    std::optional<int64_t>* number = nullptr;
    int64_t min = 0, max = kMaxCount;
    if (name == "Type") {
      if (!ParseInteger(value, 0, 1 << 30, type)) return fail(ReportVerdict::kMalformed, "bad Type");
      has_type = true;
    } else if (name == "ClientID") {
      text = &r.client_id;
    } else if (name == "Product") {
      text = &r.product;
    } else if (name == "Loader") {
      text = &r.loader_version;
    } else if (name == "Held") {
      text = &r.release_held;
    } else if (name == "Announced") {
      text = &r.release_announced;
    } else if (name == "Stage") {
      text = &r.stage;
    } else if (name == "Result") {
      text = &r.result;
    } else if (name == "Mirror") {
      text = &r.mirror;
    } else if (name == "HaveClient") {
      text = &r.have_client;
    } else if (name == "Client") {
      text = &r.client;
    } else if (name == "Error") {
      number = &r.error_code;
      min = -kMaxCount;
    } else if (name == "StageMs") {
      number = &r.stage_ms;
    } else if (name == "RunMs") {
      number = &r.run_ms;
    } else if (name == "Bytes") {
      number = &r.bytes;
    } else if (name == "Speed") {
      number = &r.speed;
    } else if (name == "Manifest") {
      number = &r.manifest;
      max = 1;
    } else if (name == "Dropped") {
      number = &r.dropped;
    } else {
      return fail(ReportVerdict::kMalformed, "unknown field");
    }
    // Reached only by names matched above, so the reason can repeat the name without echoing
    // arbitrary input.
    if (!seen.insert(name).second) return fail(ReportVerdict::kMalformed, "repeated field " + name);
    if (text != nullptr) {
      // An empty text stays unset rather than becoming "", so an empty Announced lets the scan's
      // COALESCE fall back to Held.
      if (!value.empty()) *text = value;
    } else if (number != nullptr) {
      int64_t n = 0;
      if (!ParseInteger(value, min, max, n)) return fail(ReportVerdict::kMalformed, "bad number in " + name);
      *number = n;
    }
    if (end == body.size()) break;
  }
  if (!has_type) return fail(ReportVerdict::kMalformed, "no Type");
  if (!IsKnownReportCode(type)) return fail(ReportVerdict::kUnknownCode, "unknown report code");
  r.type = static_cast<int>(type);
  parsed.verdict = ReportVerdict::kOk;
  return parsed;
}
