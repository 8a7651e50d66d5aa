// Site preference tables. Sites, origins and schemes reach SQL only as bound parameters.
#include "nomvel/store/hub/site_preferences.hpp"

#include <utility>

#include "hub/command_support.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {
// The helpers of this file, named apart from the rest of the component's sources.
namespace site_preference_commands {

// Newest first, and the later row first when times are equal. The prune statement uses the same
// order, so the rows listed are those that pruning would keep.
constexpr std::string_view kListZoomSql =
    "SELECT site, percent, set_at FROM site_zoom\n"
    "                     ORDER BY set_at DESC, rowid DESC LIMIT ?1";
// A known site is updated in place and keeps its rowid, so saving it again moves it up only
// through a newer set_at.
constexpr std::string_view kSaveZoomSql =
    "INSERT INTO site_zoom(site, percent, set_at) VALUES (?1, ?2, ?3)\n"
    "                         ON CONFLICT(site) DO UPDATE SET percent = ?2, set_at = ?3";
// Zoom levels make room by dropping the oldest rows beyond the ?1 newest, whereas the other three
// tables refuse a new key when they are full. The LIMIT of -1 lifts the bound that SQLite would
// need before an OFFSET.
constexpr std::string_view kPruneZoomSql =
    "DELETE FROM site_zoom WHERE site IN (\n"
    "                             SELECT site FROM site_zoom\n"
    "                             ORDER BY set_at DESC, rowid DESC\n"
    "                             LIMIT -1 OFFSET ?1\n"
    "                         )";
constexpr std::string_view kForgetZoomSql = "DELETE FROM site_zoom WHERE site = ?1";

constexpr std::string_view kListPopupSql = "SELECT origin FROM popup_sites ORDER BY origin LIMIT ?1";
constexpr std::string_view kListAppLinkSql =
    "SELECT origin, scheme FROM app_link_sites ORDER BY origin, scheme LIMIT ?1";
constexpr std::string_view kListDownloadSql = "SELECT origin, allowed FROM download_sites ORDER BY origin LIMIT ?1";

// The count covers the whole table and EXISTS looks for the one key, so a single row answers both
// questions, even for an empty table. add_within_capacity reads them by position: count first,
// existence second.
constexpr std::string_view kCountPopupSql =
    "SELECT count(*), EXISTS(SELECT 1 FROM popup_sites WHERE origin = ?1)\n"
    "                     FROM popup_sites";
// The key is the pair of origin and scheme. One origin with three schemes takes three rows of the
// capacity.
constexpr std::string_view kCountAppLinkSql =
    "SELECT count(*),\n"
    "                            EXISTS(SELECT 1 FROM app_link_sites WHERE origin = ?1 AND scheme = ?2)\n"
    "                     FROM app_link_sites";
constexpr std::string_view kCountDownloadSql =
    "SELECT count(*), EXISTS(SELECT 1 FROM download_sites WHERE origin = ?1)\n"
    "                     FROM download_sites";

// Adding a key that is already there changes nothing and is no error. The row has no other column
// to update.
constexpr std::string_view kAddPopupSql = "INSERT OR IGNORE INTO popup_sites(origin) VALUES (?1)";
constexpr std::string_view kAddAppLinkSql = "INSERT OR IGNORE INTO app_link_sites(origin, scheme) VALUES (?1, ?2)";
// Here the row carries a value beside its key, so a repeated origin must overwrite it and cannot
// simply be ignored as in the two statements above.
constexpr std::string_view kSetDownloadSql =
    "INSERT INTO download_sites(origin, allowed) VALUES (?1, ?2)\n"
    "                 ON CONFLICT(origin) DO UPDATE SET allowed = excluded.allowed";

// The forget statements match no row when the key is absent, which SQLite does not treat as an
// error, so forgetting twice succeeds twice.
constexpr std::string_view kForgetPopupSql = "DELETE FROM popup_sites WHERE origin = ?1";
constexpr std::string_view kForgetAppLinkSql = "DELETE FROM app_link_sites WHERE origin = ?1 AND scheme = ?2";
constexpr std::string_view kForgetDownloadSql = "DELETE FROM download_sites WHERE origin = ?1";

// Chooses how serve admits a profile. The listings use reader and do not cause a commit; the
// functions that change a table use writer.
enum class Gate : std::uint8_t {
  reader,
  writer,  // a profile not admitted yet may be registered by the pending session, which is committed first
};

// Runs `body` on the admitted profile's connection. Nothing when the gate refuses (silently) or `body` fails; the
// failure is logged under `operation` unless it is empty.
template <class T, class Body>
std::optional<T> serve(StoreHub& hub, core::ids::ProfileId profile, Gate gate, std::string_view operation,
                       Body&& body) {
  auto connection = gate == Gate::writer ? command_support::admitted_connection_after_commit(hub, profile)
                                         : command_support::admitted_connection(hub, profile);
  // A profile that is not admitted leaves here without a log entry, even when an operation name
  // was given.
  if (!connection) return std::nullopt;
  // When the connection itself failed, its error takes the place of a result of `body`, so both
  // kinds of failure run through the same logging below. The three dereferences go through the
  // admission, the connection result and the handle it holds.
  StoreResult<T> result = *connection ? body(***connection) : StoreResult<T>(std::unexpected(connection->error()));
  // A `false` from `body` is a success at this point: it is returned as a value and not logged.
  // Only an error reaches the lines below.
  if (result) return std::move(*result);
  if (!operation.empty()) command_support::log_profile_failure(operation, profile, result.error());
  return std::nullopt;
}

// Collects the rows that `reader` accepts. The reader can answer in three ways: an error ends the
// whole listing, an empty optional skips the row, and a value is added.
template <class T, class Reader>
StoreResult<std::vector<T>> read_rows(Connection& connection, std::string_view sql, Reader&& reader) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The four list statements take this one parameter as their LIMIT. Rows that the reader skips
  // have already been counted by it.
  auto rows = RowCursor::bind(*statement, {kSitePreferenceCapacity});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<T> out;
  for (;;) {
    auto row = next_mapped_row(*rows, reader);
    if (!row) return std::unexpected(std::move(row.error()));
    // The levels of `row` are tested from the outside in: the read failed, there are no more rows,
    // the reader skipped this row. Taking the second for the third would make the loop go on past
    // the end.
    if (!*row) return out;
    if (**row) out.push_back(std::move(***row));
  }
}

