/*
 * Builds the ShellMessage values for settings, site permission and content blocker requests. A
 * kind byte says what each message is, and its payload sits in attachments, words or bytes at
 * fixed positions. Most builders put one record at the shared record position through a template,
 * and the blocker ones then attach an action as well. No shell state is touched here, so a change
 * of kind or position has to be matched wherever the message is read.
 */
#include "nomvel/app/shell/preference_messages.hpp"

#include <utility>

#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/ipc/tab.hpp"

namespace nomvel::app {

namespace {

// T is deduced from the argument, so the record is attached as exactly the type passed in: an
// optional stays an optional and a shared_ptr stays a shared_ptr.
template <class T>
ShellMessage preference_record_message(std::uint8_t kind, T record) {
  ShellMessage message(kind);
  message.attach(kPreferenceRecordAt, std::move(record));
  return message;
}

}  // namespace

ShellMessage focus_control_message(ipc::time::FocusControl control) {
  return preference_record_message(preference_kind::kFocusControl, std::move(control));
}

ShellMessage page_permission_answer_message(PagePermissionAnswer answer) {
  return preference_record_message(preference_kind::kPagePermissionAnswer, std::move(answer));
}

ShellMessage store_button_message(StoreButtonReport report) {
  return preference_record_message(preference_kind::kStoreButton, std::move(report));
}

ShellMessage blocker_site_change_message(ipc::BlockerSiteContext context, ipc::BlockerSiteAction action) {
  // The context is held by reference, so the shell can keep it beyond the message without a copy.
  ShellMessage message = preference_record_message(preference_kind::kBlockerSiteChange,
                                        std::make_shared<const ipc::BlockerSiteContext>(std::move(context)));
  message.attach(kBlockerSiteActionAt, std::move(action));
  return message;
}

// Uses the same two positions as the site change message, but the action there is a
// BlockerPickerAction, so a reader has to go by the kind before taking it out.
ShellMessage blocker_picker_message(ipc::BlockerSiteContext context, ipc::BlockerPickerAction action) {
  ShellMessage message = preference_record_message(preference_kind::kBlockerPicker,
                                                   std::make_shared<const ipc::BlockerSiteContext>(std::move(context)));
  message.attach(kBlockerSiteActionAt, std::move(action));
  return message;
}

// An empty origin is still attached as an empty optional, so the record position is filled either
// way.
ShellMessage site_permissions_message(std::optional<std::string> origin) {
  return preference_record_message(preference_kind::kSitePermissions, std::move(origin));
}

ShellMessage site_permission_message(SitePermissionChange change) {
  return preference_record_message(preference_kind::kSitePermissionDecision, std::move(change));
}

ShellMessage blocker_retry_message(std::uint64_t failed_generation) {
  ShellMessage message(kBlockerRetryKind);
  message.set_word(kBlockerRetryTicketAt, failed_generation);
  return message;
}

ShellMessage favicon_probe_message(core::ids::ProfileId profile, std::vector<std::string> origins) {
  ShellMessage message(shell_kind::kFaviconProbe);
  message.set_bytes(kCommandProfileAt, timer_key_of(profile.value()));
  // This position holds the icon surface here but 0 or 1 in the screenshots message, so its
  // meaning depends on the kind.
  message.set_byte(kCommandFlagAt, static_cast<std::uint8_t>(ipc::IconSurface::Chrome));
  message.attach(kUrlListAt, std::move(origins));
  return message;
}

ShellMessage setting_change_message(std::string key, std::string value) {
  ShellMessage message = text_command_message(kApplyShellSettingKind, std::move(key));
  message.attach(kSettingValueAt, std::move(value));
  return message;
}

ShellMessage work_screenshots_message(work_page::WorkScreenshotsTicket ticket) {
  ShellMessage message(kWorkScreenshotsKind);
  // The flag is read from the ticket before the next statement moves the ticket away.
  message.set_byte(kCommandFlagAt, ticket.change().value ? 1 : 0);
  message.attach(kScreenshotsTicketAt, std::move(ticket));
  return message;
}

}  // namespace nomvel::app
