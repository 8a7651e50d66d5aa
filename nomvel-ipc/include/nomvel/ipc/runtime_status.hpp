#pragma once
// The process-local status of the browser runtime as the chrome shows it (module "nomvel_ipc"), and the holder that
// keeps it: a required restart is never taken back within one run, and the advisories are a small ordered set.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

enum class RuntimeRestartReason : std::uint8_t { RuntimeUpdate, Profile };
NOMVEL_JSON_TYPE(RuntimeRestartReason);

enum class RuntimeSecurityAdvisoryKind : std::uint8_t {
  ReviewOverdue,
  UpdateRecommended,
  UnreviewedRuntime,
  CleanupOverdue,
};
NOMVEL_JSON_TYPE(RuntimeSecurityAdvisoryKind);

enum class RuntimeSecurityUpdateTarget : std::uint8_t { Nomvel, OperatingSystem, BrowserRuntime };
NOMVEL_JSON_TYPE(RuntimeSecurityUpdateTarget);

struct RuntimeSecurityAdvisory {
  RuntimeSecurityAdvisoryKind kind = RuntimeSecurityAdvisoryKind::ReviewOverdue;
  RuntimeSecurityUpdateTarget update_target = RuntimeSecurityUpdateTarget::Nomvel;
  // The canonical order: by kind, then by target, each in declaration order.
  friend auto operator<=>(const RuntimeSecurityAdvisory&, const RuntimeSecurityAdvisory&) = default;
};
NOMVEL_JSON_TYPE(RuntimeSecurityAdvisory);

inline constexpr std::size_t kMaxSecurityAdvisories = 6;

struct RuntimeStatus {
  bool restart_required = false;
  std::optional<RuntimeRestartReason> restart_reason;
  bool session_set_aside = false;
  std::uint16_t user_content_degraded_scope_count = 0;
  std::vector<RuntimeSecurityAdvisory> security_advisories;  // canonically ordered, no repeats, at most six
  friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};
NOMVEL_JSON_TYPE(RuntimeStatus);

enum class AdvisoryRefusal : std::uint8_t { MoreThanSix };

// Keeps the one runtime status of the process. Not synchronised: its owner (the shell) serialises changes.
class RuntimeStatusHolder {
 public:
  const RuntimeStatus& status() const { return status_; }

  // Moves `restart_required` from false to true, with its reason; once set, neither goes back nor changes.
  void require_restart(RuntimeRestartReason reason);
  void set_session_set_aside(bool set_aside) { status_.session_set_aside = set_aside; }
  void set_user_content_degraded_scope_count(std::uint16_t count) { status_.user_content_degraded_scope_count = count; }
  // Replaces the advisories with these, in canonical order without repeats; more than six distinct ones are
  // refused and leave the previous list in place.
  std::expected<void, AdvisoryRefusal> set_security_advisories(std::span<const RuntimeSecurityAdvisory> advisories);
  // Adds one; a seventh distinct advisory is refused.
  std::expected<void, AdvisoryRefusal> add_security_advisory(RuntimeSecurityAdvisory advisory);

 private:
  RuntimeStatus status_;
};

namespace events {
inline constexpr std::string_view kRuntimeStatusPage = "nomvel:runtime-status";
inline constexpr std::string_view kRuntimeStatusTyped = "runtime-status-changed";
}  // namespace events

}  // namespace nomvel::ipc
