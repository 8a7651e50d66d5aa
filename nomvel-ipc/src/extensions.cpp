/*
 * Declares the JSON shapes for extension toolbar actions and access requests, and holds the checks
 * around them. Outbound, an action's state is validated and turned into a view whose generation
 * and revision are hex text. Inbound, a gesture echoes those texts together with a profile and an
 * install id, and they are parsed back into typed values. An access answer is settled by comparing
 * the echoed request with the pending ones. The checks keep no state and report refusals as
 * values; parsing a gesture proves its form only, not that the runtime still exists.
 */
#include "nomvel/ipc/extensions.hpp"

#include "module_paths.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

// extension_action_view fills these two fields, and parse_extension_action_gesture takes the same
// two back as text, so the text form has to stay the same on both sides.
NOMVEL_JSON_TYPE(ExtensionActionRuntimeView) {
  using T = ExtensionActionRuntimeView;
  static const auto& decl =
      json::record<T>(modules::kLib, "ExtensionActionRuntimeView",
                      " Identity of one live extension runtime. It authorizes nothing: the chrome echoes it\n only "
                      "inside a gesture, and the shell joins it again before any native work.")
          .field("install_id", &T::install_id, json::required)
          .field("generation", &T::generation, json::required,
                 " Process-local, nonzero generation: 16 lower-case hexadecimal digits.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(ExtensionActionView) {
  using T = ExtensionActionView;
  static const auto& decl =
      json::record<T>(modules::kLib, "ExtensionActionView",
                      " One effective toolbar action for the focused profile's active logical tab.")
          .field("runtime", &T::runtime, json::required)
          .field("revision", &T::revision, json::required, " 16 lower-case hexadecimal digits, never zero.")
          .field("label", &T::label, json::required)
          .field("badge", &T::badge, json::required)
          .field("icon_rgba_base64", &T::icon_rgba_base64, json::null_when_none,
                 " Canonical base64 of exactly 32 by 32 RGBA pixels, or null.")
          .field("enabled", &T::enabled, json::required)
          .field("presents_popup", &T::presents_popup, json::required)
          .field("unread_badge", &T::unread_badge, json::required)
          .build();
  return decl;
}

// tab_id may be null here, while the shortcut and failure views below require one. An empty
// actions list is a meaningful message, so it must be sent and not skipped.
NOMVEL_JSON_TYPE(ExtensionActionsView) {
  using T = ExtensionActionsView;
  static const auto& decl =
      json::record<T>(modules::kLib, "ExtensionActionsView",
                      " The exact replacement set of actions for one profile and tab; an empty list removes\n every "
                      "action shown before.")
          .field("projection_revision", &T::projection_revision, json::required)
          .field("profile_id", &T::profile_id, json::required)
          .field("tab_id", &T::tab_id, json::null_when_none)
          .field("actions", &T::actions, json::required)
          .build();
  return decl;
}

// Carries the projection revision as well as the action revision, so a receiver can tell which set
// of actions and which state of the action the shortcut was aimed at.
NOMVEL_JSON_TYPE(ExtensionActionShortcutView) {
  using T = ExtensionActionShortcutView;
  static const auto& decl = json::record<T>(modules::kLib, "ExtensionActionShortcutView")
                                .field("projection_revision", &T::projection_revision, json::required)
                                .field("profile_id", &T::profile_id, json::required)
                                .field("tab_id", &T::tab_id, json::required)
                                .field("runtime", &T::runtime, json::required)
                                .field("action_revision", &T::action_revision, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ExtensionActionFailedView) {
  using T = ExtensionActionFailedView;
  static const auto& decl = json::record<T>(modules::kLib, "ExtensionActionFailedView")
                                .field("projection_revision", &T::projection_revision, json::required)
                                .field("profile_id", &T::profile_id, json::required)
                                .field("tab_id", &T::tab_id, json::required)
                                .field("reason", &T::reason, json::required)
                                .build();
  return decl;
}

// This view also comes back as the echoed request in access_answer_rule. Unknown keys are ignored,
// so only the fields declared here can take part in that comparison.
NOMVEL_JSON_TYPE(WebExtensionAccessRequestView) {
  using T = WebExtensionAccessRequestView;
  static const auto& decl = json::record<T>(modules::kLib, "WebExtensionAccessRequestView")
                                .field("profile_id", &T::profile_id, json::required)
                                .field("request", &T::request, json::required)
                                .field("extension_id", &T::extension_id, json::required)
                                .field("warnings", &T::warnings, json::required)
                                .field("permissions", &T::permissions, json::required)
                                .field("patterns", &T::patterns, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WebExtensionStoreClickView) {
  using T = WebExtensionStoreClickView;
  static const auto& decl = json::record<T>(modules::kLib, "WebExtensionStoreClickView")
                                .field("tab_id", &T::tab_id, json::required)
                                .field("extension_id", &T::extension_id, json::required)
                                .build();
  return decl;
}

// ---- Building an action -------------------------------------------------------------------------------------------

namespace {

// True if the text is valid UTF-8 without control characters. Empty text passes because the loop
// never runs, so an action may have an empty badge.
bool is_toolbar_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // next moves pos past the character it decodes, which is why the loop header has no increment.
    // The test for a failed decode has to come before *c is read.
    const auto c = core::utf8::next(text, pos);
    if (!c || core::utf8::is_control(*c)) return false;
  }
  return true;
}

// Zero is what an unset counter holds, so an echo of it names nothing live.
std::optional<std::uint64_t> nonzero_hex64(std::string_view text) {
  const auto value = fixed_hex64_value(text);
  // "0000000000000001" gives 1, while "0000000000000000" has the right form and is still refused.
  if (!value || *value == 0) return std::nullopt;
  return value;
}

}  // namespace

// Checks run in a fixed order and the first failure is the one reported, so a state with
// generation 0 and an overlong label gives ZeroGeneration. Nothing is trimmed or repaired: a label
// over the limit is refused, not cut.
std::expected<ExtensionActionView, ExtensionActionRefusal> extension_action_view(const ExtensionActionState& state) {
  using R = ExtensionActionRefusal;
  if (!core::parse_canonical_ulid(state.install_id)) return std::unexpected(R::InvalidInstallId);
  // Zero must not go out, because parse_runtime_generation refuses it and a gesture echoing it
  // could never be accepted. The same holds for the revision below.
  if (state.generation == 0) return std::unexpected(R::ZeroGeneration);
  if (state.revision == 0) return std::unexpected(R::ZeroRevision);
  // The limits count bytes, not characters, so "é" uses two. Checking size first also bounds the
  // text that is_toolbar_text has to walk.
  if (state.label.size() > kMaxExtensionActionLabelBytes) return std::unexpected(R::LabelTooLong);
  if (state.badge.size() > kMaxExtensionActionBadgeBytes) return std::unexpected(R::BadgeTooLong);
  if (!is_toolbar_text(state.label) || !is_toolbar_text(state.badge)) return std::unexpected(R::NotText);
  // A missing icon is allowed. One that is present has to decode as icon pixels, but the result is
  // only tested and the view carries the original base64 text.
  if (state.icon_rgba_base64 && !core::decode_icon_pixels_base64(*state.icon_rgba_base64)) {
    return std::unexpected(R::IconNotRaster);
  }
  // The values are positional, so they must follow the declaration order of the struct's members.
  // enabled, presents_popup and unread_badge stand side by side, and swapping two flags would not
  // be caught by the compiler if their types match.
  return ExtensionActionView{
      {state.install_id, operation_id_text(state.generation)},
      operation_id_text(state.revision),
      state.label,
      state.badge,
      state.icon_rgba_base64,
      state.enabled,
      state.presents_popup,
      state.unread_badge,
  };
}

// ---- Echoed identities of a gesture -------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_runtime_generation(std::string_view text) { return nonzero_hex64(text); }

// Same rule as for the generation, under a separate name so that each gesture field has its own
// parser.
std::optional<std::uint64_t> parse_action_revision(std::string_view text) { return nonzero_hex64(text); }

// Parses the four echoed texts in order and stops at the first bad one, so the refusal names a
// single field. On success all four are present, and both numbers are nonzero.
std::expected<ExtensionActionGesture, ExtensionGestureRefusal> parse_extension_action_gesture(
    std::string_view profile_id, std::string_view install_id, std::string_view runtime_generation,
    std::string_view action_revision) {
  using R = ExtensionGestureRefusal;
  const auto profile = core::ids::ProfileId::parse_canonical(profile_id);
  if (!profile) return std::unexpected(R::InvalidProfile);
  const auto install = core::parse_canonical_ulid(install_id);
  if (!install) return std::unexpected(R::InvalidInstall);
  const auto generation = parse_runtime_generation(runtime_generation);
  if (!generation) return std::unexpected(R::InvalidGeneration);
  const auto revision = parse_action_revision(action_revision);
  if (!revision) return std::unexpected(R::InvalidRevision);
  return ExtensionActionGesture{*profile, *install, *generation, *revision};
}

// ---- Answering an access request ----------------------------------------------------------------------------------

std::string_view access_answer_refusal_text(AccessAnswerRefusal refusal) {
  switch (refusal) {
    case AccessAnswerRefusal::NotPending:
      return "the access request is not pending";
    case AccessAnswerRefusal::Mismatch:
      return "the access request does not match the pending request";
  }
  // A value outside the enum gets the NotPending text, so the caller receives a usable string in
  // every case.
  return "the access request is not pending";
}

// Looks for the pending request with the echoed request value and builds the answer from it. If A
// and B are pending, an echo of B with altered permissions gives Mismatch and an echo of C gives
// NotPending. An empty list gives NotPending too. The pending list is not changed, so removing an
// answered request is left to the caller.
std::expected<AccessAnswer, AccessAnswerRefusal> access_answer_rule(
    std::span<const WebExtensionAccessRequestView> pending, const WebExtensionAccessRequestView& echoed, bool allowed) {
  for (const auto& stored : pending) {
    if (stored.request != echoed.request) continue;
    // The match on request alone is not enough: the whole view has to agree, so an answer cannot
    // be applied to warnings or permissions that differ from the stored ones. The first entry with
    // this request value decides, and later duplicates are not looked at.
    if (stored != echoed) return std::unexpected(AccessAnswerRefusal::Mismatch);
    // allowed is passed through unchanged, so a denial is also a successful result here and not a
    // refusal.
    return AccessAnswer{stored, allowed};
  }
  return std::unexpected(AccessAnswerRefusal::NotPending);
}

}  // namespace nomvel::ipc

