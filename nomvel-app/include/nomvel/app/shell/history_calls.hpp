#pragma once
// The history work the store reader runs for the shell: the history list's calls (a page, forgetting addresses,
// clearing) and the history half of the address field's suggestions. Arguments outside their limits give an empty
// answer without a store call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app {

inline constexpr std::size_t kHistoryTextMaxBytes = 4'096;
inline constexpr std::size_t kForgetUrlsMax = 100;
inline constexpr std::uint32_t kHistorySuggestionLimit = 10;

enum class HistoryRange : std::uint8_t { Hour, Day, Week, Everything };

struct HistoryPageCall {
  std::string query;
  HistoryRange range = HistoryRange::Everything;
  std::optional<std::string> before;  // a decimal row id; any other text counts as none
  std::uint32_t limit = 0;
};
struct HistoryForgetCall {
  std::vector<std::string> urls;
};
struct HistoryClearCall {};
struct HistoryClearSinceCall {
  std::int64_t since = 0;  // Unix seconds
};
// Answered by the shell itself; never run here.
struct HistoryClosedTabsCall {};
struct HistoryReopenClosedCall {};
using HistoryCall = std::variant<HistoryPageCall, HistoryForgetCall, HistoryClearCall, HistoryClearSinceCall,
                                 HistoryClosedTabsCall, HistoryReopenClosedCall>;

struct HistoryPageAnswer {
  std::vector<HistoryPageVisit> visits;
  std::optional<std::string> next_cursor;  // only after a full page
  friend bool operator==(const HistoryPageAnswer&, const HistoryPageAnswer&) = default;
};
struct HistoryRemovalAnswer {
  bool ok = false;
  std::uint64_t removed = 0;
  friend bool operator==(const HistoryRemovalAnswer&, const HistoryRemovalAnswer&) = default;
};
struct HistoryUnsupported {
  friend bool operator==(const HistoryUnsupported&, const HistoryUnsupported&) = default;
};
using HistoryCallAnswer = std::variant<HistoryPageAnswer, HistoryRemovalAnswer, HistoryUnsupported>;

// Runs the call against the store port at the given present time (Unix seconds).
HistoryCallAnswer run_history_call(AppStorePort& store, core::ids::ProfileId profile, const HistoryCall& call,
                                   std::int64_t now_seconds);

// The history suggestions for typed text: at most 10 records; none for text of 4,097 bytes or more.
std::vector<HistoryPageVisit> history_suggestions_for(AppStorePort& store, core::ids::ProfileId profile,
                                                      std::string_view text);

}  // namespace nomvel::app
