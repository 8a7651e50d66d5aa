#pragma once
// The browser profiles as the shell keeps them: create, rename, re-draw, switch and step through them, the list the
// front-end shows and each profile's picture. Pictures live in the store; the shell keeps only their values (never
// photo bytes) and hands every change to the store without waiting for it. A refused operation changes nothing;
// creation undoes its own earlier steps before it reports.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "nomvel/app/ports/profile_avatar.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/profiles.hpp"

namespace nomvel::app {

struct ShellState;
class ShellViewHooks;
class ToolViewHooks;

inline constexpr std::uint8_t kProfilesSwitchKind = 57;
inline constexpr std::size_t kProfileIdAttempts = 8;
inline constexpr std::size_t kMaxAvatarPhotoBytes = 65'536;
inline constexpr std::uint8_t kAvatarColorCount = 10;
inline constexpr std::uint8_t kAvatarSymbolCount = 16;  // the four bits of the picture's symbol index
inline constexpr std::string_view kFirstSpaceName = "Space";
inline constexpr std::string_view kDefaultProfileName = "Personal";
inline constexpr std::string_view kPrivateName = "Private";
inline constexpr std::string_view kAvatarNotSavedLine = "profiles: avatar was not saved";
inline constexpr std::string_view kPolicyNotAdmittedLine = "profiles: content policy compilation was not admitted";

// Where the person last was, per profile and per space; written when the window leaves a profile.
struct RememberedPlaces {
  std::map<core::ids::ProfileId, core::ids::SpaceId> space_by_profile;
  std::map<core::ids::ProfileId, core::ids::ItemId> item_by_profile;
  std::map<core::ids::SpaceId, core::ids::ItemId> item_by_space;
};

struct ProfileShellState {
  ProfileShellState();
  ProfileShellState(const ProfileShellState&) = delete;
  ProfileShellState& operator=(const ProfileShellState&) = delete;
  ~ProfileShellState();

  // Saved pictures; a missing entry (or one of style 3) means never saved.
  std::map<core::ids::ProfileId, ProfileAvatar> avatar_table;
  RememberedPlaces remembered_places;
  // The profiles whose history and favicon storage storage reported disabled at start.
  std::set<core::ids::ProfileId> ancillary_degraded;
};

// What the private window is doing, as far as the profile list shows it.
struct PrivateScopeFacts {
  bool exists = false;
  bool shown = false;  // the focused window shows its private scope
  std::optional<core::ids::ProfileId> profile;
  std::uint64_t tabs = 0;
};

// The operations of the dispatcher that the profile operations call.
class ProfileHooks {
 public:
  virtual ~ProfileHooks() = default;
  // The profile's content-policy runtime record: false when 64 exist or the profile has one.
  virtual bool register_profile_runtime(ShellState& state, core::ids::ProfileId profile) = 0;
  virtual void unregister_profile_runtime(ShellState& state, core::ids::ProfileId profile) = 0;
  virtual void resync_profile_runtimes(ShellState& state) = 0;
  // Hands the profile's content policy to the engine: false when its compilation was not admitted.
  virtual bool apply_profile_content_policy(ShellState& state, core::ids::ProfileId profile) = 0;
  virtual PrivateScopeFacts private_scope(const ShellState& state) = 0;
  // Sets the focused window's private scope aside (its tabs stay, hidden): whether views changed.
  virtual bool set_aside_private_scope(ShellState& state) = 0;
  // Ends the transient tab state when one is active; the answer is not used here.
  virtual OperationAnswer end_transient_tab(ShellState& state) = 0;
  // Hides the live view of an item the focused window showed.
  virtual void hide_item_view(ShellState& state, core::ids::ItemId item) = 0;
  // A new tab in the focused window's space; none when refused.
  virtual std::optional<core::ids::ItemId> open_new_tab_item(ShellState& state) = 0;
  virtual void refresh_scope_favicons(ShellState& state, core::ids::ProfileId profile, core::ids::SpaceId space,
                                      std::optional<core::ids::ItemId> item) = 0;
};

struct ProfileContext {
  ShellViewHooks& views;
  ToolViewHooks& tools;
  ProfileHooks& profiles;
};

// The value unchanged, or `kInvalidProfileAvatar` when it breaks a rule: a colour of 10 or more, a bit of 44-47, a
// style above 2, a photo without the photo style or none with it, a photo of 0 or more than 65,536 bytes.
ProfileAvatar check_profile_avatar(ProfileAvatar avatar, const ProfilePhoto& photo);
// Revision 0, initials, symbol 0 and a colour folded from the id's bytes.
ProfileAvatar default_profile_avatar(core::ids::ProfileId profile);
ProfileAvatar profile_avatar_of(const ShellState& state, core::ids::ProfileId profile);
// Keeps the new value (one revision on, held at the highest) and hands it with the photo to the store.
void store_profile_avatar(ShellState& state, core::ids::ProfileId profile, ProfileAvatar avatar, ProfilePhoto photo);
// Replaces the avatar table with the store's saved pictures of the listed profiles.
void load_profile_avatars(ShellState& state);

// Records the focused window's space for its profile and its active item for that space (none: forgotten).
void remember_focused_place(ShellState& state);

// In the profile list, not Incognito and not being deleted.
bool is_open_profile(const ShellState& state, ToolViewHooks& tools, core::ids::ProfileId profile);

OperationAnswer create_profile(ShellState& state, ProfileContext& context, std::string_view name,
                               ProfileAvatar avatar, ProfilePhoto photo, bool and_switch);
OperationAnswer rename_profile(ShellState& state, ProfileContext& context, core::ids::ProfileId profile,
                               std::string_view name);
OperationAnswer set_profile_avatar(ShellState& state, ProfileContext& context, core::ids::ProfileId profile,
                                   ProfileAvatar avatar, ProfilePhoto photo);
OperationAnswer switch_profile(ShellState& state, ProfileContext& context, core::ids::ProfileId profile);
OperationAnswer step_profile(ShellState& state, ProfileContext& context, bool forward);

// None before the shell restored its session.
std::optional<ipc::ProfilesView> build_profiles_view(const ShellState& state, ProfileContext& context);
void emit_profiles_view(ShellState& state, ProfileContext& context);

using ProfilePhotoResponder = std::move_only_function<void(std::optional<std::vector<std::uint8_t>>)>;
// The store answers for an open profile whose saved picture is a photo; any other request is answered with none.
void serve_profile_photo(ShellState& state, ToolViewHooks& tools, core::ids::ProfileId profile,
                         ProfilePhotoResponder respond);

// A private session's profile: "Private", of the private kind, under a fresh time-ordered id; and its one space
// "Private". Each tries up to 8 ids; none when every attempt was refused.
std::optional<core::ids::ProfileId> create_private_profile(ShellState& state, ToolViewHooks& tools);
std::optional<core::ids::SpaceId> create_profile_space(ShellState& state, core::ids::ProfileId profile);

// At bootstrap, when no usable space was restored: a first space for the first profile (making a "Personal"
// profile when there is none); none when it cannot be made, leaving no profile behind that was made here.
std::optional<core::ids::SpaceId> ensure_default_profile(ShellState& state, ProfileHooks& hooks, ToolViewHooks& tools);

}  // namespace nomvel::app
