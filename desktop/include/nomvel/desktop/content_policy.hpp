#pragma once
// The content-policy service as the desktop runs it: the port the application core gets, plus what the desktop
// itself needs of the service (the flag that lets it download filter lists).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

class ManagedContentPolicy : public app::ContentPolicyService {
 public:
  // Whether the service may download filter lists; written by the network-consent gate only.
  std::atomic<std::uint8_t> filter_downloads_allowed{0};
};

// The person's own site preferences compiled with the core's rules (null when they cannot be), and a picked
// element's selector as a hide keeps it (none when a style sheet cannot hide it safely): the same in every service.
app::CompiledSitePolicy compile_personal_site_policy(const core::blocker::SitePreferencesWire& preferences);
std::optional<std::string> normalize_picked_hide_selector(std::string_view selector);

// A service that blocks no request and runs no workers, so that its shutdown is proven at once: the stand-in of the
// cases that start the program's parts without the filter lists. The person's own site preferences compile with the
// core's rules, and a picked element's selector is kept only when a style sheet can hide it safely.
class AllowAllContentPolicy final : public ManagedContentPolicy {
 public:
  app::CompiledSitePolicy compile_site_preferences(const core::blocker::SitePreferencesWire& preferences) override;
  std::optional<std::string> normalize_hide_selector(std::string_view selector) override;
  // The allow-all policy (no rules) is finished at once; an enabled one has no compiler here, and once shut down
  // the service is closed.
  std::uint8_t compile_profile_policy(core::ids::ProfileId profile, std::uint64_t ticket, std::uint8_t enabled,
                                      app::PolicyCompileCompletion completion) override;
  bool shut_down_content_policy(platform::Clock::time_point deadline) override;
  // It keeps nothing per profile, so a retirement is taken at once until the service is shut down.
  std::uint8_t retire_profile_in_service(app::PolicyRetirementJob job) override;
  bool shut_down() const { return shut_down_.load(); }

 private:
  std::atomic<bool> shut_down_{false};
};

}  // namespace nomvel::desktop
