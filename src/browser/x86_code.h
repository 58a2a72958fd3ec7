// Machine-code work of the inline hook, as pure functions over bytes and
// addresses: the instruction-length decoder for 32-bit and 64-bit x86, the
// trampoline builder that relocates a function's first instructions, the
// jump bytes written over a hooked function, and the move of a suspended
// thread's instruction pointer into the trampoline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "browser/hook_status.h"

namespace x86 {

enum class Mode { k32, k64 };

// How an instruction takes part in the control flow.
enum class Flow {
  kPlain,        // falls through (RIP-relative operands included)
  kReturn,       // ret, ret imm16, retf
  kJump,         // jmp rel8 / rel32
  kJumpAway,     // jmp r/m, jmp far: unconditional, copied as it stands
  kCall,         // call rel32
  kBranch,       // jcc rel8 / rel32
  kCounterJump,  // loop, loope, loopne, jecxz: no wide form exists
};

struct Instruction {
  size_t length = 0;  // 0: not decodable
  Flow flow = Flow::kPlain;
  int64_t relative = 0;    // the branch distance from the instruction's end
  uint8_t condition = 0;   // the condition of a conditional branch (0-15)
  size_t rip_disp_at = 0;  // offset of a RIP-relative disp32; 0 when none
};

// Decodes the instruction at `code`, of which `available` bytes may be read.
// Instructions that cannot be moved faithfully decode as not decodable:
// xbegin (its abort address is relative) and branches with an operand-size
// prefix (they cut the instruction pointer to 16 bits).
Instruction Decode(const uint8_t* code, size_t available, Mode mode);

// The bytes around a hooked function: `code` points at its first byte;
// `before` bytes before it and `after` bytes from it on may be read.
struct CodeWindow {
  const uint8_t* code = nullptr;
  uint64_t address = 0;
  size_t before = 0;
  size_t after = 0;
  bool before_executable = false;  // the bytes before lie in executable memory
};

constexpr size_t kJumpSize = 5;          // E9 rel32
constexpr size_t kHotPatchJumpSize = 2;  // EB F9
constexpr size_t kTrampolineMaxSize = 32;
constexpr size_t kMaxInstructions = 8;
// A 64-bit absolute jump through the following quadword: FF 25 00000000 imm64.
constexpr size_t kAbsoluteJumpSize = 14;

struct Trampoline {
  HookStatus status = HookStatus::kUnsupportedFunction;
  std::array<uint8_t, kTrampolineMaxSize> code{};
  size_t size = 0;
  // Short function with filler before it: the jump goes into the 5 bytes
  // before the function and a short jump at its start reaches it.
  bool patch_above = false;
  size_t instruction_count = 0;
  // Per copied instruction: its offset in the function and in the trampoline.
  std::array<uint8_t, kMaxInstructions> old_offsets{};
  std::array<uint8_t, kMaxInstructions> new_offsets{};
};

// Copies the function's first instructions to `trampoline_address` so that
// running them there and jumping back does what the function would have done.
Trampoline BuildTrampoline(const CodeWindow& window, uint64_t trampoline_address, Mode mode);

// The bytes written over a function to send its callers to `destination`.
struct Patch {
  uint64_t address = 0;  // where the bytes go
  std::array<uint8_t, kJumpSize + kHotPatchJumpSize> bytes{};
  size_t size = 0;
};
// False when `destination` is out of reach of a 32-bit distance.
bool BuildPatch(uint64_t function_address, bool patch_above, uint64_t destination, Patch* patch);

// FF 25 00000000 and the 64-bit destination.
std::array<uint8_t, kAbsoluteJumpSize> AbsoluteJump(uint64_t destination);

// Where a thread stopped at `ip` goes on once the function is patched: the
// matching place in the trampoline when `ip` is at a copied instruction, or
// `ip` unchanged.
uint64_t MoveInstructionPointer(uint64_t ip, uint64_t function_address, uint64_t trampoline_address,
                                const Trampoline& trampoline);

// True when `destination - (address + length)` fits in 32 signed bits.
bool Rel32Reaches(uint64_t address, size_t length, uint64_t destination);

}  // namespace x86
