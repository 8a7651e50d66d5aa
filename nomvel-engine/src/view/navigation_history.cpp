#include "nomvel/engine/navigation_history.hpp"

#include <limits>

#include "nomvel/json/reader.hpp"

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

bool read_entry(Reader& r, HistoryEntry& entry) {
  if (!r.begin_object("a history entry")) return false;
  bool has_id = false;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = r.next_member(first, key);
    if (step == Reader::Step::Fail) return false;
    if (step == Reader::Step::End) break;
    bool read = false;
    if (key == "id") {
      read = r.read_signed(entry.id, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                           "i64");
      has_id = true;
    } else if (key == "title") {
      read = read_lenient_text(r, entry.title);
    } else if (key == "url") {
      read = read_lenient_text(r, entry.url);
    } else {
      read = r.skip_value();
    }
    if (!read) return false;
  }
  r.leave();
  return has_id;
}

bool read_entries(Reader& r, std::vector<HistoryEntry>& entries) {
  if (!r.begin_array("an array of history entries")) return false;
  for (bool first = true;; first = false) {
    const auto step = r.next_element(first);
    if (step == Reader::Step::Fail) return false;
    if (step == Reader::Step::End) break;
    if (entries.size() == kMaxHistoryEntries) return false;
    if (!read_entry(r, entries.emplace_back())) return false;
  }
  r.leave();
  return true;
}

}  // namespace navigation_history

std::optional<NavigationHistory> read_navigation_history(std::string_view text) {
  using namespace navigation_history;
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
      read = read_entries(r, entries.emplace());
    } else if (key != "currentIndex" && key != "entries") {
      read = r.skip_value();
    }
    if (!read) return std::nullopt;
  }
  r.leave();
  if (!r.finish() || !current || !entries || *current >= entries->size()) return std::nullopt;
  return NavigationHistory{std::move(*entries), *current};
}

}  // namespace nomvel::engine
