#pragma once
// Which tabs make sound, muting a tab, and the sidebar's media player: the engine reports audio starting and
// stopping and each tab's media session; a tab stays marked audible for 2 seconds after its sound stops (the timer
// worker's audio deadline, shell message 37, ends the mark without a further report); the player shows the media of
// the tab that most recently started playing off screen and sends the person's actions back to the engine.

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/app/shell/operation_answer.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;
class ShellModel;
class TabWindowHooks;

// The player as it was last emitted, with the position as recorded and its capture time: the position the view
// extrapolates to the moment of projection is not what tells a change.
struct EmittedMediaPlayer {
  ipc::MediaPlayerView view;
  core::MediaClock::time_point reported_at{};
  friend bool operator==(const EmittedMediaPlayer&, const EmittedMediaPlayer&) = default;
};

// The shell state's `audio` part.
struct TabAudioState {
  // Tabs whose sound stopped and whose audible mark still holds.
  std::set<core::ids::ItemId> linger;
  core::MediaStateMap sessions;
  std::optional<EmittedMediaPlayer> last_player;
  // Set while a projection compares and replaces `last_player`; a projection nested in it is skipped.
  bool publishing = false;
};

// The tab plays sound, its mark still lingers, or its media session plays.
bool tab_counts_audible(const ShellState& state, core::ids::ItemId item);

// Engine event 30.
void take_audio_state(ShellState& state, ShellModel& model, TabWindowHooks& hooks, core::ids::ItemId item,
                      bool playing);
// Shell message 37.
void expire_audio_linger(ShellState& state, ShellModel& model, TabWindowHooks& hooks);
// Command `tab_set_muted` (shell message 80).
OperationAnswer set_tab_muted(ShellState& state, TabWindowHooks& hooks, core::ids::ItemId item, bool muted);

// Engine event 31: none, or a record for a tab that is not a live tab, clears the tab's session.
void take_media_session(ShellState& state, ShellModel& model, TabWindowHooks& hooks, core::ids::ItemId item,
                        const core::MediaReport* report);
// A closed tab, or one whose view is gone.
void drop_media_session(ShellState& state, ShellModel& model, TabWindowHooks& hooks, core::ids::ItemId item);

// The player's tab and session: for the focused window, the most recently started session of a live tab of its
// profile that no window shows (as its active tab or in its split) and that the person did not dismiss.
std::optional<std::pair<core::ids::ItemId, const core::MediaState*>> current_media_session(const ShellState& state);
std::optional<ipc::MediaPlayerView> build_media_player_view(ShellState& state, TabWindowHooks& hooks,
                                                            core::ids::ItemId item, const core::MediaState& session);
// Emits the `MediaPlayer` event when the player differs from the one last emitted.
void publish_media_player(ShellState& state, TabWindowHooks& hooks);

// Command `media_player` (shell message 81). Moving the tab into a video window answers pending while the window
// is made; the window then reports the operation of `token` itself.
OperationAnswer answer_media_player(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                    core::ids::ItemId item, const ipc::MediaPlayerAction& action,
                                    std::optional<std::string> token = std::nullopt);
// Whether message 81 asks for a video window, the one action whose operation its window reports.
bool media_player_message_opens_window(const ShellMessage& message);
// Message 81 with its item and the action owned at byte 8; none for another kind.
std::optional<OperationAnswer> take_media_player_message(ShellState& state, ShellModel& model,
                                                         TabWindowHooks& hooks, ShellMessage& message,
                                                         std::optional<std::string> token = std::nullopt);

}  // namespace nomvel::app
