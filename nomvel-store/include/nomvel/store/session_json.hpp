#pragma once
// The session snapshot's JSON texts as the store writes and reads them: the current form, the two older forms it
// still imports and the legacy split layout. The readers take a text that has passed `check_bounded_json` with the
// 16,384-byte string limit, and read it with the reader's own nesting budget off: that check bounds the depth (144
// levels), and a split tree at its depth limit nests deeper than the budget's 127. Only white space may follow the
// record. A failure returns the one text and position of the first refusal, never a part of the record.

#include <expected>
#include <string>
#include <string_view>

#include "nomvel/json/json.hpp"

namespace nomvel::core {
struct BoundedSessionState;
struct StoredSession;
struct V1Session;
struct LegacySplitPane;
}  // namespace nomvel::core

namespace nomvel::store {

// The session family is read with the codec's nesting budget off: a split tree at its depth limit nests deeper than
// the budget allows. The bounded JSON check run first bounds the depth instead.
inline constexpr json::ReadOptions kSessionReadOptions{json::Rules::Persisted, false};

// Compact JSON in field order; "active_space", "active_item" and "splits" are always written (null when absent). A
// zoom or split ratio that is NaN or infinite has no form the reader takes back, and is refused naming its field
// (`bound_session` makes every zoom finite and drops a split tree whose ratio is not).
std::expected<std::string, json::WriteError> write_session_state_json(const core::BoundedSessionState& state);

std::expected<core::BoundedSessionState, json::ReadError> read_browser_session_json(std::string_view text);
std::expected<core::StoredSession, json::ReadError> read_stored_session_json(std::string_view text);
std::expected<core::V1Session, json::ReadError> read_v1_session_json(std::string_view text);
// The split layout kept apart by the older profile tables.
std::expected<core::LegacySplitPane, json::ReadError> read_legacy_split_pane_json(std::string_view text);

}  // namespace nomvel::store
