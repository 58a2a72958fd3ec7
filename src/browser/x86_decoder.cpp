// Instruction lengths of 32-bit and 64-bit x86 code: legacy and REX
// prefixes, the one-, two- and three-byte opcode maps, ModRM with SIB and
// displacements, immediates and relative branches. VEX/EVEX-encoded and
// 3DNow! instructions are not decoded: a function starting with one cannot
// be hooked, which is the safe answer.
#include <cstring>

#include "browser/x86_code.h"

namespace x86 {
namespace {

// An x86 instruction longer than 15 bytes faults on the processor, so decoding gives up there even
// when more bytes are readable.
constexpr size_t kMaxLength = 15;

// What follows the opcode, ModRM and displacement. Several sizes depend on prefixes or the ModRM
// byte, so the tables name a kind and Decode turns it into a byte count.
enum class Imm : uint8_t {
  kNone,
  kImm8,
  kImm16,
  kImmZ,    // 16 bits with the operand-size prefix, 32 otherwise
  kImmV,    // like kImmZ, 64 bits with REX.W (mov reg, imm)
  kEnter,   // imm16 + imm8
  kMoffs,   // an address-sized offset
  kFarPtr,  // ptr16:16 or ptr16:32
  kGroup3,  // F6/F7: an immediate only for test (reg 0 and 1)
  kRel8,    // short branch
  kRelZ,    // near branch
};

// One opcode table entry. The defaults describe a valid instruction that is just its opcode, which
// is why Plain() can return an empty initializer.
struct OpInfo {
  bool valid = true;
  bool modrm = false;
  Imm imm = Imm::kNone;
  Flow flow = Flow::kPlain;
};

OpInfo Plain() { return {}; }
OpInfo Invalid() { return {false, false, Imm::kNone, Flow::kPlain}; }
OpInfo WithModRm(Imm imm = Imm::kNone) { return {true, true, imm, Flow::kPlain}; }
OpInfo WithImm(Imm imm) { return {true, false, imm, Flow::kPlain}; }
OpInfo Branch(Imm imm, Flow flow) { return {true, false, imm, flow}; }

// Classifies an opcode of the one-byte map. Decode has already consumed the prefixes and the 0F
// escape; x64 matters where 64-bit mode drops or reuses an encoding.
OpInfo OneByte(uint8_t op, bool x64) {
  if (op < 0x40) {
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3: return WithModRm();
      case 4: return WithImm(Imm::kImm8);
      case 5: return WithImm(Imm::kImmZ);
      default:  // push/pop segment, daa/das/aaa/aas (the rest are prefixes or 0F)
        // A segment prefix placed after a REX prefix also lands here in 64-bit code, because
        // Decode takes the byte after the last REX as the opcode. It is rejected.
        return x64 ? Invalid() : Plain();
    }
  }
  if (op < 0x60) return Plain();  // inc/dec (32-bit only; REX is taken before), push, pop
  if (op >= 0x70 && op <= 0x7F) return Branch(Imm::kRel8, Flow::kBranch);
  if (op >= 0x84 && op <= 0x8F) return WithModRm();
  // 9A is a far call to an absolute address. It stays kPlain because it holds no relative distance
  // that would need adjusting after a move.
  if (op >= 0x90 && op <= 0x9F) return op == 0x9A ? (x64 ? Invalid() : WithImm(Imm::kFarPtr)) : Plain();
  if (op >= 0xA0 && op <= 0xA3) return WithImm(Imm::kMoffs);
  if ((op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF)) return Plain();  // string operations
  if (op >= 0xB0 && op <= 0xB7) return WithImm(Imm::kImm8);
  if (op >= 0xB8 && op <= 0xBF) return WithImm(Imm::kImmV);
  if (op >= 0xD8 && op <= 0xDF) return WithModRm();  // x87
  switch (op) {
    case 0x60:
    case 0x61: return x64 ? Invalid() : Plain();
    case 0x62: return x64 ? Invalid() : WithModRm();  // bound (EVEX in 64-bit code)
    // arpl in 32-bit code and movsxd in 64-bit code; the length is found the same way for both.
    case 0x63: return WithModRm();
    case 0x68: return WithImm(Imm::kImmZ);
    case 0x69: return WithModRm(Imm::kImmZ);
    case 0x6A: return WithImm(Imm::kImm8);
    case 0x6B: return WithModRm(Imm::kImm8);
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F: return Plain();
    case 0x80:
    case 0x83: return WithModRm(Imm::kImm8);
    case 0x82: return x64 ? Invalid() : WithModRm(Imm::kImm8);
    case 0x81: return WithModRm(Imm::kImmZ);
    case 0xA8: return WithImm(Imm::kImm8);
    case 0xA9: return WithImm(Imm::kImmZ);
    case 0xC0:
    case 0xC1: return WithModRm(Imm::kImm8);
    case 0xC2: return {true, false, Imm::kImm16, Flow::kReturn};
    case 0xC3: return {true, false, Imm::kNone, Flow::kReturn};
    case 0xC4:
    case 0xC5: return x64 ? Invalid() : WithModRm();  // les/lds (VEX checked by the caller)
    case 0xC6: return WithModRm(Imm::kImm8);
    case 0xC7: return WithModRm(Imm::kImmZ);
    case 0xC8: return WithImm(Imm::kEnter);
    case 0xC9: return Plain();
    case 0xCA: return {true, false, Imm::kImm16, Flow::kReturn};
    case 0xCB: return {true, false, Imm::kNone, Flow::kReturn};
    case 0xCC: return Plain();
    case 0xCD: return WithImm(Imm::kImm8);
    case 0xCE: return x64 ? Invalid() : Plain();
    case 0xCF: return {true, false, Imm::kNone, Flow::kReturn};  // iret
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: return WithModRm();
    case 0xD4:
    case 0xD5: return x64 ? Invalid() : WithImm(Imm::kImm8);
    case 0xD6: return x64 ? Invalid() : Plain();
    case 0xD7: return Plain();
    case 0xE0:
    case 0xE1:
    case 0xE2:
    case 0xE3: return Branch(Imm::kRel8, Flow::kCounterJump);
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7: return WithImm(Imm::kImm8);
    case 0xE8: return Branch(Imm::kRelZ, Flow::kCall);
    case 0xE9: return Branch(Imm::kRelZ, Flow::kJump);
    // The target is absolute, so the bytes work from any address, but execution does not continue
    // after them.
    case 0xEA: return x64 ? Invalid() : Branch(Imm::kFarPtr, Flow::kJumpAway);
    case 0xEB: return Branch(Imm::kRel8, Flow::kJump);
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF: return Plain();
    case 0xF1:
    case 0xF4:
    case 0xF5: return Plain();
    case 0xF6:
    case 0xF7: return WithModRm(Imm::kGroup3);
    case 0xF8:
    case 0xF9:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFD: return Plain();
    case 0xFE:
    // The FF group also holds indirect jumps, which the table cannot tell apart; Decode changes
    // their flow once it has read the ModRM byte.
    case 0xFF: return WithModRm();
    default: return Invalid();
  }
}

// Classifies the byte after 0F. It needs no mode flag because the entries are treated alike in
// both modes. 38 and 3A do not get here: Decode handles those escapes itself.
OpInfo TwoByte(uint8_t op) {
  if (op >= 0x80 && op <= 0x8F) return Branch(Imm::kRelZ, Flow::kBranch);
  if (op >= 0xC8 && op <= 0xCF) return Plain();  // bswap
  if (op >= 0x10 && op <= 0x1F) return WithModRm();
  if (op >= 0x40 && op <= 0x6F) return WithModRm();
  if (op >= 0x90 && op <= 0x9F) return WithModRm();  // setcc
  if (op >= 0xD0) return WithModRm();
  switch (op) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x0D: return WithModRm();
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0B:
    case 0x0E: return Plain();
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23: return WithModRm();
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x2B:
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x2F: return WithModRm();
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x34:
    case 0x35:
    case 0x37: return Plain();
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73: return WithModRm(Imm::kImm8);
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x78:
    case 0x79: return WithModRm();
    case 0x77: return Plain();
    case 0x7C:
    case 0x7D:
    case 0x7E:
    case 0x7F: return WithModRm();
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA8:
    case 0xA9:
    case 0xAA: return Plain();
    case 0xA3:
    case 0xA5:
    case 0xAB:
    case 0xAD:
    case 0xAE:
    case 0xAF: return WithModRm();
    case 0xA4:
    case 0xAC: return WithModRm(Imm::kImm8);
    case 0xB0:
    case 0xB1:
    case 0xB2:
    case 0xB3:
    case 0xB4:
    case 0xB5:
    case 0xB6:
    case 0xB7: return WithModRm();
    case 0xB8:
    case 0xB9:
    case 0xBB:
    case 0xBC:
    case 0xBD:
    case 0xBE:
    case 0xBF: return WithModRm();
    case 0xBA: return WithModRm(Imm::kImm8);
    case 0xC0:
    case 0xC1:
    case 0xC3:
    case 0xC7: return WithModRm();
    case 0xC2:
    case 0xC4:
    case 0xC5:
    case 0xC6: return WithModRm(Imm::kImm8);
    default: return Invalid();
  }
}

}  // namespace

