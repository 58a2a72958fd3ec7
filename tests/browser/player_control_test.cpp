// Who answers the hooked COM requests: the player's ProgID in any letter
// case and the player's class factory come from the loader; everything else
// goes to the system; nothing is asked before the hook is in place.
#include <gtest/gtest.h>

#include "browser/player_activation.h"
#include "browser/player_control.h"

namespace {

// The ProgID has to match over its whole length, with only ASCII letter case ignored. A missing
// trampoline, ProgID or result pointer gives kNotRegistered even when everything else fits, so
// those checks come before a match can count.
TEST(PlayerControlTest, ProgIdRequests) {
  // Only the address matters: it stands for a caller's result pointer that is not null.
  int out = 0;
  struct Case {
    const wchar_t* prog_id;
    bool trampoline_set;
    const void* out;
    HookRoute route;
  };
  const Case cases[] = {
      {L"VLMPLAYER3.vlmplayer3Ctrl.1", true, &out, HookRoute::kPlayer},
      {L"vlmplayer3.VLMPLAYER3CTRL.1", true, &out, HookRoute::kPlayer},
      {L"VlmPlayer3.VlmPlayer3Ctrl.1", true, &out, HookRoute::kPlayer},
      {L"VLMPLAYER3.vlmplayer3Ctrl", true, &out, HookRoute::kSystem},     // a prefix
      {L"VLMPLAYER3.vlmplayer3Ctrl.12", true, &out, HookRoute::kSystem},  // longer
      {L"VLMPLAYER3.vlmplayer3Ctrl_1", true, &out, HookRoute::kSystem},
      {L"Shell.Explorer.2", true, &out, HookRoute::kSystem},
      {L"", true, &out, HookRoute::kSystem},
      // Letters outside ASCII do not fold onto ASCII ones.
      {L"VLMPLAYER3.vlmplayer3Ctr\u0130.1", true, &out, HookRoute::kSystem},
      {L"VLMPLAYER3.vlmplayer3Ctrl.1", false, &out, HookRoute::kNotRegistered},
      {nullptr, true, &out, HookRoute::kNotRegistered},
      {L"VLMPLAYER3.vlmplayer3Ctrl.1", true, nullptr, HookRoute::kNotRegistered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prog_id ? c.prog_id : L"(null)");
    EXPECT_EQ(RouteProgIdRequest(c.trampoline_set, c.prog_id, c.out), c.route);
  }
}

// Class and interface must both match for the player's answer: its class asked for as IUnknown
// still goes to the system. Without a trampoline even another class gets kNotRegistered, because
// there is no system function to pass the request on to.
TEST(PlayerControlTest, ClassObjectRequests) {
  const ClassId other_class = {0x25336920, 0x03F9, 0x11CF, {0x8F, 0xD0, 0x00, 0xAA, 0x00, 0x68, 0x6F, 0x13}};
  const ClassId unknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  ClassId near_player = kPlayerControlClassId;
  // Flips the lowest bit of the last byte, so a comparison that stops short of the full id would
  // take this class for the player's.
  near_player.data4[7] ^= 1;
  struct Case {
    const char* what;
    bool trampoline_set;
    ClassId class_id;
    ClassId interface_id;
    HookRoute route;
  };
  const Case cases[] = {
      {"player's class factory", true, kPlayerControlClassId, kClassFactoryInterfaceId, HookRoute::kPlayer},
      {"player's class, IUnknown", true, kPlayerControlClassId, unknown, HookRoute::kSystem},
      {"another class's factory", true, other_class, kClassFactoryInterfaceId, HookRoute::kSystem},
      {"a class one bit off", true, near_player, kClassFactoryInterfaceId, HookRoute::kSystem},
      {"no trampoline yet", false, kPlayerControlClassId, kClassFactoryInterfaceId, HookRoute::kNotRegistered},
      {"no trampoline, other class", false, other_class, unknown, HookRoute::kNotRegistered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RouteClassObjectRequest(c.trampoline_set, c.class_id, c.interface_id), c.route);
  }
}

// The flag belongs to the process and nothing here lowers it again. The first expectation
// therefore holds only while no earlier code in the same process has marked it, and a second mark
// must leave it up rather than toggle it.
TEST(PlayerControlTest, ActivatedFlagGoesUpOnceAndStays) {
  EXPECT_FALSE(PlayerControlActivated());
  MarkPlayerControlActivated();
  EXPECT_TRUE(PlayerControlActivated());
  MarkPlayerControlActivated();
  EXPECT_TRUE(PlayerControlActivated());
}

}  // namespace
