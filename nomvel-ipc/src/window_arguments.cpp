/*
 * Describes to the JSON library the objects passed around desktop windows, tying each JSON key to
 * a struct member through a member pointer. Each description is a function-local static: built
 * once, on the first request for its type, even if several threads ask together, and then handed
 * out by reference for the rest of the run. Renaming a member therefore leaves the JSON as it was,
 * while editing a key string changes what the other side must send or expect.
 */
#include "nomvel/ipc/window_arguments.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"
#include "rect_record.hpp"

namespace nomvel::ipc {

NOMVEL_JSON_TYPE(SwipeRegion) {
  // The keys come from the rect_record template, so a change there reaches this type too; only the
  // module and the published name are chosen here.
  static const auto& decl = detail::rect_record<SwipeRegion>(modules::kDesktopSwipe, "SwipeRegion");
  return decl;
}

NOMVEL_JSON_TYPE(TabMenuContext) {
  using T = TabMenuContext;
  // With nothing capturing, the capture key is written as null. The library learns of members only
  // through this chain, so a new member stays out of the JSON until it gets a line here.
  static const auto& decl =
      json::record<T>(modules::kDesktop, "TabMenuContext")
          .field("page", &T::page, json::required, " A web page is loaded, so it can be copied, duplicated or bookmarked.")
          .field("can_split", &T::can_split, json::required)
          .field("essential", &T::essential, json::required)
          .field("others", &T::others, json::required, " Other open tabs exist to close.")
          .field("below", &T::below, json::required, " Open tabs follow this one.")
          .field("muted", &T::muted, json::required, " The person muted this tab.")
          .field("capture", &T::capture, json::null_when_none, " The document whose camera or microphone is in use.")
          .field("media_only", &T::media_only, json::required,
                 " Only what acts on the page's camera, microphone and sound, for the\n in-use indicator.")
          .field("can_sleep", &T::can_sleep, json::required,
                 " A hidden page that is awake and neither playing nor capturing, so\n putting it to sleep is worth"
                 " offering. The shell decides again.")
          .ignore_unknown_keys()
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(ProfileAvatarInputV1) {
  using T = ProfileAvatarInputV1;
  // The style and photo keys are described independently: nothing in this record ties a photo
  // style to a non-null photo, so code reading them has to consider the pair.
  static const auto& decl = json::record<T>(modules::kDesktopProfiles, "ProfileAvatarInputV1")
                                .field("style", &T::style, json::required)
                                .field("color", &T::color, json::required)
                                .field("symbol", &T::symbol, json::required)
                                .field("photo", &T::photo, json::null_when_none,
                                       " The token `profile_avatar_pick` returned, for a photo style.")
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SpaceLookInputV1) {
  using T = SpaceLookInputV1;
  static const auto& decl = json::record<T>(modules::kDesktopSpaces, "SpaceLookInputV1")
                                .field("icon", &T::icon, json::null_when_none)
                                .field("color", &T::color, json::required)
                                .field("theme", &T::theme, json::null_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Keys are spelled by hand because no rename rule is set: blocker_lists is bound to
// "blockerLists". All five switches are required, so an absent choice is an error and is never
// taken as a yes or a no.
NOMVEL_JSON_TYPE(NetworkConsentChoices) {
  using T = NetworkConsentChoices;
  // The one record of the contract whose keys are camelCase; the snake_case spellings are refused.
  static const auto& decl = json::record<T>(modules::kDesktopNetworkConsent, "NetworkConsentChoices",
                                            " What the person chose in onboarding, one switch per kind of request.")
                                .field("updates", &T::updates, json::required)
                                .field("blockerLists", &T::blocker_lists, json::required)
                                .field("extensionUpdates", &T::extension_updates, json::required)
                                .field("siteIcons", &T::site_icons, json::required)
                                .field("searchSuggestions", &T::search_suggestions, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::ipc
