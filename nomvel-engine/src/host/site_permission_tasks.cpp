#include "nomvel/engine/site_permission_tasks.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/warm_spare.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace site_permission_tasks {

using platform::webview2::PermissionKind;
using platform::webview2::PermissionState;

constexpr std::array<PermissionKind, 9> kKinds = {
    PermissionKind::CAMERA,         PermissionKind::MICROPHONE,    PermissionKind::GEOLOCATION,
    PermissionKind::NOTIFICATIONS,  PermissionKind::CLIPBOARD_READ, PermissionKind::MIDI_SYSTEM_EXCLUSIVE_MESSAGES,
    PermissionKind::OTHER_SENSORS,  PermissionKind::LOCAL_FONTS,   PermissionKind::MULTIPLE_AUTOMATIC_DOWNLOADS,
};
constexpr std::array<PermissionState, 3> kStates = {PermissionState::ALLOW, PermissionState::DENY,
                                                    PermissionState::DEFAULT};

// Answers the callback with the failure when the last holder goes unanswered: a task dropped with its queue or a
// completion the engine never runs still leaves nobody waiting. An answered callback ignores it.
template <class T>
struct FailureOnDrop {
  std::shared_ptr<base::OneShotSlot<T>> callback;
  ~FailureOnDrop() {
    if (callback) (void)callback->deliver(T{});
  }
};
template <class T>
std::shared_ptr<FailureOnDrop<T>> fail_on_drop(std::shared_ptr<base::OneShotSlot<T>> callback) {
  auto guard = std::make_shared<FailureOnDrop<T>>();
  guard->callback = std::move(callback);
  return guard;
}

}  // namespace site_permission_tasks

std::optional<platform::webview2::PermissionKind> engine_permission_kind(std::uint8_t kind) {
  if (kind >= site_permission_tasks::kKinds.size()) return std::nullopt;
  return site_permission_tasks::kKinds[kind];
}

std::optional<platform::webview2::PermissionState> engine_permission_state(std::uint8_t decision) {
  if (decision >= site_permission_tasks::kStates.size()) return std::nullopt;
  return site_permission_tasks::kStates[decision];
}

std::vector<platform::webview2::PermissionSetting> read_permission_settings_answer(
    std::vector<platform::webview2::PermissionSetting> settings) {
  using platform::webview2::PermissionState;
  if (settings.size() > kMaxPermissionSettingsRead) settings.resize(kMaxPermissionSettingsRead);
  std::vector<platform::webview2::PermissionSetting> kept;
  for (auto& setting : settings) {
    if (setting.state != PermissionState::ALLOW && setting.state != PermissionState::DENY) continue;
    if (std::ranges::find(site_permission_tasks::kKinds, setting.kind) == site_permission_tasks::kKinds.end()) continue;
    const auto url = url::parse(setting.origin);
    if (!url) continue;
    auto origin = core::site_origin_of_url(*url);
    if (!origin) continue;
    setting.origin = std::move(*origin);
    kept.push_back(std::move(setting));
  }
  return kept;
}

void set_site_permission_task(SpareViewSource& views, SitePermissionWrite request) {
  const PermissionWriteCallback callback = std::move(request.callback);
  if (!callback || !callback->waiting()) return;
  const auto kind = engine_permission_kind(request.kind);
  const auto state = engine_permission_state(request.decision);
  // The origin comes from the caller: only a text that is exactly a site origin reaches the engine.
  if (!kind || !state || !core::parse_site_origin_text(request.origin)) {
    (void)callback->deliver(false);
    return;
  }
  std::optional<SpareProfileAccess> access = views.prepare_spare_view(request.profile);
  if (!access || !access->profile) {
    (void)callback->deliver(false);
    return;
  }
  const platform::webview2::Hr hr = access->profile->SetPermissionState(
      *kind, request.origin, *state,
      [callback, guard = site_permission_tasks::fail_on_drop(callback),
       lent = std::move(access->lent_view)](platform::webview2::Hr outcome) {
        (void)callback->deliver(outcome.succeeded());
      });
  if (hr.failed()) (void)callback->deliver(false);
}

void read_site_permissions_task(SpareViewSource& views, SitePermissionRead request) {
  const PermissionReadCallback callback = std::move(request.callback);
  if (!callback || !callback->waiting()) return;
  std::optional<SpareProfileAccess> access = views.prepare_spare_view(request.profile);
  if (!access || !access->profile) {
    (void)callback->deliver(std::nullopt);
    return;
  }
  const platform::webview2::Hr hr = access->profile->GetNonDefaultPermissionSettings(
      [callback, guard = site_permission_tasks::fail_on_drop(callback),
       lent = std::move(access->lent_view)](platform::webview2::Hr outcome, PermissionSettings settings) {
        if (outcome.succeeded()) {
          (void)callback->deliver(read_permission_settings_answer(std::move(settings)));
        } else {
          (void)callback->deliver(std::nullopt);
        }
      });
  if (hr.failed()) (void)callback->deliver(std::nullopt);
}

namespace site_permission_tasks {

// Posts `body` for `request`; a refused post, or a task dropped unrun, answers the callback as failed. A task that ran
// leaves the answer to the body, whose engine call may answer later.
template <class Request, class Body>
bool post_permission_body(SharedSpareViewSource views, Request request, Body body) {
  const auto callback = request.callback;
  const bool posted = post_to_engine_host(
      HostTaskClass::Ordinary, std::nullopt,
      [views = std::move(views), guard = fail_on_drop(callback), request = std::move(request),
       body](EngineHost& host) mutable {
        if (views) {
          body(*views, std::move(request));
        } else {
          HostSpareViews own(host);
          body(own, std::move(request));
        }
        guard->callback.reset();
      });
  if (!posted && callback) (void)callback->deliver({});
  return posted;
}

}  // namespace site_permission_tasks

std::optional<SpareProfileAccess> HostSpareViews::prepare_spare_view(const ViewKey& profile) {
  return engine::prepare_spare_view(host_.view_tasks(), profile);
}

bool post_site_permission_task(SharedSpareViewSource views, SitePermissionWrite request) {
  return site_permission_tasks::post_permission_body(std::move(views), std::move(request), set_site_permission_task);
}

bool post_site_permission_task(SharedSpareViewSource views, SitePermissionRead request) {
  return site_permission_tasks::post_permission_body(std::move(views), std::move(request),
                                                     read_site_permissions_task);
}

}  // namespace nomvel::engine
