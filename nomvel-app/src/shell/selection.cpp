#include "nomvel/app/shell/selection.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {

namespace {

using core::ids::ItemId;

// Short lists are sorted by insertion, longer ones by a stable merge sort: both keep equal elements in their given
// order, so the result does not depend on the method.
constexpr std::size_t kInsertionSortLimit = 20;

// A bottom-up merge sort over one buffer of the list's size, taking from the left run on ties.
template <class T, class Less>
void shell_merge_sort(std::vector<T>& list, Less less) {
  std::vector<T> buffer(list.size());
  for (std::size_t width = 1; width < list.size(); width *= 2) {
    for (std::size_t begin = 0; begin < list.size(); begin += 2 * width) {
      const std::size_t middle = std::min(begin + width, list.size());
      const std::size_t end = std::min(begin + 2 * width, list.size());
      std::size_t left = begin, right = middle, out = begin;
      while (left < middle && right < end) {
        buffer[out++] = less(list[right], list[left]) ? std::move(list[right++]) : std::move(list[left++]);
      }
      while (left < middle) buffer[out++] = std::move(list[left++]);
      while (right < end) buffer[out++] = std::move(list[right++]);
    }
    list.swap(buffer);
  }
}

template <class T, class Less>
void shell_stable_sort(std::vector<T>& list, Less less) {
  if (list.size() > kInsertionSortLimit) {
    shell_merge_sort(list, less);
    return;
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    T moving = std::move(list[i]);
    std::size_t j = i;
    for (; j > 0 && less(moving, list[j - 1]); --j) list[j] = std::move(list[j - 1]);
    list[j] = std::move(moving);
  }
}

// A tab whose view the engine holds: the only kind of item a window may be given.
bool is_live_tab(const core::ItemsTable& items, ItemId id) {
  const core::Tab* tab = core::items_tab(items, id);
  return tab && tab->view_open;
}

bool shown_in_any_window(const ShellWindows& windows, ItemId item) {
  for (const std::uint64_t number : windows.order) {
    const auto it = windows.records.find(number);
    if (it == windows.records.end()) continue;
    const ShellWindowRecord& w = it->second;
    if (w.active_item == item) return true;
    if (w.split && core::split_tree_contains(*w.split, item)) return true;
  }
  return false;
}

// Absent sorts before every present instant.
bool instant_before(const std::optional<MonotonicInstant>& a, const std::optional<MonotonicInstant>& b) {
  if (!a || !b) return !a && b;
  return *a < *b;
}

template <class Key>
std::vector<std::pair<Key, ItemId>> keyed_items(const std::vector<ItemId>& items, auto key_of) {
  std::vector<std::pair<Key, ItemId>> keyed;
  keyed.reserve(items.size());
  for (const ItemId id : items) keyed.emplace_back(key_of(id), id);
  return keyed;
}

}  // namespace

std::optional<ChosenTab> choose_tab_for_window(const ShellTables& shell, const ShellWindowRecord& window) {
  if (shell.excluded_profiles.contains(window.profile)) return std::nullopt;
  std::optional<ChosenTab> chosen;
  for (const auto& [item, page] : shell.pages) {
    if (page.update_serial == 0 || page.withheld != 0 || page.retained_address) continue;
    if (!is_live_tab(shell.items, item) || item_profile(shell, item) != window.profile) continue;
    if (shown_in_any_window(shell.windows, item)) continue;
    if (!chosen || page.update_serial >= chosen->page->update_serial) {
      chosen = ChosenTab{item, &page, page.last_update};
    }
  }
  return chosen;
}

void order_items_least_recent_first(const ShellTables& shell, std::vector<ItemId>& items) {
  struct Key {
    bool later_group;
    std::optional<MonotonicInstant> instant;
  };
  auto keyed = keyed_items<Key>(items, [&](ItemId id) {
    return Key{!shell.priority_items.contains(id), latest_item_instant(shell, id)};
  });
  shell_stable_sort(keyed, [](const auto& a, const auto& b) {
    if (a.first.later_group != b.first.later_group) return b.first.later_group;
    if (instant_before(a.first.instant, b.first.instant)) return true;
    if (instant_before(b.first.instant, a.first.instant)) return false;
    return a.second < b.second;
  });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = keyed[i].second;
}

