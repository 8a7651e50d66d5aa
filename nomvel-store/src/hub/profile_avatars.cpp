// Profile avatars. Every value reaches SQL as a bound parameter.
#include "nomvel/store/hub/profile_avatars.hpp"

#include <array>
#include <limits>
#include <utility>

#include "hub/command_support.hpp"
#include "nomvel/store/profile_access.hpp"
#include "nomvel/store/port_requests.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store {
namespace profile_avatar_commands {

// The column order is a contract with avatar_of_row, which reads id, style, color, symbol and
// revision by the positions 0 to 4. The photo column is left out, so listing the avatars does not
// load the pictures; those are fetched one at a time through kPhotoSql.
constexpr std::string_view kListSql = "SELECT profile_id, style, color, symbol, revision FROM profile_avatars";
// One row per profile: a second save replaces every value of the first. The photo is replaced too,
// so saving a style that carries no photo also drops the picture stored before.
constexpr std::string_view kSaveSql =
    "INSERT INTO profile_avatars(profile_id, style, color, symbol, revision, photo)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "             ON CONFLICT(profile_id) DO UPDATE SET\n"
    "                 style = excluded.style, color = excluded.color, symbol = excluded.symbol,\n"
    "                 revision = excluded.revision, photo = excluded.photo";
// The NULL test makes a row without a photo look the same as no row, so the reader has one case of
// absence to handle.
constexpr std::string_view kPhotoSql = "SELECT photo FROM profile_avatars WHERE profile_id = ?1 AND photo IS NOT NULL";

// The stored texts of the styles, by the style's number.
constexpr std::array<std::string_view, 3> kStyleTexts = {"initials", "symbol", "photo"};

// The inverse of kStyleTexts: the position of the matching text is cast to the enum, so "symbol"
// gives the style numbered 1. The table must therefore keep the order of AvatarStyle. The match is
// exact.
std::optional<AvatarStyle> style_of_text(std::string_view text) {
  for (std::size_t i = 0; i < kStyleTexts.size(); ++i) {
    if (kStyleTexts[i] == text) return static_cast<AvatarStyle>(i);
  }
  return std::nullopt;
}

// A stored row as an avatar, or nothing when any of its values breaks the avatar's rules.
std::optional<ProfileAvatar> avatar_of_row(const Row& row) {
  // All five reads are made first and tested together, so one unreadable value discards this row
  // without failing the whole list.
  auto id = row.read_text(0);
  auto style_text = row.read_text(1);
  auto color = row.read_i64(2);
  auto symbol = row.read_i64(3);
  auto revision = row.read_i64(4);
  if (!id || !style_text || !color || !symbol || !revision) return std::nullopt;
  auto profile = core::ids::ProfileId::parse_canonical(*id);
  auto style = style_of_text(*style_text);
  // The ranges are tested on the 64-bit values, before the narrowing casts below. Without that a
  // stored color of 256 would wrap to 0 and a revision of 4294967296 would do the same, and both
  // would look valid.
  if (!profile || !style || *color < 0 || *color >= kAvatarColorCount || *symbol < 0 ||
      *symbol >= kAvatarSymbolCount || *revision < 0 || *revision > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return ProfileAvatar{*profile, *style, static_cast<std::uint8_t>(*color), static_cast<std::uint8_t>(*symbol),
                       static_cast<std::uint32_t>(*revision)};
}

// Errors of the database end the listing, while a row that avatar_of_row refuses is left out and
// the rest still come through. The query has no ORDER BY, so callers cannot rely on an order.
StoreResult<std::vector<ProfileAvatar>> list_avatars(Connection& connection) {
  auto statement = connection.prepare_cached(kListSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = RowCursor::bind(*statement, {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ProfileAvatar> avatars;
  for (;;) {
    auto stepped = rows->statement().step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return avatars;
    if (auto avatar = avatar_of_row(rows->statement().row())) avatars.push_back(*avatar);
  }
}

}  // namespace profile_avatar_commands

// A photo must be given exactly when the style is photo, and it then holds between 1 and
// kAvatarPhotoMaxBytes bytes. Revision 0 is refused. The bound of 3 on the style also keeps the
// later lookup in kStyleTexts within the table.
StoreResult<void> check_profile_avatar(const ProfileAvatar& avatar, const Bytes* photo) {
  const bool photo_style = avatar.style == AvatarStyle::photo;
  const bool valid = avatar.color < kAvatarColorCount && avatar.symbol < kAvatarSymbolCount &&
                     avatar.revision != 0 && static_cast<std::size_t>(avatar.style) < 3 &&
                     (photo != nullptr) == photo_style &&
                     (photo == nullptr || (!photo->empty() && photo->size() <= kAvatarPhotoMaxBytes));
  if (!valid) return std::unexpected(store_error_text(kInvalidProfileAvatar));
  return {};
}

// A missing registry and a failed read both come back as an empty list, which the caller cannot
// tell from having no avatars.
std::vector<ProfileAvatar> run_list_profile_avatars(StoreHub& hub) {
  RegistryStorageAccess* registry = hub.registry_storage();
  if (registry == nullptr) return {};
  auto avatars = profile_avatar_commands::list_avatars(registry->registry_connection());
  return avatars ? std::move(*avatars) : std::vector<ProfileAvatar>{};
}

bool run_save_profile_avatar(StoreHub& hub, const ProfileAvatar& avatar, const Bytes* photo) {
  using namespace profile_avatar_commands;
  RegistryStorageAccess* registry = hub.registry_storage();
  if (registry == nullptr) return false;
  // A profile may still be unknown because its session is pending, so that session is committed
  // first. For a profile already registered no commit is forced.
  if (!registry->profile_is_registered(avatar.profile) && !hub.commit_pending_session()) return false;
  // Registration is asked again because the commit can succeed without having registered this
  // profile. The avatar check has to come before the parameters are built, since they index
  // kStyleTexts by the style.
  if (registry->in_session_recovery() || !registry->profile_is_registered(avatar.profile) ||
      !check_profile_avatar(avatar, photo)) {
    return false;
  }
  const std::string id = avatar.profile.to_string();
  const Param params[] = {id,
                          kStyleTexts[static_cast<std::size_t>(avatar.style)],
                          avatar.color,
                          avatar.symbol,
                          avatar.revision,
                          photo != nullptr ? Param(*photo) : Param()};
  return registry->registry_connection().execute(kSaveSql, params).has_value();
}

// No photo, a failed query and a stored photo above kAvatarPhotoMaxBytes all give nothing, so the
// size limit holds on reading as well as on saving.
std::optional<Bytes> run_read_profile_photo(StoreHub& hub, core::ids::ProfileId profile) {
  RegistryStorageAccess* registry = hub.registry_storage();
  if (registry == nullptr) return std::nullopt;
  auto statement = registry->registry_connection().prepare_cached(profile_avatar_commands::kPhotoSql);
  if (!statement) return std::nullopt;
  auto photo = query_one_row(*statement, {profile.to_string()}, [](const Row& row) { return row.read_bytes(0); });
  if (!photo || photo->size() > kAvatarPhotoMaxBytes) return std::nullopt;
  return std::move(*photo);
}

std::vector<ProfileAvatar> list_profile_avatars(StoreClient& client) {
  return command_support::reply_or<std::vector<ProfileAvatar>>(
      client, StoreCommandKind::list_profile_avatars, [](StoreHub& hub) { return run_list_profile_avatars(hub); }, {});
}

bool save_profile_avatar(StoreClient& client, ProfileAvatar avatar, AvatarPhoto photo,
                         std::move_only_function<void(bool)> done) {
  // The work runs later on the hub, so the closure takes the avatar by value and owns the photo
  // until then. The save's outcome reaches `done`, with false as the fallback; the bool returned
  // here comes from the sending.
  return send_port_callback<bool>(
      client, port_position::kSaveProfileAvatar,
      [avatar, photo = std::move(photo)](StoreHub& hub) { return run_save_profile_avatar(hub, avatar, photo.get()); },
      std::move(done), false);
}

bool read_profile_photo(StoreClient& client, core::ids::ProfileId profile,
                        std::move_only_function<void(std::optional<Bytes>)> done) {
  // As with saving, the answer arrives through `done`, and the fallback is the same empty value
  // that stands for a profile without a photo.
  return send_port_callback<std::optional<Bytes>>(
      client, port_position::kReadProfileAvatarPhoto,
      [profile](StoreHub& hub) { return run_read_profile_photo(hub, profile); }, std::move(done), std::nullopt);
}

}  // namespace nomvel::store
