// The inline hook's machine-code work: instruction lengths of real code
// (among them the prologues of Wine's CoGetClassObject and CLSIDFromProgID),
// trampolines with their re-aimed branches, the patch bytes, and moving a
// stopped thread into the trampoline. On x86-64 Linux hooked functions run.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "browser/x86_code.h"

#if defined(__x86_64__) && defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

using x86::Flow;
using x86::Mode;
using Bytes = std::vector<uint8_t>;

// One row of the decoder table: the bytes go into Decode in the given mode, and the remaining
// fields are what must come out. For a refused row only the length is compared, so its flow,
// relative and rip_disp_at are mere placeholders.
struct DecodeCase {
  const char* what;
  Mode mode;
  Bytes bytes;
  size_t length;  // 0: refused
  Flow flow;
  // Signed distance counted from the end of the instruction, 0 when there is none. The call FB FF
  // FF FF gives -5, and the two-byte EB FE gives -2, a jump to itself.
  int64_t relative;
  // Offset inside the instruction of a 32-bit displacement that counts from RIP. 0 can mean "none"
  // because an opcode byte always comes first.
  size_t rip_disp_at;
};

TEST(X86DecodeTest, LengthsFlowAndOperandsOfRealInstructions) {
  const Mode k32 = Mode::k32, k64 = Mode::k64;
  // The same encoding can mean different things per mode. F6 05 with four address bytes and an
  // immediate is 7 bytes long in both, but in 32-bit code the four bytes are an absolute address
  // (rip_disp_at 0), while in 64-bit code they count from RIP and start at offset 2, after the
  // opcode and ModRM byte. Likewise F7 carries an immediate as test (F7 C1, 6 bytes) but not as
  // neg (F7 D8, 2 bytes).
  const DecodeCase cases[] = {
      // Wine i386 combase: CLSIDFromProgID and CoGetClassObject.
      {"mov edi,edi", k32, {0x8B, 0xFF}, 2, Flow::kPlain, 0, 0},
      {"push ebp", k32, {0x55}, 1, Flow::kPlain, 0, 0},
      {"lea ecx,[esp+4] (SIB, disp8)", k32, {0x8D, 0x4C, 0x24, 0x04}, 4, Flow::kPlain, 0, 0},
      {"and esp,-16", k32, {0x83, 0xE4, 0xF0}, 3, Flow::kPlain, 0, 0},
      {"push [ecx-4]", k32, {0xFF, 0x71, 0xFC}, 3, Flow::kPlain, 0, 0},
      {"je rel32", k32, {0x0F, 0x84, 0x9A, 0x00, 0x00, 0x00}, 6, Flow::kBranch, 0x9A, 0},
      {"test byte [abs32],8", k32, {0xF6, 0x05, 0x60, 0xA1, 0x4E, 0x68, 0x08}, 7, Flow::kPlain, 0, 0},
      {"jne rel8", k32, {0x75, 0x23}, 2, Flow::kBranch, 0x23, 0},
      {"mov [esp],esi (SIB)", k32, {0x89, 0x34, 0x24}, 3, Flow::kPlain, 0, 0},
      {"mov [esp+4],eax", k32, {0x89, 0x44, 0x24, 0x04}, 4, Flow::kPlain, 0, 0},
      // Other forms.
      {"call rel32", k32, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, 5, Flow::kCall, -5, 0},
      {"jmp rel32", k32, {0xE9, 0x00, 0x01, 0x00, 0x00}, 5, Flow::kJump, 0x100, 0},
      {"jmp rel8 back", k32, {0xEB, 0xFE}, 2, Flow::kJump, -2, 0},
      {"ret", k32, {0xC3}, 1, Flow::kReturn, 0, 0},
      {"ret 8", k32, {0xC2, 0x08, 0x00}, 3, Flow::kReturn, 0, 0},
      {"loop", k32, {0xE2, 0xFE}, 2, Flow::kCounterJump, -2, 0},
      {"jecxz", k32, {0xE3, 0x10}, 2, Flow::kCounterJump, 0x10, 0},
      {"mov ax,imm16", k32, {0x66, 0xB8, 0x34, 0x12}, 4, Flow::kPlain, 0, 0},
      {"mov eax,imm32", k32, {0xB8, 0x78, 0x56, 0x34, 0x12}, 5, Flow::kPlain, 0, 0},
      {"nop word [eax+eax]", k32, {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}, 6, Flow::kPlain, 0, 0},
      {"nop dword [eax+0]", k32, {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00}, 7, Flow::kPlain, 0, 0},
      {"mov eax,fs:[0x18]", k32, {0x64, 0xA1, 0x18, 0x00, 0x00, 0x00}, 6, Flow::kPlain, 0, 0},
      {"16-bit addressing [bp+2]", k32, {0x67, 0x8B, 0x46, 0x02}, 4, Flow::kPlain, 0, 0},
      {"16-bit addressing [disp16]", k32, {0x67, 0x8B, 0x06, 0x34, 0x12}, 5, Flow::kPlain, 0, 0},
      {"[ebp+disp32] via SIB without base", k32, {0x8B, 0x04, 0x85, 0x00, 0x10, 0x00, 0x00}, 7, Flow::kPlain, 0, 0},
      {"enter", k32, {0xC8, 0x10, 0x00, 0x00}, 4, Flow::kPlain, 0, 0},
      {"call far ptr16:32", k32, {0x9A, 1, 2, 3, 4, 5, 6}, 7, Flow::kPlain, 0, 0},
      {"test ecx,imm32", k32, {0xF7, 0xC1, 1, 2, 3, 4}, 6, Flow::kPlain, 0, 0},
      {"neg eax (no immediate)", k32, {0xF7, 0xD8}, 2, Flow::kPlain, 0, 0},
      {"test byte [eax],imm8", k32, {0xF6, 0x00, 0x01}, 3, Flow::kPlain, 0, 0},
      {"palignr (0F 3A, imm8)", k32, {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6, Flow::kPlain, 0, 0},
      {"pshufb (0F 38)", k32, {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, Flow::kPlain, 0, 0},
      {"lock cmpxchg", k32, {0xF0, 0x0F, 0xB1, 0x0A}, 4, Flow::kPlain, 0, 0},
      {"rep movsd", k32, {0xF3, 0xA5}, 2, Flow::kPlain, 0, 0},
      {"ud2", k32, {0x0F, 0x0B}, 2, Flow::kPlain, 0, 0},
      {"imul eax,ecx,imm8", k32, {0x6B, 0xC1, 0x10}, 3, Flow::kPlain, 0, 0},
      {"jmp eax", k32, {0xFF, 0xE0}, 2, Flow::kJumpAway, 0, 0},
      {"jmp [eax]", k32, {0xFF, 0x20}, 2, Flow::kJumpAway, 0, 0},
      {"jmp [abs32]", k32, {0xFF, 0x25, 0x00, 0x10, 0x40, 0x00}, 6, Flow::kJumpAway, 0, 0},
      {"jmp far [eax]", k32, {0xFF, 0x28}, 2, Flow::kJumpAway, 0, 0},
      {"jmp far ptr16:32", k32, {0xEA, 1, 2, 3, 4, 5, 6}, 7, Flow::kJumpAway, 0, 0},
      {"call eax returns", k32, {0xFF, 0xD0}, 2, Flow::kPlain, 0, 0},
      {"push [eax] (FF /6)", k32, {0xFF, 0x30}, 2, Flow::kPlain, 0, 0},
      {"iret", k32, {0xCF}, 1, Flow::kReturn, 0, 0},
      {"mov dword [eax],imm32 (C7 /0)", k32, {0xC7, 0x00, 1, 2, 3, 4}, 6, Flow::kPlain, 0, 0},
      {"xabort imm8", k32, {0xC6, 0xF8, 0x01}, 3, Flow::kPlain, 0, 0},
      {"xbegin refused", k32, {0xC7, 0xF8, 0x10, 0x00, 0x00, 0x00}, 0, Flow::kPlain, 0, 0},
      {"16-bit short jump refused", k32, {0x66, 0xEB, 0x10}, 0, Flow::kPlain, 0, 0},
      {"16-bit short jne refused", k32, {0x66, 0x75, 0x10}, 0, Flow::kPlain, 0, 0},
      {"VEX in 32-bit code refused", k32, {0xC4, 0xE2, 0x79, 0x18, 0x00}, 0, Flow::kPlain, 0, 0},
      {"16-bit near jump refused", k32, {0x66, 0xE9, 0x10, 0x00}, 0, Flow::kPlain, 0, 0},
      {"3DNow! refused", k32, {0x0F, 0x0F, 0xC1, 0x9E}, 0, Flow::kPlain, 0, 0},
      {"cut short", k32, {0xE8, 0x00, 0x00}, 0, Flow::kPlain, 0, 0},
      {"prefixes only", k32, {0x66, 0x66}, 0, Flow::kPlain, 0, 0},
      // Wine x86-64 combase: CLSIDFromProgID and CoGetClassObject.
      {"lea rsp,[rsp+0] (hot-patch filler)", k64, {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0}, 8, Flow::kPlain, 0, 0},
      {"push r12", k64, {0x41, 0x54}, 2, Flow::kPlain, 0, 0},
      {"sub rsp,imm32", k64, {0x48, 0x81, 0xEC, 0xA8, 0x00, 0x00, 0x00}, 7, Flow::kPlain, 0, 0},
      {"mov rbx,rcx", k64, {0x48, 0x89, 0xCB}, 3, Flow::kPlain, 0, 0},
      {"test byte [rip+disp],8", k64, {0xF6, 0x05, 0x8C, 0xBA, 0x01, 0x00, 0x08}, 7, Flow::kPlain, 0, 2},
      {"je rel8", k64, {0x74, 0x74}, 2, Flow::kBranch, 0x74, 0},
      {"mov rax,[rsp+0xb0]", k64, {0x48, 0x8B, 0x84, 0x24, 0xB0, 0, 0, 0}, 8, Flow::kPlain, 0, 0},
      // Other forms.
      {"mov rax,[rip+disp]", k64, {0x48, 0x8B, 0x05, 0x10, 0, 0, 0}, 7, Flow::kPlain, 0, 3},
      {"lea rcx,[rip+disp] with 66 prefix", k64, {0x66, 0x48, 0x8D, 0x0D, 1, 0, 0, 0}, 8, Flow::kPlain, 0, 4},
      {"cmp dword [rip+disp],imm8", k64, {0x83, 0x3D, 1, 2, 3, 4, 5}, 7, Flow::kPlain, 0, 2},
      {"mov rax,imm64", k64, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, Flow::kPlain, 0, 0},
      {"mov eax,imm32 (no REX.W)", k64, {0xB8, 1, 2, 3, 4}, 5, Flow::kPlain, 0, 0},
      {"only the last REX counts", k64, {0x40, 0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 11, Flow::kPlain, 0, 0},
      {"movsxd", k64, {0x48, 0x63, 0xC8}, 3, Flow::kPlain, 0, 0},
      {"mov rax,[moffs64]", k64, {0x48, 0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 10, Flow::kPlain, 0, 0},
      {"[rbp+0] is no RIP operand", k64, {0x48, 0x8B, 0x45, 0x00}, 4, Flow::kPlain, 0, 0},
      {"call [rip+disp] (indirect)", k64, {0xFF, 0x15, 1, 0, 0, 0}, 6, Flow::kPlain, 0, 2},
      {"jmp [rip+disp]", k64, {0xFF, 0x25, 1, 0, 0, 0}, 6, Flow::kJumpAway, 0, 2},
      {"jmp rax", k64, {0xFF, 0xE0}, 2, Flow::kJumpAway, 0, 0},
      {"xbegin refused", k64, {0xC7, 0xF8, 0x10, 0x00, 0x00, 0x00}, 0, Flow::kPlain, 0, 0},
      {"operand-size short jne refused", k64, {0x66, 0x75, 0x10}, 0, Flow::kPlain, 0, 0},
      {"push es is invalid", k64, {0x06}, 0, Flow::kPlain, 0, 0},
      {"VEX refused", k64, {0xC4, 0xE2, 0x79, 0x18, 0x00}, 0, Flow::kPlain, 0, 0},
      {"longer than 15 bytes",
       k64,
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8},
       0,
       Flow::kPlain,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The size passed is exactly the row's byte count, so an instruction that needs more, such as
    // E8 with two of its four distance bytes, has to be refused rather than read past the end.
    const x86::Instruction ins = x86::Decode(c.bytes.data(), c.bytes.size(), c.mode);
    EXPECT_EQ(ins.length, c.length);
    if (c.length == 0) continue;
    EXPECT_EQ(ins.flow, c.flow);
    EXPECT_EQ(ins.relative, c.relative);
    EXPECT_EQ(ins.rip_disp_at, c.rip_disp_at);
  }
}

// The condition is the low four bits of the opcode byte that names the branch: 0x75 gives 5 in the
// short form, and 0F 8E gives 0xE in the near form. Widening a short branch relies on this, since
// 75 becomes 0F 85 with the same condition.
TEST(X86DecodeTest, ConditionOfBranches) {
  const Bytes short_jne = {0x75, 0x00};
  const Bytes near_jle = {0x0F, 0x8E, 0, 0, 0, 0};
  EXPECT_EQ(x86::Decode(short_jne.data(), 2, Mode::k32).condition, 0x5);
  EXPECT_EQ(x86::Decode(near_jle.data(), 6, Mode::k64).condition, 0xE);
}

// The function's bytes with room before them for the hot-patch case.
class Function {
 public:
  // The bytes before the function count as executable unless a case says otherwise. That flag
  // decides whether filler there may hold the jump.
  Function(Bytes before, Bytes code, bool before_executable = true)
      : before_(std::move(before)), code_(std::move(code)), before_executable_(before_executable) {}

  // Lays the bytes before and the code out in one buffer, as they would lie in memory, and returns
  // a view into it. The view points into this object, so it holds only while the object lives and
  // until the next call of Window, which rebuilds the buffer.
  x86::CodeWindow Window(uint64_t address) const {
    storage_ = before_;
    storage_.insert(storage_.end(), code_.begin(), code_.end());
    x86::CodeWindow w;
    // Taken only after the insert, because growing the vector may move its storage.
    w.code = storage_.data() + before_.size();
    // The address is whatever the test claims, not where the bytes really lie. Distances are
    // worked out from it, so a test can place a function anywhere without mapping memory there.
    w.address = address;
    w.before = before_.size();
    w.after = code_.size();
    w.before_executable = before_executable_;
    return w;
  }

 private:
  Bytes before_;
  Bytes code_;
  bool before_executable_;
  // Mutable so that Window can be called on the functions held in const case tables.
  mutable Bytes storage_;
};

// Reads the signed 32-bit distance stored at offset `at` of the trampoline. It is copied out with
// memcpy because the offset need not be aligned.
int32_t Rel32At(const x86::Trampoline& t, size_t at) {
  int32_t v;
  std::memcpy(&v, t.code.data() + at, 4);
  return v;
}

// Only the first t.size bytes of the code buffer belong to the trampoline, so comparisons stop
// there.
Bytes CodeOf(const x86::Trampoline& t) { return Bytes(t.code.begin(), t.code.begin() + t.size); }

// E9 and the distance from `from` (the jump's address) to `to`.
Bytes JumpBytes(uint64_t from, uint64_t to) {
  // The processor adds the distance to the address after the five-byte jump. The unsigned
  // subtraction wraps for a backward jump and the cast turns it into a negative number: from 0xFFB
  // to 0x2000 it is 0x2000 - 0x1000 = 0x1000.
  const auto d = static_cast<int32_t>(to - (from + 5));
  Bytes out{0xE9, 0, 0, 0, 0};
  std::memcpy(out.data() + 1, &d, 4);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The patch needs five bytes, and whole instructions are copied until that many are covered. The
// i386 prologues reach it exactly with 2 + 1 + 2; the x86-64 ones start with a single 8-byte lea,
// so 8 bytes are copied and the jump back goes to the function's address + 8.
TEST(X86TrampolineTest, WineProloguesAreCopiedWithAJumpBack) {
  struct Case {
    const char* what;
    Mode mode;
    uint64_t address;
    uint64_t trampoline;
    Bytes code;
    size_t copied;
    // Start of each copied instruction in the function and in the trampoline. The pairs are equal
    // here because none of these instructions changes its length when copied.
    std::vector<std::pair<uint8_t, uint8_t>> offsets;
  };
  const Case cases[] = {
      {"i386 CLSIDFromProgID",
       Mode::k32,
       0x684CA080,
       0x00910000,
       {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0x8D, 0x4C, 0x24, 0x04, 0x83, 0xE4, 0xF0, 0xFF, 0x71, 0xFC},
       5,
       {{0, 0}, {2, 2}, {3, 3}}},
      {"i386 CoGetClassObject",
       Mode::k32,
       0x684CC440,
       0x7FFE0000,
       {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x57, 0x56, 0x53, 0x83, 0xE4, 0xF0, 0x83, 0xEC, 0x30},
       5,
       {{0, 0}, {2, 2}, {3, 3}}},
      {"x86-64 CLSIDFromProgID",
       Mode::k64,
       0x31C5D9960,
       0x31C5C0000,
       {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0x56, 0x53, 0x48, 0x81, 0xEC, 0xA8, 0, 0, 0},
       8,
       {{0, 0}}},
      {"x86-64 CoGetClassObject",
       Mode::k64,
       0x31C5DB7D0,
       0x31C5E0000,
       {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0x41, 0x54, 0x55, 0x57, 0x56, 0x53},
       8,
       {{0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With no bytes before the function the jump cannot go above it, so these cases must be
    // patched at the function itself.
    Function f{{}, c.code};
    const x86::Trampoline t = x86::BuildTrampoline(f.Window(c.address), c.trampoline, c.mode);
    ASSERT_EQ(t.status, HookStatus::kOk);
    EXPECT_FALSE(t.patch_above);
    const Bytes expected = Concat(
        {Bytes(c.code.begin(), c.code.begin() + c.copied), JumpBytes(c.trampoline + c.copied, c.address + c.copied)});
    EXPECT_EQ(CodeOf(t), expected);
    ASSERT_EQ(t.instruction_count, c.offsets.size());
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(t.old_offsets[i], c.offsets[i].first);
      EXPECT_EQ(t.new_offsets[i], c.offsets[i].second);
    }
  }
}

// A copied branch must still arrive where it did before. Destinations outside the copied bytes get
// a new distance; destinations inside them are led to the copied instruction, because the original
// bytes are overwritten by the patch. Short branches grow to their 32-bit forms, which shifts the
// instructions behind them.
TEST(X86TrampolineTest, RelativeBranchesKeepTheirDestinations) {
  const uint64_t fn = 0x10001000, tr = 0x20000000;
  struct Case {
    const char* what;
    Bytes code;
    Bytes expected;  // the whole trampoline
  };
  // In the backward case jne ends at 5 and goes to 5 - 3 = 2, the inc. Its copy is six bytes long
  // and ends at 9, so the distance becomes 2 - 9 = -7, stored as F9 FF FF FF. In the forward case
  // je ends at 2 and goes to 3; in the copy it ends at 6 and the push lies at 7, so the distance
  // stays 1. That copy runs to 6 bytes because the first four instructions cover only 4.
  const Case cases[] = {
      // call rel32 to fn+0x100: E8 re-aimed, then the jump back after it.
      {"call", {0xE8, 0xFB, 0x00, 0x00, 0x00, 0x90}, Concat({{0xE8}, Bytes{0, 0, 0, 0}, JumpBytes(tr + 5, fn + 5)})},
      // jne short to fn+0x20 becomes 0F 85 rel32; push ebp; mov ebp,esp follow.
      {"conditional short jump widened",
       {0x75, 0x1E, 0x55, 0x8B, 0xEC, 0x90},
       Concat({{0x0F, 0x85}, Bytes{0, 0, 0, 0}, {0x55, 0x8B, 0xEC}, JumpBytes(tr + 9, fn + 5)})},
      // jmp short to fn+0x12 becomes E9 rel32 and ends the copy; filler follows it.
      {"short jump widened", {0xEB, 0x10, 0xCC, 0xCC, 0xCC, 0xCC}, JumpBytes(tr, fn + 0x12)},
      // A loop back to a copied instruction goes to its copy: xor; inc; jne -3 (to inc).
      {"branch back into the copied bytes",
       {0x31, 0xC0, 0x40, 0x75, 0xFD, 0x90},
       Concat({{0x31, 0xC0, 0x40, 0x0F, 0x85}, Bytes{0xF9, 0xFF, 0xFF, 0xFF}, JumpBytes(tr + 9, fn + 5)})},
      // je +1 skips a nop inside the copied bytes: the copy skips the copied nop.
      {"branch forward into the copied bytes",
       {0x74, 0x01, 0x90, 0x55, 0x8B, 0xEC, 0x90},
       Concat({{0x0F, 0x84}, Bytes{0x01, 0, 0, 0}, {0x90, 0x55, 0x8B, 0xEC}, JumpBytes(tr + 10, fn + 6)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Function f{{}, c.code};
    const x86::Trampoline t = x86::BuildTrampoline(f.Window(fn), tr, Mode::k32);
    ASSERT_EQ(t.status, HookStatus::kOk);
    Bytes expected = c.expected;
    // Two rows hold zeros where a distance between function and trampoline belongs, and it is
    // filled in here. The rows are found by their text, so a renamed label must be changed here
    // too.
    if (std::string(c.what) == "call") {
      // Its destination, fn + 5 + 0xFB, reached from the copy at tr.
      const auto d = static_cast<int32_t>(fn + 5 + 0xFB - (tr + 5));
      std::memcpy(expected.data() + 1, &d, 4);
    }
    if (std::string(c.what) == "conditional short jump widened") {
      // The original two-byte jne reaches fn + 2 + 0x1E = fn + 0x20; the widened copy is six
      // bytes, so its distance counts from tr + 6. It is stored at offset 2, behind 0F 85.
      const auto d = static_cast<int32_t>(fn + 2 + 0x1E - (tr + 6));
      std::memcpy(expected.data() + 2, &d, 4);
    }
    EXPECT_EQ(CodeOf(t), expected);
  }
}

// After an instruction that never falls through, nothing more is copied and no jump back is added,
// so the trampoline is just the copied bytes. When they are fewer than the five the patch needs,
// the rest must come from filler after the function, or the jump goes into filler above it.
TEST(X86TrampolineTest, EveryUnconditionalTransferEndsTheCopy) {
  const uint64_t fn = 0x10001000, tr = 0x20000000;
  const Bytes nops5 = {0x90, 0x90, 0x90, 0x90, 0x90};
  struct Case {
    const char* what;
    Function f;
    Bytes expected;  // the whole trampoline; empty: refused
    bool patch_above;
  };
  // jmp [abs32] is 6 bytes and holds the patch by itself. iret is 1 byte but has four int3 behind
  // it, which makes five. The 2-byte jmp eax is followed by 8B FF, the start of other code, so it
  // depends on the five nops above and is refused when real code stands there.
  const Case cases[] = {
      // A 2-byte stub with the next function right behind it: its bytes stay
      // untouched, the jump goes into the filler above.
      {"jmp eax stub", {nops5, {0xFF, 0xE0, 0x8B, 0xFF, 0x55, 0x8B, 0xEC}}, {0xFF, 0xE0}, true},
      {"jmp eax stub without filler above",
       {{0x55, 0x8B, 0xEC, 0x5D, 0xC3}, {0xFF, 0xE0, 0x8B, 0xFF, 0x55}},
       {},
       false},
      {"jmp [abs32]",
       {{}, {0xFF, 0x25, 0x00, 0x20, 0x40, 0x00, 0x8B, 0xFF}},
       {0xFF, 0x25, 0x00, 0x20, 0x40, 0x00},
       false},
      {"jmp far ptr16:32",
       {{}, {0xEA, 0x00, 0x20, 0x40, 0x00, 0x1B, 0x00, 0x8B, 0xFF}},
       {0xEA, 0x00, 0x20, 0x40, 0x00, 0x1B, 0x00},
       false},
      {"push ebp; jmp [eax]", {nops5, {0x55, 0xFF, 0x20, 0x8B, 0xFF}}, {0x55, 0xFF, 0x20}, true},
      {"iret", {{}, {0xCF, 0xCC, 0xCC, 0xCC, 0xCC}}, {0xCF}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const x86::Trampoline t = x86::BuildTrampoline(c.f.Window(fn), tr, Mode::k32);
    if (c.expected.empty()) {
      EXPECT_EQ(t.status, HookStatus::kUnsupportedFunction);
      continue;
    }
    ASSERT_EQ(t.status, HookStatus::kOk);
    EXPECT_EQ(CodeOf(t), c.expected);
    EXPECT_EQ(t.patch_above, c.patch_above);
  }

  // 64-bit: jmp [rip+disp] keeps reading the same pointer from the copy.
  const uint64_t fn64 = 0x7FF712340000, tr64 = fn64 - 0x10000;
  Function thunk{{}, {0xFF, 0x25, 0x10, 0x00, 0x00, 0x00, 0x8B, 0xFF}};
  const x86::Trampoline t = x86::BuildTrampoline(thunk.Window(fn64), tr64, Mode::k64);
  ASSERT_EQ(t.status, HookStatus::kOk);
  // Six bytes and no jump back, since the copied jump leaves for good.
  EXPECT_EQ(t.size, 6u);
  // The pointer lies at fn64 + 6 + 0x10. With the copy 0x10000 lower, the stored distance must
  // grow from 0x10 to 0x10010. The signed distance is extended to 64 bits in the sum, so the check
  // would hold for a negative one as well.
  EXPECT_EQ(static_cast<uint64_t>(tr64 + 6 + Rel32At(t, 2)), fn64 + 6 + 0x10);
}

// Each row has an instruction among the first five bytes that would act differently from a copy,
// or that the decoder refuses. A moved call $+5 would push an address in the trampoline, and the
// pop would then hand the code a wrong base for finding its data.
TEST(X86TrampolineTest, WhatCannotMoveFaithfullyIsRefused) {
  const uint64_t fn = 0x10001000, tr = 0x20000000;
  const struct {
    const char* what;
    // In the third row the call ends at offset 7 and its distance is -7, so it goes to the
    // function's first byte, where the patch will be.
    Bytes code;
  } cases[] = {
      {"call $+5; pop ebx (the address of the code itself)", {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5B, 0x81, 0xC3}},
      {"push ebp; call $+5; pop eax", {0x55, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0x90}},
      {"call into the patched bytes", {0x90, 0x90, 0xE8, 0xF9, 0xFF, 0xFF, 0xFF, 0x90}},
      {"xbegin", {0xC7, 0xF8, 0x10, 0x00, 0x00, 0x00, 0x90}},
      {"16-bit short jump", {0x66, 0xEB, 0x10, 0x90, 0x90, 0x90}},
      {"16-bit short jne", {0x90, 0x66, 0x75, 0x10, 0x90, 0x90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Function f{{}, c.code};
    EXPECT_EQ(x86::BuildTrampoline(f.Window(fn), tr, Mode::k32).status, HookStatus::kUnsupportedFunction);
  }
}

TEST(X86TrampolineTest, RipRelativeOperandsAreReaimedAndOutOfReachRefused) {
  const uint64_t fn = 0x7FF712340000;
  Function f{{}, {0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00, 0xC3}};  // mov rax,[rip+0x10]; ret
  const uint64_t near_tr = fn - 0x10000;
  x86::Trampoline t = x86::BuildTrampoline(f.Window(fn), near_tr, Mode::k64);
  ASSERT_EQ(t.status, HookStatus::kOk);
  // The operand stays at fn + 7 + 0x10, so from a copy 0x10000 lower the distance becomes 0x10010.
  // It sits at offset 3, after the REX prefix, opcode and ModRM byte.
  EXPECT_EQ(static_cast<uint64_t>(near_tr + 7 + Rel32At(t, 3)), fn + 7 + 0x10);
  // The 7-byte mov alone covers the patch, so the ret stays in the function and a five-byte jump
  // back follows the copy.
  EXPECT_EQ(t.size, 7u + 5u);

  // A trampoline beyond 2 GiB cannot reach the operand, nor a call's destination.
  const uint64_t far_tr = fn + 0x100000000ULL;
  // The trampoline is 4 GiB away, more than a signed 32-bit distance can span, so the operand
  // cannot be re-aimed.
  EXPECT_EQ(x86::BuildTrampoline(f.Window(fn), far_tr, Mode::k64).status, HookStatus::kUnsupportedFunction);
  Function call{{}, {0xE8, 0, 0, 0, 0, 0x90}};
  EXPECT_EQ(x86::BuildTrampoline(call.Window(fn), far_tr, Mode::k64).status, HookStatus::kUnsupportedFunction);
}

// A function that ends before five bytes can still be hooked in two ways: with uniform filler
// behind it that makes up the five, or with a two-byte short jump at its start that leads to a
// five-byte jump in executable filler above.
TEST(X86TrampolineTest, ShortFunctionsNeedFillerAfterOrBefore) {
  const uint64_t fn = 0x401000, tr = 0x500000;
  const Bytes filler5 = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
  const Bytes nops5 = {0x90, 0x90, 0x90, 0x90, 0x90};
  struct Case {
    const char* what;
    Function f;
    HookStatus status;
    bool patch_above;
  };
  // ret with four int3 makes 1 + 4 = 5, and xor, ret and two zeros make 3 + 2 = 5. For the way
  // above, all five bytes before must be filler, so a single C3 among nops rules it out, and the
  // function itself must have two bytes for the short jump, which a lone ret lacks. loop and jecxz
  // have no 32-bit form to widen to.
  const Case cases[] = {
      {"ret then int3 filler", {{}, {0xC3, 0xCC, 0xCC, 0xCC, 0xCC}}, HookStatus::kOk, false},
      {"xor eax,eax; ret then zero filler", {{}, {0x33, 0xC0, 0xC3, 0x00, 0x00}}, HookStatus::kOk, false},
      {"mixed filler is no filler",
       {nops5, {0xC3, 0x90, 0xCC, 0x90, 0x90}, false},
       HookStatus::kUnsupportedFunction,
       false},
      {"next function right after, nops before", {nops5, {0x33, 0xC0, 0xC3, 0x8B, 0xFF}}, HookStatus::kOk, true},
      {"next function right after, int3 before", {filler5, {0x33, 0xC0, 0xC3, 0x8B, 0xFF}}, HookStatus::kOk, true},
      {"filler before but not executable",
       {filler5, {0x33, 0xC0, 0xC3, 0x8B, 0xFF}, false},
       HookStatus::kUnsupportedFunction,
       false},
      {"no filler before",
       {{0x90, 0x90, 0xC3, 0x90, 0x90}, {0x33, 0xC0, 0xC3, 0x8B, 0xFF}},
       HookStatus::kUnsupportedFunction,
       false},
      {"one byte is too short for the short jump",
       {filler5, {0xC3, 0x8B, 0xFF, 0x55, 0x8B}},
       HookStatus::kUnsupportedFunction,
       false},
      {"loop refused", {{}, {0xE2, 0xFE, 0x90, 0x90, 0x90}}, HookStatus::kUnsupportedFunction, false},
      {"jecxz refused", {{}, {0x90, 0xE3, 0x02, 0x90, 0x90, 0x90}}, HookStatus::kUnsupportedFunction, false},
      {"undecodable", {{}, {0x0F, 0x0F, 0xC1, 0x9E, 0x90, 0x90}}, HookStatus::kUnsupportedFunction, false},
      {"bytes end before the jump fits", {{}, {0x55, 0x8B, 0xEC}}, HookStatus::kUnsupportedFunction, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const x86::Trampoline t = x86::BuildTrampoline(c.f.Window(fn), tr, Mode::k32);
    EXPECT_EQ(t.status, c.status);
    // Where the jump goes means something only for an accepted function; the false in the refused
    // rows is never compared.
    if (t.status == HookStatus::kOk) {
      EXPECT_EQ(t.patch_above, c.patch_above);
    }
  }
}

TEST(X86PatchTest, JumpAtTheFunctionOrAboveIt) {
  x86::Patch p;
  ASSERT_TRUE(x86::BuildPatch(0x1000, false, 0x2000, &p));
  EXPECT_EQ(p.address, 0x1000u);
  EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + p.size), JumpBytes(0x1000, 0x2000));

  // Above the function the patch is seven bytes, starting five bytes lower at 0xFFB. The short
  // jump EB F9 lies at 0x1000 and ends at 0x1002, and 0x1002 - 7 = 0xFFB leads back to the long
  // jump.
  ASSERT_TRUE(x86::BuildPatch(0x1000, true, 0x2000, &p));
  EXPECT_EQ(p.address, 0xFFBu);
  EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + p.size), Concat({JumpBytes(0xFFB, 0x2000), {0xEB, 0xF9}}));

  // The target is farther away than a 32-bit distance reaches, so no patch is made. A relay covers
  // such distances.
  EXPECT_FALSE(x86::BuildPatch(0x7FF700000000, false, 0x10000, &p));
  // The relay is an indirect jump with distance 0, so in 64-bit code it reads the eight bytes
  // right behind it as its target, lowest byte first. It reaches any address and changes no
  // register, at a cost of 14 bytes.
  const auto relay = x86::AbsoluteJump(0x1122334455667788);
  EXPECT_EQ(Bytes(relay.begin(), relay.end()),
            (Bytes{0xFF, 0x25, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

// A thread stopped inside the bytes about to be overwritten must go on at the same instruction in
// the copy. The old and new offsets recorded by BuildTrampoline give the match; any other address
// comes back unchanged.
TEST(X86PatchTest, StoppedThreadsMoveToTheMatchingCopiedInstruction) {
  const uint64_t fn = 0x10001000, tr = 0x20000000;
  // The instructions start at 0, 2, 3 and 4 in the function. The je grows from two bytes to six,
  // which moves the later ones up by four.
  Function f{{}, {0x74, 0x01, 0x90, 0x55, 0x8B, 0xEC, 0x90}};  // copies at 0, 6, 7, 8
  const x86::Trampoline t = x86::BuildTrampoline(f.Window(fn), tr, Mode::k32);
  ASSERT_EQ(t.status, HookStatus::kOk);
  EXPECT_EQ(x86::MoveInstructionPointer(fn, fn, tr, t), tr);
  EXPECT_EQ(x86::MoveInstructionPointer(fn + 2, fn, tr, t), tr + 6);
  EXPECT_EQ(x86::MoveInstructionPointer(fn + 4, fn, tr, t), tr + 8);
  EXPECT_EQ(x86::MoveInstructionPointer(fn + 1, fn, tr, t), fn + 1);  // not at an instruction start
  EXPECT_EQ(x86::MoveInstructionPointer(fn + 6, fn, tr, t), fn + 6);  // past the copied bytes
  // An address just below the function must not be mistaken for an offset into it.
  EXPECT_EQ(x86::MoveInstructionPointer(fn - 1, fn, tr, t), fn - 1);
}

#if defined(__x86_64__) && defined(__linux__)
// Hooked functions run: the callers reach the replacement, the trampoline
// reaches the function's own behaviour.
TEST(X86TrampolineTest, HookedFunctionsRunNatively) {
  // The argument arrives in edi and the result leaves in eax, as the x86-64 Linux calling
  // convention has it, so the bytes can be called as int (*)(int).
  struct Case {
    const char* what;
    Bytes code;
    std::vector<std::pair<int, int>> calls;  // argument, the function's own result
  };
  // The second row copies test, je and lea, 2 + 2 + 3 = 7 bytes, and its je goes to offset 8,
  // outside the copy. The third copies cmp and jne, exactly five bytes, and its jne goes to offset
  // 11. Both calls of each row are chosen so that one takes the branch and the other falls through
  // to the jump back.
  const Case cases[] = {
      // mov eax,edi; add eax,1; ret
      {"plain prologue", {0x89, 0xF8, 0x83, 0xC0, 0x01, 0xC3}, {{1, 2}, {41, 42}}},
      // test edi,edi; je +4 (to mov eax,42); lea eax,[rdi+1]; ret; mov eax,42; ret
      {"branch in the prologue",
       {0x85, 0xFF, 0x74, 0x04, 0x8D, 0x47, 0x01, 0xC3, 0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3},
       {{0, 42}, {5, 6}}},
      // cmp edi,0; jne +6 (to lea); mov eax,7; ret; lea eax,[rdi+rdi]; ret
      {"byte-sized branch over a return",
       {0x83, 0xFF, 0x00, 0x75, 0x06, 0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3, 0x8D, 0x04, 0x3F, 0xC3},
       {{0, 7}, {4, 8}}},
  };
  // mov eax,-1; ret: the replacement.
  const Bytes replacement = {0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0xC3};
  // Function, trampoline and replacement share one page, so every distance between them fits in 32
  // bits. The page is writable and executable at once because code is written and run in turn for
  // each case.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Int3 everywhere means a jump to a wrong place traps instead of running leftovers of the
    // previous case. It also serves as filler around the function.
    std::memset(base, 0xCC, 4096);
    uint8_t* fn = base + 64;
    uint8_t* tr = base + 1024;
    uint8_t* rep = base + 2048;
    std::memcpy(fn, c.code.data(), c.code.size());
    std::memcpy(rep, replacement.data(), replacement.size());
    // Here the address is the real one, since the result will run. The window tells of five filler
    // bytes before the function and sixteen after it.
    x86::CodeWindow w{fn, reinterpret_cast<uint64_t>(fn), 5, c.code.size() + 16, true};
    // Has to come before the patch is written: the trampoline is made from the function's own
    // first bytes, which the patch then destroys.
    const x86::Trampoline t = x86::BuildTrampoline(w, reinterpret_cast<uint64_t>(tr), Mode::k64);
    ASSERT_EQ(t.status, HookStatus::kOk);
    std::memcpy(tr, t.code.data(), t.size);
    x86::Patch p;
    ASSERT_TRUE(x86::BuildPatch(reinterpret_cast<uint64_t>(fn), t.patch_above, reinterpret_cast<uint64_t>(rep), &p));
    std::memcpy(reinterpret_cast<void*>(p.address), p.bytes.data(), p.size);
    __builtin___clear_cache(reinterpret_cast<char*>(base), reinterpret_cast<char*>(base + 4096));
    auto hooked = reinterpret_cast<int (*)(int)>(fn);
    auto original = reinterpret_cast<int (*)(int)>(tr);
    // Calling the function's address lands in the replacement, so each argument gives -1. Calling
    // the trampoline runs the copied instructions and goes on in the rest of the function behind
    // the patch, giving the function's own result.
    for (const auto& [argument, result] : c.calls) {
      EXPECT_EQ(hooked(argument), -1);
      EXPECT_EQ(original(argument), result);
    }
  }
  munmap(page, 4096);
}
#endif

}  // namespace
