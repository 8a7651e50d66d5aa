#pragma once
// What the front-end's settings, permission and content-blocker commands hand the shell: the kinds, where each
// payload sits, and the records they carry. The commands check every field before they build a message, so the shell
// reads these as given.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/work/screenshots_switch.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/time.hpp"

namespace nomvel::app {

namespace preference_kind {
inline constexpr std::uint8_t kFocusControl = 35;           // owns the ipc FocusControl at 8
inline constexpr std::uint8_t kPagePermissionAnswer = 102;  // owns a PagePermissionAnswer at 8
inline constexpr std::uint8_t kStoreButton = 110;           // owns a StoreButtonReport at 8
inline constexpr std::uint8_t kBlockerEnabled = 129;        // the flag: enabled
inline constexpr std::uint8_t kBlockerPicker = 130;         // owns the shared context at 8, the picker action at 16
inline constexpr std::uint8_t kBlockerSiteChange = 131;     // owns the shared context at 8, the action at 16
inline constexpr std::uint8_t kBlockerRefreshSources = 133;
inline constexpr std::uint8_t kSitePermissions = 134;        // owns the optional origin text at 8
inline constexpr std::uint8_t kSitePermissionDecision = 135;  // owns a SitePermissionChange at 8
}  // namespace preference_kind

inline constexpr std::size_t kPreferenceRecordAt = 8;
inline constexpr std::size_t kBlockerSiteActionAt = 16;
// Kind 126 owns its ticket at 8 and carries the wanted value as the flag.
inline constexpr std::size_t kScreenshotsTicketAt = 8;

// The person's answer to the prompt the shell projected for this exact profile, tab and request.
struct PagePermissionAnswer {
  core::ids::ProfileId profile;
  core::ids::ItemId item;
  std::uint64_t request = 0;  // never zero
  ipc::desktop::PagePermissionPromptDecisionInput decision = ipc::desktop::PagePermissionPromptDecisionInput::Dismiss;
  friend bool operator==(const PagePermissionAnswer&, const PagePermissionAnswer&) = default;
};

// The install button of an extension store page, as the page's chrome shows it.
struct StoreButtonReport {
  core::Ulid tab;
  std::string extension_id;  // 32 letters "a" to "p"
  std::string label;         // 1 to 200 characters
  ipc::desktop::webext::WebExtensionStoreButtonState state = ipc::desktop::webext::WebExtensionStoreButtonState::Add;
  friend bool operator==(const StoreButtonReport&, const StoreButtonReport&) = default;
};

// A saved site decision to change; no decision forgets it, so the site is asked again.
struct SitePermissionChange {
  std::string origin;  // a canonical site origin
  ipc::SitePermissionKindView kind = ipc::SitePermissionKindView::Camera;
  std::optional<ipc::SitePermissionDecisionView> decision;
  std::optional<std::string> scheme;  // present exactly for app links
  friend bool operator==(const SitePermissionChange&, const SitePermissionChange&) = default;
};

ShellMessage focus_control_message(ipc::time::FocusControl control);
ShellMessage page_permission_answer_message(PagePermissionAnswer answer);
ShellMessage store_button_message(StoreButtonReport report);
ShellMessage blocker_site_change_message(ipc::BlockerSiteContext context, ipc::BlockerSiteAction action);
ShellMessage site_permission_message(SitePermissionChange change);
// The two questions whose payload is a record: they still need their reply sender (`request_shell_optional`).
ShellMessage blocker_picker_message(ipc::BlockerSiteContext context, ipc::BlockerPickerAction action);
ShellMessage site_permissions_message(std::optional<std::string> origin);
// Kind 132: the generation that failed.
ShellMessage blocker_retry_message(std::uint64_t failed_generation);
// Kind 146 from the chrome's own surface: the profile, the origins owned at 8.
ShellMessage favicon_probe_message(core::ids::ProfileId profile, std::vector<std::string> origins);
// Kind 124: the key owned at 8, the value at 24.
ShellMessage setting_change_message(std::string key, std::string value);
ShellMessage work_screenshots_message(work_page::WorkScreenshotsTicket ticket);

}  // namespace nomvel::app
