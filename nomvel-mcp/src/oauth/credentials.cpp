// The OAuth credential record's two JSON forms and the store the OAuth client reads and writes it through.

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <set>

#include "nomvel/mcp/oauth.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::mcp {

namespace {

using json = nlohmann::json;

// Every string of a parsed value overwritten before the value goes: the record's text holds tokens. The walk keeps
// its own list of what is left, since a token endpoint's answer may nest as deep as its bytes allow.
void credentials_wipe_json(json& value) {
  std::vector<json*> left{&value};
  while (!left.empty()) {
    json& next = *left.back();
    left.pop_back();
    if (next.is_string()) {
      platform::wipe_text(next.get_ref<std::string&>());
    } else if (next.is_object()) {
      for (auto& [key, member] : next.get_ref<json::object_t&>()) left.push_back(&member);
    } else if (next.is_array()) {
      for (json& item : next.get_ref<json::array_t&>()) left.push_back(&item);
    }
  }
}

// Ties the wipe to scope, so the early returns of the readers below also clear the parsed tokens.
struct CredentialsParsed {
  json value;
  ~CredentialsParsed() { credentials_wipe_json(value); }
};

// Parses `text`, refusing an object that names a member twice anywhere in it.
bool credentials_parse(std::string_view text, json& out) {
  // One set of names for each object still open, innermost last. In {"a":{"b":1},"b":2} the inner
  // b goes into a set that is dropped when its object closes, so the outer b is no repeat.
  std::vector<std::set<std::string, std::less<>>> keys;
  bool repeated = false;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    // Returning true keeps each element; a repeat is only noted here and refuses the text once
    // parsing ends.
    return true;
  };
  out = json::parse(text, watch, false);
  return !out.is_discarded() && !repeated;
}

std::optional<std::uint64_t> credentials_count(const json& value, bool& bad) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    bad = true;
    return std::nullopt;
  }
  return value.get<std::uint64_t>();
}

// Same contract as credentials_count: null is absence, any other non-string is an error recorded
// in bad.
std::optional<std::string> credentials_text(const json& value, bool& bad) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    bad = true;
    return std::nullopt;
  }
  return value.get<std::string>();
}

// Empty parts are skipped, so "a  b " with its doubled and trailing spaces gives a and b.
std::vector<std::string> credentials_split_scopes(std::string_view scopes) {
  std::vector<std::string> out;
  while (!scopes.empty()) {
    const auto space = scopes.find(' ');
    const auto part = scopes.substr(0, space);
    if (!part.empty()) out.emplace_back(part);
    if (space == std::string_view::npos) break;
    scopes.remove_prefix(space + 1);
  }
  return out;
}

std::optional<OAuthTokenRecord> credentials_token(const json& value, bool& bad) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    bad = true;
    return std::nullopt;
  }
  // A missing member is read as null, which makes the two equivalent. The shared null is static
  // because the lambda returns a reference.
  const auto member = [&](const char* key) -> const json& {
    static const json none;
    const auto it = value.find(key);
    return it == value.end() ? none : *it;
  };
  const auto access = credentials_text(member("access_token"), bad);
  auto type = credentials_text(member("token_type"), bad);
  // These two are required, so their absence counts as an error even though credentials_text
  // itself accepts null.
  if (!access || !type) {
    bad = true;
    return std::nullopt;
  }
  OAuthTokenRecord token;
  token.access_token = platform::SecretText::copy_of(*access);
  // The type is kept in lower case, so "Bearer" and "bearer" give the same record. The cast is
  // needed because tolower is undefined for negative char values.
  for (char& c : *type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  token.token_type = std::move(*type);
  token.expires_in = credentials_count(member("expires_in"), bad);
  if (const auto refresh = credentials_text(member("refresh_token"), bad)) {
    token.refresh_token = platform::SecretText::copy_of(*refresh);
  }
  // An empty scope string gives an empty list, which differs from none, the result for a missing
  // scope.
  if (const auto scope = credentials_text(member("scope"), bad)) token.scope = credentials_split_scopes(*scope);
  return token;
}

