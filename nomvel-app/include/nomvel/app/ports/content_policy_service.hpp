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

// A filter package's identity as the service reports it. Each field but the kind has its own presence flag: the
// identity is absent with none set, complete with all set, and invalid otherwise.
struct SourceIdentity {
  std::optional<std::uint64_t> revision;
  std::optional<std::array<std::uint8_t, 32>> digest;
  std::optional<std::int64_t> created_unix;
  std::optional<std::int64_t> expires_unix;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint32_t> count;
  std::uint8_t provenance = 0;  // `ipc::BlockerSourceProvenance`
  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

inline constexpr std::uint8_t kSupplyKindNone = 3;
// The activated source a compile reads.
struct UsableSource {
  bool present = false;
  std::uint64_t installed_revision = 0;
  bool usable = false;
  std::uint8_t kind = kSupplyKindNone;
  std::array<std::uint8_t, 32> digest{};
  friend bool operator==(const UsableSource&, const UsableSource&) = default;
};

// The source state's kinds: 0 inactive (with a reason 0..3), then idle, fresh, stale, refreshing, failed (with an
// `ipc::BlockerSourceFailure` code) and shut down.
namespace source_state {
inline constexpr std::uint8_t kInactive = 0;
inline constexpr std::uint8_t kIdle = 1;
inline constexpr std::uint8_t kFresh = 2;
inline constexpr std::uint8_t kStale = 3;
inline constexpr std::uint8_t kRefreshing = 4;
inline constexpr std::uint8_t kFailed = 5;
inline constexpr std::uint8_t kShutDown = 6;
}  // namespace source_state

// A copy of the service's status, taken under the service's lock. Generation 0 names no status; the value-made
// snapshot (generation 0, inactive for want of configuration) is what a service without filter sources reports.
struct SupplySnapshot {
  std::uint64_t generation = 0;
  SourceIdentity package;
  SourceIdentity installed;
  UsableSource usable;
  std::uint64_t source_updates = 0;
  std::uint8_t state = source_state::kInactive;
  std::uint8_t state_detail = 0;  // the inactive reason, or the failure code
  bool no_enable = false;
  bool refresh_supported = false;
  bool activation_pending = false;
  bool material_repair_pending = false;
  bool material_repair_retry_pending = false;
  bool repair_retry_pending = false;
  bool package_stale = false;
  bool refresh_due = false;
  std::optional<std::int64_t> last_refresh_attempt_unix;
  std::optional<std::uint64_t> refresh_operation;
  std::optional<std::uint32_t> source_count;
  std::optional<std::uint64_t> source_bytes;
  std::uint8_t package_provenance = 0;
  std::uint8_t installed_provenance = 0;
  friend bool operator==(const SupplySnapshot&, const SupplySnapshot&) = default;
};

// The service's answer to a source refresh: 0 accepted (with the refresh's id), 1 one is already running, 2
// refused, anything else unavailable.
inline constexpr std::uint8_t kRefreshAccepted = 0;
inline constexpr std::uint8_t kRefreshRunning = 1;
inline constexpr std::uint8_t kRefreshRefused = 2;
inline constexpr std::uint8_t kRefreshUnavailable = 3;
struct SourceRefreshAnswer {
  std::uint8_t code = kRefreshUnavailable;
  std::uint64_t id = 0;
};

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
  // The service's status; a service without filter sources keeps the default, which reports none.
  virtual SupplySnapshot policy_service_status() { return {}; }
  // The health counters of the runtime matcher that an applied policy's artifacts carry; none when they carry no
  // matcher or it reports none. A service without one keeps the default.
  virtual std::optional<ipc::BlockerRuntimeDiagnostics> policy_runtime_diagnostics(
      const std::array<PolicyArtifact, 2>& artifacts) {
    static_cast<void>(artifacts);
    return std::nullopt;
  }
  // Asks the service to refresh its filter sources.
  virtual SourceRefreshAnswer refresh_policy_sources_in_service() { return {}; }
  // Queues the profile's retirement; 4 when the service is already closed (the job is dropped).
  virtual std::uint8_t retire_profile_in_service(PolicyRetirementJob job) {
    static_cast<void>(job);
    return kRetirementServiceClosed;
  }
};

}  // namespace nomvel::app
