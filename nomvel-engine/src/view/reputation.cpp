/*
 * Settles once per process whether reputation checking stays required, and applies that choice to
 * web views. The first value written to `fixed` wins, whether it comes from launch or from the
 * first view set up. With checking off, each view is switched off and read back until a first
 * failure is recorded in `managed_reported`, which then calls the managed hook.
 */
#include "nomvel/engine/reputation.hpp"

#include <string>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace reputation {

namespace wv2 = platform::webview2;

constexpr std::uint8_t kUnset = 0;
constexpr std::uint8_t kRequired = 1;
constexpr std::uint8_t kOff = 2;

// Returns whether this call made the choice. After launch fixed `kOff`, a later attempt with
// `kRequired` gives false and leaves `kOff` in place.
bool fix(ReputationPreference& preference, std::uint8_t value) {
  std::uint8_t expected = kUnset;
  return preference.fixed.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
}

// Switches the checking off and reads it back; the failure otherwise.
wv2::Hr switch_off(wv2::WebView& web_view) {
  auto settings = web_view.get_Settings();
  if (!settings) return settings.error();
  if (!*settings) return wv2::E_POINTER;
  // A runtime without the interface answers the query with nothing.
  auto settings8 = (*settings)->as_Settings8();
  if (!settings8 || *settings8 == nullptr) return wv2::E_POINTER;
  if (const auto put = (*settings8)->put_IsReputationCheckingRequired(false); put.failed()) return put;
  const auto read = (*settings8)->get_IsReputationCheckingRequired();
  if (!read) return read.error();
  // A policy holds the setting.
  return *read ? wv2::E_ACCESSDENIED : wv2::S_OK;
}

}  // namespace reputation

void ReputationPreference::set_managed_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(hook);
}

std::function<void()> ReputationPreference::managed_hook() {
  std::lock_guard lock(hook_mutex_);
  // Returned as a copy, so the caller runs the hook after the lock is released and the hook may
  // itself call `set_managed_hook`.
  return hook_;
}

ReputationPreference& process_reputation_preference() {
  static ReputationPreference preference;
  return preference;
}

bool reputation_preference_at_launch(bool required, ReputationPreference& preference) {
  return reputation::fix(preference, required ? reputation::kRequired : reputation::kOff);
}

void apply_reputation_setting(platform::webview2::WebView& web_view, ReputationPreference& preference) {
  // A view that comes before any launch choice fixes checking as required, and a later launch
  // choice then has no effect.
  reputation::fix(preference, reputation::kRequired);
  if (preference.fixed.load(std::memory_order_acquire) != reputation::kOff) return;
  // After one recorded failure, later views are not tried.
  if (preference.managed_reported.load(std::memory_order_acquire)) return;
  const auto result = reputation::switch_off(web_view);
  if (result.succeeded()) return;
  base::write_log_line(std::string(kReputationManagedPrefix) + platform::webview2::hr_text(result));
  // Of several failures at the same time, the exchange lets just one reach the hook, though each
  // may write its log line.
  if (preference.managed_reported.exchange(true, std::memory_order_acq_rel)) return;
  if (auto hook = preference.managed_hook()) hook();
}

}  // namespace nomvel::engine
