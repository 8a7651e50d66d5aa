#pragma once
// What storage answers the shell when it starts: the profile deletions that had begun, and the authoritative
// session with what storage knows about its state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/session.hpp"

namespace nomvel::app {

// The recovery reason that only a newer program can resolve.
inline constexpr std::string_view kSessionNewerThanSupported = "authoritative session is newer than supported";

enum class StoredSessionKind : std::uint8_t {
  // No session was ever saved: the first run.
  none,
  session,
  // The stored session cannot be restored as it is (the reason says why); storage can set it aside.
  unrestorable,
  // Only a person can resolve it, for example a session written by a newer program.
  recovery_required,
  unavailable,
};

// A profile's blocker preference as the store keeps it.
struct StoredBlockerPreference {
  core::ids::ProfileId profile;
  std::uint64_t revision = 0;
  bool enabled = false;
  friend bool operator==(const StoredBlockerPreference&, const StoredBlockerPreference&) = default;
};

// What storage keeps for a profile it registers, until the first change: the blocker on, at revision 1.
inline constexpr std::uint64_t kRegisteredProfileBlockerRevision = 1;
inline constexpr bool kRegisteredProfileBlockerEnabled = true;

struct StoredSessionLoad {
  StoredSessionKind kind = StoredSessionKind::unavailable;
  core::BoundedSessionState session;
  // The profiles whose history and favicon storage is disabled, when storage reported any.
  std::optional<std::vector<core::ids::ProfileId>> degraded_profiles;
  std::string reason;
  // Every profile's blocker preference as storage holds it beside the session; none from a port that keeps none.
  std::optional<std::vector<StoredBlockerPreference>> blocker_preferences;
};

}  // namespace nomvel::app
