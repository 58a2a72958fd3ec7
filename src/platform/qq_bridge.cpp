/*
 * Runs the message channel to the QQ platform and, separately, finds and starts a platform client
 * for the two start modes. InitBridge comes first: it settles the flags, the parameters and
 * procpara_ansi_, on which SetAppUserModelId and ConnectChannel then decide. ConnectChannel
 * unpacks and loads the DLL and sets channel_; requests leave through Send, and incoming messages
 * reach Receive by way of handler_. The launcher and main threads share channel_ and library_, so
 * both are read and written under channel_lock_.
 */
#include "platform/qq_bridge.h"

#include "base/text_convert.h"
#include "config/config_mgr.h"
#include "user/user_environment.h"
#include "user/work_directory.h"

namespace {

constexpr char kMessageDll[] = "QQGameProcMsgHelper.dll";
constexpr wchar_t kMessageDllWide[] = L"QQGameProcMsgHelper.dll";

bool Flag(const ConfigMgr& config, const char* key) {
  uint8_t value = 0;
  config.GetBool(key, value);
  return value != 0;
}

// Both values of a key, each read from the machine first and then the user.
std::wstring ReadValue(IUserEnvironment& user, RegistryRoot root, const wchar_t* key, const wchar_t* name) {
  std::wstring value;
  // Cleared on failure, so callers need only test for empty, whatever the failed read left behind.
  if (!user.ReadRegistryString(root, key, name, value)) value.clear();
  return value;
}

bool StartClient(IUserEnvironment& user, const std::wstring& program, const std::wstring& arguments) {
  user.StartProgram(program, arguments, ProgramFolder(program));
  return true;  // whatever the start did: the client was found
}

}  // namespace

const wchar_t kQQGameUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QQ\u6E38\u620F";

QQGameProcMsgHelper::QQGameProcMsgHelper() = default;
// The channel lives until the process ends: the DLL may still call its handler.
QQGameProcMsgHelper::~QQGameProcMsgHelper() = default;

QQGameProcMsgHelper& QQGameProcMsgHelper::Instance() {
  static QQGameProcMsgHelper* helper = new QQGameProcMsgHelper();  // never destroyed: see above
  return *helper;
}

// Receive reads system_ without a lock on the thread that delivers the message, so this has to
// happen before a channel is opened.
void QQGameProcMsgHelper::SetSystem(QQBridgeSystem system) { system_ = std::move(system); }

void QQGameProcMsgHelper::InitBridge(const std::wstring& command_line, const ConfigMgr& config, void* window) {
  // The old channel was opened with the earlier PROCPARA, so it goes before the parameters are
  // replaced; ConnectChannel has to be called again afterwards.
  ReleaseChannel();
  config_ = &config;
  window_ = window;
  command_line_ = command_line;
  enabled_ = Flag(config, "Config.QQ.Enable");
  std::string platform;
  config.GetString("Config.QQ.Platform", platform);
  platform_ = QQPlatformNumber(platform);
  parameters_ = ParseQQParameters(command_line);
  procpara_ansi_.clear();
  // A failed conversion leaves the text empty, so the one empty test in ConnectChannel covers both
  // a missing and an unconvertible PROCPARA.
  if (!ToAnsi(parameters_.procpara, procpara_ansi_)) procpara_ansi_.clear();
}

// The values are copied even when the bridge is disabled, so a reader has to look at `enabled` as
// well.
QQLoginValues QQGameProcMsgHelper::LoginValues() const {
  QQLoginValues v;
  v.enabled = enabled_;
  v.platform = platform_;
  v.openid = parameters_.id;
  v.openkey = parameters_.key;
  v.pid = parameters_.pid;
  v.pfkey = parameters_.pfkey;
  return v;
}

void QQGameProcMsgHelper::SetAppUserModelId() {
  if (!enabled_ || !HasParameters()) return;
  if (parameters_.model_id.empty() || !system_.set_app_user_model_id) return;
  system_.set_app_user_model_id(parameters_.model_id);
}

