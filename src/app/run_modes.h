// What the entry point does once the configuration and texts are loaded:
// networking and statistics come up, the client identity is read, the run
// mode is chosen, and the normal run makes sure it runs from its work folder.
#pragma once

#include <functional>
#include <string>

#include "config/command_line.h"

class IInstallUi;
class IUserEnvironment;

// The windowed part of the normal run (game window, launcher, game), given by
// the Windows entry point: called with the loader log open and the first-run
// decision; calls `mark_run` once the launcher runs; returns the exit code.
using WindowedRun = std::function<int(bool first_run, const std::function<void()>& mark_run)>;

// Runs the start-up from the networking step on and returns the process exit
// code. Stops the statistics worker before it returns, whatever the path.
// Without a windowed run the normal run only marks the run and ends.
// `ui` shows the installer's and the uninstaller's questions and messages.
int RunConfiguredStartup(IUserEnvironment& env, IInstallUi& ui, const std::wstring& command_line,
                         const StartupState& startup, const WindowedRun& windowed_run = nullptr);
