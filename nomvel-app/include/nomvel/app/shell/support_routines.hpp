#pragma once
// Small checks and lookups of the shell thread that the engine intake, the command parser, the tab and window code
// and the session bootstrap share, with the visit throttle and the page commands that reach the engine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

class EnginePort;

inline constexpr std::string_view kAboutBlank = "about:blank";
inline constexpr std::size_t kMaxSplitLeaves = 8;
inline constexpr auto kSameAddressVisitGap = std::chrono::seconds(30);
inline constexpr auto kOtherAddressVisitGap = std::chrono::seconds(1);
inline constexpr const char* kDiscardedOversizedSplit = "session: discarded oversized split layout";

// True without a first address; for two http(s) addresses, unless their origins are equal; for two others, unless
// their texts are equal; true when only one is http(s).
bool sites_differ(std::optional<std::string_view> first, std::string_view second);
// A tab without an address or whose address is exactly "about:blank"; false without an item and for a folder.
bool is_about_blank(const core::Item* item);
// The address unless it is "about:blank" or not a public web address.
std::optional<std::string> public_address_or_none(std::optional<std::string_view> address);
// With https-only, kept only for the scheme "https"; else only with the public flag, for a public web address or an
// extension page.
std::optional<std::string> address_filter(std::optional<std::string_view> address, bool https_only,
                                          bool public_flag);

struct RecordedVisit {
  std::string address;
  MonotonicInstant at{};
};
// The last recorded visit per item and the tabs whose history title the next flush brings up to date.
struct VisitThrottle {
  std::unordered_map<core::ids::ItemId, RecordedVisit> last_visits;
  std::set<core::ids::ItemId> recent_title_views;
};
// Whether the visit is to be recorded: at least 30 whole seconds after the item's last one to the same address, 1
// whole second to another, or no last one; never when the clock went back. A recorded visit becomes the last one.
bool throttle_visit(VisitThrottle& throttle, bool record, core::ids::ItemId item, std::string_view address,
                    MonotonicInstant now);

bool split_contains_item(std::optional<core::SplitTree> split, core::ids::ItemId item);
bool split_has_too_many_leaves(const core::SplitTree& split);
// The tree when it has at most 8 leaves, each a distinct tab of the space.
std::optional<core::SplitTree> split_if_valid(core::SplitTree split, const ShellTables& shell,
                                              core::ids::SpaceId space);
// The engine's report of a window's split tree against the one the shell holds for it.
enum class NativeSplitCheck : std::uint8_t { Invalid = 0, Valid = 1, NoSplit = 2 };
// Valid when the reported tree has exactly the held tree's leaves and both fit the window's space.
NativeSplitCheck check_native_split(const std::optional<core::SplitTree>& held, const core::SplitTree& reported,
                                    const ShellTables& shell, core::ids::SpaceId space);
// The profile's 26-character id text is the text and the profile is not being deleted.
bool profile_text_matches(const core::ProfileRecord& profile, std::string_view id_text, bool being_deleted);
// A tab with an open view whose address is exactly the text.
bool item_address_is(const core::Item* item, std::string_view address);
// A page that may leave its window: a tab that waits for no navigation and whose native states are settled
// (`native_settled`: no view or sleep change of it is under way). With an address, a live view of an "http" or "https"
// page; without one, a tab with no live view that the shell's own item check (`shell_check`) admits.
bool item_is_settled_web_page(const ShellTables& shell, core::ids::ItemId item, bool native_settled, bool shell_check);
std::string default_space_name(std::optional<std::string_view> name, std::size_t space_count);
// The current Unix seconds less the age, never below 0.
std::optional<std::int64_t> unix_seconds_ago(std::optional<std::int64_t> age_seconds, platform::Clock& clock);

// The page commands; without an item they answer no_op / no_focused_window.
OperationAnswer print_page(EnginePort& engine, std::optional<core::ids::ItemId> item);
OperationAnswer open_devtools(EnginePort& engine, std::optional<core::ids::ItemId> item);
OperationAnswer stop_loading(EnginePort& engine, std::optional<core::ids::ItemId> item);

}  // namespace nomvel::app
