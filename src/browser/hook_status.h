// Results of the inline-hook engine.
#pragma once

enum class HookStatus : int {
  kOk = 0,
  kAlreadyInitialized = 1,
  kNotInitialized = 2,
  kAlreadyCreated = 3,
  kNotExecutable = 7,
  kUnsupportedFunction = 8,  // the first instructions cannot be relocated
  kMemoryAlloc = 9,
  kMemoryProtect = 10,
};
