/*
 * Prepares an unpacked extension folder for use on Windows and works out beforehand what would be
 * lost there or wouldn't fit. prepare_windows_copy_for_access turns the access choice into an
 * optional site list and hands on to prepare_windows_copy, which edits the given folder in place.
 * That runs from manifest checks through the added host files and the worker script to the
 * manifest, and writes a marker holding windows_compat_key last. A failure on the way returns its
 * message and leaves what was already written, so the marker stands only in a finished folder. The
 * limitation list and the path length check change nothing on disk.
 */
#include "nomvel/webext/windows_compat.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "file_text.hpp"
#include "json_impl.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/webext/manifest.hpp"
#include "nomvel/webext/package_archive.hpp"
#include "nomvel/webext/permissions.hpp"

namespace nomvel::webext {

namespace {

// A value present and not null at the end of the path through nested objects.
bool member_path_holds(const Json& manifest, std::initializer_list<std::string_view> path) {
  // Goes down one object per name, so {"chrome_url_overrides", "newtab"} needs both levels. A
  // missing name ends the walk at once, and a null at the end counts as not set.
  const Json* value = &manifest;
  for (const std::string_view name : path) {
    value = member(*value, name);
    if (value == nullptr) return false;
  }
  return !value->is_null();
}

// Lengths are compared in UTF-16 units, not bytes: "é" is two bytes but one unit, and a character
// past U+FFFF is four bytes and two units.
std::size_t utf16_units(std::string_view text) {
  // Names that are not UTF-8 count a unit per byte: a package with one is refused on its own elsewhere.
  return core::utf8::count_utf16_units(text).value_or(text.size());
}

// A file of the prepared copy's own, created where nothing stood, never through a link.
std::expected<void, std::string> create_text_file(const std::string& path, std::string_view text) {
  // With create_new an existing file is an error, so nothing the package brought under the same
  // name is overwritten.
  auto file = platform::real_file_system().open(path, platform::OpenMode::create_new);
  if (!file) return std::unexpected(file.error().message);
  if (auto written = file->write_all(text); !written) return std::unexpected(written.error().message);
  return {};
}

// Depth-first walk giving the length of the longest file path, measured from `root`. `relative` is
// empty only for the root itself, which keeps a leading slash out of the measured paths. `entries`
// is shared by the whole recursion, so the limit holds for the tree and not for each folder.
std::expected<std::size_t, platform::FsError> longest_below(const std::string& root, const std::string& relative,
                                                            std::size_t& entries) {
  platform::FileSystem& fs = platform::real_file_system();
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  auto names = fs.list_directory(folder, static_cast<std::size_t>(kPackageLimits.max_entries + 1));
  if (!names) return std::unexpected(names.error());
  std::size_t longest = 0;
  for (const std::string& name : *names) {
    // Counted before it is compared: entry number max_entries still passes and the next one is
    // refused. Folders count as entries too.
    if (++entries > kPackageLimits.max_entries) {
      return std::unexpected(platform::FsError::make(platform::FsErrorKind::other, "too many package files"));
    }
    const std::string path = relative.empty() ? name : relative + "/" + name;
    // Links aren't followed, so a link to a folder is measured as a plain name, and a link back up
    // the tree can't make the recursion endless.
    auto status = fs.status_no_follow(root + "/" + path);
    if (!status) return std::unexpected(status.error());
    if (status->type == platform::FileType::directory) {
      auto below = longest_below(root, path, entries);
      if (!below) return below;
      longest = std::max(longest, *below);
    } else {
      // Only entries that aren't folders are measured, an empty folder adding nothing. "a/bé.js"
      // gives 7 units, its slash included.
      longest = std::max(longest, utf16_units(path));
    }
  }
  return longest;
}

}  // namespace

// Rows are tested in the order they are listed and the lines come out in that order. Permissions
// are looked up in `api`, manifest keys in the manifest; the side panel row takes either sign and
// still yields one line.
std::vector<std::string> windows_limitations(const JsonValue& manifest, std::span<const std::string> api) {
  const Json& object = json_of(manifest);
  const auto has = [&](std::string_view permission) { return std::ranges::find(api, permission) != api.end(); };
  const std::array<std::pair<bool, std::string_view>, 6> rows = {{
      {has("sidePanel") || member_path_holds(object, {"side_panel"}), "Can't show its side panel"},
      {member_path_holds(object, {"devtools_page"}), "Developer tools panels aren't available"},
      {member_path_holds(object, {"chrome_url_overrides", "newtab"}), "Can't replace the new tab page"},
      {member_path_holds(object, {"chrome_url_overrides", "history"}), "Can't replace the history page"},
      {member_path_holds(object, {"chrome_url_overrides", "bookmarks"}), "Can't replace the bookmarks page"},
      {has("nativeMessaging"), "Can't talk to apps on your computer (native messaging)"},
  }};
  std::vector<std::string> lines;
  for (const auto& [holds, line] : rows) {
    if (holds) lines.emplace_back(line);
  }
  return lines;
}

std::expected<std::size_t, platform::FsError> longest_relative_path(const std::string& folder) {
  // Each measurement starts its own count, so earlier calls don't use up the limit.
  std::size_t entries = 0;
  return longest_below(folder, "", entries);
}

std::expected<void, std::string> check_windows_path_length(std::string_view target, std::size_t longest_relative) {
  // The 1 is the separator between the target folder and the relative path: a target of 200 units
  // and a longest path of 58 make 259. A sum equal to the limit still passes.
  const std::size_t full = utf16_units(target) + 1 + longest_relative;
  if (full <= kWindowsPathMaxUnits) return {};
  return std::unexpected("This extension can't load on Windows: one of its files would sit at a path " +
                         std::to_string(full) + " characters long, past the " + std::to_string(kWindowsPathMaxUnits) +
                         " that Windows extensions can use. Its files are nested too deeply for where this profile "
                         "keeps its data.");
}

// The key changes with the scripts and with the site list, so copies prepared from different ones
// can be told apart. It is "windows-" and the first 32 hex digits of the digest, 40 characters in
// all.
std::string windows_compat_key(const std::optional<std::vector<std::string>>& sites,
                               const WindowsHostScripts& scripts) {
  std::string covered(kWindowsCompatDomainTag);
  covered += scripts.action_reporter;
  covered += scripts.relay;
  covered += scripts.host_page;
  // No list gives "null" and an empty list gives "[]", so unrestricted access and access to no
  // site have different keys. The order of the sites matters as well.
  covered += sites ? Json(*sites).dump() : "null";
  return "windows-" + core::work::sha256_hex(covered).substr(0, 32);
}

std::expected<void, std::string> prepare_windows_copy(const std::string& folder,
                                                      const std::optional<std::vector<std::string>>& sites,
                                                      const WindowsHostScripts& scripts) {
  auto loaded = read_manifest(folder);
  if (!loaded) return std::unexpected(loaded.error().message());
  const Json* version = member(json_of(loaded->manifest), "manifest_version");
  // 3.0 is a number that is not the integer 3.
  if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() != 3) {
    return std::unexpected(std::string(kManifestV3OnlyText));
  }
  // The locale messages are the folder's own: only the manifest is rewritten.
  JsonValue copy = loaded->manifest;
  // The restriction changes the manifest in memory before the first write, so a refusal here
  // leaves the folder as it was. An empty list is still a restriction; only nullopt skips this
  // step.
  if (sites) {
    if (auto restricted = restrict_site_access(copy, *sites); !restricted) return restricted;
  }
  platform::FileSystem& fs = platform::real_file_system();
  const std::string host = folder + "/" + std::string(kWindowsHostFolder);
  if (auto made = fs.create_directory(host); !made) return std::unexpected(made.error().message);
  // The line break keeps a line comment at the end of the relay from swallowing the start of the
  // reporter. The text needs a name of its own because the pairs below hold only views of it.
  const std::string observer = std::string(scripts.relay) + "\n" + std::string(scripts.action_reporter);
  for (const auto& [name, text] : {std::pair<std::string_view, std::string_view>{"observer.js", observer},
                                   {"host.js", scripts.host_page},
                                   {"host.html", kWindowsHostPage}}) {
    // Running again over a finished folder gets no further than these files, which must not exist
    // yet, so a worker script can't be given its prelude twice.
    if (auto written = create_text_file(host + "/" + std::string(name), text); !written) return written;
  }
  const Background background = manifest_background(copy);
  if (const auto* worker = std::get_if<background::ServiceWorker>(&background)) {
    // The manifest's path may carry a query or fragment that is no part of the file name:
    // "sw.js?v=2" opens "sw.js".
    const std::string path = folder + "/" + worker->path.substr(0, worker->path.find_first_of("?#"));
    auto script = read_text_file(path);
    if (!script) return std::unexpected(std::move(script).error());
    const std::string loaded_first = insert_worker_prelude(*script, worker->module, kWindowsObserverPath);
    if (auto written = overwrite_text_file(path, loaded_first); !written) return written;
  }
  if (auto written = overwrite_text_file(folder + "/" + std::string(kManifestFile), copy.write_indented()); !written) {
    return written;
  }
  // Must stay the last write: a marker written earlier could stand in a folder whose worker or
  // manifest was never finished.
  return create_text_file(folder + "/" + std::string(kWindowsPreparedMarker), windows_compat_key(sites, scripts));
}

std::expected<void, std::string> prepare_windows_copy_for_access(const std::string& folder, const Access& access,
                                                                 const WindowsHostScripts& scripts) {
  // Refused before the folder is touched. Whatever is neither click nor sites reaches the last
  // call and is prepared without a restriction, so a new kind of access needs its own branch here.
  if (std::holds_alternative<AccessClick>(access)) return std::unexpected(std::string(kClickAccessUnavailableText));
  if (const auto* chosen = std::get_if<AccessSites>(&access))
    return prepare_windows_copy(folder, chosen->sites, scripts);
  return prepare_windows_copy(folder, std::nullopt, scripts);
}

}  // namespace nomvel::webext
