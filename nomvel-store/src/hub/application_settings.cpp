// The application settings of the registry database: the registry of keys loaded at start, the writes of the
// actor's setting buffer and the two reads.

#include "nomvel/store/hub/application_settings.hpp"

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {

namespace application_settings {

// Guards a small key/value table in the registry database at each point where it is touched.
// Loading turns the stored keys into a set and refuses the whole table when its size or contents
// break the limits. A flush hands a batch of pending writes to write_setting_rows, which runs them
// one by one and reports a separate outcome for each. Reads check the key first, travel to the hub
// as a request and end in read_setting_row, and the two public reads differ only in how much they
// tell about a failure.
StoreResult<std::int64_t> count_setting_rows(Connection& registry) {
  auto statement = registry.prepare_cached("SELECT count(*) FROM settings");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
}

void log_rejected(std::string_view key) {
  base::write_log_line("store: application-setting write was rejected after admission for key " + std::string(key));
}

void log_failed(std::string_view error) {
  base::write_log_line("store: application-setting write failed: " + std::string(error));
}

// One write: written, or why not. Rejected writes can never be written as the table stands, so they leave the
// buffer instead of being retried for ever.
DeferredWrite write_one(Connection& registry, const PendingSetting& write) {
  // Needs no database access, and the same key and value would fail it again on every flush, hence
  // dropped and not retry.
  if (!setting_write_fits(write.key, write.value)) {
    log_rejected(write.key);
    return DeferredWrite::dropped;
  }
  // Every store error below goes through this one exit: it is logged and the write is kept for
  // another attempt, because the error says nothing against the write itself.
  const auto failed = [](const StoreError& error) {
    log_failed(error.display_text());
    return DeferredWrite::retry;
  };
  // Whether the key already has a row decides if capacity matters at all. An update adds no row,
  // so it must still go through when the table is full.
  auto exists = registry.prepare_cached("SELECT EXISTS(SELECT 1 FROM settings WHERE key = ?1)");
  if (!exists) return failed(exists.error());
  auto present = query_one_row(*exists, {Param(write.key)}, [](const Row& row) { return row.read_flag(0); });
  if (!present) return failed(present.error());
  if (!*present) {
    // Only a new key gets here. The count covers all rows, including those whose key the loader
    // skipped. With exactly kSettingKeyCapacity rows stored the comparison is true and the new key
    // is dropped, while one row fewer still lets it in.
    auto full = registry.prepare_cached("SELECT count(*) >= ?1 FROM settings");
    if (!full) return failed(full.error());
    auto at_capacity = query_one_row(*full, {Param(static_cast<std::int64_t>(kSettingKeyCapacity))},
                                     [](const Row& row) { return row.read_flag(0); });
    if (!at_capacity) return failed(at_capacity.error());
    if (*at_capacity) {
      log_rejected(write.key);
      return DeferredWrite::dropped;
    }
  }
  auto upsert = registry.prepare_cached(
      "INSERT INTO settings(key, value) VALUES (?1, ?2)\n"
      "                 ON CONFLICT(key) DO UPDATE SET value = ?2");
  if (!upsert) return failed(upsert.error());
  auto changed = upsert->execute({Param(write.key), Param(write.value)});
  if (!changed) return failed(changed.error());
  // Inserting or updating one key changes exactly one row, so any other count is treated as a
  // rejection and the write leaves the buffer.
  if (*changed != 1) {
    log_rejected(write.key);
    return DeferredWrite::dropped;
  }
  return DeferredWrite::written;
}

}  // namespace application_settings

// Sizes are in bytes, and a value of exactly kSettingValueLimit bytes still fits. The cheap length
// tests run first, so the UTF-8 scans never walk oversized text.
bool setting_write_fits(std::string_view key, std::string_view value) {
  return setting_key_fits(key) && value.size() <= kSettingValueLimit && core::utf8::is_valid(key) &&
         core::utf8::is_valid(value);
}

// Counts the rows, then reads them, and accepts the result only if both passes saw the same
// number. The caller gets the complete set or an error, never the keys gathered up to a failure.
StoreResult<ApplicationSettingRegistry> load_setting_registry(Connection& registry,
                                                             const std::function<void()>& between) {
  auto counted = application_settings::count_setting_rows(registry);
  if (!counted) return std::unexpected(std::move(counted.error()));
  // A table holding exactly the capacity still loads; one row more refuses it before any key is
  // read.
  if (*counted > static_cast<std::int64_t>(kSettingKeyCapacity)) {
    return std::unexpected(store_error_text("application-setting registry exceeds persistence limit"));
  }
  // Runs between the count and the read, so rows it adds or removes show up in the final
  // comparison. It may be empty, and calling an empty std::function would throw.
  if (between) between();
  // The cast to BLOB makes length count bytes and not characters. A key outside 1 to ?1 bytes
  // matches no branch of the CASE and comes back as NULL, so oversized text is never fetched.
  auto statement = registry.prepare(
      "SELECT CASE WHEN length(CAST(key AS BLOB)) BETWEEN 1 AND ?1 THEN key END\n"
      "                 FROM settings ORDER BY key");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto cursor = RowCursor::bind(*statement, {Param(static_cast<std::int64_t>(kSettingKeyLimit))});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  ApplicationSettingRegistry keys;
  std::int64_t read = 0;
  for (;;) {
    auto stepped = cursor->statement().step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) break;
    // Counted before the key is looked at, so a skipped row still matches the first pass: with
    // three rows and one unreadable key, read is 3, the set holds 2 and the load succeeds.
    ++read;
    const Row row = cursor->statement().row();
    auto key = row.read_optional_text(0);
    if (!key) {
      // A key that cannot be read is left out of the registry rather than keeping the store from opening; its row
      // still holds one of the table's places, which the flush counts.
      log_skipped_row("settings", row.shown_text(0), key.error().display_text());
      continue;
    }
    // The outer result held a readable column, but NULL in it marks a key of forbidden length.
    // Unlike an unreadable key, this fails the whole load.
    if (!*key) return std::unexpected(store_error_text("application-setting key exceeds limit"));
    if (!keys.insert(std::move(**key)).second) {
      return std::unexpected(store_error_text("application-setting registry contains duplicate keys"));
    }
  }
  if (read != *counted) return std::unexpected(store_error_text("application-setting registry changed while loading"));
  return keys;
}