// Only the success of the parse matters here; the parsed origin is dropped and the text is used as
// it is stored.
bool is_canonical_origin(std::string_view origin) { return core::parse_site_origin_text(origin).has_value(); }

// A stored origin that is not canonical stays in the table but is never reported: the readers give it as nothing.
StoreResult<std::optional<std::string>> read_popup_row(const Row& row) {
  auto origin = row.read_text(0);
  if (!origin) return std::unexpected(std::move(origin.error()));
  if (!is_canonical_origin(*origin)) return std::nullopt;
  return std::optional(std::move(*origin));
}

// Both parts must hold: a canonical origin with a scheme that does not pass the check is skipped
// just like a bad origin.
StoreResult<std::optional<AppLinkSite>> read_app_link_row(const Row& row) {
  auto origin = row.read_text(0);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto scheme = row.read_text(1);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  if (!is_canonical_origin(*origin) || !core::is_valid_custom_scheme(*scheme)) return std::nullopt;
  return std::optional(AppLinkSite{std::move(*origin), std::move(*scheme)});
}

// Both columns are read before the origin is judged, so a flag that cannot be read fails the
// listing even in a row that would have been skipped.
StoreResult<std::optional<DownloadSite>> read_download_site_row(const Row& row) {
  auto origin = row.read_text(0);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto allowed = row.read_flag(1);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!is_canonical_origin(*origin)) return std::nullopt;
  return std::optional(DownloadSite{std::move(*origin), *allowed});
}

// No row is skipped here: the site is reported as stored, and the optional is there to fit the
// shape that read_rows expects. A percent that cannot be read as a 16-bit value fails the whole
// listing.
StoreResult<std::optional<ZoomLevelEntry>> read_zoom_row(const Row& row) {
  auto site = row.read_text(0);
  if (!site) return std::unexpected(std::move(site.error()));
  auto percent = row.read_u16(1);
  if (!percent) return std::unexpected(std::move(percent.error()));
  auto set_at = row.read_i64(2);
  if (!set_at) return std::unexpected(std::move(set_at.error()));
  return std::optional(ZoomLevelEntry{std::move(*site), *percent, *set_at});
}