bool QQGameProcMsgHelper::ConnectChannel() {
  // A disabled bridge counts as success without a channel: true here does not mean HasChannel, and
  // Send still returns false.
  if (!enabled_) return true;
  if (!HasParameters() || config_ == nullptr) return false;
  if (procpara_ansi_.empty()) return false;
  if (system_.user == nullptr || !system_.check_out || !system_.load_message_library) return false;

  // The product's per-user folder whatever the run place: without one the
  // place is the current directory, which may be anybody's.
  WorkDirectory work(*system_.user, *config_);
  const std::wstring folder = work.PerUserDirectory(work.ProductValueName());
  if (folder.empty()) return false;
  // The two parts are joined as they are, so the folder has to end in a separator.
  const std::wstring path = folder + kMessageDllWide;
  if (!system_.check_out(kMessageDll, path)) return false;

  // Taken only after the registry and file work above, so that a Send on another thread does not
  // wait for it.
  std::lock_guard<std::mutex> hold(channel_lock_);
  QQMessageLibrary library;
  if (!system_.load_message_library(path, library) || library.create == nullptr) return false;
  IClientProcMsgObject* channel = library.create();
  if (channel == nullptr) return false;
  bool ok = channel->Initialize();
  if (ok) {
    // The handler goes in before Connect, so a message that arrives as soon as the channel opens
    // already has a receiver.
    channel->SetEventHandler(&handler_);
    ok = channel->Connect(procpara_ansi_.c_str());
  }
  if (!ok) {
    // The object came from the DLL and has no virtual destructor, so it goes back through the
    // DLL's own export and is never deleted here.
    if (library.release != nullptr) library.release(channel);
    return false;
  }
  // Stored only after Connect succeeded: a non-null channel_ is one that was opened, and library_
  // holds the export that must release it.
  library_ = library;
  channel_ = channel;
  return true;
}

bool QQGameProcMsgHelper::HasChannel() {
  std::lock_guard<std::mutex> hold(channel_lock_);
  return channel_ != nullptr;
}

// May be called repeatedly: once channel_ is null nothing is released again. Holding the lock
// keeps the object from going away while Send is inside SendMsg.
void QQGameProcMsgHelper::ReleaseChannel() {
  std::lock_guard<std::mutex> hold(channel_lock_);
  if (channel_ != nullptr && library_.release != nullptr) library_.release(channel_);
  channel_ = nullptr;
}

bool QQGameProcMsgHelper::SendCharge(const std::string& ansi) { return Send(kQQCharge, ansi); }

bool QQGameProcMsgHelper::SendRealNameVerify(const std::string& ansi) { return Send(kQQRealNameVerify, ansi); }

bool QQGameProcMsgHelper::Send(uint32_t type, const std::string& data) {
  std::lock_guard<std::mutex> hold(channel_lock_);
  if (channel_ == nullptr) return false;
  std::vector<uint8_t> buffer;
  uint32_t length = 0;
  if (!BuildQQMessage(type, data, buffer, length)) return false;
  // Only the header and the real data go out, not the whole zeroed buffer: 5 bytes of text give a
  // length of 13. SendMsg reports success as 0, which becomes true here.
  return channel_->SendMsg(static_cast<int32_t>(length), buffer.data()) == 0;
}

void QQGameProcMsgHelper::CProcEventHandler::OnReceiveMsg(int32_t, const uint8_t* message) { owner_.Receive(message); }

// Takes no channel_lock_, so a message delivered while another thread holds the lock in Connect or
// SendMsg is handled without waiting for it.
void QQGameProcMsgHelper::Receive(const uint8_t* message) {
  const QQIncoming in = DecodeQQMessage(message);
  switch (in.action) {
    case QQIncoming::kShow:
    case QQIncoming::kHide:
    case QQIncoming::kRaise: {
      // A current_window that returns null drops the request; window_ is used only when no such
      // function is set.
      void* window = system_.current_window ? system_.current_window() : window_;
      if (window != nullptr && system_.window_request) {
        const QQWindowRequest request = in.action == QQIncoming::kShow   ? QQWindowRequest::kShow
                                        : in.action == QQIncoming::kHide ? QQWindowRequest::kHide
                                                                         : QQWindowRequest::kRaise;
        system_.window_request(window, request);
      }
      break;
    }
    case QQIncoming::kChargeResult:
      // The text is a temporary that ends with this statement, so post_event has to copy it if it
      // needs it later.
      if (system_.post_event) system_.post_event(L"ChargeRespond", ChargeResultText(in.code).c_str());
      break;
    case QQIncoming::kIgnore: break;
  }
}

bool SendCharge(const std::string& ansi) { return QQGameProcMsgHelper::Instance().SendCharge(ansi); }

bool SendRealNameVerify(const std::string& ansi) { return QQGameProcMsgHelper::Instance().SendRealNameVerify(ansi); }

