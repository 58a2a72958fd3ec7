/*
 * Redirects functions of the running process to replacements by overwriting their first bytes with
 * a jump. InitializeHooks must come first; CreateHook then prepares a hook without touching the
 * target: it builds a trampoline that still reaches the original code, and the patch to write
 * later. EnableAllHooks suspends the other threads, moves those caught inside a patch into the
 * trampoline, writes the pending patches and resumes the threads. Hooks, trampoline pages and the
 * private heap sit in g_engine, which the three entry points use under EngineLock.
 */
#include <windows.h>

#include <tlhelp32.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "browser/hook_engine_win32.h"
#include "browser/x86_code.h"

namespace {

#if defined(__x86_64__) || defined(_M_X64)
constexpr x86::Mode kMode = x86::Mode::k64;
// A trampoline and, after it, the absolute jump to the replacement (a 64-bit
// replacement may lie beyond the reach of the 5-byte jump at the target).
constexpr size_t kSlotSize = 64;
// In 64-bit code the patch jumps to a relay in the slot, and the relay jumps on to the
// replacement. 32-bit code jumps to the replacement directly.
constexpr bool kRelay = true;
// Trampoline pages lie this close to their targets, so that every 32-bit
// distance between them fits.
constexpr uint64_t kMaxPageDistance = 0x7FF00000;
#else
constexpr x86::Mode kMode = x86::Mode::k32;
constexpr size_t kSlotSize = 32;
constexpr bool kRelay = false;
#endif
constexpr size_t kPageSize = 4096;
// 64 slots per page in 64-bit code, 128 in 32-bit code.
constexpr size_t kSlotsPerPage = kPageSize / kSlotSize;
// Bytes of a target that the decoder may read (a trampoline holds at most
// eight instructions of at most 15 bytes, in at most 32 bytes).
constexpr size_t kReadWindow = 64;

// The table holding these entries may be moved by HeapReAlloc, so a pointer to an entry must not
// be kept across a Reserve.
struct HookEntry {
  uint8_t* target;
  uint8_t* trampoline;
  x86::Trampoline layout;                                  // instruction offsets and the hot-patch flag
  x86::Patch patch;                                        // the bytes written when the hook is enabled
  uint8_t saved[x86::kJumpSize + x86::kHotPatchJumpSize];  // what they replace
  bool enabled;
};

// free_slots equals the number of false entries in used; TakeSlot and ReturnSlot change both
// together.
struct TrampolinePage {
  uint8_t* base;
  size_t free_slots;
  bool used[kSlotsPerPage];
};

// Everything lives in the engine's private heap, so that no allocation
// waits on a lock held by a suspended thread.
struct Engine {
  // A null heap marks the engine as not initialised.
  HANDLE heap = nullptr;
  HookEntry* hooks = nullptr;
  size_t hook_count = 0;
  size_t hook_capacity = 0;
  TrampolinePage* pages = nullptr;
  size_t page_count = 0;
  size_t page_capacity = 0;
};

Engine g_engine;
volatile LONG g_engine_lock = 0;

class EngineLock {
 public:
  EngineLock() {
    // The first 32 failed attempts only yield, later ones sleep a millisecond. The lock is not
    // recursive, so the helpers expect the entry point to hold it already and do not take it
    // themselves.
    for (unsigned attempts = 0; InterlockedCompareExchange(&g_engine_lock, 1, 0) != 0; ++attempts) {
      Sleep(attempts < 32 ? 0 : 1);
    }
  }
  ~EngineLock() { InterlockedExchange(&g_engine_lock, 0); }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
};

// Makes room for `needed` items of a table in the private heap.
template <class T>
bool Reserve(T*& items, size_t& capacity, size_t needed) {
  if (needed <= capacity) return true;
  // Capacity goes 0, 8, 16, 32, or straight to `needed` when that is more. If the allocation
  // fails, the old block and capacity stay valid.
  const size_t grown = capacity == 0 ? 8 : capacity * 2;
  const size_t wanted = grown < needed ? needed : grown;
  void* memory = items == nullptr ? HeapAlloc(g_engine.heap, HEAP_ZERO_MEMORY, wanted * sizeof(T))
                                  : HeapReAlloc(g_engine.heap, HEAP_ZERO_MEMORY, items, wanted * sizeof(T));
  if (memory == nullptr) return false;
  items = static_cast<T*>(memory);
  capacity = wanted;
  return true;
}

constexpr DWORD kExecute = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

bool IsExecutable(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof(info)) == 0) return false;
  // A guard page is refused because the first access to it raises an exception.
  return info.State == MEM_COMMIT && (info.Protect & kExecute) != 0 && (info.Protect & PAGE_GUARD) == 0;
}

