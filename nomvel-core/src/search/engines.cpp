#include "nomvel/core/search/engines.hpp"

#include <span>
#include <string>

#include "nomvel/core/navigation.hpp"
#include "nomvel/json/declare.hpp"
#include "search/text.hpp"

namespace nomvel::core::search {

namespace {

constexpr std::string_view kEngineIds[] = {"google", "duckduckgo", "bing", "brave", "custom"};

struct QueryPair {
  std::string_view key;
  std::string_view value;
};

struct Endpoint {
  std::string_view host;
  std::string_view path;
  std::string_view key;
};

struct BuiltinEngine {
  Endpoint search;
  Endpoint suggest;
  // Sent after the query pair, in this order.
  std::span<const QueryPair> suggest_extra;
};

constexpr QueryPair kGoogleSuggestExtra[] = {{"client", "firefox"}, {"ie", "utf-8"}, {"oe", "utf-8"}};
constexpr QueryPair kDuckDuckGoSuggestExtra[] = {{"type", "list"}};

constexpr std::string_view kGoogleHost = "www.google.com";
constexpr std::string_view kBingHost = "www.bing.com";
constexpr std::string_view kBraveHost = "search.brave.com";

// Indexed by SearchEngine; Custom has no row. The DuckDuckGo search endpoint is the one the address field's own
// fallback search uses.
constexpr BuiltinEngine kBuiltinEngines[] = {
    {{kGoogleHost, "/search", "q"}, {kGoogleHost, "/complete/search", "q"}, kGoogleSuggestExtra},
    {{kDuckDuckGoSearchHost, "/", "q"}, {kDuckDuckGoSearchHost, "/ac/", "q"}, kDuckDuckGoSuggestExtra},
    {{kBingHost, "/search", "q"}, {kBingHost, "/osjson.aspx", "query"}, {}},
    {{kBraveHost, "/search", "q"}, {kBraveHost, "/api/suggest", "q"}, {}},
};

constexpr std::string_view kSearchTermsPlaceholder = "{searchTerms}";
constexpr std::string_view kTemplateMarker = "nomvel-query";

const BuiltinEngine* builtin_engine(SearchEngine engine) {
  const auto i = static_cast<std::size_t>(engine);
  return i < std::size(kBuiltinEngines) ? &kBuiltinEngines[i] : nullptr;
}

std::string endpoint_url(const Endpoint& endpoint, std::string_view query) {
  std::string out = "https://";
  out.append(endpoint.host).append(endpoint.path).append("?").append(endpoint.key).append("=");
  out.append(url::form_urlencode(query));
  return out;
}

std::optional<url::Url> parse_public_web(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || !is_public_web_url(*parsed)) return std::nullopt;
  return parsed;
}

// Whether a query's name, decoded as application/x-www-form-urlencoded does it, is exactly `name`.
bool query_has_key(std::string_view query, std::string_view name) {
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const std::string_view key = pair.substr(0, pair.find('='));
    if (detail::form_decode(key) == name) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<SearchEngine> parse_search_engine_id(std::string_view id) {
  for (std::size_t i = 0; i < std::size(kEngineIds); ++i) {
    if (kEngineIds[i] == id) return static_cast<SearchEngine>(i);
  }
  return std::nullopt;
}

std::string_view search_engine_id(SearchEngine engine) { return kEngineIds[static_cast<std::size_t>(engine)]; }

NOMVEL_JSON_TYPE(SearchEngine) {
  using E = SearchEngine;
  // Lower case without underscores: "DuckDuckGo" is "duckduckgo", as the profile setting stores it.
  static const auto& decl = json::enumeration<E>("nomvel_core::search", "SearchEngine")
                                .rename_all(json::Rename::Lowercase)
                                .value(E::Google, "Google")
                                .value(E::DuckDuckGo, "DuckDuckGo")
                                .value(E::Bing, "Bing")
                                .value(E::Brave, "Brave")
                                .value(E::Custom, "Custom")
                                .build();
  return decl;
}

namespace {

// The engine's results page for a query the search gate has let through.
std::optional<url::Url> engine_search_url(SearchEngine engine, AddressText query, std::string_view custom_template) {
  if (engine == SearchEngine::Custom) {
    if (!is_valid_search_url_template(custom_template)) return std::nullopt;
    return parse_public_web(
        detail::replace_all(custom_template, kSearchTermsPlaceholder, url::form_urlencode(query.text())));
  }
  const BuiltinEngine* e = builtin_engine(engine);
  if (e == nullptr) return std::nullopt;
  return parse_public_web(endpoint_url(e->search, query.text()));
}

std::optional<url::Url> gated_search_url(SearchEngine engine, std::string_view query,
                                         std::string_view custom_template) {
  // The gate's own URL is not used: it only decides whether the query may be searched at all.
  const auto text = AddressText::from(query);
  if (!text || !query_search_url(*text)) return std::nullopt;
  return engine_search_url(engine, *text, custom_template);
}

}  // namespace

std::optional<url::Url> web_search_url(SearchEngine engine, std::string_view query) {
  if (engine == SearchEngine::Custom) return std::nullopt;
  return gated_search_url(engine, query, {});
}

std::optional<url::Url> search_url_for_engine(SearchEngine engine, std::string_view query,
                                              std::string_view custom_template) {
  return gated_search_url(engine, query, custom_template);
}

std::optional<url::Url> search_or_navigate_url(SearchEngine engine, AddressText address_text,
                                               std::string_view custom_template) {
  if (address_text.empty()) return navigation_url_from_text(address_text);
  // The address field's reading of the text already ran the search gate on it.
  auto target = interpret_address_text(address_text);
  switch (target.kind) {
    case AddressTarget::Kind::Search: return engine_search_url(engine, address_text, custom_template);
    case AddressTarget::Kind::Navigate: return std::move(target.url);
    case AddressTarget::Kind::Nothing: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<url::Url> search_or_navigate_url(SearchEngine engine, std::string_view address_text,
                                               std::string_view custom_template) {
  const auto text = AddressText::from(address_text);
  return text ? search_or_navigate_url(engine, *text, custom_template) : std::nullopt;
}

std::optional<url::Url> search_suggestions_url(SearchEngine engine, std::string_view query) {
  const BuiltinEngine* e = builtin_engine(engine);
  const auto typed = AddressText::from(query);
  if (e == nullptr || !typed) return std::nullopt;
  std::string text = endpoint_url(e->suggest, typed->text());
  for (const QueryPair& extra : e->suggest_extra) text.append("&").append(extra.key).append("=").append(extra.value);
  return url::parse(text);
}

bool is_valid_search_url_template(std::string_view custom_template) {
  if (custom_template.size() > kMaxSearchTemplateBytes) return false;
  if (detail::count_occurrences(custom_template, kSearchTermsPlaceholder) != 1) return false;
  const auto parsed = url::parse(detail::replace_all(custom_template, kSearchTermsPlaceholder, kTemplateMarker));
  if (!parsed || parsed->scheme() != "https" || !is_public_web_url(*parsed)) return false;
  // In the host the query would choose the server; only the query may carry it (a fragment elsewhere is fine).
  const auto query = parsed->query();
  return query && query->find(kTemplateMarker) != std::string_view::npos &&
         parsed->host().find(kTemplateMarker) == std::string_view::npos;
}

bool is_search_results_url(std::string_view url_text) {
  const auto parsed = url::parse(url_text);
  if (!parsed) return false;
  bool engine_host = false;
  for (const BuiltinEngine& e : kBuiltinEngines) engine_host = engine_host || parsed->host() == e.search.host;
  const auto query = parsed->query();
  return engine_host && query && query_has_key(*query, "q");
}

}  // namespace nomvel::core::search
