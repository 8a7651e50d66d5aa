#pragma once
// The screenshot permission of each (profile, site): an entry whose generation moves with every change of the
// remembered screenshot sites, so a ticket handed out before a change lapses as the change begins, and a change that
// could not be confirmed keeps the site closed until an unconditional change is confirmed.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_screenshots/access_switch.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/wake_word.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app::work_screenshots {

// Site operation codes.
inline constexpr std::uint8_t kSiteRefused = 0;
inline constexpr std::uint8_t kSiteNoRoom = 1;
inline constexpr std::uint8_t kSiteConflict = 2;
inline constexpr std::uint8_t kSitePoisoned = 5;
inline constexpr std::uint8_t kSiteConfirmed = 9;

inline constexpr std::size_t kMaxScreenshotSiteEntries = 4096;

// An unconditional change (Settings) and one made by the holder of a ticket of the expected generation.
inline constexpr std::uint8_t kSiteChangeAnyway = 0;
inline constexpr std::uint8_t kSiteChangeFromTicket = 1;

struct ScreenshotSiteFlags {
  std::uint64_t generation = 0;
  bool changing = false;
  bool again = false;
  bool unconfirmed = false;
};

struct ScreenshotSiteWatchers {
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> calls;
};

struct ScreenshotSiteEntry {
  std::shared_ptr<AccessSwitch> access = new_access_switch(kSwitchPending);
  base::WakeWord waiters;
  base::PoisonableLock<ScreenshotSiteFlags> flags;
  // The asynchronous waits that must end once a ticket lapses; called, outside every lock, as each change begins.
  base::PoisonableLock<ScreenshotSiteWatchers> watchers;
};

struct SiteTicket {
  std::shared_ptr<ScreenshotSiteEntry> entry;
  std::uint64_t generation = 0;
};

// A begun change; destroyed, it lets the change go (confirmed or not).
class SiteChange {
 public:
  SiteChange(std::shared_ptr<ScreenshotSiteEntry> entry, std::uint64_t generation)
      : entry_(std::move(entry)), generation_(generation) {}
  SiteChange(SiteChange&& other) noexcept
      : entry_(std::exchange(other.entry_, nullptr)), generation_(other.generation_) {}
  SiteChange& operator=(SiteChange&&) = delete;
  SiteChange(const SiteChange&) = delete;
  ~SiteChange();

  const std::shared_ptr<ScreenshotSiteEntry>& entry() const { return entry_; }
  std::uint64_t generation() const { return generation_; }

 private:
  std::shared_ptr<ScreenshotSiteEntry> entry_;
  std::uint64_t generation_;
};

struct ScreenshotSiteRow {
  std::string site;
  bool unconfirmed = false;
  friend bool operator==(const ScreenshotSiteRow&, const ScreenshotSiteRow&) = default;
};

class ScreenshotSiteTable {
 public:
  std::expected<std::shared_ptr<ScreenshotSiteEntry>, std::uint8_t> entry(core::ids::ProfileId profile,
                                                                          std::string_view site);
  std::expected<SiteTicket, std::uint8_t> claim(core::ids::ProfileId profile, std::string_view site);
  // The stored list is taken over: it is dropped when the table is poisoned.
  std::expected<std::vector<ScreenshotSiteRow>, std::uint8_t> rows(core::ids::ProfileId profile,
                                                                   std::vector<std::string> stored);

 private:
  using Key = std::pair<core::ids::ProfileId, std::string>;
  base::PoisonableLock<std::map<Key, std::shared_ptr<ScreenshotSiteEntry>, std::less<>>> entries_;
};

// The process's table, created on first use and kept until the process ends.
ScreenshotSiteTable& screenshot_site_table();

std::expected<std::shared_ptr<ScreenshotSiteEntry>, std::uint8_t> screenshot_site_entry(core::ids::ProfileId profile,
                                                                                        std::string_view site);
std::expected<SiteTicket, std::uint8_t> claim_screenshot_site(core::ids::ProfileId profile, std::string_view site);
std::expected<std::vector<ScreenshotSiteRow>, std::uint8_t> screenshot_site_rows(core::ids::ProfileId profile,
                                                                                 std::vector<std::string> stored);

bool site_ticket_is_current(const ScreenshotSiteFlags& flags, std::uint64_t generation);
// Runs `action` under the entry's lock; it must take neither the table's lock nor this entry's.
bool run_if_site_ticket_current(const SiteTicket& ticket, const std::function<void()>& action);
std::expected<SiteChange, std::uint8_t> begin_screenshot_site_change(const std::shared_ptr<ScreenshotSiteEntry>& entry,
                                                                     std::uint8_t mode,
                                                                     std::uint64_t expected_generation);
std::uint8_t confirm_screenshot_site_change(const SiteChange& change);
void release_screenshot_site_change(ScreenshotSiteEntry& entry, std::uint64_t generation);
bool screenshot_site_unconfirmed(ScreenshotSiteEntry& entry);
// `call` runs each time a change of the entry begins, until unwatched; none when the watcher lock is poisoned.
std::optional<std::uint64_t> watch_screenshot_site(ScreenshotSiteEntry& entry, std::function<void()> call);
void unwatch_screenshot_site(ScreenshotSiteEntry& entry, std::uint64_t watch);

}  // namespace nomvel::app::work_screenshots
