#pragma once
// Hands a link or a path to the user's own application for it: the desktop's opener ("xdg-open", else "gio open"),
// started through the command-job path with the target as one argument, never through a shell. What the opener
// starts is the user's application and outlives it. The caller only starts the opener and never waits for it: a
// thread of its own waits for the opener, starts the next one when it fails, and reports when none took the target.
// At most four targets are being opened at a time; another one is not taken until one of them is settled.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::platform {

inline constexpr int kOpenersAtOnce = 4;
inline constexpr std::string_view kOpenerWaiterThreadName = "nomvel-opener";

class DesktopOpener {
 public:
  // One command line per opener, in the order they are tried; the target is appended as the last argument.
  using Programs = std::vector<std::vector<std::string>>;
  // Told on the waiting thread, once per target taken, whether an opener took it in the end.
  using Settled = std::function<void(bool opened)>;

  // "xdg-open", then "gio open".
  static Programs desktop_programs();

  // `failure_line` goes to standard error whenever no opener that ran took a target (none: nothing is written).
  explicit DesktopOpener(Programs programs = desktop_programs(), Settled settled = {}, std::string failure_line = {});
  // True when an opener was started; false when none could be, or four targets are still being opened (the caller
  // reports that one itself).
  bool open(std::string_view target);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace nomvel::platform
