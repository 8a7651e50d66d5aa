#pragma once
// The background update check of store extensions, on a thread of its own: only while the person answered the
// network consent and left extension updates on, a pass asks the store about every extension that did not come from
// a file, downloads what is newer and either installs it at once (it asks for nothing more than was granted) or
// holds it for a review in the Extensions page. Failures never reach the person: each is one log line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

class ExtensionStore;

inline constexpr std::chrono::seconds kFirstExtensionUpdatePass{300};
inline constexpr std::chrono::seconds kExtensionUpdateInterval{18'000};
inline constexpr std::string_view kExtensionUpdateThreadName = "extension-updates";
// The network use of the checker: "network.extension-updates".
inline constexpr std::size_t kExtensionUpdatesNetworkUse = 2;
inline constexpr std::string_view kPackageHashMismatchText = "the package doesn't match the published hash";

// Whether an update asks for more than the installed extension holds: a permission the installed entry was not
// granted (native messaging is never taken as granted: no publisher is verified here) or a host it lacks. An
// installed entry that came from a file always needs a review.
bool update_needs_review(const ExtensionCatalogEntry& installed, const PendingExtensionReview& update);

struct ExtensionUpdatePorts {
  // The consent and the "network.extension-updates" switch, asked before every pass.
  std::function<bool()> network_allowed;
  // One line without its line feed.
  std::function<void(std::string_view)> log;
};

// One pass over every profile's catalog.
void run_extension_update_pass(WebExtensions& extensions, const ExtensionStore& store,
                               const app::ShellActorHandle& shell, const ExtensionUpdatePorts& ports);

class ExtensionUpdateChecker {
 public:
  // The first pass 300 s after the start, each later one 18,000 s after the previous ended. None when the thread
  // cannot start (the program then goes without update checks).
  static std::unique_ptr<ExtensionUpdateChecker> start(std::shared_ptr<WebExtensions> extensions,
                                                       std::shared_ptr<const ExtensionStore> store,
                                                       app::ShellActorHandle shell, ExtensionUpdatePorts ports,
                                                       platform::Clock& clock = platform::real_clock());
  // Stops between passes at once; a pass under way is waited for 2 s, then left to end by itself.
  ~ExtensionUpdateChecker();
  ExtensionUpdateChecker(const ExtensionUpdateChecker&) = delete;
  ExtensionUpdateChecker& operator=(const ExtensionUpdateChecker&) = delete;

  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
  };

 private:
  ExtensionUpdateChecker() = default;
  std::shared_ptr<Shared> shared_;
  base::Thread thread_;
  platform::Clock* clock_ = nullptr;
};

}  // namespace nomvel::desktop
