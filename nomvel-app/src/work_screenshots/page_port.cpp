/*
 * Carries one page's screenshot requests from question to grant within a run.
 * admit_page_screenshot_request stores the request in page.record with the site ticket of its
 * lease, and record_screenshot_answer later takes it out, checks the stored answer and makes or
 * returns the page's grant. check_origin_screenshot notes the address of an undecided origin, and
 * page_screenshot_verdict reports on that address afterwards. Leases sit in page.registry and are
 * found by origin. page_screenshot_port wraps these functions as callbacks that share ownership of
 * the page.
 */
#include "nomvel/app/work_screenshots/page_port.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/record_media.hpp"

namespace nomvel::app::work_screenshots {

namespace {

ScreenshotSiteTable& page_port_sites(PageRunContext& page) {
  // A page without a table of its own uses the one shared by the whole process.
  return page.sites != nullptr ? *page.sites : screenshot_site_table();
}

bool page_port_exchange_ready(const PageRunRecord& record) {
  return !record.exchange || work_context::page_exchange_state(*record.exchange) <= kPortExchangeStateMax;
}

bool page_port_key_of_page(const PageRunContext& page, const ScreenshotRequestKey& key) {
  // Only entries 0 and 2 are compared, so a key that differs in ids[1] passes here although
  // page_matches turns it down.
  return key.ids[0] == page.identity[0] && key.ids[2] == page.identity[2];
}

std::shared_ptr<ScreenshotLease> page_port_lease(PageRunContext& page, std::string_view origin) {
  return page.registry->leases
      .with([&](const auto& leases) -> std::shared_ptr<ScreenshotLease> {
        const auto at = leases.find(origin);
        return at == leases.end() ? nullptr : at->second;
      })
      .value_or(nullptr);
}

// The origin's lease of this page, registered when the registry holds none for it and the page fewer than 16.
std::shared_ptr<ScreenshotLease> page_port_register(PageRunContext& page, std::string_view origin) {
  // Call this only after screenshots_allowed_now has passed, because switch_ticket dereferences
  // page.capability. The claim fails while the site's permission is changing or unconfirmed, and
  // then no lease is made.
  auto ticket = page_port_sites(page).claim(page.profile, origin);
  if (!ticket) return nullptr;
  auto lease = std::make_shared<ScreenshotLease>(switch_ticket(page.capability), page.profile, page.identity[2],
                                                 std::string(origin));
  (void)lease->flags.with([&](ScreenshotLeaseFlags& flags) { flags.site_ticket = *ticket; });
  return page.registry->leases
      .with([&](auto& leases) -> std::shared_ptr<ScreenshotLease> {
        // Another call may have added the origin since the caller looked. That lease wins, and the
        // one built above is dropped.
        if (const auto at = leases.find(origin); at != leases.end()) return at->second;
        const auto held =
            std::ranges::count_if(leases, [&](const auto& entry) { return entry.second->page == page.identity[2]; });
        // Leases of other pages in the registry do not count. With 15 held by this page a 16th
        // goes in, and the next new origin gets null.
        if (static_cast<std::size_t>(held) >= kPageScreenshotRequestsMax) return nullptr;
        return leases.emplace(std::string(origin), std::move(lease)).first->second;
      })
      .value_or(nullptr);
}

std::optional<SiteTicket> page_port_lease_slot(ScreenshotLease& lease) {
  auto slot = lease.flags.with([](const ScreenshotLeaseFlags& flags) { return flags.site_ticket; });
  if (!slot) return std::nullopt;
  return *slot;
}

}  // namespace

bool page_matches(PageRunContext& page, const ScreenshotRequestKey& key) { return key.ids == page.identity; }

bool screenshot_level_granted(PageRunContext& page) { return page.level.load() == 2; }

bool screenshots_allowed_now(PageRunContext& page) {
  if (!page.capability || !switch_is_on(*page.capability) || !page.run) return false;
  if (work_runtime::run_stop_state(*page.run) != work_runtime::kRunMayGoOn) return false;
  if (page.clock->now() >= work_runtime::run_deadline(*page.run)) return false;
  // A page without a grant passes here; once it holds one, that grant must still be admissible as
  // well. The check enters page.record, so do not call this function from inside another with on
  // that record.
  return page.record
      .with(
          [](const PageRunRecord& record) { return !record.grant || page_screenshot_admissible(*record.grant->grant); })
      .value_or(false);
}

std::uint8_t check_origin_screenshot(PageRunContext& page, const ScreenshotRequestKey& key, std::string_view origin) {
  if (!screenshots_allowed_now(page) || !page_port_key_of_page(page, key) ||
      core::work::is_valid_source_url_text(origin) != core::work::kAccepted) {
    return kPortRefused;
  }
  std::uint8_t state = screenshot_lease_state(*page.registry, origin);
  if (state == kNoLease) {
    if (!page_port_register(page, origin)) return kPortRefused;
    state = kLeaseUndecided;
  }
  if (state == kLeaseGranted) return kPortGranted;
  if (state == kLeaseClosed || state == kNoLease) return kPortRefused;
  (void)page.record.with([&](PageRunRecord& record) { record.address = std::string(origin); });
  // The address noted above lets page_screenshot_verdict report on this origin later. A granted or
  // refused origin returns earlier and leaves the previous address in place.
  return kPortPending;
}

std::uint8_t admit_page_screenshot_request(PageRunContext& page, std::uint64_t generation,
                                           const ScreenshotRequestKey& key, std::string_view origin, bool ask) {
  if (!screenshots_allowed_now(page)) return kPortRefused;
  const bool ready =
      page.record.with([](const PageRunRecord& record) { return !record.closed && page_port_exchange_ready(record); })
          .value_or(false);
  if (!ready || !page_port_key_of_page(page, key) ||
      core::work::is_valid_source_url_text(origin) != core::work::kAccepted) {
    return kPortRefused;
  }
  const bool repeated =
      page.record
          .with([&](PageRunRecord& record) {
            const auto& pending = record.pending;
            // A repeat of a request that already got an answer other than kPortRefused is turned
            // down. Its pending entry is left alone, so the person's answer to it can still be
            // recorded.
            if (pending && pending->key == key && pending->generation == generation && pending->origin == origin &&
                pending->answer != kPortRefused) {
              return true;
            }
            // Stored without origin or slot at first. If a later step refuses,
            // record_screenshot_answer finds an entry it cannot grant, and the earlier request is
            // gone.
            record.pending = PendingScreenshotRequest{key, generation, std::nullopt, std::nullopt, kPortRefused};
            return false;
          })
          .value_or(true);
  // A broken record also ends here, through the value_or(true) above.
  if (repeated) return kPortRefused;
  std::shared_ptr<ScreenshotLease> lease;
  std::uint8_t answer = kPortAsk;
  // An origin already granted needs no question, so it takes the second branch even with ask set
  // and can end in kPortGranted. Without ask, an undecided origin returns kPortPending and the
  // pending entry stays unfilled.
  if (ask && screenshot_lease_state(*page.registry, origin) != kLeaseGranted) {
    lease = page_port_register(page, origin);
  } else {
    answer = check_origin_screenshot(page, key, origin);
    if (answer != kPortGranted) return answer;
    lease = page_port_lease(page, origin);
  }
  const std::optional<SiteTicket> slot = lease ? page_port_lease_slot(*lease) : std::nullopt;
  // The lease may be an older one from the registry whose site has changed since, so its ticket is
  // tested before the request becomes answerable.
  if (!slot || !slot->entry || !run_if_site_ticket_current(*slot, [] {})) return kPortRefused;
  (void)page.record.with([&](PageRunRecord& record) {
    // Another request may have replaced the entry since it was stored; only an entry with the same
    // key and generation is filled in.
    if (!record.pending || record.pending->key != key || record.pending->generation != generation) return;
    record.pending->origin = std::string(origin);
    record.pending->slot = slot;
    record.pending->answer = answer;
  });
  return answer;
}

std::uint8_t page_screenshot_verdict(PageRunContext& page) {
  const auto address = page.record.with([](const PageRunRecord& record) { return record.address; });
  // The outer value is empty when the record is broken, the inner one when no address is noted or
  // the question was cleared.
  if (!address || !*address) return kPortNoAddress;
  if (!screenshots_allowed_now(page)) return kPortRefused;
  switch (screenshot_lease_state(*page.registry, **address)) {
    case kLeaseUndecided:
    case kLeaseAsking:
      return kPortPending;
    case kLeaseGranted:
      return kPortGranted;
    // Takes in kLeaseClosed and kNoLease.
    default:
      return kPortRefused;
  }
}

void clear_page_screenshot_question(PageRunContext& page) {
  (void)page.record.with([](PageRunRecord& record) {
    // Only the noted address and the unanswered request go; the page's grant and level stay.
    record.address.reset();
    record.pending.reset();
  });
}

asio::awaitable<std::shared_ptr<PageScreenshotGrant>> record_screenshot_answer(std::shared_ptr<PageRunContext> page,
                                                                               std::uint64_t generation,
                                                                               ScreenshotRequestKey key,
                                                                               std::uint8_t answer_flag) {
  // The request is taken out before it is checked, so it can be answered once. An answer with the
  // wrong generation or key uses it up too.
  auto taken = page->record.with([](PageRunRecord& record) { return std::exchange(record.pending, std::nullopt); })
                   .value_or(std::nullopt);
  if (!taken || taken->generation != generation || taken->key != key || !taken->origin || !taken->slot) {
    co_return nullptr;
  }
  if (!page->run || work_runtime::run_stop_state(*page->run) != work_runtime::kRunMayGoOn) co_return nullptr;
  // The person's own answer, as the Work stores it: an allowing answer must carry the allowing bit.
  const std::optional<std::uint8_t> stored = co_await page->answers->stored_answer_state();
  constexpr std::uint8_t kRefusedState = 2;
  const bool allowing = answer_flag == 0;
  // For an allowing answer the stored values 1 and 3 pass and 0 fails. The value 2 fails for both
  // kinds of answer.
  if (!stored || *stored == kRefusedState || (allowing && (*stored & 1U) == 0)) co_return nullptr;
  if (!co_await page->answers->run_owned()) co_return nullptr;
  const auto level = static_cast<std::uint8_t>(allowing ? 2 : 1);
  std::uint8_t seen = page->level.load();
  // The level only rises: an allowing answer takes it from 1 to 2, while at 2 the loop ends at
  // once. A failed exchange reloads seen, so a rise made by another thread is kept.
  while (seen < level && !page->level.compare_exchange_weak(seen, level)) {
  }
  // The run, the deadline or the switch may have changed during the awaits above, so they are
  // tested again before a grant is made.
  if (!screenshots_allowed_now(*page)) co_return nullptr;
  auto grant = page->record.with([&](PageRunRecord& record) -> std::shared_ptr<PageScreenshotGrant> {
    if (record.closed || !page_port_exchange_ready(record)) return nullptr;
    if (!record.grant) {
      auto made = std::make_shared<PageScreenshotGrant>(
          PageScreenshotGrant{page->run, page->clock, page->page_capability, *taken->slot, *taken->origin});
      record.grant = PageScreenshotHeld{*taken->origin, taken->key, made};
      return made;
    }
    // A page holds one grant. The same origin and key get the same object back; a different origin
    // or key gets null, and the held grant stays as it is.
    if (record.grant->origin == *taken->origin && record.grant->key == taken->key) return record.grant->grant;
    return nullptr;
  });
  if (!grant || !*grant) co_return nullptr;
  // The site ticket was taken when the request was admitted and may have gone stale since. A grant
  // that fails here stays in the record, and screenshots_allowed_now refuses for as long as it is
  // inadmissible.
  if (!page_screenshot_admissible(**grant)) co_return nullptr;
  co_return *grant;
}

namespace {
// A named coroutine copies its parameters into its own frame. The page therefore stays alive even
// if the function object that started it is destroyed, which the captures of a coroutine lambda
// would not ensure.
asio::awaitable<std::shared_ptr<PageScreenshotGrant>> page_port_answer(std::shared_ptr<PageRunContext> page,
                                                                       std::uint64_t generation,
                                                                       ScreenshotRequestKey key, std::uint8_t flag) {
  co_return co_await record_screenshot_answer(std::move(page), generation, key, flag);
}
}  // namespace

PageScreenshotPort page_screenshot_port(std::shared_ptr<PageRunContext> page) {
  PageScreenshotPort port;
  port.page_matches = [page](const ScreenshotRequestKey& key) { return page_matches(*page, key); };
  port.screenshot_level_granted = [page] { return screenshot_level_granted(*page); };
  port.screenshots_allowed_now = [page] { return screenshots_allowed_now(*page); };
  port.admit_page_screenshot_request = [page](std::uint64_t generation, const ScreenshotRequestKey& key,
                                              std::string_view origin, bool ask) {
    return admit_page_screenshot_request(*page, generation, key, origin, ask);
  };
  port.check_origin_screenshot = [page](const ScreenshotRequestKey& key, std::string_view origin) {
    return check_origin_screenshot(*page, key, origin);
  };
  port.page_screenshot_verdict = [page] { return page_screenshot_verdict(*page); };
  port.clear_page_screenshot_question = [page] { clear_page_screenshot_question(*page); };
  // Made at once, run when the agent awaits it.
  port.record_screenshot_answer = [page](std::uint64_t generation, ScreenshotRequestKey key, std::uint8_t flag) {
    return std::function<asio::awaitable<std::shared_ptr<PageScreenshotGrant>>()>(
        [page, generation, key, flag] { return page_port_answer(page, generation, key, flag); });
  };
  return port;
}

}  // namespace nomvel::app::work_screenshots
