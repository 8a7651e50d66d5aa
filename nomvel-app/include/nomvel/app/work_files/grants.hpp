#pragma once
// The gate in front of every file Work touches: which folders the person may grant at all, the screened grant set
// of one run, the turning of a tool call's path into one canonical path inside a granted folder, and the names Work
// never touches wherever they lie (credential stores, key files, the program's own private folders). A refused path
// never says why.
//
// Paths here are Linux paths: the canonical form is the kernel's (realpath), components compare byte for byte, since
// the file systems are case-sensitive and a case-blind match would admit a folder that was never granted; only the
// name tests fold case.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::work_files {

// The failure kinds of the granted-folder file layer; their codes are also the first thirteen of `FileChangeError`.
enum class WorkFileError : std::uint8_t {
  PathNotAvailable = 0,
  NotFound = 1,
  NotAFolder = 2,
  NotAFile = 3,
  OverReadLimit = 4,
  NotText = 5,
  CredentialContent = 6,
  PassageNotUnique = 7,
  AccessFailed = 8,
  ChangedSinceRead = 9,
  DestinationExists = 10,
  PatternUnusable = 11,
  ChangesUnavailable = 12,
};
std::string_view work_file_error_text(WorkFileError error);

// The kinds of recoverable file changes: 0 to 12 are the `WorkFileError` kinds, 13 says the changes are not
// available on this system, 14 to 23 are the changes' own.
enum class FileChangeError : std::uint8_t {
  PathNotAvailable = 0,
  NotFound = 1,
  NotAFolder = 2,
  NotAFile = 3,
  OverReadLimit = 4,
  NotText = 5,
  CredentialContent = 6,
  PassageNotUnique = 7,
  AccessFailed = 8,
  ChangedSinceRead = 9,
  DestinationExists = 10,
  PatternUnusable = 11,
  ChangesUnavailable = 12,
  RecoverableChangesUnavailable = 13,
  UnsupportedFile = 14,
  JournalUnverified = 15,
  JournalFull = 16,
  SourceChanged = 17,
  CrossVolumeTrash = 18,
  OutcomeUnconfirmed = 19,
  DestinationNotAbsent = 20,
  StoppedBeforeMove = 21,
  WorkerCapacityHeld = 22,
  OperationTimedOut = 23,
};
std::string_view file_change_error_text(FileChangeError error);
constexpr FileChangeError file_change_error(WorkFileError error) {
  return static_cast<FileChangeError>(static_cast<std::uint8_t>(error));
}

// The private recovery folder's name; it is a protected name.
inline constexpr std::string_view kRecoveryFolderName = ".nomvel-work-recovery";
// The base project's identifiers beside the application's own ("app.nomvel", "app.nomvel.dev").
inline constexpr std::string_view kBaseAppIdentifier = "app.calvorn";
inline constexpr std::string_view kBaseAppDevIdentifier = "app.calvorn.dev";

// The folders screening looks up, as the system names them; none where a folder is unknown. Looked up again on
// every screening, never cached.
struct KnownFolders {
  std::optional<std::string> profile;                 // $HOME
  std::optional<std::string> desktop;                 // the XDG user folders
  std::optional<std::string> documents;
  std::optional<std::string> downloads;
  std::vector<std::string> local_app_data;            // $XDG_DATA_HOME, $XDG_STATE_HOME
  std::optional<std::string> local_app_data_low;      // $XDG_CACHE_HOME
  std::optional<std::string> roaming_app_data;        // $XDG_CONFIG_HOME
  std::optional<std::string> program_data;            // the folder the program keeps its own data in
};
// From the environment and "user-dirs.dirs" below $XDG_CONFIG_HOME (an unset or relative XDG folder takes its
// default below $HOME), and the program's data folder as the file layer's private root was set.
KnownFolders system_known_folders();

// The screened grant set of one run; read unchanged by every resolution.
struct WorkFolderGrants {
  std::vector<std::string> roots;    // canonical, no two equal
  std::vector<std::string> named;    // every accepted request as asked for
  std::vector<std::string> refused;  // in request order, as asked for
  friend bool operator==(const WorkFolderGrants&, const WorkFolderGrants&) = default;
};

// The folders no grant may be, lie in or contain, each in its given and (where it exists) its canonical spelling:
// the key and cloud-credential folders and the application folders below the profile, the program's private
// storage roots, the application-data folders and the program's data folder.
std::vector<std::string> protected_work_roots(const KnownFolders& known);

// Each requested text is accepted or refused; never fails as a whole. No profile refuses everything.
WorkFolderGrants screen_work_folder_grants(std::span<const std::string> requested, const KnownFolders& known);

// The canonical path inside a granted folder that `path` names, or `PathNotAvailable` / `NotFound`. With
// `allow_missing`, a file that does not exist yet resolves through its parent folder.
std::expected<std::string, WorkFileError> resolve_granted_path(const WorkFolderGrants& grants, std::string_view path,
                                                               bool allow_missing);

// The components of a path: "/" for the root of an absolute path, then every name as written; "." and ".." stay
// themselves, repeated "/" count as one.
std::vector<std::string_view> split_components(std::string_view path);
// Whether `path` begins, component by component, with every component of `prefix`; components compare byte for
// byte.
bool path_starts_with_ordinal(std::string_view prefix, std::string_view path);

// Whether any name component of `path` is a protected name (invalid UTF-8 included).
bool path_has_protected_component(std::string_view path);
bool is_protected_name(std::string_view name);

// No protected component, and the path opens as a chain of real folders.
bool is_reachable_work_path(std::string_view path);
// No protected component, and the path opens as a granted file: a regular file with one name, not a link.
bool is_reachable_work_file(std::string_view path);

// `name` (one component or a relative path) below `folder`, with one "/" between them.
std::string join_path(std::string_view folder, std::string_view name);

// The kernel's canonical form of an existing path; none when it cannot be found or read.
std::optional<std::string> canonical_path(const std::string& path);

}  // namespace nomvel::app::work_files
