#include "nomvel/engine/cookie_batch.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/secret.hpp"
#include "nomvel/platform/webview2/values.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;

namespace cookie_batch {

bool deadline_passed(const CookieTransfer& transfer) {
  const EngineInstant now = transfer.clock != nullptr ? transfer.clock->now() : std::chrono::steady_clock::now();
  return now >= transfer.deadline;
}

bool copy_running(const CookieTransfer& transfer) {
  return transfer.shared && transfer.shared->state.load() == kCookieTransferWaiting;
}

bool finished(const CookieTransfer& transfer) { return !transfer.shared || transfer.shared->finished.load(); }

void fail(CookieTransfer& transfer, std::uint8_t reason) {
  if (finished(transfer)) return;
  if (transfer.finish != nullptr) {
    transfer.finish->fail(transfer, reason);
    return;
  }
  // Without a finish step of its own the failure still ends the transfer; its destination was not proven clear, and
  // a failure always says how its clearing went.
  CookieTransferOutcome outcome;
  outcome.detail = reason;
  outcome.clearing = kCookieClearingFailed;
  deliver_cookie_transfer_outcome(transfer, outcome);
}

// The first error class of a write is a cookie the destination refuses as given; every other is the call failing.
std::uint8_t write_failure_reason(wv::Hr hr) { return hr == wv::E_INVALIDARG ? kCookieBatchUnreadable : kCookieBatchFailed; }

std::string_view without_leading_dot(std::string_view domain) {
  if (domain.starts_with('.')) domain.remove_prefix(1);
  return domain;
}

// Cookie values are sign-in secrets: the copies a transfer drops are overwritten before their memory goes back.
void wipe_cookie_values(std::vector<wv::Cookie>& cookies) noexcept {
  for (wv::Cookie& cookie : cookies) platform::wipe_text(cookie.value);
}

struct WipedCookies {
  explicit WipedCookies(std::vector<wv::Cookie>& cookies) : cookies(cookies) {}
  ~WipedCookies() { wipe_cookie_values(cookies); }
  WipedCookies(const WipedCookies&) = delete;
  WipedCookies& operator=(const WipedCookies&) = delete;
  std::vector<wv::Cookie>& cookies;
};

// Clears the borrow however the answer is left.
struct BorrowedTransfer {
  explicit BorrowedTransfer(CookieTransfer& transfer) : transfer(transfer) { transfer.borrowed = true; }
  ~BorrowedTransfer() { transfer.borrowed = false; }
  BorrowedTransfer(const BorrowedTransfer&) = delete;
  BorrowedTransfer& operator=(const BorrowedTransfer&) = delete;
  CookieTransfer& transfer;
};

}  // namespace cookie_batch

namespace cookie_batch {

// RFC 7230's token: visible ASCII without the separators.
bool is_http_token(std::string_view text) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 32 && byte < 127 && kSeparators.find(c) == std::string_view::npos;
  });
}

// Whether the destination's own cookie of the same name, domain and path, as listed before the copy, stays in place
// of `source`: a session cookie on either side stays, and otherwise the source replaces it only when it lives more
// than a second longer.
bool destination_keeps_its_own(const CookieTransfer& transfer, const wv::Cookie& source) {
  if (!transfer.snapshot) return false;
  const auto held = std::ranges::find_if(*transfer.snapshot, [&](const wv::Cookie& cookie) {
    return cookie.name == source.name && cookie.domain == source.domain && cookie.path == source.path;
  });
  if (held == transfer.snapshot->end()) return false;
  if (held->is_session() || source.is_session()) return true;
  return !(source.expires > held->expires + 1);
}

}  // namespace cookie_batch

std::uint8_t check_transfer_cookie(const wv::Cookie& cookie) {
  for (const std::string* text : {&cookie.name, &cookie.value, &cookie.domain, &cookie.path}) {
    if (count_utf16_units(*text, kTransferCookieTextUnits) > kTransferCookieTextUnits) return kCookieBatchCountRefused;
  }
  const std::size_t bytes = cookie.name.size() + cookie.value.size() + cookie.domain.size() + cookie.path.size();
  if (bytes > kTransferCookieBytes) return kCookieBatchCountRefused;
  if (!cookie_batch::is_http_token(cookie.name) || cookie.domain.empty()) return kCookieBatchUnreadable;
  for (const std::string* text : {&cookie.value, &cookie.domain, &cookie.path}) {
    if (text->find('\0') != std::string::npos) return kCookieBatchUnreadable;
  }
  if (cookie.same_site != "None" && cookie.same_site != "Lax" && cookie.same_site != "Strict") {
    return kCookieBatchUnreadable;
  }
  // A cross-site cookie sent over plain http could be read by anyone on the path.
  if (cookie.same_site == "None" && !cookie.is_secure) return kCookieBatchUnreadable;
  const bool session_expiry = cookie.expires == -1;
  if (!session_expiry && !(std::isfinite(cookie.expires) && cookie.expires >= 0)) return kCookieBatchUnreadable;
  return 0;
}

bool cookie_pattern_matches(const CookiePattern& pattern, const wv::Cookie& cookie) {
  if (!pattern.name.empty() && pattern.name != cookie.name) return false;
  const std::string_view wanted = cookie_batch::without_leading_dot(pattern.domain);
  const std::string_view domain = cookie_batch::without_leading_dot(cookie.domain);
  if (wanted.empty()) return false;
  if (domain == wanted) return true;
  return domain.size() > wanted.size() && domain.ends_with(wanted) && domain[domain.size() - wanted.size() - 1] == '.';
}

