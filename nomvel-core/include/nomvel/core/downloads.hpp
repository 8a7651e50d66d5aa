#pragma once
// The rules the download manager and the download records share: safe file names (Windows rules, which are stricter
// than Linux needs), unique names, dangerous extensions, insecure downloads, record and preference checks, progress
// revisions and the front-end view. Also the site key, the (scheme, host, port) identity of a web site, and the
// check on credentials typed into a site's sign-in prompt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/core/download_records.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::url {
class Url;
}

namespace nomvel::core {

inline constexpr std::size_t kMaxDownloadFileNameBytes = 240;
// The byte limit the download manager makes a suggested name safe with.
inline constexpr std::size_t kSuggestedDownloadFileNameBytes = 220;
inline constexpr std::size_t kMaxDownloadSourceBytes = 1024;
inline constexpr std::size_t kMaxDownloadPathBytes = 4096;
inline constexpr std::size_t kMaxUniqueNameExtensionBytes = 32;
inline constexpr std::size_t kMaxSignInTextBytes = 1024;

// The last path component of a suggested name with every character that Windows or a terminal would misread
// replaced by "_", cut before `limit` bytes would be passed, trimmed of spaces and dots, "download" when nothing is
// left, and "_" in front of a device name ("CON", "COM1", "LPT¹", ...). A byte that is not UTF-8 counts as a
// character to replace.
std::string safe_download_file_name(std::string_view suggested, std::size_t limit);
// 1 to 240 bytes and unchanged by `safe_download_file_name` with the limit 240.
bool is_safe_download_file_name(std::string_view name);
// The name to try on attempt `counter`: the name itself for 0, else "stem (counter).ext" of at most 240 bytes.
std::string unique_download_file_name(std::string_view name, std::uint64_t counter);
// Extensions that run or install something when opened; scripting languages only with `include_scripts`. Desktop
// launchers and package references of Linux count as well.
bool is_dangerous_download_extension(std::string_view name, bool include_scripts);
// A plain-http download from a host that is not on the local network.
bool is_insecure_download(const url::Url& url);

enum class DownloadState : std::uint8_t {
  Pending,
  Receiving,
  Paused,
  Held,
  Cancelling,
  Finalizing,
  Completed,
  Cancelled,
  Interrupted,
  Failed,
};
NOMVEL_JSON_TYPE(DownloadState);

// The process that holds the partial file open for writing, told apart from a later process of the same number by
// its creation time. Both are non-zero in a stored record.
struct DownloadWriter {
  std::uint32_t process = 0;
  std::uint64_t created = 0;

  friend bool operator==(const DownloadWriter&, const DownloadWriter&) = default;
};
NOMVEL_JSON_TYPE(DownloadWriter);

// One file on one volume: the store compares identities to make sure the file it is about to remove or publish is
// still the one it recorded.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;       // low 64 bits of the file's identifier on the volume
  std::uint64_t file_high = 0;  // high 64 bits
  std::uint64_t bytes = 0;
  // Last-write time as (file time, 0); a file time counts 100-nanosecond units since 1601-01-01.
  std::optional<std::array<std::int64_t, 2>> modified;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
NOMVEL_JSON_TYPE(FileIdentity);

// The identity of the open file `fd`: device, inode, size and modification time.
std::optional<FileIdentity> capture_file_identity(int fd);
// Process `process` with its start time (clock ticks since boot, never 0); none when it is gone.
std::optional<DownloadWriter> capture_download_writer(std::uint32_t process);

// The record is written in the order of its members; "error" sits after "total".
struct DownloadRecord {
  ids::DownloadId id;
  // The run of the download manager that owns the download while it is active; the store keeps it in a column of
  // its own and interrupts the unfinished downloads of every other run.
  ids::DownloadId session;
  std::uint32_t revision = 1;
  std::int64_t created_at = 0;
  std::string filename;
  std::string source;  // the canonical site origin it came from
  bool source_is_context = false;
  DownloadState state = DownloadState::Pending;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<downloads::DownloadError> error;
  std::optional<std::string> destination;
  std::optional<std::string> staging;
  std::optional<FileIdentity> staging_identity;
  std::optional<FileIdentity> identity;  // of the destination file
  std::optional<DownloadWriter> writer;
  bool writer_released = false;
  bool insecure = false;

