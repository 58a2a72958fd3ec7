// A stand-in for the QQ platform's message DLL ("QQGameProcMsgHelper.dll"):
// the two exports and a channel object with the six-method table. It records
// every call in a log the test reads through TestChannelLog, and TestDeliver
// hands a message to the registered handler from a thread of its own, as the
// platform does. QQTEST_CHANNEL_FAIL set to "create", "init", "connect" or
// "send" makes that step fail.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/qq_channel_abi.h"

namespace {

std::mutex g_lock;
std::string g_log;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_log += line + "\n";
}

bool Fails(const char* step) {
  char value[32] = {};
  if (GetEnvironmentVariableA("QQTEST_CHANNEL_FAIL", value, sizeof(value)) == 0) return false;
  return std::strcmp(value, step) == 0;
}

class Channel final : public IClientProcMsgObject {
 public:
  bool Initialize() override {
    Log("init");
    return !Fails("init");
  }
  bool Connect(const char* procpara) override {
    Log(std::string("connect ") + (procpara != nullptr ? procpara : "(null)"));
    return !Fails("connect");
  }
  void Reserved3() override { Log("reserved3"); }
  void Reserved4() override { Log("reserved4"); }
  int32_t SendMsg(int32_t length, const uint8_t* message) override {
    std::string hex = "send";
    for (int32_t i = 0; i < length; ++i) {
      char byte[4];
      std::snprintf(byte, sizeof(byte), " %02x", message[i]);
      hex += byte;
    }
    Log(hex);
    return Fails("send") ? 1 : 0;
  }
  void SetEventHandler(IClientProcMsgEventHandler* handler) override {
    Log(handler != nullptr ? "handler" : "handler (null)");
    handler_ = handler;
  }

  IClientProcMsgEventHandler* handler_ = nullptr;
};

Channel* g_channel = nullptr;

}  // namespace

extern "C" {

__declspec(dllexport) IClientProcMsgObject* CreateClientProcMsgObject() {
  Log("create");
  if (Fails("create")) return nullptr;
  g_channel = new Channel();
  return g_channel;
}

__declspec(dllexport) void ReleaseClientProcMsgObject(IClientProcMsgObject* object) {
  Log("release");
  if (object == g_channel) g_channel = nullptr;
  delete static_cast<Channel*>(object);
}

// Copies the log (NUL-terminated, cut to `size`) and empties it.
__declspec(dllexport) void TestChannelLog(char* out, int size) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (size <= 0) return;
  std::snprintf(out, static_cast<size_t>(size), "%s", g_log.c_str());
  g_log.clear();
}

// The platform's side: a message arrives on another thread.
__declspec(dllexport) int TestDeliver(const uint8_t* message) {
  if (g_channel == nullptr || g_channel->handler_ == nullptr) return 0;
  IClientProcMsgEventHandler* handler = g_channel->handler_;
  std::thread platform([handler, message] { handler->OnReceiveMsg(1, message); });
  platform.join();
  return 1;
}
}
