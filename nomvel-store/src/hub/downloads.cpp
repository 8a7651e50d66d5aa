// The downloads store. The statements are the store's contract with the download manager's record form: the
// reconciliation, the writer release and the clear by creation time edit the stored JSON inside SQL, so they name
// the record's own keys and values ("revision", "state", "error", "writer_released", "created_at").
#include "nomvel/store/hub/downloads.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "hub/hub_requests.hpp"
#include "hub/hub_try.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/store/hub/profile_access.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace download_store {

using core::DownloadRecord;
using core::downloads::DownloadError;

constexpr std::string_view kPruneTerminalSql =
    "DELETE FROM downloads WHERE id IN (SELECT id FROM downloads WHERE terminal=1 ORDER BY id ASC "
    "LIMIT max(0,(SELECT count(*) FROM downloads)-9999))";
constexpr std::string_view kUpsertCleanupSql =
    "INSERT INTO download_cleanup(id,session,terminal,payload) VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO UPDATE SET "
    "terminal=excluded.terminal,payload=excluded.payload WHERE download_cleanup.session=excluded.session";
constexpr std::string_view kReleaseCleanupSql =
    "UPDATE download_cleanup SET terminal=?3,payload=json_set(payload,'$.writer_released',json(?4)) "
    "WHERE id=?1 AND session=?2";
constexpr std::string_view kUpsertDownloadSql =
    "INSERT INTO downloads(id,session,revision,terminal,payload) VALUES(?1,?2,?3,?4,?5) ON CONFLICT(id) DO UPDATE "
    "SET revision=excluded.revision,terminal=excluded.terminal,payload=excluded.payload";
#define NOMVEL_STALE_DOWNLOADS "terminal=0 AND (session<>?1 OR id NOT IN (SELECT value FROM json_each(?2)))"
// A stale row whose revision can grow no more would be interrupted without a new revision, and a reader holding
// the old one could not tell: such a row is left as it is, logged and kept out of the listings, and the others
// are reconciled.
constexpr std::string_view kStaleAtTopRevisionSql =
    "SELECT id FROM downloads WHERE revision>=4294967295 AND " NOMVEL_STALE_DOWNLOADS " ORDER BY id";
constexpr std::string_view kInterruptStaleSql =
    "UPDATE downloads SET terminal=1,revision=revision+1,payload=json_set(payload,'$.revision',revision+1,"
    "'$.state','interrupted','$.error','unavailable') WHERE revision<4294967295 AND " NOMVEL_STALE_DOWNLOADS;
#undef NOMVEL_STALE_DOWNLOADS
// Each listing row carries its id after the payload, to name a row that is left out.
constexpr std::string_view kListSql =
    "SELECT payload,id FROM downloads WHERE (?1 IS NULL OR id<?1) ORDER BY id DESC LIMIT ?2";
constexpr std::string_view kCleanupScanSql =
    "SELECT payload,id FROM download_cleanup WHERE (?1 IS NULL OR id>?1) AND (session<>?2 OR terminal=1 OR "
    "id NOT IN (SELECT value FROM json_each(?3))) ORDER BY id LIMIT ?4";
constexpr std::string_view kReadDownloadSql = "SELECT payload FROM downloads WHERE id=?1";
constexpr std::string_view kForgetSql = "DELETE FROM downloads WHERE id=?1 AND terminal=1";
constexpr std::string_view kClearSql = "DELETE FROM downloads WHERE terminal=1";
constexpr std::string_view kClearSinceSql =
    "DELETE FROM downloads WHERE terminal=1 AND json_extract(payload,'$.created_at')>=?1";
constexpr std::string_view kCleanupPayloadSql = "SELECT payload FROM download_cleanup WHERE id=?1";
constexpr std::string_view kRewriteTerminalSql = "UPDATE downloads SET revision=?2,payload=?3 WHERE id=?1";
constexpr std::string_view kDeleteCleanupSql = "DELETE FROM download_cleanup WHERE id=?1";
constexpr std::string_view kReadPreferencesSql = "SELECT payload FROM download_preferences WHERE id=1";
constexpr std::string_view kSavePreferencesSql =
    "INSERT INTO download_preferences(id,payload) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload";

DownloadResult refuse(DownloadError error) { return download_result::Failed{error}; }

bool is_terminal_state(core::DownloadState state) { return state >= core::DownloadState::Completed; }

