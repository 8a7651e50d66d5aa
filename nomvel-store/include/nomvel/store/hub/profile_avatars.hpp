#pragma once
// Profile avatars in the profile registry ("meta.sqlite"): each profile's initials, symbol or small photo on one of
// a fixed set of colours. The listing and the photo read run in any state of the store, session recovery included;
// a save needs a registered profile outside recovery. None of the commands logs: every failure is its failure
// answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::store {

class StoreClient;
class StoreHub;

inline constexpr std::uint8_t kAvatarColorCount = 10;
inline constexpr std::uint8_t kAvatarSymbolCount = 16;
inline constexpr std::size_t kAvatarPhotoMaxBytes = 65'536;
inline constexpr std::string_view kInvalidProfileAvatar = "invalid profile avatar";

enum class AvatarStyle : std::uint8_t { initials = 0, symbol = 1, photo = 2 };

struct ProfileAvatar {
  core::ids::ProfileId profile;
  AvatarStyle style = AvatarStyle::initials;
  std::uint8_t color = 0;      // 0 to 9; what each means is the user interface's
  std::uint8_t symbol = 0;     // 0 to 15
  std::uint32_t revision = 0;  // not 0; stored as given
  friend bool operator==(const ProfileAvatar&, const ProfileAvatar&) = default;
};

// A photo travels beside its avatar, shared and unchanged.
using AvatarPhoto = std::shared_ptr<const Bytes>;

// The avatar's own rules: colour below 10, symbol below 16, a revision, and a photo of 1 to 65,536 bytes present
// exactly for the photo style. Fails with "invalid profile avatar".
StoreResult<void> check_profile_avatar(const ProfileAvatar& avatar, const Bytes* photo);

// ---- Handlers (the storage actor's thread) ----

// Every stored avatar whose row is valid (a canonical profile id, a known style, colour and symbol in range, a
// revision of 32 bits), in the query's order; empty on any failure.
std::vector<ProfileAvatar> run_list_profile_avatars(StoreHub& hub);
// Stores the avatar, replacing the profile's earlier one (a photo style's photo, else none). A profile not yet
// registered may be one that the pending session registers, which is committed first. False for a refused avatar,
// an unregistered profile, session recovery or any failure.
bool run_save_profile_avatar(StoreHub& hub, const ProfileAvatar& avatar, const Bytes* photo);
// The profile's photo, when it has one of at most 65,536 bytes.
std::optional<Bytes> run_read_profile_photo(StoreHub& hub, core::ids::ProfileId profile);

// ---- Request operations (any thread) ----

// Waits at most 2 seconds; empty when no answer came.
std::vector<ProfileAvatar> list_profile_avatars(StoreClient& client);
// Whether the command was sent: only while the store runs. `done` is called exactly once: by the store with its
// answer, or at once with false (the photo read: none) when the command could not be sent.
bool save_profile_avatar(StoreClient& client, ProfileAvatar avatar, AvatarPhoto photo,
                         std::move_only_function<void(bool)> done);
bool read_profile_photo(StoreClient& client, core::ids::ProfileId profile,
                        std::move_only_function<void(std::optional<Bytes>)> done);

}  // namespace nomvel::store
