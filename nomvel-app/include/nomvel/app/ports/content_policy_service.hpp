#pragma once
// The content-blocker service as the shell uses it. A service that does not compile site preferences or profile
// policies keeps the defaults, which refuse.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/ports/composition_port.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::core::blocker {
struct SitePreferencesWire;
struct PersonalSitePolicy;
}  // namespace nomvel::core::blocker

namespace nomvel::app {

using CompiledSitePolicy = std::shared_ptr<const core::blocker::PersonalSitePolicy>;

// A compiled profile policy as the shell hands it on: the artifacts are opaque to the shell, which only keeps them
// alive. Of the two artifact places a newer handle replaces the one kept before it.
using PolicyArtifact = std::shared_ptr<const void>;
using RuleCoverage = ipc::BlockerRuleCounts;
struct PolicyCompilation {
  std::uint8_t enabled = 0;  // the enabled value it was built for
  RuleCoverage coverage;
  std::array<std::uint8_t, 32> digest{};
  std::array<PolicyArtifact, 2> artifacts;
};
// Why a compilation failed: 0 source unavailable, 1 invalid source, 2 resource limit, 3 internal.
using PolicyCompileOutcome = std::expected<PolicyCompilation, std::uint8_t>;
// Called at most once, on any thread, with the compilation of the request it was handed with.
using PolicyCompileCompletion = std::move_only_function<void(PolicyCompileOutcome)>;

inline constexpr std::uint8_t kCompileAccepted = 0;
inline constexpr std::uint8_t kCompileRefused = 1;
inline constexpr std::uint8_t kCompilerUnavailable = 2;
inline constexpr std::uint8_t kCompileServiceClosed = 3;
inline constexpr std::uint8_t kRetirementQueued = 0;
inline constexpr std::uint8_t kRetirementServiceClosed = 4;

struct PolicyCompletionTable;
// A retirement the service queues: the profile, and the table its compile completions write to.
struct PolicyRetirementJob {
  core::ids::ProfileId profile;
  std::shared_ptr<PolicyCompletionTable> completions;
};

class ContentPolicyService : public CompositionPort {
 public:
  // The per-site style sheets of a profile's site preferences; null when they cannot be compiled.
  virtual CompiledSitePolicy compile_site_preferences(const core::blocker::SitePreferencesWire& preferences) {
    static_cast<void>(preferences);
    return nullptr;
  }
  // The selector of a picked element as a hide keeps it; none when it cannot be hidden safely.
  virtual std::optional<std::string> normalize_hide_selector(std::string_view selector) {
    static_cast<void>(selector);
    return std::nullopt;
  }
  // Starts the profile's compile for `ticket`: 0 accepted (the completion answers later), 1 refused, 2 no compiler
  // for an enabled policy, 3 the service is closed. A refused request drops the completion uncalled.
  virtual std::uint8_t compile_profile_policy(core::ids::ProfileId profile, std::uint64_t ticket, std::uint8_t enabled,
                                              PolicyCompileCompletion completion) {
    static_cast<void>(profile);
    static_cast<void>(ticket);
    static_cast<void>(enabled);
    static_cast<void>(completion);
    return kCompileRefused;
  }
  // Stops the service's compiler workers before `deadline` and marks it shut down; true when that was not proven.
  virtual bool shut_down_content_policy(platform::Clock::time_point deadline) {
    static_cast<void>(deadline);
    return true;
  }
  // Keeps the notice the service calls, on any thread, each time its status changes. A service whose status never
  // changes keeps none.
  virtual void listen_content_policy_status(std::function<void()> notice) { static_cast<void>(notice); }
  // Queues the profile's retirement; 4 when the service is already closed (the job is dropped).
  virtual std::uint8_t retire_profile_in_service(PolicyRetirementJob job) {
    static_cast<void>(job);
    return kRetirementServiceClosed;
  }
};

}  // namespace nomvel::app
