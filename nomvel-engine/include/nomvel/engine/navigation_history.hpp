#pragma once
// The reader of a view's back-and-forward history as the DevTools protocol's "Page.getNavigationHistory" answers it.
// It is strict about the shape (an object with an integer current index inside a bounded list of entries, each with
// an integer id) and bounded in size, and lenient only about titles and URLs, which become empty when they are not
// short texts. Anything else gives no history at all, never a partial one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::engine {

inline constexpr std::string_view kNavigationHistoryMethod = "Page.getNavigationHistory";
inline constexpr std::size_t kMaxHistoryTextBytes = 1'048'576;
inline constexpr std::size_t kMaxHistoryEntries = 1'024;
inline constexpr std::size_t kMaxHistoryFieldBytes = 8'192;

struct HistoryEntry {
  std::int64_t id = 0;
  std::string title;
  std::string url;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct NavigationHistory {
  std::vector<HistoryEntry> entries;
  std::uint64_t current_index = 0;  // always below the number of entries
  friend bool operator==(const NavigationHistory&, const NavigationHistory&) = default;
};

std::optional<NavigationHistory> read_navigation_history(std::string_view text);

// ---- An agent's reading --------------------------------------------------------------------------------------------

// An agent view moves only between entries it recorded, by their ids: its reading takes at most 512 entries, each
// with a unique non-negative id and a URL text, and keeps a URL only when it parses (as its serialization) and is
// not "about:blank". Any fault gives nothing.
inline constexpr std::size_t kMaxAgentHistoryEntries = 512;

struct NavigationHistoryReplyEntry {
  std::optional<std::string> url;
  std::int64_t id = 0;
  friend bool operator==(const NavigationHistoryReplyEntry&, const NavigationHistoryReplyEntry&) = default;
};
struct NavigationHistoryReply {
  std::uint64_t current_index = 0;  // always below the number of entries
  std::vector<NavigationHistoryReplyEntry> entries;
  friend bool operator==(const NavigationHistoryReply&, const NavigationHistoryReply&) = default;
};

std::optional<NavigationHistoryReply> read_navigation_history_entries(std::string_view text);

}  // namespace nomvel::engine
