#pragma once
// The authoritative session: decoding a stored snapshot text, proving it against the profile registry, repairing it
// in memory when it is readable but not current, building it from the older per-profile tables on first use, and the
// session-recovery record that keeps an unusable snapshot's text while the store refuses to overwrite it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/session.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/session_json.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

inline constexpr std::int64_t kCurrentSessionSchemaVersion = 2;
inline constexpr std::size_t kSessionSplitLayoutMaxNodes = 2047;

// ---- Bounds of a session about to be stored -----------------------------------------------------------------

// Depth at most 64 below the root, at most 2,047 nodes, every ratio finite and within [0.05, 0.95].
bool check_session_split_layout(const core::SplitTree& tree);
// The list limits with their element checks, and the split layout check; a session that fails is not stored.
bool check_session_state_bounds(const core::BoundedSessionState& session);

// ---- Decoding ---------------------------------------------------------------------------------------------------

// Carries no text: each caller names the failure in its own terms.
struct SessionDecodingFailure {
  friend bool operator==(const SessionDecodingFailure&, const SessionDecodingFailure&) = default;
};

// A stored snapshot text of form version 1 or 2 as the session model. Version 1 kept a profile's favourites shared
// by all its spaces (a favourite names its profile); version 2 keeps them per space (a favourite names its space).
// Each text accepts only its own form; a version-1 favourite is anchored to the first space of its profile and
// shared with the profile's other spaces. Not yet compared with the registry nor tested for canonical form.
std::expected<core::BoundedSessionState, SessionDecodingFailure> decode_session_snapshot(std::string_view text,
                                                                                        std::int64_t schema_version);

// ---- Load and recovery -----------------------------------------------------------------------------------------

// The session to restore; none on a first start (no snapshot and no profile). May record a session recovery (the
// store then stays read-only) and may set `pending_session_backup`; never writes the snapshot itself.
StoreResult<std::optional<core::BoundedSessionState>> load_authoritative_session(StoreHubState& hub);

// Keeps the first cause: a recovery already recorded is not replaced, and `recovery_reason` takes the stored one.
StoreResult<void> record_session_recovery(StoreHubState& hub, std::string_view reason, std::int64_t schema_version,
                                          const std::optional<std::string>& data);

// At most 64 profiles, none Incognito, their ids distinct and equal as a set to the profile registry.
StoreResult<void> check_snapshot_against_registry(const StoreHubState& hub, const core::BoundedSessionState& session);

// At opening: clears a recovery whose cause has gone away (only "authoritative session is newer than supported" and
// "authoritative session is not in exact canonical form"), when the snapshot still holds exactly the text the
// recovery kept and that text now decodes and matches the registry. True when it was cleared.
StoreResult<bool> clear_resolved_session_recovery(StoreHubState& hub);

// The stored recovery reason, bounded to 512 bytes ("invalid session recovery marker" when longer); none without a
// recovery row.
StoreResult<std::optional<std::string>> read_session_recovery_reason(Connection& registry);

}  // namespace nomvel::store
