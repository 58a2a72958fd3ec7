// The player-control activation hook: pages may embed the player control
// although it was never registered, because the loader answers the COM
// requests for it from its own copy of the player DLL.
#pragma once

// Takes the player DLL out of the embedded package into the current
// directory, loads it and hooks the system's ProgID-to-class-id and
// class-object functions. 1 when installed (also on every later call), 0 on
// any failure.
int InstallPlayerHook();
