#pragma once
// Reading another installed browser's data for an import: where each browser keeps its profiles in the person's
// home, which of them hold bookmarks and history, and the readers of those files. A browser's databases are only
// ever copied and read from the copy; every file read lies inside the browser's own folder. The readers return plain
// records or one failure, never both.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nomvel/app/ports/library_store.hpp"
#include "nomvel/desktop/data_transfer_commands.hpp"
#include "nomvel/desktop/import_sources.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::store {
class Connection;
}
namespace nomvel::platform::host {
class Application;
}
namespace nomvel::desktop {
struct MainThreadRunner;
struct WebviewScriptRunner;
}  // namespace nomvel::desktop

namespace nomvel::desktop::import_reading {

namespace fs = std::filesystem;

// Why a reader gave nothing.
enum class ImportError : std::uint8_t { Missing, Permission, Busy, Unreadable };
template <class T>
using ImportResult = std::expected<T, ImportError>;

ipc::desktop::browser_import::ImportProblemView import_problem(ImportError error);
// The codes of Windows file calls: a browser running there holds its files with a sharing or lock violation.
inline constexpr int kWindowsSharingViolation = 32;
inline constexpr int kWindowsLockViolation = 33;
const std::error_category& windows_file_error_category();
// Not found → Missing, permission denied → Permission, a sharing or lock violation → Busy, else Unreadable.
ImportError import_error_of(const std::error_code& error);

// The base joined with `name` when the name is one plain folder name (not empty, not "." or "..", no "/", "\" or
// NUL); nothing otherwise.
std::optional<fs::path> safe_child_folder(const fs::path& base, std::string_view name);

// A private copy of one database (with its "-wal" and "-journal" companions) in a fresh "nomvel-import-" folder of the
// system's temporary folder, open and refusing every write. Dropping it closes the connection and removes the folder.
class DatabaseSnapshot {
 public:
  DatabaseSnapshot(DatabaseSnapshot&& other) noexcept;
  DatabaseSnapshot& operator=(DatabaseSnapshot&&) = delete;
  DatabaseSnapshot(const DatabaseSnapshot&) = delete;
  DatabaseSnapshot& operator=(const DatabaseSnapshot&) = delete;
  ~DatabaseSnapshot();

  store::Connection& connection() { return *connection_; }
  const fs::path& folder() const { return folder_; }

