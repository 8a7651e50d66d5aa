#pragma once
// The desktop's own command answers (module "nomvel_desktop_lib" and its sub-modules) that no other record set holds:
// how a data export ended, the browsers an import can read, and the outcome of picking a profile picture.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/ipc/event_records.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::desktop {

namespace data_export {
enum class ExportOutcomeView : std::uint8_t { Saved, Cancelled, Private, Failed };
NOMVEL_JSON_TYPE(ExportOutcomeView);
}  // namespace data_export

namespace browser_import {
struct ImportProfileView {
  std::string id;
  std::string name;
  friend bool operator==(const ImportProfileView&, const ImportProfileView&) = default;
};
NOMVEL_JSON_TYPE(ImportProfileView);

// One browser that can be imported from.
struct ImportSourceView {
  std::string id;  // given back to import_start
  std::string browser;
  std::string name;
  std::vector<ImportProfileView> profiles;
  std::vector<ImportKindView> kinds;
  bool needs_permission = false;  // reading it first needs a system permission (import_open_permission)
  friend bool operator==(const ImportSourceView&, const ImportSourceView&) = default;
};
NOMVEL_JSON_TYPE(ImportSourceView);
}  // namespace browser_import

namespace profiles {
namespace avatar_pick {
// A picture was chosen: the token names it as the "photo" of a later ProfileAvatarInputV1.
struct Picked {
  std::string token;
  friend bool operator==(const Picked&, const Picked&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Unsupported {
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct Unavailable {
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
using ProfileAvatarPickV1 = std::variant<Picked, Cancelled, Unsupported, Unavailable>;
NOMVEL_JSON_TYPE(ProfileAvatarPickV1);
}  // namespace avatar_pick
using avatar_pick::ProfileAvatarPickV1;
}  // namespace profiles

}  // namespace nomvel::ipc::desktop
