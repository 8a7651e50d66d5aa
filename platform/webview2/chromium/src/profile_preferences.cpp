/*
 * Edits a profile's JSON preferences on disk and answers the settings from that same file. Seeding
 * makes the folder, reads and parses the text, corrects the seeded booleans and the scheme tables
 * in the parsed tree, and writes back just when something differed. Reading goes through the same
 * size-limited reader, and the settings object holds the folder path with no cached value. Errors
 * travel upwards as strings in std::expected until the settings turn them into E_FAIL.
 */
#include "profile_preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

// Reads errno, so call it straight after the failing system call, before another call can change
// the value.
std::string os_error(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The file's text; nullopt when there is none.
std::expected<std::optional<std::string>, std::string> read_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links earlier
  // in the path are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success without text: seeding then starts from an empty object and
    // reading answers the defaults.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(os_error("cannot open", path));
  }
  struct stat st{};
  std::string text;
  // fstat asks about the descriptor already open, so the type and size belong to the very file
  // read below. A directory can be opened with O_RDONLY and is refused here.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxPreferencesBytes;
  if (ok) {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // The limit is tested again because the file can grow after fstat. A total of exactly
      // 16777216 bytes passes and one more fails. The n < 0 test comes first, so a negative count
      // is not cast to a huge size.
      if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxPreferencesBytes) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return std::unexpected("cannot read " + path + " as the browser's preferences");
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> write_replacing(const std::string& path, const std::string& text) {
  // The temporary file sits in the same folder because rename cannot cross file systems. A
  // leftover under this name is removed first, or O_EXCL below would fail with EEXIST.
  const std::string temporary = path + ".nomvel-" + std::to_string(::getpid()) + ".tmp";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("cannot create", temporary));
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // write may take fewer bytes than asked: if 60 of 100 go out, the next round sends 40 from
    // offset 60.
    if (ok) written += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before the rename, so that after a crash the final name does not point
  // at contents that had not reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // The message is built before close, which may overwrite errno.
  std::string failure = ok ? std::string() : os_error("cannot write", temporary);
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    failure = os_error("cannot replace", path);
  }
  if (!ok) ::unlink(temporary.c_str());
  if (!ok) return std::unexpected(failure);
  return {};
}

// The folder, made when missing; a link or a file in its place is refused.
std::expected<void, std::string> ensure_folder(const std::string& folder) {
  // mkdir makes the last component alone, so the parent folder must exist already.
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(os_error("cannot create", folder));
  struct stat st{};
  // lstat does not follow a link, so even a link to a real folder fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(folder + " is not a folder");
  }
  return {};
}

// The value at a dotted path, or null (`Node` is Json or const Json).
template <class Node>
Node* value_at(Node& root, std::string_view path) {
  // Walks one key per round: "profile.password_manager_enabled" looks up "profile", then
  // "password_manager_enabled". A missing key, or a non-object on the way, gives null.
  Node* node = &root;
  while (true) {
    const std::size_t dot = path.find('.');
    const std::string key(path.substr(0, dot));
    if (!node->is_object()) return nullptr;
    const auto found = node->find(key);
    if (found == node->end()) return nullptr;
    node = &*found;
    if (dot == std::string_view::npos) return node;
    path.remove_prefix(dot + 1);
  }
}

// The root must be an object, since indexing a string or number by key throws.
void set_at(Json& root, std::string_view path, bool value) {
  Json* node = &root;
  while (true) {
    const std::size_t dot = path.find('.');
    const std::string key(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*node)[key] = value;
      return;
    }
    Json& next = (*node)[key];
    // Indexing a missing key inserts null, so this one test covers both an absent level and one of
    // the wrong type: {"profile": 3} becomes {"profile": {}} before the walk goes on.
    if (!next.is_object()) next = Json::object();
    node = &next;
    path.remove_prefix(dot + 1);
  }
}

