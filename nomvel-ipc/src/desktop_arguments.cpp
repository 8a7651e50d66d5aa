/*
 * Declares the JSON shapes of arguments that the front-end sends to the desktop commands, and
 * parses the password calls. A password call arrives as text, is read against the PasswordCall
 * union with a wiping memory in the read options, and comes back as a typed call or as an error
 * message. The remaining types are small enums whose wire strings are the snake_case form of the
 * names listed here. Those enums have no reading function in this code; they only supply their
 * declarations.
 */
#include "nomvel/ipc/desktop_arguments.hpp"

#include <utility>

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"
#include "secret_codec.hpp"

namespace nomvel::ipc::desktop {

namespace passwords::password_call {
// The kind key selects the call, so {"kind":"reveal","entry_id":...} becomes a Reveal, and
// SaveOffer is spelled "save_offer". Save is the one call with nullable fields: entry_id and
// password may both be empty, and its handler has to deal with each case. A new call that carries
// fields needs its own ignore_unknown_keys, since the setting is made per field table and not on
// the union.
NOMVEL_JSON_TYPE(PasswordCall) {
  using json::fields;
  using json::required;
  // Open tables: a key the front-end adds is dropped.
  static const auto& decl =
      json::tagged_union<PasswordCall>(modules::kDesktopPasswords, "PasswordCall", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Status>("Status")
          .variant<Create>("Create", {},
                           fields<Create>()
                               .field("master_password", &Create::master_password, required)
                               .ignore_unknown_keys())
          .variant<Unlock>("Unlock", {},
                           fields<Unlock>()
                               .field("master_password", &Unlock::master_password, required)
                               .ignore_unknown_keys())
          .unit<Lock>("Lock")
          .variant<Save>("Save", {},
                         fields<Save>()
                             .field("entry_id", &Save::entry_id, json::null_when_none)
                             .field("origin", &Save::origin, required)
                             .field("username", &Save::username, required)
                             .field("password", &Save::password, json::null_when_none)
                             .field("note", &Save::note, required)
                             .ignore_unknown_keys())
          .variant<Delete>("Delete", {},
                           fields<Delete>()
                               .field("entry_id", &Delete::entry_id, required)
                               .ignore_unknown_keys())
          .variant<Reveal>("Reveal", {},
                           fields<Reveal>()
                               .field("entry_id", &Reveal::entry_id, required)
                               .ignore_unknown_keys())
          .unit<ImportCsv>("ImportCsv")
          .variant<Matches>("Matches", {},
                            fields<Matches>()
                                .field("item_id", &Matches::item_id, required)
                                .ignore_unknown_keys())
          .variant<Fill>("Fill", {},
                         fields<Fill>()
                             .field("entry_id", &Fill::entry_id, required)
                             .field("item_id", &Fill::item_id, required)
                             .field("token", &Fill::token, required)
                             .ignore_unknown_keys())
          .variant<Offer>("Offer", " What the tab's waiting save offer would do to the vault.",
                          fields<Offer>()
                              .field("item_id", &Offer::item_id, required)
                              .field("offer", &Offer::offer, required)
                              .ignore_unknown_keys())
          .variant<SaveOffer>("SaveOffer", " Saves the tab's waiting offer into the unlocked vault.",
                              fields<SaveOffer>()
                                  .field("item_id", &SaveOffer::item_id, required)
                                  .field("offer", &SaveOffer::offer, required)
                                  .ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace passwords::password_call

// Uses the shared secret_memory() for callers that have no memory of their own. Both overloads go
// through the same parse, so limits and error messages are the same whichever is called.
std::expected<passwords::PasswordCall, std::string> passwords::read_password_call(std::string_view text) {
  return read_password_call(text, secret_memory());
}

// Takes the wiping memory from the caller, which lets the caller decide where the parse works. The
// reference becomes a pointer in the read options, so the memory must live at least until this
// call returns.
std::expected<passwords::PasswordCall, std::string> passwords::read_password_call(std::string_view text,
                                                                                  WipingMemory& memory) {
  // The text may hold a master password or an entry's password, so the parse is given the wiping
  // memory instead of being left to its default. Dropping the third option would still compile and
  // parse, but that memory would no longer take part.
  auto read = json::read<PasswordCall>(text, json::ReadOptions{json::Rules::FrontEnd, true, &memory});
  // Only the message of the read error is passed on; its other details end here. No partly filled
  // call is returned on failure.
  if (!read) return std::unexpected(std::move(read.error().message));
  // Moves the call out instead of copying it, so its password fields are not duplicated on the way
  // to the caller.
  return std::move(*read);
}

namespace voice {
// The order of the values does not set the wire form, since each one is sent by name, such as
// "microphone".
NOMVEL_JSON_TYPE(VoicePrivacyV1) {
  using E = VoicePrivacyV1;
  static const auto& decl = json::enumeration<E>(modules::kDesktopVoice, "VoicePrivacyV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Microphone, "Microphone")
                                .value(E::Recognition, "Recognition")
                                .value(E::Dictation, "Dictation")
                                .build();
  return decl;
}
}  // namespace voice

namespace haptics {
// Two values on the wire, "align" and "level". A new kind needs a value line here as well as its
// enumerator, because the list is written out by hand.
NOMVEL_JSON_TYPE(HapticKind) {
  static const auto& decl = json::enumeration<HapticKind>(modules::kDesktopHaptics, "HapticKind")
                                .rename_all(json::Rename::SnakeCase)
                                .value(HapticKind::Align, "Align")
                                .value(HapticKind::Level, "Level")
                                .build();
  return decl;
}
}  // namespace haptics

// Each decision is one string that states both the choice and how long it holds, so AllowOnce is
// "allow_once" and AlwaysAllow is "always_allow". Dismiss is a value of its own, so closing the
// prompt can be told apart from "deny_once".
NOMVEL_JSON_TYPE(PagePermissionPromptDecisionInput) {
  using E = PagePermissionPromptDecisionInput;
  static const auto& decl = json::enumeration<E>(modules::kDesktop, "PagePermissionPromptDecisionInput")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::AllowOnce, "AllowOnce")
                                .value(E::AlwaysAllow, "AlwaysAllow")
                                .value(E::DenyOnce, "DenyOnce")
                                .value(E::AlwaysDeny, "AlwaysDeny")
                                .value(E::Dismiss, "Dismiss")
                                .build();
  return decl;
}

namespace launcher_trigger {
// Off is an ordinary value, sent as the string "off" and not as null or a missing key.
NOMVEL_JSON_TYPE(DoubleTap) {
  static const auto& decl = json::enumeration<DoubleTap>(modules::kDesktopLauncherTrigger, "DoubleTap")
                                .rename_all(json::Rename::SnakeCase)
                                .value(DoubleTap::Off, "Off")
                                .value(DoubleTap::Command, "Command")
                                .value(DoubleTap::Option, "Option")
                                .build();
  return decl;
}
}  // namespace launcher_trigger

namespace data_export {
// The wire strings are "bookmarks" and "history". This enum names what to export; how the export
// ended is a different type in the same namespace.
NOMVEL_JSON_TYPE(ExportKindView) {
  static const auto& decl = json::enumeration<ExportKindView>(modules::kDesktopDataExport, "ExportKindView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(ExportKindView::Bookmarks, "Bookmarks")
                                .value(ExportKindView::History, "History")
                                .build();
  return decl;
}
}  // namespace data_export

namespace webext {
// Adding sits between Add and Remove as a state of its own, "adding", so a running install need
// not be shown as either of the other two.
NOMVEL_JSON_TYPE(WebExtensionStoreButtonState) {
  using E = WebExtensionStoreButtonState;
  static const auto& decl = json::enumeration<E>(modules::kDesktopWebext, "WebExtensionStoreButtonState")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Add, "Add")
                                .value(E::Adding, "Adding")
                                .value(E::Remove, "Remove")
                                .build();
  return decl;
}
}  // namespace webext

}  // namespace nomvel::ipc::desktop
