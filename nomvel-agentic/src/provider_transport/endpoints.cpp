/*
 * Holds the built-in providers' base URLs and wire families, and builds the URL a request is sent
 * to. An endpoint comes either from provider_base_url or, for an address typed by a person, from
 * parse_compatible_endpoint, which applies stricter checks. provider_endpoint_path then chooses
 * the path by the endpoint's wire family and has join_provider_url attach it to the base. The
 * result is parsed again after text is assembled, so callers receive a parsed URL or a BadRequest
 * failure.
 */
#include "nomvel/agentic/provider_transport/endpoints.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

struct ProviderRow {
  std::string_view id;
  std::string_view base;  // empty: the person's own (compatible)
  WireFamily family;
};

// In the order of the kinds' values.
constexpr std::array<ProviderRow, 10> kProviders = {{
    {"openai", "https://api.openai.com/v1", WireFamily::OpenAiResponses},
    {"anthropic", "https://api.anthropic.com/v1", WireFamily::AnthropicMessages},
    {"google", "https://generativelanguage.googleapis.com/v1beta", WireFamily::Gemini},
    {"deepseek", "https://api.deepseek.com", WireFamily::ChatCompletions},
    {"openrouter", "https://openrouter.ai/api/v1", WireFamily::ChatCompletions},
    {"xai", "https://api.x.ai/v1", WireFamily::OpenAiResponses},
    {"mistral", "https://api.mistral.ai/v1", WireFamily::ChatCompletions},
    {"groq", "https://api.groq.com/openai/v1", WireFamily::ChatCompletions},
    {"cerebras", "https://api.cerebras.ai/v1", WireFamily::ChatCompletions},
    {"compatible", "", WireFamily::ChatCompletions},
}};

// The kind's value is the index into the table, so a new kind needs its row at the same position.
// A value outside the table gets the last row, "compatible", which has no base.
const ProviderRow& row_of(ProviderKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return kProviders[index < kProviders.size() ? index : kProviders.size() - 1];
}

constexpr LeadModelFailure kBadRequest = lead_failure(LeadModelFailureKind::BadRequest);

// The id becomes part of a URL path, so "/" and ":" are refused: the first would start a new
// segment, the second would blur where the method name begins. An empty id is refused too.
bool is_gemini_model_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    if (!core::utf8::is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// The bytes a path segment escapes: controls, space, the delimiters of a URL and of a path, "%" and every byte of a
// multi-byte character.
bool escaped_in_segment(unsigned char c) {
  static constexpr std::string_view kDelimiters = " \"#<>?`{}/%";
  return c < 0x20 || c >= 0x7F || kDelimiters.find(static_cast<char>(c)) != std::string_view::npos;
}

// Adds "/" and then the escaped segment: "a b" becomes "/a%20b". Since "%" is escaped as well,
// text that already holds "%2F" becomes "%252F"; pass unescaped text only.
void append_segment(std::string& path, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  path.push_back('/');
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (escaped_in_segment(c)) {
      path.push_back('%');
      path.push_back(kHex[c >> 4]);
      path.push_back(kHex[c & 0x0F]);
    } else {
      path.push_back(ch);
    }
  }
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The href up to where the path begins: scheme, credentials, host and port.
std::string_view href_before_path(const url::Url& url) {
  // Measured from the end of the href, the extra 1 being the "?" or "#". With path "/v1" and query
  // "a=b" the tail is 3 + 3 + 1 = 7 characters.
  std::size_t tail = url.path().size();
  if (const auto query = url.query()) tail += query->size() + 1;
  if (const auto fragment = url.fragment()) tail += fragment->size() + 1;
  return url.href().substr(0, url.href().size() - tail);
}

}  // namespace

std::string_view provider_id_text(ProviderKind kind) { return row_of(kind).id; }

WireFamily provider_wire_family(ProviderKind kind) { return row_of(kind).family; }

std::expected<ProviderEndpoint, LeadModelFailure> provider_base_url(ProviderKind kind) {
  const ProviderRow& row = row_of(kind);
  // The compatible kind has no base of its own; its endpoint comes from parse_compatible_endpoint.
  if (kind == ProviderKind::Compatible || row.base.empty()) return std::unexpected(kBadRequest);
  auto base = url::parse(row.base);
  if (!base) return std::unexpected(kBadRequest);
  return ProviderEndpoint{std::move(*base), row.family, kind};
}

