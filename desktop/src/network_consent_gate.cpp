/*
 * Carries the stored consent for blocker updates into the content policy's download flag. The
 * first install fixes which service is served, held weakly, and each refresh reads the store anew;
 * a change of the matching setting hands a refresh to the injected starter.
 */
#include "nomvel/desktop/network_consent_gate.hpp"

#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/core/consent.hpp"
#include "nomvel/desktop/content_policy.hpp"

namespace nomvel::desktop {

NetworkConsentGate::NetworkConsentGate(StoreLookup store, BlockingStart start_blocking)
    : store_(std::move(store)), start_blocking_(std::move(start_blocking)) {}

void NetworkConsentGate::install(const std::shared_ptr<ManagedContentPolicy>& service) {
  {
    const std::lock_guard lock(install_mutex_);
    if (!installed_) {
      installed_ = true;
      service_ = service;
    }
  }
  refresh();
}

void NetworkConsentGate::refresh() {
  // Held across both the read and the write, so an overlapping refresh cannot put an older answer
  // over a newer one.
  const std::lock_guard lock(refresh_mutex_);
  std::shared_ptr<ManagedContentPolicy> service;
  {
    const std::lock_guard installed(install_mutex_);
    service = service_.lock();
  }
  if (!service) return;
  const auto store = store_ ? store_() : nullptr;
  const auto updates = core::network_consent_key(core::NetworkConsentItem::BlockerUpdates);
  // A missing store or key counts as no consent, so the flag becomes 0.
  const bool allowed = store && updates && app::read_consented_switch(*store, *updates);
  service->filter_downloads_allowed.store(allowed ? 1 : 0);
}

bool NetworkConsentGate::setting_changed(std::string_view key) {
  return core::setting_key_is(core::NetworkConsentItem::BlockerUpdates, key) && start_refresh();
}

bool NetworkConsentGate::start_refresh() {
  return start_blocking_ && start_blocking_([this] { refresh(); });
}

}  // namespace nomvel::desktop