StoreResult<std::int64_t> run_statement(Connection& connection, std::string_view sql, Params params) {
  NOMVEL_HUB_TRY(statement, connection.prepare_cached(sql));
  return statement->execute(params);
}

// The optional payload text of the one row `sql` finds by `id`.
StoreResult<std::optional<std::string>> read_payload(Connection& connection, std::string_view sql,
                                                     std::string_view id) {
  NOMVEL_HUB_TRY(statement, connection.prepare_cached(sql));
  auto payload = query_one_row(*statement, {Param(id)}, [](const Row& row) { return row.read_text(0); });
  if (payload) return std::optional(std::move(*payload));
  if (payload.error().kind() == StoreError::Kind::NoRow) return std::nullopt;
  return std::unexpected(std::move(payload.error()));
}

// One page of a listing statement (payload, id): the records of the rows that read, how many rows the page held,
// and the id of its last row, where the next page starts.
struct RecordPage {
  std::vector<DownloadRecord> records;
  std::uint32_t rows = 0;
  std::optional<std::string> last_id;
};

// A row whose payload does not read, or whose id is in `left_out`, is left out of the page (the first kind logged),
// so one damaged row never hides the others.
StoreResult<RecordPage> read_record_page(Connection& connection, std::string_view sql, Params params,
                                         std::string_view table, const std::vector<std::string>& left_out) {
  NOMVEL_HUB_TRY(statement, connection.prepare_cached(sql));
  NOMVEL_HUB_TRY(rows, RowCursor::bind(*statement, params));
  RecordPage page;
  const auto read_row = [&](const Row& row) -> StoreResult<std::optional<DownloadRecord>> {
    ++page.rows;
    page.last_id = row.shown_text(1);
    if (std::ranges::binary_search(left_out, *page.last_id)) return std::nullopt;
    NOMVEL_HUB_TRY(payload, row.read_text(0));
    NOMVEL_HUB_TRY(record, read_download_record(*payload));
    return std::optional(std::move(*record));
  };
  for (;;) {
    NOMVEL_HUB_TRY(record, next_readable_row(*rows, read_row, table, 1));
    if (!*record) return page;
    if (**record) page.records.push_back(std::move(***record));
  }
}

// Up to `limit` records of a listing, page after page from `from` (the id the listing starts after), so that rows
// left out do not shorten the answer. `page_params` gives a page's parameters for its start and size.
template <class PageParams>
StoreResult<std::vector<DownloadRecord>> read_records(Connection& connection, std::string_view sql,
                                                      std::string_view table, std::uint32_t limit,
                                                      std::optional<std::string> from,
                                                      const std::vector<std::string>& left_out,
                                                      PageParams&& page_params) {
  std::vector<DownloadRecord> records;
  for (;;) {
    const auto wanted = static_cast<std::uint32_t>(limit - records.size());
    NOMVEL_HUB_TRY(page, read_record_page(connection, sql, page_params(from, wanted), table, left_out));
    for (DownloadRecord& record : page->records) records.push_back(std::move(record));
    if (records.size() >= limit || page->rows < wanted) return records;
    from = std::move(page->last_id);
  }
}

StoreResult<core::DownloadPreferences> read_stored_preferences(Connection& connection) {
  NOMVEL_HUB_TRY(statement, connection.prepare_cached(kReadPreferencesSql));
  auto payload = query_one_row(*statement, {}, [](const Row& row) { return row.read_text(0); });
  if (!payload) {
    if (payload.error().kind() == StoreError::Kind::NoRow) return core::DownloadPreferences{};
    return std::unexpected(std::move(payload.error()));
  }
  NOMVEL_HUB_TRY(preferences, with_fixed_text(json::read<core::DownloadPreferences>(*payload, json::persisted),
                                              kInvalidDownloadPreferences));
  if (!core::download_preferences_are_valid(*preferences)) {
    return std::unexpected(store_error_text(kInvalidDownloadDirectory));
  }
  return std::move(*preferences);
}

class Commands {
 public:
  explicit Commands(Connection& connection) : c_(connection) {}

