// What passes between the loader and the QQ game platform: the parameters the
// platform puts on the command line, the platform number, and the messages of
// the channel the platform's message DLL keeps open. Pure and portable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The platform's parameters, as given on the command line (empty when absent).
struct QQParameters {
  std::wstring id;        // "ID": the player's open id; its presence makes the parameters available
  std::wstring key;       // "Key": the open key
  std::wstring pid;       // "PID"
  std::wstring pf;        // "pf": kept, not used
  std::wstring pfkey;     // "pfkey"
  std::wstring model_id;  // "ModelID": the process's application user model id
  std::wstring procpara;  // "PROCPARA": opens the message channel

  bool operator==(const QQParameters&) const = default;
};

// Cuts the command line into tokens at tab, line feed, blank, ',', '/' and
// ';' (and its end). A token is "name=value"; every '=' in it is dropped, so
// a value never holds one. Tokens right after a '/' are switches and are
// skipped. Names are matched ignoring case; a later token replaces an earlier
// value of the same name; unknown names are ignored.
QQParameters ParseQQParameters(const std::wstring& command_line);

// 1 for "qqgame" in any letter case, 2 for anything else (or nothing).
int QQPlatformNumber(const std::string& platform);

// What the login page learns about the platform.
struct QQLoginValues {
  bool enabled = false;
  int platform = 2;
  std::wstring openid, openkey, pid, pfkey;
};

// Channel messages: a 32-bit type, a 32-bit data length n and n data bytes,
// little-endian; n is at most kQQMaxMessageData.
constexpr uint32_t kQQMaxMessageData = 65536;
constexpr uint32_t kQQMessageHeader = 8;

enum QQMessageType : uint32_t {
  kQQShowWindow = 3,      // from the platform: 0 shows the window, anything else hides it
  kQQRaiseWindow = 4,     // from the platform: bring the window to the top
  kQQRealNameVerify = 5,  // to the platform: the game's real-name verification request
  kQQCharge = 6,          // to the platform: the game's charge request
  kQQChargeResult = 8,    // from the platform: the charge's result code
};

// The message of `type` carrying `data` in a zeroed buffer of the largest
// message size; `length` is the part to send (header and data). False when
// the data is longer than kQQMaxMessageData.
bool BuildQQMessage(uint32_t type, const std::string& data, std::vector<uint8_t>& buffer, uint32_t& length);

// What an incoming message asks of the loader.
struct QQIncoming {
  enum Action { kIgnore, kShow, kHide, kRaise, kChargeResult };
  Action action = kIgnore;
  int32_t code = 0;  // the charge result
};

// Reads the header and as much of the data as the action needs; data bytes
// the message announces fewer of count as 0. A message announcing more than
// kQQMaxMessageData bytes, and every unknown type, is ignored.
QQIncoming DecodeQQMessage(const uint8_t* message);

// The charge result as the game receives it: the code in decimal.
std::wstring ChargeResultText(int32_t code);
