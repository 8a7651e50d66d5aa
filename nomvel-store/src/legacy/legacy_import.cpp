// The one-time legacy import and the purge of the older per-profile session tables.
#include "nomvel/store/legacy/legacy_import.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/hub/store_opening.hpp"
#include "nomvel/store/legacy/legacy_history.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/session/legacy_session.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/session/session_load.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace {

// Brings an older profile database into the current store. The legacy file is read completely into
// memory first, then import_legacy_profile_data saves the session, copies the history into the
// first profile and retires the file. Progress is kept in settings rows, and the session and
// history steps check whether they are already done, so a run that stopped halfway can be started
// again. The purge is separate: it empties the older session tables of one connection and records
// that in a setting of its own.
struct LegacyContent {
  core::BoundedSessionState session;
  LegacyHistoryRead history;
};

// Everything the import needs from the legacy file, read before anything is written; a file that cannot give a
// session is refused as a whole.
std::optional<LegacyContent> read_legacy_content(const std::string& source) {
  auto normal = normalize_store_path(source);
  if (!normal) return std::nullopt;
  // A failed check and a missing file both count as no content, and the open is not attempted for
  // either.
  auto exists = store_file_exists(*normal);
  if (!exists || !*exists) return std::nullopt;
  auto opened = open_store_file(*normal, kReadOnlyCheckOpenFlags);
  if (!opened) return std::nullopt;
  // The cast makes length count bytes instead of characters: "é" is 1 as text but 2 as a blob.
  // Data over the limit matches no branch of the CASE and comes back as NULL, so oversized text is
  // never handed over and is refused below like a missing value.
  auto statement = opened->connection.prepare(
      "SELECT CASE WHEN length(CAST(data AS BLOB)) <= ?1 THEN data END FROM session WHERE id = 1");
  if (!statement) return std::nullopt;
  auto text = query_one_row(*statement, {Param(kLegacySessionReadLimit)},
                            [](const Row& row) { return row.read_optional_text(0); });
  if (!text || !*text) return std::nullopt;
  auto session = decode_legacy_session(**text);
  if (!session) return std::nullopt;
  // Unlike the session, a history that could not be read whole does not refuse the file. Its
  // complete flag travels with the entries and later decides whether the file is deleted or kept.
  return LegacyContent{std::move(*session), import_legacy_history(opened->connection)};
}

// Inserts or overwrites, so writing the same key again on a repeated run succeeds. It opens no
// transaction, which lets import_history_once make the write part of its own.
StoreResult<void> set_setting(Connection& connection, std::string_view key, std::string_view value) {
  auto done = connection.execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
      {Param(key), Param(value)});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The rows and the marker are committed together. A repeated run therefore finds either both or
// neither, and cannot add the same visits twice.
StoreResult<void> import_history_once(Connection& connection, const std::vector<LegacyHistoryEntry>& history) {
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  Connection& held = transaction->connection();
  auto imported = read_setting_text(held, kLegacyHistoryImportedKey);
  if (!imported) return std::unexpected(std::move(imported.error()));
  // A missing row and any value other than "1" both mean that the history still has to be copied.
  if (!*imported || (*imported)->value != "1") {
    auto insert = held.prepare("INSERT INTO history (url, title, visited_at) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (const LegacyHistoryEntry& entry : history) {
      auto added = insert->execute({Param(entry.url), Param(entry.title), Param(entry.visited_at)});
      if (!added) return std::unexpected(std::move(added.error()));
    }
    // Trims the whole table, not just the new rows. SQLite accepts OFFSET only with a LIMIT, and
    // -1 means no limit. With a keep of 2 and visits id 1 at 40, id 2 at 50 and id 3 at 40, the
    // order is 2, 3, 1 and id 1 is deleted.
    auto trimmed = held.execute(
        "DELETE FROM history WHERE id IN "
        "(SELECT id FROM history ORDER BY visited_at DESC, id DESC LIMIT -1 OFFSET ?1)",
        {Param(kLegacyImportHistoryKeep)});
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
    if (auto marked = set_setting(held, kLegacyHistoryImportedKey, "1"); !marked) return marked;
    if (auto pruned = prune_history_to_budget(held); !pruned) return pruned;
  }
  return transaction->commit();
}

