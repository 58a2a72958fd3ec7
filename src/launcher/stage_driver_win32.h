// The stage driver with the system's services: the real resource store and
// update engine, the statistics reporter, the game host's loading hand-over
// and the start of the loader after a self update.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "launcher/stage_driver.h"

struct StartupState;

// Starts the loader a self update brought. Every restart into a new loader
// goes through here.
bool StartUpdatedLoader(IUserEnvironment& user, const std::wstring& program, const std::wstring& arguments,
                        const std::wstring& work_dir);

// The factory a launcher takes (LauncherServices::make_stages) for the
// normal run. `startup` gives the start tick, the identity and the own path.
std::function<std::unique_ptr<ILauncherStages>(ILauncherView&)> StageDriverFactory(IUserEnvironment& user,
                                                                                   const StartupState& startup);
