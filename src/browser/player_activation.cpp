/*
 * Keeps one process-wide flag in an atomic, so threads set and read it without a lock.
 */
#include "browser/player_activation.h"

#include <atomic>

namespace {
std::atomic<bool> g_player_activated{false};
}  // namespace

bool PlayerControlActivated() { return g_player_activated.load(); }

void MarkPlayerControlActivated() { g_player_activated.store(true); }
