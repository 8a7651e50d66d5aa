/*
 * Describes the media player view and the results of admitting media, importing media and
 * admitting a work folder as JSON, and writes the payload sent when the player changes. The three
 * results are tagged unions whose `kind` key tells success from refusal, with the data of that
 * case beside it. The payload function uses the player description through the JSON writer and
 * keeps "no player" apart from "could not be written".
 */
#include "nomvel/ipc/media.hpp"

#include "module_paths.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

NOMVEL_JSON_TYPE(MediaPlayerView) {
  using T = MediaPlayerView;
  // Icon and duration are the two fields that may be null. The position is a value at one moment,
  // so a reader has to advance it itself by the rule given in its description.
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

// There are three outcomes: no player gives the JSON text null, a written player gives its object,
// and a failed write gives no value. A caller must test the optional before sending, since an
// empty result is not the same as the text null.
std::optional<std::string> media_player_changed_payload(const std::optional<MediaPlayerView>& player) {
  if (!player) return "null";
  auto text = json::write_checked(*player);
  if (!text) return std::nullopt;
  // The text is a named local, so without the move the string would be copied into the returned
  // optional.
  return std::move(*text);
}

namespace media_admit {
NOMVEL_JSON_TYPE(MediaAdmitV1) {
  namespace m = media_admit;
  // Several result namespaces have alternatives called Admitted or Refused. The short alias keeps
  // it visible which one is meant.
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
  // Cancelled is an answer of its own without fields, so a reader need not treat a cancelled
  // import as a refusal with an error.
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
  // Here a refusal carries `not_a_folder` in place of the `error` field that the two media results
  // use.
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

}  // namespace nomvel::ipc
