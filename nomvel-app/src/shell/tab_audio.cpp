/*
 * Tracks which tabs make sound and which media session the player shows, and passes changes on to
 * tab views, extensions, video windows and the player. Reports that can change sound compare
 * tab_counts_audible before and after, and reconcile the views when that verdict moves. A tab that
 * stops waits in audio.linger until expire_audio_linger clears its mark. Player actions are
 * accepted for the tab that current_media_session chooses at that moment, and publish_media_player
 * sends an event when the player differs from the last one sent.
 */
#include "nomvel/app/shell/tab_audio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tab_window_hooks.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/video_windows.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::app {

using core::ids::ItemId;

namespace {

// A tab whose view is not open gives null, the same as no tab, so callers need one test.
const core::Tab* live_tab_of(const ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  return tab != nullptr && tab->view_open ? tab : nullptr;
}

// Some window shows the tab: as its active tab or as a leaf of its split.
bool tab_on_screen(const ShellState& state, ItemId item) {
  return std::any_of(state.tables.windows.records.begin(), state.tables.windows.records.end(), [&](const auto& entry) {
    const ShellWindowRecord& window = entry.second;
    return window.active_item == item || (window.split && core::split_tree_contains(*window.split, item));
  });
}

// The tab's own view and what extensions are told of it.
void project_audio_change(ShellState& state, TabWindowHooks& hooks, ItemId item) {
  project_tab_view(state, hooks.favicon_cache(), item);
  hooks.project_tab_metadata(state, item);
}

void arm_linger_deadline(ShellState& state, core::MonotonicInstant stopped_at) {
  // The deadline counts from the moment sound stopped, not from now, so arming late does not
  // lengthen the linger.
  if (state.actor_core) arm_timer_kind_37(*state.actor_core, stopped_at + core::kAudioIndicatorLinger);
}

// After a session changed: the player, the tab's video window, and the views' retention when the tab's audible
// verdict moved.
void after_session_change(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ItemId item,
                          bool was_audible) {
  publish_media_player(state, hooks);
  if (const auto window = video_window_of_item(state, item)) project_video_window(state, hooks, *window);
  // was_audible must be read before the session is changed; read afterwards, it would match the
  // new verdict and the views would not be reconciled.
  if (tab_counts_audible(state, item) != was_audible) model.reconcile_views(state);
}

// The site a player names when the page names no artist: the tab's host without a leading "www.".
std::string site_of(const core::Tab& tab) {
  if (!tab.url) return {};
  std::string_view host = tab.url->host();
  if (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

}  // namespace

// A stop time that is still held counts as audible, so a tab keeps this verdict through its
// linger. A playing media session counts even when the tab's audible flag is off.
bool tab_counts_audible(const ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr) return false;
  if (tab->audible || tab->audio_stopped_at) return true;
  const core::MediaState* session = state.audio.sessions.find(item);
  return session != nullptr && session->playback.playing;
}

void take_audio_state(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ItemId item, bool playing) {
  const core::MonotonicInstant now = shell_now(state);
  const bool was_audible = tab_counts_audible(state, item);
  // A stop keeps the mark showing, so it changes nothing visible yet; only its deadline is new.
  if (core::items_set_audible(state.tables.items, item, playing, now)) {
    // The engine hears of a start, not of a stop, and just for a tab with an open view.
    if (playing && state.ports.engine && live_tab_of(state, item) != nullptr) {
      state.ports.engine->notify_audio_started(item);
    }
    project_audio_change(state, hooks, item);
    if (tab_counts_audible(state, item) != was_audible) model.reconcile_views(state);
  }
  // Looked up after the setter has run, so a stop time it wrote is seen here. The linger
  // collection is a set, so a repeated stop adds no second entry.
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab != nullptr && tab->audio_stopped_at) {
    state.audio.linger.insert(item);
    arm_linger_deadline(state, *tab->audio_stopped_at);
  }
}

void expire_audio_linger(ShellState& state, ShellModel& model, TabWindowHooks& hooks) {
  // Emptying the set first lets the loop put back tabs that still have time left without changing
  // the set it walks.
  const std::set<ItemId> lingering = std::exchange(state.audio.linger, {});
  const core::MonotonicInstant now = shell_now(state);
  std::optional<core::MonotonicInstant> earliest;
  bool replan = false;
  for (const ItemId item : lingering) {
    const core::Tab* tab = core::items_tab(state.tables.items, item);
    if (tab == nullptr || !tab->audio_stopped_at) continue;  // restarted, or gone
    const core::MonotonicInstant stopped_at = *tab->audio_stopped_at;
    // If the linger were 3 seconds, stops at 10 and 12 with now at 13 would clear the first tab
    // and keep the second, then arm the timer for 15.
    if (now - stopped_at < core::kAudioIndicatorLinger) {
      state.audio.linger.insert(item);
      earliest = earliest ? std::min(*earliest, stopped_at) : stopped_at;
      continue;
    }
    // Clearing the mark may leave the verdict unchanged, since a playing session still counts.
    // Hence the comparison, with a single reconcile after the loop however many tabs changed.
    const bool was_audible = tab_counts_audible(state, item);
    static_cast<void>(core::items_expire_audio_indicator(state.tables.items, item, now));
    project_audio_change(state, hooks, item);
    replan = replan || tab_counts_audible(state, item) != was_audible;
  }
  if (replan) model.reconcile_views(state);
  if (earliest) arm_linger_deadline(state, *earliest);
}