void deliver_cookie_transfer_outcome(CookieTransfer& transfer, const CookieTransferOutcome& outcome) {
  if (!transfer.shared || transfer.shared->finished.exchange(true)) return;
  transfer.state = kCookieTransferDone;
  if (transfer.snapshot) cookie_batch::wipe_cookie_values(*transfer.snapshot);
  if (transfer.sink) transfer.sink(outcome);
}

void request_cookie_batch(const SharedCookieBatchTransfer& transfer) {
  if (!transfer || cookie_batch::finished(*transfer) || transfer->state != kCookieTransferAwaitingSource) return;
  if (transfer->awaited >= transfer->sources.size() || !transfer->source) {
    return cookie_batch::fail(*transfer, kCookieBatchFailed);
  }
  if (cookie_batch::deadline_passed(*transfer)) return cookie_batch::fail(*transfer, kCookieBatchLate);
  const std::size_t index = transfer->awaited;
  const wv::Hr hr = transfer->source->GetCookies(
      transfer->sources[index], [transfer, index](wv::Hr answered, std::vector<wv::Cookie> cookies) {
        cookie_batch_received(transfer, index, answered, std::move(cookies));
      });
  if (hr.failed()) cookie_batch::fail(*transfer, kCookieBatchFailed);
}

void cookie_batch_received(const SharedCookieBatchTransfer& transfer, std::size_t index, wv::Hr hr,
                           std::vector<wv::Cookie> cookies) {
  const cookie_batch::WipedCookies wiped(cookies);
  if (!transfer || cookie_batch::finished(*transfer)) return;
  CookieTransfer& record = *transfer;
  if (hr.failed()) return cookie_batch::fail(record, kCookieBatchFailed);
  if (cookies.size() > kMaxCookiesPerSource) return cookie_batch::fail(record, kCookieBatchCountRefused);
  if (record.borrowed || !record.destination) return;
  if (record.state != kCookieTransferAwaitingSource || record.awaited != index) {
    return cookie_batch::fail(record, kCookieBatchFailed);
  }
  if (cookie_batch::deadline_passed(record)) return cookie_batch::fail(record, kCookieBatchLate);

  {
    const cookie_batch::BorrowedTransfer borrow(record);
    const std::shared_ptr<wv::CookieManager> destination = record.destination;
    for (const wv::Cookie& cookie : cookies) {
      if (!cookie_batch::copy_running(record)) break;
      if (cookie_batch::deadline_passed(record)) return cookie_batch::fail(record, kCookieBatchLate);
      if (record.patterns) {
        const bool allowed = std::ranges::any_of(
            *record.patterns, [&](const CookiePattern& pattern) { return cookie_pattern_matches(pattern, cookie); });
        if (!allowed) continue;
        if (!record.taken.emplace(cookie.name, cookie.domain, cookie.path).second) continue;
      }
      if (const std::uint8_t refused = check_transfer_cookie(cookie); refused != 0) {
        return cookie_batch::fail(record, refused);
      }
      if (cookie_batch::destination_keeps_its_own(record, cookie)) continue;
      // Counted as written before the call, so that undoing a copy stopped during the call covers this cookie too.
      record.copied.emplace(cookie.name, cookie.domain, cookie.path);
      record.writing = true;
      const wv::Hr written = destination->AddOrUpdateCookie(cookie);
      record.writing = false;
      if (const auto stopped = std::exchange(record.stop_during_write, std::nullopt)) {
        return cookie_batch::fail(record, *stopped);
      }
      if (written.failed()) return cookie_batch::fail(record, cookie_batch::write_failure_reason(written));
    }
  }
  // A copy stopped meanwhile (cancelled, expired) is ended by whoever stopped it.
  if (cookie_batch::finished(record) || !cookie_batch::copy_running(record)) return;

  switch (record.result_phase) {
    case kCookieResultUnread: return cookie_batch::fail(record, kCookieBatchUnreadable);
    case kCookieResultCountRefused: return cookie_batch::fail(record, kCookieBatchCountRefused);
    case kCookieResultCopied: break;
    default: return cookie_batch::fail(record, kCookieBatchFailed);
  }
  if (++record.attempts > record.attempt_limit) {
    record.result_phase = kCookieResultExhausted;
    return cookie_batch::fail(record, kCookieBatchFailed);
  }
  if (index + 1 < record.sources.size()) {
    record.awaited = index + 1;
    return request_cookie_batch(transfer);
  }
  if (record.after_copy) return record.after_copy(transfer);
  CookieTransferOutcome outcome;
  outcome.kind = kCookieOutcomeSuccess;
  deliver_cookie_transfer_outcome(record, outcome);
}

void post_cookie_transfer_outcome(const CookieTransferOutcome& outcome, std::uint64_t transfer,
                                  std::function<void(EngineHost&, const CookieTransferOutcome&, std::uint64_t)> terminal,
                                  const SharedAgentPort& port) {
  const bool posted = post_to_engine_host(HostTaskClass::AgentCallback, std::nullopt,
                                          [outcome, transfer, terminal = std::move(terminal)](EngineHost& host) {
                                            if (terminal) terminal(host, outcome, transfer);
                                          });
  if (!posted && port) fail_agent_port_once(*port);
}

}  // namespace nomvel::engine
