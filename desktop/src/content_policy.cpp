#include "nomvel/desktop/content_policy.hpp"

#include <memory>
#include <utility>

#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/core/blocker/site_settings.hpp"

namespace nomvel::desktop {

app::CompiledSitePolicy compile_personal_site_policy(const core::blocker::SitePreferencesWire& preferences) {
  auto policy = core::blocker::group_personal_site_policy(preferences);
  if (!policy) return nullptr;
  return std::make_shared<const core::blocker::PersonalSitePolicy>(std::move(*policy));
}

std::optional<std::string> normalize_picked_hide_selector(std::string_view selector) {
  if (selector.empty() || selector.size() > core::blocker::kMaxHideSelectorBytes ||
      !core::blocker::is_safe_hide_selector(selector)) {
    return std::nullopt;
  }
  return std::string(selector);
}

app::CompiledSitePolicy AllowAllContentPolicy::compile_site_preferences(
    const core::blocker::SitePreferencesWire& preferences) {
  return compile_personal_site_policy(preferences);
}

std::optional<std::string> AllowAllContentPolicy::normalize_hide_selector(std::string_view selector) {
  return normalize_picked_hide_selector(selector);
}

std::uint8_t AllowAllContentPolicy::compile_profile_policy(core::ids::ProfileId, std::uint64_t, std::uint8_t enabled,
                                                           app::PolicyCompileCompletion completion) {
  if (shut_down_.load()) return app::kCompileServiceClosed;
  if (enabled != 0) return app::kCompilerUnavailable;
  completion(app::PolicyCompilation{});
  return app::kCompileAccepted;
}

std::uint8_t AllowAllContentPolicy::retire_profile_in_service(app::PolicyRetirementJob) {
  return shut_down_.load() ? app::kRetirementServiceClosed : app::kRetirementQueued;
}

bool AllowAllContentPolicy::shut_down_content_policy(platform::Clock::time_point) {
  shut_down_.store(true);
  return false;
}

}  // namespace nomvel::desktop
