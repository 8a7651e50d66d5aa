// The Work site lists as settings values: the list's own rules (entries, checks, order, the JSON form) are the
// core's; here they are read from and written to the profile's `settings` row in one transaction.

#include "nomvel/store/work_settings.hpp"

#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace {

namespace work = core::work;

// An over-long stored value comes back as NULL, so it is never loaded (the column itself is never NULL).
constexpr std::string_view kCappedSettingSql =
    "SELECT CASE WHEN length(CAST(value AS BLOB)) <= 262144 THEN value END FROM settings WHERE key = ?1";
static_assert(work::kMaxWorkScreenshotAccessBytes == 262'144);
constexpr std::string_view kWriteSettingSql =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// What the capped read of a setting found.
enum class StoredList : std::uint8_t { Absent, Value, OverCap };

// The stored value of `key`: no row, the value, or a value over the cap that the statement left out.
StoreResult<std::pair<StoredList, std::string>> read_setting_value(Connection& connection, std::string_view key) {
  auto statement = connection.prepare_cached(kCappedSettingSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const Param params[] = {key};
  auto found = statement->bind_and_step(params);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::pair(StoredList::Absent, std::string());
  auto value = statement->row().read_optional_text(0);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::pair(StoredList::OverCap, std::string());
  return std::pair(StoredList::Value, std::move(**value));
}

// One site list setting. `read_list` checks a stored value, `apply` makes the change on the list, `write_list` gives
// the stored form. A value over the cap counts as no list when `over_cap_is_empty`, else as a list that fails its
// checks: then a change never overwrites a list that could not be read.
template <class Entry, class Change, class ReadList, class Apply, class WriteList>
std::expected<std::vector<Entry>, WorkStoreRefusal> site_list_setting(Connection& connection, std::string_view key,
                                                                      bool over_cap_is_empty,
                                                                      const std::optional<Change>& change,
                                                                      ReadList read_list, Apply apply,
                                                                      WriteList write_list) {
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(WorkStoreRefusal::StorageFailure);
  auto stored = read_setting_value(transaction->connection(), key);
  if (!stored) return std::unexpected(WorkStoreRefusal::StorageFailure);
  if (stored->first == StoredList::OverCap && !over_cap_is_empty) return std::unexpected(WorkStoreRefusal::Invalid);
  std::vector<Entry> list;
  if (stored->first == StoredList::Value) {
    auto read = read_list(stored->second);
    if (!read) return std::unexpected(WorkStoreRefusal::Invalid);
    list = std::move(*read);
  }
  // Dropping the transaction rolls it back: a read writes nothing.
  if (!change) return list;
  if (const work::WorkCheck applied = apply(list, *change); !applied) {
    return std::unexpected(work_store_refusal(applied));
  }
  const std::string value = write_list(list);
  if (!transaction->connection().execute(kWriteSettingSql, {key, value})) {
    return std::unexpected(WorkStoreRefusal::StorageFailure);
  }
  if (!transaction->commit()) return std::unexpected(WorkStoreRefusal::StorageFailure);
  return list;
}

}  // namespace

std::expected<std::vector<work::WorkSiteEntryV1>, WorkStoreRefusal> work_site_access_setting(
    Connection& connection, const std::optional<WorkSiteAccessChange>& change) {
  return site_list_setting<work::WorkSiteEntryV1>(
      connection, work::kWorkSiteAccessSetting, false, change, &work::read_work_site_access,
      [](std::vector<work::WorkSiteEntryV1>& list, const WorkSiteAccessChange& c) {
        return work::change_work_site_access(list, c.site, c.access);
      },
      &work::write_work_site_access);
}

std::expected<std::vector<work::WorkScreenshotSiteV1>, WorkStoreRefusal> work_screenshot_access_setting(
    Connection& connection, const std::optional<WorkScreenshotAccessChange>& change) {
  return site_list_setting<work::WorkScreenshotSiteV1>(
      connection, work::kWorkScreenshotAccessSetting, true, change, &work::read_work_screenshot_access,
      [](std::vector<work::WorkScreenshotSiteV1>& list, const WorkScreenshotAccessChange& c) {
        return work::change_work_screenshot_access(list, c.origin, c.allowed);
      },
      &work::write_work_screenshot_access);
}

}  // namespace nomvel::store