// pos moves past one part of the instruction after another and ends up as the length. Each failure
// returns a default Instruction, whose length of 0 tells the caller to stop.
Instruction Decode(const uint8_t* code, size_t available, Mode mode) {
  const bool x64 = mode == Mode::k64;
  // No byte at or beyond this limit is read, so a function near the end of readable memory can be
  // decoded.
  const size_t limit = available < kMaxLength ? available : kMaxLength;
  Instruction out;
  size_t pos = 0;
  bool operand16 = false;
  bool address_small = false;  // 16-bit addressing in 32-bit code, 32-bit in 64-bit code
  bool rex_w = false;

  // Legacy prefixes, then (64-bit) a REX prefix right before the opcode.
  for (;; ++pos) {
    // Also ends a run of prefixes that has no opcode within the limit.
    if (pos >= limit) return {};
    const uint8_t b = code[pos];
    if (b == 0x66) {
      operand16 = true;
    } else if (b == 0x67) {
      address_small = true;
    } else if (b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 ||
               b == 0x65) {
    } else if (x64 && (b & 0xF0) == 0x40) {
      rex_w = (b & 0x08) != 0;
      if (pos + 1 >= limit) return {};
      const uint8_t next = code[pos + 1];
      // The loop then handles the next REX and overwrites rex_w: 48 40 B8 has REX.W cleared again
      // and takes a 4-byte immediate.
      if ((next & 0xF0) == 0x40) continue;  // only the last REX counts
      ++pos;
      break;
    } else {
      break;
    }
  }
  if (pos >= limit) return {};

  OpInfo info;
  uint8_t op = code[pos++];
  uint8_t condition = 0;
  if (op == 0x0F) {
    if (pos >= limit) return {};
    const uint8_t op2 = code[pos++];
    if (op2 == 0x38 || op2 == 0x3A) {
      if (pos >= limit) return {};
      // The third byte's value is not needed: the whole 0F 38 map is taken as ModRM without an
      // immediate, and 0F 3A as ModRM with an imm8.
      ++pos;  // the third opcode byte
      info = WithModRm(op2 == 0x3A ? Imm::kImm8 : Imm::kNone);
    } else {
      info = TwoByte(op2);
      // Both jcc forms keep the condition in the low four bits, so 74 and 0F 84 both give 4. For
      // other opcodes the value is meaningless and is dropped at the end.
      condition = op2 & 0x0F;
    }
  } else {
    info = OneByte(op, x64);
    condition = op & 0x0F;
    if (!x64 && (op == 0xC4 || op == 0xC5 || op == 0x62)) {
      // In 32-bit code these are VEX/EVEX when a register form would follow.
      if (pos >= limit || (code[pos] & 0xC0) == 0xC0) return {};
    }
  }
  if (!info.valid) return {};

  const bool one_byte_map = op != 0x0F;
  uint8_t modrm_reg = 0;
  if (info.modrm) {
    if (pos >= limit) return {};
    const uint8_t modrm = code[pos++];
    const uint8_t mod = modrm >> 6;
    const uint8_t rm = modrm & 7;
    modrm_reg = (modrm >> 3) & 7;
    if (one_byte_map && op == 0xC7 && modrm == 0xF8) return {};  // xbegin
    // Reg 4 and 5 are the near and far indirect jumps. FF 25 has reg 4 and becomes kJumpAway,
    // while FF 15, an indirect call with reg 2, stays kPlain since execution comes back after it.
    if (one_byte_map && op == 0xFF && (modrm_reg == 4 || modrm_reg == 5)) info.flow = Flow::kJumpAway;
    if (mod != 3) {
      if (!x64 && address_small) {
        // 16-bit addressing: no SIB; [disp16] or disp8/disp16.
        if (mod == 0 && rm == 6)
          pos += 2;
        else if (mod == 1)
          pos += 1;
        else if (mod == 2)
          pos += 2;
      } else {
        // rm 4 announces a SIB byte, whose low three bits replace rm as the base. 8B 44 24 08 is
        // opcode, ModRM, SIB and, for mod 1, a disp8: 4 bytes.
        uint8_t base = rm;
        if (rm == 4) {
          if (pos >= limit) return {};
          base = code[pos++] & 7;
        }
        if (mod == 0 && rm == 5) {
          // Recorded so the displacement can be found again when the instruction moves. In 48 8B
          // 05 disp32 it starts at offset 3 and the length is 7. The same encoding in 32-bit code
          // is an absolute address and leaves 0.
          if (x64) out.rip_disp_at = pos;
          pos += 4;
        } else if (mod == 0 && rm == 4 && base == 5) {
          // SIB base 5 with mod 0 means a disp32 without a base register. It is not RIP-relative,
          // even in 64-bit code, so rip_disp_at stays 0.
          pos += 4;
        } else if (mod == 1) {
          pos += 1;
        } else if (mod == 2) {
          pos += 4;
        }
      }
    }
  }

  const size_t z = operand16 ? 2 : 4;
  switch (info.imm) {
    case Imm::kNone: break;
    case Imm::kImm8: pos += 1; break;
    case Imm::kImm16: pos += 2; break;
    case Imm::kImmZ: pos += z; break;
    // REX.W is tested first because it wins over the 66 prefix: 48 B8 takes 8 more bytes, 10 in
    // all, while 66 B8 takes 2, 4 in all.
    case Imm::kImmV: pos += rex_w ? 8 : z; break;
    case Imm::kEnter: pos += 3; break;
    // The size follows the address-size prefix, not the operand size: A1 is 9 bytes long in 64-bit
    // code, and 6 with a 67 prefix.
    case Imm::kMoffs: pos += x64 ? (address_small ? 4 : 8) : (address_small ? 2 : 4); break;
    case Imm::kFarPtr: pos += operand16 ? 4 : 6; break;
    case Imm::kGroup3:
      // F7 C1 is a test (reg 0) and has an imm32, 6 bytes in all; F7 D8 is a neg (reg 3) and ends
      // after 2.
      if (modrm_reg < 2) pos += op == 0xF6 ? 1 : z;
      break;
    case Imm::kRel8:
      if (operand16) return {};  // would cut the instruction pointer to 16 bits
      if (pos + 1 > limit) return {};
      // The cast keeps backward branches negative: EB FE gives -2, which counted from the end of
      // the 2-byte jump leads back to its start.
      out.relative = static_cast<int8_t>(code[pos]);
      pos += 1;
      break;
    case Imm::kRelZ: {
      // A 16-bit near branch would cut the instruction pointer: not relocated.
      if (operand16) return {};
      if (pos + 4 > limit) return {};
      int32_t rel;
      // The distance may lie at an unaligned address, so it is copied rather than read through an
      // int32_t pointer.
      std::memcpy(&rel, code + pos, 4);
      out.relative = rel;
      pos += 4;
      break;
    }
  }
  // Displacements and most immediates are skipped without being read, so pos may have run past the
  // limit by now. With 3 bytes available, B8 and its imm32 reach 5 and are rejected here.
  if (pos > limit) return {};
  out.length = pos;
  out.flow = info.flow;
  out.condition = out.flow == Flow::kBranch ? condition : 0;
  return out;
}

}  // namespace x86
