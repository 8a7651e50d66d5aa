#pragma once
// The session text of an older profile's `session` table, in either of its two older forms, as the current session:
// the version-2 form with identifiers as texts is tried first, the version-1 list of tabs second.

#include <optional>
#include <string_view>

#include "nomvel/core/session.hpp"
#include "nomvel/core/session_records.hpp"

namespace nomvel::store {

// Nothing when the text fails the bounded JSON check, reads as neither form, or converts to no session: a
// version-2 record that reads but breaks a conversion rule is not tried as a version-1 one. The session is taken
// only when it equals its own canonical form.
std::optional<core::BoundedSessionState> decode_legacy_session(std::string_view text);

// The conversions alone, for a record already read.
std::optional<core::BoundedSessionState> convert_stored_session(const core::StoredSession& stored);
std::optional<core::BoundedSessionState> convert_v1_session(const core::V1Session& stored);

}  // namespace nomvel::store
