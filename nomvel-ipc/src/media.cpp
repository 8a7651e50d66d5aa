#include "nomvel/ipc/media.hpp"

#include <cstdlib>
#include <system_error>

#include "module_paths.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

NOMVEL_JSON_TYPE(MediaPlayerView) {
  using T = MediaPlayerView;
  static const auto& decl =
      json::record<T>(modules::kLib, "MediaPlayerView",
                      " The sidebar's player: the media of the tab that most recently started playing off\n screen.")
          .field("tab_id", &T::tab_id, json::required)
          .field("title", &T::title, json::required)
          .field("artist", &T::artist, json::required)
          .field("icon", &T::icon, json::null_when_none)
          .field("duration", &T::duration, json::null_when_none,
                 " Seconds; null while unknown and for a live stream.")
          .field("position", &T::position, json::required,
                 " Seconds as of this projection; advanced by `rate` while `playing` and not\n `waiting`.")
          .field("rate", &T::rate, json::required)
          .field("playing", &T::playing, json::required)
          .field("waiting", &T::waiting, json::required)
          .field("can_pip", &T::can_pip, json::required)
          .field("in_pip", &T::in_pip, json::required)
          .field("muted", &T::muted, json::required)
          .field("can_mute", &T::can_mute, json::required)
          .build();
  return decl;
}

std::optional<std::string> media_player_changed_payload(const std::optional<MediaPlayerView>& player) {
  if (!player) return "null";
  auto text = json::write_checked(*player);
  if (!text) return std::nullopt;
  return std::move(*text);
}

namespace media_admit {
NOMVEL_JSON_TYPE(MediaAdmitV1) {
  namespace m = media_admit;
  static const auto& decl =
      json::tagged_union<MediaAdmitV1>(modules::kLib, "MediaAdmitV1", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<m::Admitted>("Admitted", {},
                                json::fields<m::Admitted>().field("element", &m::Admitted::element, json::required))
          .variant<m::Refused>("Refused", {},
                               json::fields<m::Refused>().field("error", &m::Refused::error, json::required))
          .build();
  return decl;
}
}  // namespace media_admit

namespace media_import {
NOMVEL_JSON_TYPE(MediaImportV1) {
  namespace m = media_import;
  static const auto& decl =
      json::tagged_union<MediaImportV1>(modules::kLib, "MediaImportV1", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<m::Imported>("Imported", {},
                                json::fields<m::Imported>().field("record", &m::Imported::record, json::required))
          .unit<m::Cancelled>("Cancelled")
          .variant<m::Refused>("Refused", {},
                               json::fields<m::Refused>().field("error", &m::Refused::error, json::required))
          .build();
  return decl;
}
}  // namespace media_import

namespace work_folder_admit {
NOMVEL_JSON_TYPE(WorkFolderAdmitV1) {
  namespace w = work_folder_admit;
  static const auto& decl =
      json::tagged_union<WorkFolderAdmitV1>(modules::kLib, "WorkFolderAdmitV1", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<w::Admitted>("Admitted", {},
                                json::fields<w::Admitted>()
                                    .field("path", &w::Admitted::path, json::required)
                                    .field("name", &w::Admitted::name, json::required))
          .variant<w::Refused>("Refused", {},
                               json::fields<w::Refused>().field("not_a_folder", &w::Refused::not_a_folder,
                                                                json::required))
          .build();
  return decl;
}
}  // namespace work_folder_admit

// ---- Folder admission ---------------------------------------------------------------------------------------------

namespace {

// Whether `inner` is `outer` or lies below it; both canonical.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The path with every link followed; a protected folder that does not exist yet keeps its lexical form, so that it
// stays protected once it is made.
std::filesystem::path resolved_or_lexical(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

}  // namespace

std::vector<std::filesystem::path> protected_folders(const std::filesystem::path& home,
                                                     const std::filesystem::path& storage_root) {
  std::vector<std::filesystem::path> guarded{home / ".ssh",   home / ".gnupg",          home / ".local" / "share",
                                             home / ".config", home / ".cache",          home / ".local" / "state",
                                             storage_root};
  // The application-data folders where the person moved them too; a relative setting is ignored, as XDG asks.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const char* moved = std::getenv(name);
    if (moved != nullptr && moved[0] == '/') guarded.emplace_back(moved);
  }
  return guarded;
}

WorkFolderAdmitV1 admit_folder(std::string_view path, const std::filesystem::path& home,
                               std::span<const std::filesystem::path> protected_paths) {
  const work_folder_admit::Refused refused{false};
  const std::filesystem::path given(path);
  if (path.empty() || !given.is_absolute()) return refused;
  // Links are followed first, so that a link inside home that leads out of it, or into a protected folder, is
  // judged by where it leads.
  std::error_code error;
  const auto canonical = std::filesystem::canonical(given, error);
  if (error) return refused;
  const auto home_canonical = std::filesystem::canonical(home, error);
  if (error || canonical == home_canonical || !is_within(canonical, home_canonical)) return refused;
  for (const auto& guarded : protected_paths) {
    const auto resolved = resolved_or_lexical(guarded);
    if (is_within(canonical, resolved) || is_within(resolved, canonical)) return refused;
  }
  if (!std::filesystem::is_directory(canonical, error)) return work_folder_admit::Refused{true};
  return work_folder_admit::Admitted{canonical.string(), canonical.filename().string()};
}

std::optional<WorkFolderAdmitV1> work_pick_folder(FolderPicker& picker, const FolderPickRequest& request,
                                                  const std::filesystem::path& home,
                                                  std::span<const std::filesystem::path> protected_paths) {
  const auto chosen = picker.pick(request);
  if (!chosen) return std::nullopt;
  return admit_folder(*chosen, home, protected_paths);
}

}  // namespace nomvel::ipc
