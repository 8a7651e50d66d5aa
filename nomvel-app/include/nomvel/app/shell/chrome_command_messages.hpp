#pragma once
// What the front-end's profile, sidebar, divider, essentials and Work pane commands hand the shell: the messages in
// the places the shell's dispatcher reads them, and the kinds it does not name yet. The commands check every field
// before they build a message, so the shell reads these as given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/profile_avatar.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::app {

namespace chrome_kind {
inline constexpr std::uint8_t kSidebarPeek = 85;    // byte 8 peek, byte 9 slide
inline constexpr std::uint8_t kShowWorkPane = 91;   // byte 1 a URL target; the URL owned at 8 or the tab; the rect
inline constexpr std::uint8_t kPlaceWorkPane = 92;  // the generation at 4-7, the rect
inline constexpr std::uint8_t kHideWorkPane = 93;
inline constexpr std::uint8_t kPanelReady = 118;
inline constexpr std::uint8_t kProfilesDelete = 127;  // the profile
}  // namespace chrome_kind

// Kinds 91 and 92: the rectangle's x, y, width and height as 64-bit floats at 32, 40, 48 and 56.
inline constexpr std::size_t kWorkPaneRectAt = 32;
inline constexpr std::size_t kWorkPaneGenerationAt = 4;

using PaneRect = core::SplitRect;  // in the window's device-independent pixels

// ---- Profiles (the profile where a tab command names its item, the name as the text) ----------------------------

ShellMessage profile_rename_message(std::string name);
ShellMessage profiles_create_message(std::string name, ProfileAvatar avatar, ProfilePhoto photo, bool and_switch);
ShellMessage profiles_rename_message(core::ids::ProfileId profile, std::string name);
ShellMessage profiles_set_avatar_message(core::ids::ProfileId profile, ProfileAvatar avatar, ProfilePhoto photo);
// Kinds 57 and 127: the profile alone.
ShellMessage profile_command_message(std::uint8_t kind, core::ids::ProfileId profile);

// ---- Essentials, sidebar, divider --------------------------------------------------------------------------------

// Kinds 53 and 54: the site as the text.
ShellMessage essential_site_message(std::uint8_t kind, std::string site);
ShellMessage sidebar_width_message(bool animate, double width);
ShellMessage sidebar_hidden_message(bool hidden, bool page_only);
ShellMessage sidebar_peek_message(bool peek, bool slide);
// None hides the guide.
ShellMessage sidebar_resize_guide_message(std::optional<double> width);
ShellMessage chrome_modal_message(bool open);
// Kind 86: the band the window's caption reserves, in CSS px (0 when none).
ShellMessage caption_band_message(double band);
// Kinds 97 and 98.
ShellMessage divider_point_message(std::uint8_t kind, double x, double y);
// Kind 99: the flag tells whether the release has a final point.
struct DividerPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const DividerPoint&, const DividerPoint&) = default;
};
ShellMessage divider_release_message(std::optional<DividerPoint> point);

// ---- Work pane ---------------------------------------------------------------------------------------------------

// Kind 91 for a URL (passed as sent) or for a tab.
ShellMessage show_work_pane_url_message(std::string url, const PaneRect& rect);
ShellMessage show_work_pane_tab_message(core::ids::ItemId tab, const PaneRect& rect);
ShellMessage place_work_pane_message(std::uint32_t generation, const PaneRect& rect);
PaneRect work_pane_rect(const ShellMessage& message);
// The target of kind 91: the URL when the flag says so; else none (the tab is the command's item).
const std::string* work_pane_url(const ShellMessage& message);

}  // namespace nomvel::app