// A JSON string literal of `text` appended to `out`; false when the text is not UTF-8.
bool credentials_append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // On failure the text appended so far stays in the buffer, so callers have to give up the whole
  // output.
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // Control characters become a four-digit escape: byte 0x0A gives the digits 0 and a after
      // the two zeros.
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The lead byte sets the length of the sequence. Zero marks bytes that cannot lead one:
      // continuation bytes, and C0 and C1, which could only start overlong forms.
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (length == 0 || c > 0xF4 || i + length > text.size()) return false;
      for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
      }
      const auto second = static_cast<unsigned char>(text[i + 1]);
      // Some lead bytes narrow the second byte: E0 and F0 to exclude overlong forms, ED to exclude
      // surrogates, F4 to stay within U+10FFFF.
      if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
          (c == 0xF4 && second > 0x8F)) {
        return false;
      }
      out.append(text.substr(i, length));
      // The loop's own increment covers the lead byte. For E2 82 AC, three bytes are appended and
      // i moves on by two here.
      i += length - 1;
    }
  }
  out += '"';
  return true;
}

// The scopes a and b are written either as the one string "a b", the form a token response uses,
// or as an array of two strings.
bool credentials_append_scopes(std::string& out, const std::vector<std::string>& scopes, bool as_text) {
  if (as_text) {
    std::string joined;
    for (const std::string& scope : scopes) {
      if (!joined.empty()) joined += ' ';
      joined += scope;
    }
    return credentials_append_string(out, joined);
  }
  out += '[';
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out += ',';
    if (!credentials_append_string(out, scopes[i])) return false;
  }
  out += ']';
  return true;
}

// The process-wide refresh lock: a channel of one slot, full while a refresh holds it.
using CredentialsLockChannel =
    asio::experimental::basic_concurrent_channel<asio::system_executor, asio::experimental::channel_traits<>,
                                                 void(asio::error_code, int)>;
CredentialsLockChannel& credentials_refresh_lock() {
  // With one slot, the first send completes at once and the next waits until the slot is emptied.
  // The system executor ties the channel to no particular event loop, so callers on different ones
  // share it.
  static CredentialsLockChannel channel(asio::system_executor(), 1);
  return channel;
}