 private:
  friend ImportResult<DatabaseSnapshot> open_snapshot(const fs::path& database);
  DatabaseSnapshot(fs::path folder, std::unique_ptr<store::Connection> connection);
  fs::path folder_;
  std::unique_ptr<store::Connection> connection_;
};
// Missing when the path is not an existing file.
ImportResult<DatabaseSnapshot> open_snapshot(const fs::path& database);

// Which system's folder rules find the browsers. The program runs on Linux; the others serve readers of browsers that
// keep their data only there, read from folders laid out as those systems do.
enum class ImportPlatform : std::uint8_t { Linux, Windows, MacOs };

// Where the person's browsers live: the home folder (HOME, else USERPROFILE). Without one nothing is listed and every
// read is Missing.
struct ImportEnvironment {
  fs::path home;
  ImportPlatform platform = ImportPlatform::Linux;
  std::optional<fs::path> local_app_data = std::nullopt;  // Windows only
  static std::optional<ImportEnvironment> from_process();
};

struct SourceProfile {
  std::string id;    // the profile's folder or key in its browser, unique within the source
  std::string name;  // what the person sees
  bool has_bookmarks = false;
  bool has_history = false;
  bool has_essentials = false;
};

// The browser folders looked at for a source, in order (those that do not exist included).
std::vector<fs::path> source_roots(const ImportEnvironment& environment, ImportSourceKind source);
// The source's profiles in listing order; empty when nothing is found. Never fails.
std::vector<SourceProfile> list_source_profiles(const ImportEnvironment& environment, ImportSourceKind source);
// The folder the readers read for one listed profile, or Missing.
ImportResult<fs::path> profile_folder(const ImportEnvironment& environment, ImportSourceKind source,
                                      std::string_view profile);

inline constexpr std::int64_t kHistoryWindowSeconds = 15'552'000;  // 180 days
inline constexpr std::int64_t kMaxImportedVisits = 50'000;
inline constexpr std::size_t kMaxPlacesBookmarkRows = 100'001;
inline constexpr int kPlacesFolderDepthLimit = 49;
inline constexpr std::uintmax_t kMaxBookmarkFileBytes = 33'554'432;  // 32 MiB
inline constexpr std::int64_t kWindowsEpochOffsetSeconds = 11'644'473'600;
inline constexpr std::size_t kBookmarkNodeBudget = 50'000;
inline constexpr std::size_t kDeepestKeptFolder = 47;

// What the readers ask of the other browsers' databases: ?1 the start of the window in the database's own time, ?2
// the most visits read.
inline constexpr std::string_view kSafariHistorySql =
    "SELECT i.url, coalesce(v.title, ''), v.visit_time\n"
    "         FROM history_visits v JOIN history_items i ON i.id = v.history_item\n"
    "         WHERE v.visit_time >= ?1 ORDER BY v.visit_time DESC LIMIT ?2";
inline constexpr std::string_view kPlacesHistorySql =
    "SELECT p.url, coalesce(p.title, ''), v.visit_date\n"
    "         FROM moz_historyvisits v JOIN moz_places p ON p.id = v.place_id\n"
    "         WHERE v.visit_date >= ?1 ORDER BY v.visit_date DESC LIMIT ?2";
inline constexpr std::string_view kPlacesBookmarksSql =
    "SELECT b.id, b.parent, b.type, coalesce(b.title, ''), p.url, b.guid\n"
    "         FROM moz_bookmarks b LEFT JOIN moz_places p ON p.id = b.fk\n"
    "         ORDER BY b.parent, b.position";
inline constexpr std::string_view kChromiumHistorySql =
    "SELECT u.url, u.title, v.visit_time FROM visits v JOIN urls u ON u.id = v.url\n"
    "         WHERE v.visit_time >= ?1 ORDER BY v.visit_time DESC LIMIT ?2";

// The visits of the last 180 days before `now` (Unix seconds), newest first, at most 50,000.
ImportResult<std::vector<app::ImportedVisit>> read_places_history(const fs::path& profile_folder, std::int64_t now);
ImportResult<std::vector<app::ImportedVisit>> read_chromium_history(const fs::path& profile_folder, std::int64_t now);
// The bookmark trees as the browser keeps them, not yet sanitised.
ImportResult<std::vector<app::ImportedBookmark>> read_places_bookmarks(const fs::path& profile_folder);
ImportResult<std::vector<app::ImportedBookmark>> read_chromium_bookmarks(const fs::path& profile_folder);

struct BookmarkReadout {
  std::vector<app::ImportedBookmark> tree;
  bool truncated = false;  // the node budget ran out
};
// Keeps public web bookmarks and the folders that still hold something, within a budget of 50,000 nodes; folders
// deeper than 47 give their children to their parent.
BookmarkReadout sanitize_bookmarks(std::vector<app::ImportedBookmark> tree);
// Bookmarks in the tree, folders not counted.
std::uint32_t count_bookmarks(const std::vector<app::ImportedBookmark>& tree);

// The JSON text inside a mozLz4 container: the magic "mozLz40" and NUL, the decoded size (32 bits, little-endian, at
// most 64 MiB) and one LZ4 block that must decode to exactly that size.
inline constexpr std::uint32_t kMaxMozLz4DecodedBytes = 67'108'864;
ImportResult<std::string> decode_mozlz4(std::string_view file);
inline constexpr std::size_t kMaxImportedEssentials = 64;
// A profile's essentials: for a Zen profile the pinned essential tabs of its session file, each address once, at
// most 64; none for every other source.
ImportResult<std::vector<app::KeptSite>> read_essentials(const ImportEnvironment& environment,
                                                         ImportSourceKind source, std::string_view profile);

// The folder holding the sidebar file and the Chromium "User Data" folder; none on Linux.
std::optional<fs::path> arc_data_root(const ImportEnvironment& environment);
// Arc's profiles: those of "User Data" but the system one, or one "Default" named "Arc" when only the sidebar is there.
std::vector<SourceProfile> list_arc_profiles(const ImportEnvironment& environment);
struct ArcSidebar {
  std::vector<app::KeptSite> top_apps;        // each address once, at most 64
  std::vector<app::ImportedBookmark> spaces;  // one folder per space with pinned tabs
};
ImportResult<ArcSidebar> read_arc_sidebar(const ImportEnvironment& environment, std::string_view profile);

// Safari's one profile, "Default", is listed only on macOS; its files lie in "Library/Safari" of the home folder.
inline constexpr std::int64_t kSafariEpochOffsetSeconds = 978'307'200;  // 2001-01-01 in Unix seconds
std::optional<fs::path> safari_folder(const ImportEnvironment& environment);
ImportResult<std::vector<app::ImportedVisit>> read_safari_history(const ImportEnvironment& environment,
                                                                  std::int64_t now);
ImportResult<std::vector<app::ImportedBookmark>> read_safari_bookmarks(const ImportEnvironment& environment);

// One site's icon as the source browser stored it.
struct ImportedFavicon {
  std::string site;                 // the site key
  std::vector<std::uint8_t> image;  // 1 to 262,144 bytes
  bool operator==(const ImportedFavicon&) const = default;
};
inline constexpr std::size_t kMaxWantedFaviconSites = 512;
inline constexpr std::size_t kMaxFaviconImageBytes = 262'144;
// The icon list query gives (page URL, icon id, width) rows; the image query the icon's bytes for the id bound as ?1.
struct FaviconQueries {
  std::string_view icon_list;
  std::string_view image;
};
extern const FaviconQueries kPlacesFaviconQueries;
extern const FaviconQueries kChromiumFaviconQueries;
// The origin of an https page, which all its pages share; nothing for another scheme or text that is no URL.
std::optional<std::string> site_key(std::string_view page_url);
// The best-sized icon of each of the first 512 wanted sites that the database has one for, in the wanted order. An
// empty wanted list never opens the database; rows that cannot be read and images that are empty or too large only
// drop their icon.
ImportResult<std::vector<ImportedFavicon>> collect_favicons(const fs::path& database, const FaviconQueries& queries,
                                                            const std::vector<std::string>& wanted);
// The icons of a listed profile for the wanted sites, from its browser's own icon database; none for Safari.
ImportResult<std::vector<ImportedFavicon>> read_favicons(const ImportEnvironment& environment, ImportSourceKind source,
                                                         std::string_view profile,
                                                         const std::vector<std::string>& wanted);

ImportResult<std::vector<app::ImportedVisit>> read_history(const ImportEnvironment& environment,
                                                           ImportSourceKind source, std::string_view profile,
                                                           std::int64_t now);
ImportResult<BookmarkReadout> read_bookmarks(const ImportEnvironment& environment, ImportSourceKind source,
                                             std::string_view profile);

// "Imported from <name>", with the profile's name in parentheses when the source lists several profiles.
// The sites an import brought in, for the icon step after its last kind: the sites of essentials and bookmarks in
// the order they first appear, then those of history by visit count (most first, then by key), at most 512 in all.
class SiteCollector {
 public:
  void add(const app::BrowserImportRecord& record);
  std::vector<std::string> sites() const;