// The answer of a count statement: how many rows the table holds, and whether the key is among
// them.
struct Occupancy {
  std::int64_t count = 0;
  bool exists = false;
};

// Adds or rewrites a key in one transaction, unless the key is new and the table already holds its 512 rows: then
// nothing changes and the answer is false.
StoreResult<bool> add_within_capacity(Connection& connection, std::string_view count_sql, std::string_view add_sql,
                                      Params key, Params row) {
  // The count and the write share one transaction, so the count on which the decision rests still
  // holds when the row is written.
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  Connection& held = transaction->connection();
  auto counter = held.prepare_cached(count_sql);
  if (!counter) return std::unexpected(std::move(counter.error()));
  // `key` feeds the count statement and `row` the add statement. They are separate because the row
  // may hold more values than the key.
  auto occupancy = query_one_row(*counter, key, [](const Row& r) -> StoreResult<Occupancy> {
    auto count = r.read_i64(0);
    if (!count) return std::unexpected(std::move(count.error()));
    auto exists = r.read_flag(1);
    if (!exists) return std::unexpected(std::move(exists.error()));
    return Occupancy{*count, *exists};
  });
  if (!occupancy) return std::unexpected(std::move(occupancy.error()));
  // A known key passes even in a full table, as it adds no row. With 512 rows, a 513th origin is
  // refused, but the flag of a stored download origin can still be changed. The refusal is a plain
  // false, not an error, and leaves before anything is written.
  if (!occupancy->exists && occupancy->count >= kSitePreferenceCapacity) return false;
  auto adder = held.prepare_cached(add_sql);
  if (!adder) return std::unexpected(std::move(adder.error()));
  if (auto added = adder->execute(row); !added) return std::unexpected(std::move(added.error()));
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return true;
}

// A single statement needs no transaction of its own. The answer is true whether or not a row was
// there to delete.
StoreResult<bool> forget(Connection& connection, std::string_view sql, Params key) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto forgotten = statement->execute(key); !forgotten) return std::unexpected(std::move(forgotten.error()));
  return true;
}

