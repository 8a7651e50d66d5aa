/*
 * Keeps each profile's extension list in a JSON file of its own below a root folder. Loading
 * builds the path from the profile, reads the file under a size limit and answers with a state,
 * the entries and the raw text. Saving goes the other way: entries become indented JSON in a
 * temporary file, which is synced and renamed over the catalog. Two process-wide locks serialise
 * the work and refuse callers once an exception has passed through a holder; a thread that needs
 * both takes the state lock before the registry lock.
 */
#include "nomvel/webext/catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/webext/extension_id.hpp"

namespace nomvel::webext {

namespace {

constexpr std::string_view kCatalogModule = "nomvel_desktop_lib::webext::catalog";
constexpr std::string_view kProfilesFolderName = "profiles";
constexpr std::string_view kPackagesFolderName = "packages";
// More names than any "profiles" folder the service makes: a listing stops there rather than growing without end.
constexpr std::size_t kMaxListedProfiles = 65'536;

void newline(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// The compact text the codec writes, indented by two spaces a level with a space after each colon; an empty array
// or object stays on its line.
std::string indented(std::string_view compact) {
  // Whitespace in the input is copied as it stands, so the text must really be compact. {"a":[]}
  // becomes an opening brace, a line holding "a": [] behind two spaces, and a closing brace on a
  // line of its own.
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string. Valid JSON has no backslash as its last character, which keeps the extra step
      // inside the text.
      if (c == '\\') {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // Both brackets are written here and the depth stays as it was, so the closing case below
        // does not run for an empty pair.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          newline(out, ++depth);
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, which puts the closing bracket under the line
        // that opened it. Balanced input keeps the depth from falling below zero.
        newline(out, --depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string os_text(int code) { return platform::FsError::from_errno(code).message; }

// The folder's entry is synced so that the rename itself outlives a power cut.
std::optional<std::string> sync_folder(const std::filesystem::path& folder) {
  // Syncing needs a descriptor even for a folder; O_DIRECTORY makes the open fail when the path is
  // anything else.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_text(errno);
  const int synced = ::fsync(fd);
  // Saved before the close, which may overwrite errno.
  const int code = errno;
  ::close(fd);
  if (synced != 0) return os_text(code);
  return std::nullopt;
}

// Which of the two locks this thread holds: a second lock of either, or the state lock under the registry lock,
// would wait for itself.
thread_local bool holds_state = false;
thread_local bool holds_registry = false;

}  // namespace

NOMVEL_JSON_TYPE(Access) {
  // Built once, at the first use. The tag sits beside the variant's own members, as in
  // {"mode":"sites","sites":[...]}, while the other two variants are written as the tag alone.
  static const auto& decl =
      json::tagged_union<Access>(kCatalogModule, "Access", {}, json::Tagging::internal("mode"))
          .rename_all(json::Rename::Lowercase)
          .unit<AccessAll>("All")
          .unit<AccessClick>("Click")
          // Keys beside the tag are passed over in every variant, so a stored click access that still carries its
          // earlier site list reads.
          .variant<AccessSites>(
              "Sites", {},
              json::fields<AccessSites>().field("sites", &AccessSites::sites, json::required).ignore_unknown_keys())
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(CatalogEntry) {
  using T = CatalogEntry;
  // A required member that is missing fails the parse, and with it the whole catalog rather than
  // one entry; the members with a default let a file without them still read. Unknown keys are
  // passed over and have no place in the entry, so the next write drops them.
  static const auto& decl =
      json::record<T>(kCatalogModule, "Entry")
          .field("install", &T::install, json::required)
          .field("id", &T::id, json::required)
          .field("name", &T::name, json::required)
          .field("version", &T::version, json::required)
          .field("description", &T::description, json::required)
          .field("enabled", &T::enabled, json::required)
          .field("package", &T::package, json::required)
          .field("source", &T::source, json::default_when_missing)
          .field("prepared_digest", &T::prepared_digest, json::default_when_missing)
          .field("compat", &T::compat, json::required)
          .field("started", &T::started, json::default_when_missing)
          .field("permissions", &T::permissions, json::required)
          .field("reviewed_permissions", &T::reviewed_permissions, json::default_when_missing)
          .field("publisher_verified", &T::publisher_verified, json::default_when_missing)
          .field("native_messaging_granted", &T::native_messaging_granted, json::default_when_missing)
          .field("hosts", &T::hosts, json::required)
          // Written as null when none, so every field stands in the file; absent or null reads as none.
          .field("icon", &T::icon, json::default_when_missing)
          .field("held_update", &T::held_update, json::default_when_missing)
          .field("access", &T::access, json::default_when_missing)
          .field("sideloaded", &T::sideloaded, json::default_when_missing)
          .field("pinned", &T::pinned, json::default_when_missing)
          .ignore_unknown_keys()
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(Registry) {
  using T = Registry;
  static const auto& decl = json::record<T>(kCatalogModule, "Registry")
                                .field("extensions", &T::extensions, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

std::expected<Registry, std::string> parse_extension_registry(std::string_view bytes) {
  auto registry = json::read<Registry>(bytes, json::persisted);
  if (!registry) return std::unexpected(registry.error().message);
  return std::move(*registry);
}

std::string extension_catalog_text(const std::vector<CatalogEntry>& entries) {
  // A copy of the list, once per write: the codec writes only whole declared values.
  return indented(json::write(Registry{entries}));
}

// Absent is answered just for a file that is not there. Any other failure, an oversized file or a
// text that does not parse gives Refused with no entries, so a caller can tell a missing list from
// an unusable one.
CatalogRead read_extension_catalog_file(const std::filesystem::path& path, platform::FileSystem& files) {
  auto file = files.open(path.string(), platform::OpenMode::read);
  if (!file) {
    return {
        file.error().kind == platform::FsErrorKind::not_found ? CatalogState::Absent : CatalogState::Refused, {}, {}};
  }
  // Asking for one byte past the limit tells a file of exactly the limit, which passes, from a
  // longer one, without reading the longer one whole.
  auto text = file->read_up_to(kMaxCatalogBytes + 1);
  if (!text || text->size() > kMaxCatalogBytes) return {CatalogState::Refused, {}, {}};
  auto registry = parse_extension_registry(*text);
  if (!registry) return {CatalogState::Refused, {}, {}};
  return {CatalogState::Read, std::move(registry->extensions), std::move(*text)};
}

std::optional<std::string> write_extension_catalog(const std::filesystem::path& path,
                                                   const std::vector<CatalogEntry>& entries,
                                                   platform::FileSystem& files) {
  const std::filesystem::path folder = path.parent_path();
  const std::string name = path.filename().string();
  // A bare file name has no folder to sync, and a path ending in a slash has no file name; both
  // are refused before anything is created.
  if (folder.empty() || name.empty() || path.filename() == "." || path.filename() == "..") {
    return std::string(kInvalidRegistryPathText);
  }
  if (auto made = files.create_directories(folder.string()); !made) return made.error().message;
  const std::string text = extension_catalog_text(entries);
  // The temporary file stands beside the catalog because a rename replaces in one step just within
  // one file system. The catalog suffix is exchanged for the temporary one; a name without it gets
  // the temporary one appended.
  const std::string stem = name.ends_with(kCatalogSuffix) ? name.substr(0, name.size() - kCatalogSuffix.size()) : name;
  const std::string temporary = (folder / (stem + std::string(kCatalogTemporarySuffix))).string();
  // A temporary file left by a crash is replaced; a folder or a link of that name is refused by the exclusive open.
  if (auto status = files.status_no_follow(temporary); status && status->type == platform::FileType::regular) {
    if (auto removed = files.remove_file(temporary); !removed) return removed.error().message;
  }
  {
    auto file = files.open(temporary, platform::OpenMode::create_new);
    if (!file) return file.error().message;
    auto written = file->write_all(text);
    // The content must reach the disk before the rename does. Otherwise a power cut could leave
    // the catalog's name on an incomplete file.
    if (written) written = file->sync();
    if (!written) {
      file->close();
      static_cast<void>(files.remove_file(temporary));
      return written.error().message;
    }
  }
  // Until this succeeds the old catalog is untouched, and readers of the final path meet either
  // the old text or the new one.
  if (auto renamed = files.rename_file(temporary, path.string()); !renamed) {
    static_cast<void>(files.remove_file(temporary));
    return renamed.error().message;
  }
  // A failure text from here comes after the rename, so the new catalog is already in place
  // although the call reports an error.
  return sync_folder(folder);
}

std::filesystem::path extension_catalog_path(const std::filesystem::path& root, core::ids::ProfileId profile) {
  return root / kProfilesFolderName / (profile.to_string() + std::string(kCatalogSuffix));
}

// The id becomes a path segment, so a text that is no extension id gives none instead of being
// joined to the root.
std::optional<std::filesystem::path> extension_package_folder(const std::filesystem::path& root, std::string_view id) {
  if (!parse_extension_id(id)) return std::nullopt;
  return root / kPackagesFolderName / id;
}

CatalogRead load_extension_catalog(const std::filesystem::path& root, core::ids::ProfileId profile,
                                   platform::FileSystem& files) {
  return read_extension_catalog_file(extension_catalog_path(root, profile), files);
}

std::optional<core::ids::ProfileId> catalog_profile_of_file_name(std::string_view name) {
  if (!core::utf8::is_valid(name)) return std::nullopt;
  // The length must match exactly, which also makes the two cuts of the identifier's part below
  // stay inside the name.
  if (!name.ends_with(kCatalogSuffix) || name.size() != core::kUlidTextLength + kCatalogSuffix.size()) {
    return std::nullopt;
  }
  const auto id = core::parse_identifier_text(name.substr(0, core::kUlidTextLength));
  // Only the canonical text: a catalog is looked for under the canonical name, so a lower-case one is no catalog.
  if (!id || core::ids::ProfileId(*id).to_string() != name.substr(0, core::kUlidTextLength)) return std::nullopt;
  return core::ids::ProfileId(*id);
}

// A folder that cannot be listed gives an empty list, the same as one without catalogs. Names that
// are no catalog, such as a leftover temporary file, are passed over.
std::vector<core::ids::ProfileId> list_extension_profiles(const std::filesystem::path& root,
                                                          platform::FileSystem& files) {
  const auto names = files.list_directory((root / kProfilesFolderName).string(), kMaxListedProfiles);
  if (!names) return {};
  std::vector<core::ids::ProfileId> profiles;
  for (const std::string& name : *names) {
    if (const auto id = catalog_profile_of_file_name(name)) profiles.push_back(*id);
  }
  // A directory listing has no dependable order; sorting by the identifier's text gives callers
  // the same order each time.
  std::ranges::sort(profiles, {}, [](const core::ids::ProfileId& profile) { return profile.to_string(); });
  return profiles;
}

std::optional<std::string> save_extension_catalog(const std::filesystem::path& root, core::ids::ProfileId profile,
                                                  const std::vector<CatalogEntry>& entries,
                                                  platform::FileSystem& files) {
  // Held until the return, over both the check and the write. The caller must not hold the
  // registry lock already, since a second lock on the same thread is refused; holding the state
  // lock is fine.
  auto lock = extension_registry_lock().lock();
  if (!lock) return std::string(lock.error());
  const std::filesystem::path path = extension_catalog_path(root, profile);
  const auto status = files.status_no_follow(path.string());
  if (!status) {
    // Saving replaces an existing catalog and does not create the first one: a missing file is
    // taken as a removed profile, which a late save must not bring back.
    if (status.error().kind == platform::FsErrorKind::not_found) return std::string(kExtensionProfileRemovedText);
    return status.error().message;
  }
  // The status is that of the link itself, not of its target. Renaming over a link would replace
  // the link and leave the target with the old list.
  if (status->type == platform::FileType::directory || status->type == platform::FileType::symlink) {
    return std::string(kRegistryUnavailableText);
  }
  return write_extension_catalog(path, entries, files);
}

// The first match decides: if it is sideloaded the answer is none, even when a later entry would
// match too. An absent or refused catalog has no entries and gives none as well.
std::optional<CatalogEntry> find_store_entry(const std::filesystem::path& root, core::ids::ProfileId profile,
                                             const std::function<bool(const CatalogEntry&)>& matches,
                                             platform::FileSystem& files) {
  CatalogRead read = load_extension_catalog(root, profile, files);
  const auto found = std::ranges::find_if(read.entries, matches);
  if (found == read.entries.end() || found->sideloaded) return std::nullopt;
  return std::move(*found);
}

// The total comes first, then the enabled ones: three entries with one enabled give {3, 1}.
std::pair<std::size_t, std::size_t> count_enabled_entries(const std::vector<CatalogEntry>& entries) {
  return {entries.size(), static_cast<std::size_t>(std::ranges::count_if(entries, &CatalogEntry::enabled))};
}

std::expected<PoisonableMutex::Guard, std::string_view> PoisonableMutex::lock() {
  bool& held = registry_ ? holds_registry : holds_state;
  // Taking the state lock while holding the registry lock is refused at once. With one order for
  // all threads, two of them cannot each wait for the lock the other holds.
  if (held || (!registry_ && holds_registry)) return std::unexpected(kExtensionStateUnavailableText);
  if (poisoned()) return std::unexpected(kExtensionStateUnavailableText);
  mutex_.lock();
  // Asked again because this thread may have waited while the holder failed; the first check
  // spares the wait when the lock is already poisoned.
  if (poisoned()) {
    mutex_.unlock();
    return std::unexpected(kExtensionStateUnavailableText);
  }
  held = true;
  // The count of exceptions in flight is kept so that a guard made during unwinding is not
  // mistaken for one that fails itself.
  return Guard(this, std::uncaught_exceptions(), registry_);
}

// The guard must end on the thread that locked, because the held flag is that thread's own and the
// mutex may be unlocked just by its owner.
PoisonableMutex::Guard::~Guard() {
  if (owner_ == nullptr) return;
  // With 0 exceptions at the lock and 1 here, the holder is being unwound and may have left its
  // work half done. Equal counts mean a normal end, also for a guard used inside a destructor
  // during unwinding.
  if (std::uncaught_exceptions() > exceptions_) {
    const std::scoped_lock flag(owner_->flag_mutex_);
    owner_->poisoned_ = true;
  }
  (registry_ ? holds_registry : holds_state) = false;
  // Unlocked last, so that a waiting thread finds the poison flag already set at its second check.
  owner_->mutex_.unlock();
}

// The flag has a mutex of its own, so asking does not wait for a holder of the main lock.
bool PoisonableMutex::poisoned() const {
  const std::scoped_lock flag(flag_mutex_);
  return poisoned_;
}

// Lets later locks succeed again; the data behind the lock is not touched, so it must be put in
// order separately.
void PoisonableMutex::clear_poison() {
  const std::scoped_lock flag(flag_mutex_);
  poisoned_ = false;
}

// The argument false makes this the state lock, the outer of the two; true below makes the
// registry lock.
PoisonableMutex& extension_state_lock() {
  static PoisonableMutex lock(false);
  return lock;
}

PoisonableMutex& extension_registry_lock() {
  static PoisonableMutex lock(true);
  return lock;
}

}  // namespace nomvel::webext
