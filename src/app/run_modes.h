// What the entry point does once the configuration and texts are loaded:
// networking and statistics come up, the client identity is read, the run
// mode is chosen, and the normal run makes sure it runs from its work folder.
#pragma once

#include <string>

#include "config/command_line.h"

class IInstallUi;
class IUserEnvironment;

// Runs the start-up from the networking step on and returns the process exit
// code. Stops the statistics worker before it returns, whatever the path.
// `ui` shows the installer's and the uninstaller's questions and messages.
int RunConfiguredStartup(IUserEnvironment& env, IInstallUi& ui, const std::wstring& command_line,
                         const StartupState& startup);
