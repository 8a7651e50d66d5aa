/*
 * Reads bookmarks, history, pinned sites and site icons from other browsers' folders and passes
 * them on as import records. Discovery lists the profiles of each source; the import task then
 * takes the requested kinds one by one, reads a record, hands it to the request's apply function
 * and reports progress after each change of state. A profile id is matched against a fresh listing
 * rather than joined to a path, and files are opened after their resolved place is found to lie
 * inside the browser's folder. Databases are copied to a temporary folder and queried there, while
 * text files are read up to a size limit and parsed leniently. Bookmark trees pass through one
 * sanitation step before they leave, and icons come last, for the sites gathered from the kinds
 * already read.
 */
#include "nomvel/desktop/import_reading.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "nomvel/core/json_structure.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/image/icon.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/host/application.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop::import_reading {

namespace import_reading_impl {

using app::ImportedBookmark;
using app::ImportedVisit;
using ipc::desktop::browser_import::ImportKindView;

// The on-disk layout a source shares with others. None means there is no shared layout, so callers
// have to branch on the source itself, as they do for Arc and Safari.
enum class Family : std::uint8_t { Chromium, Places, None };

// Arc answers None although its history and icons are stored the Chromium way, because its
// bookmarks come from a sidebar file; read_history and read_favicons handle that mix themselves.
Family family_of(ImportSourceKind source) {
  switch (source) {
    case ImportSourceKind::Zen:
    case ImportSourceKind::Firefox:
    case ImportSourceKind::Floorp:
    case ImportSourceKind::LibreWolf:
    case ImportSourceKind::Waterfox: return Family::Places;
    case ImportSourceKind::Chrome:
    case ImportSourceKind::Brave:
    case ImportSourceKind::Helium:
    case ImportSourceKind::Dia:
    case ImportSourceKind::Edge:
    case ImportSourceKind::Vivaldi:
    case ImportSourceKind::Opera:
    case ImportSourceKind::OperaGx:
    case ImportSourceKind::Comet:
    case ImportSourceKind::Chromium: return Family::Chromium;
    case ImportSourceKind::Arc:
    case ImportSourceKind::Safari: break;
  }
  return Family::None;
}

// The path with every link resolved, when it exists.
std::optional<fs::path> resolved(const fs::path& path) {
  // With an error_code, a missing path or a loop of links becomes an empty result instead of an
  // exception.
  std::error_code error;
  auto real = fs::canonical(path, error);
  if (error) return std::nullopt;
  return real;
}

// True when `inner` (resolved) lies at or below `outer` (resolved).
bool lies_within(const fs::path& outer, const fs::path& inner) {
  // Compares whole path components, not text: "/a/bc" is not within "/a/b", since "bc" differs
  // from "b". Equal paths count as within, because the loop ends when `outer` runs out.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// `name` inside `folder` as a regular file whose real place is still inside the folder; a link that leads out of it
// counts as no file at all.
std::optional<fs::path> contained_file(const fs::path& folder, std::string_view name) {
  // Both sides are resolved, so a browser folder that is itself a link to another disk still
  // contains its own files.
  const auto real_folder = resolved(folder);
  const auto real = resolved(folder / name);
  if (!real_folder || !real || !lies_within(*real_folder, *real)) return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(*real, error)) return std::nullopt;
  return real;
}

// A folder whose real place is inside `root`.
std::optional<fs::path> contained_folder(const fs::path& root, const fs::path& folder) {
  // A root counts as lying inside itself, which chromium_root_profiles relies on when it offers
  // the root as a profile.
  const auto real_root = resolved(root);
  const auto real = resolved(folder);
  if (!real_root || !real || !lies_within(*real_root, *real)) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(*real, error)) return std::nullopt;
  return real;
}

// A relative path of plain folder names only (no root, no ".", no "..").
bool plain_relative_path(std::string_view text) {
  // A NUL would cut the path short once it reaches a C call, and a backslash separates folders on
  // Windows.
  if (text.empty() || text.find('\0') != std::string_view::npos || text.find('\\') != std::string_view::npos) {
    return false;
  }
  // "Profiles/abc" passes as two plain parts. "a/.." is refused for its second part, and "a/" for
  // the empty part that a trailing slash yields.
  const fs::path path(text);
  if (path.has_root_path()) return false;
  for (const auto& part : path) {
    const std::string piece = part.string();
    if (piece.empty() || piece == "." || piece == "..") return false;
  }
  return true;
}

// Has to be called before anything else that may set errno, such as close. The generic category
// lets import_error_of compare the result with std::errc values.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The whole file, refused as Unreadable beyond `limit` bytes.
ImportResult<std::string> read_bounded_file(const fs::path& path, std::uintmax_t limit) {
  // The limit is enforced while reading, not from a size asked for beforehand, so a file that
  // grows in the meantime is still bounded. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(import_error_of(last_error()));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any byte arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(import_error_of(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested after the append, so memory use stays within the limit plus one 65,536-byte buffer. A
    // file of exactly `limit` bytes is accepted.
    if (text.size() > limit) {
      ::close(fd);
      return std::unexpected(ImportError::Unreadable);
    }
  }
  ::close(fd);
  return text;
}

// Turns seconds into microseconds, clamped to the ends of the 64-bit range: 9,223,372,036,855
// seconds would exceed the largest value and gives that largest value instead.
std::int64_t saturating_micros(std::int64_t seconds) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000}, &out)) {
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// The sign of `b` tells which end was passed: subtracting a positive number can overflow only
// downwards, a negative one only upwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::min()
                                                       : std::numeric_limits<std::int64_t>::max();
  return out;
}

// As in saturating_sub, the sign of `b` gives the direction, here the same one: adding a positive
// number can overflow only upwards.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

// ---- Browser folders ---------------------------------------------------------------------------------------------

fs::path flatpak(const fs::path& home, std::string_view application, std::string_view rest) {
  // `rest` has to be relative, since joining an absolute path would replace everything before it.
  return home / ".var" / "app" / application / rest;
}

// Candidate folders, not checked for existence. Their order matters: chromium_profiles stops at
// the first root that yields a profile, and places_profiles lets an earlier root win when two
// non-default entries share an id.
std::vector<fs::path> roots_of(const fs::path& h, ImportSourceKind source) {
  switch (source) {
    case ImportSourceKind::Zen:
      return {h / ".config/zen", h / ".zen", flatpak(h, "app.zen_browser.zen", ".zen"),
              flatpak(h, "io.github.zen_browser.zen", ".zen")};
    case ImportSourceKind::Firefox:
      return {h / ".config/mozilla/firefox", h / ".mozilla/firefox",
              flatpak(h, "org.mozilla.firefox", "config/mozilla/firefox"),
              flatpak(h, "org.mozilla.firefox", ".mozilla/firefox"), h / "snap/firefox/common/.mozilla/firefox"};
    case ImportSourceKind::Floorp: return {h / ".floorp", flatpak(h, "one.ablaze.floorp", ".floorp")};
    case ImportSourceKind::LibreWolf:
      return {h / ".config/librewolf/librewolf", h / ".librewolf",
              flatpak(h, "io.gitlab.librewolf-community", ".librewolf")};
    case ImportSourceKind::Waterfox: return {h / ".waterfox", flatpak(h, "net.waterfox.waterfox", ".waterfox")};
    case ImportSourceKind::Chrome:
      return {h / ".config/google-chrome", flatpak(h, "com.google.Chrome", "config/google-chrome")};
    case ImportSourceKind::Brave:
      return {h / ".config/BraveSoftware/Brave-Browser",
              flatpak(h, "com.brave.Browser", "config/BraveSoftware/Brave-Browser")};
    case ImportSourceKind::Helium: return {h / ".config/net.imput.helium"};
    case ImportSourceKind::Edge:
      return {h / ".config/microsoft-edge", flatpak(h, "com.microsoft.Edge", "config/microsoft-edge")};
    case ImportSourceKind::Vivaldi: return {h / ".config/vivaldi", flatpak(h, "com.vivaldi.Vivaldi", "config/vivaldi")};
    case ImportSourceKind::Opera: return {h / ".config/opera", flatpak(h, "com.opera.Opera", "config/opera")};
    case ImportSourceKind::Chromium:
      return {h / ".config/chromium", h / "snap/chromium/common/chromium",
              flatpak(h, "org.chromium.Chromium", "config/chromium")};
    // An empty list means no profiles for Dia, Opera GX and Comet. Arc and Safari are located
    // through arc_root_of and safari_folder_of instead.
    case ImportSourceKind::Arc:
    case ImportSourceKind::Safari:
    case ImportSourceKind::Dia:
    case ImportSourceKind::OperaGx:
    case ImportSourceKind::Comet: break;
  }
  return {};
}

// ---- Chromium-family profiles ------------------------------------------------------------------------------------

struct ChromiumCandidate {
  // The key in "info_cache", which doubles as the name of the profile's folder under the root. It
  // is file content, so it goes through safe_child_folder before it becomes a path.
  std::string id;
  std::string name;
};

// A text member's value, or nothing when the value is of another kind (which is then passed over).
bool read_text_or_skip(json::Reader& reader, std::optional<std::string>& out) {
  // As in the other readers here, false means that the reader failed and the whole parse has to be
  // given up; a value of the wrong kind is not a failure.
  reader.skip_whitespace();
  if (reader.peek() == '"') {
    std::string text;
    if (!reader.read_string(text)) return false;
    out = std::move(text);
    return true;
  }
  // Clears what an earlier member of the same name left, so the last one decides even when it is
  // no text.
  out.reset();
  return reader.skip_value();
}

// Reads the object at the reading point, handing each member's key to `member`, which reads or skips its value. The
// key may not outlive the reading of the value.
template <class Member>
bool read_members(json::Reader& reader, Member&& member) {
  // `member` has to consume exactly one value per call, or the next key would be looked for in the
  // wrong place.
  if (!reader.begin_object("map")) return false;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    if (!member(key)) return false;
  }
  // Reached only after the object's end; the failure paths return without it because the parse is
  // over by then.
  reader.leave();
  return true;
}

// True when an object begins at the reading point.
bool at_object(json::Reader& reader) {
  reader.skip_whitespace();
  return reader.peek() == '{';
}

// Anything but true or false counts as false, so a text "true" does not mark a tab as pinned.
bool read_bool_or_skip(json::Reader& reader, bool& out) {
  reader.skip_whitespace();
  if (reader.peek() == 't' || reader.peek() == 'f') return reader.read_bool(out);
  out = false;
  return reader.skip_value();
}

// Calls `element` for each element of the array at the reading point; anything else there is passed over.
template <class Element>
bool read_elements_or_skip(json::Reader& reader, Element&& element) {
  // `element` has to read or skip exactly one element and return false only when the reader
  // failed.
  reader.skip_whitespace();
  if (reader.peek() != '[') return reader.skip_value();
  if (!reader.begin_array("array")) return false;
  for (bool first = true;; first = false) {
    const auto step = reader.next_element(first);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    if (!element()) return false;
  }
  reader.leave();
  return true;
}

// Reads the object at the reading point through `member`, or passes over a value of another kind; `was_object`
// tells which.
template <class Member>
bool read_object_or_skip(json::Reader& reader, bool& was_object, Member&& member) {
  // Set before reading starts, so the caller can tell an empty object from a value of another
  // kind.
  was_object = at_object(reader);
  return was_object ? read_members(reader, std::forward<Member>(member)) : reader.skip_value();
}

// A text member's value, or the empty text when the value is of another kind (which is then passed over).
bool read_text_or_empty(json::Reader& reader, std::string& out) {
  // For members where a missing text and an empty one mean the same; read_text_or_skip keeps the
  // two apart.
  std::optional<std::string> text;
  if (!read_text_or_skip(reader, text)) return false;
  out = std::move(text).value_or("");
  return true;
}

// The members of "profile"."info_cache" of a "Local State" file; nothing when the text is no such object.
std::optional<std::vector<ChromiumCandidate>> info_cache_members(std::string_view text) {
  // Three nested callbacks follow the path: `top` waits for "profile", `profile` for "info_cache",
  // and `candidate` reads one entry. An "info_cache" without members gives an empty list rather
  // than nothing, and chromium_root_profiles treats the two differently.
  json::Reader reader(text, json::work_conventions);
  std::optional<std::vector<ChromiumCandidate>> found;
  const auto candidate = [&reader, &found](std::string_view key) {
    // The key is copied before the value is read, since the view may not last that long. It also
    // serves as the name until a better one turns up.
    ChromiumCandidate read{std::string(key), std::string(key)};
    if (at_object(reader)) {
      const bool ok = read_members(reader, [&reader, &read](std::string_view field) {
        if (field != "name") return reader.skip_value();
        std::optional<std::string> name;
        if (!read_text_or_skip(reader, name)) return false;
        // A blank or non-text name falls back to the id, so the profile still has something to
        // show.
        read.name = name && !core::utf8::is_blank(*name) ? *name : read.id;
        return true;
      });
      if (!ok) return false;
    } else if (!reader.skip_value()) {
      return false;
    }
    // When an id is repeated, the first entry stays. `found` is engaged here because `profile`
    // creates it before handing over to this callback.
    if (std::ranges::none_of(*found, [&](const ChromiumCandidate& c) { return c.id == read.id; })) {
      found->push_back(std::move(read));
    }
    return true;
  };
  const auto profile = [&](std::string_view key) {
    if (key != "info_cache" || !at_object(reader)) return reader.skip_value();
    // Starts a new list, so if "info_cache" appears twice the later one replaces the earlier.
    found.emplace();
    return read_members(reader, candidate);
  };
  const auto top = [&](std::string_view key) {
    if (key != "profile" || !at_object(reader)) return reader.skip_value();
    return read_members(reader, profile);
  };
  // A failure anywhere in the text, even after the profiles, discards the candidates already
  // collected.
  if (!at_object(reader) || !read_members(reader, top) || !reader.finish()) return std::nullopt;
  return found;
}

struct ListedProfile {
  // The part that callers outside get to see; the folder beside it stays internal and is handed
  // out through profile_folder.
  SourceProfile profile;
  fs::path folder;
  // Set by the Places listing for its ordering; the Chromium listing sorts by id instead.
  bool is_default = false;
};