// How many of the `wanted` bytes from `address` on may be read.
size_t ReadableBytes(const uint8_t* address, size_t wanted) {
  size_t readable = 0;
  while (readable < wanted) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address + readable, &info, sizeof(info)) == 0) break;
    if (info.State != MEM_COMMIT || (info.Protect & kReadable) == 0 || (info.Protect & PAGE_GUARD) != 0) break;
    const auto region_end = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize;
    readable = static_cast<size_t>(region_end - address);
  }
  // The last region may reach past the requested range, so the result is capped.
  return readable < wanted ? readable : wanted;
}

bool PageServes(const uint8_t* page, const uint8_t* target) {
#if defined(__x86_64__) || defined(_M_X64)
  const uint64_t a = reinterpret_cast<uint64_t>(page);
  const uint64_t b = reinterpret_cast<uint64_t>(target);
  // The limit is 1 MB short of 2 GB, which leaves room for offsets inside the page and around the
  // target. Subtracting the smaller address keeps the unsigned difference from wrapping.
  return (a > b ? a - b : b - a) < kMaxPageDistance;
#else
  (void)page;
  (void)target;
  return true;
#endif
}

// Returns one executable page that PageServes accepts for the target, or null. In 64-bit code it
// probes addresses outward from the target; in 32-bit code the system picks the place, because a
// 32-bit jump reaches every address.
uint8_t* AllocatePage(const uint8_t* target) {
  const DWORD kind = MEM_RESERVE | MEM_COMMIT;
#if defined(__x86_64__) || defined(_M_X64)
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const uint64_t granularity = system.dwAllocationGranularity;
  const uint64_t where = reinterpret_cast<uint64_t>(target);
  const uint64_t lowest_app = reinterpret_cast<uint64_t>(system.lpMinimumApplicationAddress);
  const uint64_t highest_app = reinterpret_cast<uint64_t>(system.lpMaximumApplicationAddress);
  // Both bounds are clamped to the application address range; comparing before subtracting avoids
  // a wrap below zero.
  const uint64_t lowest = where > lowest_app + kMaxPageDistance ? where - kMaxPageDistance : lowest_app;
  const uint64_t highest = where + kMaxPageDistance < highest_app ? where + kMaxPageDistance : highest_app;
  // Reservations start at multiples of the granularity. With 0x10000, a target at 0x12345678 gives
  // a start of 0x12340000, so the first tries are 0x12330000 below and 0x12350000 above.
  const uint64_t start = where / granularity * granularity;
  // Free regions below the target, nearest first, then above it.
  for (uint64_t at = start - granularity; at >= lowest && at < start;) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof(info)) == 0) break;
    if (info.State == MEM_FREE) {
      if (void* page = VirtualAlloc(reinterpret_cast<void*>(at), kPageSize, kind, PAGE_EXECUTE_READWRITE)) {
        return static_cast<uint8_t*>(page);
      }
    }
    // For an occupied region the search skips the whole allocation: a base of 0x12300000 leads on
    // to 0x122F0000. A free region has no allocation base, so there it moves down a single step.
    const uint64_t base = reinterpret_cast<uint64_t>(info.AllocationBase);
    if (info.State == MEM_FREE || base == 0 || base < granularity) {
      at -= granularity;
    } else {
      at = base / granularity * granularity - granularity;
    }
  }
  for (uint64_t at = start + granularity; at <= highest;) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof(info)) == 0) break;
    if (info.State == MEM_FREE) {
      if (void* page = VirtualAlloc(reinterpret_cast<void*>(at), kPageSize, kind, PAGE_EXECUTE_READWRITE)) {
        return static_cast<uint8_t*>(page);
      }
    }
    const uint64_t end = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    // Continues at the region's end rounded up to the granularity: 0x12361000 becomes 0x12370000.
    at = (end + granularity - 1) / granularity * granularity;
    if (info.State == MEM_FREE && at <= reinterpret_cast<uint64_t>(info.BaseAddress)) at += granularity;
  }
  return nullptr;
#else
  (void)target;
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, kPageSize, kind, PAGE_EXECUTE_READWRITE));
#endif
}

// A free 32-byte (64-bit code: 64-byte) slot of executable memory for a
// trampoline of `target`.
uint8_t* TakeSlot(const uint8_t* target) {
  for (size_t p = 0; p < g_engine.page_count; ++p) {
    TrampolinePage& page = g_engine.pages[p];
    // A page with free slots may still be too far from this target.
    if (page.free_slots == 0 || !PageServes(page.base, target)) continue;
    for (size_t s = 0; s < kSlotsPerPage; ++s) {
      if (!page.used[s]) {
        page.used[s] = true;
        --page.free_slots;
        return page.base + s * kSlotSize;
      }
    }
  }
  // Room in the table is made before the page is allocated, so a page once obtained can always be
  // recorded.
  if (!Reserve(g_engine.pages, g_engine.page_capacity, g_engine.page_count + 1)) return nullptr;
  uint8_t* base = AllocatePage(target);
  if (base == nullptr) return nullptr;
  TrampolinePage& page = g_engine.pages[g_engine.page_count++];
  std::memset(&page, 0, sizeof(page));
  page.base = base;
  page.free_slots = kSlotsPerPage - 1;
  page.used[0] = true;
  return base;
}