  StoreResult<DownloadResult> operator()(const download_command::Save& k) {
    const DownloadRecord& record = k.record;
    if (!core::download_record_is_valid(record)) return refuse(DownloadError::Invalid);
    const std::string payload = json::write(record);
    if (payload.size() > kDownloadPayloadMaxBytes) return refuse(DownloadError::Invalid);
    const std::string id = record.id.to_string();
    const std::string session = record.session.to_string();

    NOMVEL_HUB_TRY(transaction, begin_store_transaction(c_));
    Connection& held = transaction->connection();
    NOMVEL_HUB_TRY(stored, read_download_row(held, id));
    if (*stored) {
      if ((*stored)->payload == payload) return download_result::Done{};
      // A save prepared from an older revision, or one of another run of the download manager, must not overwrite
      // what a newer save stored; and a finished download never changes again.
      if ((*stored)->session != session || (*stored)->terminal || (*stored)->revision >= record.revision) {
        return refuse(DownloadError::Invalid);
      }
    } else {
      NOMVEL_HUB_TRY(pruned, held.execute(kPruneTerminalSql));
      NOMVEL_HUB_TRY(rows, count_downloads(held));
      if (*rows >= kDownloadRowsMax) return refuse(DownloadError::Capacity);
    }

    const bool terminal = is_terminal_state(record.state);
    if (record.staging && record.staging_identity) {
      NOMVEL_HUB_TRY(others, count_other_download_cleanups(held, id));
      if (*others >= kDownloadRowsMax) return refuse(DownloadError::Capacity);
      const Param params[] = {id, session, terminal ? 1 : 0, payload};
      NOMVEL_HUB_TRY(journaled, run_statement(held, kUpsertCleanupSql, params));
    }
    if (terminal) {
      // The staging file may still be open in the writer: its clean-up row becomes terminal (and so due for
      // removal) only once the writer has let go of it.
      const bool released = record.writer_released;
      const Param params[] = {id, session, released ? 1 : 0, released ? "true" : "false"};
      NOMVEL_HUB_TRY(marked, run_statement(held, kReleaseCleanupSql, params));
    }
    const Param params[] = {id, session, record.revision, terminal ? 1 : 0, payload};
    NOMVEL_HUB_TRY(written, run_statement(held, kUpsertDownloadSql, params));
    NOMVEL_HUB_TRY(committed, transaction->commit());
    return download_result::Done{};
  }

  StoreResult<DownloadResult> operator()(const download_command::List& k) {
    if (auto refused = check_listing(k.limit, k.active)) return *refused;
    NOMVEL_HUB_TRY(reconciled, interrupt_stale(k.session, k.active));
    std::optional<std::string> before = k.before ? std::optional(k.before->to_string()) : std::nullopt;
    std::array<Param, 2> params;
    NOMVEL_HUB_TRY(records,
                   read_records(c_, kListSql, "downloads", k.limit, std::move(before), reconciled->left_out,
                                [&](const std::optional<std::string>& from, std::uint32_t wanted) {
                                  params = {Param(from), Param(wanted)};
                                  return Params(params);
                                }));
    return download_result::Records{std::move(*records)};
  }

  StoreResult<DownloadResult> operator()(const download_command::CleanupScan& k) {
    if (auto refused = check_listing(k.limit, k.active)) return *refused;
    NOMVEL_HUB_TRY(reconciled, interrupt_stale(k.session, k.active));
    std::optional<std::string> after = k.after ? std::optional(k.after->to_string()) : std::nullopt;
    const std::string session = k.session.to_string();
    std::array<Param, 4> params;
    NOMVEL_HUB_TRY(records,
                   read_records(c_, kCleanupScanSql, "download_cleanup", k.limit, std::move(after), {},
                                [&](const std::optional<std::string>& from, std::uint32_t wanted) {
                                  params = {Param(from), Param(session), Param(reconciled->active_json),
                                            Param(wanted)};
                                  return Params(params);
                                }));
    // Every staging file the scan hands out belongs to no live download any more.
    for (DownloadRecord& record : *records) record.state = core::DownloadState::Interrupted;
    return download_result::Records{std::move(*records)};
  }

  StoreResult<DownloadResult> operator()(const download_command::Read& k) {
    NOMVEL_HUB_TRY(payload, read_payload(c_, kReadDownloadSql, k.id.to_string()));
    if (!*payload) return download_result::Record{};
    NOMVEL_HUB_TRY(record, read_download_record(**payload));
    return download_result::Record{std::move(*record)};
  }

  StoreResult<DownloadResult> operator()(const download_command::Forget& k) {
    const std::string id = k.id.to_string();
    const Param params[] = {id};
    NOMVEL_HUB_TRY(deleted, run_statement(c_, kForgetSql, params));
    if (*deleted != 1) return refuse(DownloadError::Invalid);
    return download_result::Done{};
  }