// Either bookmark file is enough, which matches read_chromium_bookmarks: it merges the two and
// accepts that one is absent.
void mark_chromium_files(ListedProfile& listed) {
  listed.profile.has_bookmarks =
      contained_file(listed.folder, "Bookmarks").has_value() || contained_file(listed.folder, "AccountBookmarks");
  listed.profile.has_history = contained_file(listed.folder, "History").has_value();
}

// Takes the candidates from "Local State", keeps those whose folder really lies under the root and
// holds something to import, and falls back to the root itself when none is left.
std::vector<ListedProfile> chromium_root_profiles(const fs::path& root) {
  // A file that is missing, unreadable or of another shape leaves the one profile every such browser starts with.
  std::optional<std::vector<ChromiumCandidate>> members;
  if (const auto state = contained_file(root, "Local State")) {
    if (const auto text = read_bounded_file(*state, kMaxBookmarkFileBytes)) members = info_cache_members(*text);
  }
  const std::vector<ChromiumCandidate> candidates =
      members ? std::move(*members) : std::vector<ChromiumCandidate>{{"Default", "Default"}};
  std::vector<ListedProfile> out;
  for (const ChromiumCandidate& candidate : candidates) {
    // Two checks in turn: the id must be a single plain folder name, and the folder it names must
    // not be a link that leads out of the root.
    const auto child = safe_child_folder(root, candidate.id);
    if (!child) continue;
    const auto folder = contained_folder(root, *child);
    if (!folder) continue;
    ListedProfile listed{{candidate.id, candidate.name}, *folder, false};
    mark_chromium_files(listed);
    // A profile with neither bookmarks nor history has nothing to import and is not offered.
    if (listed.profile.has_bookmarks || listed.profile.has_history) out.push_back(std::move(listed));
  }
  // "Default" first, the rest in byte order of their ids, so "Profile 10" comes before "Profile 2"
  // because '1' sorts before '2'.
  std::ranges::sort(out, [](const ListedProfile& a, const ListedProfile& b) {
    const bool a_default = a.profile.id == "Default";
    const bool b_default = b.profile.id == "Default";
    if (a_default != b_default) return a_default;
    return a.profile.id < b.profile.id;
  });
  // Some browsers keep their files straight in the root. That single profile gets the id ".",
  // which cannot clash with a listed one, because safe_child_folder refuses that name.
  if (out.empty()) {
    if (const auto folder = contained_folder(root, root)) {
      ListedProfile listed{{".", "Default"}, *folder, false};
      mark_chromium_files(listed);
      if (listed.profile.has_bookmarks || listed.profile.has_history) out.push_back(std::move(listed));
    }
  }
  return out;
}

// The first root that gives at least one profile, with its profiles.
std::vector<ListedProfile> chromium_profiles(const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    auto found = chromium_root_profiles(root);
    // Later roots are not consulted, so an id such as "Default" cannot stand for two different
    // folders.
    if (!found.empty()) return found;
  }
  return {};
}

// Its presence marks a Zen profile as having essentials; read_mozlz4_file later opens it under the
// same name.
constexpr std::string_view kZenSessionFile = "zen-sessions.jsonlz4";

// ---- Places-family profiles --------------------------------------------------------------------------------------

using IniSection = std::map<std::string, std::string, std::less<>>;

// Keeps sections in file order and does not merge those that share a name. Lines before the first
// header and lines without "=" are passed over; a repeated key keeps its last value.
std::vector<std::pair<std::string, IniSection>> parse_ini(std::string_view text) {
  std::vector<std::pair<std::string, IniSection>> sections;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a line break the rest becomes empty, which ends the loop after this last line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::utf8::trim_white_space(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.emplace_back(std::string(line.substr(1, line.size() - 2)), IniSection{});
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || sections.empty()) continue;
    // Split at the first "=", so "Path=a=b" gives the key "Path" and the value "a=b".
    sections.back().second[std::string(core::utf8::trim_white_space(line.substr(0, equals)))] =
        std::string(core::utf8::trim_white_space(line.substr(equals + 1)));
  }
  return sections;
}

// The view points into `section`, so it must not outlive the parsed sections.
std::optional<std::string_view> ini_value(const IniSection& section, std::string_view key) {
  const auto found = section.find(key);
  if (found == section.end()) return std::nullopt;
  return found->second;
}

// Each database is copied before it is read, so this also bounds the copying done while profiles
// are merely being listed.
inline constexpr std::size_t kMaxProfileGroupDatabases = 8;
// Handed to read_bounded_file; a larger file counts as unreadable and contributes no entries.
inline constexpr std::uintmax_t kMaxProfilesIniBytes = 1'048'576;

// A profile entry of one root. Its folder must lie inside the root: an absolute "Path" (IsRelative=0) or one with
// ".." would lead the import outside the browser's own folder, so such entries are not taken.
std::vector<ListedProfile> places_root_entries(const fs::path& root) {
  // Entries come from two places, "profiles.ini" first and then the databases under "Profile
  // Groups". Trouble with one of them leaves the entries of the others in place.
  std::vector<ListedProfile> entries;
  // The common gate for both kinds of entry: first the text of the path is checked, then the
  // resolved folder, which also catches a link that leads out of the root.
  const auto add_entry = [&](std::string id, std::string name, bool is_default) {
    if (!plain_relative_path(id)) return;
    const auto folder = contained_folder(root, root / id);
    if (!folder) return;
    entries.push_back({{std::move(id), std::move(name)}, *folder, is_default});
  };
  if (const auto ini = contained_file(root, "profiles.ini")) {
    if (const auto text = read_bounded_file(*ini, kMaxProfilesIniBytes)) {
      const auto sections = parse_ini(*text);
      // Gathered in a pass of its own, because an Install section may stand after the Profile
      // section it refers to.
      std::set<std::string, std::less<>> install_defaults;
      for (const auto& [name, section] : sections) {
        if (!name.starts_with("Install")) continue;
        if (const auto value = ini_value(section, "Default")) install_defaults.emplace(*value);
      }
      for (const auto& [name, section] : sections) {
        if (!name.starts_with("Profile")) continue;
        const auto path = ini_value(section, "Path");
        if (!path) continue;
        const auto relative = ini_value(section, "IsRelative");
        // A missing "IsRelative" is taken as relative; the path still has to pass add_entry.
        if (relative && *relative != "1") continue;
        const auto shown = ini_value(section, "Name");
        // Either sign is enough: an Install section naming this path, or the profile's own
        // "Default=1". An absent value compares unequal to "1".
        const bool is_default = install_defaults.contains(*path) || ini_value(section, "Default") == "1";
        add_entry(std::string(*path), std::string(shown.value_or(*path)), is_default);
      }
    }
  }
  std::vector<fs::path> groups;
  if (const auto folder = contained_folder(root, root / "Profile Groups")) {
    std::error_code error;
    // An error while listing ends the loop and keeps the databases found so far. A missing folder
    // never gets this far.
    for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() == ".sqlite") groups.push_back(it->path());
    }
  }
  // Directory order is unspecified, so sorting before the cut makes the same eight databases come
  // up on each run.
  std::ranges::sort(groups);
  if (groups.size() > kMaxProfileGroupDatabases) groups.resize(kMaxProfileGroupDatabases);
  for (const fs::path& group : groups) {
    // An entry in the folder may itself be a link, so its target is checked before it is copied.
    const auto real = contained_file(group.parent_path(), group.filename().string());
    if (!real) continue;
    auto snapshot = open_snapshot(*real);
    if (!snapshot) continue;
    // From here on a failure moves on to the next database: these only add to what "profiles.ini"
    // already gave.
    auto statement = snapshot->connection().prepare("SELECT path, name FROM Profiles ORDER BY id");
    if (!statement) continue;
    auto cursor = store::RowCursor::bind(*statement, {});
    if (!cursor) continue;
    for (;;) {
      const auto stepped = cursor->statement().step();
      // The end of the rows and a failing step both stop here; rows already taken stay.
      if (!stepped || !*stepped) break;
      const store::Row row = cursor->statement().row();
      // Rows with a NULL or a number in either column are passed over instead of being converted
      // to text.
      if (row.storage_class(0) != store::StorageClass::Text || row.storage_class(1) != store::StorageClass::Text) {
        continue;
      }
      auto path = row.read_text(0);
      auto name = row.read_text(1);
      if (!path || !name) continue;
      // A profile that "profiles.ini" lists too comes out twice here; places_profiles keeps a
      // single one.
      add_entry(std::move(*path), std::move(*name), false);
    }
  }
  return entries;
}

// Merges the profiles of all roots, puts the default ones first and then drops repeated ids.
std::vector<ListedProfile> places_profiles(const std::vector<fs::path>& roots, bool zen) {
  std::vector<ListedProfile> listed;
  for (const fs::path& root : roots) {
    // Without this file the root is skipped altogether, its "Profile Groups" databases included.
    if (!contained_file(root, "profiles.ini")) continue;
    for (ListedProfile& entry : places_root_entries(root)) {
      if (!contained_file(entry.folder, "places.sqlite")) continue;
      // Both flags follow from the one file, since "places.sqlite" holds bookmarks and visits
      // alike.
      entry.profile.has_bookmarks = true;
      entry.profile.has_history = true;
      // `zen` keeps the flag off for the other browsers of the family, whatever files their
      // profiles contain.
      entry.profile.has_essentials = zen && contained_file(entry.folder, kZenSessionFile).has_value();
      listed.push_back(std::move(entry));
    }
  }
  // Default entries first, each group in its own order.
  std::vector<ListedProfile> ordered;
  // Two passes over one list. An entry moved out in the first pass keeps its `is_default` value,
  // because moving a bool copies it, and so the second pass does not pick it up again.
  for (const bool defaults : {true, false}) {
    for (ListedProfile& entry : listed) {
      if (entry.is_default == defaults) ordered.push_back(std::move(entry));
    }
  }
  listed = std::move(ordered);
  std::unordered_set<std::string> seen;
  // The first of equal ids stays. As defaults now lead, a default profile from a later root wins
  // over an ordinary one of the same id from an earlier root. `seen` is held by reference so that
  // copies of the predicate share it.
  std::erase_if(listed, [&seen](const ListedProfile& entry) { return !seen.insert(entry.profile.id).second; });
  return listed;
}

// ---- Arc ----------------------------------------------------------------------------------------------------------

constexpr std::string_view kArcSidebarFile = "StorableSidebar.json";
// Compared with the profile's shown name, not with its folder id; arc_profiles leaves a match out.
constexpr std::string_view kArcSystemProfile = "__ARC_SYSTEM_PROFILE";
// Counts the items opened in one walk. Every container starts with a fresh set, so the limit does
// not add up over a whole sidebar.
inline constexpr std::size_t kMaxArcVisitedItems = 50'000;
// Checked on the raw text, before a document tree is built from it.
inline constexpr std::size_t kMaxArcJsonNesting = 127;

// Returns the path as given, without resolving links; contained_file does that later for the files
// inside.
std::optional<fs::path> existing_folder(const fs::path& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) return std::nullopt;
  return path;
}

// Arc's data folder when it exists. On Windows it sits inside an app package whose folder name has
// a varying ending, so it is searched for by its prefix.
std::optional<fs::path> arc_root_of(const ImportEnvironment& environment) {
  switch (environment.platform) {
    case ImportPlatform::Windows: {
      if (!environment.local_app_data) return std::nullopt;
      std::vector<fs::path> packages;
      std::error_code error;
      for (fs::directory_iterator at(*environment.local_app_data / "Packages", error), end; !error && at != end;
           at.increment(error)) {
        if (at->path().filename().string().starts_with("TheBrowserCompany.Arc_")) packages.push_back(at->path());
      }
      // Directory order is unspecified; sorting fixes which package wins when several hold an Arc
      // folder.
      std::ranges::sort(packages);
      for (const fs::path& package : packages) {
        if (auto folder = existing_folder(package / "LocalCache" / "Local" / "Arc")) return folder;
      }
      return std::nullopt;
    }
    case ImportPlatform::MacOs:
      return existing_folder(environment.home / "Library" / "Application Support" / "Arc");
    case ImportPlatform::Linux:
      // No Arc folder is known here, so Arc lists no profiles on Linux.
      break;
  }
  return std::nullopt;
}

// Arc keeps Chromium profiles under "User Data", but its bookmarks and pinned sites live in one
// sidebar file shared by all of them.
std::vector<ListedProfile> arc_profiles(const ImportEnvironment& environment) {
  const auto root = arc_root_of(environment);
  if (!root) return {};
  const bool sidebar = contained_file(*root, kArcSidebarFile).has_value();
  std::vector<ListedProfile> out;
  for (ListedProfile& listed : chromium_root_profiles(*root / "User Data")) {
    if (listed.profile.name == kArcSystemProfile) continue;
    // Replaces what the Chromium check found: a "Bookmarks" file in the profile does not count for
    // Arc. The history flag stays as it was.
    listed.profile.has_bookmarks = sidebar;
    listed.profile.has_essentials = sidebar;
    out.push_back(std::move(listed));
  }
  // A sidebar without any usable profile still offers bookmarks and essentials, under the id
  // "Default" that arc_profile_marker also falls back to. The folder need not exist, since the
  // sidebar is read from the root.
  if (out.empty() && sidebar) out.push_back({{"Default", "Arc", true, false, true}, *root / "User Data" / "Default"});
  return out;
}

using Json = nlohmann::json;

