#include "nomvel/app/shell/session_save.hpp"

#include <algorithm>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {

void advance_session_revision(SessionSaveState& save) { ++save.revision; }

void mark_session_dirty(ShellState& state) {
  auto& save = state.session_save;
  if (!save.tracking) return;
  if (!state.actor_core) {
    save_session_now(state);
    return;
  }
  const auto now = state.actor_core->clock.now();
  if (!save.first_unsaved) save.first_unsaved = now;
  arm_timer_kind_163(*state.actor_core, std::min(now + kSessionSaveQuiet, *save.first_unsaved + kSessionSaveLatest));
}

void note_item_navigation(ShellState& state, core::ids::ItemId item) {
  auto& save = state.session_save;
  if (!save.tracking || core::items_get(state.tables.items, item) == nullptr) return;
  advance_session_revision(save);
  if (save.first_unsaved) return;
  if (!state.actor_core) {
    save_session_now(state);
    return;
  }
  const auto now = state.actor_core->clock.now();
  save.first_unsaved = now;
  arm_timer_kind_163(*state.actor_core, now + kSessionSaveAfterNavigation);
}

void save_session_now(ShellState& state) {
  state.session_save.first_unsaved.reset();
  if (!state.session_save.tracking) return;
  const auto snapshot = shell_session_snapshot(state);
  if (state.ports.store) state.ports.store->save_session_snapshot(snapshot);
}

void take_session_save_message(ShellState& state, const ShellMessage& message) {
  if (message.kind() == kSessionSaveDueKind) save_session_now(state);
}

}  // namespace nomvel::app
