#pragma once
// Whether an address taken from a page may be shown to a model or written into a record, and the form in which it
// may: the credential tests of URL texts (nested and encoded parameters included), the credential labels, and the
// citable form of an address, stripped of the query pairs and the fragment that carry credentials. None of these
// changes what an address points at: an address that cannot be made citable is none, and its caller drops it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxCitableUrlBytes = 2048;

// Percent escapes decoded ("+" stays "+"); none for a "%" without two hexadecimal digits or a result that is not
// UTF-8.
std::optional<std::string> percent_decode_text(std::string_view text);

// The key's ASCII letters and digits, lower-cased, equal one of the credential words ("token", "sessionid", ...).
bool is_credential_query_key(std::string_view key);

// Whether the text carries a credential in a parameter, unpacking nested and encoded parameters three levels deep;
// a text that does not decode carries one. Callers pass depth 0.
bool url_text_has_credentials(std::string_view text, std::uint8_t depth);

// Whether the text names a credential ("card number", "api key", ...), ignoring the case of ASCII letters only.
bool mentions_credential_label(std::string_view text);

// An http(s) URL that may be shown to a model exactly as it is.
bool url_visible_to_model(const url::Url& url);

// The address as it may be shown and cited: unchanged when already visible, else rebuilt without the query pairs and
// the fragment that carry credentials. None when it is no web address, has a user name or password, or still fails.
std::optional<url::Url> to_citable_url(std::string_view text);

// At most 2,048 bytes, a web address written exactly as it parses, and visible to a model.
bool is_citable_url(std::string_view text);

// Whether one form-decoded query pair may stay in an address shown to a model.
bool query_pair_is_citable(std::string_view key, std::string_view value);
// The form-decoded pairs of a query that `query_pair_is_citable` accepts, in their order.
std::vector<url::FormPair> citable_query_pairs(std::string_view query);

// "about:blank", or an http(s) URL of at most 8,192 bytes with a host, without user name or password, not on one of
// the program's internal hosts; none otherwise.
std::optional<url::Url> parse_web_url(std::string_view text);

// Whether a URL fragment carries a secret; a fragment that does not decode does.
bool fragment_carries_secret(std::optional<std::string_view> fragment);

}  // namespace nomvel::agentic::observation
