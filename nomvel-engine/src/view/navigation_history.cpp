#include "nomvel/engine/navigation_history.hpp"

#include <limits>
#include <unordered_set>

#include "nomvel/json/reader.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace navigation_history {

using json::Reader;

// A text of at most 8,192 bytes; anything else (another type, a longer text) reads as empty.
bool read_lenient_text(Reader& r, std::string& out) {
  r.skip_whitespace();
  if (r.peek() != '"') {
    out.clear();
    return r.skip_value();
  }
  if (!r.read_string(out)) return false;
  if (out.size() > kMaxHistoryFieldBytes) out.clear();
  return true;
}

// How strictly an answer is read: the tab's report tolerates odd entries, an agent's record does not.
struct HistoryRules {
  std::size_t max_entries = kMaxHistoryEntries;
  // Ids must be unique and non-negative and every entry must carry a URL text: the agent steps between entries by
  // their ids, so an ambiguous or negative one could send it somewhere its record never was.
  bool strict = false;
};

bool read_entry(Reader& r, HistoryEntry& entry, const HistoryRules& rules) {
  if (!r.begin_object("a history entry")) return false;
  bool has_id = false;
  bool has_url = false;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = r.next_member(first, key);
    if (step == Reader::Step::Fail) return false;
    if (step == Reader::Step::End) break;
    bool read = false;
    if (key == "id") {
      read = !has_id && r.read_signed(entry.id, rules.strict ? 0 : std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), "i64");
      has_id = true;
    } else if (key == "title") {
      read = read_lenient_text(r, entry.title);
    } else if (key == "url") {
      read = !has_url && (rules.strict ? r.read_string(entry.url) : read_lenient_text(r, entry.url));
      has_url = true;
    } else {
      read = r.skip_value();
    }
    if (!read) return false;
  }
  r.leave();
  return has_id && (has_url || !rules.strict);
}

bool read_entries(Reader& r, std::vector<HistoryEntry>& entries, const HistoryRules& rules) {
  if (!r.begin_array("an array of history entries")) return false;
  for (bool first = true;; first = false) {
    const auto step = r.next_element(first);
    if (step == Reader::Step::Fail) return false;
    if (step == Reader::Step::End) break;
    if (entries.size() == rules.max_entries) return false;
    if (!read_entry(r, entries.emplace_back(), rules)) return false;
  }
  r.leave();
  if (rules.strict) {
    std::unordered_set<std::int64_t> seen;
    for (const auto& entry : entries) {
      if (!seen.insert(entry.id).second) return false;
    }
  }
  return true;
}

std::optional<NavigationHistory> read_history(std::string_view text, const HistoryRules& rules) {
  if (text.size() > kMaxHistoryTextBytes) return std::nullopt;
  Reader r(text, json::work_conventions);
  if (!r.begin_object("a navigation history")) return std::nullopt;
  std::optional<std::uint64_t> current;
  std::optional<std::vector<HistoryEntry>> entries;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = r.next_member(first, key);
    if (step == Reader::Step::Fail) return std::nullopt;
    if (step == Reader::Step::End) break;
    bool read = false;
    // A repeated key would make the answer ambiguous: it refuses the history.
    if (key == "currentIndex" && !current) {
      std::uint64_t index = 0;
      read = r.read_unsigned(index, std::numeric_limits<std::uint64_t>::max(), "u64");
      current = index;
    } else if (key == "entries" && !entries) {
      read = read_entries(r, entries.emplace(), rules);
    } else if (key != "currentIndex" && key != "entries") {
      read = r.skip_value();
    }
    if (!read) return std::nullopt;
  }
  r.leave();
  if (!r.finish() || !current || !entries || *current >= entries->size()) return std::nullopt;
  return NavigationHistory{std::move(*entries), *current};
}

}  // namespace navigation_history

std::optional<NavigationHistory> read_navigation_history(std::string_view text) {
  return navigation_history::read_history(text, {});
}

std::optional<NavigationHistoryReply> read_navigation_history_entries(std::string_view text) {
  auto read = navigation_history::read_history(text, {kMaxAgentHistoryEntries, true});
  if (!read) return std::nullopt;
  NavigationHistoryReply reply;
  reply.current_index = read->current_index;
  reply.entries.reserve(read->entries.size());
  for (auto& entry : read->entries) {
    std::optional<std::string> url;
    // The blank page is where a fresh view starts: no page an agent could have asked for.
    if (entry.url != "about:blank") {
      if (const auto parsed = url::parse(entry.url)) url = std::string(parsed->href());
    }
    reply.entries.push_back({std::move(url), entry.id});
  }
  return reply;
}

}  // namespace nomvel::engine