// --- Start modes ----------------------------------------------------------------

std::wstring ProgramFolder(const std::wstring& program) {
  size_t cut = program.rfind(L'\\');
  const size_t slash = program.rfind(L'/');
  // npos is the largest size_t, so a path with only '/' needs the separate test; `slash > cut`
  // alone would be false. "C:\QQ/bin/a.exe" gives "C:\QQ/bin/".
  if (slash != std::wstring::npos && (cut == std::wstring::npos || slash > cut)) cut = slash;
  return cut == std::wstring::npos ? std::wstring() : program.substr(0, cut + 1);
}

std::wstring ProgramOfIconValue(const std::wstring& value) {
  const size_t first = value.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return std::wstring();
  std::wstring program;
  if (value[first] == L'"') {
    const size_t close = value.find(L'"', first + 1);
    // Whatever follows the closing quote, an icon index included, falls away; without a closing
    // quote the rest of the value is taken.
    program = value.substr(first + 1, close == std::wstring::npos ? std::wstring::npos : close - first - 1);
  } else {
    program = value.substr(first);
    // Only the last comma can start an index, and only when nothing but an optional '-', digits
    // and blanks follow. "C:\a,b\QQ.exe,-3" becomes "C:\a,b\QQ.exe", while "C:\a,b\QQ.exe" stays
    // whole because 'b' is no digit.
    const size_t comma = program.rfind(L',');
    if (comma != std::wstring::npos) {
      size_t at = program.find_first_not_of(L" \t", comma + 1);
      if (at != std::wstring::npos && program[at] == L'-') ++at;
      size_t end = at;
      while (end < program.size() && program[end] >= L'0' && program[end] <= L'9') ++end;
      // With nothing behind the comma `at` is npos; the digit loop then does not run, and this
      // test keeps the comma.
      const bool index =
          at != std::wstring::npos && end > at && program.find_first_not_of(L" \t", end) == std::wstring::npos;
      if (index) program.resize(comma);
    }
  }
  while (!program.empty() && (program.back() == L' ' || program.back() == L'\t')) program.pop_back();
  return program;
}

// Every candidate is checked: starting a program that is not there would be
// retried for ten seconds and still count as a found client.
std::wstring FindQQGameClient(IUserEnvironment& user) {
  static const wchar_t kSysKey[] = L"SOFTWARE\\Tencent\\QQGame\\SYS";
  for (RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
    std::wstring directory = ReadValue(user, root, kSysKey, L"TempestRootDirectory");
    const std::wstring name = ReadValue(user, root, kSysKey, L"ExeName");
    // Both values must come from the same root; a machine directory is never paired with a user's
    // program name.
    if (directory.empty() || name.empty()) continue;
    if (directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';
    if (user.FileExists(directory + name)) return directory + name;
  }
  // The uninstall key is tried only after both roots failed above, so a user's SYS entry wins over
  // the machine's icon value.
  for (RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
    const std::wstring program = ProgramOfIconValue(ReadValue(user, root, kQQGameUninstallKey, L"DisplayIcon"));
    if (!program.empty() && user.FileExists(program)) return program;
  }
  return std::wstring();
}

std::wstring FindMicroGameBox(IUserEnvironment& user) {
  static const wchar_t kBoxKey[] = L"SOFTWARE\\Tencent\\QQMicroGameBox";
  // The first root whose program exists wins, so a stale machine entry does not hide a working one
  // of the user.
  for (RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
    const std::wstring path = ReadValue(user, root, kBoxKey, L"LaunchPath");
    if (!path.empty() && user.FileExists(path)) return path;
  }
  return std::wstring();
}

bool LaunchQQGame(IUserEnvironment& user, const ConfigMgr& config) {
  const std::wstring program = FindQQGameClient(user);
  if (program.empty()) return false;
  std::wstring game_id;
  config.GetWideString("Config.QQ.GameID", game_id);
  return StartClient(user, program, L"qqgameprotocol:///SNSBROWSER GAMEID:" + game_id);
}

bool LaunchMicroGameBox(IUserEnvironment& user, const ConfigMgr& config) {
  const std::wstring program = FindMicroGameBox(user);
  if (program.empty()) return false;
  std::wstring app_id;
  config.GetWideString("Config.QQ.AppID", app_id);
  return StartClient(user, program, L"-/appid:" + app_id);
}