  StoreResult<DownloadResult> operator()(const download_command::Clear&) {
    NOMVEL_HUB_TRY(deleted, run_statement(c_, kClearSql, {}));
    return download_result::Done{};
  }

  StoreResult<DownloadResult> operator()(const download_command::ClearSince& k) {
    const Param params[] = {k.since};
    NOMVEL_HUB_TRY(deleted, run_statement(c_, kClearSinceSql, params));
    return download_result::Done{};
  }

  StoreResult<DownloadResult> operator()(const download_command::CompleteCleanup& k) {
    const std::string id = k.id.to_string();
    NOMVEL_HUB_TRY(transaction, begin_store_transaction(c_));
    Connection& held = transaction->connection();
    NOMVEL_HUB_TRY(journaled, read_payload(held, kCleanupPayloadSql, id));
    if (!*journaled) return download_result::Done{};
    NOMVEL_HUB_TRY(cleanup, read_download_record(**journaled));
    // The file found on disk is not the staging file this row recorded: it may be someone else's, so nothing of
    // the download is let go.
    if (cleanup->staging_identity != k.staging_identity) return refuse(DownloadError::Invalid);

    NOMVEL_HUB_TRY(payload, read_terminal_download_payload(held, id));
    if (*payload) {
      NOMVEL_HUB_TRY(record, read_download_record(**payload));
      if (record->staging_identity == k.staging_identity) {
        if (record->revision == std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(store_error_text(kDownloadRevisionExhausted));
        }
        record->staging.reset();
        record->staging_identity.reset();
        ++record->revision;
        const std::string rewritten = json::write(*record);
        const Param params[] = {id, record->revision, rewritten};
        NOMVEL_HUB_TRY(updated, run_statement(held, kRewriteTerminalSql, params));
      }
    }
    const Param params[] = {id};
    NOMVEL_HUB_TRY(deleted, run_statement(held, kDeleteCleanupSql, params));
    NOMVEL_HUB_TRY(committed, transaction->commit());
    return download_result::Done{};
  }

  StoreResult<DownloadResult> operator()(const download_command::ReadPreferences&) {
    NOMVEL_HUB_TRY(preferences, read_stored_preferences(c_));
    return download_result::Preferences{std::move(*preferences)};
  }

  StoreResult<DownloadResult> operator()(const download_command::SavePreferences& k) {
    NOMVEL_HUB_TRY(preferences, read_stored_preferences(c_));
    if (const auto* directory = std::get_if<download_command::NewDirectory>(&k.change)) {
      preferences->directory = directory->directory;
      preferences->directory_identity = directory->directory_identity;
    } else {
      preferences->ask_destination = std::get<download_command::NewAskDestination>(k.change).ask_destination;
    }
    if (!core::download_preferences_are_valid(*preferences)) return refuse(DownloadError::Invalid);
    const std::string payload = json::write(*preferences);
    const Param params[] = {payload};
    NOMVEL_HUB_TRY(written, run_statement(c_, kSavePreferencesSql, params));
    return download_result::Preferences{std::move(*preferences)};
  }

 private:
  static std::optional<DownloadResult> check_listing(std::uint32_t limit,
                                                     const std::vector<core::ids::DownloadId>& active) {
    if (limit < 1 || limit > kDownloadPageMax || active.size() > kDownloadActiveMax) {
      return refuse(DownloadError::Invalid);
    }
    return std::nullopt;
  }

  struct Reconciled {
    std::string active_json;            // the active identifiers as the JSON array SQL reads
    std::vector<std::string> left_out;  // sorted ids of the stale rows that could not be interrupted
  };

  // Every unfinished download that no live download of `session` claims was cut off by an earlier run or lost by
  // this one: it becomes terminal and interrupted, but for a row at the top revision, which is left out.
  StoreResult<Reconciled> interrupt_stale(core::ids::DownloadId session,
                                          const std::vector<core::ids::DownloadId>& active) {
    std::string active_json;
    json::Writer writer(active_json);
    writer.begin_array();
    for (const core::ids::DownloadId& id : active) writer.string(id.to_string());
    writer.end_array();
    const std::string current = session.to_string();
    const Param params[] = {current, active_json};
    Reconciled reconciled;
    {
      NOMVEL_HUB_TRY(check, c_.prepare_cached(kStaleAtTopRevisionSql));
      NOMVEL_HUB_TRY(rows, RowCursor::bind(*check, params));
      for (;;) {
        NOMVEL_HUB_TRY(id, next_mapped_row(*rows, [](const Row& row) { return row.read_text(0); }));
        if (!*id) break;
        log_skipped_row("downloads", **id, kDownloadRevisionExhausted);
        reconciled.left_out.push_back(std::move(**id));
      }
    }
    NOMVEL_HUB_TRY(interrupted, run_statement(c_, kInterruptStaleSql, params));
    reconciled.active_json = std::move(active_json);
    return reconciled;
  }

