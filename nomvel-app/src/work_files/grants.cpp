/*
 * Screens the folders that Work may be granted, and the paths later used inside them. Known
 * folders are read from the environment and yield both the allowed parents and the guarded roots;
 * each requested folder must pass both before its canonical form becomes a grant. A later path is
 * tested first as spelled, then resolved through links and tested again, because a harmless
 * spelling can lead to a protected or ungranted place. The same component-wise prefix test serves
 * all of these comparisons. Numeric error codes are also turned into fixed texts here.
 */
#include "nomvel/app/work_files/grants.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "nomvel/app/work/data_roots.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/private_fs/native_storage.hpp"

namespace nomvel::app::work_files {

namespace {

// Indexed by the numeric value of the error, so the order must follow the enum. Its size matters
// too: file_change_error_text takes codes past the end of this table as belonging to the next one.
constexpr std::array<std::string_view, 13> kWorkFileErrorTexts = {
    "The path is not available to Work",
    "No such file or folder",
    "Not a folder",
    "Not a file",
    "Larger than the read limit",
    "Not a text file",
    "Recognizable credential content is not available to Work",
    "The passage to replace is missing or not unique",
    "The file could not be accessed",
    "The file changed since it was read",
    "The destination already exists",
    "The search pattern could not be used",
    "File changes are unavailable until confined writes and recoverable deletion are supported",
};

// Holds the texts for change errors numbered after the first table: code 13 is entry 0 here and
// code 14 is entry 1. A text added to the first table shifts this mapping, so the enum values have
// to move with it.
constexpr std::array<std::string_view, 11> kRecoverableChangeTexts = {
    "Recoverable file changes are not available on this system",
    "Recoverable file changes accept only ordinary text files up to 64 KiB",
    "The private recovery journal could not be verified",
    "The private recovery journal is full; no file was removed",
    "The file changed since it was read; no new change was admitted",
    "Trash across volumes is not supported; no file was removed",
    "The file change is not confirmed; its native worker or recovery state is still unresolved",
    "The destination must be absent in the approved granted directory",
    "Stopped before moving the file",
    "A recoverable file operation still owns native worker capacity; wait for its receipt before retrying",
    "The file operation exceeded its time limit and stopped before changing the file",
};

// --- Names ----------------------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 40> kProtectedNames = {
    ".ssh",        ".aws",          ".git",         ".gem",         ".kube",
    ".gnupg",      ".azure",        ".npmrc",       ".netrc",       "_netrc",
    ".codex",      "id_rsa",        "id_dsa",       ".config",      ".pypirc",
    ".docker",     ".claude",       ".bundle",      "secrets",      "appdata",
    "cookies",     "key4.db",       "id_ecdsa",     "web data",     "auth.json",
    "keychains",   ".gitconfig",    "id_ed25519",   "login data",   "credentials",
    "secrets.yml", "tokens.json",   "logins.json",  "secrets.json", "secrets.yaml",
    ".git-credentials",             "credentials.json",             "credentials.toml",
    kRecoveryFolderName,            ".calvorn-work-recovery",
};
// Compared with the end of the lower-cased name, so entries must be lower case. A bare ".key"
// matches as well as "server.key".
constexpr std::array<std::string_view, 7> kProtectedSuffixes = {".pem", ".key",      ".p12",        ".pfx",
                                                                ".kdbx", ".keychain", ".keychain-db"};

// The result is a view into the caller's text and must not outlive it. A name made only of dots
// gives an empty view.
std::string_view without_leading_dots(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  return name;
}


std::string_view application_identifier() { return private_fs::app_folder_name(private_fs::StorageAppKind::App); }
std::string_view application_dev_identifier() {
  return private_fs::app_folder_name(private_fs::StorageAppKind::Dev);
}

// --- Paths ----------------------------------------------------------------------------------------------------

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// A failed stat, as for a missing path, counts as not being a folder.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Two paths that are prefixes of each other have equal components, so "/a//b/" and "/a/b" are the
// same here. Links are not resolved.
bool same_path(std::string_view a, std::string_view b) {
  return path_starts_with_ordinal(a, b) && path_starts_with_ordinal(b, a);
}

// A relative path is dropped first, since realpath would resolve it against the process's working
// directory. A folder that does not exist also gives nothing.
std::optional<std::string> canonical_folder(const std::optional<std::string>& path) {
  if (!path || !is_absolute(*path)) return std::nullopt;
  return canonical_path(*path);
}

// --- Known folders ----------------------------------------------------------------------------------------------

constexpr std::size_t kUserDirsFileBytes = 64 * 1024;

// An empty or relative value is treated like an unset one, so the XDG lookups then take their
// default under home.
std::optional<std::string> absolute_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// One "XDG_<NAME>_DIR" line of "user-dirs.dirs": a quoted "$HOME/..." or absolute path.
std::optional<std::string> user_dir(std::string_view file, std::string_view key, const std::string& home) {
  std::size_t at = 0;
  while (at < file.size()) {
    std::size_t end = file.find('\n', at);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The =" must follow the key directly, so a longer key that merely starts with this one does
    // not match. Lines that start with "#" fail the key test.
    if (!line.starts_with(key) || line.substr(key.size()).substr(0, 2) != "=\"") continue;
    line.remove_prefix(key.size() + 2);
    const std::size_t quote = line.find('"');
    // The first line with the key decides: a missing closing quote or a relative value ends the
    // search, and the caller uses its default.
    if (quote == std::string_view::npos) return std::nullopt;
    const std::string_view value = line.substr(0, quote);
    // Dropping the five characters of "$HOME" keeps the slash: with home "/home/u", "$HOME/Desk"
    // becomes "/home/u/Desk". The slash in the test keeps "$HOMEX/Desk" from matching.
    if (value == "$HOME" || value.starts_with("$HOME/")) return home + std::string(value.substr(5));
    if (is_absolute(value)) return std::string(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string_view work_file_error_text(WorkFileError error) {
  const auto code = static_cast<std::size_t>(error);
  // A code outside the table gets the first text, so the lookup cannot run past the end.
  return code < kWorkFileErrorTexts.size() ? kWorkFileErrorTexts[code] : kWorkFileErrorTexts[0];
}

std::string_view file_change_error_text(FileChangeError error) {
  const auto code = static_cast<std::size_t>(error);
  if (code < kWorkFileErrorTexts.size()) return kWorkFileErrorTexts[code];
  // The return above guarantees that this does not wrap below zero. With 13 texts in the first
  // table, code 15 gives 2, the third text of the second table.
  const std::size_t own = code - kWorkFileErrorTexts.size();
  return own < kRecoverableChangeTexts.size() ? kRecoverableChangeTexts[own] : kRecoverableChangeTexts[0];
}

KnownFolders system_known_folders() {
  KnownFolders known;
  if (const auto data = work_roots::work_files_private_root(); data && data->is_absolute()) {
    known.program_data = data->string();
  }
  known.profile = absolute_environment("HOME");
  // Without a home only program_data can be set. screen_work_folder_grants then has no profile and
  // refuses every request.
  if (!known.profile) return known;
  const std::string& home = *known.profile;
  const auto xdg = [&home](const char* name, std::string_view fallback) {
    return absolute_environment(name).value_or(join_path(home, fallback));
  };
  known.local_app_data = {xdg("XDG_DATA_HOME", ".local/share"), xdg("XDG_STATE_HOME", ".local/state")};
  known.local_app_data_low = xdg("XDG_CACHE_HOME", ".cache");
  known.roaming_app_data = xdg("XDG_CONFIG_HOME", ".config");

  // At most 64 KiB are read. If the file cannot be opened, gcount is 0, dirs becomes empty and
  // each folder below takes its default under home.
  std::string dirs(kUserDirsFileBytes, '\0');
  std::ifstream file(join_path(*known.roaming_app_data, "user-dirs.dirs"), std::ios::binary);
  file.read(dirs.data(), static_cast<std::streamsize>(dirs.size()));
  dirs.resize(static_cast<std::size_t>(file.gcount()));
  known.desktop = user_dir(dirs, "XDG_DESKTOP_DIR", home).value_or(join_path(home, "Desktop"));
  known.documents = user_dir(dirs, "XDG_DOCUMENTS_DIR", home).value_or(join_path(home, "Documents"));
  known.downloads = user_dir(dirs, "XDG_DOWNLOAD_DIR", home).value_or(join_path(home, "Downloads"));
  return known;
}

// An empty name leaves a trailing slash: "/a" and "" give "/a/". open_folder_for_write relies on
// this for its prefix test.
std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::optional<std::string> canonical_path(const std::string& path) {
  // realpath reads a C string and would stop at an embedded NUL, resolving a shorter path than the
  // one given.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // With a null buffer realpath allocates the result itself, so it has to be released with free.
  // It fails if a component is missing, which is why resolve_granted_path treats a missing last
  // name separately.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The views point into path, which must outlive them. "/a//b/" gives "/", "a" and "b"; the leading
// "/" entry keeps absolute and relative paths distinct. "." and ".." are kept as ordinary
// components.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> components;
  if (!path.empty() && path.front() == '/') components.emplace_back("/");
  std::size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    const std::size_t start = at;
    while (at < path.size() && path[at] != '/') ++at;
    if (at > start) components.push_back(path.substr(start, at - start));
  }
  return components;
}

// Compares whole components byte for byte: "/a/b" is a prefix of "/a/b/c" but not of "/a/bc". A
// path is a prefix of itself, and an empty prefix matches everything.
bool path_starts_with_ordinal(std::string_view prefix, std::string_view path) {
  const auto want = split_components(prefix);
  const auto have = split_components(path);
  if (want.size() > have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != have[i]) return false;
  }
  return true;
}

// Errs towards refusal: a name that is not valid UTF-8 cannot be folded for the comparisons below,
// so it counts as protected.
bool is_protected_name(std::string_view name) {
  if (!core::utf8::is_valid(name)) return true;
  if (core::contains_private_key_block(without_leading_dots(name))) return true;
  // Names fold by full Unicode case mapping, upper first and then lower, so that forms like "ß" and "ẞ" meet.
  const std::string upper = core::utf8::to_upper_full(name);
  if (core::contains_private_key_block(without_leading_dots(upper))) return true;
  const std::string folded = core::utf8::to_lower_full(upper);
  const std::string_view lower = folded;
  // A prefix match, so ".env.local" and ".envrc" are covered too.
  if (lower.starts_with(".env")) return true;
  // These are whole-name matches against folded text, so entries must be lower case. "Secrets" is
  // refused by this loop, while "secrets2" is not.
  for (std::string_view exact : kProtectedNames) {
    if (lower == exact) return true;
  }
  if (lower.starts_with(application_identifier()) || lower.starts_with(kBaseAppIdentifier)) return true;
  for (std::string_view suffix : kProtectedSuffixes) {
    if (lower.ends_with(suffix)) return true;
  }
  // This also catches "." and "..", since both end in a dot, so a path that contains either has a
  // protected component.
  if (lower.ends_with('.') || lower.ends_with(' ')) return true;
  return lower.find(':') != std::string_view::npos;
}

// The leading "/" entry is skipped because it marks the root and is not a name.
bool path_has_protected_component(std::string_view path) {
  for (std::string_view component : split_components(path)) {
    if (component != "/" && is_protected_name(component)) return true;
  }
  return false;
}

// Each root is listed as spelled and, if it exists, in canonical form as well, so a root that is a
// link guards both places. A missing root still guards its spelling.
std::vector<std::string> protected_work_roots(const KnownFolders& known) {
  std::vector<std::string> given;
  if (const auto profile = canonical_folder(known.profile)) {
    const std::string support = "Library/Application Support/";
    for (const std::string& relative :
         {std::string(".ssh"), std::string(".gnupg"), std::string(".aws"), std::string(".config/gcloud"),
          std::string("Library/Keychains"), support + std::string(application_identifier()),
          support + std::string(application_dev_identifier()), support + std::string(kBaseAppIdentifier),
          support + std::string(kBaseAppDevIdentifier), std::string("Library/Cookies"), std::string("AppData"),
          std::string(private_fs::kMarkerFolderName), std::string(".calvorn-native-v1")}) {
      given.push_back(join_path(*profile, relative));
    }
  }
  for (const std::string& path : known.local_app_data) given.push_back(path);
  if (known.local_app_data_low) given.push_back(*known.local_app_data_low);
  if (known.roaming_app_data) given.push_back(*known.roaming_app_data);
  if (known.program_data) given.push_back(*known.program_data);

  // The loop reads given and appends to roots. Appending to the vector being walked could
  // reallocate it and invalidate the reference in use.
  std::vector<std::string> roots = given;
  for (const std::string& path : given) {
    if (auto canonical = canonical_path(path)) roots.push_back(std::move(*canonical));
  }
  return roots;
}

// Each request ends up, as spelled, in either refused or named. roots holds the canonical folders
// without duplicates, so two spellings of one folder give two named entries and one root.
WorkFolderGrants screen_work_folder_grants(std::span<const std::string> requested, const KnownFolders& known) {
  WorkFolderGrants grants;
  const auto profile = canonical_folder(known.profile);
  std::vector<std::string> allowed;
  if (profile) allowed.push_back(*profile);
  // These folders can be configured to lie outside the profile, so each is an allowed parent in
  // its own right.
  for (const auto* folder : {&known.desktop, &known.documents, &known.downloads}) {
    if (auto canonical = canonical_folder(*folder)) allowed.push_back(std::move(*canonical));
  }
  const std::vector<std::string> guarded = protected_work_roots(known);

  const auto accepts = [&](const std::string& text) -> std::optional<std::string> {
    // These checks need only the text, so a bad request is refused before the file system is
    // touched.
    if (!core::work::is_valid_work_path_text(text).is_accepted() || !is_absolute(text) ||
        path_has_protected_component(text)) {
      return std::nullopt;
    }
    auto canonical = canonical_path(text);
    // The name test is repeated because a link in the requested path may have led to a protected
    // component.
    if (!canonical || !is_directory(*canonical) || path_has_protected_component(*canonical)) return std::nullopt;
    // The profile itself cannot be granted, only folders below it or below the other allowed
    // parents.
    if (!profile || same_path(*profile, *canonical)) return std::nullopt;
    const auto inside = [&canonical](const std::string& root) { return path_starts_with_ordinal(root, *canonical); };
    if (std::none_of(allowed.begin(), allowed.end(), inside)) return std::nullopt;
    for (const std::string& root : guarded) {
      // Overlap is tested both ways. A folder inside a guarded root is refused, and so is one that
      // contains a guarded root: "Library" in the profile is refused because "Library/Keychains"
      // lies below it.
      if (path_starts_with_ordinal(root, *canonical) || path_starts_with_ordinal(*canonical, root)) {
        return std::nullopt;
      }
    }
    // Later access opens folders in this way, so a folder that cannot be opened like this is not
    // granted. The handles are closed again at once.
    if (!open_path_by_components(*canonical, false)) return std::nullopt;
    return canonical;
  };

  for (const std::string& text : requested) {
    auto canonical = accepts(text);
    if (!canonical) {
      grants.refused.push_back(text);
      continue;
    }
    if (std::find(grants.roots.begin(), grants.roots.end(), *canonical) == grants.roots.end()) {
      grants.roots.push_back(std::move(*canonical));
    }
    // The spelling is kept even when its root was already present, so that resolve_granted_path
    // accepts paths written with it.
    grants.named.push_back(text);
  }
  return grants;
}

// Returns the canonical path or an error. With allow_missing the last component may be absent, as
// for a file about to be created, but its parent must exist.
std::expected<std::string, WorkFileError> resolve_granted_path(const WorkFolderGrants& grants, std::string_view path,
                                                               bool allow_missing) {
  const auto unavailable = std::unexpected(WorkFileError::PathNotAvailable);
  if (!core::work::is_valid_work_path_text(path).is_accepted() || path_has_protected_component(path) ||
      !is_absolute(path)) {
    return unavailable;
  }
  // This has to come before the prefix test: "/granted/../other" starts with the components of
  // "/granted" but leads out of it.
  for (std::string_view component : split_components(path)) {
    if (component == "." || component == "..") return unavailable;
  }
  const auto under = [path](const std::string& root) { return path_starts_with_ordinal(root, path); };
  // The path may be written under a canonical root or under the spelling the user gave. This is
  // only the first gate; the resolved path is tested against the roots further down.
  if (std::none_of(grants.roots.begin(), grants.roots.end(), under) &&
      std::none_of(grants.named.begin(), grants.named.end(), under)) {
    return unavailable;
  }

  const std::string text(path);
  auto resolved = canonical_path(text);
  if (!resolved) {
    if (!allow_missing) return std::unexpected(WorkFileError::NotFound);
    const auto components = split_components(path);
    // Only "/" has fewer than two components here, and it has no parent to resolve.
    if (components.size() < 2) return unavailable;
    const std::string_view name = components.back();
    // name is a view into path, so the pointer difference is its offset. For "/g/new.txt" that is
    // 3 and parent becomes "/g/". text is a copy of path, so the offset holds there too.
    const std::string parent = text.substr(0, static_cast<std::size_t>(name.data() - path.data()));
    auto folder = canonical_path(parent);
    if (!folder) return std::unexpected(WorkFileError::NotFound);
    resolved = join_path(*folder, name);
  }
  const auto inside = [&resolved](const std::string& root) { return path_starts_with_ordinal(root, *resolved); };
  // A link inside a granted folder can point out of it, so the result must lie under a canonical
  // root. The named spellings no longer count.
  if (path_has_protected_component(*resolved) || std::none_of(grants.roots.begin(), grants.roots.end(), inside)) {
    return unavailable;
  }
  return std::move(*resolved);
}

// Holds for folders only, since each component, the last included, is opened as a directory.
bool is_reachable_work_path(std::string_view path) {
  return !path_has_protected_component(path) && open_path_by_components(path, false).has_value();
}

// The file is opened without read access, so this tests its place, type and link count but not
// whether its content can be read.
bool is_reachable_work_file(std::string_view path) { return open_granted_file(path, false).has_value(); }

}  // namespace nomvel::app::work_files
