#pragma once
// The compact video window: a window of its own that holds one tab's video, its controls (play, pause, seek, mute,
// back to the tab's window, close) and the state projected to it.

#include <cstdint>
#include <optional>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/media.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;
class ShellModel;
class TabWindowHooks;

// The command `video_window`: the `ipc::VideoWindowAction` owned at byte 8.
inline constexpr std::uint8_t kVideoWindowActionKind = 82;

struct VideoWindowRecord {
  std::uint64_t parent = 0;
  std::optional<core::ids::ItemId> item;  // the held tab, when the window has an active item
};

// What the video window shows; the position is advanced to now while the video plays.
struct VideoWindowProjection {
  std::uint64_t window = 0;
  std::optional<core::ids::ItemId> item;
  std::optional<core::MediaPlayback> media;
  std::optional<double> position;
  // The same state as the window's controls read it: the player's record of the held tab, with its sound.
  std::optional<ipc::MediaPlayerView> player;
};

std::optional<VideoWindowRecord> video_window_record(const ShellState& state, std::uint64_t window);
std::optional<std::uint64_t> video_window_of_item(const ShellState& state, core::ids::ItemId item);
void project_video_window(ShellState& state, TabWindowHooks& hooks, std::uint64_t window);
// For the focused window.
OperationAnswer apply_video_window_action(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                          const ipc::VideoWindowAction& action);
// Message 82: the action's answer; none for any other message or one without an action.
std::optional<OperationAnswer> take_video_window_message(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                                         ShellMessage& message);
// None when the window is not a video window (or no window can take the tab back).
std::optional<OperationAnswer> close_video_window(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                                  std::uint64_t window, bool bring_to_front);

}  // namespace nomvel::app