// A percent stores the level; no percent removes the site's row, and `set_at` is then not used.
StoreResult<bool> save_zoom(Connection& connection, std::string_view site, std::optional<std::uint16_t> percent,
                            std::int64_t set_at) {
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  Connection& held = transaction->connection();
  if (percent) {
    if (auto saved = held.execute(kSaveZoomSql, {site, *percent, set_at}); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    // Pruning follows the insert, so the row just written is counted and judged by its own
    // `set_at` like the rest. An update of a known site adds no row.
    if (auto pruned = held.execute(kPruneZoomSql, {kSitePreferenceCapacity}); !pruned) {
      return std::unexpected(std::move(pruned.error()));
    }
  } else if (auto removed = held.execute(kForgetZoomSql, {site}); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // Success is reported only after the commit. An earlier error returns before it, so a saved
  // level whose pruning failed is not committed either.
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return true;
}


}  // namespace site_preference_commands

// The site is measured in bytes and must not be empty. A missing percent is valid because it asks
// for the removal of the level; a given one may equal either bound.
bool zoom_level_arguments_are_valid(std::string_view site, std::optional<std::uint16_t> percent) {
  if (site.empty() || site.size() > kZoomSiteMaxBytes) return false;
  return !percent || (*percent >= kZoomPercentMin && *percent <= kZoomPercentMax);
}

std::vector<ZoomLevelEntry> run_list_zoom_levels(StoreHub& hub, core::ids::ProfileId profile) {
  using namespace site_preference_commands;
  // The empty operation name keeps a failure out of the log.
  auto levels = serve<std::vector<ZoomLevelEntry>>(hub, profile, Gate::reader, "", [](Connection& c) {
    return read_rows<ZoomLevelEntry>(c, kListZoomSql, read_zoom_row);
  });
  // A failure gives the same empty list as a profile without zoom levels, unlike the three
  // listings below, which keep the two apart.
  return levels ? std::move(*levels) : std::vector<ZoomLevelEntry>{};
}

bool run_save_zoom_level(StoreHub& hub, core::ids::ProfileId profile, std::string_view site,
                         std::optional<std::uint16_t> percent, std::int64_t set_at) {
  using namespace site_preference_commands;
  // A profile that is not admitted, a failed write and refused arguments all come out as false; of
  // these, only the failed write is logged, under the given name.
  return serve<bool>(hub, profile, Gate::writer, "save_zoom_level",
                     [&](Connection& c) -> StoreResult<bool> {
                       // The request checked these; a command sent without it is refused here.
                       if (!zoom_level_arguments_are_valid(site, percent)) return false;
                       return save_zoom(c, site, percent, set_at);
                     })
      .value_or(false);
}

// No value means that the sites could not be read; an empty list means that no stored origin
// passed the reader.
std::optional<std::vector<std::string>> run_popup_sites(StoreHub& hub, core::ids::ProfileId profile) {
  using namespace site_preference_commands;
  return serve<std::vector<std::string>>(hub, profile, Gate::reader, "popup_sites", [](Connection& c) {
    return read_rows<std::string>(c, kListPopupSql, read_popup_row);
  });
}

std::optional<std::vector<AppLinkSite>> run_app_link_sites(StoreHub& hub, core::ids::ProfileId profile) {
  using namespace site_preference_commands;
  return serve<std::vector<AppLinkSite>>(hub, profile, Gate::reader, "app_link_sites", [](Connection& c) {
    return read_rows<AppLinkSite>(c, kListAppLinkSql, read_app_link_row);
  });
}

std::optional<std::vector<DownloadSite>> run_download_sites(StoreHub& hub, core::ids::ProfileId profile) {
  using namespace site_preference_commands;
  return serve<std::vector<DownloadSite>>(hub, profile, Gate::reader, "download_sites", [](Connection& c) {
    return read_rows<DownloadSite>(c, kListDownloadSql, read_download_site_row);
  });
}

// Permission is the presence of a row: allowing adds the origin, and disallowing deletes it, so no
// refusal is stored.
bool run_set_popup_site(StoreHub& hub, core::ids::ProfileId profile, std::string_view origin, bool allowed) {
  using namespace site_preference_commands;
  return serve<bool>(hub, profile, Gate::writer, "set_popup_site",
                     [&](Connection& c) {
                       // The key is the whole row here, so the same array serves the count and the
                       // insert.
                       const Param key[] = {origin};
                       return allowed ? add_within_capacity(c, kCountPopupSql, kAddPopupSql, key, key)
                                      : forget(c, kForgetPopupSql, key);
                     })
      .value_or(false);
}

bool run_set_app_link_site(StoreHub& hub, core::ids::ProfileId profile, std::string_view origin,
                           std::string_view scheme, bool allowed) {
  using namespace site_preference_commands;
  return serve<bool>(hub, profile, Gate::writer, "set_app_link_site",
                     [&](Connection& c) -> StoreResult<bool> {
                       // The check comes before the choice between adding and removing, so it
                       // applies to both. Its false counts as an answer and is not logged.
                       if (!core::is_valid_custom_scheme(scheme)) return false;
                       const Param key[] = {origin, scheme};
                       return allowed ? add_within_capacity(c, kCountAppLinkSql, kAddAppLinkSql, key, key)
                                      : forget(c, kForgetAppLinkSql, key);
                     })
      .value_or(false);
}

// Three states are kept apart: true and false are stored as a decision for the origin, and no
// value deletes the row, so that no decision remains.
bool run_set_download_site(StoreHub& hub, core::ids::ProfileId profile, std::string_view origin,
                           std::optional<bool> allowed) {
  using namespace site_preference_commands;
  return serve<bool>(hub, profile, Gate::writer, "set_download_site",
                     [&](Connection& c) {
                       const Param key[] = {origin};
                       // Removal needs the key alone and skips the capacity test, so it works on a
                       // full table.
                       if (!allowed) return forget(c, kForgetDownloadSql, key);
                       // The flag is bound as the integer 1 or 0, and read_download_site_row turns
                       // it back into a flag. `key` must stay a separate array, because the count
                       // statement has one parameter and the insert has two.
                       const Param row[] = {origin, *allowed ? 1 : 0};
                       return add_within_capacity(c, kCountDownloadSql, kSetDownloadSql, key, row);
                     })
      .value_or(false);
}

// ---- Request operations ----

std::vector<ZoomLevelEntry> list_zoom_levels(StoreClient& client, core::ids::ProfileId profile) {
  // The empty list is the fallback when the store gives no reply, the same answer as for a failed
  // listing.
  return command_support::reply_or<std::vector<ZoomLevelEntry>>(
      client, StoreCommandKind::list_zoom_levels,
      [profile](StoreHub& hub) { return run_list_zoom_levels(hub, profile); }, {});
}

bool save_zoom_level(StoreClient& client, core::ids::ProfileId profile, std::string site,
                     std::optional<std::uint16_t> percent, std::int64_t set_at) {
  // Bad arguments are refused before a command is made; the actor repeats the test for commands
  // that come another way.
  if (!zoom_level_arguments_are_valid(site, percent)) return false;
  return command_support::reply_or<bool>(
      client, StoreCommandKind::save_zoom_level,
      [profile, site = std::move(site), percent, set_at](StoreHub& hub) {
        return run_save_zoom_level(hub, profile, site, percent, set_at);
      },
      false);
}

// No value is also the fallback when the store gives no reply, so a caller can still tell "not
// known" from "none".
std::optional<std::vector<std::string>> popup_sites(StoreClient& client, core::ids::ProfileId profile) {
  return command_support::reply_or<std::optional<std::vector<std::string>>>(
      client, StoreCommandKind::popup_sites, [profile](StoreHub& hub) { return run_popup_sites(hub, profile); },
      std::nullopt);
}

std::optional<std::vector<AppLinkSite>> app_link_sites(StoreClient& client, core::ids::ProfileId profile) {
  return command_support::reply_or<std::optional<std::vector<AppLinkSite>>>(
      client, StoreCommandKind::app_link_sites, [profile](StoreHub& hub) { return run_app_link_sites(hub, profile); },
      std::nullopt);
}

std::optional<std::vector<DownloadSite>> download_sites(StoreClient& client, core::ids::ProfileId profile) {
  return command_support::reply_or<std::optional<std::vector<DownloadSite>>>(
      client, StoreCommandKind::download_sites, [profile](StoreHub& hub) { return run_download_sites(hub, profile); },
      std::nullopt);
}

// The answer is that of the actor: false may mean a full table, a failed write or no reply, and
// the log is the place that names a failed write.
bool set_popup_site(StoreClient& client, core::ids::ProfileId profile, std::string origin, bool allowed) {
  return command_support::reply_or<bool>(
      client, StoreCommandKind::set_popup_site,
      [profile, origin = std::move(origin), allowed](StoreHub& hub) {
        return run_set_popup_site(hub, profile, origin, allowed);
      },
      false);
}

// The scheme is not checked here; run_set_app_link_site does that on the actor, so a bad one costs
// a command before it gives false.
bool set_app_link_site(StoreClient& client, core::ids::ProfileId profile, std::string origin, std::string scheme,
                       bool allowed) {
  return command_support::reply_or<bool>(
      client, StoreCommandKind::set_app_link_site,
      [profile, origin = std::move(origin), scheme = std::move(scheme), allowed](StoreHub& hub) {
        return run_set_app_link_site(hub, profile, origin, scheme, allowed);
      },
      false);
}

// The optional flag travels unchanged into the command, so the difference between "refused" and
// "no decision" reaches the actor.
bool set_download_site(StoreClient& client, core::ids::ProfileId profile, std::string origin,
                       std::optional<bool> allowed) {
  return command_support::reply_or<bool>(
      client, StoreCommandKind::set_download_site,
      [profile, origin = std::move(origin), allowed](StoreHub& hub) {
        return run_set_download_site(hub, profile, origin, allowed);
      },
      false);
}

}  // namespace nomvel::store
