/*
 * Turns the platform's command line into QQParameters and converts channel messages to and from
 * their byte form. It keeps no state and calls nothing of the system, so its functions can run on
 * any thread. The bridge parses once at InitBridge, then builds a message for each send and
 * decodes each one received. Bytes are put together by shifts, so the layout does not depend on
 * the machine's byte order.
 */
#include "platform/qq_protocol.h"

#include <cstring>

namespace {

bool IsSeparator(wchar_t c) {
  return c == L'\0' || c == L'\t' || c == L'\n' || c == L' ' || c == L',' || c == L'/' || c == L';';
}

bool SameAsciiIgnoringCase(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != L'\0'; ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 32);
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 32);
    if (x != y) return false;
  }
  // Both must end together; otherwise "pf" would also match the start of "pfkey".
  return i == a.size() && b[i] == L'\0';
}

void TakeToken(const std::wstring& token, QQParameters& out) {
  const size_t equals = token.find(L'=');
  // Without a '=' the whole token is the name and the value is empty, so a later bare "ID" clears
  // an earlier one.
  const std::wstring name = token.substr(0, equals);
  std::wstring value;
  if (equals != std::wstring::npos) {
    for (size_t i = equals + 1; i < token.size(); ++i) {
      if (token[i] != L'=') value.push_back(token[i]);
    }
  }
  struct Slot {
    const wchar_t* name;
    std::wstring QQParameters::*field;
  };
  static const Slot kSlots[] = {
      {L"ID", &QQParameters::id},
      {L"Key", &QQParameters::key},
      {L"PID", &QQParameters::pid},
      {L"pf", &QQParameters::pf},
      {L"pfkey", &QQParameters::pfkey},
      {L"ModelID", &QQParameters::model_id},
      {L"PROCPARA", &QQParameters::procpara},
  };
  for (const Slot& slot : kSlots) {
    if (SameAsciiIgnoringCase(name, slot.name)) {
      out.*slot.field = value;
      return;
    }
  }
}

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

QQParameters ParseQQParameters(const std::wstring& command_line) {
  QQParameters out;
  size_t start = 0;
  const size_t end = command_line.size();
  while (start <= end) {
    size_t stop = start;
    while (stop < end && !IsSeparator(command_line[stop])) ++stop;
    // Only the character directly before the token counts: in "/qqgame;ID=5" the token "qqgame" is
    // skipped and "ID=5" is taken.
    const bool after_slash = start > 0 && command_line[start - 1] == L'/';
    if (stop > start && !after_slash) TakeToken(command_line.substr(start, stop - start), out);
    // A NUL separates like a blank but also ends the parse; nothing behind it is read.
    if (stop >= end || command_line[stop] == L'\0') break;
    start = stop + 1;
  }
  return out;
}

int QQPlatformNumber(const std::string& platform) {
  static const char kQQGame[] = "qqgame";
  if (platform.size() != sizeof(kQQGame) - 1) return 2;
  for (size_t i = 0; i < platform.size(); ++i) {
    char c = platform[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kQQGame[i]) return 2;
  }
  return 1;
}

bool BuildQQMessage(uint32_t type, const std::string& data, std::vector<uint8_t>& buffer, uint32_t& length) {
  if (data.size() > kQQMaxMessageData) return false;
  // The buffer always has the full 65544 bytes, whatever the data's size; `length` alone tells how
  // much of it counts.
  buffer.assign(kQQMessageHeader + kQQMaxMessageData, 0);
  const uint32_t n = static_cast<uint32_t>(data.size());
  WriteLe32(buffer.data(), type);
  WriteLe32(buffer.data() + 4, n);
  if (n != 0) std::memcpy(buffer.data() + kQQMessageHeader, data.data(), n);
  length = kQQMessageHeader + n;
  return true;
}

// The caller must supply at least the 8 header bytes and as many data bytes as the header
// announces, up to the 4 read here; the actual size cannot be checked from the pointer.
QQIncoming DecodeQQMessage(const uint8_t* message) {
  QQIncoming in;
  if (message == nullptr) return in;
  const uint32_t type = ReadLe32(message);
  const uint32_t n = ReadLe32(message + 4);
  if (n > kQQMaxMessageData) return in;
  // Only the first value is ever needed: read no more of the data than it.
  uint8_t value[4] = {0, 0, 0, 0};
  // Missing bytes stay 0: one data byte 01 reads as 1, and no data at all reads as 0, which for
  // kQQShowWindow means show.
  std::memcpy(value, message + kQQMessageHeader, n < 4 ? n : 4);
  const uint32_t first = ReadLe32(value);
  switch (type) {
    case kQQShowWindow: in.action = first == 0 ? QQIncoming::kShow : QQIncoming::kHide; break;
    case kQQRaiseWindow: in.action = QQIncoming::kRaise; break;
    case kQQChargeResult:
      in.action = QQIncoming::kChargeResult;
      // The code is signed: the bytes FF FF FF FF become -1, which the game receives as "-1".
      in.code = static_cast<int32_t>(first);
      break;
    default: break;
  }
  return in;
}

std::wstring ChargeResultText(int32_t code) { return std::to_wstring(code); }