// Gives null for a non-object as well as for a missing key, so a path can be followed step by
// step. The pointer lives as long as the document.
const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Null also when the member exists but is no string.
const std::string* json_text(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// {"custom":{"_0":{"directoryBasename":"Profile 1"}}} gives "Profile 1". A marker with "default",
// one that is no object, or one lacking any step of that path gives "Default".
std::string arc_profile_marker(const Json& marker) {
  if (!marker.is_object() || marker.contains("default")) return "Default";
  const Json* custom = json_member(marker, "custom");
  const Json* first = custom != nullptr ? json_member(*custom, "_0") : nullptr;
  const std::string* name = first != nullptr ? json_text(*first, "directoryBasename") : nullptr;
  return name != nullptr ? *name : "Default";
}

// The array is flat, with a marker standing before the id it describes:
// ["pinned","A","unpinned","B"] gives just "A". A marker may be a text or an object with the key
// "pinned".
std::vector<std::string> pinned_container_ids(const Json& containers) {
  std::vector<std::string> out;
  if (!containers.is_array()) return out;
  // Written as `i + 1 < size` because `size - 1` would wrap around on an empty array.
  for (std::size_t i = 0; i + 1 < containers.size(); ++i) {
    const Json& marker = containers[i];
    const bool pinned = (marker.is_string() && marker.get_ref<const std::string&>() == "pinned") ||
                        (marker.is_object() && marker.contains("pinned"));
    if (pinned && containers[i + 1].is_string()) out.push_back(containers[i + 1].get<std::string>());
  }
  return out;
}

using ArcItems = std::unordered_map<std::string, const Json*>;
// Folders nested deeper than this are spliced into their parent as they are met: the import keeps no folder this
// deep anyway, and a chain of items as long as the visited set allows must not build a tree that deep.
inline constexpr std::size_t kMaxArcFolderNesting = 64;

// Walked with a stack of its own rather than by recursion: the item graph comes from the file, so a chain of
// 50,000 items is as possible as a short one.
std::vector<ImportedBookmark> walk_arc_children(const ArcItems& items, const std::string& id,
                                                std::unordered_set<std::string>& visited) {
  // One item whose children are being gone through; the stack holds the path from the container
  // down to the current item.
  struct Frame {
    const Json* children;
    std::size_t next;
    // Either `result` or the children of a folder last added to another list. It stays valid
    // because the list holding that folder gets nothing more until this frame has been popped.
    std::vector<ImportedBookmark>* out;
    std::size_t depth;
  };
  std::vector<ImportedBookmark> result;
  std::vector<Frame> stack;
  const auto enter = [&](const std::string& item_id, std::vector<ImportedBookmark>* out, std::size_t depth) {
    // An item is opened once per walk, which ends cycles. Past the limit nothing more is opened,
    // but frames already on the stack still finish, so their tabs are kept.
    if (!visited.insert(item_id).second || visited.size() > kMaxArcVisitedItems) return;
    const auto item = items.find(item_id);
    if (item == items.end()) return;
    const Json* children = json_member(*item->second, "childrenIds");
    if (children != nullptr && children->is_array()) stack.push_back({children, 0, out, depth});
  };
  // The container itself makes no folder; its children land directly in `result`.
  enter(id, &result, 0);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children->size()) {
      stack.pop_back();
      continue;
    }
    // Moved on before the child is handled, since `top` may dangle once `enter` pushes a frame.
    const Json& child_id = (*top.children)[top.next++];
    // Copied out of the frame for the same reason: pushing can reallocate the stack.
    std::vector<ImportedBookmark>* const out = top.out;
    const std::size_t depth = top.depth;
    if (!child_id.is_string()) continue;
    const std::string& key = child_id.get_ref<const std::string&>();
    const auto child = items.find(key);
    if (child == items.end()) continue;
    const Json& item = *child->second;
    const Json* data = json_member(item, "data");
    if (data == nullptr) continue;
    // An item whose data is no object is a plain grouping; its children are placed in the
    // surrounding list.
    if (!data->is_object()) {
      enter(key, out, depth);
      continue;
    }
    const std::string* title = json_text(item, "title");
    const bool titled = title != nullptr && !title->empty();
    if (const Json* tab = json_member(*data, "tab")) {
      const std::string* url = json_text(*tab, "savedURL");
      // A tab without a saved address cannot be opened again, so it is left out.
      if (url == nullptr) continue;
      const std::string* saved = json_text(*tab, "savedTitle");
      // The user's own title comes first, then the one saved from the page, then an empty text.
      out->push_back({titled ? *title : saved != nullptr ? *saved : std::string(), *url, {}});
    } else if (data->contains("list") && depth < kMaxArcFolderNesting) {
      // Added before its children are known, so it can end up empty; sanitize_level drops such
      // folders later.
      out->push_back({titled ? *title : std::string("Folder"), std::nullopt, {}});
      enter(key, &out->back().children, depth + 1);
    } else {
      // Other kinds of item, and folders at the nesting limit, give their children to the current
      // list at an unchanged depth.
      enter(key, out, depth);
    }
  }
  return result;
}

// Takes the sites out of any folders, in order. `seen` is shared by all containers of a profile,
// so an address is kept once. The recursion is bounded by the folder nesting that
// walk_arc_children allows.
void flatten_top_apps(std::vector<ImportedBookmark>& nodes, std::unordered_set<std::string>& seen,
                      std::vector<app::KeptSite>& out) {
  for (ImportedBookmark& node : nodes) {
    if (!node.url) {
      flatten_top_apps(node.children, seen, out);
    } else if (out.size() < kMaxImportedEssentials && seen.insert(*node.url).second) {
      out.push_back({std::move(*node.url), std::move(node.title)});
    }
  }
}

// The top-app list: the container's own when it holds something, else the synchronised one.
const Json* arc_top_app_list(const Json& document, const Json& container) {
  // An empty list of the container's own counts as none and lets the synchronised one take over.
  const Json* own = json_member(container, "topAppsContainerIDs");
  if (own != nullptr && own->is_array() && !own->empty()) return own;
  const Json* at = &document;
  // Goes down one key at a time; json_member gives null at the first step that is missing.
  for (const std::string_view key : {"sidebarSyncState", "container", "value", "topAppsContainerIDs"}) {
    at = json_member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at->is_array() ? at : nullptr;
}

// Finds the container that holds both the spaces and the items, indexes the items by id, and then
// collects the top apps and the pinned tabs that belong to `profile`.
ImportResult<ArcSidebar> parse_arc_sidebar(std::string_view text, std::string_view profile) {
  const auto unreadable = std::unexpected(ImportError::Unreadable);
  if (!core::json_structure_within(text, kMaxArcJsonNesting)) return unreadable;
  // Exceptions are turned off, so malformed text comes back as a discarded value.
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return unreadable;
  const Json* sidebar = json_member(document, "sidebar");
  const Json* containers = sidebar != nullptr ? json_member(*sidebar, "containers") : nullptr;
  if (containers == nullptr || !containers->is_array()) return unreadable;
  // The array may hold other elements as well. Requiring both keys here is what lets the two
  // lookups below use their pointers without a null check.
  const auto found = std::ranges::find_if(*containers, [](const Json& element) {
    return element.is_object() && element.contains("spaces") && element.contains("items");
  });
  if (found == containers->end()) return unreadable;
  const Json& container = *found;

  ArcItems items;
  if (const Json* list = json_member(container, "items"); list->is_array()) {
    for (const Json& element : *list) {
      // Stores pointers into `document`, which therefore has to stay alive and unchanged through
      // the walks. When an id is repeated, the last item wins.
      if (const std::string* id = json_text(element, "id")) items.insert_or_assign(*id, &element);
    }
  }
  ArcSidebar out;
  if (const Json* top = arc_top_app_list(document, container)) {
    // The list is flat: a marker applies to the ids after it until the next marker. In
    // [{"default":{}},"A",{"custom":{"_0":{"directoryBasename":"Profile 1"}}},"B"], "B" belongs to
    // "Profile 1" and "A" to "Default", as do ids before any marker.
    std::string current = "Default";
    std::unordered_set<std::string> seen;
    for (const Json& element : *top) {
      if (!element.is_string()) {
        current = arc_profile_marker(element);
      } else if (current == profile) {
        // Fresh for each container, so one large container does not use up the visit limit of the
        // next.
        std::unordered_set<std::string> visited;
        auto nodes = walk_arc_children(items, element.get<std::string>(), visited);
        flatten_top_apps(nodes, seen, out.top_apps);
      }
    }
  }
  if (const Json* spaces = json_member(container, "spaces"); spaces->is_array()) {
    for (const Json& space : *spaces) {
      if (!space.is_object()) continue;
      const Json* marker = json_member(space, "profile");
      // A space without a marker belongs to "Default".
      if ((marker != nullptr ? arc_profile_marker(*marker) : std::string("Default")) != profile) continue;
      const Json* list = json_member(space, "newContainerIDs");
      // The older key is used when the newer one is absent, not when it is present but empty.
      if (list == nullptr) list = json_member(space, "containerIDs");
      if (list == nullptr) continue;
      std::vector<ImportedBookmark> nodes;
      for (const std::string& id : pinned_container_ids(*list)) {
        std::unordered_set<std::string> visited;
        std::ranges::move(walk_arc_children(items, id, visited), std::back_inserter(nodes));
      }
      // A space without pinned tabs would become an empty folder.
      if (nodes.empty()) continue;
      const std::string* title = json_text(space, "title");
      out.spaces.push_back({title != nullptr && !core::utf8::is_blank(*title) ? *title : std::string("Space"),
                            std::nullopt, std::move(nodes)});
    }
  }
  return out;
}

// ---- Safari -------------------------------------------------------------------------------------------------------

std::optional<fs::path> safari_folder_of(const ImportEnvironment& environment) {
  // Says where the folder would be, without looking whether it exists. On other platforms there is
  // none, which every Safari reader turns into Missing.
  if (environment.platform != ImportPlatform::MacOs) return std::nullopt;
  return environment.home / "Library" / "Safari";
}

// Safari gets one fixed profile, offered as soon as the folder exists; whether the two files are
// there shows when they are read.
std::vector<ListedProfile> safari_profiles(const ImportEnvironment& environment) {
  const auto folder = safari_folder_of(environment);
  if (!folder || !existing_folder(*folder)) return {};
  return {{{"Default", "Safari", true, true, false}, *folder}};
}

std::int64_t unix_seconds_of_safari(double seconds) {
  const double unix = seconds + static_cast<double>(kSafariEpochOffsetSeconds);
  // NaN fails every comparison and would slip past the bounds below into the cast.
  if (std::isnan(unix)) return 0;
  // The largest 64-bit integer has no exact double and rounds up to 2^63, hence ">=". Casting a
  // value outside the range is undefined, so both ends are clamped first.
  if (unix >= 9'223'372'036'854'775'807.0) return std::numeric_limits<std::int64_t>::max();
  if (unix <= -9'223'372'036'854'775'808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(unix);
}

// The node's value under `key` when it is of `type`.
plist_t plist_member(plist_t node, const char* key, plist_type type) {
  // Accepts a null node, so lookups can be chained. The result still belongs to the tree and must
  // not be freed on its own.
  if (node == nullptr || plist_get_node_type(node) != PLIST_DICT) return nullptr;
  plist_t value = plist_dict_get_item(node, key);
  return value != nullptr && plist_get_node_type(value) == type ? value : nullptr;
}

// Copies the text by its stored length, so the result outlives the tree.
std::optional<std::string> plist_text(plist_t node, const char* key) {
  plist_t value = plist_member(node, key, PLIST_STRING);
  if (value == nullptr) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

// The property-list parser recurses once per level and copies every shared reference of a binary list, so a list is
// handed to it only when it nests at most this deep and its containers, counted along every path, stay near the
// number of its objects; a bookmark file never comes close to either.
inline constexpr std::size_t kMaxPlistNesting = 512;

// Scans the tags without parsing: opening "array" and "dict" tags raise the depth, closing ones
// lower it. "<dict><array/></dict>" reaches depth 1, as the self-closing tag does not count.
bool xml_plist_within(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    const bool closing = rest.starts_with('/');
    const std::string_view name = rest.substr(closing ? 1 : 0);
    // The character after the name decides whether it is the whole name: "<dictionary>" starts
    // with "dict" but goes on with "i" and is passed over.
    const std::size_t length = name.starts_with("array") ? 5 : name.starts_with("dict") ? 4 : 0;
    if (length == 0 || name.size() <= length) continue;
    const char after = name[length];
    if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r' && after != '/') continue;
    const std::size_t end = name.find('>');
    // A container tag that is cut off by the end of the text cannot be judged, so the list is
    // refused.
    if (end == std::string_view::npos) return false;
    if (name[end - 1] == '/') continue;  // an empty container written as one tag
    if (closing) {
      // A surplus closing tag is ignored; lowering the unsigned depth below zero would wrap to a
      // huge value.
      if (depth > 0) --depth;
    } else if (++depth > kMaxPlistNesting) {
      return false;
    }
  }
  return true;
}

// Walks the object graph from the top object as a parser would, but with its own stack and with
// every offset checked against the bytes. The smallest input is an 8-byte header plus a 32-byte
// trailer. Cycles need no check of their own, because each turn deepens the stack until the
// nesting limit refuses it.
bool binary_plist_within(std::string_view bytes) {
  if (bytes.size() < 8 + 32) return false;
  // A big-endian number of 1 to 8 bytes, or nothing when it would reach past the end. Testing `at`
  // first keeps the subtraction from wrapping.
  const auto number = [&bytes](std::size_t at, std::size_t size) -> std::optional<std::uint64_t> {
    if (size == 0 || size > 8 || at > bytes.size() || bytes.size() - at < size) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
  };
  const std::size_t trailer = bytes.size() - 32;
  // The trailer gives the width of table offsets in byte 6 and of object references in byte 7,
  // followed by the object count, the top object and the table's position.
  const std::size_t offset_size = static_cast<std::uint8_t>(bytes[trailer + 6]);
  const std::size_t ref_size = static_cast<std::uint8_t>(bytes[trailer + 7]);
  const auto objects = number(trailer + 8, 8);
  const auto top = number(trailer + 16, 8);
  const auto table = number(trailer + 24, 8);
  // The count is compared by division, since a multiplied product could overflow. With the table
  // at 100, the trailer at 200 and 2-byte offsets, at most 50 objects fit.
  if (!objects || !top || !table || offset_size == 0 || offset_size > 8 || ref_size == 0 || ref_size > 8 ||
      *top >= *objects || *table > trailer || *objects > (trailer - *table) / offset_size) {
    return false;
  }
  // Where a container's references begin and how many there are; nothing for any other object.
  struct Refs {
    std::size_t at = 0;
    std::uint64_t count = 0;
  };
  // Two layers of optional: the outer one is empty when the bytes are malformed, the inner one
  // when the object is well placed but is no container.
  const auto refs_of = [&](std::uint64_t object) -> std::optional<std::optional<Refs>> {
    const auto offset = number(*table + object * offset_size, offset_size);
    // Objects lie before the offset table, so an offset that points into it or beyond is refused.
    if (!offset || *offset >= *table) return std::nullopt;
    const std::uint8_t marker = static_cast<std::uint8_t>(bytes[*offset]);
    const std::uint8_t type = marker >> 4;
    // The high half of the marker is the type: 0xA an array, 0xC a set, 0xD a dictionary. The low
    // half is the count, so 0xA3 is an array of three references.
    if (type != 0xA && type != 0xC && type != 0xD) return std::optional<Refs>{};
    std::uint64_t count = marker & 0xF;
    std::size_t at = *offset + 1;
    // A low half of 0xF means that the count follows as an integer object, whose marker 0x1n
    // announces 2^n bytes. AF 10 20 is an array of 32 references that begin three bytes after the
    // object's start.
    if (count == 0xF) {
      if (at >= *table) return std::nullopt;
      const std::uint8_t size_marker = static_cast<std::uint8_t>(bytes[at]);
      if (size_marker >> 4 != 0x1 || (size_marker & 0xF) > 3) return std::nullopt;
      const std::size_t length = std::size_t{1} << (size_marker & 0xF);
      const auto read = number(at + 1, length);
      if (!read) return std::nullopt;
      count = *read;
      at += 1 + length;
    }
    if (type == 0xD) {
      // A dictionary stores a key and a value reference per pair, so 0xD2 has four. The check has
      // to come before the doubling.
      if (count > std::numeric_limits<std::uint64_t>::max() / 2) return std::nullopt;
      count *= 2;
    }
    // Again by division, so a huge count cannot wrap and pass.
    if (at > *table || count > (*table - at) / ref_size) return std::nullopt;
    return std::optional<Refs>{Refs{at, count}};
  };
  struct Frame {
    Refs refs;
    std::uint64_t next = 0;
  };
  // The references that may be followed in total; 1,000 objects allow 69,536. Thirty arrays that
  // each name the next one twice are tiny on disk but open into over a billion paths, and this is
  // what stops them. The sum cannot overflow, as the object count was checked against the file's
  // size.
  std::uint64_t budget = 4 * *objects + 65'536;
  std::vector<Frame> stack;
  // Pushes a frame for a container and nothing for other objects. False means malformed bytes or
  // too deep a nesting.
  const auto enter = [&](std::uint64_t object) {
    const auto refs = refs_of(object);
    if (!refs) return false;
    if (*refs) stack.push_back({**refs, 0});
    return stack.size() <= kMaxPlistNesting;
  };
  if (!enter(*top)) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.refs.count) {
      stack.pop_back();
      continue;
    }
    if (budget-- == 0) return false;
    // The position is advanced here, before `enter` can push and thereby invalidate `frame`.
    const auto child = number(frame.refs.at + frame.next++ * ref_size, ref_size);
    if (!child || *child >= *objects || !enter(*child)) return false;
  }
  return true;
}