OperationAnswer set_tab_muted(ShellState& state, TabWindowHooks& hooks, ItemId item, bool muted) {
  const ShellWindowRecord* window = focused_window_record(state);
  const core::Item* found = core::items_get(state.tables.items, item);
  const auto player = current_media_session(state);
  const bool in_active_space =
      window != nullptr && found != nullptr && found->placement.space() == window->active_space;
  // The player's own tab may be muted from another space, because the player can show a tab that
  // is outside the active one.
  if (!in_active_space && !(player && player->first == item)) return answers::kInvalidScope;
  if (!state.ports.engine || !state.ports.engine->can_mute_tabs()) return answers::kUnsupported;
  // Only a web page makes sound; the shell's own pages have nothing to mute.
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || !tab->content.is_web()) return answers::kInvalidInput;
  if (tab->muted == muted) return answers::kUnchanged;
  static_cast<void>(core::items_set_muted(state.tables.items, item, muted));
  // The choice is stored even when no view is open; the engine is told just when there is a view
  // to act on.
  if (tab->view_open) static_cast<void>(state.ports.engine->set_view_muted(item, muted));
  project_audio_change(state, hooks, item);
  publish_media_player(state, hooks);
  return answers::kApplied;
}

void take_media_session(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ItemId item,
                        const core::MediaReport* report) {
  const bool was_audible = tab_counts_audible(state, item);
  const bool live = live_tab_of(state, item) != nullptr;
  // A null report, a report without media, or a tab with no open view removes the session instead
  // of updating it.
  const bool changed = report != nullptr && report->media && live
                           ? state.audio.sessions.update(item, *report, shell_now(state))
                           : state.audio.sessions.remove(item);
  if (changed) {
    after_session_change(state, model, hooks, item, was_audible);
  } else if (tab_counts_audible(state, item) != was_audible) {
    model.reconcile_views(state);
  }
}

void drop_media_session(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ItemId item) {
  const bool was_audible = tab_counts_audible(state, item);
  if (state.audio.sessions.remove(item)) after_session_change(state, model, hooks, item, was_audible);
}

// Picks the session with the highest play_sequence among those of the focused window's profile
// that have an open view and are neither dismissed nor on screen. With sequences 4, 7 and 9, where
// 9 is on screen, 7 is chosen. Playing is not required, so a paused session can stay in the
// player. The returned pointer refers into the sessions, so it must not be kept across a change to
// them.
std::optional<std::pair<ItemId, const core::MediaState*>> current_media_session(const ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || profile_under_deletion(state, window->profile)) return std::nullopt;
  std::optional<std::pair<ItemId, const core::MediaState*>> chosen;
  for (const auto& [item, session] : state.audio.sessions.states()) {
    if (session.play_sequence == 0 || session.dismissed) continue;
    if (live_tab_of(state, item) == nullptr || item_profile(state.tables, item) != window->profile) continue;
    if (tab_on_screen(state, item)) continue;
    if (!chosen || session.play_sequence > chosen->second->play_sequence) chosen.emplace(item, &session);
  }
  return chosen;
}

std::optional<ipc::MediaPlayerView> build_media_player_view(ShellState& state, TabWindowHooks& hooks, ItemId item,
                                                            const core::MediaState& session) {
  const core::Item* found = core::items_get(state.tables.items, item);
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (found == nullptr || tab == nullptr) return std::nullopt;
  const core::MediaPlayback& playback = session.playback;
  ipc::MediaPlayerView view;
  view.tab_id = item.to_string();
  view.title = playback.title.empty() ? tab->title : playback.title;
  view.artist = playback.artist.empty() ? site_of(*tab) : playback.artist;
  view.icon = favicon_for_item(hooks.favicon_cache(), ipc::IconSurface::Chrome, *found,
                               item_profile(state.tables, item));
  // An unknown duration is left unset, so it is not mistaken for a length of zero.
  if (playback.duration_known) view.duration = playback.duration;
  const std::chrono::duration<double> elapsed = shell_now(state) - session.reported_at;
  // The position is worked out from the last report and the time since then. A clock reading
  // before the report is held to zero elapsed time.
  view.position = core::media_position_now(session, std::max(0.0, elapsed.count()));
  view.rate = playback.rate;
  view.playing = playback.playing;
  view.waiting = playback.waiting;
  view.can_pip = playback.pip_possible;
  view.in_pip = playback.in_pip;
  view.muted = tab->muted;
  view.can_mute = state.ports.engine && state.ports.engine->can_mute_tabs();
  return view;
}

