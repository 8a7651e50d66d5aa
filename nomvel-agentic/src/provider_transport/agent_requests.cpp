/*
 * Builds the outgoing POST requests for agent calls and judges what comes back. On the way out, a
 * key is formatted into an auth value, checked as a header value and added as a sensitive field,
 * and some requests also carry an id hashed from the call's identity. On the way in, separate
 * checks cover header size, content type, encoding and declared length, and the body is read under
 * a byte limit. Error statuses and client failures are both turned into a ProviderFault, so
 * callers handle one kind of error. Repeated header fields are refused or ignored rather than one
 * of them being picked.
 */
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/agentic/provider_transport/auth_headers.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using core::utf8::ascii_iequals;

// Digits only, no leading zero unless the whole value is "0", within 64 bits.
std::optional<std::uint64_t> canonical_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!core::utf8::is_ascii_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // digit 5 gives exactly the 64-bit maximum and passes, while for a 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The views point into the headers' own storage and must not outlive it. Callers look at the
// count, since a repeated field is treated differently from a missing one.
std::vector<std::string_view> values_of(ResponseFields headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& field : headers)
    if (http::same_field_name(field.name, name)) values.push_back(field.value);
  return values;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Takes exactly one field whose type matches without regard to case, with at most charset=utf-8 as
// a parameter. So "application/json; charset=utf-8" passes, while "application/json;
// charset=latin1" and a field sent twice do not.
bool is_content_type(ResponseFields headers, std::string_view media_type) {
  const auto values = values_of(headers, "content-type");
  if (values.size() != 1) return false;
  const std::string_view value = values[0];
  const bool printable = std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
  if (!printable) return false;
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0;;) {
    const std::size_t semicolon = value.find(';', begin);
    // With no semicolon left, the length runs past the end and substr clamps it, so the last part
    // is taken whole.
    parts.push_back(trim_ows(value.substr(begin, semicolon - begin)));
    if (semicolon == std::string_view::npos) break;
    begin = semicolon + 1;
  }
  if (!ascii_iequals(parts[0], media_type)) return false;
  if (parts.size() >= 2 && !parts[1].empty() && !ascii_iequals(parts[1], "charset=utf-8")) return false;
  // A third part only after an empty one, or when it is empty itself: "type;;x" and "type; charset=utf-8;" pass.
  for (std::size_t i = 2; i < parts.size(); ++i)
    if (!parts[i].empty() && !parts[i - 1].empty()) return false;
  return true;
}

void add(http::Request& request, std::string_view name, std::string_view value, bool sensitive = false) {
  request.headers.push_back({std::string(name), std::string(value), sensitive});
}

std::expected<http::Request, HeaderValueError> post_to(const url::Url& url, std::string_view accept) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(url.href());
  add(request, "content-type", "application/json");
  add(request, "accept", accept);
  // Asks for an unencoded body; identity_encoding() is the matching check on the reply.
  add(request, "accept-encoding", "identity");
  add(request, "cache-control", "no-store");
  return request;
}

}  // namespace

// Raw gives the key alone, otherwise "Bearer " goes in front. The finished value is checked, not
// just the key, so a character that is not allowed in a header fails here and never reaches a
// request.
std::expected<platform::SecretText, HeaderValueError> agent_auth_value(bool raw, std::string_view key) {
  auto value = format_key_value(raw ? std::string_view() : std::string_view("Bearer "), key);
  if (!value) return std::unexpected(HeaderValueError::NoMemory);
  // An empty key would send a field that names no one.
  if (key.empty() || !is_header_value(value->view())) return std::unexpected(HeaderValueError::Invalid);
  return std::move(*value);
}

