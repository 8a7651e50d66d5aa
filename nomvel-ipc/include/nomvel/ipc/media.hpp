#pragma once
// The sidebar's media player and the admission of images, imported files and folders onto a Work canvas, as the
// front-end sees them (module "nomvel_ipc"). A refused admission is an outcome the front-end shows, never a failed
// command.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// The media of the tab that most recently started playing off screen.
struct MediaPlayerView {
  std::string tab_id;
  std::string title;   // the page's own name for what plays, else the tab's title
  std::string artist;  // the page's artist, else the site
  std::optional<IconRef> icon;
  std::optional<double> duration;  // seconds; none while unknown and for a live stream
  double position = 0.0;           // seconds as of this projection; the chrome advances it by `rate` while playing
  double rate = 1.0;
  bool playing = false;
  bool waiting = false;
  bool can_pip = false;
  bool in_pip = false;
  bool muted = false;
  bool can_mute = false;
  friend bool operator==(const MediaPlayerView&, const MediaPlayerView&) = default;
};
NOMVEL_JSON_TYPE(MediaPlayerView);
NOMVEL_JSON_HOLDS_REALS(MediaPlayerView);

// The typed event of the player, whose payload is the player or null when there is none; none when a time of the
// player is not a number, which has no JSON text (nothing is sent then).
inline constexpr std::string_view kMediaPlayerTyped = "media-player-changed";
std::optional<std::string> media_player_changed_payload(const std::optional<MediaPlayerView>& player);

// The outcome of admitting one public image for a subject on a Work canvas.
namespace media_admit {
struct Admitted {
  core::work::ids::WorkElementId element;  // the media element now on the canvas, related to the subject
  friend bool operator==(const Admitted&, const Admitted&) = default;
};
struct Refused {
  core::resources::ResourceError error = core::resources::ResourceError::Invalid;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using MediaAdmitV1 = std::variant<media_admit::Admitted, media_admit::Refused>;
NOMVEL_JSON_TYPE(MediaAdmitV1);
}  // namespace media_admit
using media_admit::MediaAdmitV1;

// The outcome of a native file import into the profile's media store.
namespace media_import {
struct Imported {
  core::resources::ResourceRecord record;
  friend bool operator==(const Imported&, const Imported&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Refused {
  core::resources::ResourceError error = core::resources::ResourceError::Invalid;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using MediaImportV1 = std::variant<media_import::Imported, media_import::Cancelled, media_import::Refused>;
NOMVEL_JSON_TYPE(MediaImportV1);
}  // namespace media_import
using media_import::MediaImportV1;

// The outcome of admitting one folder for a canvas; later runs read inside it under the same policy.
namespace work_folder_admit {
struct Admitted {
  std::string path;  // canonical
  std::string name;  // to display
  friend bool operator==(const Admitted&, const Admitted&) = default;
};
struct Refused {
  // True: an existing path that is not a folder. False: outside the home folder, protected, or missing.
  bool not_a_folder = false;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using WorkFolderAdmitV1 = std::variant<work_folder_admit::Admitted, work_folder_admit::Refused>;
NOMVEL_JSON_TYPE(WorkFolderAdmitV1);
}  // namespace work_folder_admit
using work_folder_admit::WorkFolderAdmitV1;

// What the folder picker shows: its title, and the folder it opens at (none: the platform's choice).
struct FolderPickRequest {
  std::string title;
  std::optional<std::filesystem::path> start;
  friend bool operator==(const FolderPickRequest&, const FolderPickRequest&) = default;
};

// The platform's folder picker: the chosen path (or a "file:" URL), or none when it was closed without a choice.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual std::optional<std::string> pick(const FolderPickRequest& request) = 0;
};

}  // namespace nomvel::ipc