// Renames the legacy file, and its write-ahead log when there is one, to the name that says its history was not
// read whole; the process generation keeps a second set-aside file from replacing an earlier one.
StoreResult<void> set_aside_legacy_source(const std::string& source, core::Ulid generation) {
  const std::string kept = source + std::string(kLegacyUnreadHistorySuffix) + core::format_ulid(generation);
  // The log takes the new name plus "-wal", because SQLite finds a log by its database's name. The
  // database itself gets no existence check, so its absence is an error, while a missing log is
  // skipped.
  for (std::string_view side : {"", "-wal"}) {
    const std::string from = source + std::string(side);
    if (!side.empty()) {
      auto exists = store_file_exists(from);
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (!*exists) continue;
    }
    // With RENAME_NOREPLACE an existing target makes the call fail instead of being overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, (kept + std::string(side)).c_str(), RENAME_NOREPLACE) != 0) {
      return std::unexpected(os_error(errno));
    }
  }
  base::write_log_line("store: the older database's history could not be read whole; the file is kept as " + kept);
  return {};
}

}  // namespace

StoreResult<void> import_legacy_profile_data(StoreHubState& hub, const std::string& source) {
  auto content = read_legacy_content(source);
  if (!content) return std::unexpected(store_error_text(kInvalidLegacyDatabase));
  // This row must exist before the end of the import, where a plain UPDATE turns it into
  // "complete" and would change nothing without it.
  if (auto started = set_setting(hub.registry, kLegacyImportStateKey, "started"); !started) return started;

  auto present = session_snapshot_exists(hub.registry);
  if (!present) return std::unexpected(std::move(present.error()));
  // A session already in the store wins, and the legacy one is then not saved over it.
  if (!*present) {
    if (auto applied = save_authoritative_session(hub, content->session); !applied) return applied;
  }
  // Loaded back instead of taken from the legacy content, since an already present session may
  // have other profiles.
  auto session = load_authoritative_session(hub);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session || (*session)->profiles.empty()) {
    return std::unexpected(store_error_text(kLegacyImportWithoutProfile));
  }
  // The whole history goes to the first profile: with profiles A and B, B receives nothing.
  auto connection = check_profile_storage_writable(hub, (*session)->profiles.front().id);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto imported = import_history_once(**connection, content->history.entries); !imported) return imported;

  // A file whose history could not be read whole still holds visits that exist nowhere else: it is set aside before
  // the import is marked complete (after which an opening would delete it), never deleted.
  if (!content->history.complete) {
    if (auto kept = set_aside_legacy_source(source, hub.process_generation); !kept) return kept;
  }
  auto completed = hub.registry.execute("UPDATE settings SET value = 'complete' WHERE key = ?1",
                                        {Param(kLegacyImportStateKey)});
  if (!completed) return std::unexpected(std::move(completed.error()));
  // The file was renamed above, so nothing is left to remove under the source name.
  if (!content->history.complete) return {};
  return remove_store_file_if_present(source);
}

// The marker is written last. If the deletion or the checkpoint reports an error, the next call
// runs everything again, which does no harm on tables that are already empty.
StoreResult<void> purge_legacy_session_tables(Connection& connection) {
  auto purged = read_setting_text(connection, kLegacySessionPurgeKey);
  if (!purged) return std::unexpected(std::move(purged.error()));
  if (*purged && (*purged)->value == "complete") return {};
  {
    // The inner block ends the transaction before the checkpoint, which SQLite refuses while the
    // same connection has a write transaction open.
    auto transaction = begin_store_transaction(connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto emptied = transaction->connection().execute_script("DELETE FROM items; DELETE FROM spaces; DELETE FROM focus;");
        !emptied) {
      return emptied;
    }
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  // The deleted rows must not stay readable in the log either.
  if (auto checkpoint = connection.execute_script("PRAGMA wal_checkpoint(TRUNCATE);"); !checkpoint) return checkpoint;
  return set_setting(connection, kLegacySessionPurgeKey, "complete");
}

}  // namespace nomvel::store