// The header picks the check; everything without it is judged as XML.
bool plist_within(std::string_view bytes) {
  return bytes.starts_with("bplist00") ? binary_plist_within(bytes) : xml_plist_within(bytes);
}

// Bounds the recursion between the two Safari functions. Lists at depths 0 to 48 are read; a
// folder deeper down comes out empty.
inline constexpr std::size_t kSafariFolderDepthLimit = 49;

// Declared ahead because a list node reads its children and the children are nodes again.
std::vector<ImportedBookmark> read_safari_children(plist_t dictionary, std::size_t depth);

// Nodes of other types, and leaves without an address, give nothing and are left out by the
// caller.
std::optional<ImportedBookmark> read_safari_node(plist_t element, std::size_t depth) {
  const auto type = plist_text(element, "WebBookmarkType");
  if (!type) return std::nullopt;
  if (*type == "WebBookmarkTypeLeaf") {
    auto url = plist_text(element, "URLString");
    if (!url) return std::nullopt;
    // A leaf keeps its title in a nested dictionary. If that is missing, plist_text gets a null
    // node and the title becomes empty.
    auto title = plist_text(plist_member(element, "URIDictionary", PLIST_DICT), "title");
    return ImportedBookmark{std::move(title).value_or(""), std::move(*url), {}};
  }
  if (*type == "WebBookmarkTypeList") {
    // Titles are kept as stored here; read_safari_bookmarks recognises the built-in lists by them.
    return ImportedBookmark{plist_text(element, "Title").value_or("Folder"), std::nullopt,
                            read_safari_children(element, depth + 1)};
  }
  return std::nullopt;
}

std::vector<ImportedBookmark> read_safari_children(plist_t dictionary, std::size_t depth) {
  std::vector<ImportedBookmark> out;
  if (depth >= kSafariFolderDepthLimit) return out;
  plist_t children = plist_member(dictionary, "Children", PLIST_ARRAY);
  if (children == nullptr) return out;
  const std::uint32_t count = plist_array_get_size(children);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (auto node = read_safari_node(plist_array_get_item(children, i), depth)) out.push_back(std::move(*node));
  }
  return out;
}

// The one place that decides which profiles exist. Both the list shown to the user and
// profile_folder go through it, so an id is accepted exactly when it would be listed.
std::vector<ListedProfile> listed_profiles(const ImportEnvironment& environment, ImportSourceKind source) {
  const auto roots = roots_of(environment.home, source);
  switch (family_of(source)) {
    case Family::Chromium: return chromium_profiles(roots);
    case Family::Places: return places_profiles(roots, source == ImportSourceKind::Zen);
    case Family::None: break;
  }
  if (source == ImportSourceKind::Arc) return arc_profiles(environment);
  if (source == ImportSourceKind::Safari) return safari_profiles(environment);
  return {};
}

// ---- Places readers ----------------------------------------------------------------------------------------------

ImportResult<DatabaseSnapshot> snapshot_in(const fs::path& folder, std::string_view name) {
  // A link that leads out of the folder is reported as Missing, like an absent file.
  const auto file = contained_file(folder, name);
  if (!file) return std::unexpected(ImportError::Missing);
  return open_snapshot(*file);
}

// Every row as a visit; a row that cannot be read fails the whole read, so nothing partial is returned.
template <class Reader>
ImportResult<std::vector<ImportedVisit>> read_all_visits(store::RowCursor& cursor, Reader&& visit) {
  // `visit` maps a row to a visit. Each step gives an error, an empty value at the end of the
  // rows, or a visit, hence the double dereference.
  std::vector<ImportedVisit> visits;
  for (;;) {
    auto next = store::next_mapped_row(cursor, visit);
    if (!next) return std::unexpected(ImportError::Unreadable);
    if (!*next) break;
    visits.push_back(std::move(**next));
  }
  return visits;
}

// The visits of the 180 days before `now`, from a database whose times are microseconds since an epoch lying
// `epoch_offset` seconds before the Unix one.
ImportResult<std::vector<ImportedVisit>> read_visits(const fs::path& folder, std::string_view database,
                                                     std::string_view sql, std::int64_t now,
                                                     std::int64_t epoch_offset) {
  // The start of the window in the database's own epoch. 180 days are 15,552,000 seconds, so with
  // now = 1,700,000,000 and offset 0 it is 1,684,448,000, which is bound as 1,684,448,000,000,000
  // microseconds.
  const std::int64_t since = saturating_add(saturating_sub(now, kHistoryWindowSeconds), epoch_offset);
  auto snapshot = snapshot_in(folder, database);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto statement = snapshot->connection().prepare(sql);
  if (!statement) return std::unexpected(ImportError::Unreadable);
  // The query has to take the earliest time as its first parameter and the row limit as its
  // second.
  auto cursor = store::RowCursor::bind(*statement, {saturating_micros(since), kMaxImportedVisits});
  if (!cursor) return std::unexpected(ImportError::Unreadable);
  // Expects the columns address, title and time, in that order. The title alone may be NULL.
  const auto visit = [epoch_offset](const store::Row& row) -> store::StoreResult<ImportedVisit> {
    auto url = row.read_text(0);
    if (!url) return std::unexpected(std::move(url.error()));
    auto title = row.read_optional_text(1);
    if (!title) return std::unexpected(std::move(title.error()));
    const auto at = row.read_i64(2);
    if (!at) return std::unexpected(std::move(at.error()));
    // Undoes the conversion above: whole seconds first, then back to the Unix epoch.
    return ImportedVisit{std::move(*url), std::move(*title).value_or(""), *at / 1'000'000 - epoch_offset};
  };
  return read_all_visits(*cursor, visit);
}

struct PlacesNode {
  // places_children takes 1 as a bookmark and 2 as a folder and leaves out other values.
  std::int64_t type = 0;
  std::string title;
  std::optional<std::string> url;
};

// The bookmark table as read, still flat: rows by id, plus the ids under each parent in the order
// of the rows. Building the tree comes afterwards, since a child's row may arrive before its
// parent's.
struct PlacesTables {
  std::unordered_map<std::int64_t, PlacesNode> nodes;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
  // Holds the guid of every row, not just of the roots; the fixed root guids are looked up here.
  // If a guid is repeated, the first row keeps it.
  std::unordered_map<std::string, std::int64_t> roots;
  // Every item takes one place in the tree: a damaged table that names an item twice, or under itself, gives it its
  // first place only.
  std::unordered_set<std::int64_t> placed;
};

// Builds the subtree below `parent`. An id without a row, or one that already has a place, is
// passed over.
std::vector<ImportedBookmark> places_children(PlacesTables& tables, std::int64_t parent, int depth) {
  std::vector<ImportedBookmark> out;
  // At the limit a folder is kept but comes out empty, and the recursion ends.
  if (depth >= kPlacesFolderDepthLimit) return out;
  const auto listed = tables.children.find(parent);
  if (listed == tables.children.end()) return out;
  const std::vector<std::int64_t> ids = listed->second;
  for (const std::int64_t id : ids) {
    const auto node = tables.nodes.find(id);
    // Marked as placed before its children are built, so an item listed beneath itself is not
    // entered again.
    if (node == tables.nodes.end() || !tables.placed.insert(id).second) continue;
    if (node->second.type == 1) {
      if (node->second.url) out.push_back({node->second.title, node->second.url, {}});
    } else if (node->second.type == 2) {
      std::string title = node->second.title;
      // May be empty at this point; sanitize_level drops empty folders.
      out.push_back({std::move(title), std::nullopt, places_children(tables, id, depth + 1)});
    }
  }
  return out;
}

// ---- Chromium bookmark files -------------------------------------------------------------------------------------

struct JsonNode {
  // A node as written, before it is known whether it is a folder or a bookmark.
  std::string name;
  // Looked at once the whole object has been read, since "type" may come after "children" or
  // "url".
  std::optional<std::string> type;
  std::optional<std::string> url;
  std::vector<ImportedBookmark> children;
};

// Declared ahead because nodes and their "children" arrays read each other.
bool read_json_node(json::Reader& reader, JsonNode& node);

// The elements of a "children" array, converted; elements that are no bookmark or folder are left out.
bool read_json_children(json::Reader& reader, std::vector<ImportedBookmark>& out) {
  // Returns false only when the text is malformed. An element that is no object is skipped.
  return read_elements_or_skip(reader, [&reader, &out] {
    if (!at_object(reader)) return reader.skip_value();
    JsonNode child;
    if (!read_json_node(reader, child)) return false;
    // Comparing an empty optional with a text is false, so a node without a type falls through and
    // is dropped.
    if (child.type == "folder") {
      out.push_back({std::move(child.name), std::nullopt, std::move(child.children)});
    } else if (child.type == "url" && child.url) {
      out.push_back({std::move(child.name), std::move(child.url), {}});
    }
    return true;
  });
}

// Used for the fixed roots as well as for ordinary nodes; the caller decides what the type means.
bool read_json_node(json::Reader& reader, JsonNode& node) {
  return read_members(reader, [&reader, &node](std::string_view key) {
    if (key == "name") return read_text_or_empty(reader, node.name);
    if (key == "type") return read_text_or_skip(reader, node.type);
    if (key == "url") return read_text_or_skip(reader, node.url);
    if (key != "children") return reader.skip_value();
    // If the key is repeated, the last array counts instead of both being joined.
    node.children.clear();
    return read_json_children(reader, node.children);
  });
}

// One of the three fixed places: index 0 is the bookmark bar, 1 the other bookmarks, 2 the synced
// ones. Both bookmark files add to the same three.
struct ChromiumRoot {
  std::optional<std::string> name;
  std::vector<ImportedBookmark> children;
};

// One bookmark file added to the three roots; false when the file is malformed.
bool add_bookmark_file(std::string_view text, std::array<ChromiumRoot, 3>& roots) {
  json::Reader reader(text, json::work_conventions);
  bool has_roots = false;
  const auto root = [&reader, &roots](std::string_view member) {
    // Index 3 stands for any other member under "roots", which is skipped.
    const std::size_t index = member == "bookmark_bar" ? 0 : member == "other" ? 1 : member == "synced" ? 2 : 3;
    if (index == 3 || !at_object(reader)) return reader.skip_value();
    JsonNode node;
    if (!read_json_node(reader, node)) return false;
    ChromiumRoot& into = roots[index];
    // The first file with a usable name decides; a later file adds its children but does not
    // rename the root.
    if (!into.name && !core::utf8::is_blank(node.name)) into.name = std::move(node.name);
    std::ranges::move(node.children, std::back_inserter(into.children));
    return true;
  };
  const auto top = [&](std::string_view key) {
    if (key != "roots") return reader.skip_value();
    has_roots = true;
    return at_object(reader) ? read_members(reader, root) : reader.skip_value();
  };
  // A well-formed file without "roots" also counts as malformed. On false the roots may hold part
  // of the file, so the caller has to discard them.
  return at_object(reader) && read_members(reader, top) && reader.finish() && has_roots;
}