// The same call id, sequence and kind give the same id each time, so a repeated send of one call
// can be recognised. Run id and turn are not part of the hash: two identities that differ just
// there share an id.
std::expected<std::string, HeaderValueError> agent_request_id(const AgentCallIdentity& identity,
                                                              AgentRequestKind kind) {
  // Layout: the tag, a zero byte, the call id, eight sequence bytes and one kind byte. Ten bytes
  // are fixed, so the tag and call id together must fit in 50; a longer tag would write past the
  // array. A change to the layout changes the ids.
  std::array<std::uint8_t, 60> message{};
  std::size_t at = 0;
  for (const char c : kAgentRequestIdTag) message[at++] = static_cast<std::uint8_t>(c);
  message[at++] = 0;
  for (const std::uint8_t b : identity.call_id) message[at++] = b;
  // Highest byte first, so the hash does not depend on the machine's byte order: sequence 258 is
  // written as six zeros, then 1, then 2.
  for (int shift = 56; shift >= 0; shift -= 8) message[at++] = static_cast<std::uint8_t>(identity.sequence >> shift);
  message[at++] = static_cast<std::uint8_t>(kind);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  if (SHA256(message.data(), message.size(), digest.data()) == nullptr) {
    return std::unexpected(HeaderValueError::Invalid);
  }
  constexpr std::string_view kPrefix = "nomvel-v1-";
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The 32 digest bytes become 43 characters plus a terminating zero, which lets the array be
  // appended as a C string. With the ten-character prefix the id is 53 characters long.
  std::array<char, sodium_base64_ENCODED_LEN(SHA256_DIGEST_LENGTH, kVariant)> encoded{};
  sodium_bin2base64(encoded.data(), encoded.size(), digest.data(), digest.size(), kVariant);
  return std::string(kPrefix) + encoded.data();
}

std::expected<http::Request, HeaderValueError> agent_stream_request(const url::Url& url, bool anthropic_wire,
                                                                    const AgentCallIdentity& identity,
                                                                    const platform::SecretText& auth,
                                                                    std::string body) {
  if (!is_header_value(auth.view())) return std::unexpected(HeaderValueError::Invalid);
  auto request = post_to(url, "text/event-stream");
  request->body = std::move(body);
  // This wire carries the key in x-api-key with a version field and gets no request id, so the
  // identity goes unused on this path.
  if (anthropic_wire) {
    add(*request, "x-api-key", auth.view(), /*sensitive=*/true);
    add(*request, "anthropic-version", "2023-06-01");
    return request;
  }
  auto id = agent_request_id(identity, AgentRequestKind::Stream);
  if (!id) return std::unexpected(id.error());
  add(*request, "authorization", auth.view(), /*sensitive=*/true);
  add(*request, "x-client-request-id", *id);
  return request;
}

std::expected<http::Request, HeaderValueError> agent_count_request(const url::Url& url,
                                                                   const AgentCallIdentity& identity,
                                                                   const platform::SecretText& auth,
                                                                   std::string body) {
  if (!is_header_value(auth.view())) return std::unexpected(HeaderValueError::Invalid);
  // The kind byte differs from that of a stream request, so counting tokens for a call and
  // streaming it do not share an id.
  auto id = agent_request_id(identity, AgentRequestKind::TokenCount);
  if (!id) return std::unexpected(id.error());
  auto request = post_to(url, "application/json");
  add(*request, "authorization", auth.view(), /*sensitive=*/true);
  add(*request, "x-client-request-id", *id);
  request->body = std::move(body);
  return request;
}

std::expected<http::Request, HeaderValueError> bearer_json_post(const url::Url& url, std::string_view key,
                                                                std::string body) {
  auto request = post_to(url, "application/json");
  {
    // The formatted value lives in a wiped buffer for this block only; the client wipes its own copies.
    auto auth = agent_auth_value(false, key);
    if (!auth) return std::unexpected(auth.error());
    add(*request, "authorization", auth->view(), /*sensitive=*/true);
  }
  request->body = std::move(body);
  return request;
}

bool response_headers_within_limit(ResponseFields headers) {
  std::size_t sum = 0;
  for (const auto& field : headers) {
    const std::size_t size = field.name.size() + field.value.size() + 32;
    // The sum never exceeds the maximum, so the subtraction cannot wrap, and comparing against
    // what is left avoids an overflowing addition. The 32 bytes added per field make many tiny
    // fields count too.
    if (size > kMaxAgentResponseHeaderBytes - sum) return false;
    sum += size;
  }
  return true;
}

// The limit holds for the bytes that really arrive, whatever content-length said. The failure
// carries a byte count and tells a body that was too long (true) from a read that broke off
// (false).
asio::awaitable<std::expected<std::string, BoundedBodyFailure>> read_bounded_body(http::Response& response,
                                                                                  std::size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(BoundedBodyFailure{body.size(), false});
    // An empty optional inside a good result marks the end of the body.
    if (!*chunk) co_return body;
    // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and
    // 8 bytes read, a chunk of 3 fails and 11 is reported; a chunk of 2 still fits.
    if ((*chunk)->size() > limit - body.size()) {
      co_return std::unexpected(BoundedBodyFailure{body.size() + (*chunk)->size(), true});
    }
    body += **chunk;
  }
}

