/*
 * Packs the chrome's commands into ShellMessage values and unpacks the work pane's fields again. A
 * message is a kind byte with numbers at fixed byte offsets and with strings or photos as
 * attachments, so a builder and its reader must agree on offsets and on which flag marks an
 * optional value. Doubles travel as their 64-bit pattern. The public builders rest on a few shared
 * helpers, which keep the layout of profiles, avatars and pane rectangles the same across message
 * kinds.
 */
#include "nomvel/app/shell/chrome_command_messages.hpp"

#include <bit>
#include <utility>

#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"

namespace nomvel::app {

namespace {

ShellMessage& set_float(ShellMessage& message, std::size_t at, double value) {
  // bit_cast keeps the exact bits, so float_of gets the same double back with no rounding; a
  // numeric conversion would lose the fraction. The value fills 8 bytes from `at`.
  return message.set_word(at, std::bit_cast<std::uint64_t>(value));
}

double float_of(const ShellMessage& message, std::size_t at) { return std::bit_cast<double>(message.word(at)); }

ShellMessage profile_message(std::uint8_t kind, core::ids::ProfileId profile) {
  ShellMessage message(kind);
  message.set_bytes(kCommandProfileAt, timer_key_of(profile.value()));
  return message;
}

void attach_avatar(ShellMessage& message, ProfileAvatar avatar, ProfilePhoto photo) {
  message.set_word(kAvatarAt, avatar.bits);
  // An empty photo is left out altogether, so a missing attachment means that no photo was given;
  // the avatar bits are written either way.
  if (photo) message.attach(kPhotoAt, std::move(photo));
}

// Four doubles, 8 bytes apart, in the order x, y, width, height. work_pane_rect reads them back in
// that order, so the two must change together.
ShellMessage& set_pane_rect(ShellMessage& message, const PaneRect& rect) {
  set_float(message, kWorkPaneRectAt, rect.x);
  set_float(message, kWorkPaneRectAt + 8, rect.y);
  set_float(message, kWorkPaneRectAt + 16, rect.width);
  return set_float(message, kWorkPaneRectAt + 24, rect.height);
}

// Two flags at bytes 8 and 9, as the sidebar's hidden and peek messages carry them.
ShellMessage two_flag_message(std::uint8_t kind, bool first, bool second) {
  ShellMessage message(kind);
  message.set_byte(8, first ? 1 : 0).set_byte(9, second ? 1 : 0);
  return message;
}

}  // namespace

ShellMessage profile_rename_message(std::string name) {
  return text_command_message(shell_kind::kProfileRename, std::move(name));
}

ShellMessage profiles_create_message(std::string name, ProfileAvatar avatar, ProfilePhoto photo, bool and_switch) {
  // and_switch travels as the message's flag, beside the name and apart from the avatar fields.
  ShellMessage message = text_command_message(shell_kind::kProfilesCreate, std::move(name), and_switch);
  attach_avatar(message, avatar, std::move(photo));
  return message;
}

ShellMessage profiles_rename_message(core::ids::ProfileId profile, std::string name) {
  ShellMessage message = profile_message(shell_kind::kProfilesRename, profile);
  message.attach(kCommandTextAt, std::move(name));
  return message;
}

ShellMessage profiles_set_avatar_message(core::ids::ProfileId profile, ProfileAvatar avatar, ProfilePhoto photo) {
  ShellMessage message = profile_message(shell_kind::kProfilesSetAvatar, profile);
  attach_avatar(message, avatar, std::move(photo));
  return message;
}

ShellMessage profile_command_message(std::uint8_t kind, core::ids::ProfileId profile) {
  return profile_message(kind, profile);
}

ShellMessage essential_site_message(std::uint8_t kind, std::string site) {
  return text_command_message(kind, std::move(site));
}

ShellMessage sidebar_width_message(bool animate, double width) {
  ShellMessage message(shell_kind::kSidebarWidth);
  message.set_byte(kCommandFlagAt, animate ? 1 : 0);
  set_float(message, 8, width);
  return message;
}

ShellMessage sidebar_hidden_message(bool hidden, bool page_only) {
  return two_flag_message(shell_kind::kSidebarHidden, hidden, page_only);
}

ShellMessage sidebar_peek_message(bool peek, bool slide) { return two_flag_message(chrome_kind::kSidebarPeek, peek, slide); }

// Byte 8 tells whether there is a width, so a width of 0 differs from none. A width of 240 sets
// byte 8 to 1 and puts 240.0 at 16, clear of the flag.
ShellMessage sidebar_resize_guide_message(std::optional<double> width) {
  ShellMessage message(shell_kind::kResizeGuide);
  message.set_byte(8, width ? 1 : 0);
  if (width) set_float(message, 16, *width);
  return message;
}

ShellMessage caption_band_message(double band) {
  ShellMessage message(shell_kind::kCaptionBand);
  set_float(message, 8, band);
  return message;
}

ShellMessage chrome_modal_message(bool open) {
  ShellMessage message(shell_kind::kChromeModal);
  message.set_byte(8, open ? 1 : 0);
  return message;
}

ShellMessage divider_point_message(std::uint8_t kind, double x, double y) {
  ShellMessage message(kind);
  set_float(message, 8, x);
  set_float(message, 16, y);
  return message;
}

// The flag is set when a point is given, which tells a release at (0, 0) from one without a point.
// The coordinates sit at 8 and 16, as in other divider messages.
ShellMessage divider_release_message(std::optional<DividerPoint> point) {
  if (!point) return ShellMessage(shell_kind::kDividerRelease);
  ShellMessage message = divider_point_message(shell_kind::kDividerRelease, point->x, point->y);
  message.set_byte(kCommandFlagAt, 1);
  return message;
}

// Shares its kind with show_work_pane_tab_message; the `true` passed here marks the form that
// carries a URL, and work_pane_url tests that flag.
ShellMessage show_work_pane_url_message(std::string url, const PaneRect& rect) {
  ShellMessage message = text_command_message(chrome_kind::kShowWorkPane, std::move(url), true);
  // set_pane_rect returns a reference, so without std::move this return would ask for a copy of
  // the message rather than a move.
  return std::move(set_pane_rect(message, rect));
}

ShellMessage show_work_pane_tab_message(core::ids::ItemId tab, const PaneRect& rect) {
  ShellMessage message = item_command_message(chrome_kind::kShowWorkPane, tab);
  return std::move(set_pane_rect(message, rect));
}

// Carries the generation with the rectangle, so the receiver can tell which showing of the pane
// the placement was meant for.
ShellMessage place_work_pane_message(std::uint32_t generation, const PaneRect& rect) {
  ShellMessage message(chrome_kind::kPlaceWorkPane);
  message.set_u32(kWorkPaneGenerationAt, generation);
  return std::move(set_pane_rect(message, rect));
}

PaneRect work_pane_rect(const ShellMessage& message) {
  return {float_of(message, kWorkPaneRectAt), float_of(message, kWorkPaneRectAt + 8),
          float_of(message, kWorkPaneRectAt + 16), float_of(message, kWorkPaneRectAt + 24)};
}

// nullptr means the message names a tab instead of a URL. Otherwise the pointer refers to the
// string attached to the message; the caller does not own it.
const std::string* work_pane_url(const ShellMessage& message) {
  if (message.byte(kCommandFlagAt) == 0) return nullptr;
  return message.attached<std::string>(kCommandTextAt);
}

}  // namespace nomvel::app
