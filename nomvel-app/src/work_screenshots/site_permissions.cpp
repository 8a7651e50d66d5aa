/*
 * Keeps, for each profile and site, whether the stored permission can be relied on. claim gives a
 * ticket with the site's current generation, and begin_screenshot_site_change raises that
 * generation, so older tickets fail run_if_site_ticket_current. A change runs in the order begin,
 * confirm, then destruction of the SiteChange. Without the confirm the site stays unconfirmed and
 * gives out no tickets. The free functions work on one table shared by the whole process.
 */
#include "nomvel/app/work_screenshots/site_permissions.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/record_media.hpp"

namespace nomvel::app::work_screenshots {

SiteChange::~SiteChange() {
  // Ends the change however its owner leaves the scope. After a confirm there is nothing left to
  // clear; without one, unconfirmed stays set until a later change is confirmed.
  if (entry_) release_screenshot_site_change(*entry_, generation_);
}

std::expected<std::shared_ptr<ScreenshotSiteEntry>, std::uint8_t> ScreenshotSiteTable::entry(
    core::ids::ProfileId profile, std::string_view site) {
  if (core::work::is_valid_source_url_text(site) != core::work::kAccepted) {
    return std::unexpected(kSiteRefused);
  }
  const auto found = entries_.with([&](auto& entries) -> std::expected<std::shared_ptr<ScreenshotSiteEntry>, std::uint8_t> {
    Key key{profile, std::string(site)};
    // Looked up before the limit test, so a full table still returns the entries it has and only a
    // new site gets kSiteNoRoom.
    if (const auto at = entries.find(key); at != entries.end()) return at->second;
    if (entries.size() >= kMaxScreenshotSiteEntries) return std::unexpected(kSiteNoRoom);
    return entries.emplace(std::move(key), std::make_shared<ScreenshotSiteEntry>()).first->second;
  });
  if (!found) return std::unexpected(kSitePoisoned);
  return *found;
}

std::expected<SiteTicket, std::uint8_t> ScreenshotSiteTable::claim(core::ids::ProfileId profile,
                                                                   std::string_view site) {
  // this-> is needed because the local variable entry already hides the method inside its own
  // initializer.
  auto entry = this->entry(profile, site);
  if (!entry) return std::unexpected(entry.error());
  const auto generation = (*entry)->flags.with([](const ScreenshotSiteFlags& flags) -> std::expected<std::uint64_t, std::uint8_t> {
    if (flags.changing || flags.unconfirmed) return std::unexpected(kSiteConflict);
    return flags.generation;
  });
  // An empty outer value means broken flags; the inner error is the conflict of a running or
  // unconfirmed change.
  if (!generation) return std::unexpected(kSitePoisoned);
  if (!*generation) return std::unexpected(generation->error());
  return SiteTicket{std::move(*entry), **generation};
}

std::expected<std::vector<ScreenshotSiteRow>, std::uint8_t> ScreenshotSiteTable::rows(core::ids::ProfileId profile,
                                                                                     std::vector<std::string> stored) {
  auto rows = entries_.with([&](const auto& entries) {
    // Ordered by site bytes, one row per site: an unconfirmed entry replaces the stored row of its site.
    std::map<std::string, bool, std::less<>> by_site;
    for (auto& site : stored) {
      // The key copies the site here, so this lookup has to come before the move below.
      const auto at = entries.find(Key{profile, site});
      const bool unconfirmed = at != entries.end() && screenshot_site_unconfirmed(*at->second);
      by_site.insert_or_assign(std::move(site), unconfirmed);
    }
    // Keys sort by profile first, so the scan starts at this profile's first entry and stops at
    // the next profile. With a and b stored and b and c unconfirmed, the rows are a false, b true
    // and c true.
    for (auto at = entries.lower_bound(Key{profile, std::string()}); at != entries.end() && at->first.first == profile;
         ++at) {
      if (screenshot_site_unconfirmed(*at->second)) by_site.insert_or_assign(at->first.second, true);
    }
    std::vector<ScreenshotSiteRow> out;
    out.reserve(by_site.size());
    for (auto& [site, unconfirmed] : by_site) out.push_back({site, unconfirmed});
    return out;
  });
  stored.clear();
  if (!rows) return std::unexpected(kSitePoisoned);
  return std::move(*rows);
}

ScreenshotSiteTable& screenshot_site_table() {
  // Built on the first call; the language runs this initialisation once even if several threads
  // arrive together.
  static ScreenshotSiteTable table;
  return table;
}

std::expected<std::shared_ptr<ScreenshotSiteEntry>, std::uint8_t> screenshot_site_entry(core::ids::ProfileId profile,
                                                                                        std::string_view site) {
  return screenshot_site_table().entry(profile, site);
}

std::expected<SiteTicket, std::uint8_t> claim_screenshot_site(core::ids::ProfileId profile, std::string_view site) {
  return screenshot_site_table().claim(profile, site);
}

std::expected<std::vector<ScreenshotSiteRow>, std::uint8_t> screenshot_site_rows(core::ids::ProfileId profile,
                                                                                 std::vector<std::string> stored) {
  return screenshot_site_table().rows(profile, std::move(stored));
}

bool site_ticket_is_current(const ScreenshotSiteFlags& flags, std::uint64_t generation) {
  return flags.generation == generation && !flags.changing && !flags.unconfirmed;
}

bool run_if_site_ticket_current(const SiteTicket& ticket, const std::function<void()>& action) {
  // ticket.entry must not be null, so callers test it first. The action runs inside the with call
  // on the flags: no change can begin halfway through it, and it must not enter the same entry's
  // flags itself.
  return ticket.entry->flags
      .with([&](const ScreenshotSiteFlags& flags) {
        if (!site_ticket_is_current(flags, ticket.generation)) return false;
        action();
        return true;
      })
      .value_or(false);
}

std::expected<SiteChange, std::uint8_t> begin_screenshot_site_change(const std::shared_ptr<ScreenshotSiteEntry>& entry,
                                                                     std::uint8_t mode,
                                                                     std::uint64_t expected_generation) {
  const auto begun = entry->flags.with([&](ScreenshotSiteFlags& flags) -> std::expected<std::uint64_t, std::uint8_t> {
    if (mode == kSiteChangeFromTicket) {
      // Refuses without setting again, so a change that is already running can still be confirmed.
      if (!site_ticket_is_current(flags, expected_generation)) return std::unexpected(kSiteConflict);
    } else if (flags.changing) {
      // The running change can no longer be confirmed: the list it stored may not be the one asked for last.
      flags.again = true;
      return std::unexpected(kSiteConflict);
    }
    // Comes before the flags are changed, so a closed switch leaves the generation and both marks
    // as they were.
    if (!begin_switch_change(*entry->access)) return std::unexpected(kSiteNoRoom);
    // Set before the limit test on purpose of order: at the maximum the generation cannot rise,
    // and this mark alone makes the existing tickets fail.
    flags.unconfirmed = true;
    if (flags.generation == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(kSiteNoRoom);
    // Going from 7 to 8, tickets of 7 stop being current, and confirm and release must name 8 to
    // have an effect.
    ++flags.generation;
    flags.changing = true;
    flags.again = false;
    return flags.generation;
  });
  if (!begun) return std::unexpected(kSitePoisoned);
  if (!*begun) return std::unexpected(begun->error());
  entry->waiters.wake();
  std::vector<std::function<void()>> calls;
  (void)entry->watchers.with([&](const ScreenshotSiteWatchers& watchers) {
    // Copied out and called after the with call has ended, so a watcher may itself watch or
    // unwatch this entry. In return, a call copied here can still run after it has been unwatched.
    for (const auto& [id, call] : watchers.calls) calls.push_back(call);
  });
  for (auto& call : calls) call();
  return SiteChange(entry, **begun);
}

std::uint8_t confirm_screenshot_site_change(const SiteChange& change) {
  return change.entry()
      ->flags
      .with([&](ScreenshotSiteFlags& flags) {
        // A conflict leaves the marks as they are. When the SiteChange is then destroyed, its
        // release clears only changing, and the site stays unconfirmed.
        if (!flags.changing || flags.again || flags.generation != change.generation()) return kSiteConflict;
        flags.changing = false;
        flags.unconfirmed = false;
        return kSiteConfirmed;
      })
      .value_or(kSitePoisoned);
}

void release_screenshot_site_change(ScreenshotSiteEntry& entry, std::uint64_t generation) {
  (void)entry.flags.with([&](ScreenshotSiteFlags& flags) {
    // Change 8 may be confirmed and 9 begun before the object of 8 is destroyed. The test keeps
    // that late release from ending 9.
    if (flags.generation == generation) flags.changing = false;
  });
}

// Broken flags count as unconfirmed, so rows reports such a site as unconfirmed too.
bool screenshot_site_unconfirmed(ScreenshotSiteEntry& entry) {
  return entry.flags.with([](const ScreenshotSiteFlags& flags) { return flags.unconfirmed; }).value_or(true);
}

std::optional<std::uint64_t> watch_screenshot_site(ScreenshotSiteEntry& entry, std::function<void()> call) {
  const auto id = entry.watchers.with([&](ScreenshotSiteWatchers& watchers) {
    // Ids count up and are not handed out again after an unwatch, so an old id does not remove a
    // later watcher.
    const auto id = watchers.next++;
    watchers.calls.emplace(id, std::move(call));
    return id;
  });
  // Without an id the call was not registered and will not run.
  if (!id) return std::nullopt;
  return *id;
}

// An id that was already removed changes nothing.
void unwatch_screenshot_site(ScreenshotSiteEntry& entry, std::uint64_t watch) {
  (void)entry.watchers.with([&](ScreenshotSiteWatchers& watchers) { watchers.calls.erase(watch); });
}

}  // namespace nomvel::app::work_screenshots
