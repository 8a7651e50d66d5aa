/*
 * Handles the small windows that show a tab's video apart from its parent window. A window is one
 * of these while it has an entry in compact_parents beside its ordinary record; its state is
 * projected to the front-end, and its controls act on the tab it holds. Closing gives the tab to a
 * normal window of the same profile and space, then removes the small window and tells the host.
 */
#include "nomvel/app/shell/video_windows.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_audio.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tab_window_hooks.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tabs.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

namespace {

std::uint8_t send_media_command(ShellState& state, ItemId item, MediaCommand command) {
  return state.ports.engine ? state.ports.engine->media_command(item, command) : kEngineUnsupported;
}

// Windows listed in compact_parents are left out, so a tab is not handed from one video window to
// another. Profile and active space must both match.
bool is_normal_window_of(const ShellState& state, std::uint64_t number, const ShellWindowRecord& like) {
  const auto window = state.tables.windows.records.find(number);
  return window != state.tables.windows.records.end() && !state.tab_windows.compact_parents.contains(number) &&
         window->second.profile == like.profile && window->second.active_space == like.active_space;
}

// The parent while it is still a normal window of the video window's scope, else the first such window.
std::optional<std::uint64_t> window_taking_tab_back(const ShellState& state, std::uint64_t video,
                                                    std::uint64_t parent) {
  // The video window's own record must still exist, as at() throws otherwise; close_video_window
  // makes sure of it through video_window_record.
  const ShellWindowRecord& record = state.tables.windows.records.at(video);
  if (is_normal_window_of(state, parent, record)) return parent;
  for (const std::uint64_t number : state.tables.windows.order) {
    if (number != video && is_normal_window_of(state, number, record)) return number;
  }
  return std::nullopt;
}

}  // namespace

// Both tables must know the window. The item in the result may still be empty, so callers check it
// separately.
std::optional<VideoWindowRecord> video_window_record(const ShellState& state, std::uint64_t window) {
  const auto parent = state.tab_windows.compact_parents.find(window);
  const auto record = state.tables.windows.records.find(window);
  if (parent == state.tab_windows.compact_parents.end() || record == state.tables.windows.records.end()) {
    return std::nullopt;
  }
  return VideoWindowRecord{parent->second, record->second.active_item};
}

std::optional<std::uint64_t> video_window_of_item(const ShellState& state, ItemId item) {
  for (const std::uint64_t number : state.tables.windows.order) {
    const auto record = video_window_record(state, number);
    if (record && record->item == item) return number;
  }
  return std::nullopt;
}

void project_video_window(ShellState& state, TabWindowHooks& hooks, std::uint64_t window) {
  const auto record = video_window_record(state, window);
  if (!record) return;
  // The media fields stay empty unless the window has a tab with a known media state; the
  // projection is sent either way.
  VideoWindowProjection projection{window, record->item, std::nullopt, std::nullopt, std::nullopt};
  if (record->item) {
    if (const core::MediaState* media = hooks.media_state(state, *record->item)) {
      const std::chrono::duration<double> elapsed = shell_now(state) - media->reported_at;
      projection.media = media->playback;
      // The position is carried forward from the time of the report. A report stamped 0.2 seconds
      // ahead of the clock gives -0.2, which is raised to 0 so that the position is not moved
      // backwards.
      projection.position = core::media_position_now(*media, std::max(0.0, elapsed.count()));
      projection.player = build_media_player_view(state, hooks, *record->item, *media);
    }
  }
  if (state.ports.events) state.ports.events->video_window(projection.window, projection);
}

