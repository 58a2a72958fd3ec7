// The main thread's part in hosting the game client DLL.
//
// How the layers above use it, in the order of a normal run:
//
//   start-up (main thread)
//     RegisterGameWindowClass(instance)     class "FarHollow", GameWindowProc
//     CreateGameWindow(instance)            hidden 655 x 424, titled by the text
//                                           "game_updater_title"; also hands the
//                                           instance and the window to
//                                           GameInitializer::Instance()
//   launcher phase
//     launcher thread: GameInitializer::Instance().RequestLoad(...), then
//                      .Status() on every tick until failed or finished
//     main thread:     PreGamePass(take) whenever its message queue is empty;
//                      `take` empties the launcher's to-game event queue under
//                      the launcher's lock and returns what it held
//   game phase (after the launcher thread has been joined)
//     int exit_code = RunGameLoop();        returns the quit message's code,
//                                           the game unloaded and the log closed
//   every exit of the normal run
//     ShutdownGameHost()                    unloads a game that is still loaded
//
// Layers above also hand in what the game's events and the game window's
// minimise and restore mean: SetGameEventHandler (game_dll.h) and
// SetGamePopupVisibilityHandler. GameDll::Instance().PostEvent may be called
// from any thread.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "gamehost/game_dll.h"
#include "gamehost/game_initializer.h"

extern const wchar_t kGameWindowClass[];  // "FarHollow"

// The system's module loading (LoadLibraryW) and window services behind the
// process-wide GameDll and GameInitializer.
IGameModuleLoader& SystemGameModuleLoader();
IGameWindowHost& SystemGameWindowHost();

// Registers the game window class; false when the system refuses.
bool RegisterGameWindowClass(HINSTANCE instance);
void UnregisterGameWindowClass(HINSTANCE instance);

// The hidden game window, or null when the title text is missing or the
// window cannot be made.
HWND CreateGameWindow(HINSTANCE instance);

LRESULT CALLBACK GameWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Called with false when the game window is minimised and with true when it
// is restored (the pop-up browser follows it).
void SetGamePopupVisibilityHandler(std::function<void(bool visible)> handler);

// One loading step, then the page events waiting for the game: delivered in
// order while the game runs, dropped before.
using TakeToGameEvents = std::function<std::vector<GameEvent>()>;
void PreGamePass(const TakeToGameEvents& take_to_game_events);

// Runs the game on the main thread: its 16 ms tick and the messages of the
// thread, until WM_QUIT. Returns the quit code.
int RunGameLoop();

void ShutdownGameHost();
