#include "nomvel/engine/cookie_transfer.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "nomvel/core/navigation.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;

namespace cookie_transfer {

bool same_cookie(const GatheredCookie& a, const GatheredCookie& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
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

using CookieKey = std::tuple<std::string, std::string, std::string>;

CookieKey key_of(const GatheredCookie& cookie) { return {cookie.name, cookie.domain, cookie.path}; }

void fail_with_clearing(CookieTransfer& t, std::uint8_t clearing) {
  CookieTransferOutcome outcome;
  outcome.kind = kCookieOutcomeFailure;
  outcome.detail = t.detail;
  outcome.reason = t.stop_reason;
  outcome.clearing = clearing;
  deliver_cookie_transfer_outcome(t, outcome);
}

bool finished(const CookieTransfer& t) { return !t.shared || t.shared->finished.load(); }
bool copy_running(const CookieTransfer& t) { return t.shared && t.shared->state.load() == kCookieTransferWaiting; }

void clear_destination(const SharedCookieBatchTransfer& transfer) {
  CookieTransfer& t = *transfer;
  const auto fail_at_once = [&] { fail_with_clearing(t, kCookieClearingFailed); };
  if (!t.destination || !t.destination_profile || !cookie_transfer_before_hard_deadline(t) || !copy_running(t)) {
    return fail_at_once();
  }
  t.state = kTransferClearing;
  if (t.destination->DeleteAllCookies().failed()) return fail_at_once();
  const auto two = t.destination_profile->as_Profile2();
  if (!two || *two == nullptr) return fail_at_once();
  const wv::Hr hr = (*two)->ClearBrowsingDataAll([transfer](wv::Hr result, wv::ClearBrowsingDataOutcome) {
    cookie_transfer_clearing_completed(transfer, result);
  });
  if (hr.failed()) fail_at_once();
}

// The snapshot's cookie of `key`, or none.
const wv::Cookie* snapshot_cookie(const CookieTransfer& t, const CookieKey& key) {
  if (!t.snapshot) return nullptr;
  const auto found = std::ranges::find_if(*t.snapshot, [&](const wv::Cookie& cookie) {
    return CookieKey{cookie.name, cookie.domain, cookie.path} == key;
  });
  return found == t.snapshot->end() ? nullptr : &*found;
}

// Puts every written cookie back as the snapshot had it, then lists the destination to prove it. The calls' own
// failures are not acted on: the listing is what tells whether the destination is as it was.
void revert_destination(const SharedCookieBatchTransfer& transfer) {
  CookieTransfer& t = *transfer;
  if (!t.destination || !cookie_transfer_before_hard_deadline(t)) return fail_with_clearing(t, kCookieClearingFailed);
  t.state = kTransferReverting;
  const std::shared_ptr<wv::CookieManager> destination = t.destination;
  const std::vector<CookieKey> written(t.copied.begin(), t.copied.end());
  for (const CookieKey& key : written) {
    if (const wv::Cookie* held = snapshot_cookie(t, key)) {
      (void)destination->AddOrUpdateCookie(*held);
    } else {
      wv::Cookie written;
      std::tie(written.name, written.domain, written.path) = key;
      (void)destination->DeleteCookie(written);
    }
    // A stop that came in through one of these calls has ended the transfer.
    if (finished(t)) return;
  }
  t.state = kTransferRevertCheck;
  start_cookie_read(destination, t.sources, [transfer](CookieReadResult result) {
    cookie_transfer_revert_checked(transfer, std::move(result));
  });
}

class ClearingFinish final : public CookieTransferFinish {
 public:
  void fail(CookieTransfer& transfer, std::uint8_t reason) override {
    if (auto self = transfer.self.lock()) return advance_cookie_transfer(self, reason);
    transfer.detail = reason;
    fail_with_clearing(transfer, kCookieClearingFailed);
  }
};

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

SharedCookieBatchTransfer make_cookie_transfer(CookieTransferDestination destination,
                                               std::shared_ptr<wv::CookieManager> source,
                                               std::vector<std::string> source_urls, EngineInstant deadline,
                                               std::function<void(const CookieTransferOutcome&)> sink,
                                               platform::Clock* clock) {
  return make_cookie_transfer(std::move(destination), std::move(source), std::move(source_urls),
                              CookieTransferDeadlines{deadline, deadline}, std::move(sink), clock);
}

SharedCookieBatchTransfer make_cookie_transfer(CookieTransferDestination destination,
                                               std::shared_ptr<wv::CookieManager> source,
                                               std::vector<std::string> source_urls, CookieTransferDeadlines deadlines,
                                               std::function<void(const CookieTransferOutcome&)> sink,
                                               platform::Clock* clock) {
  auto transfer = std::make_shared<CookieTransfer>();
  transfer->destination = std::move(destination.cookies);
  transfer->destination_profile = std::move(destination.profile);
  transfer->source = std::move(source);
  transfer->attempt_limit = static_cast<std::uint32_t>(source_urls.size());
  transfer->sources = std::move(source_urls);
  transfer->state = kTransferListing;
  transfer->deadline = deadlines.steps;
  transfer->hard_deadline = deadlines.hard;
  transfer->sink = std::move(sink);
  transfer->clock = clock;
  transfer->finish = &destination_clearing_finish();
  transfer->after_copy = [](const SharedCookieBatchTransfer& copied) {
    copied->state = kTransferVerifying;
    arm_cookie_transfer_step(copied);
  };
  transfer->self = transfer;
  return transfer;
}

CookieTransferFinish& destination_clearing_finish() {
  static cookie_transfer::ClearingFinish finish;
  return finish;
}

bool cookie_transfer_before_deadline(const CookieTransfer& transfer) {
  const EngineInstant now = transfer.clock != nullptr ? transfer.clock->now() : platform::real_clock().now();
  return now < transfer.deadline;
}

bool cookie_transfer_before_hard_deadline(const CookieTransfer& transfer) {
  const EngineInstant now = transfer.clock != nullptr ? transfer.clock->now() : platform::real_clock().now();
  return now < transfer.hard_deadline;
}

void arm_cookie_transfer_step(const SharedCookieBatchTransfer& transfer) {
  CookieTransfer& t = *transfer;
  if (cookie_transfer::finished(t)) return;
  if (!t.destination) return advance_cookie_transfer(transfer, kTransferNoDestination);
  const bool verifying = t.state == kTransferVerifying;
  start_cookie_read(t.destination, t.sources, [transfer, verifying](CookieReadResult result) {
    if (verifying) {
      cookie_transfer_verification_completed(transfer, std::move(result));
    } else {
      cookie_transfer_list_completed(transfer, std::move(result));
    }
  });
}

void advance_cookie_transfer(const SharedCookieBatchTransfer& transfer, std::uint8_t code) {
  CookieTransfer& t = *transfer;
  if (cookie_transfer::finished(t)) return;
  if (t.writing) {
    if (!t.stop_during_write) t.stop_during_write = code;
    return;
  }
  // Undoing is not undone: a stop while the destination is put back leaves it unproven.
  if (t.state == kTransferReverting || t.state == kTransferRevertCheck) {
    return cookie_transfer::fail_with_clearing(t, kCookieClearingFailed);
  }
  t.detail = code;
  if (t.snapshot && !t.copied.empty()) return cookie_transfer::revert_destination(transfer);
  cookie_transfer::clear_destination(transfer);
}

void cookie_transfer_list_completed(const SharedCookieBatchTransfer& transfer, CookieReadResult result) {
  CookieTransfer& t = *transfer;
  if (cookie_transfer::finished(t)) return;
  if (!t.destination) return advance_cookie_transfer(transfer, kTransferNoDestination);
  if (t.state != kTransferListing) return advance_cookie_transfer(transfer, kTransferOutOfStep);
  if (!cookie_transfer_before_deadline(t)) return advance_cookie_transfer(transfer, kCookieBatchLate);
  if (!result) {
    if (result.error() == kCookieListDeadlineOnly) return request_cookie_batch(transfer);
    return advance_cookie_transfer(transfer, result.error());
  }
  t.snapshot.emplace();
  t.snapshot->reserve(result->size());
  for (const GatheredCookie& cookie : *result) {
    t.listed.insert(cookie_transfer::key_of(cookie));
    t.snapshot->push_back(cookie.cookie);
  }
  t.state = kCookieTransferAwaitingSource;
  t.awaited = 0;
  request_cookie_batch(transfer);
}

void cookie_transfer_clearing_completed(const SharedCookieBatchTransfer& transfer, wv::Hr hr) {
  CookieTransfer& t = *transfer;
  if (cookie_transfer::finished(t) || !t.destination || t.state != kTransferClearing) return;
  t.state = kTransferWipeCheck;
  const auto fail = [&] { cookie_transfer::fail_with_clearing(t, kCookieClearingFailed); };
  if (hr.failed() || !cookie_transfer_before_hard_deadline(t) || !cookie_transfer::copy_running(t)) return fail();
  const wv::Hr asked = t.destination->GetCookies("", [transfer](wv::Hr result, std::vector<wv::Cookie> cookies) {
    finish_cookie_wipe_check(transfer, result, std::move(cookies));
  });
  if (asked.failed()) fail();
}

void finish_cookie_wipe_check(const SharedCookieBatchTransfer& transfer, wv::Hr hr, std::vector<wv::Cookie> cookies) {
  CookieTransfer& t = *transfer;
  if (cookie_transfer::finished(t) || !t.destination || t.state != kTransferWipeCheck) return;
  const bool clean = hr.succeeded() && cookies.empty() && cookie_transfer_before_hard_deadline(t) &&
                     cookie_transfer::copy_running(t);
  cookies.clear();
  cookie_transfer::fail_with_clearing(t, clean ? kCookieClearedEmpty : kCookieClearingFailed);
}

void cookie_transfer_verification_completed(const SharedCookieBatchTransfer& transfer, CookieReadResult result) {
  CookieTransfer& t = *transfer;
  if (cookie_transfer::finished(t)) return;
  bool all_listed = result.has_value();
  if (all_listed) {
    std::set<cookie_transfer::CookieKey> listed;
    for (const GatheredCookie& cookie : *result) listed.insert(cookie_transfer::key_of(cookie));
    all_listed = std::ranges::all_of(t.copied, [&](const auto& key) { return listed.contains(key); });
  }
  if (all_listed && cookie_transfer_before_deadline(t)) {
    CookieTransferOutcome outcome;
    outcome.kind = kCookieOutcomeSuccess;
    deliver_cookie_transfer_outcome(t, outcome);
    return;
  }
  advance_cookie_transfer(transfer, kTransferVerificationFailed);
}

void cookie_transfer_revert_checked(const SharedCookieBatchTransfer& transfer, CookieReadResult result) {
  CookieTransfer& t = *transfer;
  if (cookie_transfer::finished(t) || t.state != kTransferRevertCheck) return;
  bool restored = result.has_value() && cookie_transfer_before_hard_deadline(t);
  if (restored) {
    std::set<cookie_transfer::CookieKey> listed;
    for (const GatheredCookie& cookie : *result) listed.insert(cookie_transfer::key_of(cookie));
    restored = std::ranges::all_of(t.copied, [&](const cookie_transfer::CookieKey& key) {
      return listed.contains(key) == (cookie_transfer::snapshot_cookie(t, key) != nullptr);
    }) && std::ranges::all_of(t.listed, [&](const cookie_transfer::CookieKey& key) { return listed.contains(key); });
  }
  cookie_transfer::fail_with_clearing(t, restored ? kCookieClearedEmpty : kCookieClearingFailed);
}

// ---- An agent's copy options ------------------------------------------------------------------------------------------

std::vector<std::uint8_t> cookie_copy_options(const std::vector<std::string>& urls) {
  std::vector<std::uint8_t> options;
  for (const std::string& url : urls) {
    options.insert(options.end(), url.begin(), url.end());
    options.push_back('\n');
  }
  return options;
}

std::expected<std::vector<std::string>, std::uint8_t> read_cookie_copy_options(std::span<const std::uint8_t> options) {
  std::vector<std::string> urls;
  std::string_view rest(reinterpret_cast<const char*>(options.data()), options.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::unexpected(kAgentCookieRefused);
    const std::string_view text = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (urls.size() == kCookieCopyMaxUrls || text.size() > kCookieCopyMaxUrlBytes) {
      return std::unexpected(kCookieBatchCountRefused);
    }
    // The agent's own text reaches the profile's cookie manager: only a web page's URL is asked for, as parsed.
    const auto parsed = url::parse(text);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty()) {
      return std::unexpected(kAgentCookieRefused);
    }
    urls.emplace_back(parsed->href());
  }
  if (urls.empty()) return std::unexpected(kCookieBatchCountRefused);
  return urls;
}

std::vector<std::string> cookie_url_variants(std::string_view url, std::span<const CookieOrigin> origins) {
  std::vector<std::string> variants;
  const auto parsed = url::parse(url);
  if (!parsed || !core::is_web_scheme(parsed->scheme()) || parsed->host().empty()) return variants;
  // Everything after the authority is kept as it is; the parser then drops a port that is the scheme's default.
  std::string rest(parsed->path());
  if (const auto query = parsed->query()) rest.append("?").append(*query);
  if (const auto fragment = parsed->fragment()) rest.append("#").append(*fragment);
  std::string userinfo;
  if (!parsed->username().empty() || !parsed->password().empty()) {
    userinfo.append(parsed->username());
    if (!parsed->password().empty()) userinfo.append(":").append(parsed->password());
    userinfo.append("@");
  }
  for (const CookieOrigin& origin : origins) {
    if (origin.port == 0) continue;
    const std::string text = std::string(origin.secure ? "https" : "http") + "://" + userinfo +
                             std::string(parsed->host()) + ":" + std::to_string(origin.port) + rest;
    const auto variant = url::parse(text);
    if (variant && core::is_public_web_url(*variant)) variants.emplace_back(variant->href());
  }
  return variants;
}

}  // namespace nomvel::engine
