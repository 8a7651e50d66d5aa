/*
 * Turns a provider's refused answer into a failure kind, the wait the provider asked for, and a
 * decision on trying again. read_error_body collects a bounded part of the body;
 * retry_after_and_failure classifies it with classify_error_body and reads the wait from the
 * headers; retry_delay takes that result and the number of retries already made. Unreadable input
 * is not an error here: a body that does not parse leaves the status to decide, and a bad header
 * counts as absent.
 */
#include "nomvel/agentic/provider_transport/failed_answers.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using Kind = LeadModelFailureKind;

// Case matters, so the needles for an error message are written in lower case to fit the lowered
// message.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

bool equals_any(const std::optional<std::string_view>& text, std::initializer_list<std::string_view> values) {
  if (!text) return false;
  for (const std::string_view value : values) {
    if (*text == value) return true;
  }
  return false;
}

// What a header value may hold to be read as text at all: visible ASCII, space and tab.
bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::string_view trim_header_text(std::string_view value) {
  const std::size_t begin = value.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return value.substr(begin, value.find_last_not_of(" \t") - begin + 1);
}

// The first field of that name wins. The view points into `headers` and must not outlive them.
std::optional<std::string_view> first_field(std::span<const http::ResponseField> headers, std::string_view name) {
  for (const http::ResponseField& field : headers) {
    if (http::same_field_name(field.name, name)) return field.value;
  }
  return std::nullopt;
}

// Takes a decimal number of milliseconds and drops the fraction: "1500.7" gives 1500. The whole
// text has to be a number, so "1.5s" is refused.
std::optional<std::chrono::milliseconds> retry_after_ms_field(std::string_view value) {
  if (!is_header_text(value)) return std::nullopt;
  const std::string_view text = trim_header_text(value);
  double ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", which must not reach the conversion below.
  if (!std::isfinite(ms) || ms < 0) return std::nullopt;
  // Capped while still a double, because converting one too large for the integer is undefined.
  const double capped = std::min(ms, static_cast<double>(kMaxRetryAfterMs));
  return std::chrono::milliseconds(static_cast<std::int64_t>(capped));
}

// Reads either whole seconds, "30" giving 30000 ms, or a date, whose wait is its distance from
// `now`.
std::optional<std::chrono::milliseconds> retry_after_field(std::string_view value,
                                                           std::chrono::system_clock::time_point now) {
  if (!is_header_text(value)) return std::nullopt;
  const std::string_view text = trim_header_text(value);
  std::string_view digits = text;
  // from_chars does not take a leading "+", so one is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // Digits too many for 64 bits fail here and go on to the date reading.
    if (error == std::errc() && end == digits.data() + digits.size()) {
      return std::chrono::seconds(std::min(seconds, kMaxRetryAfterSeconds));
    }
  }
  const std::string date(text);
  const time_t at = curl_getdate(date.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto until = std::chrono::system_clock::from_time_t(at) - now;
  // A date already reached means no wait, rather than a negative one.
  if (until <= std::chrono::system_clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(until);
}

}  // namespace

