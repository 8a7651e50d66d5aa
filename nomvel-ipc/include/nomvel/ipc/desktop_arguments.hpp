#pragma once
// The desktop's own command arguments (module "nomvel_desktop_lib" and its sub-modules): the password vault's calls,
// and the plain choices of voice input, haptic feedback, the page-permission prompt, the launcher's double tap, data
// export and the store button of extensions. They only carry what the front-end asked; the commands check every
// value again before acting on it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/ipc/sign_in.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::desktop {

namespace passwords {
// The vault calls. A field that names a saved login or a tab is plain text here: what it names is the command's
// business. The passwords are secrets, wiped when the call is released.
namespace password_call {
struct Status {};
struct Create {
  SecretText master_password;
};
struct Unlock {
  SecretText master_password;
};
struct Lock {};
// Without `entry_id` a new login is saved; without `password` an edit keeps the login's own.
struct Save {
  std::optional<std::string> entry_id;
  std::string origin;
  std::string username;
  std::optional<SecretText> password;
  std::string note;
};
struct Delete {
  std::string entry_id;
};
struct Reveal {
  std::string entry_id;
};
struct ImportCsv {};
struct Matches {
  std::string item_id;
};
// `token` is the one the "matches" answer gave for that page.
struct Fill {
  std::string entry_id;
  std::string item_id;
  std::string token;
};
// What the tab's waiting save offer would do to the vault.
struct Offer {
  std::string item_id;
  std::uint32_t offer = 0;
};
// Saves the tab's waiting offer into the unlocked vault.
struct SaveOffer {
  std::string item_id;
  std::uint32_t offer = 0;
};
using PasswordCall =
    std::variant<Status, Create, Unlock, Lock, Save, Delete, Reveal, ImportCsv, Matches, Fill, Offer, SaveOffer>;
NOMVEL_JSON_TYPE(PasswordCall);
}  // namespace password_call
using password_call::PasswordCall;

// Reads the `call` argument under the front-end's rules, keeping the passwords and every temporary text of the
// reading (the key-ordered copy, the unescaped texts) in wiping memory: the process's own, or the caller's.
std::expected<PasswordCall, std::string> read_password_call(std::string_view text);
std::expected<PasswordCall, std::string> read_password_call(std::string_view text, WipingMemory& memory);

namespace password_call {
// The command argument's reader, found for the call's type wherever an argument is read.
inline std::expected<PasswordCall, std::string> read_argument_text(json::Tag<PasswordCall>, std::string_view text) {
  return read_password_call(text);
}
}  // namespace password_call
}  // namespace passwords

namespace voice {
// A system settings page for voice input: the microphone, speech recognition, or where dictation is switched on.
enum class VoicePrivacyV1 : std::uint8_t { Microphone, Recognition, Dictation };
NOMVEL_JSON_TYPE(VoicePrivacyV1);
}  // namespace voice

namespace haptics {
enum class HapticKind : std::uint8_t { Align, Level };
NOMVEL_JSON_TYPE(HapticKind);
}  // namespace haptics

// The person's answer to a page's permission prompt.
enum class PagePermissionPromptDecisionInput : std::uint8_t { AllowOnce, AlwaysAllow, DenyOnce, AlwaysDeny, Dismiss };
NOMVEL_JSON_TYPE(PagePermissionPromptDecisionInput);

namespace launcher_trigger {
// The modifier key whose double tap opens the launcher, or none.
enum class DoubleTap : std::uint8_t { Off, Command, Option };
NOMVEL_JSON_TYPE(DoubleTap);
}  // namespace launcher_trigger

namespace data_export {
enum class ExportKindView : std::uint8_t { Bookmarks, History };
NOMVEL_JSON_TYPE(ExportKindView);
}  // namespace data_export

namespace webext {
// The state the store listing's button shows.
enum class WebExtensionStoreButtonState : std::uint8_t { Add, Adding, Remove };
NOMVEL_JSON_TYPE(WebExtensionStoreButtonState);
}  // namespace webext

}  // namespace nomvel::ipc::desktop
