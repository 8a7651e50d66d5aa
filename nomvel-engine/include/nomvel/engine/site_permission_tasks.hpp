#pragma once
// Site permissions the user grants or blocks are written into the engine profile of the profile they belong to, so
// that the engine enforces them itself, and are read back from it. Both directions need the profile's live engine
// profile object, which only exists behind a view: the tasks borrow the profile's warm or existing view on the UI
// thread to reach it. Every request's callback is answered exactly once, whatever fails on the way.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class Profile4;
}

namespace nomvel::engine {

class EngineHost;

// The program's permission kinds (0 to 8) in the engine's terms; none outside the table.
std::optional<platform::webview2::PermissionKind> engine_permission_kind(std::uint8_t kind);
// Decision 0 allows, 1 denies, 2 resets to the engine's default; none for any other byte.
std::optional<platform::webview2::PermissionState> engine_permission_state(std::uint8_t decision);

// The engine's non-default settings as read back: at most the first 2,049 are read, and only those kept whose origin
// parses as a URL with a site origin (reported as that origin), whose kind is one of the program's and whose state is
// ALLOW or DENY.
inline constexpr std::size_t kMaxPermissionSettingsRead = 2'049;
std::vector<platform::webview2::PermissionSetting> read_permission_settings_answer(
    std::vector<platform::webview2::PermissionSetting> settings);

using PermissionWriteCallback = std::shared_ptr<base::OneShotSlot<bool>>;
using PermissionSettings = std::vector<platform::webview2::PermissionSetting>;
using PermissionReadCallback = std::shared_ptr<base::OneShotSlot<std::optional<PermissionSettings>>>;

struct SitePermissionWrite {
  ViewKey profile;
  std::string origin;
  std::uint8_t kind = 0;
  std::uint8_t decision = 0;
  PermissionWriteCallback callback;  // true on success
};

struct SitePermissionRead {
  ViewKey profile;
  PermissionReadCallback callback;  // none on failure
};

// The profile's engine profile, reached through its warm or existing view; the lent view (when one was lent) must
// stay alive until the engine answers.
struct SpareProfileAccess {
  std::shared_ptr<platform::webview2::Profile4> profile;
  std::shared_ptr<void> lent_view;
};

class SpareViewSource {
 public:
  virtual ~SpareViewSource() = default;
  // None when the profile has no engine profile to reach.
  virtual std::optional<SpareProfileAccess> prepare_spare_view(const ViewKey& profile) = 0;
};
using SharedSpareViewSource = std::shared_ptr<SpareViewSource>;

// The engine profile behind one of the host's own views of the profile: a tab view, else its warm spare, built for
// the profile when needed and leased to the call (`prepare_spare_view` of the warm spare). The view's web view is
// lent. A profile being erased, or one the engine cannot build a view for, answers none.
class HostSpareViews final : public SpareViewSource {
 public:
  explicit HostSpareViews(EngineHost& host) : host_(host) {}
  std::optional<SpareProfileAccess> prepare_spare_view(const ViewKey& profile) override;

 private:
  EngineHost& host_;
};

// The task bodies (UI thread).
void set_site_permission_task(SpareViewSource& views, SitePermissionWrite request);
void read_site_permissions_task(SpareViewSource& views, SitePermissionRead request);

// Post the tasks to the engine host (class 0, plain key); a refused post, or a task dropped unrun, answers the callback
// as failed. Without `views` the task reaches the profile through the host's own views (`HostSpareViews`).
bool post_site_permission_task(SharedSpareViewSource views, SitePermissionWrite request);
bool post_site_permission_task(SharedSpareViewSource views, SitePermissionRead request);

}  // namespace nomvel::engine