bool content_length_within(ResponseFields headers, std::uint64_t limit) {
  const auto values = values_of(headers, "content-length");
  // A missing length passes, because read_bounded_body() counts the bytes itself. A repeated or
  // malformed one is refused.
  if (values.empty()) return true;
  if (values.size() != 1) return false;
  const auto length = canonical_decimal(values[0]);
  return length && *length <= limit;
}

bool identity_encoding(ResponseFields headers) {
  const auto values = values_of(headers, "content-encoding");
  return values.empty() || (values.size() == 1 && ascii_iequals(values[0], "identity"));
}

bool is_json_content_type(ResponseFields headers) { return is_content_type(headers, "application/json"); }
bool is_event_stream_content_type(ResponseFields headers) { return is_content_type(headers, "text/event-stream"); }

std::expected<std::uint32_t, HeaderValueError> read_input_token_count(std::string_view body) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
  // the next test. Exactly two members are allowed, so an extra field is refused as well.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || json.size() != 2) return std::unexpected(HeaderValueError::Invalid);
  const auto object = json.find("object");
  const auto tokens = json.find("input_tokens");
  if (object == json.end() || tokens == json.end()) return std::unexpected(HeaderValueError::Invalid);
  if (!object->is_string() || object->get_ref<const std::string&>() != "response.input_tokens") {
    return std::unexpected(HeaderValueError::Invalid);
  }
  if (!tokens->is_number_unsigned() && !tokens->is_number_integer()) return std::unexpected(HeaderValueError::Invalid);
  // The library counts unsigned numbers as integers too, so the sign is read just for those stored
  // as signed. A negative count would otherwise turn into a huge one in the unsigned read below;
  // fractions such as 5.0 were already refused above.
  if (tokens->is_number_integer() && !tokens->is_number_unsigned() && tokens->get<std::int64_t>() < 0) {
    return std::unexpected(HeaderValueError::Invalid);
  }
  const auto count = tokens->get<std::uint64_t>();
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(HeaderValueError::Invalid);
  return static_cast<std::uint32_t>(count);
}

// Statuses without a case of their own fall back by range: other 4xx become InvalidRequest, 3xx
// Protocol, and the rest keep Provider. A retry delay is read just for timeouts, rate limits and
// overload.
ProviderFault classify_provider_status(int status, ResponseFields headers) {
  ProviderFaultKind kind = ProviderFaultKind::Provider;
  bool reads_retry_after = false;
  switch (status) {
    case 401: kind = ProviderFaultKind::Authentication; break;
    case 403: kind = ProviderFaultKind::Permission; break;
    case 404: kind = ProviderFaultKind::NotFound; break;
    case 408: kind = ProviderFaultKind::Timeout, reads_retry_after = true; break;
    case 409: kind = ProviderFaultKind::Conflict; break;
    case 429: kind = ProviderFaultKind::RateLimited, reads_retry_after = true; break;
    case 500: case 502: case 503: case 504: case 529:
      kind = ProviderFaultKind::Overloaded, reads_retry_after = true;
      break;
    default:
      if (status >= 400 && status <= 499) kind = ProviderFaultKind::InvalidRequest;
      else if (status >= 300 && status <= 399) kind = ProviderFaultKind::Protocol;
      break;
  }
  ProviderFault fault = provider_fault(kind);
  if (!reads_retry_after) return fault;
  const auto values = values_of(headers, "retry-after");
  if (values.size() != 1) return fault;
  const auto seconds = canonical_decimal(values[0]);
  constexpr std::uint64_t kMaxRetryAfterMs = 86'400'000;
  // Whole seconds from 1 to 86400 are taken, so "120" becomes 120000 ms. Zero, a longer delay, a
  // date or a repeated field leaves the fault without a delay from the header, not with a clamped
  // one. The cap also keeps the multiplication from overflowing.
  if (!seconds || *seconds == 0 || *seconds > kMaxRetryAfterMs / 1000) return fault;
  fault.retry_after_ms = *seconds * 1000;
  return fault;
}

ProviderFault provider_fault_of(const http::Failure& failure) {
  switch (failure.kind) {
    case http::FailureKind::Timeout: return provider_fault(ProviderFaultKind::Timeout);
    case http::FailureKind::InvalidRequest: return provider_fault(ProviderFaultKind::Protocol);
    case http::FailureKind::Cancelled: return provider_fault(ProviderFaultKind::Cancelled);
    // Failure kinds not named here, including ones added later, count as transport faults.
    default: return provider_fault(ProviderFaultKind::Transport);
  }
}

}  // namespace nomvel::agentic::provider_transport
