#pragma once
// Essential sites: a built-in catalog of well-known web applications that the person keeps among the essentials of
// the current space (pinned tabs shown as tiles) and releases again. Keeping one seeds its site icon from a picture
// built into the program, so the tile shows an icon before the page ever loaded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/items.hpp"

namespace nomvel::app {

struct ShellState;

inline constexpr std::size_t kEssentialSiteCount = 12;
inline constexpr std::size_t kEssentialIconSide = 32;
inline constexpr std::size_t kEssentialIconBytes = kEssentialIconSide * kEssentialIconSide * 4;
inline constexpr std::size_t kEssentialIdAttempts = 8;
inline constexpr std::string_view kEssentialIconMediaType = "application/x-nomvel-rgba32";
// The shell messages that keep and release an essential site.
inline constexpr std::uint8_t kEssentialsKeep = 53;
inline constexpr std::uint8_t kEssentialsRelease = 54;

struct EssentialSite {
  std::string_view id;  // what the commands name
  std::string_view title;
  std::string_view start_url;  // in its serialized form
  std::uint32_t colour = 0;    // 0xRRGGBB of the built-in icon's disc
};

std::span<const EssentialSite, kEssentialSiteCount> essential_site_catalog();
// Exact, case-sensitive.
const EssentialSite* find_essential_site(std::string_view id);
// The entry's built-in icon: 32 by 32 pixels, RGBA.
std::array<std::uint8_t, kEssentialIconBytes> essential_site_icon(const EssentialSite& site);

// The first listed item that the table knows with an address written exactly as `url_text`.
std::optional<core::ids::ItemId> find_item_by_url(std::span<const core::ids::ItemId> items,
                                                  const core::ItemsTable& table, std::string_view url_text);

// What keeping and releasing ask of the shell's dispatcher.
class EssentialSiteHooks {
 public:
  virtual ~EssentialSiteHooks() = default;
  // Whether the favicon state already knows the icon of this (profile, key) pair, and recording that it does.
  virtual bool favicon_known(const ShellState& state, core::ids::ProfileId profile, std::string_view key) = 0;
  virtual void record_known_favicon(ShellState& state, core::ids::ProfileId profile, std::string_view key) = 0;
  // True when the favicon cache accepted the icon.
  virtual bool cache_favicon(ShellState& state, core::ids::ProfileId profile, std::string_view key,
                             std::span<const std::uint8_t> rgba) = 0;
  virtual void drop_item_side_state(ShellState& state, core::ids::ItemId item) = 0;
  // Commits without view changes: the native flags.
  virtual std::uint8_t commit_shell_changes(ShellState& state) = 0;
};

OperationAnswer keep_essential_site(ShellState& state, EssentialSiteHooks& hooks, std::string_view id);
OperationAnswer release_essential_site(ShellState& state, EssentialSiteHooks& hooks, std::string_view id);

}  // namespace nomvel::app
