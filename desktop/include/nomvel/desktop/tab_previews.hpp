#pragma once
// The private scheme that serves the tab switcher its tabs' preview pictures. Only the panel's own web view may read
// them, by the address the shell wrote into the switcher's entries ("/<window>/<tab id>?v=<revision>"); the shell
// answers with the picture's JPEG bytes while it still holds that revision for the tab in the focused window. A web
// page never reaches a picture: only the panel's requests are read, and everything refused, malformed, missing or
// late is the same 404 with an empty body, with nothing logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::desktop {

// How long a request waits for the shell's answer, off the UI thread.
inline constexpr std::chrono::seconds kTabPreviewWait{2};
inline constexpr std::size_t kMaxTabPreviewPathBytes = 128;
inline constexpr std::size_t kMinTabPreviewQueryBytes = 2;
inline constexpr std::size_t kMaxTabPreviewQueryBytes = 22;

// What a preview address names: the browser window, the tab and the revision of its picture.
struct TabPreviewAddress {
  std::uint64_t window = 0;
  core::ids::ItemId item;
  std::uint64_t revision = 0;
  friend bool operator==(const TabPreviewAddress&, const TabPreviewAddress&) = default;
};

// The address of a request, when it is the panel's GET of a well-formed preview address: numbers in their canonical
// decimal form (no sign, no leading zero) and the tab id in its canonical upper-case form.
std::optional<TabPreviewAddress> read_tab_preview_request(const platform::host::SchemeRequest& request);

// The answer: 200 with the picture, or 404 with an empty body; both with the scheme's fixed headers.
platform::host::SchemeResponse tab_preview_response(std::optional<std::vector<std::uint8_t>> image);

class TabPreviewScheme {
 public:
  // Runs a task off the UI thread; false when it could not be started.
  using BlockingRunner = std::function<bool(std::move_only_function<void()>)>;
  // Pushes a message into the shell's mailbox without waiting; false when refused.
  using ShellSend = std::function<bool(app::ShellMessage)>;

  explicit TabPreviewScheme(BlockingRunner run_blocking, platform::Clock& clock = platform::real_clock());

  // Set-up hands over the shell once it runs; before that every request is a 404.
  void serve_shell(ShellSend send);

  // The scheme handler's body, on the UI thread: refusals at once, the wait for the shell on the blocking runner.
  void handle(const platform::host::SchemeRequest& request, platform::host::SchemeResponder respond) const;

 private:
  BlockingRunner run_blocking_;
  platform::Clock& clock_;
  mutable std::mutex mutex_;
  ShellSend send_;
};

// The program's runner: the process's blocking pool.
TabPreviewScheme::BlockingRunner tab_preview_blocking_runner();

// The handler registered for the scheme.
platform::host::SchemeHandler tab_preview_scheme_handler(std::shared_ptr<const TabPreviewScheme> scheme);

}  // namespace nomvel::desktop
