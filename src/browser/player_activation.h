// The process-wide player-activated flag: set once the player control's class
// factory was obtained from the loader's own player DLL; the browser host and
// the launcher window read it.
#pragma once

bool PlayerControlActivated();
void MarkPlayerControlActivated();