void publish_media_player(ShellState& state, TabWindowHooks& hooks) {
  auto& audio = state.audio;
  // Stops re-entry: a call made from within the icon flush or the event sink returns at once,
  // before last_player is updated.
  if (audio.publishing) return;
  audio.publishing = true;
  std::optional<EmittedMediaPlayer> now;
  std::optional<ipc::MediaPlayerView> shown;
  if (const auto current = current_media_session(state)) {
    shown = build_media_player_view(state, hooks, current->first, *current->second);
    if (shown) {
      now.emplace(EmittedMediaPlayer{*shown, current->second->reported_at});
      // The copy used for comparison keeps the reported position, since the shown one moves with
      // the clock. Five seconds after a report of 30 the view may show 35, yet the copy still
      // holds 30 and no new event is sent.
      now->view.position = current->second->playback.position;
    }
  }
  if (now != audio.last_player) {
    // Waiting icon deliveries go out before the event, whose view carries an icon.
    hooks.favicon_cache().flush_favicon_deliveries();
    // A null view tells the sink that there is no player to show.
    if (state.ports.events) state.ports.events->media_player(shell_event_window(state), shown ? &*shown : nullptr);
    audio.last_player = std::move(now);
  }
  audio.publishing = false;
}

OperationAnswer answer_media_player(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ItemId item,
                                    const ipc::MediaPlayerAction& action, std::optional<std::string> token) {
  namespace act = ipc::media_player_action;
  // The current session is worked out afresh, so an action meant for a tab the player has since
  // left is refused.
  const auto player = current_media_session(state);
  if (!player || player->first != item) return answers::kInvalidScope;
  // An action that matches none of the branches below is sent with the command's default kind.
  MediaCommand command;
  if (const auto* seek = std::get_if<act::Seek>(&action)) {
    // NaN needs the finite test, because comparing it with zero is false and would let it through.
    if (!std::isfinite(seek->seconds) || seek->seconds < 0) return answers::kInvalidInput;
    command = {media_command_kind::kSeek, seek->seconds, false};
  } else if (std::holds_alternative<act::VideoWindow>(action)) {
    return detach_tab_to_video_window(state, model, hooks, item, std::move(token));
  } else if (std::holds_alternative<act::Show>(action)) {
    return hooks.bring_item_forward(state, item);
  } else if (std::holds_alternative<act::Close>(action)) {
    // A dismissed session is skipped by current_media_session, so publishing now shows the next
    // one that qualifies or clears the player.
    static_cast<void>(state.audio.sessions.dismiss(item));
    publish_media_player(state, hooks);
    return answers::kApplied;
  } else if (std::holds_alternative<act::Pause>(action)) {
    command.kind = media_command_kind::kPause;
  } else if (std::holds_alternative<act::PictureInPicture>(action)) {
    command.kind = media_command_kind::kPictureInPicture;
  }
  if (!state.ports.engine) return answers::kNativeRefused;
  return state.ports.engine->media_command(item, command) != 0 ? answers::kNativeRefused : answers::kApplied;
}

namespace {
// The peek and the detach below must use the same slot.
constexpr std::size_t kMediaActionAt = 8;
}  // namespace

bool media_player_message_opens_window(const ShellMessage& message) {
  // This looks without detaching, as take_media_player_message still needs the action.
  const auto* action = message.attached<ipc::MediaPlayerAction>(kMediaActionAt);
  return action != nullptr && std::holds_alternative<ipc::media_player_action::VideoWindow>(*action);
}

std::optional<OperationAnswer> take_media_player_message(ShellState& state, ShellModel& model,
                                                         TabWindowHooks& hooks, ShellMessage& message,
                                                         std::optional<std::string> token) {
  // No value means the message belongs to another handler; a player message with no item or action
  // is answered as invalid input.
  if (message.kind() != shell_kind::kMediaPlayerAction) return std::nullopt;
  const auto item = command_item(message);
  auto action = message.detach<ipc::MediaPlayerAction>(kMediaActionAt);
  if (!item || !action) return answers::kInvalidInput;
  return answer_media_player(state, model, hooks, *item, *action, std::move(token));
}

}  // namespace nomvel::app