// Gives exactly one outcome per write, in the order of the writes, so the caller can match them by
// position. A write that fails does not stop the ones after it.
std::vector<DeferredWrite> write_setting_rows(Connection& registry, bool in_recovery,
                                              std::span<const PendingSetting> writes, bool& recovery_logged) {
  if (in_recovery) {
    // Held until setting the session aside ends the recovery; logged once, not at every flush.
    if (!writes.empty() && !recovery_logged) application_settings::log_failed(kSessionRecoveryReadOnly);
    recovery_logged = true;
    return std::vector<DeferredWrite>(writes.size(), DeferredWrite::held);
  }
  // Outside recovery the caller's flag is cleared, so a later recovery can be logged again.
  recovery_logged = false;
  std::vector<DeferredWrite> outcomes;
  outcomes.reserve(writes.size());
  for (const PendingSetting& write : writes) outcomes.push_back(application_settings::write_one(registry, write));
  return outcomes;
}

// Three results have to stay apart: an error for a read that failed, an empty optional for a key
// without a row, and the text itself.
std::expected<std::optional<std::string>, SettingReadFailure> read_setting_row(Connection& registry,
                                                                                std::string_view key) {
  const auto failed = std::unexpected(SettingReadFailure::failed);
  if (!setting_key_fits(key)) return failed;
  auto row = read_setting_text(registry, key);
  if (!row) return failed;
  if (!*row) return std::nullopt;
  if (!(*row)->value) return failed;  // over the value limit: never loaded
  return std::move((*row)->value);
}

std::expected<std::optional<std::string>, SettingReadFailure> read_application_setting_value(StoreClient& client,
                                                                                             std::string_view key) {
  using Answer = std::expected<std::optional<std::string>, SettingReadFailure>;
  if (!setting_key_fits(key)) return std::unexpected(SettingReadFailure::failed);
  // The closure owns a copy of the key and does not depend on the caller's view. Its answer is
  // itself an expected, so a request without an answer and a failed read are two separate layers,
  // both given to the caller as failed.
  auto answer = client.request<Answer>(StoreCommandKind::read_application_setting_value,
                                       [key = std::string(key)](StoreHub& hub) -> Answer {
                                         StoreHubState* state = hub.hub_state();
                                         if (!state) return std::unexpected(SettingReadFailure::failed);
                                         return read_setting_row(state->registry, key);
                                       });
  if (!answer) return std::unexpected(SettingReadFailure::failed);
  return std::move(*answer);
}

// The lenient form of the read: a bad key, a failed request, a failed read and a missing row all
// give an empty optional. A caller that must tell failure from absence needs
// read_application_setting_value.
std::optional<std::string> read_application_setting(StoreClient& client, std::string_view key) {
  if (!setting_key_fits(key)) return std::nullopt;
  auto answer = client.request<std::optional<std::string>>(
      StoreCommandKind::read_application_setting, [key = std::string(key)](StoreHub& hub) -> std::optional<std::string> {
        StoreHubState* state = hub.hub_state();
        if (!state) return std::nullopt;
        return read_setting_row(state->registry, key).value_or(std::nullopt);
      });
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace nomvel::store
