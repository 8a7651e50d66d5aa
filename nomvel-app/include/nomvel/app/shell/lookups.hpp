#pragma once
// Small searches over the shell's tables that more than one shell operation makes: the closed tabs a profile can ask
// back, the https origins a favicon pass still has to look for, spaces under fresh identifiers, and filters over the
// shell's lists. Each runs on the shell thread, keeps nothing, and gives none for an identifier it does not know.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/app/shell/tab_previews.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/item_section.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/ipc/tab.hpp"

namespace nomvel::app {

struct ShellState;

// The window that takes over from a closing one: the window it refers to (a compact window's own), else the first in
// window order, that is another window of the same profile, still recorded, ordinary, and named by no tab window.
std::optional<std::uint64_t> pick_window_after_close(const ShellWindows& windows, std::uint64_t closing,
                                                     core::ids::ProfileId profile,
                                                     std::optional<std::uint64_t> referred,
                                                     const std::function<bool(std::uint64_t)>& ordinary,
                                                     std::span<const std::uint64_t> tab_windows);

using ClosedTabList = std::vector<core::BoundedClosedTab>;  // oldest first
using ClosedTabKey = std::pair<core::ids::ProfileId, core::ids::ClosedSessionId>;

// A closed tab as the panels and events show it: its identifier's text, address and title, no icon yet.
ipc::ClosedTabView closed_tab_view(const core::BoundedClosedTab& entry);

// Newest first, only the profile's entries that carry an identifier (only those can be asked back), at most 10, and
// nothing while the profile cannot be used.
std::vector<ClosedTabKey> recent_closed_tab_keys(const ClosedTabList& list, core::ids::ProfileId profile,
                                                 bool profile_usable);
std::vector<ipc::ClosedTabView> recent_closed_tab_views(const ClosedTabList& list, core::ids::ProfileId profile,
                                                        bool profile_usable);
// Every entry of the profile with an identifier, newest first; the caller bounds the count.
std::vector<const core::BoundedClosedTab*> closed_tab_views_of_profile(const ClosedTabList& list,
                                                                       core::ids::ProfileId profile);
// The entry with that identifier of the profile, or, with none given, the profile's newest entry: an entry restored
// without an identifier can still be reopened as the newest. None otherwise.
const core::BoundedClosedTab* find_closed_tab(const ClosedTabList& list, core::ids::ProfileId profile,
                                              std::optional<core::ids::ClosedSessionId> id);

// Whether the shell already knows (caches) an icon of the profile's origin.
using KnownFaviconOrigin = std::function<bool(core::ids::ProfileId, std::string_view origin)>;

// The https origins of the texts, in order, that are neither known for the profile nor already in `seen` (which
// takes every origin yielded). Any other scheme and an opaque origin give nothing.
std::vector<std::string> favicon_probe_origins(std::span<const std::string> url_texts, core::ids::ProfileId profile,
                                               const KnownFaviconOrigin& known, std::set<std::string>& seen);

// One result row of a history answer.
struct HistoryOriginRow {
  std::string_view source;  // only "history" rows are probed
  bool marked = false;      // a marked row is not
  std::string_view url;
};
std::vector<std::string> history_favicon_probe_origins(std::span<const HistoryOriginRow> rows,
                                                       core::ids::ProfileId profile, const KnownFaviconOrigin& known,
                                                       std::set<std::string>& seen);

// Mints the identifiers the space creations try; the default is a fresh time-ordered one of the precise time.
using FreshIdMint = std::function<core::Ulid()>;
core::Ulid fresh_time_ordered_id();

// Up to 8 fresh identifiers for a space the table checks (name, look, the profile's space limit); none after eight
// refusals, which the caller answers as the profile's full space list.
std::optional<core::ids::SpaceId> create_space_with_fresh_id(core::SpaceList& spaces, std::string_view name,
                                                             core::ids::ProfileId profile, const core::SpaceLook& look,
                                                             const FreshIdMint& mint = fresh_time_ordered_id);
// Stores `space` as given under up to 8 fresh identifiers (the first space of a new profile).
std::optional<core::ids::SpaceId> insert_space_with_fresh_id(core::SpaceList& spaces, core::Space space,
                                                             const FreshIdMint& mint = fresh_time_ordered_id);
// The one space of a private profile: "Private", with the table's default look.
std::optional<core::ids::SpaceId> create_private_space(core::SpaceList& spaces, core::ids::ProfileId profile,
                                                       const FreshIdMint& mint = fresh_time_ordered_id);

// The candidates the record's list does not hold exactly, in order.
std::vector<std::string_view> unlisted_candidates(std::span<const std::string> candidates,
                                                  std::span<const std::string> listed);

// The spaces of the order the table holds whose profile is registered and not retired, in order.
std::vector<core::ids::SpaceId> live_profile_space_ids(
    std::span<const core::ids::SpaceId> order, const core::SpaceList& spaces, const core::ProfilesTable& profiles,
    const std::function<bool(core::ids::ProfileId)>& retired);

// An item's title and display address for the open-tabs answer; none for an unknown item.
struct OpenTabSummary {
  core::ids::ItemId item;
  std::string title;
  std::optional<std::string> address;
  friend bool operator==(const OpenTabSummary&, const OpenTabSummary&) = default;
};
std::optional<OpenTabSummary> open_tab_summary(core::ids::ItemId item, const core::ItemsTable& items);

// The first tab of the space's sections, visited in the order given, that shows the wanted page: a tool's own page
// (`page`), or with none given any web page. An open tool page is brought forward rather than opened twice.
std::optional<core::ids::ItemId> find_tool_item_in_space(const ShellState& state, core::ids::SpaceId space,
                                                         std::span<const core::ItemSection> sections,
                                                         std::optional<core::InternalPage> page);

// Whether a tab of the list is without its view; an item that is no tab does not count.
bool split_has_item_without_view(std::span<const core::ids::ItemId> items, const core::ItemsTable& table);

// Whether a kept preview is the one asked for: the same tab, address and version.
bool matches_pending_preview(const PreviewEntry& entry, core::ids::ItemId item, std::string_view url,
                             std::uint64_t version);

}  // namespace nomvel::app
