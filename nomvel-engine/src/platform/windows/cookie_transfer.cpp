#include "nomvel/engine/cookie_transfer.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;

namespace cookie_transfer {

bool same_cookie(const GatheredCookie& a, const GatheredCookie& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

platform::Clock& clock_of(const CookieTransfer& transfer) {
  return transfer.clock != nullptr ? *transfer.clock : platform::real_clock();
}

// Issues GetCookies for the URL at `read.index`, or hands the gathered list to the sink after the last one. The
// progress is in the cell on entry.
void read_next(const CookieRead& read) {
  CookieReadCell& cell = *read.cell;
  if (read.index >= read.urls->size()) {
    CookieReadProgress done = std::move(*cell.progress);
    cell.progress.reset();
    if (done.sink) done.sink(std::move(done.gathered));
    return;
  }
  const wv::Hr hr = read.manager->GetCookies((*read.urls)[read.index], [read](wv::Hr result,
                                                                             std::vector<wv::Cookie> cookies) {
    read_transfer_cookies_for_url(read, result, std::move(cookies));
  });
  if (hr.succeeded()) return;
  // The completion will not run: the read ends here, unless it already ran and took the progress.
  if (!cell.progress || cell.borrowed) return;
  CookieReadProgress failed = std::move(*cell.progress);
  cell.progress.reset();
  if (failed.sink) failed.sink(std::unexpected(kCookieReadCallFailed));
}

// Adds the URL's cookies to `progress`; the error kind that ends the read, or none.
std::optional<std::uint8_t> gather_url_cookies(CookieReadProgress& progress, const std::vector<wv::Cookie>& cookies) {
  if (cookies.size() > kCookieReadMaxCookies) return kCookieReadOverLimit;
  for (const wv::Cookie& native : cookies) {
    GatheredCookie cookie = gather_cookie(native);
    if (std::ranges::any_of(progress.gathered, [&](const GatheredCookie& held) { return same_cookie(held, cookie); })) {
      continue;
    }
    const std::size_t units = 2 * (cookie.name.size() + cookie.domain.size() + cookie.path.size());
    if (units > kCookieReadTextBudget - progress.text_units || progress.gathered.size() >= kCookieReadMaxCookies) {
      return kCookieReadOverLimit;
    }
    progress.text_units += units;
    progress.gathered.push_back(std::move(cookie));
  }
  return std::nullopt;
}

bool listed_in(const std::vector<GatheredCookie>& list, const GatheredCookie& cookie) {
  return std::ranges::any_of(list, [&](const GatheredCookie& held) { return same_cookie(held, cookie); });
}

void clear_destination(const SharedCookieTransferRecord& transfer) {
  CookieTransfer& t = *transfer;
  const auto fail_at_once = [&] {
    finish_cookie_transfer(t, CookieTransferOutcome{kCookieTransferFailed, t.detail, t.reason,
                                                    kDestinationClearingFailed});
  };
  if (!t.destination || !t.destination->cookies || !t.destination->profile || !cookie_transfer_before_deadline(t) ||
      t.state.load() != kCookieTransferWaiting) {
    return fail_at_once();
  }
  t.step = kTransferClearing;
  if (t.destination->cookies->DeleteAllCookies().failed()) return fail_at_once();
  const auto two = t.destination->profile->as_Profile2();
  if (!two || *two == nullptr) return fail_at_once();
  const wv::Hr hr = (*two)->ClearBrowsingDataAll([transfer](wv::Hr result, wv::ClearBrowsingDataOutcome) {
    cookie_transfer_clearing_completed(transfer, result);
  });
  if (hr.failed()) fail_at_once();
}

}  // namespace cookie_transfer

GatheredCookie gather_cookie(const wv::Cookie& cookie) {
  return GatheredCookie{cookie.name, cookie.domain, cookie.path, cookie};
}

void start_cookie_read(const std::shared_ptr<wv::CookieManager>& manager, std::vector<std::string> urls,
                       CookieReadSink sink) {
  if (!manager) {
    if (sink) sink(std::unexpected(kCookieReadCallFailed));
    return;
  }
  auto cell = std::make_shared<CookieReadCell>();
  cell->progress.emplace(CookieReadProgress{{}, 0, std::move(sink)});
  cookie_transfer::read_next(
      CookieRead{manager, std::make_shared<const std::vector<std::string>>(std::move(urls)), 0, std::move(cell)});
}

void read_transfer_cookies_for_url(const CookieRead& read, wv::Hr hr, std::vector<wv::Cookie> cookies) {
  if (!read.cell) return;
  CookieReadCell& cell = *read.cell;
  if (cell.borrowed || !cell.progress) return;
  CookieReadProgress progress = std::move(*cell.progress);
  cell.progress.reset();
  std::optional<std::uint8_t> error;
  if (hr.failed()) {
    error = kCookieReadCallFailed;
  } else {
    cell.borrowed = true;
    error = cookie_transfer::gather_url_cookies(progress, cookies);
    cell.borrowed = false;
  }
  if (error) {
    CookieReadSink sink = std::move(progress.sink);
    progress.gathered.clear();
    if (sink) sink(std::unexpected(*error));
    return;
  }
  cell.progress = std::move(progress);
  cookie_transfer::read_next(CookieRead{read.manager, read.urls, read.index + 1, read.cell});
}

SharedCookieTransferRecord make_cookie_transfer(CookieTransferDestination destination,
                                                std::shared_ptr<wv::CookieManager> source,
                                                std::vector<std::string> source_urls, EngineInstant deadline,
                                                CookieTransferSink sink, platform::Clock* clock) {
  auto transfer = std::make_shared<CookieTransfer>();
  transfer->destination = std::move(destination);
  transfer->source = std::move(source);
  transfer->source_urls = std::move(source_urls);
  transfer->deadline = deadline;
  transfer->sink = std::move(sink);
  transfer->clock = clock;
  return transfer;
}

bool cookie_transfer_before_deadline(const CookieTransfer& transfer) {
  return cookie_transfer::clock_of(transfer).now() < transfer.deadline;
}

void finish_cookie_transfer(CookieTransfer& transfer, CookieTransferOutcome outcome) {
  if (transfer.finished.exchange(true)) return;
  CookieTransferSink sink = std::move(transfer.sink);
  transfer.sink = nullptr;
  if (sink) sink(outcome);
}

void arm_cookie_transfer_step(const SharedCookieTransferRecord& transfer) {
  CookieTransfer& t = *transfer;
  if (t.finished.load()) return;
  if (!t.destination || !t.destination->cookies) return advance_cookie_transfer(transfer, kTransferNoDestination);
  const bool verifying = t.step == kTransferVerifying;
  start_cookie_read(t.destination->cookies, t.source_urls, [transfer, verifying](CookieReadResult result) {
    if (verifying) {
      cookie_transfer_verification_completed(transfer, std::move(result));
    } else {
      cookie_transfer_list_completed(transfer, std::move(result));
    }
  });
}

void advance_cookie_transfer(const SharedCookieTransferRecord& transfer, std::uint8_t code) {
  CookieTransfer& t = *transfer;
  if (t.finished.load()) return;
  t.detail = code;
  cookie_transfer::clear_destination(transfer);
}

void cookie_transfer_deadline(const SharedCookieTransferRecord& transfer) {
  CookieTransfer& t = *transfer;
  if (t.finished.load() || t.step != kTransferAwaitingSource || t.awaited_source >= t.source_urls.size()) return;
  if (!cookie_transfer_before_deadline(t)) return advance_cookie_transfer(transfer, kTransferTimedOut);
  if (!t.source || !t.batch) return advance_cookie_transfer(transfer, kTransferSourceUnreadable);
  const wv::Hr hr = t.source->GetCookies(t.source_urls[t.awaited_source],
                                         [transfer](wv::Hr result, std::vector<wv::Cookie> cookies) {
                                           if (transfer->batch) transfer->batch(transfer, result, std::move(cookies));
                                         });
  if (hr.failed()) advance_cookie_transfer(transfer, kTransferSourceUnreadable);
}

void cookie_transfer_list_completed(const SharedCookieTransferRecord& transfer, CookieReadResult result) {
  CookieTransfer& t = *transfer;
  if (t.finished.load()) return;
  if (!t.destination) return advance_cookie_transfer(transfer, kTransferNoDestination);
  if (t.step != kTransferListing) return advance_cookie_transfer(transfer, kTransferOutOfStep);
  if (!cookie_transfer_before_deadline(t)) return advance_cookie_transfer(transfer, kTransferTimedOut);
  if (!result) {
    if (result.error() == kCookieListDeadlineOnly) return cookie_transfer_deadline(transfer);
    return advance_cookie_transfer(transfer, result.error());
  }
  t.listed = std::move(*result);
  t.step = kTransferAwaitingSource;
  t.awaited_source = 0;
  cookie_transfer_deadline(transfer);
}

void cookie_transfer_clearing_completed(const SharedCookieTransferRecord& transfer, wv::Hr hr) {
  CookieTransfer& t = *transfer;
  if (t.finished.load() || !t.destination || t.step != kTransferClearing) return;
  t.step = kTransferWipeCheck;
  const auto fail = [&] {
    finish_cookie_transfer(t, CookieTransferOutcome{kCookieTransferFailed, t.detail, t.reason,
                                                    kDestinationClearingFailed});
  };
  if (hr.failed() || !cookie_transfer_before_deadline(t) || t.state.load() != kCookieTransferWaiting ||
      !t.destination->cookies) {
    return fail();
  }
  const wv::Hr asked = t.destination->cookies->GetCookies(
      "", [transfer](wv::Hr result, std::vector<wv::Cookie> cookies) {
        finish_cookie_wipe_check(transfer, result, std::move(cookies));
      });
  if (asked.failed()) fail();
}

void finish_cookie_wipe_check(const SharedCookieTransferRecord& transfer, wv::Hr hr, std::vector<wv::Cookie> cookies) {
  CookieTransfer& t = *transfer;
  if (t.finished.load() || !t.destination || t.step != kTransferWipeCheck) return;
  const bool clean = hr.succeeded() && cookies.empty() && cookie_transfer_before_deadline(t) &&
                     t.state.load() == kCookieTransferWaiting;
  cookies.clear();
  finish_cookie_transfer(t, CookieTransferOutcome{kCookieTransferFailed, t.detail, t.reason,
                                                  clean ? kDestinationClearedEmpty : kDestinationClearingFailed});
}

void cookie_transfer_verification_completed(const SharedCookieTransferRecord& transfer, CookieReadResult result) {
  CookieTransfer& t = *transfer;
  if (t.finished.load()) return;
  const bool all_listed =
      result && std::ranges::all_of(t.copied, [&](const GatheredCookie& c) { return cookie_transfer::listed_in(*result, c); });
  if (all_listed && cookie_transfer_before_deadline(t)) {
    finish_cookie_transfer(t, CookieTransferOutcome{kCookieTransferSucceeded, 0, {}, kDestinationNotCleared});
    return;
  }
  advance_cookie_transfer(transfer, kTransferVerificationFailed);
}

}  // namespace nomvel::engine
