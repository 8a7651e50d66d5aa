#pragma once
// Clearing the website data of one Work. A Work's sites keep their data in a partition of its own, named after a
// key derived from the Work's key. A partition an agent context is using is cleared through that context's
// WebView2 profile; one nobody holds is cleared on disk by a worker thread; one the host still has native state in
// (or that is tombstoned) is not touched, and the caller fails at once. UI thread, inside the host's borrow.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/base/thread.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/agent_site.hpp"
#include "nomvel/engine/shutdown_workers.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2 {
class Profile;
class Profile2;
class WebView;
}

namespace nomvel::engine {

inline constexpr std::string_view kWorkPartitionPrefix = "work-";
inline constexpr std::string_view kWorkDataClearName = "work-website-data-clear";

// "work-" and the partition key as 32 lower-case hexadecimal digits.
std::string work_partition_name(const WebsiteDataId& partition);

// The view's profile as the interface that clears its browsing data, held with the profile; or the HRESULT of the
// step that failed (E_NOINTERFACE for an interface the object lacks, E_POINTER for no profile).
struct ProfileClearInterface {
  std::shared_ptr<platform::webview2::Profile> profile;
  platform::webview2::Profile2* clear = nullptr;
};
std::expected<ProfileClearInterface, platform::webview2::Hr> webview_profile_clear_interface(
    platform::webview2::WebView& view);
// Starts ClearBrowsingDataAll through the interface; `answer` hears once whether the clear succeeded. The HRESULT of
// a clear that could not be started (the answer is then left to the caller).
platform::webview2::Hr start_profile_browsing_data_clear(const ProfileClearInterface& clear,
                                                         const SharedBoolCompletion& answer);
// Both of the above on the view's profile: false when the clear could not be started.
bool clear_profile_browsing_data(platform::webview2::WebView& view, const SharedBoolCompletion& answer);

// What the clear reads in the engine host.
class WorkDataHost {
 public:
  virtual ~WorkDataHost() = default;
  virtual bool work_tombstoned(core::Ulid work) = 0;
  // The web view of a live agent context (a closed one does not count) that records this Work and this partition
  // name; none without one.
  virtual std::shared_ptr<platform::webview2::WebView> agent_partition_view(core::Ulid work,
                                                                            std::string_view partition_name) = 0;
  // The host still has native state in the partition, or it is tombstoned.
  virtual bool partition_in_use(const WebsiteDataId& partition) = 0;
  // The engine-root configuration the worker finds the partition's folders by.
  virtual std::string engine_root() = 0;
};

// The worker's body: removes the partition's data on disk; true when it is gone.
using WorkPartitionClear =
    std::move_only_function<bool(core::Ulid work, const WebsiteDataId& partition, const std::string& engine_root)>;

// Clears the Work's data; `answer` is told once whether it was cleared. The worker thread, when one was started.
std::optional<base::Thread> clear_work_website_data(WorkDataHost& host, core::Ulid work, SharedBoolCompletion answer,
                                                    WorkPartitionClear clear);

}  // namespace nomvel::engine
