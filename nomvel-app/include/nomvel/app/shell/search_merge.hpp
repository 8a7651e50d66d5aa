#pragma once
// Which results of one search's merged list the person sees. Two rules decide: a result whose action repeats an
// earlier result's action is dropped, and each group of kinds is held to a cap. The list is de-duplicated in merge
// order, sorted by kind, capped and cut to its first 14, in that order, so that the source that answered first wins
// a repeated address and the caps pick the best-ranked results.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/search.hpp"

namespace nomvel::app {

inline constexpr std::size_t kMaxShownSearchResults = 14;

// The variant's prefix ("note:", "tab:", "url:", "command:") followed by the action's text.
std::string search_action_key(const ipc::SearchAction& action);
// Bookmarks count together with history; every other kind is a group of its own. A group's cap and a kind's rank
// are the launcher's own rules (`core::search::result_kind_limit` and `result_kind_order`).
std::string_view search_kind_group(std::string_view kind);

// True when the result's action key is new; the key is then remembered.
bool search_action_unseen(std::set<std::string>& seen, const ipc::SearchResult& result);
// True when fewer results of the group were examined before this one than its cap; every result examined counts.
bool search_kind_under_cap(std::map<std::string, std::size_t, std::less<>>& counts, const ipc::SearchResult& result);

// The shown list of a merged list: de-duplicated in merge order, stably sorted by rank, capped, first 14.
std::vector<ipc::SearchResult> merge_search_results(std::vector<ipc::SearchResult> merged);

}  // namespace nomvel::app
