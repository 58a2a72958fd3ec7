// The trampoline: a function's first instructions copied to another place,
// with relative branches and RIP-relative operands re-aimed, followed by a
// jump back to the first byte not copied.
#include <cstring>

#include "browser/x86_code.h"

namespace x86 {
namespace {

bool IsFiller(const uint8_t* bytes, size_t count) {
  if (count == 0) return true;
  const uint8_t f = bytes[0];
  if (f != 0x00 && f != 0x90 && f != 0xCC) return false;
  for (size_t i = 1; i < count; ++i) {
    if (bytes[i] != f) return false;
  }
  return true;
}

void PutInt32(uint8_t* at, int32_t value) { std::memcpy(at, &value, 4); }

// A branch whose destination lies in the bytes being copied: its distance
// is set once every copied instruction has its place.
struct InnerBranch {
  size_t rel_at;      // offset of its rel32 in the trampoline
  size_t end;         // offset of its end in the trampoline
  size_t old_target;  // destination as an offset in the function
};

}  // namespace

bool Rel32Reaches(uint64_t address, size_t length, uint64_t destination) {
  const int64_t distance = static_cast<int64_t>(destination - (address + length));
  return distance >= INT32_MIN && distance <= INT32_MAX;
}

Trampoline BuildTrampoline(const CodeWindow& window, uint64_t trampoline_address, Mode mode) {
  Trampoline t;
  t.status = HookStatus::kUnsupportedFunction;
  const uint8_t* code = window.code;
  size_t old_pos = 0;
  size_t new_pos = 0;
  size_t must_copy = kJumpSize;  // also past every in-function branch destination
  bool flow_ended = false;       // a return or an unconditional jump was copied last
  InnerBranch inner[kMaxInstructions];
  size_t inner_count = 0;

  while (old_pos < must_copy) {
    if (t.instruction_count == kMaxInstructions || old_pos >= window.after) return t;
    const Instruction ins = Decode(code + old_pos, window.after - old_pos, mode);
    if (ins.length == 0 || ins.flow == Flow::kCounterJump) return t;
    const uint64_t old_address = window.address + old_pos;
    const uint64_t new_address = trampoline_address + new_pos;
    uint8_t emitted[16];
    size_t emitted_size = 0;
    flow_ended = false;

    if (ins.flow == Flow::kJump || ins.flow == Flow::kCall || ins.flow == Flow::kBranch) {
      const uint64_t destination = old_address + ins.length + static_cast<uint64_t>(ins.relative);
      // A call pushes its own end: run from the trampoline, code that reads
      // that address (call $+5; pop) would work from the wrong place, and a
      // call into the patched bytes would land inside the jump written there.
      if (ins.flow == Flow::kCall &&
          (ins.relative == 0 || (destination >= window.address && destination < window.address + kJumpSize))) {
        return t;
      }
      // Widened forms: E9/E8 rel32, 0F 8x rel32.
      if (ins.flow == Flow::kBranch) {
        emitted[0] = 0x0F;
        emitted[1] = static_cast<uint8_t>(0x80 | ins.condition);
        emitted_size = 6;
      } else {
        emitted[0] = ins.flow == Flow::kCall ? 0xE8 : 0xE9;
        emitted_size = 5;
      }
      const bool inside =
          ins.flow != Flow::kCall && destination >= window.address && destination < window.address + kJumpSize;
      if (inside) {
        const size_t target_offset = static_cast<size_t>(destination - window.address);
        inner[inner_count++] = {new_pos + emitted_size - 4, new_pos + emitted_size, target_offset};
        if (target_offset + 1 > must_copy) must_copy = target_offset + 1;
        PutInt32(emitted + emitted_size - 4, 0);
      } else {
        if (!Rel32Reaches(new_address, emitted_size, destination)) return t;
        PutInt32(emitted + emitted_size - 4, static_cast<int32_t>(destination - (new_address + emitted_size)));
      }
      flow_ended = ins.flow == Flow::kJump;
    } else {
      std::memcpy(emitted, code + old_pos, ins.length);
      emitted_size = ins.length;
      if (ins.rip_disp_at != 0) {
        int32_t disp;
        std::memcpy(&disp, code + old_pos + ins.rip_disp_at, 4);
        const uint64_t operand = old_address + ins.length + static_cast<uint64_t>(static_cast<int64_t>(disp));
        if (!Rel32Reaches(new_address, ins.length, operand)) return t;
        PutInt32(emitted + ins.rip_disp_at, static_cast<int32_t>(operand - (new_address + ins.length)));
      }
      flow_ended = ins.flow == Flow::kReturn || ins.flow == Flow::kJumpAway;
    }

    if (new_pos + emitted_size > kTrampolineMaxSize) return t;
    t.old_offsets[t.instruction_count] = static_cast<uint8_t>(old_pos);
    t.new_offsets[t.instruction_count] = static_cast<uint8_t>(new_pos);
    ++t.instruction_count;
    std::memcpy(t.code.data() + new_pos, emitted, emitted_size);
    new_pos += emitted_size;
    old_pos += ins.length;
    // After a return or an unconditional jump nothing further runs, unless a
    // copied branch leads there.
    if (flow_ended) {
      bool needed_later = false;
      for (size_t i = 0; i < inner_count; ++i) needed_later |= inner[i].old_target >= old_pos;
      if (!needed_later) break;
    }
  }

  const size_t copied = old_pos;
  if (!flow_ended) {
    // Jump back to the first byte not copied.
    if (new_pos + kJumpSize > kTrampolineMaxSize) return t;
    const uint64_t back = window.address + copied;
    const uint64_t new_address = trampoline_address + new_pos;
    if (!Rel32Reaches(new_address, kJumpSize, back)) return t;
    t.code[new_pos] = 0xE9;
    PutInt32(t.code.data() + new_pos + 1, static_cast<int32_t>(back - (new_address + kJumpSize)));
    new_pos += kJumpSize;
  }

  // Branches to copied instructions go to their copies.
  for (size_t i = 0; i < inner_count; ++i) {
    size_t new_target = SIZE_MAX;
    for (size_t k = 0; k < t.instruction_count; ++k) {
      if (t.old_offsets[k] == inner[i].old_target) new_target = t.new_offsets[k];
    }
    if (new_target == SIZE_MAX) return t;  // into the middle of an instruction
    PutInt32(t.code.data() + inner[i].rel_at,
             static_cast<int32_t>(static_cast<int64_t>(new_target) - static_cast<int64_t>(inner[i].end)));
  }

  if (copied < kJumpSize) {
    // Shorter than the jump: the bytes after it must be filler, or the jump
    // goes into filler before it (hot-patch form).
    if (window.after >= kJumpSize && IsFiller(code + copied, kJumpSize - copied)) {
      t.patch_above = false;
    } else if (copied >= kHotPatchJumpSize && window.before >= kJumpSize && window.before_executable &&
               IsFiller(code - kJumpSize, kJumpSize)) {
      t.patch_above = true;
    } else {
      return t;
    }
  }

  t.size = new_pos;
  t.status = HookStatus::kOk;
  return t;
}

bool BuildPatch(uint64_t function_address, bool patch_above, uint64_t destination, Patch* patch) {
  const uint64_t jump_at = patch_above ? function_address - kJumpSize : function_address;
  if (!Rel32Reaches(jump_at, kJumpSize, destination)) return false;
  patch->address = jump_at;
  patch->bytes[0] = 0xE9;
  PutInt32(patch->bytes.data() + 1, static_cast<int32_t>(destination - (jump_at + kJumpSize)));
  patch->size = kJumpSize;
  if (patch_above) {
    patch->bytes[5] = 0xEB;
    patch->bytes[6] = 0xF9;  // back 7 bytes, to the jump above
    patch->size = kJumpSize + kHotPatchJumpSize;
  }
  return true;
}

std::array<uint8_t, kAbsoluteJumpSize> AbsoluteJump(uint64_t destination) {
  std::array<uint8_t, kAbsoluteJumpSize> bytes{0xFF, 0x25, 0, 0, 0, 0};
  std::memcpy(bytes.data() + 6, &destination, 8);
  return bytes;
}

uint64_t MoveInstructionPointer(uint64_t ip, uint64_t function_address, uint64_t trampoline_address,
                                const Trampoline& trampoline) {
  if (ip < function_address) return ip;
  for (size_t i = 0; i < trampoline.instruction_count; ++i) {
    if (ip - function_address == trampoline.old_offsets[i]) return trampoline_address + trampoline.new_offsets[i];
  }
  return ip;
}

}  // namespace x86
