#include "nomvel/engine/warm_spare.hpp"

#include <utility>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/release_guards.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace warm_spare {

namespace wv = platform::webview2;

// Every spare is built as a persistent profile's view: a private profile's decisions are kept by no view of its own.
constexpr ProfileStorageKind kSpareStorage{};

// One hand-out of the leased spare. Its end counts one user less at once; the lease itself is released from the
// host's queue a timer tick later, outside whatever engine callback let go of the hand-out, so that the spare's
// view is never torn down inside a callback of its own.
class LeaseUse {
 public:
  explicit LeaseUse(SharedSpareLease lease)
      : lease_(std::move(lease)),
        release_(temporary_page_release_task(lease_->profile, [profile = lease_->profile](EngineHost& host) {
          release_spare_lease(host.view_tasks(), profile);
        })) {}
  LeaseUse(const LeaseUse&) = delete;
  LeaseUse& operator=(const LeaseUse&) = delete;
  ~LeaseUse() { lease_->count.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  SharedSpareLease lease_;
  TemporaryPageRelease release_;  // armed once the count above is lowered
};

// The engine profile behind the web view; none when the view has none to give.
std::shared_ptr<wv::Profile4> profile_handle_of(const std::shared_ptr<wv::WebView>& web_view) {
  if (!web_view) return nullptr;
  const auto thirteenth = web_view->as_WebView_13();
  if (!thirteenth || *thirteenth == nullptr) return nullptr;
  const auto engine_profile = (*thirteenth)->get_Profile();
  if (!engine_profile || *engine_profile == nullptr) return nullptr;
  const auto fourth = (*engine_profile)->as_Profile4();
  if (!fourth || *fourth == nullptr) return nullptr;
  return std::shared_ptr<wv::Profile4>(*engine_profile, *fourth);
}

// The handle with the web view (and the lease use, when there is one) lent until the caller lets go.
SpareProfileAccess lend(std::shared_ptr<wv::WebView> web_view, std::shared_ptr<wv::Profile4> handle,
                        std::shared_ptr<const void> use) {
  struct Lent {
    std::shared_ptr<wv::WebView> web_view;
    std::shared_ptr<const void> use;
  };
  return SpareProfileAccess{std::move(handle), std::make_shared<Lent>(Lent{std::move(web_view), std::move(use)})};
}

std::optional<SpareProfileAccess> lend_if_handled(std::shared_ptr<wv::WebView> web_view,
                                                  std::shared_ptr<const void> use = {}) {
  auto handle = profile_handle_of(web_view);
  if (!handle) return std::nullopt;
  return lend(std::move(web_view), std::move(handle), std::move(use));
}

bool lease_in_use(const SharedSpareLease& lease) {
  return lease && lease->count.load(std::memory_order_acquire) > 0;
}

}  // namespace warm_spare

std::optional<SpareProfileAccess> prepare_spare_view(ViewTaskHost& host, const ViewKey& profile) {
  namespace ws = warm_spare;
  // 1: a profile open to new work, of the spares' persistence class.
  if (host.tables == nullptr || host.services == nullptr || profile_is_blocked(*host.tables, profile)) {
    return std::nullopt;
  }
  if (!register_profile_persistence(*host.tables, ws::kSpareStorage, profile)) return std::nullopt;
  // 2 and 3: a view of the profile, else its spare, which counts one more use of a lease that is the profile's.
  for (const auto& [key, bound] : host.view_profiles) {
    if (bound != profile) continue;
    if (const auto view = host.views.find(key); view != host.views.end()) {
      return ws::lend_if_handled(view->second.native.web_view);
    }
  }
  if (host.spare && host.spare->profile.profile == profile) {
    std::shared_ptr<const void> use;
    if (host.spare_lease && host.spare_lease->profile == profile) {
      host.spare_lease->count.fetch_add(1, std::memory_order_acq_rel);
      use = std::make_shared<ws::LeaseUse>(host.spare_lease);
    }
    return ws::lend_if_handled(host.spare->view.native.web_view, std::move(use));
  }
  // 4: another profile's spare in use stays; one nobody uses gives way to a new one of this profile.
  if (host.spare_lease && host.spare_lease->profile != profile && ws::lease_in_use(host.spare_lease)) {
    return std::nullopt;
  }
  auto native_profile = host.services->native_profile_of(profile);
  if (!native_profile) return std::nullopt;
  drop_warm_spare(host);
  const ProfileIdentity identity{ws::kSpareStorage, profile};
  auto built = build_spare_view(host, identity, std::move(*native_profile));
  if (!built) return std::nullopt;
  // 5: the new spare's first use is the new lease's.
  WarmSpare& spare = keep_warm_spare(host, identity, std::move(*built));
  auto handle = ws::profile_handle_of(spare.view.native.web_view);
  if (!handle) {
    retire_profile_spare_view(host, profile);
    return std::nullopt;
  }
  host.spare_lease = std::make_shared<SpareLease>(profile);
  return ws::lend(spare.view.native.web_view, std::move(handle), std::make_shared<ws::LeaseUse>(host.spare_lease));
}

void release_spare_lease(ViewTaskHost& host, const ViewKey& profile) {
  if (host.spare_lease && host.spare_lease->profile == profile && !warm_spare::lease_in_use(host.spare_lease)) {
    host.spare_lease.reset();
  }
  // With spares switched off, one built for an operation is kept no longer than the operation needs it, even when a
  // tab of the profile opened meanwhile without taking it.
  if (host.spare_off != 0 && host.spare && host.spare->profile.profile == profile) {
    retire_warm_spare_view(host);
    return;
  }
  retire_profile_spare_view(host, profile);
}

void retire_warm_spare_view(ViewTaskHost& host) {
  if (!host.spare) return;
  if (host.spare_lease && host.spare_lease->profile == host.spare->profile.profile &&
      warm_spare::lease_in_use(host.spare_lease)) {
    return;
  }
  drop_warm_spare(host);
}

void set_spare_views_off(ViewTaskHost& host, std::uint8_t off) {
  host.spare_off = off;
  if (off != 0) retire_warm_spare_view(host);
}

void retire_profile_spare_view(ViewTaskHost& host, const ViewKey& profile) {
  if (profile_has_views(host, profile)) return;
  if (!host.spare || host.spare->profile.profile != profile) return;
  if (host.spare_lease && host.spare_lease->profile == profile && warm_spare::lease_in_use(host.spare_lease)) return;
  drop_warm_spare(host);
}

std::shared_ptr<platform::webview2::CookieManager> profile_cookie_store(
    const ViewTaskHost& host, const ViewKey& profile, const platform::webview2::Environment* recorded,
    const platform::webview2::Environment& environment) {
  std::shared_ptr<platform::webview2::CookieManager> first;
  const auto take = [&](const TaskView& view) {
    if (!view.native.web_view) return false;
    auto manager = view_cookie_store(*view.native.web_view, recorded, environment);
    if (!manager) return false;
    if (!first) first = std::move(manager);
    return true;
  };
  for (const auto& [key, view] : host.views) {
    if (view.native.profile == profile && !take(view)) return nullptr;
  }
  if (host.spare && host.spare->profile.profile == profile && !take(host.spare->view)) return nullptr;
  return first;
}

}  // namespace nomvel::engine