namespace nomvel::core::extensions {

// Declared in the core namespace beside the enum's own name but registered under the ipc library's
// module path, hence the ipc:: qualifier. RuntimeSuperseded goes out as "runtime_superseded", and
// a new reason needs a value line here.
NOMVEL_JSON_TYPE(ExtensionActionFailure) {
  using E = ExtensionActionFailure;
  static const auto& decl =
      json::enumeration<E>(ipc::modules::kLib, "ExtensionActionFailure",
                           " Closed, sanitized reason why a trusted toolbar gesture could not complete.")
          .rename_all(json::Rename::SnakeCase)
          .value(E::InvalidRequest, "InvalidRequest")
          .value(E::RuntimeUnavailable, "RuntimeUnavailable")
          .value(E::RuntimeSuperseded, "RuntimeSuperseded")
          .value(E::TabUnavailable, "TabUnavailable")
          .value(E::TabDiscarded, "TabDiscarded")
          .value(E::ActionUnavailable, "ActionUnavailable")
          .value(E::ActionDisabled, "ActionDisabled")
          .value(E::CapacityExceeded, "CapacityExceeded")
          .value(E::PopupUnavailable, "PopupUnavailable")
          .value(E::PopupCapacityExceeded, "PopupCapacityExceeded")
          .value(E::NativeAdmissionFailed, "NativeAdmissionFailed")
          .value(E::ShuttingDown, "ShuttingDown")
          .value(E::UnsupportedPlatform, "UnsupportedPlatform")
          .build();
  return decl;
}

}  // namespace nomvel::core::extensions