// The status picks the group and the body refines it. Codes are matched exactly against three
// members, while the message is searched for phrases.
LeadModelFailureKind classify_error_body(int status, std::string_view body) {
  nlohmann::json value;
  // Text nested too deeply is not parsed at all; `value` then stays null and, as with invalid
  // JSON, only the status counts.
  if (!json_text_nests_deeper_than(body, kMaxStreamJsonDepth)) {
    value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  }
  const nlohmann::json* error = &value;
  if (value.is_object()) {
    // The details may sit under "error" or directly in the outer object.
    if (const auto member = value.find("error"); member != value.end()) error = &*member;
  }
  const auto code = json_text_member(*error, "code");
  const auto type = json_text_member(*error, "type");
  const auto status_text = json_text_member(*error, "status");
  const std::string message = core::utf8::ascii_lower(json_text_member(*error, "message").value_or(""));
  const auto any_is = [&](std::initializer_list<std::string_view> values) {
    return equals_any(code, values) || equals_any(type, values) || equals_any(status_text, values);
  };

  const bool context = any_is({"context_length_exceeded"}) ||
                       contains_any(message, {"prompt is too long", "context length", "context window",
                                              "maximum context", "input token count"});
  // Both phrases are needed: a request too large for a per-minute allowance is a limit of the
  // plan, not of the model's context.
  const bool per_minute = contains_any(message, {"request too large"}) &&
                          contains_any(message, {"per minute", "per min", "(tpm)"});
  const bool billing = any_is({"billing_not_active", "billing_hard_limit_reached", "credit_balance_exhausted"}) ||
                       contains_any(message, {"credit balance"});

  switch (status) {
    case 401:
    case 403: return Kind::Unauthorized;
    case 402: return Kind::OverBudget;
    case 413: return per_minute ? Kind::PlanLimit : Kind::ContextTooLong;
    case 429:
      // The order matters: retry_delay retries RateLimited but not PlanLimit or OverBudget, so the
      // cases that waiting will not cure are taken out first.
      if (per_minute) return Kind::PlanLimit;
      if (any_is({"insufficient_quota"}) || billing) return Kind::OverBudget;
      return Kind::RateLimited;
    case 400:
    case 404:
    case 422:
      // Billing goes before context, so a message that mentions both is reported as OverBudget.
      if (billing) return Kind::OverBudget;
      return context ? Kind::ContextTooLong : Kind::BadRequest;
    default: break;
  }
  if (status >= 400 && status <= 499) return billing ? Kind::OverBudget : Kind::BadRequest;
  if (status >= 500 && status <= 599) return Kind::Overloaded;
  return Kind::Protocol;
}

LeadAttemptFailure retry_after_and_failure(int status, std::span<const http::ResponseField> headers,
                                           std::string_view body, std::chrono::system_clock::time_point now) {
  std::optional<std::chrono::milliseconds> delay;
  if (const auto ms = first_field(headers, "retry-after-ms")) delay = retry_after_ms_field(*ms);
  // An unreadable "retry-after-ms" falls back to "retry-after", just as a missing one does.
  if (!delay) {
    if (const auto after = first_field(headers, "retry-after")) delay = retry_after_field(*after, now);
  }
  LeadAttemptFailure failure{lead_failure(classify_error_body(status, body)), delay};
  if (failure.failure.kind == Kind::RateLimited && delay) {
    // Both header readers refuse or clamp negative waits, so the count fits an unsigned value.
    failure.failure.retry_after_ms = static_cast<std::uint64_t>(delay->count());
  }
  return failure;
}

// None means do not retry: the retries are used up, the kind is not a passing one, or the provider
// asks for too long a wait. Without a wait from the provider, the fixed first or second wait
// applies.
std::optional<std::chrono::milliseconds> retry_delay(const LeadAttemptFailure& failure, unsigned retries_made) {
  if (retries_made >= kMaxLeadRetries) return std::nullopt;
  if (failure.failure.kind != Kind::RateLimited && failure.failure.kind != Kind::Overloaded) return std::nullopt;
  if (!failure.retry_after) return retries_made == 0 ? kFirstLeadRetryWait : kSecondLeadRetryWait;
  // A longer wait is not cut down to the limit, as retrying before the time asked for would likely
  // be refused again.
  if (*failure.retry_after > kMaxLeadRetryWait) return std::nullopt;
  return failure.retry_after;
}

// A failed read ends the body just as its normal end does, and what arrived before is kept.
asio::awaitable<std::string> read_error_body(http::Response& response) {
  std::string body;
  while (body.size() < kMaxErrorBodyBytes) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) break;
    // Takes only what still fits: with 10 bytes of room left, a chunk of 4000 adds 10.
    body.append(std::string_view(**chunk).substr(0, kMaxErrorBodyBytes - body.size()));
  }
  co_return body;
}

}  // namespace nomvel::agentic::provider_transport
