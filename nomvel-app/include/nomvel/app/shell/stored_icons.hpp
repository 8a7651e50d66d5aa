#pragma once
// How the store reader judges an icon read back from storage: only a 32 by 32 RGBA image counts, and one fetched a
// week ago or more is stale (the shell fetches it again).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app {

inline constexpr std::size_t kStoredIconPixelBytes = 4'096;  // 32 x 32 x 4
inline constexpr std::int64_t kStoredIconFreshSeconds = 604'800;

enum class StoredIconAge : std::uint8_t { fresh, stale };

// Nothing when the pixel data is not exactly 4,096 bytes; stale from an age of 604,801 seconds on.
std::optional<StoredIconAge> judge_stored_icon(std::size_t pixel_bytes, std::int64_t age_seconds);

inline constexpr std::size_t kIconReadBatchMax = 512;

struct JudgedIcon {
  StoredIcon icon;
  StoredIconAge age = StoredIconAge::fresh;
  friend bool operator==(const JudgedIcon&, const JudgedIcon&) = default;
};
struct ItemIcons {
  std::optional<JudgedIcon> page;
  std::optional<JudgedIcon> second;
  friend bool operator==(const ItemIcons&, const ItemIcons&) = default;
};

// The stored icons of a committed page's address and of its second address, each only when whole.
ItemIcons read_item_icons(AppStorePort& store, core::ids::ProfileId profile, std::string_view page,
                          std::optional<std::string_view> second);
// The stored icons of up to 512 pages in one read, at most 512 reported; more pages read nothing.
std::vector<StoredPageIcon> read_scope_icons(AppStorePort& store, core::ids::ProfileId profile,
                                             const std::vector<std::string>& pages);
// The whole stored icons of up to 512 origins, read one by one in order; more origins read nothing.
std::vector<StoredPageIcon> read_site_icons(AppStorePort& store, core::ids::ProfileId profile,
                                            const std::vector<std::string>& origins);

}  // namespace nomvel::app
