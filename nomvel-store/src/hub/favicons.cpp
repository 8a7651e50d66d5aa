// Favicon and visit-title commands. The table name in a favicon statement comes only from
// `favicon_table_for_key`, never from the key; keys, icons and titles are bound as parameters.
#include "nomvel/store/hub/favicons.hpp"

#include <limits>
#include <set>
#include <utility>

#include "hub/command_support.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/search_text.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {
// The helpers of this file, named apart from the rest of the component's sources.
namespace favicon_commands {

constexpr FaviconTable kOriginTable{"favicons", "origin"};
constexpr FaviconTable kPageTable{"page_favicons", "page"};
constexpr std::int64_t kIconBytes = static_cast<std::int64_t>(core::kIconPixelBytes);

constexpr std::string_view kSavePageSql =
    "INSERT INTO page_favicons(page, icon, fetched_at) VALUES (?1, ?2, ?3)\n"
    "                     ON CONFLICT(page) DO UPDATE SET icon = ?2, fetched_at = ?3";
constexpr std::string_view kPrunePagesSql =
    "DELETE FROM page_favicons WHERE page IN (\n"
    "                         SELECT page FROM page_favicons\n"
    "                         ORDER BY fetched_at DESC, rowid DESC\n"
    "                         LIMIT -1 OFFSET ?1\n"
    "                     )";
constexpr std::string_view kSaveOriginSql =
    "INSERT INTO favicons(origin, content_type, icon, fetched_at) VALUES (?1, ?2, ?3, ?4)\n"
    "                 ON CONFLICT(origin) DO UPDATE SET content_type = ?2, icon = ?3, fetched_at = ?4";
constexpr std::string_view kDropMisfitOriginsSql = "DELETE FROM favicons WHERE length(icon) <> ?1";
constexpr std::string_view kPruneOriginsSql =
    "DELETE FROM favicons WHERE origin IN (\n"
    "                     SELECT origin FROM favicons\n"
    "                     ORDER BY fetched_at DESC, origin\n"
    "                     LIMIT -1 OFFSET ?1\n"
    "                 )";
constexpr std::string_view kForgetPageSql = "DELETE FROM page_favicons WHERE page = ?1";
constexpr std::string_view kAmendTitleSql =
    "UPDATE history SET title = ?3\n"
    "                 WHERE id = (\n"
    "                     SELECT id FROM history\n"
    "                     WHERE url = ?1 AND visited_at >= ?2\n"
    "                     ORDER BY id DESC LIMIT 1\n"
    "                 )";

std::string fetched_at_sql(FaviconTable t) {
  return std::string("SELECT fetched_at FROM ").append(t.table).append(" WHERE ").append(t.column).append(" = ?1");
}

std::string icon_with_fetched_at_sql(FaviconTable t) {
  return std::string("SELECT CASE WHEN length(icon) <= ?2 THEN icon END, fetched_at\n                     FROM ")
      .append(t.table)
      .append(" WHERE ")
      .append(t.column)
      .append(" = ?1");
}

std::string icon_sql(FaviconTable t) {
  return std::string("SELECT CASE WHEN length(icon) <= ?2 THEN icon END FROM ")
      .append(t.table)
      .append(" WHERE ")
      .append(t.column)
      .append(" = ?1");
}

// The connection for a reader: any refusal or failure is answered as none, without a log line.
Connection* reader_connection(StoreHub& hub, core::ids::ProfileId profile) {
  auto connection = command_support::admitted_connection(hub, profile);
  if (!connection || !*connection) return nullptr;
  return **connection;
}

bool is_pixel_form(const std::optional<Bytes>& icon) {
  return icon && icon->size() == core::kIconPixelBytes;
}

StoreResult<void> save_icon(Connection& connection, FaviconTable table, std::string_view key,
                            std::span<const std::uint8_t> icon, std::int64_t now) {
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  Connection& held = transaction->connection();
  if (table == kPageTable) {
    if (auto saved = held.execute(kSavePageSql, {key, icon, now}); !saved) return std::unexpected(saved.error());
    if (auto pruned = held.execute(kPrunePagesSql, {kPageFaviconCap}); !pruned) {
      return std::unexpected(pruned.error());
    }
  } else {
    if (auto saved = held.execute(kSaveOriginSql, {key, kRgbaIconMediaType, icon, now}); !saved) {
      return std::unexpected(saved.error());
    }
    // Rows of an older pixel form can never be read back; they go before the cap is counted.
    if (auto dropped = held.execute(kDropMisfitOriginsSql, {kIconBytes}); !dropped) {
      return std::unexpected(dropped.error());
    }
    if (auto pruned = held.execute(kPruneOriginsSql, {kFaviconOriginCap}); !pruned) {
      return std::unexpected(pruned.error());
    }
  }
  return transaction->commit();
}


}  // namespace favicon_commands