  Connection& c_;
};

// Whether a kind is still served for a profile that is no longer registered but waits in the deletion journal:
// what finishes a download and cleans up its staging file.
bool serves_journaled_profile(const DownloadCommand& command) {
  if (const auto* save = std::get_if<download_command::Save>(&command)) return is_terminal_state(save->record.state);
  return std::holds_alternative<download_command::CleanupScan>(command) ||
         std::holds_alternative<download_command::CompleteCleanup>(command);
}

bool profile_is_journaled(HubProfileAccess& hub, core::ids::ProfileId profile) {
  auto journaled = hub.journaled_profiles();
  return journaled && std::ranges::find(*journaled, profile) != journaled->end();
}

}  // namespace download_store

StoreResult<core::DownloadRecord> read_download_record(std::string_view payload) {
  if (payload.size() > kDownloadPayloadMaxBytes) return std::unexpected(store_error_text(kOversizedDownloadRecord));
  NOMVEL_HUB_TRY(record,
                 with_fixed_text(json::read<core::DownloadRecord>(payload, json::persisted), kInvalidDownloadRecord));
  if (!core::download_record_is_valid(*record)) return std::unexpected(store_error_text(kInvalidDownloadMetadata));
  return std::move(*record);
}

StoreResult<DownloadResult> execute_download_command(Connection& connection, const DownloadCommand& command) {
  return std::visit(download_store::Commands(connection), command);
}

DownloadResult run_download_profiles(HubProfileAccess& hub) {
  const DownloadResult storage = download_result::Failed{core::downloads::DownloadError::Storage};
  if (hub.in_session_recovery()) return storage;
  std::vector<core::ids::ProfileId> profiles = hub.registered_profiles();
  if (profiles.size() > kDownloadProfilesMax) return storage;
  auto journaled = hub.journaled_profiles();
  if (!journaled) return storage;
  profiles.insert(profiles.end(), journaled->begin(), journaled->end());
  std::ranges::sort(profiles);
  const auto repeated = std::ranges::unique(profiles);
  profiles.erase(repeated.begin(), repeated.end());
  return download_result::Profiles{std::move(profiles)};
}

DownloadResult run_download_command(HubProfileAccess& hub, core::ids::ProfileId profile,
                                    const DownloadCommand& command) {
  const DownloadResult storage = download_result::Failed{core::downloads::DownloadError::Storage};
  if (!hub.profile_is_registered(profile) &&
      !(download_store::serves_journaled_profile(command) && download_store::profile_is_journaled(hub, profile))) {
    return storage;
  }
  if (hub.profile_degraded(profile) || hub.in_session_recovery()) return storage;
  auto connection = hub.check_profile_storage_writable(profile);
  if (!connection) return storage;
  auto answer = execute_download_command(**connection, command);
  if (!answer) return storage;
  return std::move(*answer);
}

bool request_download_profiles(StoreClient& client, DownloadCallback callback) {
  return hub_requests::send_through_hub(
      client, StoreCommandKind::download_profiles, std::move(callback),
      DownloadResult(download_result::Failed{core::downloads::DownloadError::Storage}),
      [](HubProfileAccess& hub) { return run_download_profiles(hub); });
}

bool request_download_command(StoreClient& client, core::ids::ProfileId profile, DownloadCommand command,
                              DownloadCallback callback) {
  if (const auto* save = std::get_if<download_command::Save>(&command);
      save && !core::download_record_is_valid(save->record)) {
    return false;
  }
  return hub_requests::send_through_hub(
      client, StoreCommandKind::download_command, std::move(callback),
      DownloadResult(download_result::Failed{core::downloads::DownloadError::Storage}),
      [profile, command = std::move(command)](HubProfileAccess& hub) {
        return run_download_command(hub, profile, command);
      });
}

}  // namespace nomvel::store
