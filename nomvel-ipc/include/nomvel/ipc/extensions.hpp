#pragma once
// The toolbar buttons of browser extensions as the chrome draws them (module "nomvel_ipc"): the actions of the
// focused profile's active tab, the shortcut that presses one, the notice of a failed press, an extension's request
// for more access and a click on the store's install button. A failed gesture reaches the chrome only as a closed
// reason, never as native text, extension content, an address or a runtime identity.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/extensions/actions.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// The identity of one live extension runtime. It authorizes nothing: the chrome echoes it only inside a gesture,
// and the shell joins it again to the focused profile, the active tab and the current generations.
struct ExtensionActionRuntimeView {
  std::string install_id;  // 26-character identifier
  std::string generation;  // 16 lower-case hexadecimal digits, never zero
  friend bool operator==(const ExtensionActionRuntimeView&, const ExtensionActionRuntimeView&) = default;
};
NOMVEL_JSON_TYPE(ExtensionActionRuntimeView);

// One effective toolbar action for the focused profile's active tab. Built only by `extension_action_view`.
struct ExtensionActionView {
  ExtensionActionRuntimeView runtime;
  std::string revision;  // 16 lower-case hexadecimal digits, never zero; a gesture echoes it
  std::string label;
  std::string badge;  // empty without a badge
  // Raw 32 × 32 RGBA pixels as canonical base64: the chrome decodes no image format an extension controls.
  std::optional<std::string> icon_rgba_base64;
  bool enabled = false;
  bool presents_popup = false;
  bool unread_badge = false;
  friend bool operator==(const ExtensionActionView&, const ExtensionActionView&) = default;
};
NOMVEL_JSON_TYPE(ExtensionActionView);

// The exact replacement set of actions for one profile and tab: an empty list removes every action shown before.
struct ExtensionActionsView {
  std::string projection_revision;
  std::string profile_id;
  std::optional<std::string> tab_id;  // none when no tab is active
  std::vector<ExtensionActionView> actions;
  friend bool operator==(const ExtensionActionsView&, const ExtensionActionsView&) = default;
};
NOMVEL_JSON_TYPE(ExtensionActionsView);

// Asks the chrome to press the button already projected for the focused tab; the chrome adds only its geometry.
struct ExtensionActionShortcutView {
  std::string projection_revision;
  std::string profile_id;
  std::string tab_id;
  ExtensionActionRuntimeView runtime;
  std::string action_revision;
  friend bool operator==(const ExtensionActionShortcutView&, const ExtensionActionShortcutView&) = default;
};
NOMVEL_JSON_TYPE(ExtensionActionShortcutView);

// Why a trusted toolbar gesture could not complete: the engine's own reasons, declared beside its action states.
using core::extensions::ExtensionActionFailure;

}  // namespace nomvel::ipc

namespace nomvel::core::extensions {
// Declared in the enumeration's namespace, where a lookup by argument finds it.
NOMVEL_JSON_TYPE(ExtensionActionFailure);
}  // namespace nomvel::core::extensions

