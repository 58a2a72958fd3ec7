// The inline-hook engine: a system function's first bytes become a jump to
// a replacement, and a trampoline (the relocated first instructions and a jump
// back) still reaches the system function's own behaviour. Hooks are never
// removed. Every operation may be called from any thread.
#pragma once

#include "browser/hook_status.h"

// Sets the engine up (its private heap). kAlreadyInitialized on a second call.
HookStatus InitializeHooks();

// Prepares a hook on `target` that sends its callers to `replacement`;
// `*original` receives the entry that runs the target's own code. The target
// stays unchanged until EnableAllHooks.
HookStatus CreateHook(void* target, void* replacement, void** original);

// Writes every prepared hook that is not yet written, with the process's
// other threads suspended (those inside the replaced bytes move to the
// trampoline).
HookStatus EnableAllHooks();