void order_items_most_recent_first(const ShellTables& shell, std::vector<ItemId>& items) {
  auto keyed = keyed_items<std::optional<MonotonicInstant>>(items, [&](ItemId id) {
    return latest_item_instant(shell, id);
  });
  shell_stable_sort(keyed, [](const auto& a, const auto& b) {
    if (instant_before(b.first, a.first)) return true;
    if (instant_before(a.first, b.first)) return false;
    return b.second < a.second;
  });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = keyed[i].second;
}

std::vector<LauncherItem> merge_scored_suggestions(std::vector<ScoredSuggestion> bookmarks,
                                                   const std::vector<ScoredSuggestion>& history) {
  shell_stable_sort(bookmarks, [](const ScoredSuggestion& a, const ScoredSuggestion& b) { return a.score > b.score; });
  std::vector<LauncherItem> merged;
  merged.reserve(bookmarks.size() + history.size());
  std::size_t next = 0;
  for (const ScoredSuggestion& h : history) {
    while (next < bookmarks.size() && bookmarks[next].score >= h.score) merged.push_back(std::move(bookmarks[next++].item));
    merged.push_back(h.item);
  }
  while (next < bookmarks.size()) merged.push_back(std::move(bookmarks[next++].item));
  return merged;
}

void offer_launcher_commands(const LauncherQuery& query, std::optional<std::string_view> context_address,
                             AppStorePort& settings, std::vector<LauncherItem>& results) {
  using core::search::SearchScope;
  if (context_address && context_address->starts_with(kNewTabContextPrefix)) return;
  if (query.scope != SearchScope::All && query.scope != SearchScope::Commands) return;

  // Each feature's switch is read at most once per query.
  std::array<std::optional<bool>, kFeatureNames.size()> switches;
  auto feature_on = [&](std::string_view feature) {
    const auto at = std::ranges::find(kFeatureNames, feature) - kFeatureNames.begin();
    if (static_cast<std::size_t>(at) >= switches.size()) return feature_switch_enabled(settings, feature);
    auto& known = switches[static_cast<std::size_t>(at)];
    if (!known) known = feature_switch_enabled(settings, feature);
    return *known;
  };

  std::size_t offered = 0;
  for (const core::KeyboardCommand& command : core::keyboard_command_table()) {
    if (offered == kOfferedCommandLimit) break;
    if (command.id == kLauncherToggleCommand) continue;
    if (command.group == kAlternateCommandGroup || command.group == kWorkPaneCommandGroup) continue;
    if (core::utf8::to_lower_full(command.label).find(query.text) == std::string::npos) continue;
    if (const auto feature = core::tool_for_command(command.id); feature && !feature_on(*feature)) continue;
    results.push_back(LauncherItem{kLauncherCommandKind, std::string(command.id), std::string(kCommandSource),
                                   std::string(command.label), std::string(command.windows_accelerator.value_or("")),
                                   std::nullopt});
    ++offered;
  }
}

void order_launcher_items_by_source(std::vector<LauncherItem>& items) {
  shell_stable_sort(items, [](const LauncherItem& a, const LauncherItem& b) {
    return core::search::result_kind_order(a.source) < core::search::result_kind_order(b.source);
  });
}

std::optional<std::string> http_origin_text(const url::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  return url.origin();
}

void order_urls_same_origin_first(std::vector<std::string>& urls, std::string_view origin) {
  std::vector<std::string> others;
  std::size_t kept = 0;
  for (std::string& text : urls) {
    const auto parsed = url::parse(text);
    const auto own = parsed ? http_origin_text(*parsed) : std::nullopt;
    if (own && *own == origin) {
      if (&urls[kept] != &text) urls[kept] = std::move(text);
      ++kept;
    } else {
      others.push_back(std::move(text));
    }
  }
  std::ranges::move(others, urls.begin() + static_cast<std::ptrdiff_t>(kept));
}

}  // namespace nomvel::app
