#pragma once
// The downloads store of a profile database: the download manager's records (`downloads`), the partial files that
// may still lie on disk (`download_cleanup`) and the download preferences (`download_preferences`), served by two
// store commands that answer through a completion callback. Refusals are kinds of `DownloadError` (invalid,
// capacity, storage); nothing here logs.
//
// A download row moves once from unfinished to terminal (completed, cancelled, interrupted, failed), and then no
// save may change it. Unfinished rows are never removed here; terminal rows go by `forget`, the two clears and the
// pruning that makes room for a new download.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/downloads.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

class HubProfileAccess;
class StoreClient;

inline constexpr std::int64_t kDownloadRowsMax = 10'000;  // per table
inline constexpr std::uint32_t kDownloadPageMax = 100;
inline constexpr std::size_t kDownloadActiveMax = 8;
inline constexpr std::size_t kDownloadProfilesMax = 64;
inline constexpr std::size_t kDownloadPayloadMaxBytes = 24'576;

inline constexpr std::string_view kOversizedDownloadRecord = "oversized download record";
inline constexpr std::string_view kInvalidDownloadMetadata = "invalid download metadata";
inline constexpr std::string_view kDownloadRevisionExhausted = "download revision exhausted";
inline constexpr std::string_view kInvalidDownloadDirectory = "invalid download directory";

// A stored payload as a record: at most 24,576 bytes ("oversized download record"), the record's JSON ("invalid
// download record") and a record that passes `download_record_is_valid` ("invalid download metadata").
StoreResult<core::DownloadRecord> read_download_record(std::string_view payload);

namespace download_command {
struct Save {
  core::DownloadRecord record;
};
// Both listings first interrupt every unfinished download that is not one of `active` of `session`.
struct List {
  std::uint32_t limit = 0;  // 1 to 100
  core::ids::DownloadId session;
  std::vector<core::ids::DownloadId> active;  // at most 8
  std::optional<core::ids::DownloadId> before;
};
struct CleanupScan {
  std::uint32_t limit = 0;
  core::ids::DownloadId session;
  std::vector<core::ids::DownloadId> active;
  std::optional<core::ids::DownloadId> after;
};
struct Read {
  core::ids::DownloadId id;
};
struct Forget {
  core::ids::DownloadId id;
};
struct Clear {};
// Removes the terminal downloads whose `created_at` is `since` or later, in the record's own unit of time.
struct ClearSince {
  std::int64_t since = 0;
};
// The staging file of a download has been dealt with; `staging_identity` is the identity the caller found there.
struct CompleteCleanup {
  core::ids::DownloadId id;
  std::optional<core::FileIdentity> staging_identity;
};
struct ReadPreferences {};
struct NewDirectory {
  std::optional<std::string> directory;
  std::optional<std::string> directory_identity;
};
struct NewAskDestination {
  bool ask_destination = false;
};
struct SavePreferences {
  std::variant<NewDirectory, NewAskDestination> change;
};
}  // namespace download_command

// The alternative's index is the kind's number (0 to 9).
using DownloadCommand = std::variant<download_command::Save, download_command::List, download_command::CleanupScan,
                                     download_command::Read, download_command::Forget, download_command::Clear,
                                     download_command::ClearSince, download_command::CompleteCleanup,
                                     download_command::ReadPreferences, download_command::SavePreferences>;

namespace download_result {
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Profiles {
  std::vector<core::ids::ProfileId> profiles;
  friend bool operator==(const Profiles&, const Profiles&) = default;
};
struct Records {
  std::vector<core::DownloadRecord> records;
  friend bool operator==(const Records&, const Records&) = default;
};
struct Record {
  std::optional<core::DownloadRecord> record;
  friend bool operator==(const Record&, const Record&) = default;
};
struct Preferences {
  core::DownloadPreferences preferences;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};
struct Failed {
  core::downloads::DownloadError error = core::downloads::DownloadError::Storage;  // invalid, capacity or storage
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace download_result

using DownloadResult = std::variant<download_result::Done, download_result::Profiles, download_result::Records,
                                    download_result::Record, download_result::Preferences, download_result::Failed>;

using DownloadCallback = std::move_only_function<void(DownloadResult)>;

// Runs one kind on the profile's admitted connection. Refusals are answers; a StoreError is a failure of the
// database or of a stored text, which the handler answers as `storage`.
StoreResult<DownloadResult> execute_download_command(Connection& connection, const DownloadCommand& command);

// The storage actor's handlers; each answers exactly once and never fails.
// The registered profiles with the journaled ones, ascending and without duplicates; `storage` in session-recovery
// mode, with more than 64 registered profiles, or when the journal cannot be read.
DownloadResult run_download_profiles(HubProfileAccess& hub);
// The gate (a registered profile, or a journaled one for a terminal save, a clean-up scan or a completed clean-up;
// not degraded; no session recovery), then the kind. A closed gate and every StoreError answer `storage`.
DownloadResult run_download_command(HubProfileAccess& hub, core::ids::ProfileId profile,
                                    const DownloadCommand& command);

// The request operations: true when the command was queued (the callback is then called exactly once, on the
// storage actor's thread); false leaves the callback uncalled. A `save` of a record that fails
// `download_record_is_valid` is not sent.
bool request_download_profiles(StoreClient& client, DownloadCallback callback);
bool request_download_command(StoreClient& client, core::ids::ProfileId profile, DownloadCommand command,
                              DownloadCallback callback);

}  // namespace nomvel::store
