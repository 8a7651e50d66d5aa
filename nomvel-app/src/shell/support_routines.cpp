/*
 * Gives the shell its small decisions about engine answers, addresses, visits, splits and stored
 * times. Nearly all of it works from its arguments alone; throttle_visit also writes the throttle
 * it is given. split_if_valid and check_native_split share split_fits_space, so both hold a tree
 * to the same leaf limit and space rule. The page commands at the end share page_command, which
 * turns the engine's byte into an answer.
 */
#include "nomvel/app/shell/support_routines.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/selection.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

OperationAnswer answer_from_engine_byte(std::uint8_t byte) {
  switch (byte) {
    case kEngineQueued:
      return answers::kNativePending;
    case kEngineNotAdmitted:
      return answers::kNativeRefused;
    case kEngineUnsupported:
      return answers::kUnsupported;
    // A byte that matches none of the three named codes counts as success.
    default:
      return answers::kApplied;
  }
}

bool sites_differ(std::optional<std::string_view> first, std::string_view second) {
  if (!first) return true;
  const auto origin_of = [](std::string_view text) -> std::optional<std::string> {
    const auto parsed = url::parse(text);
    return parsed ? http_origin_text(*parsed) : std::nullopt;
  };
  const auto a = origin_of(*first);
  const auto b = origin_of(second);
  // Two addresses with origins compare by origin alone, so two paths on one site do not differ.
  // Without an origin on either side the raw texts decide, and an origin on one side alone means
  // they differ.
  if (a && b) return *a != *b;
  if (!a && !b) return *first != second;
  return true;
}

bool is_about_blank(const core::Item* item) {
  if (item == nullptr) return false;
  const auto* tab = std::get_if<core::Tab>(&item->kind);
  if (tab == nullptr) return false;
  // A tab that has no address yet counts as blank too.
  return !tab->url || tab->url->href() == kAboutBlank;
}

std::optional<std::string> public_address_or_none(std::optional<std::string_view> address) {
  if (!address || *address == kAboutBlank || !core::is_public_web_url_text(*address)) return std::nullopt;
  return std::string(*address);
}

std::optional<std::string> address_filter(std::optional<std::string_view> address, bool https_only,
                                          bool public_flag) {
  if (!address) return std::nullopt;
  const auto parsed = url::parse(*address);
  if (!parsed) return std::nullopt;
  // https_only decides alone: public_flag is not looked at once it is set. With both flags false
  // no address passes.
  if (https_only) return parsed->scheme() == "https" ? std::optional(std::string(*address)) : std::nullopt;
  if (public_flag && core::is_public_web_or_extension_url(*parsed)) return std::string(*address);
  return std::nullopt;
}

bool throttle_visit(VisitThrottle& throttle, bool record, ItemId item, std::string_view address,
                    MonotonicInstant now) {
  if (!record) return false;
  const auto last = throttle.last_visits.find(item);
  if (last != throttle.last_visits.end()) {
    // A clock reading before the last recorded visit is refused here, so the subtraction below
    // cannot give a negative gap.
    if (now < last->second.at) return false;
    // The cast drops fractions: if the gap were 10 seconds, 9.9 seconds would count as 9 and be
    // refused.
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(now - last->second.at);
    const auto gap = last->second.address == address ? kSameAddressVisitGap : kOtherAddressVisitGap;
    if (passed < gap) return false;
  }
  // Refused visits return before this line, so the gap runs from the last accepted visit and
  // repeated attempts do not extend it.
  throttle.last_visits[item] = RecordedVisit{std::string(address), now};
  throttle.recent_title_views.insert(item);
  return true;
}

bool split_contains_item(std::optional<core::SplitTree> split, ItemId item) {
  return split && core::split_tree_contains(*split, item);
}

bool split_has_too_many_leaves(const core::SplitTree& split) {
  return core::split_tree_leaves(split).size() > kMaxSplitLeaves;
}

