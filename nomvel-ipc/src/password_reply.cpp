/*
 * Describes the replies of the password feature to the JSON layer, from single enums up to the
 * outer envelope. The envelope pairs an optional profile with one response, and the response is a
 * union whose tag tells the client which other keys to expect. The vault view is a second union of
 * the same style, with its own tag key. The last line of code emits the members of the response's
 * variant type into this object file.
 */
#include "nomvel/ipc/password_reply.hpp"

#include "module_paths.hpp"
#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/json/declare.hpp"
#include "secret_codec.hpp"

namespace nomvel::ipc::desktop::passwords {

// The strings are the C++ spellings, and rename_all turns them into snake case for the wire:
// WrongPassword becomes wrong_password. Renaming one here changes what clients receive.
NOMVEL_JSON_TYPE(PasswordProblem) {
  using E = PasswordProblem;
  static const auto& decl = json::enumeration<E>(modules::kDesktopPasswords, "PasswordProblem")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Unavailable, "Unavailable")
                                .value(E::Invalid, "Invalid")
                                .value(E::Locked, "Locked")
                                .value(E::WrongPassword, "WrongPassword")
                                .value(E::Storage, "Storage")
                                .value(E::Tampered, "Tampered")
                                .value(E::Duplicate, "Duplicate")
                                .value(E::NotFound, "NotFound")
                                .value(E::Limit, "Limit")
                                .value(E::PrivateProfile, "PrivateProfile")
                                .value(E::StalePage, "StalePage")
                                .value(E::NoField, "NoField")
                                .value(E::Busy, "Busy")
                                .value(E::Unsupported, "Unsupported")
                                .build();
  return decl;
}

// Names the same three states as PasswordVaultView, but as a bare value without entries. A state
// added to one has to be considered for the other.
NOMVEL_JSON_TYPE(PasswordVaultState) {
  using E = PasswordVaultState;
  static const auto& decl = json::enumeration<E>(modules::kDesktopPasswords, "PasswordVaultState")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Absent, "Absent")
                                .value(E::Locked, "Locked")
                                .value(E::Unlocked, "Unlocked")
                                .build();
  return decl;
}

// Identifies a login without its password. Among the shapes declared here, only Revealed has a
// password field.
NOMVEL_JSON_TYPE(PasswordLoginView) {
  static const auto& decl = json::record<PasswordLoginView>(modules::kDesktopPasswords, "PasswordLoginView")
                                .field("id", &PasswordLoginView::id, json::required)
                                .field("origin", &PasswordLoginView::origin, json::required)
                                .field("username", &PasswordLoginView::username, json::required)
                                .build();
  return decl;
}

namespace vault_view {
// The tag is internal, so it sits in the same object as the variant's own fields: a locked vault
// is {"state":"locked"}. Only Unlocked has entries, which lets a client tell an open vault with no
// logins from one that is locked or absent. No variant may gain a field called state, as it would
// collide with the tag.
NOMVEL_JSON_TYPE(PasswordVaultView) {
  static const auto& decl =
      json::tagged_union<PasswordVaultView>(modules::kDesktopPasswords, "PasswordVaultView", {},
                                            json::Tagging::internal("state"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Absent>("Absent")
          .unit<Locked>("Locked")
          .variant<Unlocked>("Unlocked", {},
                             json::fields<Unlocked>().field("entries", &Unlocked::entries, json::required))
          .build();
  return decl;
}
}  // namespace vault_view

namespace password_response {
// The tag key is kind, and the fields of each variant lie beside it, so none of them may be named
// kind. The tag also separates words used twice: {"kind":"saved"} is the Saved reply, while saved
// inside an offer is a field of that offer. The empty braces fill the description slot, where
// Offer passes text.
NOMVEL_JSON_TYPE(PasswordResponse) {
  using json::fields;
  using json::required;
  // The static reference keeps one description for the life of the process. The variants are
  // spelled out inline, so a new alternative of the union needs its own entry in this chain.
  static const auto& decl =
      json::tagged_union<PasswordResponse>(modules::kDesktopPasswords, "PasswordResponse", {},
                                           json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Snapshot>("Snapshot", {}, fields<Snapshot>().field("view", &Snapshot::view, required))
          .variant<Revealed>("Revealed", {},
                             fields<Revealed>()
                                 .field("password", &Revealed::password, required)
                                 .field("note", &Revealed::note, required))
          .variant<Imported>("Imported", {},
                             fields<Imported>()
                                 .field("view", &Imported::view, required)
                                 .field("added", &Imported::added, required)
                                 .field("duplicates", &Imported::duplicates, required)
                                 .field("skipped", &Imported::skipped, required))
          .variant<Matches>("Matches", {},
                            fields<Matches>()
                                .field("origin", &Matches::origin, required)
                                .field("item_id", &Matches::item_id, required)
                                .field("token", &Matches::token, required)
                                .field("entries", &Matches::entries, required))
          .unit<Filled>("Filled")
          .variant<Offer>("Offer",
                          " A save offer, as the vault would take it. `username` is empty when the\n page named "
                          "none; `saved`: this exact login is already in the vault;\n `update`: the vault has this "
                          "username with another password.",
                          fields<Offer>()
                              .field("vault", &Offer::vault, required)
                              .field("username", &Offer::username, required)
                              .field("saved", &Offer::saved, required)
                              .field("update", &Offer::update, required))
          .unit<Saved>("Saved", " The offer is in the vault.")
          .unit<Cancelled>("Cancelled")
          .variant<Refused>("Refused", {}, fields<Refused>().field("error", &Refused::error, required))
          .build();
  return decl;
}
}  // namespace password_response

// Without a profile the key is still written, as null. The response is nested under its own key,
// so its kind tag does not mix with the envelope's keys.
NOMVEL_JSON_TYPE(PasswordReply) {
  static const auto& decl = json::record<PasswordReply>(modules::kDesktopPasswords, "PasswordReply")
                                .field("profile", &PasswordReply::profile, json::null_when_none)
                                .field("response", &PasswordReply::response, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::ipc::desktop::passwords

// An explicit instantiation definition generates the class's members here, where the alternatives
// must be complete types. It stands after the closing brace because C++ allows it only in a
// namespace that encloses the template, and the passwords namespace does not enclose nomvel::base.
// The program may contain just one such definition for this type.
template class nomvel::base::OutOfLineMoveOnlyVariant<nomvel::ipc::desktop::passwords::PasswordResponse::Union>;