  friend bool operator==(const DownloadRecord&, const DownloadRecord&) = default;
};
NOMVEL_JSON_TYPE(DownloadRecord);

// File name, source origin, revision, creation time, paths and writer as stored records must hold them; a
// completed download names its destination and that file's identity.
bool download_record_is_valid(const DownloadRecord& record);

struct DownloadPreferences {
  bool ask_destination = false;
  std::optional<std::string> directory;
  std::optional<std::string> directory_identity;  // 16 hex digits, ":", 16 or 32 hex digits

  friend bool operator==(const DownloadPreferences&, const DownloadPreferences&) = default;
};
NOMVEL_JSON_TYPE(DownloadPreferences);

bool download_preferences_are_valid(const DownloadPreferences& preferences);

// A download's revision after one more change the front-end can see. It stops at the largest value rather than
// wrap: a wrapped revision would read as older than the one the front-end holds, and a stored reply of the old
// round would be taken for the new one. A download changed that often keeps showing its last state change.
constexpr std::uint32_t next_download_revision(std::uint32_t revision) {
  return revision == std::numeric_limits<std::uint32_t>::max() ? revision : revision + 1;
}

// Takes progress into a receiving download: the revision it then has when anything changed, none otherwise. Past
// the largest revision the bytes are still taken under that revision.
std::optional<std::uint32_t> download_progress_update(DownloadRecord& record, std::uint64_t received, bool total_known,
                                                      std::uint64_t total);

// What the front-end shows of a download. Revision, time and byte counts are decimal texts so that no number can
// round them.
struct DownloadView {
  std::string id;
  std::uint32_t revision = 0;
  std::int64_t created_at = 0;
  std::string filename;
  std::string source;
  bool source_is_context = false;
  DownloadState state = DownloadState::Pending;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<downloads::DownloadError> error;
  bool insecure = false;

  friend bool operator==(const DownloadView&, const DownloadView&) = default;
};
NOMVEL_JSON_TYPE(DownloadView);

DownloadView download_view(const DownloadRecord& record);

// Hands the reply of a download prompt to the one receiver waiting for it. The receiver is taken out under the lock
// and called outside it, exactly once; a reply without a receiver is dropped.
template <class Reply>
class DecisionSlot {
 public:
  using Receiver = std::function<void(Reply)>;

  void wait_with(Receiver receiver) {
    std::lock_guard lock(mutex_);
    receiver_ = std::move(receiver);
  }
  // True when a receiver took the reply.
  bool deliver(Reply reply) {
    std::optional<Receiver> receiver;
    {
      std::lock_guard lock(mutex_);
      receiver.swap(receiver_);
    }
    if (!receiver) return false;
    (*receiver)(std::move(reply));
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<Receiver> receiver_;
};

// ---------------------------------------------------------------------------------------------------------------
// Site keys.

struct SiteKey {
  std::string scheme;  // lower case
  std::string host;    // lower case, 1 to 255 bytes, no brackets, no trailing dots
  std::uint16_t port = 0;

  friend bool operator==(const SiteKey&, const SiteKey&) = default;
};

// 80 for "http", 443 for "https".
std::optional<std::uint16_t> default_port(std::string_view scheme);
// A non-zero port given with `has_port` is taken as it is; otherwise the scheme's default, and only http and https
// have one.
std::optional<SiteKey> make_site_key(std::string_view scheme, std::string_view host, bool has_port, std::uint16_t port);
std::optional<SiteKey> site_key_of_url(const url::Url& url);
// "host" or "[v6]", then ":port" unless it is the scheme's default.
std::string site_key_text(const SiteKey& key);

struct SignInCredentials {
  std::string user_name;
  std::string password;
};

// The credentials when the user name is 1 to 1,024 bytes and the password at most 1,024, neither with a zero byte.
// Either way the caller's texts are then overwritten with zero bytes where they lie, before anything releases them:
// the secret lives on only in the answer.
std::optional<SignInCredentials> check_sign_in_credentials(std::string& user_name, std::string& password);

}  // namespace nomvel::core