 private:
  void add_first_seen(std::string_view url);
  void add_bookmarks(const std::vector<app::ImportedBookmark>& nodes);
  std::vector<std::string> first_seen_;
  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, std::uint32_t> visits_;
};

// Each icon decoded and scaled to the stored 32 × 32 RGBA; an icon that does not decode is left out.
std::vector<app::ImportedSiteIcon> stored_site_icons(const std::vector<ImportedFavicon>& icons);

std::string imported_folder_label(ImportSourceKind source, const std::vector<SourceProfile>& profiles,
                                  const SourceProfile& profile);

// One kind read and ready for the shell.
struct ImportReadout {
  app::BrowserImportRecord record;
  std::uint32_t total = 0;
  bool truncated = false;
};
ImportResult<ImportReadout> read_import_kind(const ImportEnvironment& environment, ImportSourceKind source,
                                             std::string_view profile, ipc::desktop::browser_import::ImportKindView kind,
                                             std::int64_t now);

using EnvironmentSource = std::function<std::optional<ImportEnvironment>()>;
// How the import task reads one kind: `read_import_kind` unless a test puts a failing reader in its place.
using ImportKindReader =
    std::function<ImportResult<ImportReadout>(const ImportEnvironment&, ImportSourceKind, std::string_view,
                                              ipc::desktop::browser_import::ImportKindView, std::int64_t)>;
using ImportProgress = std::function<void(const ipc::desktop::browser_import::ImportJobView&)>;

// Finds the browsers of the environment: each source with at least one profile, in source order.
class FolderImportDiscovery final : public ImportDiscovery {
 public:
  explicit FolderImportDiscovery(EnvironmentSource environment) : environment_(std::move(environment)) {}
  std::vector<DiscoveredImportSource> discover() override;

 private:
  EnvironmentSource environment_;
};

// Reads each kind of the request in turn and hands it to the shell through `request.apply`, stopping between kinds
// once cancelled; reports the job's view after each move. An import that was not cancelled then hands over the icons
// of the https sites it brought in.
class FolderBrowserImportTask final : public BrowserImportTask {
 public:
  FolderBrowserImportTask(EnvironmentSource environment, platform::Clock& clock, ImportProgress progress = {},
                          ImportKindReader read = read_import_kind)
      : environment_(std::move(environment)), clock_(clock), progress_(std::move(progress)), read_(std::move(read)) {}
  void run(const BrowserImportRequest& request, const std::atomic<bool>& cancel) override;

 private:
  // The icons of the sites the kinds brought in, handed to the shell as one more record; nothing changes the view.
  void import_site_icons(const BrowserImportRequest& request, const std::optional<ImportEnvironment>& environment,
                         const std::vector<std::string>& sites);
  EnvironmentSource environment_;
  platform::Clock& clock_;
  ImportProgress progress_;
  ImportKindReader read_;
};

// Each view of the job as the main window's DOM event "nomvel:import-progress", projected through the two runners:
// the script is posted to the main thread, where the web views live; nothing is sent while either is missing.
ImportProgress import_progress_to_main(std::function<std::shared_ptr<MainThreadRunner>()> main_thread,
                                       std::function<std::shared_ptr<WebviewScriptRunner>()> scripts);
// The discovery and the import task over the person's home folder, in the application's managed state.
void install_folder_browser_import(platform::host::Application& app);

}  // namespace nomvel::desktop::import_reading
