#pragma once
// The per-profile extension catalog: "profiles/<profile id>.json" under the extension root, one JSON object that
// lists one entry per installed extension. It is read only whole (a text that does not read yields no entry at all,
// and is told apart from a missing file so that nothing is ever saved over it) and written only whole (a sibling
// ".json.tmp" synced and renamed over the file). Two process-wide locks guard every write: the state lock around a
// read-modify-write, the registry lock around the file write itself, always in that order.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::platform {
class FileSystem;
}

namespace nomvel::webext {

// The sites an extension may act on: every site it asked for, only when the person clicks its button, or the
// listed sites.
struct AccessAll {
  friend bool operator==(const AccessAll&, const AccessAll&) = default;
};
struct AccessClick {
  friend bool operator==(const AccessClick&, const AccessClick&) = default;
};
struct AccessSites {
  std::vector<std::string> sites;
  friend bool operator==(const AccessSites&, const AccessSites&) = default;
};
using Access = std::variant<AccessAll, AccessClick, AccessSites>;

// One installed extension, its fields in stored order.
struct CatalogEntry {
  std::string install;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  bool enabled = false;
  std::string package;
  // The stored original the prepared package is built from ("crx-", "zip-" or "src-" and a digest); empty for an
  // entry from before originals were kept, whose version names its original instead.
  std::string source;
  std::string prepared_digest;
  // The compatibility key of the prepared package and the one the engine last started it with: they differ when
  // the engine must reload it.
  std::string compat;
  std::string started;
  std::vector<std::string> permissions;
  std::vector<std::string> reviewed_permissions;
  // A signed package (a CRX, whose signature proves the key its identifier is made from); only such a package is
  // granted native messaging when it asks for it at run time, and an update keeps that grant only when it is signed.
  bool publisher_verified = false;
  bool native_messaging_granted = false;
  std::vector<std::string> hosts;
  std::optional<std::string> icon;
  std::optional<std::string> held_update;
  Access access;
  bool sideloaded = false;
  bool pinned = false;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct Registry {
  std::vector<CatalogEntry> extensions;
  friend bool operator==(const Registry&, const Registry&) = default;
};
NOMVEL_JSON_TYPE(Access);
NOMVEL_JSON_TYPE(CatalogEntry);
NOMVEL_JSON_TYPE(Registry);

inline constexpr std::string_view kCatalogSuffix = ".json";
inline constexpr std::string_view kCatalogTemporarySuffix = ".json.tmp";
inline constexpr std::string_view kInvalidRegistryPathText = "invalid registry path";
inline constexpr std::string_view kExtensionStateUnavailableText = "Extension state is unavailable.";
inline constexpr std::string_view kRegistryUnavailableText = "Extension registry is unavailable.";
inline constexpr std::string_view kExtensionProfileRemovedText = "The extension profile was removed.";
// Larger than any catalog the service writes: such a text is refused unread rather than taken into memory.
inline constexpr std::size_t kMaxCatalogBytes = 16u << 20;

// The whole text as one `Registry`: exactly one JSON value with only white space around it (no byte-order mark),
// at most 127 levels deep, members in text order, a repeated field refused, keys no field names skipped. The
// refusal's wording is the reader's.
std::expected<Registry, std::string> parse_extension_registry(std::string_view bytes);
// The object form of every entry with all its fields, indented by two spaces a level.
std::string extension_catalog_text(const std::vector<CatalogEntry>& entries);

// What reading a catalog file found. Absent: there is no file, which reads as a catalog without entries; refused: a
// file is there but does not read, and nothing may be saved over it.
enum class CatalogState : unsigned char { Absent, Read, Refused };
struct CatalogRead {
  CatalogState state = CatalogState::Absent;
  std::vector<CatalogEntry> entries;
  std::string bytes;  // as read; empty unless read
};
// The file at `path`, opened without following a link.
CatalogRead read_extension_catalog_file(const std::filesystem::path& path, platform::FileSystem& files);
// The raw atomic write: the parent folder made when missing, the text written to the ".json.tmp" sibling (a stale
// one replaced) and synced, renamed over the file, and the folder synced. None on success, else the failure's text.
std::optional<std::string> write_extension_catalog(const std::filesystem::path& path,
                                                   const std::vector<CatalogEntry>& entries,
                                                   platform::FileSystem& files);

// ---- The catalogs below one extension root ----------------------------------------------------------------------

// <root>/profiles/<26-character profile id>.json
std::filesystem::path extension_catalog_path(const std::filesystem::path& root, core::ids::ProfileId profile);
// <root>/packages/<id>, only for an `id` that is an extension ID: a catalog is text on disk.
std::optional<std::filesystem::path> extension_package_folder(const std::filesystem::path& root, std::string_view id);
CatalogRead load_extension_catalog(const std::filesystem::path& root, core::ids::ProfileId profile,
                                   platform::FileSystem& files);
// The profile a name in "profiles" is the catalog of: valid UTF-8, the 26 characters of a canonical identifier and
// ".json" exactly. A stem whose first character is above "7" is refused: its value would not fit 128 bits.
std::optional<core::ids::ProfileId> catalog_profile_of_file_name(std::string_view name);
// The profiles with a catalog file, in identifier order and each once; an unreadable folder lists none.
std::vector<core::ids::ProfileId> list_extension_profiles(const std::filesystem::path& root,
                                                          platform::FileSystem& files);
// The checked write of every service operation, made by a holder of the state lock: takes the registry lock, then
// refuses when the catalog file is gone ("The extension profile was removed."), is a folder or a link ("Extension
// registry is unavailable.") or cannot be looked at (the system's text); otherwise the raw write.
std::optional<std::string> save_extension_catalog(const std::filesystem::path& root, core::ids::ProfileId profile,
                                                  const std::vector<CatalogEntry>& entries,
                                                  platform::FileSystem& files);
// The first entry that matches, unless it was installed from a file: the lookups that only the store's own
// installations answer.
std::optional<CatalogEntry> find_store_entry(const std::filesystem::path& root, core::ids::ProfileId profile,
                                             const std::function<bool(const CatalogEntry&)>& matches,
                                             platform::FileSystem& files);
// (entries, enabled entries)
std::pair<std::size_t, std::size_t> count_enabled_entries(const std::vector<CatalogEntry>& entries);

// ---- The two locks ----------------------------------------------------------------------------------------------

// A mutex that a holder leaving by an exception poisons: what it guarded may be half changed, so every later lock
// is refused until the poison is cleared.
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_), registry_(other.registry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, int exceptions, bool registry)
        : owner_(owner), exceptions_(exceptions), registry_(registry) {}
    PoisonableMutex* owner_;
    int exceptions_;
    bool registry_;
  };
  explicit PoisonableMutex(bool registry) : registry_(registry) {}
  // "Extension state is unavailable." when poisoned, and for the state lock taken by a thread that holds the
  // registry lock (the one order is state, then registry).
  std::expected<Guard, std::string_view> lock();
  bool poisoned() const;
  void clear_poison();

 private:
  std::mutex mutex_;
  mutable std::mutex flag_mutex_;
  bool poisoned_ = false;
  bool registry_;
};
// Held by every read-modify-write of a catalog.
PoisonableMutex& extension_state_lock();
// Held for the catalog file write itself and for the registry of installations in progress.
PoisonableMutex& extension_registry_lock();

}  // namespace nomvel::webext
