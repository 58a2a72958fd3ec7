// The system's part of the QQ platform bridge: loading the message DLL,
// acting on windows and the shell's application user model id.
#pragma once

#include "platform/qq_bridge.h"

// `check_out` writes a packaged file of the embedded configuration package;
// `post_event` hands an event to the game. Everything else is the system's.
QQBridgeSystem SystemQQBridge(IUserEnvironment& user,
                              std::function<bool(const std::string& name, const std::wstring& destination)> check_out,
                              std::function<void(const wchar_t* name, const wchar_t* parameter)> post_event);
