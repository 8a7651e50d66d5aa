#pragma once
// When the browser session is written: every change advances the session revision and asks for a save, which runs
// once the changes pause for 400 ms and never later than 2 seconds after the first unsaved change, so that a burst
// of changes costs one write. A committed navigation asks for a save one second later.

#include <chrono>
#include <cstdint>
#include <optional>

#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;

// The timer's message when the session-save deadline is reached.
inline constexpr std::uint8_t kSessionSaveDueKind = 163;

inline constexpr auto kSessionSaveQuiet = std::chrono::milliseconds(400);
inline constexpr auto kSessionSaveLatest = std::chrono::seconds(2);
inline constexpr auto kSessionSaveAfterNavigation = std::chrono::seconds(1);

struct SessionSaveState {
  // On once the session was bootstrapped and is to be saved; nothing is scheduled or saved before.
  bool tracking = false;
  unsigned __int128 revision = 0;
  std::optional<MonotonicInstant> first_unsaved;
};

// The callers advance the session revision first (`advance_session_revision`).
void mark_session_dirty(ShellState& state);
void advance_session_revision(SessionSaveState& save);
// For a navigation the item committed.
void note_item_navigation(ShellState& state, core::ids::ItemId item);
// The timer's session-save message, and every save when the shell has no timer.
void save_session_now(ShellState& state);
// Saves for the timer's session-save message; any other message is left alone.
void take_session_save_message(ShellState& state, const ShellMessage& message);

}  // namespace nomvel::app