// Finds the page by address and the slot by division: with 64-byte slots, an offset of 128 is slot
// 2. The page itself stays allocated, and later hooks can use its slots.
void ReturnSlot(uint8_t* slot) {
  for (size_t p = 0; p < g_engine.page_count; ++p) {
    TrampolinePage& page = g_engine.pages[p];
    if (slot >= page.base && slot < page.base + kPageSize) {
      page.used[(slot - page.base) / kSlotSize] = false;
      ++page.free_slots;
      return;
    }
  }
}

// The process's other threads, suspended while hooks are written.
struct SuspendedThreads {
  HANDLE* handles = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

// Collects handles of the threads it managed to suspend; the caller must pass them to
// ResumeThreads. A thread that cannot be opened or suspended is left out of the list.
void SuspendOtherThreads(SuspendedThreads& threads) {
  const DWORD process = GetCurrentProcessId();
  const DWORD self = GetCurrentThreadId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // The snapshot lists the threads of the whole system, so other processes are filtered out. The
    // calling thread must be skipped too, or it would stop itself here.
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
    HANDLE thread =
        OpenThread(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE,
                   entry.th32ThreadID);
    if (thread == nullptr) continue;
    // Room for the handle is made before the thread is suspended; the other way round, a failed
    // allocation would leave a stopped thread that nobody resumes.
    if (!Reserve(threads.handles, threads.capacity, threads.count + 1) || SuspendThread(thread) == (DWORD)-1) {
      CloseHandle(thread);
      continue;
    }
    threads.handles[threads.count++] = thread;
  }
  CloseHandle(snapshot);
}

void ResumeThreads(SuspendedThreads& threads) {
  for (size_t i = 0; i < threads.count; ++i) {
    ResumeThread(threads.handles[i]);
    CloseHandle(threads.handles[i]);
  }
  if (threads.handles != nullptr) HeapFree(g_engine.heap, 0, threads.handles);
  // Resetting the struct clears the freed pointer and the count, so a second call would do
  // nothing.
  threads = SuspendedThreads();
}

// A thread stopped inside the bytes about to be replaced goes on in the
// trampoline instead.
void MoveOutOfPatch(HANDLE thread, const HookEntry& hook) {
  CONTEXT context;
  std::memset(&context, 0, sizeof(context));
  // The control part of the context is enough, as it contains the instruction pointer.
  context.ContextFlags = CONTEXT_CONTROL;
  if (!GetThreadContext(thread, &context)) return;
#if defined(__x86_64__) || defined(_M_X64)
  auto& ip = context.Rip;
#else
  auto& ip = context.Eip;
#endif
  // The layout's instruction offsets map a position in the target to the matching instruction in
  // the trampoline. An unchanged result means the thread was elsewhere, and its context is left
  // alone.
  const uint64_t moved = x86::MoveInstructionPointer(ip, reinterpret_cast<uint64_t>(hook.target),
                                                     reinterpret_cast<uint64_t>(hook.trampoline), hook.layout);
  if (moved != ip) {
    ip = static_cast<std::remove_reference_t<decltype(ip)>>(moved);
    SetThreadContext(thread, &context);
  }
}

// Expects the other threads to have been suspended and moved out of the patch. If the protection
// cannot be changed, nothing is written and the hook stays pending.
HookStatus WritePatch(HookEntry& hook) {
  // The patch can begin above the target, in the bytes before it, so its own address is used and
  // not hook.target.
  auto at = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(hook.patch.address));
  DWORD old_protection;
  if (!VirtualProtect(at, hook.patch.size, PAGE_EXECUTE_READWRITE, &old_protection)) {
    return HookStatus::kMemoryProtect;
  }
  std::memcpy(at, hook.patch.bytes.data(), hook.patch.size);
  VirtualProtect(at, hook.patch.size, old_protection, &old_protection);
  // Makes the processor fetch the new bytes, not stale ones from its instruction cache.
  FlushInstructionCache(GetCurrentProcess(), at, hook.patch.size);
  hook.enabled = true;
  return HookStatus::kOk;
}

}  // namespace