std::optional<FaviconTable> favicon_table_for_key(std::string_view key) {
  if (core::is_favicon_origin_key(key)) return favicon_commands::kOriginTable;
  if (core::is_favicon_page_key(key)) return favicon_commands::kPageTable;
  return std::nullopt;
}

std::optional<std::string_view> favicon_rgba_media_type(std::string_view key, std::size_t icon_bytes) {
  if (icon_bytes != core::kIconPixelBytes || !favicon_table_for_key(key)) return std::nullopt;
  return kRgbaIconMediaType;
}

std::int64_t favicon_age_seconds(std::int64_t now, std::int64_t fetched_at) {
  std::int64_t age = 0;
  if (!__builtin_sub_overflow(now, fetched_at, &age)) return age;
  return fetched_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::optional<Favicon> read_favicon_by_size(StoreHub& hub, core::ids::ProfileId profile, std::string_view key) {
  using namespace favicon_commands;
  Connection* connection = reader_connection(hub, profile);
  const auto table = favicon_table_for_key(key);
  if (connection == nullptr || !table) return std::nullopt;
  auto statement = connection->prepare(icon_sql(*table));
  if (!statement) return std::nullopt;
  auto icon = query_one_row(*statement, {key, kIconBytes}, [](const Row& row) { return row.read_optional_bytes(0); });
  if (!icon || !is_pixel_form(*icon)) return std::nullopt;
  return Favicon{std::string(kRgbaIconMediaType), std::move(**icon)};
}

std::optional<std::int64_t> run_favicon_age(StoreHub& hub, core::ids::ProfileId profile, std::string_view key,
                                            platform::Clock& clock) {
  using namespace favicon_commands;
  Connection* connection = reader_connection(hub, profile);
  const auto table = favicon_table_for_key(key);
  if (connection == nullptr || !table) return std::nullopt;
  auto statement = connection->prepare(fetched_at_sql(*table));
  if (!statement) return std::nullopt;
  auto fetched_at = query_one_row(*statement, {key}, [](const Row& row) { return row.read_i64(0); });
  if (!fetched_at) return std::nullopt;
  return favicon_age_seconds(platform::now_unix_seconds(clock), *fetched_at);
}

std::optional<FaviconWithAge> run_read_favicon_with_age(StoreHub& hub, core::ids::ProfileId profile,
                                                        std::string_view key, platform::Clock& clock) {
  using namespace favicon_commands;
  Connection* connection = reader_connection(hub, profile);
  const auto table = favicon_table_for_key(key);
  if (connection == nullptr || !table) return std::nullopt;
  auto statement = connection->prepare(icon_with_fetched_at_sql(*table));
  if (!statement) return std::nullopt;
  struct StoredIcon {
    std::optional<Bytes> icon;  // absent when longer than the pixel form
    std::int64_t fetched_at = 0;
  };
  auto row = query_one_row(*statement, {key, kIconBytes}, [](const Row& r) -> StoreResult<StoredIcon> {
    auto icon = r.read_optional_bytes(0);
    if (!icon) return std::unexpected(std::move(icon.error()));
    auto fetched_at = r.read_i64(1);
    if (!fetched_at) return std::unexpected(std::move(fetched_at.error()));
    return StoredIcon{std::move(*icon), *fetched_at};
  });
  if (!row || !is_pixel_form(row->icon)) return std::nullopt;
  return FaviconWithAge{std::move(*row->icon), favicon_age_seconds(platform::now_unix_seconds(clock), row->fetched_at)};
}

void run_save_favicon(StoreHub& hub, core::ids::ProfileId profile, std::string_view key,
                      std::span<const std::uint8_t> icon, std::string_view /*carried_media_type*/,
                      platform::Clock& clock) {
  auto connection = command_support::admitted_connection(hub, profile);
  if (!connection) return;
  if (!*connection) return command_support::log_failure("save_favicon", connection->error());
  // The request checked these; a command sent without it is refused here.
  const auto table = favicon_table_for_key(key);
  if (!table || icon.size() != core::kIconPixelBytes) return;
  auto saved = favicon_commands::save_icon(***connection, *table, key, icon, platform::now_unix_seconds(clock));
  if (!saved) command_support::log_failure("save_favicon", saved.error());
}

void run_forget_page_favicon(StoreHub& hub, core::ids::ProfileId profile, std::string_view key) {
  auto connection = command_support::admitted_connection(hub, profile);
  if (!connection) return;
  if (!*connection) return command_support::log_failure("forget_page_favicon", connection->error());
  if (favicon_table_for_key(key) != favicon_commands::kPageTable) return;
  auto forgotten = (**connection)->execute(favicon_commands::kForgetPageSql, {key});
  if (!forgotten) command_support::log_failure("forget_page_favicon", forgotten.error());
}

std::vector<KeyedFavicon> run_read_favicons(StoreHub& hub, core::ids::ProfileId profile,
                                            std::span<const std::string> keys) {
  std::vector<KeyedFavicon> found;
  for (const std::string& key : keys) {
    if (auto favicon = read_favicon_by_size(hub, profile, key)) found.push_back({key, std::move(favicon->icon)});
  }
  return found;
}

void run_amend_visit_title(StoreHub& hub, core::ids::ProfileId profile, std::string_view url, std::string_view title,
                           platform::Clock& clock) {
  auto connection = command_support::admitted_connection(hub, profile);
  if (!connection) return;
  if (!*connection) return command_support::log_profile_failure("amend_visit_title", profile, connection->error());
  if (!core::is_public_web_url_text(url)) return;
  const std::string normalized = core::page_title_or_untitled(title);
  const std::int64_t since = platform::now_unix_seconds(clock) - kVisitTitleWindowSeconds;
  auto amended = (**connection)->execute(favicon_commands::kAmendTitleSql, {url, since, normalized});
  if (!amended) command_support::log_profile_failure("amend_visit_title", profile, amended.error());
}

// ---- Request operations ----

std::optional<std::int64_t> favicon_age(StoreClient& client, core::ids::ProfileId profile, std::string key) {
  if (!favicon_table_for_key(key)) return std::nullopt;
  return command_support::reply_or<std::optional<std::int64_t>>(
      client, StoreCommandKind::favicon_age,
      [profile, key = std::move(key), &clock = client.clock()](StoreHub& hub) {
        return run_favicon_age(hub, profile, key, clock);
      },
      std::nullopt);
}

std::optional<FaviconWithAge> read_favicon_with_age(StoreClient& client, core::ids::ProfileId profile,
                                                    std::string key) {
  if (!favicon_table_for_key(key)) return std::nullopt;
  return command_support::reply_or<std::optional<FaviconWithAge>>(
      client, StoreCommandKind::read_favicon_with_age,
      [profile, key = std::move(key), &clock = client.clock()](StoreHub& hub) {
        return run_read_favicon_with_age(hub, profile, key, clock);
      },
      std::nullopt);
}

std::optional<Favicon> read_favicon(StoreClient& client, core::ids::ProfileId profile, std::string key) {
  if (!favicon_table_for_key(key)) return std::nullopt;
  return command_support::reply_or<std::optional<Favicon>>(
      client, StoreCommandKind::read_favicon,
      [profile, key = std::move(key)](StoreHub& hub) { return read_favicon_by_size(hub, profile, key); },
      std::nullopt);
}

std::vector<KeyedFavicon> read_favicons(StoreClient& client, core::ids::ProfileId profile,
                                        std::vector<std::string> keys) {
  if (keys.size() > kFaviconReadMaxKeys) return {};
  std::set<std::string_view> seen;
  for (const std::string& key : keys) {
    if (!favicon_table_for_key(key) || !seen.insert(key).second) return {};
  }
  return command_support::reply_or<std::vector<KeyedFavicon>>(
      client, StoreCommandKind::read_favicons,
      [profile, keys = std::move(keys)](StoreHub& hub) { return run_read_favicons(hub, profile, keys); }, {});
}

bool save_favicon(StoreClient& client, core::ids::ProfileId profile, std::string key, Bytes icon,
                  std::string_view /*media_type*/) {
  const auto media_type = favicon_rgba_media_type(key, icon.size());
  if (!media_type) return false;
  return client
      .send(StoreCommandKind::save_favicon,
            [profile, key = std::move(key), icon = std::move(icon), media_type = *media_type,
             &clock = client.clock()](StoreHub& hub) { run_save_favicon(hub, profile, key, icon, media_type, clock); })
      .has_value();
}

void forget_page_favicon(StoreClient& client, core::ids::ProfileId profile, std::string key) {
  if (!favicon_table_for_key(key)) return;
  (void)client.send(StoreCommandKind::forget_page_favicon,
                    [profile, key = std::move(key)](StoreHub& hub) { run_forget_page_favicon(hub, profile, key); });
}

bool amend_visit_title(StoreClient& client, core::ids::ProfileId profile, std::string url, std::string title) {
  if (!core::is_public_web_url_text(url) || title.size() > kVisitTitleMaxBytes) return false;
  return client
      .send(StoreCommandKind::amend_visit_title,
            [profile, url = std::move(url), title = std::move(title), &clock = client.clock()](StoreHub& hub) {
              run_amend_visit_title(hub, profile, url, title, clock);
            })
      .has_value();
}

}  // namespace nomvel::store
