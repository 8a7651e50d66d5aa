#pragma once
// What a page task of a Work step is aimed at: a site, by the start address the person or the lead wrote, or a web
// search, by its query.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace nomvel::work_composition::open_objective {

// Compile serves the first two; a search result is read as a Site page by the browse task, and the last kind is
// carried by runners that compile does not serve. Compile refuses both.
enum class PageTaskTargetKind : std::uint8_t { Site, WebSearch, SearchResult, Unserved };

// A result page that listed results, with what the steward recorded of them.
struct PageStatusResults {
  std::string data;
  friend bool operator==(const PageStatusResults&, const PageStatusResults&) = default;
};
// A result page without results: 0 a human check, 1 a consent wall, 2 no results, 3 unreadable.
struct PageStatusNoResults {
  std::uint8_t reason = 2;
  friend bool operator==(const PageStatusNoResults&, const PageStatusNoResults&) = default;
};
// No status: the page never opened, or the run left nothing.
using ReadPageStatus = std::variant<std::monostate, PageStatusResults, PageStatusNoResults>;

// What the browse page task knows of a page opened from a web search's result, shared with the search-result
// steward, which fills the page status the task takes out after the run. The host and the kind are set at creation
// and only read after; the flags and the status slot are read and written under the record's lock.
struct PageReadStatus {
  std::optional<std::string> result_host;
  std::uint8_t result_kind = 0;

  // Replaces any status recorded before.
  void record_page_status(ReadPageStatus status) {
    const std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }
  // The status recorded so far, leaving the slot empty.
  friend ReadPageStatus take_read_page_status(PageReadStatus& record) {
    const std::lock_guard lock(record.mutex_);
    return std::exchange(record.status_, std::monostate{});
  }
  std::pair<bool, bool> flags() const {
    const std::lock_guard lock(mutex_);
    return flags_;
  }
  void set_flags(std::pair<bool, bool> flags) {
    const std::lock_guard lock(mutex_);
    flags_ = flags;
  }

 private:
  mutable std::mutex mutex_;
  std::pair<bool, bool> flags_{false, false};
  ReadPageStatus status_;
};

// The record of a read of one search result: the host only for result kind 4.
inline constexpr std::uint8_t kResultKindWithHost = 4;

}  // namespace nomvel::work_composition::open_objective
