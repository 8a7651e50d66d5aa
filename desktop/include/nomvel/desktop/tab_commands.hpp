#pragma once
// The tab and page commands: each checks what it can without the shell's state (caller, bounds, identifiers),
// queues one message for the caller's window and answers at once; the shell reports the outcome by event.

#include <cstddef>
#include <string_view>

#include "nomvel/desktop/command_frame.hpp"

namespace nomvel::desktop {

// Longest URL or typed input a tab command passes on.
inline constexpr std::size_t kMaxTabCommandText = 8'192;
// Longest query of a search in the page.
inline constexpr std::size_t kMaxFindQuery = 1'024;
// A drop or drag point must be finite and within this distance of the origin on each axis.
inline constexpr double kMaxStripCoordinate = 1'000'000;

bool is_strip_coordinate(double value);
// Where a video window may seek to: zero of either sign or a positive finite number of seconds.
bool is_seek_position(double seconds);

// Which browser windows hold one video tab, as the window chrome's registry records them; without one in managed
// state no window is a video window.
class VideoWindowDirectory {
 public:
  virtual ~VideoWindowDirectory() = default;
  virtual bool is_video_window_label(std::string_view label) const = 0;
};
// Whether the calling web view is a video window's (never the main window's).
bool is_video_window_caller(const CommandCall& call);

// The wrapper of a built tab or page command, or none.
CommandWrapper tab_command_wrapper(std::string_view name);

}  // namespace nomvel::desktop