// Marks every scheme of the browser's by-scheme table blocked and empties its by-origin table; true when that changed
// anything. Tables the file lacks stay absent: they hold no allowance.
bool withdraw_scheme_allowances(Json& root) {
  bool changed = false;
  if (Json* by_scheme = value_at(root, kExcludedSchemesPath); by_scheme && by_scheme->is_object()) {
    for (auto& [scheme, blocked] : by_scheme->items()) {
      // Entries already true do not count as a change, so a second seeding leaves the file
      // unwritten. A non-boolean entry is overwritten with true.
      if (blocked.is_boolean() && blocked.get<bool>()) continue;
      blocked = true;
      changed = true;
    }
  }
  if (Json* by_origin = value_at(root, kAllowedOriginSchemesPath);
      by_origin && !(by_origin->is_object() && by_origin->empty())) {
    *by_origin = Json::object();
    changed = true;
  }
  return changed;
}

// A value the file lacks is on, as the browser defaults it.
bool on_at(const Json& root, std::string_view path) {
  const Json* value = value_at(root, path);
  // A value of another type also counts as on; a stored false is what reads as off.
  return value == nullptr || !value->is_boolean() || value->get<bool>();
}

std::string file_of(const std::string& folder) { return folder + "/" + std::string(kPreferencesFileName); }

}  // namespace

std::expected<void, std::string> seed_profile_preferences(const std::string& profile_folder) {
  if (auto made = ensure_folder(profile_folder); !made) return made;
  const std::string path = file_of(profile_folder);
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  // The false argument turns parse exceptions off; bad text, an empty file included, comes back as
  // a discarded value and is replaced by an empty object below.
  Json root = *text ? Json::parse(**text, nullptr, false) : Json::object();
  if (root.is_discarded() || !root.is_object()) root = Json::object();
  bool changed = !*text;
  for (const SeededPreference& seeded : kSeededPreferences) {
    const Json* value = value_at(root, seeded.path);
    if (value != nullptr && value->is_boolean() && value->get<bool>() == seeded.value) continue;
    set_at(root, seeded.path, seeded.value);
    changed = true;
  }
  // |= evaluates its right side even when changed is already true; a short-circuiting || would
  // skip the withdrawal.
  changed |= withdraw_scheme_allowances(root);
  if (!changed) return {};
  return write_replacing(path, root.dump());
}

std::expected<StoredPreferences, std::string> read_profile_preferences(const std::string& profile_folder) {
  auto text = read_file(file_of(profile_folder));
  if (!text) return std::unexpected(text.error());
  if (!*text) return StoredPreferences{};
  const Json root = Json::parse(**text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::unexpected("the preferences are not a JSON object");
  StoredPreferences stored;
  // One of the two values being on is enough: with the first false and the second absent, autosave
  // reads as on. Off needs both stored as false.
  stored.password_autosave = on_at(root, "credentials_enable_service") || on_at(root, "profile.password_manager_enabled");
  stored.general_autofill = on_at(root, "autofill.profile_enabled") || on_at(root, "autofill.credit_card_enabled");
  return stored;
}

Result<bool> PreferenceSettings::get_IsPasswordAutosaveEnabled() {
  const auto stored = read_profile_preferences(folder_);
  if (!stored) return std::unexpected(E_FAIL);
  return stored->password_autosave;
}

Hr PreferenceSettings::put_IsPasswordAutosaveEnabled(bool enabled) {
  const auto now = get_IsPasswordAutosaveEnabled();
  if (!now) return now.error();
  // After seeding, putting false gives S_OK and putting true gives E_ACCESSDENIED.
  return *now == enabled ? S_OK : E_ACCESSDENIED;
}

Result<bool> PreferenceSettings::get_IsGeneralAutofillEnabled() {
  const auto stored = read_profile_preferences(folder_);
  if (!stored) return std::unexpected(E_FAIL);
  return stored->general_autofill;
}

Hr PreferenceSettings::put_IsGeneralAutofillEnabled(bool enabled) {
  const auto now = get_IsGeneralAutofillEnabled();
  if (!now) return now.error();
  return *now == enabled ? S_OK : E_ACCESSDENIED;
}

}  // namespace nomvel::platform::webview2::chromium