namespace nomvel::ipc {

// A transient failure notice, bound to the context of the gesture so that a late one never shows after a switch.
struct ExtensionActionFailedView {
  std::string projection_revision;
  std::string profile_id;
  std::string tab_id;
  ExtensionActionFailure reason = ExtensionActionFailure::InvalidRequest;
  friend bool operator==(const ExtensionActionFailedView&, const ExtensionActionFailedView&) = default;
};
NOMVEL_JSON_TYPE(ExtensionActionFailedView);

// An extension's run-time request for access, awaiting the person's answer.
struct WebExtensionAccessRequestView {
  std::string profile_id;
  std::string request;  // names the pending request
  std::string extension_id;
  std::vector<std::string> warnings;
  std::vector<std::string> permissions;
  std::vector<std::string> patterns;  // host match patterns
  friend bool operator==(const WebExtensionAccessRequestView&, const WebExtensionAccessRequestView&) = default;
};
NOMVEL_JSON_TYPE(WebExtensionAccessRequestView);

// The install button shown on a store listing was clicked in the focused window's active tab.
struct WebExtensionStoreClickView {
  std::string tab_id;
  std::string extension_id;
  friend bool operator==(const WebExtensionStoreClickView&, const WebExtensionStoreClickView&) = default;
};
NOMVEL_JSON_TYPE(WebExtensionStoreClickView);

inline constexpr std::string_view kExtensionActionsTyped = "extension-actions-changed";
inline constexpr std::string_view kExtensionActionShortcutTyped = "extension-action-shortcut";
inline constexpr std::string_view kExtensionActionFailedTyped = "extension-action-failed";
inline constexpr std::string_view kWebExtensionAccessRequestedTyped = "web-extension-access-requested";
inline constexpr std::string_view kWebExtensionStoreClickedTyped = "web-extension-store-clicked";

// ---- Building an action -------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxExtensionActionLabelBytes = 256;
inline constexpr std::size_t kMaxExtensionActionBadgeBytes = 64;

// An action's state as the extension host reports it, before it is bounded and projected.
struct ExtensionActionState {
  std::string install_id;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  std::string label;
  std::string badge;
  std::optional<std::string> icon_rgba_base64;
  bool enabled = false;
  bool presents_popup = false;
  bool unread_badge = false;
};

enum class ExtensionActionRefusal : std::uint8_t {
  InvalidInstallId,
  ZeroGeneration,
  ZeroRevision,
  LabelTooLong,    // over 256 bytes
  BadgeTooLong,    // over 64 bytes
  NotText,         // a label or badge that is not UTF-8 or holds a control character (U+0000-U+001F, U+007F-U+009F)
  IconNotRaster,   // not canonical base64 of exactly 32 × 32 RGBA pixels
};

// The projected action, or why the state is never projected.
std::expected<ExtensionActionView, ExtensionActionRefusal> extension_action_view(const ExtensionActionState& state);

// ---- Echoed identities of a gesture -------------------------------------------------------------------------------

// A runtime generation or an action revision as echoed by the chrome: exactly 16 lower-case hexadecimal digits that
// are not all zero.
std::optional<std::uint64_t> parse_runtime_generation(std::string_view text);
std::optional<std::uint64_t> parse_action_revision(std::string_view text);

// The identities that `extension_action_invoke` and `extension_action_menu` take as separate arguments, parsed.
struct ExtensionActionGesture {
  core::ids::ProfileId profile;
  core::Ulid install{};
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
};
enum class ExtensionGestureRefusal : std::uint8_t { InvalidProfile, InvalidInstall, InvalidGeneration, InvalidRevision };

// The gesture's identities, or the first that does not parse: the gesture is then refused before any native work.
std::expected<ExtensionActionGesture, ExtensionGestureRefusal> parse_extension_action_gesture(
    std::string_view profile_id, std::string_view install_id, std::string_view runtime_generation,
    std::string_view action_revision);

// ---- Answering an access request ----------------------------------------------------------------------------------

// Why an answer to an access request was not taken. The command's failure text is the refusal's fixed text.
enum class AccessAnswerRefusal : std::uint8_t { NotPending, Mismatch };
std::string_view access_answer_refusal_text(AccessAnswerRefusal refusal);

// What an answer grants or denies: always the stored request, never what the chrome echoed.
struct AccessAnswer {
  WebExtensionAccessRequestView request;  // the stored pending request
  bool allowed = false;
};

// The answer to the pending request named by the echoed `request`, refused when none is pending under that name or
// when any echoed member differs from the stored one, byte for byte: the chrome cannot widen, narrow or redirect a
// grant that persists across launches.
std::expected<AccessAnswer, AccessAnswerRefusal> access_answer_rule(
    std::span<const WebExtensionAccessRequestView> pending, const WebExtensionAccessRequestView& echoed, bool allowed);

}  // namespace nomvel::ipc
