#include "nomvel/engine/cookie_batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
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
  std::uint8_t same_site = kSameSiteNone;
  if (cookie.same_site == "Lax") {
    same_site = kSameSiteLax;
  } else if (cookie.same_site == "Strict") {
    same_site = kSameSiteStrict;
  } else if (cookie.same_site != "None") {
    return kCookieBatchUnreadable;
  }
  const auto refused = transfer_cookie_refusal(cookie.name, cookie.value, cookie.domain, cookie.path, cookie.expires,
                                               cookie.is_secure, same_site, cookie.is_session());
  if (!refused) return 0;
  return *refused == kCookieTooLarge ? kCookieBatchCountRefused : kCookieBatchUnreadable;
}

std::optional<std::uint8_t> transfer_cookie_refusal(std::string_view name, std::string_view value,
                                                    std::string_view domain, std::string_view path, double expires,
                                                    bool secure, std::uint8_t same_site, bool session) {
  if (!cookie_batch::is_http_token(name) || domain.empty()) return kCookieInvalid;
  for (const std::string_view text : {value, domain, path}) {
    if (text.find('\0') != std::string_view::npos) return kCookieInvalid;
  }
  if (same_site > kSameSiteStrict) return kCookieInvalid;
  // A cross-site cookie sent over plain http could be read by anyone on the path.
  if (same_site == kSameSiteNone && !secure) return kCookieInvalid;
  if (session ? expires != -1 : !(std::isfinite(expires) && expires >= 0)) return kCookieInvalid;
  if (name.size() + value.size() + domain.size() + path.size() > kTransferCookieBytes) return kCookieTooLarge;
  return std::nullopt;
}

std::expected<TransferCookie, std::uint8_t> make_transfer_cookie(std::string&& name, std::string&& value,
                                                                 std::string&& domain, std::string&& path,
                                                                 double expires, bool http_only, bool secure,
                                                                 std::uint8_t same_site, bool session) {
  if (const auto refused = transfer_cookie_refusal(name, value, domain, path, expires, secure, same_site, session)) {
    for (std::string* text : {&name, &value, &domain, &path}) platform::wipe_text(*text);
    return std::unexpected(*refused);
  }
  TransferCookie cookie;
  cookie.size = name.size() + value.size() + domain.size() + path.size();
  cookie.name = std::move(name);
  cookie.value = vault::SecretText::copy_of(value);
  platform::wipe_text(value);
  cookie.domain = std::move(domain);
  cookie.path = std::move(path);
  cookie.expires = expires;
  cookie.http_only = http_only;
  cookie.secure = secure;
  cookie.session = session;
  cookie.same_site = same_site;
  return cookie;
}

