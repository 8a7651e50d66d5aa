#pragma once
// Application settings: short texts under text keys in the registry's `settings` table. Writes reach the table only
// through the actor's setting buffer; the registry of admitted keys, loaded once at start, bounds how many keys can
// ever exist. Reads are commands answered from the table.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/store/connection.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store {

class StoreClient;

// The keys of the settings table. Fails with "application-setting registry exceeds persistence limit" for more than
// 128 rows, "application-setting key exceeds limit" for an empty or over-long key, "application-setting registry
// contains duplicate keys" and "application-setting registry changed while loading" when the rows read are not the
// rows counted. `between` runs after the count and before the keys are read (a seam for the tests).
StoreResult<ApplicationSettingRegistry> load_setting_registry(Connection& registry,
                                                             const std::function<void()>& between = {});

// Writes one flush's settings to the registry connection, one statement each; one outcome per write, in order.
// A write the table can never take (a bad length, or a new key when it already holds 128) is logged once and
// dropped; in session recovery every write is held, and the first held write of a recovery is logged; an SQLite
// failure is logged and retried.
std::vector<DeferredWrite> write_setting_rows(Connection& registry, bool in_recovery,
                                              std::span<const PendingSetting> writes, bool& recovery_logged);

// Why a setting read has no value.
enum class SettingReadFailure : std::uint8_t { failed };

// The stored value of `key`; nothing when no row holds it; failed for a bad key length, a value over 65,536 bytes
// or an SQLite failure.
std::expected<std::optional<std::string>, SettingReadFailure> read_setting_row(Connection& registry,
                                                                                std::string_view key);

// The requests: a bad key length answers without sending. `read_application_setting` answers every failure as
// absent; `read_application_setting_value` keeps absent and failed apart.
std::optional<std::string> read_application_setting(StoreClient& client, std::string_view key);
std::expected<std::optional<std::string>, SettingReadFailure> read_application_setting_value(StoreClient& client,
                                                                                             std::string_view key);

}  // namespace nomvel::store
