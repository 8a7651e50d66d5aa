#pragma once
// The store's small questions: each routine runs one fixed statement on a connection the caller holds, inside
// whatever transaction the caller has open, and gives one typed value or row. Each prepares its statement afresh
// and never takes or evicts an entry of the connection's statement cache. Long values are bounded inside the
// statement, so an over-long stored value is never loaded; a null flag read beside a bounded value tells a
// missing value (flag true) from one over its bound (flag false, value absent).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/store/connection.hpp"

namespace nomvel::store {

// A nullable text column read through its bound.
struct BoundedText {
  bool is_null = false;
  std::optional<std::string> value;
  friend bool operator==(const BoundedText&, const BoundedText&) = default;
};

inline constexpr std::int64_t kSessionSnapshotReadLimit = 16'777'216;
inline constexpr std::int64_t kFocusSplitsReadLimit = 262'144;
inline constexpr std::int64_t kSettingValueReadLimit = 65'536;

// A count of rows as the commands answer it in 32 bits: a negative count as 0, a larger one as 4,294,967,295.
std::uint32_t saturated_count(std::int64_t count);

// ---- History ----
// The first row of the URL's history; absent when it has none.
StoreResult<std::optional<std::int64_t>> first_history_row(Connection& connection, std::string_view url);

// ---- Bookmarks ----
// Rows deleted (0 when there was none); rows removed by the cascade below it are not counted.
StoreResult<std::int64_t> delete_bookmark_row(Connection& connection, std::int64_t id);
StoreResult<std::int64_t> count_bookmarks(Connection& connection);
// The smallest id among the bookmarks whose URL equals `url` exactly.
StoreResult<std::optional<std::int64_t>> find_bookmark_by_url(Connection& connection, std::string_view url);

// ---- Downloads ----
struct DownloadRow {
  std::string session;
  std::uint32_t revision = 0;
  bool terminal = false;
  std::string payload;
  friend bool operator==(const DownloadRow&, const DownloadRow&) = default;
};
StoreResult<std::int64_t> count_downloads(Connection& connection);
StoreResult<std::optional<DownloadRow>> read_download_row(Connection& connection, std::string_view id);
StoreResult<std::optional<std::string>> read_terminal_download_payload(Connection& connection, std::string_view id);
StoreResult<std::int64_t> count_other_download_cleanups(Connection& connection, std::string_view id);

// ---- Settings, state and the session snapshot ----
// The value bounded to the settings' own limit of 65,536 bytes: a longer one is never loaded and reads as
// flag false, value absent.
StoreResult<std::optional<BoundedText>> read_setting_text(Connection& connection, std::string_view key);
// The last profile, bounded to 26 bytes.
StoreResult<std::optional<BoundedText>> read_last_profile(Connection& connection);
StoreResult<bool> session_snapshot_exists(Connection& connection);
struct SessionSnapshotRow {
  std::int64_t schema_version = 0;
  std::optional<std::string> data;  // absent when over 16,777,216 bytes
  friend bool operator==(const SessionSnapshotRow&, const SessionSnapshotRow&) = default;
};
StoreResult<SessionSnapshotRow> read_session_snapshot(Connection& connection);

// ---- The older essentials tables ----
StoreResult<std::int64_t> count_items(Connection& connection);
struct FocusRow {
  BoundedText active_space;  // bounded to 26 bytes
  BoundedText active_item;   // bounded to 26 bytes
  BoundedText splits;        // bounded to 262,144 bytes
  friend bool operator==(const FocusRow&, const FocusRow&) = default;
};
StoreResult<FocusRow> read_focus_row(Connection& connection);

// ---- User resources and task lists ----
// The newest live media resource fetched from `url` or holding the bytes of `digest`, so that one picture fetched
// twice is kept once.
StoreResult<std::optional<std::string>> find_fetched_media_resource(Connection& connection, std::string_view url,
                                                                    std::string_view digest);
StoreResult<std::int64_t> count_user_resources(Connection& connection);
StoreResult<std::int64_t> count_resource_receipts(Connection& connection);
StoreResult<bool> user_resource_exists(Connection& connection, std::string_view id);
StoreResult<bool> note_resource_exists(Connection& connection, std::string_view id);
// Whether a resource of the list stands at the largest revision and can take no further change.
StoreResult<bool> task_list_has_exhausted_resource(Connection& connection, std::string_view task_list_id);
// The stored body total less the byte length of this resource's body (0 when it has none).
StoreResult<std::int64_t> usage_bytes_without_resource(Connection& connection, std::string_view id);
StoreResult<std::int64_t> read_resource_usage_bytes(Connection& connection);
StoreResult<std::int64_t> count_live_task_lists(Connection& connection);
StoreResult<bool> live_task_list_exists(Connection& connection, std::string_view id);

// ---- Work records ----
StoreResult<std::int64_t> count_work_memories(Connection& connection);
// Whether the Work row exists.
StoreResult<bool> probe_work_row(Connection& connection, std::string_view work_id);
StoreResult<std::uint64_t> count_works(Connection& connection);
StoreResult<std::uint64_t> count_work_plans(Connection& connection, std::string_view work_id);
struct AuthoringReceipt {
  Bytes request_digest;
  std::string body;  // bounded to 512 bytes, the table's own bound
  friend bool operator==(const AuthoringReceipt&, const AuthoringReceipt&) = default;
};
StoreResult<std::optional<AuthoringReceipt>> read_authoring_receipt(Connection& connection,
                                                                    std::string_view command_id);
struct WorkEventSummary {
  std::int64_t count = 0;
  std::int64_t lowest_revision = 0;
  std::int64_t highest_revision = 0;
  // Events of the kinds 'created', 'objective_edited', 'question_opened', 'question_answered', 'draft_replaced'.
  std::int64_t authored_kinds = 0;
  // The revision of the latest 'objective_edited' event, 1 when there is none.
  std::int64_t objective_revision = 0;
  friend bool operator==(const WorkEventSummary&, const WorkEventSummary&) = default;
};
// Fails for a Work without events (its lowest and highest revisions are NULL).
StoreResult<WorkEventSummary> summarize_work_events(Connection& connection, std::string_view work_id);
struct WorkEventSpan {
  std::int64_t count = 0;
  std::optional<std::int64_t> lowest_revision;
  std::optional<std::int64_t> highest_revision;
  friend bool operator==(const WorkEventSpan&, const WorkEventSpan&) = default;
};
StoreResult<WorkEventSpan> read_work_event_span(Connection& connection, std::string_view work_id);
StoreResult<std::uint64_t> count_work_environments(Connection& connection);
StoreResult<std::optional<std::string>> read_environment_selection(Connection& connection, std::string_view space_id);

// ---- Work media, agent work and the write-ahead log ----
struct RecordMediaCounts {
  std::uint64_t in_step = 0;     // rows of this profile, attempt and step
  std::uint64_t in_profile = 0;  // rows of this profile
  std::uint64_t total_png_bytes = 0;  // over every profile
  friend bool operator==(const RecordMediaCounts&, const RecordMediaCounts&) = default;
};
StoreResult<RecordMediaCounts> count_record_media(Connection& connection, std::string_view profile_id,
                                                  std::string_view attempt_id, std::string_view step_id);
StoreResult<std::int64_t> sum_agent_artifact_bytes(Connection& connection);
struct WalCheckpoint {
  std::int64_t busy = 0;
  std::int64_t log_frames = 0;
  std::int64_t checkpointed_frames = 0;
  friend bool operator==(const WalCheckpoint&, const WalCheckpoint&) = default;
};
StoreResult<WalCheckpoint> truncate_write_ahead_log(Connection& connection);
// Copies every committed frame of the log into the database file and flushes it, waiting up to the busy timeout for
// other writers and readers; the log itself is left in place.
StoreResult<WalCheckpoint> copy_write_ahead_log(Connection& connection);

// The first column of the one row of a statement the caller composes; `NoRow` when it gives none.
StoreResult<std::int64_t> count_by_statement(Connection& connection, std::string_view sql);

}  // namespace nomvel::store
