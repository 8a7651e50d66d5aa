#pragma once
// Records the window chrome passes back to its commands: the swipe region of the sidebar, the tab menu's context, a
// profile's avatar, a space's look and the network choices of onboarding. They describe what the front-end shows or
// asks for; the commands check every action again before acting on one.

#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// The sidebar column, in chrome points from the chrome's top-left corner, where the swipe gesture is watched.
struct SwipeRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const SwipeRegion&, const SwipeRegion&) = default;
};
NOMVEL_JSON_TYPE(SwipeRegion);
NOMVEL_JSON_HOLDS_REALS(SwipeRegion);

// What the tab menu can offer for the tab it opens on, as the sidebar sees it: availability only.
struct TabMenuContext {
  bool page = false;
  bool can_split = false;
  bool essential = false;
  bool others = false;
  bool below = false;
  bool muted = false;
  std::optional<std::string> capture;  // the document whose camera or microphone is in use
  bool media_only = false;
  bool can_sleep = false;
  friend bool operator==(const TabMenuContext&, const TabMenuContext&) = default;
};
NOMVEL_JSON_TYPE(TabMenuContext);

// How a profile is to be drawn.
struct ProfileAvatarInputV1 {
  ProfileAvatarStyleView style = ProfileAvatarStyleView::Initials;
  std::uint8_t color = 0;
  std::uint8_t symbol = 0;
  std::optional<std::string> photo;  // the token a photo pick returned
  friend bool operator==(const ProfileAvatarInputV1&, const ProfileAvatarInputV1&) = default;
};
NOMVEL_JSON_TYPE(ProfileAvatarInputV1);

// How a space looks.
struct SpaceLookInputV1 {
  std::optional<SpaceIconView> icon;
  std::uint8_t color = 0;
  std::optional<SpaceThemeView> theme;
  friend bool operator==(const SpaceLookInputV1&, const SpaceLookInputV1&) = default;
};
NOMVEL_JSON_TYPE(SpaceLookInputV1);

// What the person chose in onboarding, one switch per kind of network request.
struct NetworkConsentChoices {
  bool updates = false;
  bool blocker_lists = false;
  bool extension_updates = false;
  bool site_icons = false;
  bool search_suggestions = false;
  friend bool operator==(const NetworkConsentChoices&, const NetworkConsentChoices&) = default;
};
NOMVEL_JSON_TYPE(NetworkConsentChoices);

}  // namespace nomvel::ipc
