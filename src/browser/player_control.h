// The player control that pages embed: its ProgID, its class id and its DLL,
// shared by the activation hook and the loader's own player DLL, and the
// rules by which the hook's two replacements answer or pass a request on.
#pragma once

#include <cstdint>
#include <cstring>

// The layout of a Windows GUID.
struct ClassId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

inline bool SameClassId(const ClassId& a, const ClassId& b) { return std::memcmp(&a, &b, sizeof(ClassId)) == 0; }

// {5A6A3391-E77F-4971-B065-F30C79AC6AF4}: the class the ProgID stands for.
constexpr ClassId kPlayerControlClassId = {
    0x5A6A3391, 0xE77F, 0x4971, {0xB0, 0x65, 0xF3, 0x0C, 0x79, 0xAC, 0x6A, 0xF4}};
// {00000001-0000-0000-C000-000000000046}
constexpr ClassId kClassFactoryInterfaceId = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

constexpr char kPlayerControlProgId[] = "VLMPLAYER3.vlmplayer3Ctrl.1";
constexpr char kPlayerControlDll[] = "npvlmplayer3.dll";

// The ProgID, compared ignoring the case of its ASCII letters.
template <class Char>
bool IsPlayerProgId(const Char* text) {
  const char* expected = kPlayerControlProgId;
  for (;; ++text, ++expected) {
    auto c = static_cast<uint32_t>(*text);
    auto e = static_cast<uint32_t>(static_cast<unsigned char>(*expected));
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (e >= 'A' && e <= 'Z') e += 'a' - 'A';
    if (c != e) return false;
    if (c == 0) return true;
  }
}

// Who answers a request.
enum class HookRoute {
  kNotRegistered,  // REGDB_E_CLASSNOTREG without asking anyone
  kSystem,         // the system function, through its trampoline
  kPlayer,         // the loader's player DLL
};

// A ProgID-to-class-id request (null arguments: kNotRegistered).
template <class Char>
HookRoute RouteProgIdRequest(bool trampoline_set, const Char* prog_id, const void* out) {
  if (!trampoline_set || prog_id == nullptr || out == nullptr) return HookRoute::kNotRegistered;
  return IsPlayerProgId(prog_id) ? HookRoute::kPlayer : HookRoute::kSystem;
}

// A class-object request: only the player's class factory comes from the player DLL.
HookRoute RouteClassObjectRequest(bool trampoline_set, const ClassId& class_id, const ClassId& interface_id);
