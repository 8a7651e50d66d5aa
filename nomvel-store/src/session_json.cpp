/*
 * Converts session models to and from JSON text, with the target type as the only difference
 * between the readers. They all share kSessionReadOptions, so a change there affects every format
 * at once. Snapshot decoding uses read_browser_session_json, and the repair at load encodes
 * through write_session_state_json. Failures come back as values.
 */
#include "nomvel/store/session_json.hpp"

#include "nomvel/core/session.hpp"
#include "nomvel/core/session_records.hpp"

namespace nomvel::store {

std::expected<std::string, json::WriteError> write_session_state_json(const core::BoundedSessionState& state) {
  return json::write_checked(state);
}

std::expected<core::BoundedSessionState, json::ReadError> read_browser_session_json(std::string_view text) {
  return json::read<core::BoundedSessionState>(text, kSessionReadOptions);
}

std::expected<core::StoredSession, json::ReadError> read_stored_session_json(std::string_view text) {
  return json::read<core::StoredSession>(text, kSessionReadOptions);
}

std::expected<core::V1Session, json::ReadError> read_v1_session_json(std::string_view text) {
  return json::read<core::V1Session>(text, kSessionReadOptions);
}

std::expected<core::LegacySplitPane, json::ReadError> read_legacy_split_pane_json(std::string_view text) {
  return json::read<core::LegacySplitPane>(text, kSessionReadOptions);
}

}  // namespace nomvel::store