// Runs `job` on `blocking` and resumes on the caller's executor; none when the job ended by an exception.
template <class Job>
asio::awaitable<std::optional<std::invoke_result_t<Job&>>> credentials_on_worker(asio::any_io_executor blocking,
                                                                                Job job) {
  using T = std::invoke_result_t<Job&>;
  // The job is moved into the spawned coroutine, so what it captured lives until it has run. An
  // exception becomes the outer none, which stays distinct from an empty value the job itself
  // returned.
  try {
    co_return co_await asio::co_spawn(
        blocking, [job = std::move(job)]() mutable -> asio::awaitable<T> { co_return job(); }, asio::use_awaitable);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

std::optional<McpServerCredentials> read_mcp_server_credentials(std::string_view text) {
  CredentialsParsed parsed;
  if (!credentials_parse(text, parsed.value)) return std::nullopt;
  static const json none;
  // Both forms are reduced to five pointers in a fixed order, null where nothing was given. They
  // point into the parsed value and are used only while it lives.
  const json* members[5] = {&none, &none, &none, &none, &none};
  static constexpr const char* kNames[5] = {"client_id", "token_response", "granted_scopes", "token_received_at",
                                            "issuer"};
  if (parsed.value.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      const auto it = parsed.value.find(kNames[i]);
      if (it != parsed.value.end()) members[i] = &*it;
    }
  } else if (parsed.value.is_array() && !parsed.value.empty() && parsed.value.size() <= 5) {
    // In the array form the position decides, and trailing members may be left out: ["id", null,
    // ["a"]] gives a client id, no token, the scope a, and neither time nor issuer.
    for (std::size_t i = 0; i < parsed.value.size(); ++i) members[i] = &parsed.value[i];
  } else {
    return std::nullopt;
  }
  if (!members[0]->is_string()) return std::nullopt;
  bool bad = false;
  McpServerCredentials record;
  record.client_id = members[0]->get<std::string>();
  record.token_response = credentials_token(*members[1], bad);
  // Null or absent scopes leave the list empty; any other non-array, or one non-string entry,
  // refuses the record.
  if (members[2]->is_array()) {
    for (const json& scope : *members[2]) {
      if (!scope.is_string()) return std::nullopt;
      record.granted_scopes.push_back(scope.get<std::string>());
    }
  } else if (!members[2]->is_null()) {
    return std::nullopt;
  }
  record.token_received_at = credentials_count(*members[3], bad);
  record.issuer = credentials_text(*members[4], bad);
  // One member of a wrong type refuses the whole record, so a caller does not get a partly read
  // one.
  if (bad) return std::nullopt;
  return record;
}

std::optional<platform::SecretText> write_mcp_server_credentials(const McpServerCredentials& record) {
  std::string out;
  out.reserve(128);
  // The buffer holds tokens: wiped on every way out, whatever it grew to.
  struct Wipe {
    std::string& text;
    ~Wipe() { platform::wipe_text(text); }
  } wipe{out};
  const auto member = [&](std::string_view name) {
    // A size of one means only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  out += '{';
  member("client_id");
  if (!credentials_append_string(out, record.client_id)) return std::nullopt;
  member("token_response");
  if (const auto& token = record.token_response) {
    out += "{\"access_token\":";
    if (!credentials_append_string(out, token->access_token.view())) return std::nullopt;
    out += ",\"token_type\":";
    if (!credentials_append_string(out, token->token_type)) return std::nullopt;
    // Inside the token, absent members are left out, while absent members of the record itself are
    // written as null. The reader takes both as absence.
    if (token->expires_in) out += ",\"expires_in\":" + std::to_string(*token->expires_in);
    if (token->refresh_token) {
      out += ",\"refresh_token\":";
      if (!credentials_append_string(out, token->refresh_token->view())) return std::nullopt;
    }
    if (token->scope) {
      out += ",\"scope\":";
      if (!credentials_append_scopes(out, *token->scope, true)) return std::nullopt;
    }
    out += '}';
  } else {
    out += "null";
  }
  member("granted_scopes");
  if (!credentials_append_scopes(out, record.granted_scopes, false)) return std::nullopt;
  member("token_received_at");
  out += record.token_received_at ? std::to_string(*record.token_received_at) : "null";
  member("issuer");
  if (record.issuer) {
    if (!credentials_append_string(out, *record.issuer)) return std::nullopt;
  } else {
    out += "null";
  }
  out += '}';
  // The copy is made before the local buffer is wiped on return.
  return platform::SecretText::copy_of(out);
}

// The strict reading: a repeated name, a missing required member or a member of a wrong type
// refuses the answer.
std::optional<OAuthTokenRecord> read_oauth_token_response(std::string_view text) {
  CredentialsParsed parsed;
  if (!credentials_parse(text, parsed.value) || !parsed.value.is_object()) return std::nullopt;
  bool bad = false;
  auto token = credentials_token(parsed.value, bad);
  if (bad) return std::nullopt;
  return token;
}

// Holds only for a client id that is itself an https URL with a host and a path beyond the bare
// slash; a plain identifier gives false.
bool is_portable_client_id(std::string_view client_id) {
  const auto url = url::parse(client_id);
  return url && url->scheme() == "https" && !url->host().empty() && url->path() != "/" && !url->path().empty();
}

// None means the lifetime is unknown, zero that it has run out. With a life of 3600 received at
// 1000, a now of 1600 leaves 3000 and 5000 leaves 0.
std::optional<std::uint64_t> token_remaining_life(const McpServerCredentials& record, std::int64_t now) {
  if (!record.token_response || !record.token_response->expires_in || !record.token_received_at) return std::nullopt;
  const auto now_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  const std::uint64_t received = *record.token_received_at;
  // A clock set back to before the receipt counts as no time passed, which also keeps the unsigned
  // subtraction from wrapping.
  const std::uint64_t elapsed = now_seconds > received ? now_seconds - received : 0;
  const std::uint64_t life = *record.token_response->expires_in;
  return life > elapsed ? life - elapsed : 0;
}

std::expected<platform::SecretText, KeychainError> PreviewOAuthSlot::read() {
  // The lambda returns a copy, so the slot keeps its text and the move below takes only from that
  // copy.
  auto text = text_.with([](std::optional<platform::SecretText>& held) { return held; });
  if (!text || !*text) return std::unexpected(KeychainError::NotFound);
  return std::move(**text);
}

std::expected<void, KeychainError> PreviewOAuthSlot::write(std::string_view text) {
  if (!text_.with([&](std::optional<platform::SecretText>& held) { held = platform::SecretText::copy_of(text); })) {
    return std::unexpected(KeychainError::Failed);
  }
  return {};
}

std::expected<void, KeychainError> PreviewOAuthSlot::remove() {
  if (!text_.with([](std::optional<platform::SecretText>& held) { held.reset(); })) {
    return std::unexpected(KeychainError::Failed);
  }
  return {};
}

OAuthRefreshGuard::~OAuthRefreshGuard() {
  // Emptying the slot lets the next waiting lock() proceed. try_receive does not wait, which a
  // destructor could not do.
  if (held_) static_cast<void>(credentials_refresh_lock().try_receive([](asio::error_code, int) {}));
}

OAuthCredentialStore::OAuthCredentialStore(std::shared_ptr<OAuthSecretSlot> slot, asio::any_io_executor blocking)
    : slot_(std::move(slot)), blocking_(std::move(blocking)) {}

asio::awaitable<std::expected<std::optional<McpServerCredentials>, OAuthStoreError>> OAuthCredentialStore::load() {
  // The job holds its own reference to the slot, so it can finish even if this store is destroyed
  // meanwhile. A failed read and an unreadable record both give no credentials; only an exception
  // gives the error.
  auto read = co_await credentials_on_worker(blocking_, [slot = slot_]() -> std::optional<McpServerCredentials> {
    const auto text = slot->read();
    if (!text) return std::nullopt;
    return read_mcp_server_credentials(text->view());
  });
  if (!read) co_return std::unexpected(OAuthStoreError{});
  co_return std::move(*read);
}

asio::awaitable<std::expected<void, OAuthStoreError>> OAuthCredentialStore::save(const McpServerCredentials& record) {
  // The record is turned into text before the first suspension, so the worker does not touch the
  // caller's object.
  auto text = write_mcp_server_credentials(record);
  if (!text) co_return std::unexpected(OAuthStoreError{});
  const auto written = co_await credentials_on_worker(
      blocking_, [slot = slot_, text = std::move(*text)] { return slot->write(text.view()).has_value(); });
  // The first test covers a job ended by an exception, the second a write the slot refused.
  if (!written || !*written) co_return std::unexpected(OAuthStoreError{});
  co_return std::expected<void, OAuthStoreError>{};
}

asio::awaitable<void> OAuthCredentialStore::clear() {
  // The outcome is dropped, so a caller does not learn whether the record was really removed.
  static_cast<void>(co_await credentials_on_worker(blocking_, [slot = slot_] { return slot->remove().has_value(); }));
}

// Completes at once and leaves the stored record as it is.
asio::awaitable<void> OAuthCredentialStore::refresh_rejected() { co_return; }

asio::awaitable<OAuthRefreshGuard> OAuthCredentialStore::lock() {
  // Waits without blocking a thread while another guard holds the slot. A failed send throws, so
  // no guard is made for a lock that was not obtained.
  co_await credentials_refresh_lock().async_send(asio::error_code{}, 0, asio::use_awaitable);
  co_return OAuthRefreshGuard(true);
}

}  // namespace nomvel::mcp
