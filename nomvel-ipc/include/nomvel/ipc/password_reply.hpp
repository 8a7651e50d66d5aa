#pragma once
// What the password vault's command answers the front-end: the reply, which names the profile it was produced for,
// and the vault's response. No listing carries a password; only a revealed login does, as a wiped text.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/ipc/sign_in.hpp"
#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::desktop::passwords {

// Why a vault call failed; the position is the problem's code.
enum class PasswordProblem : std::uint8_t {
  Unavailable,
  Invalid,
  Locked,
  WrongPassword,
  Storage,
  Tampered,
  Duplicate,
  NotFound,
  Limit,
  PrivateProfile,
  StalePage,
  NoField,
  Busy,
  Unsupported,
};
NOMVEL_JSON_TYPE(PasswordProblem);

enum class PasswordVaultState : std::uint8_t { Absent, Locked, Unlocked };
NOMVEL_JSON_TYPE(PasswordVaultState);

// One saved login as it is listed.
struct PasswordLoginView {
  std::string id;
  std::string origin;
  std::string username;
  friend bool operator==(const PasswordLoginView&, const PasswordLoginView&) = default;
};
NOMVEL_JSON_TYPE(PasswordLoginView);

namespace vault_view {
struct Absent {};
struct Locked {};
// Only an unlocked vault shows its logins.
struct Unlocked {
  std::vector<PasswordLoginView> entries;
};
using PasswordVaultView = std::variant<Absent, Locked, Unlocked>;
NOMVEL_JSON_TYPE(PasswordVaultView);
}  // namespace vault_view
using vault_view::PasswordVaultView;

namespace password_response {
struct Snapshot {
  PasswordVaultView view;
};
struct Revealed {
  SecretText password;
  SecretText note;
};
struct Imported {
  PasswordVaultView view;
  std::uint32_t added = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t skipped = 0;
};
struct Matches {
  std::string origin;
  std::string item_id;
  std::string token;
  std::vector<PasswordLoginView> entries;
};
struct Filled {};
// A save offer, as the vault would take it.
struct Offer {
  PasswordVaultState vault = PasswordVaultState::Absent;
  std::string username;
  bool saved = false;
  bool update = false;
};
// The offer is in the vault.
struct Saved {};
struct Cancelled {};
struct Refused {
  PasswordProblem error = PasswordProblem::Unavailable;
};
// Moved and destroyed out of line (password_reply.cpp): the desktop's command, the shell and their tests each carry
// a reply through several files. A revealed password is never copied, so neither is the response.
using PasswordResponse = base::OutOfLineMoveOnlyVariant<
    std::variant<Snapshot, Revealed, Imported, Matches, Filled, Offer, Saved, Cancelled, Refused>>;
NOMVEL_JSON_TYPE(PasswordResponse);
}  // namespace password_response
using password_response::PasswordResponse;

// `profile` is none when the call was refused before it was admitted for its profile.
struct PasswordReply {
  std::optional<std::string> profile;
  PasswordResponse response;
};
NOMVEL_JSON_TYPE(PasswordReply);

}  // namespace nomvel::ipc::desktop::passwords

// Compiled once, in password_reply.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineMoveOnlyVariant<nomvel::ipc::desktop::passwords::PasswordResponse::Union>;