// The decoded text of the session file; read_bounded_file limits the packed size and decode_mozlz4
// the unpacked one.
ImportResult<std::string> read_mozlz4_file(const fs::path& profile_folder) {
  std::error_code error;
  // Asked first because contained_file answers "no file" to every failure. This way a denied
  // folder is reported as Permission and not as Missing.
  const auto status = fs::symlink_status(profile_folder / kZenSessionFile, error);
  if (status.type() == fs::file_type::not_found || error == std::errc::no_such_file_or_directory) {
    return std::unexpected(ImportError::Missing);
  }
  if (error) return std::unexpected(import_error_of(error));
  const auto file = contained_file(profile_folder, kZenSessionFile);
  if (!file) return std::unexpected(ImportError::Missing);
  auto bytes = read_bounded_file(*file, kMaxBookmarkFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_mozlz4(*bytes);
}

// ---- Zen sessions -------------------------------------------------------------------------------------------------

// One page of a session tab: its address and title when they were texts; `has_url` when the key was there at all.
struct ZenEntry {
  bool has_url = false;
  std::optional<std::string> url;
  std::optional<std::string> title;
};
// One tab as stored, with wrong kinds of value already replaced by empty ones. zen_tab_entry
// decides which page it stands for.
struct ZenTab {
  bool pinned = false;
  bool essential = false;
  // Empty when the tab names no workspace; such tabs share one bucket.
  std::string workspace;
  std::optional<std::string> group;
  std::optional<std::string> label;
  std::optional<ZenEntry> initial;  // the pinned initial state's entry, when it is an object
  // The outer optional is empty when there was no array. An empty inner one marks an element that
  // was no object and holds its place, so that `index` still counts correctly.
  std::optional<std::vector<std::optional<ZenEntry>>> entries;
  std::optional<std::uint64_t> index;  // when written as a non-negative integer
};
struct ZenFolder {
  std::string name;
  // The id of the enclosing folder. It may name a folder that does not exist or lead round in a
  // circle; zen_workspace_folders copes with both.
  std::optional<std::string> parent;
};
// Folders are keyed by id and spaces by uuid with their name as value, so references between them
// are resolved after reading, whatever the order in the file.
struct ZenSession {
  std::vector<ZenTab> tabs;
  std::unordered_map<std::string, ZenFolder> folders;
  std::unordered_map<std::string, std::string> spaces;
};

// The texts of the named members of the object at the reading point (none for a member of another kind); a value
// that is no object gives none at all.
template <std::size_t N>
bool read_text_fields(json::Reader& reader, const std::array<std::string_view, N>& names,
                      std::array<std::optional<std::string>, N>& out) {
  // `out` runs parallel to `names`: the text of names[i] lands in out[i]. Entries that the object
  // does not mention stay as the caller left them.
  bool was_object = false;
  return read_object_or_skip(reader, was_object, [&](std::string_view key) {
    const auto at = std::ranges::find(names, key);
    return at == names.end() ? reader.skip_value()
                             : read_text_or_skip(reader, out[static_cast<std::size_t>(at - names.begin())]);
  });
}

// `out` is written only when the value is an object, so the caller has to pass it in empty.
bool read_zen_entry(json::Reader& reader, std::optional<ZenEntry>& out) {
  ZenEntry entry;
  bool was_object = false;
  const bool ok = read_object_or_skip(reader, was_object, [&](std::string_view key) {
    if (key == "url") {
      // Set even when the address is of the wrong kind. Such an initial page still takes
      // precedence over the entries, and the tab then yields no page.
      entry.has_url = true;
      return read_text_or_skip(reader, entry.url);
    }
    if (key == "title") return read_text_or_skip(reader, entry.title);
    return reader.skip_value();
  });
  if (was_object) out = std::move(entry);
  return ok;
}

// Members may come in any order and unknown ones are skipped. False means the text itself is
// malformed.
bool read_zen_tab(json::Reader& reader, ZenTab& tab) {
  return read_members(reader, [&](std::string_view key) {
    if (key == "pinned") return read_bool_or_skip(reader, tab.pinned);
    if (key == "zenEssential") return read_bool_or_skip(reader, tab.essential);
    if (key == "zenWorkspace") return read_text_or_empty(reader, tab.workspace);
    if (key == "groupId") return read_text_or_skip(reader, tab.group);
    if (key == "zenStaticLabel") return read_text_or_skip(reader, tab.label);
    if (key == "_zenPinnedInitialState") {
      bool was_object = false;
      // Lets a repeated key start over, so a later value without an entry does not keep the
      // earlier one.
      tab.initial.reset();
      return read_object_or_skip(reader, was_object, [&](std::string_view inner) {
        return inner == "entry" ? read_zen_entry(reader, tab.initial) : reader.skip_value();
      });
    }
    if (key == "entries") {
      reader.skip_whitespace();
      if (reader.peek() != '[') {
        tab.entries.reset();
        return reader.skip_value();
      }
      tab.entries.emplace();
      return read_elements_or_skip(reader, [&] {
        std::optional<ZenEntry> entry;
        if (!read_zen_entry(reader, entry)) return false;
        // Added even when empty, to keep the positions in step with the file.
        tab.entries->push_back(std::move(entry));
        return true;
      });
    }
    if (key == "index") {
      reader.skip_whitespace();
      const int c = reader.peek();
      tab.index.reset();
      // A value that is no number leaves `index` unset, which zen_tab_entry reads as the last
      // entry.
      if (c != '-' && (c < '0' || c > '9')) return reader.skip_value();
      const std::size_t start = reader.offset();
      json::Number number;
      if (!reader.parse_number(number)) return false;
      // A negative or fractional number also leaves `index` unset.
      if (number.kind == json::Number::Kind::Unsigned) tab.index = number.u;
      // An integer too wide for 64 bits is still an integer: it names no entry, rather than the current one.
      const std::string_view written = reader.text().substr(start, reader.offset() - start);
      // 18446744073709551616 is one more than 64 bits can hold: all digits, so it becomes the
      // maximum. 1.5 contains a point and stays unset.
      if (number.kind == json::Number::Kind::Float &&
          std::ranges::all_of(written, [](char d) { return d >= '0' && d <= '9'; })) {
        tab.index = std::numeric_limits<std::uint64_t>::max();
      }
      return true;
    }
    return reader.skip_value();
  });
}

// Collects the three lists in one pass. A value at the top that is no object gives an empty
// session, not a failure.
bool read_zen_session(std::string_view text, ZenSession& session) {
  json::Reader reader(text, json::work_conventions);
  const auto tabs = [&] {
    if (!at_object(reader)) return reader.skip_value();
    ZenTab tab;
    if (!read_zen_tab(reader, tab)) return false;
    session.tabs.push_back(std::move(tab));
    return true;
  };
  const auto folders = [&] {
    std::array<std::optional<std::string>, 3> fields;  // id, name, parentId
    if (!read_text_fields(reader, {"id", "name", "parentId"}, fields)) return false;
    // A folder without an id cannot be referred to and is dropped; one without a name is called
    // "Folder". A repeated id keeps its last entry.
    if (fields[0]) session.folders.insert_or_assign(*fields[0], ZenFolder{fields[1].value_or("Folder"), fields[2]});
    return true;
  };
  const auto spaces = [&] {
    std::array<std::optional<std::string>, 2> fields;  // uuid, name
    if (!read_text_fields(reader, {"uuid", "name"}, fields)) return false;
    // Needs both texts; a space without a name is handled later by the general label "Space".
    if (fields[0] && fields[1]) session.spaces.insert_or_assign(*fields[0], *fields[1]);
    return true;
  };
  bool was_object = false;
  const bool ok = read_object_or_skip(reader, was_object, [&](std::string_view key) {
    if (key == "tabs") return read_elements_or_skip(reader, tabs);
    if (key == "folders") return read_elements_or_skip(reader, folders);
    if (key == "spaces") return read_elements_or_skip(reader, spaces);
    return reader.skip_value();
  });
  return ok && reader.finish();
}

// The page a session tab stands for: its pinned initial page, else its current entry; only http and https.
std::optional<app::KeptSite> zen_tab_entry(const ZenTab& tab) {
  const ZenEntry* entry = nullptr;
  // The initial page wins whenever it mentions an address at all; the tab's history is then not
  // looked at, even if that address turns out unusable.
  if (tab.initial && tab.initial->has_url) {
    entry = &*tab.initial;
  } else if (tab.entries) {
    // Counted from 1: with three entries, index 2 is the second one, and a missing index gives 3,
    // the last. An empty list without an index gives 0 and so no page.
    const std::uint64_t index = tab.index.value_or(tab.entries->size());
    if (index == 0 || index > tab.entries->size() || !(*tab.entries)[index - 1]) return std::nullopt;
    entry = &*(*tab.entries)[index - 1];
  }
  if (entry == nullptr || !entry->url ||
      !(entry->url->starts_with("http://") || entry->url->starts_with("https://"))) {
    return std::nullopt;
  }
  // A label given to the tab comes before the page's title; with neither, the title is empty.
  return app::KeptSite{*entry->url, tab.label.value_or(entry->title.value_or(""))};
}

ImportResult<ZenSession> read_zen_session_file(const fs::path& profile_folder) {
  auto text = read_mozlz4_file(profile_folder);
  if (!text) return std::unexpected(text.error());
  ZenSession session;
  if (!read_zen_session(*text, session)) return std::unexpected(ImportError::Unreadable);
  return session;
}

// Limits how many enclosing folders are followed for one tab, and thereby how deep zen_items
// recurses.
inline constexpr std::size_t kMaxZenFolderChain = 48;

// An item of a workspace: a Zen folder (by its id) or a bookmark.
struct ZenItem {
  // When set, the item is a folder and `bookmark` stays empty. What the folder contains is kept in
  // WorkspaceBucket::folders.
  std::optional<std::string> folder;
  app::KeptSite bookmark;
};
// One workspace while it is being gathered. The tree is stored flat: an item names a folder by id,
// and the folder's own items are looked up in `folders`.
struct WorkspaceBucket {
  std::string workspace;
  std::vector<ZenItem> root;
  std::unordered_map<std::string, std::vector<ZenItem>> folders;
};

// Turns the flat bucket into a tree. It uses the bucket up as it goes, so it can be run once per
// bucket.
std::vector<ImportedBookmark> zen_items(const ZenSession& session, WorkspaceBucket& bucket,
                                        std::vector<ZenItem> items) {
  std::vector<ImportedBookmark> out;
  for (ZenItem& item : items) {
    if (!item.folder) {
      out.push_back({std::move(item.bookmark.title), std::move(item.bookmark.url), {}});
      continue;
    }
    const auto known = session.folders.find(*item.folder);
    std::vector<ZenItem> inner;
    // The contents are taken out before going deeper, so a folder met a second time comes out
    // empty and the recursion ends.
    if (const auto held = bucket.folders.find(*item.folder); held != bucket.folders.end()) {
      inner = std::move(held->second);
      bucket.folders.erase(held);
    }
    out.push_back({known != session.folders.end() ? known->second.name : std::string("Folder"), std::nullopt,
                   zen_items(session, bucket, std::move(inner))});
  }
  return out;
}

// Builds one folder per workspace from the pinned tabs, in the order in which the workspaces first
// appear among the tabs.
std::vector<ImportedBookmark> zen_workspace_folders(const ZenSession& session) {
  std::vector<WorkspaceBucket> buckets;
  for (const ZenTab& tab : session.tabs) {
    // Essentials are pinned as well but are imported on their own by read_essentials.
    if (!tab.pinned || tab.essential) continue;
    auto page = zen_tab_entry(tab);
    if (!page) continue;
    auto bucket = std::ranges::find(buckets, tab.workspace, &WorkspaceBucket::workspace);
    if (bucket == buckets.end()) bucket = buckets.insert(buckets.end(), WorkspaceBucket{tab.workspace, {}, {}});
    std::vector<std::string> chain;
    // Climbs from the tab's folder outwards. It stops at an unknown id, at one already in the
    // chain, or at the limit; the folders found so far are still used.
    std::optional<std::string> current = tab.group;
    while (current && chain.size() < kMaxZenFolderChain) {
      const auto folder = session.folders.find(*current);
      if (folder == session.folders.end() || std::ranges::find(chain, *current) != chain.end()) break;
      chain.push_back(*current);
      current = folder->second.parent;
    }
    // For a tab in C, inside B, inside A, the climb gives C, B, A; reversed, it can be followed
    // from the outside in.
    std::ranges::reverse(chain);
    std::vector<ZenItem>* parent = &bucket->root;
    for (const std::string& id : chain) {
      // The first tab of a folder places the folder in its parent and later tabs find it there, so
      // a folder stands where its first tab stood. `parent` stays valid while folders are added,
      // because an unordered_map does not move its elements.
      auto [held, added] = bucket->folders.try_emplace(id);
      if (added) parent->push_back({id, {}});
      parent = &held->second;
    }
    parent->push_back({std::nullopt, std::move(*page)});
  }
  std::vector<ImportedBookmark> out;
  for (WorkspaceBucket& bucket : buckets) {
    const auto named = session.spaces.find(bucket.workspace);
    // An unknown workspace, the empty one included, and a blank name both give the label "Space".
    const bool has_name = named != session.spaces.end() && !core::utf8::is_blank(named->second);
    out.push_back({has_name ? named->second : std::string("Space"), std::nullopt,
                   zen_items(session, bucket, std::move(bucket.root))});
  }
  return out;
}

// ---- Sanitation ----------------------------------------------------------------------------------------------------

void sanitize_level(std::vector<ImportedBookmark>& nodes, std::size_t depth, std::size_t& budget, bool& truncated,
                    std::vector<ImportedBookmark>& out) {
  // `nodes` is used up: what is kept is moved to `out`, the rest is left behind. `budget` and
  // `truncated` are shared by the whole tree.
  for (ImportedBookmark& node : nodes) {
    // Reached only with a node still to handle, so a tree that uses the budget up exactly is not
    // reported as truncated.
    if (budget == 0) {
      truncated = true;
      return;
    }
    if (node.url) {
      // Dropped addresses cost nothing from the budget.
      if (!core::is_public_web_url_text(*node.url)) continue;
      --budget;
      out.push_back({std::move(node.title), std::move(node.url), {}});
    } else if (depth > kDeepestKeptFolder) {
      // A folder below the deepest kept level disappears, and its contents join the nearest folder
      // that is kept.
      sanitize_level(node.children, depth + 1, budget, truncated, out);
    } else {
      // Paid before the contents are known, and not given back if the folder turns out empty.
      --budget;
      std::vector<ImportedBookmark> kept;
      sanitize_level(node.children, depth + 1, budget, truncated, kept);
      // Also removes folders that became empty because all their addresses were dropped.
      if (!kept.empty()) out.push_back({std::move(node.title), std::nullopt, std::move(kept)});
    }
  }
}

}  // namespace import_reading_impl