namespace {

bool split_fits_space(const core::SplitTree& split, const ShellTables& shell, core::ids::SpaceId space) {
  return !split_has_too_many_leaves(split) && core::split_tree_is_valid_for_space(split, shell.items, shell.spaces, space);
}

}  // namespace

std::optional<core::SplitTree> split_if_valid(core::SplitTree split, const ShellTables& shell,
                                              core::ids::SpaceId space) {
  if (!split_fits_space(split, shell, space)) return std::nullopt;
  return split;
}

NativeSplitCheck check_native_split(const std::optional<core::SplitTree>& held, const core::SplitTree& reported,
                                    const ShellTables& shell, core::ids::SpaceId space) {
  if (!held) return NativeSplitCheck::NoSplit;
  auto reported_leaves = core::split_tree_leaves(reported);
  auto held_leaves = core::split_tree_leaves(*held);
  // Sorting makes the comparison ignore pane order: leaves 3, 1, 2 match 1, 2, 3, so a rearranged
  // split with the same tabs still passes.
  std::ranges::sort(reported_leaves);
  std::ranges::sort(held_leaves);
  if (reported_leaves != held_leaves || !split_fits_space(reported, shell, space) ||
      !split_fits_space(*held, shell, space)) {
    return NativeSplitCheck::Invalid;
  }
  return NativeSplitCheck::Valid;
}

bool profile_text_matches(const core::ProfileRecord& profile, std::string_view id_text, bool being_deleted) {
  return !being_deleted && profile.id.to_string() == id_text;
}

bool item_address_is(const core::Item* item, std::string_view address) {
  if (item == nullptr) return false;
  const auto* tab = std::get_if<core::Tab>(&item->kind);
  return tab != nullptr && tab->view_open && tab->url && tab->url->href() == address;
}

bool item_is_settled_web_page(const ShellTables& shell, ItemId item, bool native_settled, bool shell_check) {
  const core::Tab* tab = core::items_tab(shell.items, item);
  if (tab == nullptr || !native_settled || core::items_pending_navigation_serial(shell.items, item)) return false;
  // Without an address, a tab passes if it has no open view and the caller asked for the shell
  // check.
  if (!tab->url) return !tab->view_open && shell_check;
  const auto scheme = tab->url->scheme();
  return tab->view_open && (scheme == "http" || scheme == "https");
}

std::string default_space_name(std::optional<std::string_view> name, std::size_t space_count) {
  if (name) return std::string(*name);
  // The number comes from the count: with two spaces the next name is "Space 3". A given name is
  // used as it is, even when empty.
  return "Space " + std::to_string(space_count + 1);
}

std::optional<std::int64_t> unix_seconds_ago(std::optional<std::int64_t> age_seconds, platform::Clock& clock) {
  if (!age_seconds) return std::nullopt;
  const std::int64_t now = platform::now_unix_seconds(clock);
  // An age beyond the epoch (or a negative one that would overflow) is held to the range of stored times.
  if (*age_seconds >= now) return 0;
  // Adding a negative age to the maximum cannot overflow, so the test itself stays in range. With
  // now at 100, an age of -5 passes it and gives 105.
  if (*age_seconds < 0 && now > std::numeric_limits<std::int64_t>::max() + *age_seconds) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return now - *age_seconds;
}

namespace {

template <class Call>
OperationAnswer page_command(std::optional<ItemId> item, Call call) {
  // The engine is not called at all when there is no item.
  if (!item) return answers::kNoTarget;
  return answer_from_engine_byte(call(*item));
}

}  // namespace

OperationAnswer print_page(EnginePort& engine, std::optional<ItemId> item) {
  return page_command(item, [&](ItemId id) { return engine.print_item(id); });
}
OperationAnswer open_devtools(EnginePort& engine, std::optional<ItemId> item) {
  return page_command(item, [&](ItemId id) { return engine.open_item_devtools(id); });
}
OperationAnswer stop_loading(EnginePort& engine, std::optional<ItemId> item) {
  return page_command(item, [&](ItemId id) { return engine.stop_item_loading(id); });
}

}  // namespace nomvel::app