bool same_cookie_identity(const TransferCookie& a, const TransferCookie& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

bool same_cookie(const TransferCookie& a, const TransferCookie& b) {
  return same_cookie_identity(a, b) && a.value.view() == b.value.view() && a.expires == b.expires &&
         a.http_only == b.http_only && a.secure == b.secure && a.session == b.session && a.same_site == b.same_site;
}

bool cookie_is_newer(const TransferCookie& a, const TransferCookie& b) {
  return same_cookie_identity(a, b) && !a.session && !b.session && a.expires > b.expires + 1;
}

std::expected<vault::SecretText, std::uint8_t> cookie_text_from_wide(std::u16string_view text,
                                                                     std::pmr::memory_resource* memory) {
  if (text.size() > kTransferCookieTextUnits) return std::unexpected(kCookieTooLarge);
  std::pmr::string buffer(memory);
  // Zeroes the whole allocation, not only the bytes written, before it is released.
  struct Zeroed {
    std::pmr::string& text;
    ~Zeroed() {
      text.resize(text.capacity());
      platform::wipe_bytes(text.data(), text.size());
    }
  } zeroed{buffer};
  try {
    buffer.reserve(kTransferCookieBytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(kCookieAllocationFailed);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    if (code >= 0xDC00 && code <= 0xDFFF) return std::unexpected(kCookieInvalid);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return std::unexpected(kCookieInvalid);
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    char bytes[4];
    std::size_t length = 0;
    if (code < 0x80) {
      bytes[length++] = static_cast<char>(code);
    } else if (code < 0x800) {
      bytes[length++] = static_cast<char>(0xC0 | (code >> 6));
      bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      bytes[length++] = static_cast<char>(0xE0 | (code >> 12));
      bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      bytes[length++] = static_cast<char>(0xF0 | (code >> 18));
      bytes[length++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    if (buffer.size() + length > kTransferCookieBytes) return std::unexpected(kCookieTooLarge);
    buffer.append(bytes, length);
  }
  return vault::SecretText::copy_of(buffer);
}

std::expected<CookieBatch, std::uint8_t> new_cookie_batch(std::uint8_t unit_limit) {
  if (unit_limit < 1 || unit_limit > kBatchMaxUnitLimit) return std::unexpected(kBatchOverLimit);
  CookieBatch batch;
  batch.counters.unit_limit = unit_limit;
  try {
    batch.cookies.reserve(kBatchMaxCookies);
  } catch (const std::bad_alloc&) {
    return std::unexpected(kBatchAllocationFailed);
  }
  return batch;
}

std::expected<bool, std::uint8_t> add_to_batch(CookieBatch& batch, TransferCookie cookie, CookieObject object) {
  // `object` goes out of scope with this call unless the cookie is kept.
  CookieBatchCounters& counters = batch.counters;
  const auto refuse = [&](std::uint8_t state) {
    batch.state = state;
    return std::unexpected(state);
  };
  if (batch.state != kBatchOpen) return std::unexpected(batch.state);
  if (counters.units_used >= counters.unit_limit) return refuse(kBatchFull);
  const std::uint32_t attempts = counters.attempts + 1U;
  const std::uint32_t weighted = counters.weighted_attempts + counters.units_used + 1U;
  counters.attempts = static_cast<std::uint16_t>(std::min<std::uint32_t>(attempts, 0xFFFF));
  counters.weighted_attempts = static_cast<std::uint16_t>(std::min<std::uint32_t>(weighted, 0xFFFF));
  if (attempts > kBatchMaxAttempts || weighted > kBatchMaxAttempts * counters.unit_limit) {
    return refuse(kBatchOverLimit);
  }
  for (const BatchedCookie& held : batch.cookies) {
    if (!same_cookie_identity(held.cookie, cookie)) continue;
    if (same_cookie(held.cookie, cookie)) return false;
    return refuse(kBatchConflict);
  }
  if (batch.cookies.size() >= kBatchMaxCookies || counters.total_bytes + cookie.size > kBatchMaxBytes ||
      (cookie.http_only && counters.http_only == 0xFFFF)) {
    return refuse(kBatchOverLimit);
  }
  counters.total_bytes += cookie.size;
  counters.http_only += cookie.http_only ? 1 : 0;
  batch.cookies.push_back({std::move(cookie), std::move(object)});
  counters.cookies = batch.cookies.size();
  return true;
}

std::expected<CookieBatchSummary, std::uint8_t> batch_summary(const CookieBatchCounters& counters) {
  if (counters.total_bytes > kBatchMaxBytes || counters.cookies > kBatchMaxCookies) {
    return std::unexpected(kBatchSummaryOverflow);
  }
  const bool consistent = counters.unit_limit >= 1 && counters.unit_limit <= kBatchMaxUnitLimit &&
                          counters.units_used < counters.unit_limit && counters.attempts <= kBatchMaxAttempts &&
                          counters.weighted_attempts <= kBatchMaxAttempts * counters.unit_limit &&
                          counters.http_only <= counters.cookies && counters.cookies <= counters.attempts;
  if (!consistent) return std::unexpected(kBatchSummaryInconsistent);
  return CookieBatchSummary{counters.cookies, counters.total_bytes, counters.http_only, counters.attempts};
}

std::optional<std::uint64_t> transfer_deadline(std::uint64_t spent_ms, std::uint64_t budget_ms, std::uint64_t base_ms,
                                               std::uint64_t now_ms) {
  if (now_ms < base_ms || spent_ms > budget_ms) return std::nullopt;
  const std::uint64_t left = budget_ms - spent_ms;
  if (base_ms > std::numeric_limits<std::uint64_t>::max() - left) return std::nullopt;
  const std::uint64_t deadline = base_ms + left;
  if (deadline <= now_ms) return std::nullopt;
  return deadline;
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
