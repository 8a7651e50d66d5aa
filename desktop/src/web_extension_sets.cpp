// The profiles' extension sets as the catalogs hold them, for the shell's start-up load.

#include <algorithm>
#include <system_error>
#include <utility>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::desktop {

namespace web_extension_sets {

// The prepared folder of the entry, ready to start from: a directory (no link), which carries its host page from its
// preparation; none otherwise.
std::optional<std::string> prepared_folder(const std::filesystem::path& root, const ExtensionCatalogEntry& entry) {
  // An id that gives no extension folder ends in none as well, so the callers need no check of
  // their own before they ask.
  const auto extension_folder = webext::extension_package_folder(root, entry.id);
  // The package name is checked before it is joined to the path; a name with a slash in it, or
  // "..", would otherwise lead to another place than a direct child of the extension's folder.
  if (!extension_folder || !plain_package_folder_name(entry.package)) return std::nullopt;
  const std::string folder = (*extension_folder / entry.package).lexically_normal().string();
  platform::FileSystem& fs = platform::real_file_system();
  const auto status = fs.status_no_follow(folder);
  if (!status || status->type != platform::FileType::directory) return std::nullopt;
  return folder;
}

}  // namespace web_extension_sets

// Accepts one plain path component: "a.b" passes, while "", ".", "..", "a/b" and a name with a NUL
// byte are refused. The NUL matters because a C path ends there, so the system would open a
// shorter name than the one checked.
bool plain_package_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<core::ids::ProfileId> WebExtensions::catalog_profiles() const {
  return webext::list_extension_profiles(root_, platform::real_file_system());
}

// Builds one set per catalogued profile, even when it stays empty. An enabled entry with readable
// ids lands in exactly one list: extensions when its folder is ready, extras when it is not.
std::vector<app::ProfileExtensionSet> WebExtensions::profile_extension_sets() const {
  namespace wes = web_extension_sets;
  std::vector<app::ProfileExtensionSet> sets;
  for (const core::ids::ProfileId& profile : catalog_profiles()) {
    app::ProfileExtensionSet set;
    set.profile = profile;
    for (const ExtensionCatalogEntry& entry : load_catalog(profile)) {
      if (!entry.enabled) continue;
      const auto install = core::parse_canonical_ulid(entry.install);
      // An entry whose install or extension id does not parse is left out of both lists.
      if (!install || !core::parse_extension_id(entry.id)) continue;
      app::ExtensionRuntimeRecord record{*install, entry.version, entry.compat, 0, entry.id, {}};
      if (auto folder = wes::prepared_folder(root_, entry)) {
        record.package_path = std::move(*folder);
        set.extensions.push_back(std::move(record));
      } else {
        // The start-up load still lists this extension, with the reason it does not run.
        app::ExtensionStartState failed{app::ExtensionStartKind::NotRunning, {}, std::string(kPackageNotPreparedText)};
        set.extras.push_back(app::ExtensionListEntry{std::move(record), std::move(failed)});
      }
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

}  // namespace nomvel::desktop