// Acts on the focused window, since the action itself names none, and is refused unless that is a
// video window holding a tab.
OperationAnswer apply_video_window_action(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                          const ipc::VideoWindowAction& action) {
  namespace act = ipc::video_window_action;
  if (!state.tables.focused_window) return answers::kNoFocusedWindow;
  const std::uint64_t window = *state.tables.focused_window;
  const auto record = video_window_record(state, window);
  if (!record || !record->item) return answers::kInvalidScope;
  const ItemId item = *record->item;
  // The engine's byte is zero on success; any other value becomes a refusal.
  const auto engine_answer = [](std::uint8_t refused) { return refused != 0 ? answers::kNativeRefused : answers::kApplied; };
  if (std::holds_alternative<act::Play>(action)) {
    return engine_answer(send_media_command(state, item, {media_command_kind::kPlay, 0, false}));
  }
  if (std::holds_alternative<act::Pause>(action)) {
    return engine_answer(send_media_command(state, item, {media_command_kind::kPause, 0, false}));
  }
  if (const auto* seek = std::get_if<act::Seek>(&action)) {
    // NaN and infinity fail the first test and negative times the second; 0 is accepted.
    if (!std::isfinite(seek->seconds) || seek->seconds < 0) {
      return answers::kInvalidInput;
    }
    return engine_answer(send_media_command(state, item, {media_command_kind::kSeek, seek->seconds, false}));
  }
  if (const auto* mute = std::get_if<act::Mute>(&action)) {
    const OperationAnswer answer = hooks.set_tab_muted(state, item, mute->muted);
    // Projected straight away, whatever the answer, so the controls show the mute state as it now
    // is.
    project_video_window(state, hooks, window);
    return answer;
  }
  const bool back = std::holds_alternative<act::Back>(action);
  // Actions not handled above end by closing the window. Back leaves the playback alone and raises
  // the window that takes the tab; the others pause first and raise nothing.
  if (!back) static_cast<void>(send_media_command(state, item, {media_command_kind::kPause, 0, false}));
  return close_video_window(state, model, hooks, window, back).value_or(answers::kInvalidScope);
}

// An empty result means that the message was of another kind or carried no action, which differs
// from an action that was refused.
std::optional<OperationAnswer> take_video_window_message(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                                         ShellMessage& message) {
  constexpr std::size_t kActionAt = 8;
  if (message.kind() != kVideoWindowActionKind) return std::nullopt;
  auto action = message.detach<ipc::VideoWindowAction>(kActionAt);
  if (!action) return std::nullopt;
  return apply_video_window_action(state, model, hooks, *action);
}

std::optional<OperationAnswer> close_video_window(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                                  std::uint64_t window, bool bring_to_front) {
  const auto record = video_window_record(state, window);
  if (!record) return std::nullopt;
  const auto chosen = window_taking_tab_back(state, window, record->parent);
  // The new home is settled before anything changes, so with no window to take the tab the video
  // window stays as it was.
  if (!chosen) return std::nullopt;
  auto& windows = state.tab_windows;
  std::optional<ItemId> returned;
  // The tab may have gone in the meantime; the window is then closed without handing anything
  // over.
  if (record->item && core::items_get(state.tables.items, *record->item) != nullptr) {
    returned = record->item;
    static_cast<void>(send_media_command(state, *returned, {media_command_kind::kVideoWindow, 0, false}));
    if (state.ports.engine) static_cast<void>(state.ports.engine->transfer_view_to_window(*returned, *chosen));
    windows.item_windows[*returned] = *chosen;
  }
  if (const auto kept = windows.records.find(window); kept != windows.records.end()) {
    // The flag is reached through the record, so it has to be cleared before the record is erased.
    if (kept->second.request.still_wanted) kept->second.request.still_wanted->store(false);
    windows.records.erase(kept);
  }
  // The tab already belongs to the chosen window, so the closing window stops naming it before it
  // is removed.
  state.tables.windows.records.at(window).active_item.reset();
  remove_secondary_window(state, window);
  hooks.lay_out_window(state, *chosen);
  OperationAnswer answer = answers::kApplied;
  if (returned) {
    // With a tab to return, the answer is that of bringing it forward; otherwise the changes are
    // just committed and the close counts as applied.
    answer = hooks.bring_item_forward(state, *returned);
  } else {
    static_cast<void>(model.commit_shell_changes(state));
  }
  hooks.signal_tool_view(state);
  if (windows.host) {
    // The chosen window is raised before the host hears that the video window is closed.
    if (bring_to_front) windows.host->bring_to_front(*chosen);
    windows.host->window_closed(window);
  }
  return answer;
}

}  // namespace nomvel::app
