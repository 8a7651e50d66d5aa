/*
 * Answers two questions for an observation: whether a clip owner window is still the one that was
 * placed, and whether a visit to a site may be counted. Counts are kept per profile and host in a
 * bounded table that the engine host creates on first use.
 */
#include "nomvel/engine/work_observation_checks.hpp"

#include <functional>

#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/registration_guards.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

bool clip_owner_still_valid(const ClipOwnerCheck& check, platform::win32::WindowSystem& windows,
                            platform::Clock& clock) {
  if (!check.state || check.state->load() != kClipOwnerPlaced) return false;
  if (clock.now() >= check.deadline) return false;
  // Windows can reuse window handles, so live handles alone prove little; the parent and the token
  // property must match as well.
  if (!windows.IsWindow(check.observation) || !windows.IsWindow(check.owner)) return false;
  if (windows.GetParent(check.observation) != check.owner) return false;
  return windows.GetPropW(check.observation, kObservationClipProperty) == check.token;
}

std::size_t SitePresenceKeyHash::operator()(const SitePresenceKey& key) const noexcept {
  static const ViewKeyHash profile_hash;
  return profile_hash(key.profile) ^ (std::hash<std::string>{}(key.host) * 0x9E37'79B9'7F4A'7C15ull);
}

void SitePresenceTable::record(const ViewKey& profile, std::string_view host) {
  SitePresenceKey key{profile, core::utf8::ascii_lower(host)};
  // A new key that arrives when the table is full empties it, so the table stays within its
  // capacity and earlier counts start over; a known key still counts up.
  if (counts_.size() > kSitePresenceCapacity - 1 && !counts_.contains(key)) counts_.clear();
  ++counts_[std::move(key)];
}

std::optional<std::uint64_t> SitePresenceTable::count(const ViewKey& profile, std::string_view host) const {
  const auto found = counts_.find(SitePresenceKey{profile, core::utf8::ascii_lower(host)});
  if (found == counts_.end()) return std::nullopt;
  return found->second;
}

SitePresenceTable& EngineHost::site_presence() {
  if (!site_presence_) site_presence_ = std::make_shared<SitePresenceTable>();
  return *site_presence_;
}

bool record_site_presence(SitePresenceTable& table, bool gates_passed, ViewCell& cell, std::uint64_t document,
                          const std::optional<ViewKey>& profile) {
  if (!gates_passed || !profile) return false;
  const std::optional<CommittedDocumentUrl> committed = committed_document_url(cell);
  // The view may have committed another document since the caller noted its epoch; such a visit is
  // not counted.
  if (!committed || committed->epoch != document) return false;
  const std::optional<url::Url> parsed = url::parse(committed->url);
  if (!parsed || !parsed->has_host() || parsed->host().empty()) return false;
  table.record(*profile, parsed->host());
  return true;
}

}  // namespace nomvel::engine
