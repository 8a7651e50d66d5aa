// The profile commands: create, rename, switch, delete and re-draw a profile, and onboarding's rename of the profile
// it sets up. Each queues one operation for the caller's window; the shell owns the profiles and judges the rest.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/app_commands.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/space_commands.hpp"

namespace nomvel::desktop {

namespace {

// A profile is named only in its canonical form; a text above 64 bytes is refused before any decoding.
std::optional<core::ids::ProfileId> canonical_profile(std::string_view text) {
  if (text.size() > core::kIdentifierTextMaxBytes) return std::nullopt;
  const auto value = core::parse_canonical_ulid(text);
  if (!value) return std::nullopt;
  return core::ids::ProfileId(*value);
}

// The common last step of the commands here. The message is submitted through the caller's ledger
// and token counter under its window label, and the result of that submission is the command's
// answer.
void queue_profile_operation(const CommandCall& call, const app::ShellActorHandle& shell, app::ShellMessage message) {
  answer_command(call, submit_shell_operation(command_ledger(call), shell, std::move(message),
                                              command_token_counter(call), call.context.label()));
}

// Onboarding's rename names no profile, so its message carries the name alone. It is admitted by
// the caller showing onboarding, not by admit_shell_command as profiles_rename is. When a helper
// yields nothing, the function returns without a reply of its own; refusals it judges itself get
// the empty answer.
void profile_rename(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  auto name = command_argument<std::string>(call, 0);
  if (!name) return;
  if (!caller_shows_onboarding(call)) return answer_empty(call);
  // The limit counts bytes, not characters: an "é" encoded as UTF-8 uses two. A name exactly at
  // the limit passes.
  if (name->size() > kMaxProfileNameBytes) return answer_empty(call);
  queue_profile_operation(call, *shell, app::profile_rename_message(std::move(*name)));
}

// The three arguments are decoded in order before the caller is admitted, and the name and avatar
// are judged only after that. profiles_set_avatar judges its avatar before admission instead.
void profiles_create(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  auto name = command_argument<std::string>(call, 0);
  if (!name) return;
  const auto avatar = command_argument<ipc::ProfileAvatarInputV1>(call, 1);
  if (!avatar) return;
  const auto and_switch = command_argument<bool>(call, 2);
  // Tests whether the argument was decoded, not its value: a false is present, passes here and
  // creates the profile without switching to it.
  if (!and_switch) return;
  if (!admit_shell_command(call)) return;
  if (name->size() > kMaxProfileNameBytes) return answer_empty(call);
  auto converted = convert_profile_avatar(*avatar);
  if (!converted) return answer_empty(call);
  queue_profile_operation(call, *shell,
                          app::profiles_create_message(std::move(*name), converted->avatar,
                                                       std::move(converted->photo), *and_switch));
}

void profiles_rename(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto profile_text = command_argument<std::string>(call, 0);
  if (!profile_text) return;
  auto name = command_argument<std::string>(call, 1);
  if (!name) return;
  // The identifier before the caller: a bad one writes no line.
  const auto profile = canonical_profile(*profile_text);
  if (!profile) return answer_empty(call);
  if (!admit_shell_command(call)) return;
  if (name->size() > kMaxProfileNameBytes) return answer_empty(call);
  queue_profile_operation(call, *shell, app::profiles_rename_message(*profile, std::move(*name)));
}

void profiles_set_avatar(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto profile_text = command_argument<std::string>(call, 0);
  if (!profile_text) return;
  const auto avatar = command_argument<ipc::ProfileAvatarInputV1>(call, 1);
  if (!avatar) return;
  // Both are judged before the caller is consulted.
  const auto profile = canonical_profile(*profile_text);
  // Converted even when the identifier is bad, since one refusal covers both. That costs nothing:
  // the conversion only reads the pending picture, so the same token still finds it on a later
  // call.
  auto converted = convert_profile_avatar(*avatar);
  if (!profile || !converted) return answer_empty(call);
  if (!admit_shell_command(call)) return;
  queue_profile_operation(call, *shell,
                          app::profiles_set_avatar_message(*profile, converted->avatar, std::move(converted->photo)));
}

// Follows the order of profiles_rename: a bad identifier gets the empty answer before the caller
// is judged.
void profiles_switch(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto profile_text = command_argument<std::string>(call, 0);
  if (!profile_text) return;
  const auto profile = canonical_profile(*profile_text);
  if (!profile) return answer_empty(call);
  if (!admit_shell_command(call)) return;
  queue_profile_operation(call, *shell, app::profile_command_message(app::shell_kind::kProfilesSwitch, *profile));
}

// Here the caller is judged before the identifier, the reverse of switch and rename, so a caller
// that is not admitted never reaches the identifier check.
void profiles_delete(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto profile_text = command_argument<std::string>(call, 0);
  if (!profile_text) return;
  // Not held back by shutdown: a deletion the person confirmed is still handed to the shell, which quarantines the
  // profile's data itself.
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  const auto profile = canonical_profile(*profile_text);
  if (!profile) return answer_empty(call);
  queue_profile_operation(call, *shell, app::profile_command_message(app::chrome_kind::kProfilesDelete, *profile));
}

struct ProfileWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
// The size is written out, so a seventh row does not compile until it is raised. A row removed
// without lowering it leaves an entry with an empty name and a null wrapper.
constexpr std::array<ProfileWrapper, 6> kProfileWrappers{{
    {"profile_rename", &profile_rename},
    {"profiles_create", &profiles_create},
    {"profiles_rename", &profiles_rename},
    {"profiles_set_avatar", &profiles_set_avatar},
    {"profiles_switch", &profiles_switch},
    {"profiles_delete", &profiles_delete},
}};

// The switch has no default, which lets a compiler warn when a style is added without a case. A
// value outside the three named styles falls through to the invalid code.
std::uint8_t avatar_style_code(ipc::ProfileAvatarStyleView style) {
  switch (style) {
    case ipc::ProfileAvatarStyleView::Initials: return app::kAvatarStyleInitials;
    case ipc::ProfileAvatarStyleView::Symbol: return app::kAvatarStyleSymbol;
    case ipc::ProfileAvatarStyleView::Photo: return app::kAvatarStylePhoto;
  }
  return app::kAvatarStyleInvalid;
}

}  // namespace

// Token and picture change under one lock, so a lookup never pairs the new token with the old
// picture. Only one pick is held: after "a" is replaced by "b", looking up "a" finds nothing.
void PendingAvatarPick::replace(std::string token, app::ProfilePhoto picture) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  picture_ = std::move(picture);
}

