// The process-wide player-activated flag: set once the player control's
// class factory has been obtained from the loader's own player DLL. The
// browser host (painting, layout nudge) and the launcher window read it.
#pragma once

bool PlayerControlActivated();
// Sets the flag; it never goes back.
void MarkPlayerControlActivated();
