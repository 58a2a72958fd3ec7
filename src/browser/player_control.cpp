/*
 * Picks who answers a class-object request: without a trampoline nobody does, and both ids must
 * match before the player DLL is chosen.
 */
#include "browser/player_control.h"

HookRoute RouteClassObjectRequest(bool trampoline_set, const ClassId& class_id, const ClassId& interface_id) {
  if (!trampoline_set) return HookRoute::kNotRegistered;
  if (!SameClassId(class_id, kPlayerControlClassId) || !SameClassId(interface_id, kClassFactoryInterfaceId)) {
    return HookRoute::kSystem;
  }
  return HookRoute::kPlayer;
}