HookStatus InitializeHooks() {
  EngineLock lock;
  if (g_engine.heap != nullptr) return HookStatus::kAlreadyInitialized;
  g_engine.heap = HeapCreate(0, 0, 0);
  return g_engine.heap != nullptr ? HookStatus::kOk : HookStatus::kMemoryAlloc;
}

// On success *original receives the trampoline, through which the replacement can call the
// unhooked function. The target runs unchanged until EnableAllHooks. `original` must not be null,
// as it is written without a test. Failures after TakeSlot give the slot back.
HookStatus CreateHook(void* target, void* replacement, void** original) {
  EngineLock lock;
  if (g_engine.heap == nullptr) return HookStatus::kNotInitialized;
  if (!IsExecutable(target) || !IsExecutable(replacement)) return HookStatus::kNotExecutable;
  auto* code = static_cast<uint8_t*>(target);
  for (size_t i = 0; i < g_engine.hook_count; ++i) {
    // A target has at most one hook.
    if (g_engine.hooks[i].target == code) return HookStatus::kAlreadyCreated;
  }
  // Reserved this early so that adding the finished entry at the end cannot fail.
  if (!Reserve(g_engine.hooks, g_engine.hook_capacity, g_engine.hook_count + 1)) return HookStatus::kMemoryAlloc;
  uint8_t* slot = TakeSlot(code);
  if (slot == nullptr) return HookStatus::kMemoryAlloc;

  x86::CodeWindow window;
  window.code = code;
  window.address = reinterpret_cast<uintptr_t>(code);
  window.after = ReadableBytes(code, kReadWindow);
  // The bytes before the target count only if all kJumpSize of them are readable; otherwise the
  // builder is told there are none.
  window.before = ReadableBytes(code - x86::kJumpSize, x86::kJumpSize) == x86::kJumpSize ? x86::kJumpSize : 0;
  window.before_executable = window.before != 0 && IsExecutable(code - x86::kJumpSize);
  HookEntry hook{};
  hook.layout = x86::BuildTrampoline(window, reinterpret_cast<uintptr_t>(slot), kMode);
  if (hook.layout.status != HookStatus::kOk) {
    ReturnSlot(slot);
    return hook.layout.status;
  }
  std::memcpy(slot, hook.layout.code.data(), hook.layout.size);
  uint64_t jump_to = reinterpret_cast<uintptr_t>(replacement);
  if (kRelay) {
    const auto relay = x86::AbsoluteJump(jump_to);
    std::memcpy(slot + x86::kTrampolineMaxSize, relay.data(), relay.size());
    // From here on the patch aims at the relay, which lies in the same slot behind the trampoline
    // and so within reach of the short jump.
    jump_to = reinterpret_cast<uintptr_t>(slot + x86::kTrampolineMaxSize);
  }
  if (!x86::BuildPatch(window.address, hook.layout.patch_above, jump_to, &hook.patch)) {
    ReturnSlot(slot);
    return HookStatus::kUnsupportedFunction;
  }
  // The patch may start before the target or extend past the bytes checked so far, so its whole
  // range is tested before it is copied to saved.
  if (ReadableBytes(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(hook.patch.address)), hook.patch.size) !=
      hook.patch.size) {
    ReturnSlot(slot);
    return HookStatus::kUnsupportedFunction;
  }
  std::memcpy(hook.saved, reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(hook.patch.address)), hook.patch.size);
  FlushInstructionCache(GetCurrentProcess(), slot, kSlotSize);
  hook.target = code;
  hook.trampoline = slot;
  hook.enabled = false;
  g_engine.hooks[g_engine.hook_count++] = hook;
  *original = slot;
  return HookStatus::kOk;
}

HookStatus EnableAllHooks() {
  EngineLock lock;
  if (g_engine.heap == nullptr) return HookStatus::kNotInitialized;
  bool pending = false;
  for (size_t i = 0; i < g_engine.hook_count; ++i) pending |= !g_engine.hooks[i].enabled;
  // With nothing to enable, the threads are not disturbed.
  if (!pending) return HookStatus::kOk;

  SuspendedThreads threads;
  SuspendOtherThreads(threads);
  HookStatus status = HookStatus::kOk;
  // The first failure ends the loop. Hooks written before it stay enabled, and a later call tries
  // the remaining ones again.
  for (size_t i = 0; i < g_engine.hook_count && status == HookStatus::kOk; ++i) {
    HookEntry& hook = g_engine.hooks[i];
    if (hook.enabled) continue;
    // Threads must be moved before the bytes change: one resumed in the middle of the new jump
    // would execute half an instruction.
    for (size_t t = 0; t < threads.count; ++t) MoveOutOfPatch(threads.handles[t], hook);
    status = WritePatch(hook);
  }
  // Reached after a failure too, so no thread stays suspended.
  ResumeThreads(threads);
  return status;
}
