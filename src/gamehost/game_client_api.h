/* The binary interface between the loader and a game client DLL: the record
 * the game's initialisation receives, and the ten exports the loader looks
 * for by name. Plain C so that a game DLL can include it on its own; it needs
 * no Windows header (handles are carried as pointers).
 *
 * Every export uses the C calling convention (the caller removes the
 * arguments). Strings are NUL-terminated UTF-16 (wchar_t on Windows). */
#ifndef LOADER_GAMEHOST_GAME_CLIENT_API_H
#define LOADER_GAMEHOST_GAME_CLIENT_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define VELMORA_CALL __attribute__((__cdecl__))
#else
#define VELMORA_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One configured update server; the entries form a chain in the order of
 * the numbered server keys. */
typedef struct GameServerEntry {
  const wchar_t* pszAddress; /* never empty */
  int32_t nPort;
  struct GameServerEntry* pNext; /* null in the last entry */
} GameServerEntry;

/* Handed to VelmoraClient_Init and valid during that call only: the game
 * copies what it keeps. Fields the loader does not set are zero. */
typedef struct GameInitParams {
  void* hInstance;                  /* the loader's executable */
  void* hWnd;                       /* the game window, class "FarHollow" */
  void* pInitializer;               /* opaque, no operation is offered through it */
  const wchar_t* pszProductName;    /* empty when no update stage ran */
  int32_t nMaxUpdateThreadCount;
  int32_t nMaxPackageSize;
  int32_t nMaxDeltaPackageSize;
  int32_t nReserved1;
  int32_t nReserved2;
  GameServerEntry* pUpdateServers;  /* null when none is configured */
  const wchar_t* pszLoginParam;     /* the login result string */
  const wchar_t* pszWorkDir;        /* ends in a path separator */
  const wchar_t* pszExePath;        /* the loader's executable */
  int32_t nHostType;                /* always 2 */
  int32_t nReserved3;
  int32_t nReserved4;
  int32_t bUpdateEnable;            /* 0 or 1 */
  int32_t bPublishVersion;          /* 0 or 1 */
} GameInitParams;

/* The loader's function the game may call with its events: (ignored,
 * event name, event parameter); both strings may be null. */
typedef int(VELMORA_CALL* GameEventCallbackFn)(void* pIgnored, const wchar_t* pszName,
                                               const wchar_t* pszParam);

/* 0 on success, anything else an error code. *pInitialized is set non-zero
 * by the game when initialisation steps may follow; *ppGame receives the
 * handle every later call gets. */
typedef int32_t(VELMORA_CALL* VelmoraClientInitFn)(const GameInitParams* pParams,
                                                   int32_t* pInitialized, void** ppGame);
/* One bounded piece of initialisation; 0 = no error. */
typedef int32_t(VELMORA_CALL* VelmoraClientDoInitStepFn)(void* pGame, int32_t* pFailed,
                                                         int32_t* pDone, float* pProgress);
typedef void(VELMORA_CALL* VelmoraClientRunFn)(void* pGame);
typedef void(VELMORA_CALL* VelmoraClientExitFn)(void* pGame);
typedef intptr_t(VELMORA_CALL* VelmoraClientWindowProcFn)(void* pGame, void* hWnd, uint32_t uMsg,
                                                          uintptr_t wParam, intptr_t lParam);
typedef void(VELMORA_CALL* VelmoraClientActivateFn)(void* pGame, int32_t nReserved);
typedef void(VELMORA_CALL* VelmoraClientFireEventFn)(void* pGame, const wchar_t* pszName,
                                                     const wchar_t* pszParam);
typedef void(VELMORA_CALL* VelmoraClientSetFireEventFunctionFn)(void* pGame,
                                                                GameEventCallbackFn pfnCallback);
/* Resolved and kept, never called: their arguments are the game's affair. */
typedef void(VELMORA_CALL* VelmoraClientDrawToDcFn)(void);
typedef void(VELMORA_CALL* VelmoraClientSetGameExitFunctionFn)(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#if defined(_WIN32) && !defined(_WIN64)
/* The 32-bit record is the one games are built against: 72 bytes of
 * eighteen 32-bit little-endian fields, and 12-byte server entries. */
#ifdef __cplusplus
#define VELMORA_STATIC_ASSERT static_assert
#else
#define VELMORA_STATIC_ASSERT _Static_assert
#endif
VELMORA_STATIC_ASSERT(sizeof(GameInitParams) == 72, "GameInitParams is 72 bytes");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, hInstance) == 0, "hInstance at 0");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, hWnd) == 4, "hWnd at 4");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, pInitializer) == 8, "pInitializer at 8");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, pszProductName) == 12, "pszProductName at 12");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, nMaxUpdateThreadCount) == 16, "thread count at 16");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, nMaxPackageSize) == 20, "package size at 20");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, nMaxDeltaPackageSize) == 24, "delta size at 24");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, nReserved1) == 28, "reserved at 28");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, nReserved2) == 32, "reserved at 32");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, pUpdateServers) == 36, "servers at 36");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, pszLoginParam) == 40, "login param at 40");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, pszWorkDir) == 44, "work dir at 44");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, pszExePath) == 48, "exe path at 48");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, nHostType) == 52, "host type at 52");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, nReserved3) == 56, "reserved at 56");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, nReserved4) == 60, "reserved at 60");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, bUpdateEnable) == 64, "update enable at 64");
VELMORA_STATIC_ASSERT(offsetof(GameInitParams, bPublishVersion) == 68, "publish version at 68");
VELMORA_STATIC_ASSERT(sizeof(GameServerEntry) == 12, "GameServerEntry is 12 bytes");
VELMORA_STATIC_ASSERT(offsetof(GameServerEntry, nPort) == 4, "port at 4");
VELMORA_STATIC_ASSERT(offsetof(GameServerEntry, pNext) == 8, "next at 8");
VELMORA_STATIC_ASSERT(sizeof(wchar_t) == 2, "strings are UTF-16");
#undef VELMORA_STATIC_ASSERT
#endif

#endif /* LOADER_GAMEHOST_GAME_CLIENT_API_H */