using namespace import_reading_impl;

// Unreadable doubles as the answer for any value that the switch does not name.
ipc::desktop::browser_import::ImportProblemView import_problem(ImportError error) {
  using ipc::desktop::browser_import::ImportProblemView;
  switch (error) {
    case ImportError::Missing: return ImportProblemView::Missing;
    case ImportError::Permission: return ImportProblemView::Permission;
    case ImportError::Busy: return ImportProblemView::Busy;
    case ImportError::Unreadable: break;
  }
  return ImportProblemView::Unreadable;
}

// Lets a raw Windows error number travel in a std::error_code without being taken for a POSIX one.
const std::error_category& windows_file_error_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "windows-file"; }
    std::string message(int code) const override { return "Windows file error " + std::to_string(code); }
  };
  // Error categories are compared by address, so there has to be a single instance.
  static const Category category;
  return category;
}

// Sorts system errors into the four that the import tells apart; whatever it does not recognise is
// Unreadable.
ImportError import_error_of(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    return ImportError::Missing;
  }
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return ImportError::Permission;
  }
  // Only a mandatory lock held by the other browser means "try again later"; Linux locks are advisory and never stop
  // a copy.
  if (error.category() == windows_file_error_category() &&
      (error.value() == kWindowsSharingViolation || error.value() == kWindowsLockViolation)) {
    return ImportError::Busy;
  }
  return ImportError::Unreadable;
}

std::optional<fs::path> safe_child_folder(const fs::path& base, std::string_view name) {
  // The length 3 is spelled out because a plain literal would end at its NUL and that character
  // would go unchecked. "Profile 1" passes; "a/b" does not.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos) {
    return std::nullopt;
  }
  return base / name;
}

// Takes ownership of the folder, which is deleted with everything in it when the snapshot goes
// away.
DatabaseSnapshot::DatabaseSnapshot(fs::path folder, std::unique_ptr<store::Connection> connection)
    : folder_(std::move(folder)), connection_(std::move(connection)) {}

// Leaves the other folder path empty, so its destructor deletes nothing. A plain move would leave
// that path in an unspecified state.
DatabaseSnapshot::DatabaseSnapshot(DatabaseSnapshot&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), connection_(std::move(other.connection_)) {}

DatabaseSnapshot::~DatabaseSnapshot() {
  // The connection goes first: its files have to be closed before the folder around them is
  // removed.
  connection_.reset();
  if (!folder_.empty()) {
    // A destructor must not throw, so a folder that cannot be removed is simply left behind.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

// Works on a copy, so a browser that is still running is neither blocked nor changed by the
// import. The copy lasts as long as the returned snapshot.
ImportResult<DatabaseSnapshot> open_snapshot(const fs::path& database) {
  std::error_code error;
  if (!fs::is_regular_file(database, error)) return std::unexpected(ImportError::Missing);
  // If there is no temporary folder, the next line returns before this text is used.
  std::string pattern = (fs::temp_directory_path(error) / "nomvel-import-XXXXXX").string();
  if (error) return std::unexpected(import_error_of(error));
  // mkdtemp replaces the X's in place with a unique ending and creates the folder open to the
  // current user only.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(import_error_of(last_error()));
  // From here on the folder is the snapshot's: a failure below removes it with whatever was copied.
  DatabaseSnapshot snapshot(fs::path(pattern), nullptr);
  const fs::path copy = snapshot.folder_ / "snapshot.sqlite";
  fs::copy_file(database, copy, error);
  if (error) return std::unexpected(import_error_of(error));
  // SQLite looks for these files beside the database under the same name plus suffix. The "-wal"
  // file can hold committed changes not yet in the main file, and the "-journal" file is needed to
  // undo an interrupted write.
  for (const std::string_view suffix : {"-wal", "-journal"}) {
    fs::path companion = database;
    companion += suffix;
    fs::path companion_copy = copy;
    companion_copy += suffix;
    fs::copy_file(companion, companion_copy, error);
    // Most databases lack at least one of the two, so absence is fine; a companion that exists but
    // cannot be copied would leave the snapshot incomplete.
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(import_error_of(error));
    error.clear();
  }
  // Opened for writing although it is only read, because SQLite may have to write to the copy to
  // recover from the files copied along with it.
  auto opened = store::Connection::open(copy.string(), store::OpenMode::ReadWrite);
  if (!opened) return std::unexpected(ImportError::Unreadable);
  snapshot.connection_ = std::make_unique<store::Connection>(std::move(*opened));
  // The file comes from another program: no writes, no trust in what its schema asks functions to do.
  if (!store::configure_read_only_connection(*snapshot.connection_)) return std::unexpected(ImportError::Unreadable);
  return snapshot;
}

// A first variable that is set but not absolute does not end the search; the second is still
// tried.
std::optional<ImportEnvironment> ImportEnvironment::from_process() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* home = std::getenv(name);
    // A relative folder would be read against wherever the program happens to run.
    if (home != nullptr && home[0] == '/') return ImportEnvironment{home};
  }
  return std::nullopt;
}

// Gives the candidates whether or not they exist. The list is empty for Arc and Safari, which have
// functions of their own.
std::vector<fs::path> source_roots(const ImportEnvironment& environment, ImportSourceKind source) {
  return roots_of(environment.home, source);
}

std::vector<SourceProfile> list_source_profiles(const ImportEnvironment& environment, ImportSourceKind source) {
  std::vector<SourceProfile> out;
  for (ListedProfile& listed : listed_profiles(environment, source)) out.push_back(std::move(listed.profile));
  return out;
}

// The given id is compared with the listed ones and never joined to a path, so it cannot lead
// anywhere the listing would not. An unknown id is Missing.
ImportResult<fs::path> profile_folder(const ImportEnvironment& environment, ImportSourceKind source,
                                      std::string_view profile) {
  for (const ListedProfile& listed : listed_profiles(environment, source)) {
    if (listed.profile.id == profile) return listed.folder;
  }
  return std::unexpected(ImportError::Missing);
}

// Offset 0, because Places counts its microseconds from the Unix epoch.
ImportResult<std::vector<app::ImportedVisit>> read_places_history(const fs::path& profile_folder, std::int64_t now) {
  return read_visits(profile_folder, "places.sqlite", kPlacesHistorySql, now, 0);
}

// Chromium counts its microseconds from the start of 1601, so the offset is added to the query's
// bound and taken off the results.
ImportResult<std::vector<app::ImportedVisit>> read_chromium_history(const fs::path& profile_folder,
                                                                    std::int64_t now) {
  return read_visits(profile_folder, "History", kChromiumHistorySql, now, kWindowsEpochOffsetSeconds);
}

// Loads the whole table first, then builds the tree from the four fixed roots. Items that no root
// leads to are not imported.
ImportResult<std::vector<app::ImportedBookmark>> read_places_bookmarks(const fs::path& profile_folder) {
  auto snapshot = snapshot_in(profile_folder, "places.sqlite");
  if (!snapshot) return std::unexpected(snapshot.error());
  auto statement = snapshot->connection().prepare(kPlacesBookmarksSql);
  if (!statement) return std::unexpected(ImportError::Unreadable);
  auto cursor = store::RowCursor::bind(*statement, {});
  if (!cursor) return std::unexpected(ImportError::Unreadable);
  PlacesTables tables;
  // Beyond this many rows the rest is left unread and the import goes on with what it has.
  while (tables.nodes.size() < kMaxPlacesBookmarkRows) {
    const auto stepped = cursor->statement().step();
    if (!stepped) return std::unexpected(ImportError::Unreadable);
    if (!*stepped) break;
    const store::Row row = cursor->statement().row();
    const auto id = row.read_i64(0);
    const auto parent = row.read_optional_i64(1);
    const auto type = row.read_i64(2);
    auto title = row.read_text(3);
    auto url = row.read_optional_text(4);
    auto guid = row.read_text(5);
    // Tests whether each column could be read. A NULL parent or address was read successfully and
    // passes.
    if (!id || !parent || !type || !title || !url || !guid) return std::unexpected(ImportError::Unreadable);
    tables.roots.emplace(std::move(*guid), *id);
    tables.nodes.insert_or_assign(*id, PlacesNode{*type, std::move(*title), std::move(*url)});
    // The order of the rows becomes the order within the folder.
    if (*parent) tables.children[**parent].push_back(*id);
  }
  std::vector<ImportedBookmark> top;
  // The toolbar's items go straight to the top level, without a folder around them. The
  // underscores are part of the guid.
  if (const auto toolbar = tables.roots.find("toolbar_____"); toolbar != tables.roots.end()) {
    // Marking the root as placed keeps a damaged table from listing it again beneath itself.
    tables.placed.insert(toolbar->second);
    top = places_children(tables, toolbar->second, 0);
  }
  // These roots become named folders after the toolbar's items, in this order, and are left out
  // when empty.
  for (const auto& [guid, name] : {std::pair{"menu________", "Bookmarks Menu"},
                                   std::pair{"unfiled_____", "Other Bookmarks"},
                                   std::pair{"mobile______", "Mobile Bookmarks"}}) {
    const auto root = tables.roots.find(guid);
    if (root == tables.roots.end()) continue;
    tables.placed.insert(root->second);
    auto children = places_children(tables, root->second, 0);
    if (!children.empty()) top.push_back({name, std::nullopt, std::move(children)});
  }
  return top;
}

// Merges the two bookmark files a profile may have. Either can be absent, but one that is present
// and malformed fails the whole read, so no partial result passes for a full one.
ImportResult<std::vector<app::ImportedBookmark>> read_chromium_bookmarks(const fs::path& profile_folder) {
  std::vector<std::string> texts;
  for (const std::string_view name : {"Bookmarks", "AccountBookmarks"}) {
    std::error_code error;
    const fs::path path = profile_folder / name;
    // Tells an absent file, which is passed over, from one whose state cannot be asked for, which
    // is an error; contained_file alone would treat both alike.
    const auto status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found || error == std::errc::no_such_file_or_directory) continue;
    if (error) return std::unexpected(import_error_of(error));
    const auto file = contained_file(profile_folder, name);
    if (!file) continue;
    // Refuses a huge file before any of it is read. read_bounded_file repeats the check on the
    // bytes that really arrive.
    const auto size = fs::file_size(*file, error);
    if (error) return std::unexpected(import_error_of(error));
    if (size > kMaxBookmarkFileBytes) return std::unexpected(ImportError::Unreadable);
    auto text = read_bounded_file(*file, kMaxBookmarkFileBytes);
    // The file may vanish between the checks above and the opening; that counts as absent.
    if (!text && text.error() == ImportError::Missing) continue;
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
  if (texts.empty()) return std::unexpected(ImportError::Missing);
  std::array<ChromiumRoot, 3> roots;
  for (const std::string& text : texts) {
    if (!add_bookmark_file(text, roots)) return std::unexpected(ImportError::Unreadable);
  }
  // As with the Places toolbar, the bar's items stay at the top level and the other two roots
  // follow as folders.
  std::vector<ImportedBookmark> top = std::move(roots[0].children);
  for (const auto& [index, fixed] : {std::pair{1, "Other bookmarks"}, std::pair{2, "Mobile bookmarks"}}) {
    ChromiumRoot& root = roots[static_cast<std::size_t>(index)];
    if (root.children.empty()) continue;
    // The name stored in the file is preferred; the fixed one steps in when it is missing or
    // blank.
    top.push_back({root.name.value_or(fixed), std::nullopt, std::move(root.children)});
  }
  return top;
}

// The common last step for the bookmarks of all sources: it drops addresses that are not public
// web ones and empty folders, flattens overly deep nesting and caps the number of nodes.
BookmarkReadout sanitize_bookmarks(std::vector<app::ImportedBookmark> tree) {
  BookmarkReadout readout;
  std::size_t budget = kBookmarkNodeBudget;
  sanitize_level(tree, 0, budget, readout.truncated, readout.tree);
  return readout;
}