// Compares the parsed host as a whole, so "localhost.example" does not count. An IPv6 host is
// expected in its brackets.
bool is_loopback_host(const url::Url& url) {
  const std::string_view host = url.host();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// https is accepted for any host, plain http only for a loopback one, so that a key and prompts do
// not cross a network unencrypted.
std::expected<ProviderEndpoint, LeadModelFailure> parse_compatible_endpoint(std::string_view text) {
  auto base = url::parse(core::utf8::trim_white_space(text));
  if (!base) return std::unexpected(kBadRequest);
  const bool https = base->scheme() == "https";
  const bool loopback_http = base->scheme() == "http" && is_loopback_host(*base);
  if (!https && !loopback_http) return std::unexpected(kBadRequest);
  // The query and fragment are tested for presence, not content, so a lone trailing "?" is refused
  // as well.
  if (!base->username().empty() || !base->password().empty() || base->query() || base->fragment() ||
      !base->has_host() || base->host().empty()) {
    return std::unexpected(kBadRequest);
  }
  return ProviderEndpoint{std::move(*base), WireFamily::ChatCompletions, ProviderKind::Compatible};
}

// Splits `path` at "/" and escapes the pieces one by one, so the slashes stay separators:
// "chat/completions" on a base path "/v1" gives "/v1/chat/completions". The base's own path is
// already parsed and is not escaped again.
std::expected<url::Url, LeadModelFailure> join_provider_url(const ProviderEndpoint& endpoint, std::string_view path) {
  const url::Url& base = endpoint.base;
  if (base.has_opaque_path()) return std::unexpected(kBadRequest);
  std::string joined(base.path());
  // The base's trailing "/" is an empty last segment; the endpoint path takes its place.
  if (joined.ends_with('/')) joined.pop_back();
  for (std::size_t begin = 0;;) {
    const std::size_t end = path.find('/', begin);
    append_segment(joined, path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  // append_segment leaves ":" alone and turns "%" into "%25", so a "%3A" found here comes from the
  // base's path.
  replace_all(joined, "%3A", ":");
  std::string href(href_before_path(base));
  href += joined;
  if (const auto query = base.query()) href.append("?").append(*query);
  if (const auto fragment = base.fragment()) href.append("#").append(*fragment);
  auto url = url::parse(href);
  if (!url) return std::unexpected(kBadRequest);
  return std::move(*url);
}

bool wants_beta_endpoint(ProviderKind kind, std::span<const bool> strict_tools) {
  // all_of is true for an empty range, so a request without tools has to be ruled out separately.
  return kind == ProviderKind::DeepSeek && !strict_tools.empty() &&
         std::ranges::all_of(strict_tools, [](bool strict) { return strict; });
}

// `beta` matters only to chat completions and `model_id` only to Gemini, whose path names the
// model; the other families ignore them.
std::expected<url::Url, LeadModelFailure> provider_endpoint_path(const ProviderEndpoint& endpoint,
                                                                 std::string_view model_id, bool beta) {
  switch (endpoint.family) {
    case WireFamily::OpenAiResponses: return join_provider_url(endpoint, "responses");
    case WireFamily::AnthropicMessages: return join_provider_url(endpoint, "messages");
    case WireFamily::ChatCompletions:
      return join_provider_url(endpoint, beta ? "beta/chat/completions" : "chat/completions");
    case WireFamily::Gemini: break;
  }
  if (!is_gemini_model_id(model_id)) return std::unexpected(kBadRequest);
  std::string path = "models/";
  path.append(model_id).append(":streamGenerateContent");
  auto joined = join_provider_url(endpoint, path);
  if (!joined) return joined;
  // The query is the stream's form; whatever the base carried is replaced.
  std::string href(joined->href_without_fragment());
  // Without the fragment the href ends in the query, so cutting the query's length plus its "?"
  // leaves the part up to the path. The fragment is put back behind the new query.
  if (const auto query = joined->query()) href.resize(href.size() - query->size() - 1);
  href += "?alt=sse";
  if (const auto fragment = joined->fragment()) href.append("#").append(*fragment);
  auto url = url::parse(href);
  if (!url) return std::unexpected(kBadRequest);
  return std::move(*url);
}

}  // namespace nomvel::agentic::provider_transport
