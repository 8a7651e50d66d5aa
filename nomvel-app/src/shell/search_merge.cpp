#include "nomvel/app/shell/search_merge.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "nomvel/core/search/suggestions.hpp"

namespace nomvel::app {

std::string search_action_key(const ipc::SearchAction& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ipc::search_action::OpenNote>) {
          return "note:" + a.id;
        } else if constexpr (std::is_same_v<A, ipc::search_action::ActivateTab>) {
          return "tab:" + a.id;
        } else if constexpr (std::is_same_v<A, ipc::search_action::OpenUrl>) {
          return "url:" + a.url;
        } else {
          return "command:" + a.id;
        }
      },
      action);
}

std::string_view search_kind_group(std::string_view kind) { return kind == "bookmark" ? "history" : kind; }

bool search_action_unseen(std::set<std::string>& seen, const ipc::SearchResult& result) {
  return seen.insert(search_action_key(result.action)).second;
}

bool search_kind_under_cap(std::map<std::string, std::size_t, std::less<>>& counts, const ipc::SearchResult& result) {
  const std::string_view group = search_kind_group(result.kind);
  auto it = counts.find(group);
  if (it == counts.end()) it = counts.emplace(std::string(group), 0).first;
  const bool keep = it->second < core::search::result_kind_limit(group);
  ++it->second;
  return keep;
}

std::vector<ipc::SearchResult> merge_search_results(std::vector<ipc::SearchResult> merged) {
  // The rules keep state from one result to the next, so each runs as a plain loop in list order.
  std::set<std::string> seen;
  std::vector<ipc::SearchResult> unique;
  for (auto& r : merged) {
    if (search_action_unseen(seen, r)) unique.push_back(std::move(r));
  }
  // Stable by rank: equal ranks keep their list order through the index.
  std::vector<std::pair<std::uint8_t, std::size_t>> order;
  for (std::size_t i = 0; i < unique.size(); ++i) order.emplace_back(core::search::result_kind_order(unique[i].kind), i);
  std::ranges::sort(order);
  std::map<std::string, std::size_t, std::less<>> counts;
  std::vector<ipc::SearchResult> shown;
  for (const auto& [rank, i] : order) {
    if (search_kind_under_cap(counts, unique[i]) && shown.size() < kMaxShownSearchResults) {
      shown.push_back(std::move(unique[i]));
    }
  }
  return shown;
}

}  // namespace nomvel::app