// Counts addresses and not folders: a folder with two bookmarks beside a single bookmark gives 3.
// The sum is kept in 64 bits and clipped to the 32-bit result.
std::uint32_t count_bookmarks(const std::vector<app::ImportedBookmark>& tree) {
  std::uint64_t count = 0;
  for (const app::ImportedBookmark& node : tree) count += node.url ? 1 : count_bookmarks(node.children);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// Unpacks a file made of 8 marker bytes, the unpacked size in 4 bytes and one LZ4 block. Each
// length is checked against the input left and the output still allowed, and the result has to
// match the stated size exactly.
ImportResult<std::string> decode_mozlz4(std::string_view file) {
  const auto unreadable = std::unexpected(ImportError::Unreadable);
  // The length is given because the marker ends in a NUL, which a plain literal would lose.
  constexpr std::string_view kMagic("mozLz40\0", 8);
  if (file.size() < 12 || file.substr(0, 8) != kMagic) return unreadable;
  const auto byte = [&file](std::size_t at) { return static_cast<std::uint8_t>(file[at]); };
  // Least significant byte first: 00 01 00 00 means 256.
  const std::uint32_t size = static_cast<std::uint32_t>(byte(8)) | static_cast<std::uint32_t>(byte(9)) << 8 |
                             static_cast<std::uint32_t>(byte(10)) << 16 | static_cast<std::uint32_t>(byte(11)) << 24;
  // Checked before the reserve, so a false size in the header cannot claim more memory than the
  // limit.
  if (size > kMaxMozLz4DecodedBytes) return unreadable;
  std::string out;
  out.reserve(size);
  std::size_t pos = 12;
  const std::size_t end = file.size();
  // A length's extension bytes: each 255 adds 255 and goes on, the first smaller byte adds itself and ends.
  const auto extend = [&](std::size_t& length) {
    for (;;) {
      if (pos >= end) return false;
      const std::uint8_t more = byte(pos++);
      if (length > std::numeric_limits<std::size_t>::max() - more) return false;
      length += more;
      if (more < 255) return true;
    }
  };
  while (pos < end) {
    // The high half of the token counts the literal bytes and the low half is the match length
    // minus 4: 0x52 means five literals, then a match of six bytes.
    const std::uint8_t token = byte(pos++);
    std::size_t literals = token >> 4;
    if (literals == 15 && !extend(literals)) return unreadable;
    // Neither subtraction can wrap: `pos` stays at or below `end`, and the output stays at or
    // below `size`, because every append is checked first.
    if (literals > end - pos || literals > size - out.size()) return unreadable;
    out.append(file.substr(pos, literals));
    pos += literals;
    // The last sequence of a block has literals only, so the input may end here and nowhere else.
    if (pos == end) break;
    if (end - pos < 2) return unreadable;
    const std::size_t offset = static_cast<std::size_t>(byte(pos)) | static_cast<std::size_t>(byte(pos + 1)) << 8;
    pos += 2;
    // The match lies `offset` bytes back in the output; zero, or more than has been written,
    // points at nothing.
    if (offset == 0 || offset > out.size()) return unreadable;
    std::size_t match = (token & 15u) + 4;
    if ((token & 15u) == 15u) {
      std::size_t extra = 0;
      if (!extend(extra) || extra > std::numeric_limits<std::size_t>::max() - 19) return unreadable;
      // 19 is the 15 from the token plus the minimum of 4. Extension bytes 255 and 10 add 265, for
      // a match of 284.
      match = 19 + extra;
    }
    if (match > size - out.size()) return unreadable;
    // Byte by byte: the match may overlap what it writes.
    const std::size_t from = out.size() - offset;
    // With "ab" written, an offset of 2 and a match of 6, the loop reads bytes it has just added
    // and ends with "abababab". A block copy would read past the old end.
    for (std::size_t i = 0; i < match; ++i) out.push_back(out[from + i]);
  }
  // Catches a block that ended early; too long an output was already refused on the way.
  if (out.size() != size) return unreadable;
  return out;
}

// Only Arc and Zen have pinned sites of this kind; other sources give an empty list, not an error.
ImportResult<std::vector<app::KeptSite>> read_essentials(const ImportEnvironment& environment,
                                                         ImportSourceKind source, std::string_view profile) {
  if (source == ImportSourceKind::Arc) {
    auto sidebar = read_arc_sidebar(environment, profile);
    if (!sidebar) return std::unexpected(sidebar.error());
    return std::move(sidebar->top_apps);
  }
  if (source != ImportSourceKind::Zen) return std::vector<app::KeptSite>{};
  const auto folder = profile_folder(environment, source, profile);
  if (!folder) return std::unexpected(folder.error());
  const auto session = read_zen_session_file(*folder);
  if (!session) return std::unexpected(session.error());
  std::vector<app::KeptSite> out;
  for (const ZenTab& tab : session->tabs) {
    // Stops at the limit without an error, keeping the first tabs in file order.
    if (out.size() >= kMaxImportedEssentials) break;
    if (!tab.pinned || !tab.essential) continue;
    auto page = zen_tab_entry(tab);
    // A repeated address keeps its first place and title. A linear search is enough for a list
    // this short.
    if (!page || std::ranges::find(out, page->url, &app::KeptSite::url) != out.end()) continue;
    out.push_back(std::move(*page));
  }
  return out;
}

ImportResult<std::vector<app::ImportedVisit>> read_history(const ImportEnvironment& environment,
                                                           ImportSourceKind source, std::string_view profile,
                                                           std::int64_t now) {
  // The profile is checked for every source, Safari included, although Safari's reader does not
  // use the folder.
  const auto folder = profile_folder(environment, source, profile);
  if (!folder) return std::unexpected(folder.error());
  switch (family_of(source)) {
    case Family::Chromium: return read_chromium_history(*folder, now);
    case Family::Places: return read_places_history(*folder, now);
    case Family::None: break;
  }
  // Arc's profiles are Chromium profiles beside its sidebar.
  if (source == ImportSourceKind::Arc) return read_chromium_history(*folder, now);
  if (source == ImportSourceKind::Safari) return read_safari_history(environment, now);
  return std::unexpected(ImportError::Missing);
}

ImportResult<BookmarkReadout> read_bookmarks(const ImportEnvironment& environment, ImportSourceKind source,
                                             std::string_view profile) {
  const auto folder = profile_folder(environment, source, profile);
  if (!folder) return std::unexpected(folder.error());
  // Stands until a branch fills it in, so a source that no branch handles is reported as Missing.
  ImportResult<std::vector<app::ImportedBookmark>> tree = std::unexpected(ImportError::Missing);
  switch (family_of(source)) {
    case Family::Chromium: tree = read_chromium_bookmarks(*folder); break;
    case Family::Places: tree = read_places_bookmarks(*folder); break;
    case Family::None:
      if (source == ImportSourceKind::Arc) {
        auto sidebar = read_arc_sidebar(environment, profile);
        if (!sidebar) return std::unexpected(sidebar.error());
        tree = std::move(sidebar->spaces);
      }
      if (source == ImportSourceKind::Safari) tree = read_safari_bookmarks(environment);
      break;
  }
  // Leaves before the Zen step, so pinned tabs are not delivered without the bookmarks they
  // follow.
  if (!tree) return std::unexpected(tree.error());
  // A Zen profile's pinned tabs follow its bookmarks, one folder per workspace.
  if (source == ImportSourceKind::Zen && contained_file(*folder, kZenSessionFile)) {
    // A profile without a session file skips this step, but a file that is there and cannot be
    // read fails the whole kind.
    const auto session = read_zen_session_file(*folder);
    if (!session) return std::unexpected(session.error());
    std::ranges::move(zen_workspace_folders(*session), std::back_inserter(*tree));
  }
  return sanitize_bookmarks(std::move(*tree));
}

std::optional<fs::path> arc_data_root(const ImportEnvironment& environment) { return arc_root_of(environment); }

std::vector<SourceProfile> list_arc_profiles(const ImportEnvironment& environment) {
  return list_source_profiles(environment, ImportSourceKind::Arc);
}

// One sidebar file serves all profiles, so the id is checked against the listing first and then
// used by parse_arc_sidebar to pick the matching parts.
ImportResult<ArcSidebar> read_arc_sidebar(const ImportEnvironment& environment, std::string_view profile) {
  const auto root = arc_root_of(environment);
  if (!root || !profile_folder(environment, ImportSourceKind::Arc, profile)) {
    return std::unexpected(ImportError::Missing);
  }
  std::error_code error;
  // Tells a missing sidebar from one that may not be looked at, as read_mozlz4_file does for Zen.
  const auto status = fs::symlink_status(*root / kArcSidebarFile, error);
  if (status.type() == fs::file_type::not_found || error == std::errc::no_such_file_or_directory) {
    return std::unexpected(ImportError::Missing);
  }
  if (error) return std::unexpected(import_error_of(error));
  const auto file = contained_file(*root, kArcSidebarFile);
  if (!file) return std::unexpected(ImportError::Missing);
  const auto text = read_bounded_file(*file, kMaxBookmarkFileBytes);
  if (!text) return std::unexpected(text.error());
  return parse_arc_sidebar(*text, profile);
}

std::optional<fs::path> safari_folder(const ImportEnvironment& environment) { return safari_folder_of(environment); }

// Differs from read_visits in its units: Safari stores seconds with a fraction since its own
// epoch, so the bound is a double and nothing is scaled to microseconds.
ImportResult<std::vector<app::ImportedVisit>> read_safari_history(const ImportEnvironment& environment,
                                                                  std::int64_t now) {
  const auto folder = safari_folder_of(environment);
  if (!folder) return std::unexpected(ImportError::Missing);
  auto snapshot = snapshot_in(*folder, "History.db");
  if (!snapshot) return std::unexpected(snapshot.error());
  auto statement = snapshot->connection().prepare(kSafariHistorySql);
  if (!statement) return std::unexpected(ImportError::Unreadable);
  // Goes from Unix time to Safari's by subtracting the offset; unix_seconds_of_safari adds it back
  // for each row.
  const double since =
      static_cast<double>(saturating_sub(now, kHistoryWindowSeconds)) - static_cast<double>(kSafariEpochOffsetSeconds);
  auto cursor = store::RowCursor::bind(*statement, {since, kMaxImportedVisits});
  if (!cursor) return std::unexpected(ImportError::Unreadable);
  const auto visit = [](const store::Row& row) -> store::StoreResult<ImportedVisit> {
    auto url = row.read_text(0);
    if (!url) return std::unexpected(std::move(url.error()));
    // Unlike in read_visits, the title is read as a required text, so the query has to supply one.
    auto title = row.read_text(1);
    if (!title) return std::unexpected(std::move(title.error()));
    const auto at = row.read_real(2);
    if (!at) return std::unexpected(std::move(at.error()));
    return ImportedVisit{std::move(*url), std::move(*title), unix_seconds_of_safari(*at)};
  };
  return read_all_visits(*cursor, visit);
}

// Reads the property list, then sorts out its top level: the bar's items are lifted out of their
// folder and the other built-in lists get readable names.
ImportResult<std::vector<app::ImportedBookmark>> read_safari_bookmarks(const ImportEnvironment& environment) {
  const auto folder = safari_folder_of(environment);
  if (!folder) return std::unexpected(ImportError::Missing);
  const fs::path path = *folder / "Bookmarks.plist";
  std::error_code error;
  // Comes before contained_file so that a denied file shows as Permission; contained_file would
  // make it look absent.
  const auto size = fs::file_size(path, error);
  if (error) return std::unexpected(import_error_of(error));
  if (size > kMaxBookmarkFileBytes) return std::unexpected(ImportError::Unreadable);
  const auto file = contained_file(*folder, "Bookmarks.plist");
  if (!file) return std::unexpected(ImportError::Missing);
  const auto bytes = read_bounded_file(*file, kMaxBookmarkFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // Has to come before the parser, which recurses without a limit of its own.
  if (!plist_within(*bytes)) return std::unexpected(ImportError::Unreadable);
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  if (root == nullptr) return std::unexpected(ImportError::Unreadable);
  // Frees the tree on every way out. The bookmarks hold copies of their texts, so they do not
  // depend on it.
  const std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
  std::vector<ImportedBookmark> top;
  for (ImportedBookmark& node : read_safari_children(root, 0)) {
    if (node.url) {
      top.push_back(std::move(node));
      continue;
    }
    // Its items take the place the bar had among the top entries, so they come first only if the
    // bar did.
    if (node.title == "BookmarksBar") {
      std::ranges::move(node.children, std::back_inserter(top));
      continue;
    }
    if (node.children.empty()) continue;
    // These are the names stored in the file for the built-in lists. User folders keep their
    // titles.
    if (node.title == "BookmarksMenu") node.title = "Bookmarks Menu";
    if (node.title == "com.apple.ReadingList") node.title = "Reading List";
    top.push_back(std::move(node));
  }
  return top;
}

// The first query lists page, icon id and width without the image bytes; the second fetches one
// image by id. collect_favicons relies on this order of columns.
const FaviconQueries kPlacesFaviconQueries{
    "SELECT p.page_url, i.id, i.width FROM moz_pages_w_icons p\n"
    "             JOIN moz_icons_to_pages t ON t.page_id = p.id\n"
    "             JOIN moz_icons i ON i.id = t.icon_id\n"
    "             WHERE i.width <> 65535 AND length(i.data) > 0",
    "SELECT data FROM moz_icons WHERE id = ?1"};
// An icon has several bitmaps of different sizes, so the id listed here is the bitmap's and not
// the icon's.
const FaviconQueries kChromiumFaviconQueries{
    "SELECT m.page_url, b.id, b.width FROM icon_mapping m\n"
    "         JOIN favicon_bitmaps b ON b.icon_id = m.icon_id\n"
    "         WHERE length(b.image_data) > 0",
    "SELECT image_data FROM favicon_bitmaps WHERE id = ?1"};

// Pages of one https origin share a key, and so one icon. Pages with another scheme, and texts
// that are no address, have none and are left out of the icon import.
std::optional<std::string> site_key(std::string_view page_url) {
  const auto parsed = url::parse(page_url);
  if (!parsed || parsed->scheme() != "https") return std::nullopt;
  return parsed->origin();
}

// Goes through the list once to choose the best icon per site, then loads only the chosen images.
// The result follows the order of `wanted`; a site without a usable icon is simply absent.
ImportResult<std::vector<ImportedFavicon>> collect_favicons(const fs::path& database, const FaviconQueries& queries,
                                                            const std::vector<std::string>& wanted) {
  if (wanted.empty()) return std::vector<ImportedFavicon>{};
  auto snapshot = open_snapshot(database);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto list = snapshot->connection().prepare(queries.icon_list);
  if (!list) return std::unexpected(ImportError::Unreadable);
  const std::size_t considered = std::min(wanted.size(), kMaxWantedFaviconSites);
  // The views point into `wanted`, which stays unchanged during the call.
  const std::unordered_set<std::string_view> wanted_set(wanted.begin(), wanted.begin() + considered);
  struct Choice {
    std::int64_t icon = 0;
    std::int64_t score = 0;
  };
  // 32 pixels is the size shown; a larger icon scales down better than a smaller one scales up.
  const auto score_of = [](std::int64_t width) { return width >= 32 ? width - 32 : 1'032 - width; };
  std::unordered_map<std::string, Choice> chosen;
  for (;;) {
    // A step that fails ends the scan with the choices already made.
    const auto stepped = list->step();
    if (!stepped || !*stepped) break;
    const store::Row row = list->row();
    const auto page = row.read_text(0);
    const auto icon = row.read_i64(1);
    const auto width = row.read_i64(2);
    if (!page || !icon || !width) continue;
    auto key = site_key(*page);
    if (!key || !wanted_set.contains(*key)) continue;
    // Lower is better: a width of 32 scores 0, 64 scores 32 and 16 scores 1,016, so a 64-pixel
    // icon beats a 16-pixel one.
    const std::int64_t score = score_of(*width);
    const auto [at, added] = chosen.try_emplace(std::move(*key), Choice{*icon, score});
    // Strictly lower, so the first of equally good icons stays.
    if (!added && score < at->second.score) at->second = Choice{*icon, score};
  }
  list->reset();
  auto image = snapshot->connection().prepare(queries.image);
  if (!image) return std::unexpected(ImportError::Unreadable);
  std::vector<ImportedFavicon> out;
  for (std::size_t i = 0; i < considered; ++i) {
    const auto choice = chosen.find(wanted[i]);
    if (choice == chosen.end()) continue;
    const store::Param id[] = {choice->second.icon};
    const auto found = image->bind_and_step(id);
    if (found && *found) {
      auto bytes = image->row().read_optional_bytes(0);
      // An image that is empty or too large leaves its site without an icon; the other sites go
      // on.
      if (bytes && *bytes && !(*bytes)->empty() && (*bytes)->size() <= kMaxFaviconImageBytes) {
        out.push_back({wanted[i], std::move(**bytes)});
      }
    }
    // SQLite needs a reset before the next id can be bound. It runs for failed steps too, so one
    // bad image does not spoil the following ones.
    image->reset();
  }
  return out;
}

// An unknown profile is Missing even when no site is wanted. Arc takes the Chromium branch, since
// its family is not Places.
ImportResult<std::vector<ImportedFavicon>> read_favicons(const ImportEnvironment& environment, ImportSourceKind source,
                                                         std::string_view profile,
                                                         const std::vector<std::string>& wanted) {
  if (source == ImportSourceKind::Safari) return std::vector<ImportedFavicon>{};
  const auto folder = profile_folder(environment, source, profile);
  if (!folder) return std::unexpected(folder.error());
  const bool places = family_of(source) == Family::Places;
  if (wanted.empty()) return std::vector<ImportedFavicon>{};
  const auto database = contained_file(*folder, places ? "favicons.sqlite" : "Favicons");
  if (!database) return std::unexpected(ImportError::Missing);
  return collect_favicons(*database, places ? kPlacesFaviconQueries : kChromiumFaviconQueries, wanted);
}

// Keeps the order of first appearance in `first_seen_`, while `seen_` answers quickly whether a
// site is already there.
void SiteCollector::add_first_seen(std::string_view url) {
  auto key = site_key(url);
  if (!key || seen_.contains(*key)) return;
  seen_.insert(*key);
  first_seen_.push_back(std::move(*key));
}

// A folder contributes its contents at its own position, so the order is that of the tree read
// from top to bottom.
void SiteCollector::add_bookmarks(const std::vector<app::ImportedBookmark>& nodes) {
  for (const app::ImportedBookmark& node : nodes) {
    if (node.url) add_first_seen(*node.url);
    add_bookmarks(node.children);
  }
}

// Sites from kept pages and bookmarks are put in order of appearance, while visits are only
// counted; sites() places the counted ones after all others.
void SiteCollector::add(const app::BrowserImportRecord& record) {
  for (const app::KeptSite& site : record.kept_sites) add_first_seen(site.url);
  add_bookmarks(record.bookmarks);
  for (const app::ImportedVisit& visit : record.history) {
    auto key = site_key(visit.url);
    if (!key) continue;
    std::uint32_t& count = visits_[std::move(*key)];
    // Stops at the largest value instead of wrapping to zero, which would rank the busiest site
    // last.
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
}

// The sites most worth an icon, up to the limit: first those kept or bookmarked, then visited ones
// by number of visits.
std::vector<std::string> SiteCollector::sites() const {
  std::vector<std::string> out(first_seen_.begin(),
                               first_seen_.begin() + std::min(first_seen_.size(), kMaxWantedFaviconSites));
  if (out.size() == kMaxWantedFaviconSites) return out;
  std::vector<std::pair<std::string_view, std::uint32_t>> visited;
  for (const auto& [key, count] : visits_) {
    // Leaves out sites that the first group already covers, so none is listed twice.
    if (!seen_.contains(key)) visited.emplace_back(key, count);
  }
  // Most visits first; equal counts go by key, so the order does not depend on how the counts are
  // stored.
  std::ranges::sort(visited, [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (const auto& [key, count] : visited) {
    if (out.size() == kMaxWantedFaviconSites) break;
    out.emplace_back(key);
  }
  return out;
}

std::vector<app::ImportedSiteIcon> stored_site_icons(const std::vector<ImportedFavicon>& icons) {
  std::vector<app::ImportedSiteIcon> out;
  for (const ImportedFavicon& icon : icons) {
    auto pixels =
        image::normalize_favicon(std::string_view(reinterpret_cast<const char*>(icon.image.data()), icon.image.size()));
    // Images that cannot be decoded, or that do not give exactly the expected number of pixel
    // bytes, are dropped without a report.
    if (pixels && pixels->size() == image::kFaviconPixelBytes) out.push_back({icon.site, std::move(*pixels)});
  }
  return out;
}

// The profile's name is added only when the source has several, to tell their folders apart: a
// profile "Work" then ends the label with " (Work)".
std::string imported_folder_label(ImportSourceKind source, const std::vector<SourceProfile>& profiles,
                                  const SourceProfile& profile) {
  std::string label = "Imported from " + std::string(import_source_display_name(source));
  if (profiles.size() > 1) label += " (" + profile.name + ")";
  return label;
}

// Reads one kind of data into a record that has only the fields of that kind filled. The whole
// list of profiles is fetched because the folder label depends on how many there are.
ImportResult<ImportReadout> read_import_kind(const ImportEnvironment& environment, ImportSourceKind source,
                                             std::string_view profile, ImportKindView kind, std::int64_t now) {
  const auto profiles = list_source_profiles(environment, source);
  const auto found = std::ranges::find(profiles, profile, &SourceProfile::id);
  if (found == profiles.end()) return std::unexpected(ImportError::Missing);
  ImportReadout readout;
  readout.record.kind = kind;
  switch (kind) {
    case ImportKindView::Essentials: {
      auto read = read_essentials(environment, source, profile);
      if (!read) return std::unexpected(read.error());
      // The cast loses nothing, as both readers behind it stop at kMaxImportedEssentials.
      readout.total = static_cast<std::uint32_t>(read->size());
      readout.record.kept_sites = std::move(*read);
      break;
    }
    case ImportKindView::Bookmarks: {
      auto read = read_bookmarks(environment, source, profile);
      if (!read) return std::unexpected(read.error());
      // Counted after sanitation and before the tree is moved away, so the total covers what is
      // really handed on.
      readout.total = count_bookmarks(read->tree);
      readout.truncated = read->truncated;
      readout.record.bookmark_folder = imported_folder_label(source, profiles, *found);
      readout.record.bookmarks = std::move(read->tree);
      break;
    }
    case ImportKindView::History: {
      auto read = read_history(environment, source, profile, now);
      if (!read) return std::unexpected(read.error());
      readout.total = static_cast<std::uint32_t>(
          std::min<std::size_t>(read->size(), std::numeric_limits<std::uint32_t>::max()));
      readout.record.history = std::move(*read);
      break;
    }
  }
  return readout;
}

// Lists the sources that have at least one profile. Without a home folder the list is empty, not
// an error.
std::vector<DiscoveredImportSource> FolderImportDiscovery::discover() {
  const auto environment = environment_ ? environment_() : std::nullopt;
  if (!environment) return {};
  std::vector<DiscoveredImportSource> out;
  // The number is what the request later carries back: run() turns it into a source with the same
  // import_source_kind.
  for (std::uint8_t value = 0; value < kImportSources.size(); ++value) {
    const auto source = import_source_kind(value);
    if (!source) continue;
    const auto profiles = list_source_profiles(*environment, *source);
    if (profiles.empty()) continue;
    DiscoveredImportSource found{value, {}, false};
    for (const SourceProfile& profile : profiles) {
      found.profiles.push_back(
          {profile.id, profile.name, profile.has_essentials, profile.has_bookmarks, profile.has_history});
    }
    out.push_back(std::move(found));
  }
  return out;
}

// Takes the kinds in the order of the request. Each goes from Queued to Running and ends as Done,
// Partial, Failed or Skipped, and one that fails does not stop the next. Every report sends the
// whole view, so a receiver needs no earlier one.
void FolderBrowserImportTask::run(const BrowserImportRequest& request, const std::atomic<bool>& cancel) {
  using ipc::desktop::browser_import::ImportJobView;
  using ipc::desktop::browser_import::ImportKindProgressView;
  using ipc::desktop::browser_import::ImportProblemView;
  using ipc::desktop::browser_import::ImportStateView;
  const auto source = import_source_kind(request.source);
  ImportJobView view;
  // An unknown source is not refused here; it shows an empty id, and its kinds then fail with the
  // value of `unread`.
  view.source = source ? std::string(import_source_id(*source)) : std::string();
  view.profile = request.profile;
  // Positions match those of request.kinds, which the loop below uses to read and report by one
  // index.
  for (const ImportKindView kind : request.kinds) view.kinds.push_back({kind, ImportStateView::Queued, 0, {}, {}});
  const auto emit = [&] {
    if (progress_) progress_(view);
  };
  emit();
  // Looking the home folder up can fail too (memory): then no kind can be read, and each fails as unreadable.
  std::optional<ImportEnvironment> environment;
  ImportError unread = ImportError::Missing;
  try {
    if (environment_) environment = environment_();
  } catch (const std::exception&) {
    unread = ImportError::Unreadable;
  }
  SiteCollector sites;
  for (std::size_t i = 0; i < view.kinds.size(); ++i) {
    ImportKindProgressView& kind = view.kinds[i];
    // Asked before each kind. The remaining ones are marked Skipped together and reach the
    // receiver with the final report.
    if (cancel.load()) {
      for (std::size_t j = i; j < view.kinds.size(); ++j) view.kinds[j].state = ImportStateView::Skipped;
      view.cancelled = true;
      break;
    }
    kind.state = ImportStateView::Running;
    emit();
    // Keeps this value when the source or the home folder is unknown, so the kind fails without
    // anything being read.
    ImportResult<ImportReadout> readout = std::unexpected(unread);
    if (source && environment) {
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
      try {
        readout = read_(*environment, *source, request.profile, request.kinds[i], now);
      } catch (const std::exception&) {
        // A reader that could not finish (memory, a file system fault) fails its kind like an unreadable file.
        readout = std::unexpected(ImportError::Unreadable);
      }
    }
    if (!readout) {
      kind.state = ImportStateView::Failed;
      kind.problem = import_problem(readout.error());
      emit();
      continue;
    }
    kind.total = readout->total;
    // Asked again after the read, which can take long: a cancel during it drops what was read
    // before anything is stored.
    if (cancel.load()) {
      kind.state = ImportStateView::Skipped;
      view.cancelled = true;
      emit();
      continue;
    }
    // Has to come before apply, which gets the record moved into it.
    sites.add(readout->record);
    // A request without an apply function counts as refused and so ends as a storage problem.
    const app::ImportAnswer answer =
        request.apply ? request.apply(std::move(readout->record)) : app::ImportAnswer{0, app::kImportRefused};
    if (answer.status != app::kImportApplied && answer.status != app::kImportPartial) {
      kind.state = ImportStateView::Failed;
      kind.problem = ImportProblemView::Storage;
    } else {
      // The number that was added, which may be lower than `total`.
      kind.done = answer.added;
      // A cut by the node budget makes the kind Partial even if everything handed over was stored.
      const bool partial = answer.status == app::kImportPartial || readout->truncated;
      kind.state = partial ? ImportStateView::Partial : ImportStateView::Done;
    }
    emit();
  }
  // Comes after all kinds because the sites are gathered from all of them. Kinds that were read
  // but could not be stored still count, since their sites were added first.
  if (!view.cancelled && !cancel.load()) import_site_icons(request, environment, sites.sites());
  view.finished = true;
  // Sent in every case, cancelled or failed, so a receiver can wait for `finished`.
  emit();
}

// Sends the icons as a batch of their own, without kind, bookmarks or visits.
void FolderBrowserImportTask::import_site_icons(const BrowserImportRequest& request,
                                                const std::optional<ImportEnvironment>& environment,
                                                const std::vector<std::string>& sites) {
  if (sites.empty()) return;
  const auto source = import_source_kind(request.source);
  app::BrowserImportRecord batch;
  // Engaged even when no icon follows, so the batch is still recognisable as one of icons; apply
  // gets it with an empty list if the reading fails.
  batch.favicons.emplace();
  // Icons are a nicety of the import: whatever goes wrong here leaves the kinds' results as they are.
  try {
    if (source && environment) {
      const auto icons = read_favicons(*environment, *source, request.profile, sites);
      if (icons) *batch.favicons = stored_site_icons(*icons);
    }
  } catch (const std::exception&) {
    batch.favicons->clear();
  }
  // The answer is ignored, as the kinds have already reported their results.
  if (request.apply) static_cast<void>(request.apply(std::move(batch)));
}

ImportProgress import_progress_to_main(std::function<std::shared_ptr<MainThreadRunner>()> main_thread,
                                       std::function<std::shared_ptr<WebviewScriptRunner>()> scripts) {
  // Holds functions that look the runners up, not the runners themselves, so it can be built
  // before those exist.
  return [main_thread = std::move(main_thread), scripts = std::move(scripts)](
             const ipc::desktop::browser_import::ImportJobView& view) {
    ManagedStateProjectionHost host(scripts, main_thread);
    // The result is ignored: a report that cannot be shown does not hold up the import.
    static_cast<void>(project_import_progress(host, kMainLabel, "nomvel:import-progress", view));
  };
}

// Registers discovery and the import task in the application's state, both under their interface
// types so that other parts can look them up by those.
void install_folder_browser_import(platform::host::Application& app) {
  auto& state = app.state();
  // Runs on each use, not at installation, so the home folder is looked up again for each
  // discovery and import.
  const EnvironmentSource environment = [] { return ImportEnvironment::from_process(); };
  state.manage(std::shared_ptr<ImportDiscovery>(std::make_shared<FolderImportDiscovery>(environment)));
  // The lambdas hold a reference to the state in which the task itself is stored, so they must not
  // be called after that state is gone.
  ImportProgress progress = import_progress_to_main([&state] { return state.try_state<MainThreadRunner>(); },
                                                    [&state] { return state.try_state<WebviewScriptRunner>(); });
  state.manage(std::shared_ptr<BrowserImportTask>(
      std::make_shared<FolderBrowserImportTask>(environment, platform::real_clock(), std::move(progress))));
}

}  // namespace nomvel::desktop::import_reading