// Finding a picture does not use it up. It stays until the next replace, so a command refused
// later can be repeated with the same token.
app::ProfilePhoto PendingAvatarPick::find_picked_avatar(std::string_view token) const {
  std::lock_guard lock(mutex_);
  if (!picture_ || token != token_) return nullptr;
  return picture_;
}

// One pick serves the whole process, so a picture chosen in one window replaces the one chosen in
// another.
PendingAvatarPick& pending_avatar_pick() {
  static PendingAvatarPick pick;
  return pick;
}

// Gives the avatar and its picture together, or nothing if any part is refused. For styles other
// than Photo the picture stays null, and a token sent along is ignored.
std::optional<ConvertedAvatar> convert_profile_avatar(const ipc::ProfileAvatarInputV1& input,
                                                      const PendingAvatarPick& pick) {
  ConvertedAvatar out;
  if (input.style == ipc::ProfileAvatarStyleView::Photo) {
    // A missing or overlong token is refused before the lookup takes the pick's lock.
    if (!input.photo || input.photo->size() > kMaxAvatarTokenBytes) return std::nullopt;
    out.photo = pick.find_picked_avatar(*input.photo);
    if (!out.photo) return std::nullopt;
  }
  // A refusal here lets go of the picture already taken.
  if (input.color >= app::kAvatarColorCount || input.symbol >= app::kAvatarSymbolCount) return std::nullopt;
  out.avatar = app::ProfileAvatar::make(0, input.color, input.symbol, avatar_style_code(input.style));
  return out;
}

// Names must match exactly, case included. An unknown name gives null, which the caller has to
// test before calling.
CommandWrapper profile_command_wrapper(std::string_view name) {
  const auto built = std::ranges::find(kProfileWrappers, name, &ProfileWrapper::name);
  return built == kProfileWrappers.end() ? nullptr : built->wrapper;
}

}  // namespace nomvel::desktop
