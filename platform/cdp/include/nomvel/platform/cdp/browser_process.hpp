#pragma once
// The browser process of one user-data folder, as our child: started with its DevTools pipe on fds 3 and 4,
// connected, and watched until it ends. Its end is proven by two signals, both required: the pipe's end of input and
// the child's reaped exit status. It ended normally only when it exited with status 0 after we asked it to close; any
// other end is a failure. Should this process die, the browser reads the end of its pipe and exits too.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::platform::cdp {

enum class BrowserExitKind : std::uint8_t { normal = 0, failed = 1 };

enum class LaunchFailure : std::uint8_t {
  spawn_failed,    // the binary could not be started
  folder_in_use,   // another browser holds the user-data folder
  too_old,         // the browser's major version is below the layer's minimum
  no_answer,       // the browser did not answer in time, or ended before it did
};

// The browser's exit code when another process holds its profile.
inline constexpr int kProfileInUseExitCode = 21;
// How long a start may take before the browser is ended and the start fails.
inline constexpr std::chrono::seconds kBrowserStartTimeout{30};
// How long a browser dropped while it still runs is given to close as asked (writing what it still holds, such as
// its cookie store) before it is killed.
inline constexpr std::chrono::seconds kBrowserCloseGrace{3};

struct BrowserInfo {
  std::string product;  // Browser.getVersion's product ("Chrome/156.0.8078.149")
  std::string version;  // the product's version
  std::string user_agent;
};

class BrowserProcess {
 public:
  using ReadyHandler = std::move_only_function<void(std::expected<BrowserInfo, LaunchFailure>)>;
  using ExitHandler = std::move_only_function<void(pid_t pid, BrowserExitKind kind)>;

  // Loop thread. Starts `argv` with `env` and connects to it. `ready` runs once on the loop: with the browser's
  // version once it answered and target discovery and auto-attach are on, or with why the start failed (the process
  // is then ended). Nothing runs inside this call.
  static std::expected<std::unique_ptr<BrowserProcess>, LaunchFailure> launch(
      UiLoop& loop, const std::vector<std::string>& argv, const std::vector<std::string>& env,
      const std::string& log_path, ReadyHandler ready);
  // Loop thread. Ends the browser if it still runs (killed) and waits for it.
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const;
  Connection& connection();
  // Loop thread. Runs once, after both signals of the end arrived.
  void on_exit(ExitHandler handler);
  bool exited() const;
  std::optional<BrowserExitKind> exit_kind() const;

  // Asks the browser to close (Browser.close, then our end of its pipe): an exit with status 0 after this is normal.
  void close();
  // Kills the browser at once.
  void kill();
  // Loop thread. Ends the browser as dropping it does (asked to close, given the grace for it, killed after) and
  // waits for it: normal when it exited with status 0 after being asked to close, failed otherwise. Once ended, the
  // same answer again; the drop then has nothing left to do.
  BrowserExitKind end();

  struct State;

 private:
  explicit BrowserProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace nomvel::platform::cdp
