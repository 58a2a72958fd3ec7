// The bridge to the QQ game platform: the platform's parameters from the
// command line, the message channel through the platform's message DLL (charge
// and real-name requests out, window requests and charge results in), the
// process's application user model id, and the two start modes that only hand
// over to a platform client.
//
// The decisions are portable; the system's part (loading the DLL, windows,
// the shell) comes in through QQBridgeSystem, which the Windows entry point
// fills (qq_bridge_win32.h).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/qq_channel_abi.h"
#include "platform/qq_protocol.h"

class ConfigMgr;
class IUserEnvironment;

// The message DLL's two exports, once loaded.
struct QQMessageLibrary {
  CreateClientProcMsgObjectFn create = nullptr;
  ReleaseClientProcMsgObjectFn release = nullptr;
};

enum class QQWindowRequest { kShow, kHide, kRaise };

struct QQBridgeSystem {
  // Loads the DLL at `path` and finds both exports; false when either fails.
  std::function<bool(const std::wstring& path, QQMessageLibrary& out)> load_message_library;
  // Writes the packaged file `name` to `destination`.
  std::function<bool(const std::string& name, const std::wstring& destination)> check_out;
  // Sets the process's explicit application user model id.
  std::function<void(const std::wstring& id)> set_app_user_model_id;
  std::function<void(void* window, QQWindowRequest request)> window_request;
  // The window the platform's requests act on at the moment they arrive (the
  // launcher's while it shows, then the game's); any thread. When set it
  // takes the place of the window recorded at InitBridge, which is made
  // before either window exists.
  std::function<void*()> current_window;
  // Posts an event to the game (GameDll::PostEvent); any thread.
  std::function<void(const wchar_t* name, const wchar_t* parameter)> post_event;
  IUserEnvironment* user = nullptr;
};

class QQGameProcMsgHelper {
 public:
  QQGameProcMsgHelper();
  ~QQGameProcMsgHelper();
  QQGameProcMsgHelper(const QQGameProcMsgHelper&) = delete;
  QQGameProcMsgHelper& operator=(const QQGameProcMsgHelper&) = delete;

  static QQGameProcMsgHelper& Instance();

  // What the bridge reaches outside itself; set before InitBridge.
  void SetSystem(QQBridgeSystem system);

  // Releases an earlier channel, records the command line and the window the
  // platform's window requests act on (none when null), reads
  // "Config.QQ.Enable" and "Config.QQ.Platform" and takes the parameters from
  // the command line. `config` must outlive the bridge's use.
  void InitBridge(const std::wstring& command_line, const ConfigMgr& config, void* window = nullptr);

  bool IsEnabled() const { return enabled_; }
  // The parameters are present: ID is not empty.
  bool HasParameters() const { return !parameters_.id.empty(); }
  const QQParameters& parameters() const { return parameters_; }
  int platform() const { return platform_; }
  const std::wstring& command_line() const { return command_line_; }
  QQLoginValues LoginValues() const;

  // With the bridge enabled and the parameters present, sets ModelID (when
  // not empty) as the process's application user model id.
  void SetAppUserModelId();

  // Opens the channel: the packaged message DLL is written into the product's
  // per-user folder and loaded there. True when the bridge is not enabled.
  bool ConnectChannel();
  bool HasChannel();

  // The game's requests (text in the ANSI code page): true when the message
  // was handed to the channel.
  bool SendCharge(const std::string& ansi);
  bool SendRealNameVerify(const std::string& ansi);

  // Releases the channel object (the DLL stays loaded).
  void ReleaseChannel();

  class CProcEventHandler : public IClientProcMsgEventHandler {
   public:
    explicit CProcEventHandler(QQGameProcMsgHelper& owner) : owner_(owner) {}
    void OnConnectSucc() override {}
    void OnConnectFailed(int32_t) override {}
    void OnConnectionDestroyed() override {}
    void OnReceiveMsg(int32_t sender, const uint8_t* message) override;

   private:
    QQGameProcMsgHelper& owner_;
  };

 private:
  bool Send(uint32_t type, const std::string& data);
  void Receive(const uint8_t* message);

  QQBridgeSystem system_;
  const ConfigMgr* config_ = nullptr;
  void* window_ = nullptr;
  std::wstring command_line_;
  QQParameters parameters_;
  std::string procpara_ansi_;
  int platform_ = 2;
  bool enabled_ = false;

  CProcEventHandler handler_{*this};
  std::mutex channel_lock_;  // the channel is opened on the launcher thread and used on the main thread
  QQMessageLibrary library_;
  IClientProcMsgObject* channel_ = nullptr;
};

// The game's "QQCharge" and "QQRealNameVerify" requests through the
// process-wide bridge: true when the message was handed to the channel.
bool SendCharge(const std::string& ansi);
bool SendRealNameVerify(const std::string& ansi);

// The start modes "/qqgame;" and "/qzone;": find the platform client in the
// registry and start it with the configured game; false when no client was
// found (nothing is started then).
bool LaunchQQGame(IUserEnvironment& user, const ConfigMgr& config);
bool LaunchMicroGameBox(IUserEnvironment& user, const ConfigMgr& config);

// The QQGame client's program: "TempestRootDirectory" and "ExeName" of
// "SOFTWARE\Tencent\QQGame\SYS" (machine, then user), else the program of
// "DisplayIcon" of its uninstall key (machine, then user); a candidate whose
// program does not exist is passed over; empty when none is found.
std::wstring FindQQGameClient(IUserEnvironment& user);
// "LaunchPath" of "SOFTWARE\Tencent\QQMicroGameBox" (machine, then user),
// when that program exists.
std::wstring FindMicroGameBox(IUserEnvironment& user);
// The program a "DisplayIcon" value names: without the quotes around it and
// without the icon index ",N" behind it.
std::wstring ProgramOfIconValue(const std::wstring& value);
// The uninstall key of the QQGame client: "QQ" and the two characters for
// "game" (GBK bytes D3 CE CF B7).
extern const wchar_t kQQGameUninstallKey[];
// The folder of a program path: up to and including its last '\' (or a later
// '/'); empty without either.
std::wstring ProgramFolder(const std::wstring& program);
