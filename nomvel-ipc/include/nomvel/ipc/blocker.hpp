#pragma once
// The content blocker's records as the chrome shows them (module "nomvel_ipc").

#include <string>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// One element-hiding rule that the person saved for the current site; the blocker's site actions name it by `id`
// to switch it on or off or to remove it.
struct PersonalHideView {
  std::string id;
  std::string label;
  bool enabled = false;
  friend bool operator==(const PersonalHideView&, const PersonalHideView&) = default;
};
NOMVEL_JSON_TYPE(PersonalHideView);

}  // namespace nomvel::ipc
