/*
 * Decides which web addresses may be shown or cited, and rewrites others by dropping query pairs
 * and fragments that look like they carry credentials. Parsing comes first, then scheme and user
 * info, then the query pair by pair, then the fragment. Text that cannot be decoded counts as
 * carrying a credential. A rewritten address is parsed again and must pass the same visibility
 * test as an untouched one.
 */
#include "nomvel/agentic/observation/citable_url.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "nomvel/agentic/agent_protocol/shared_steps.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace {

// The credential words a query key is compared with after losing everything but its lower-cased ASCII letters and
// digits, so that "access_token", "Access-Token" and "ACCESSTOKEN" are one key.
constexpr std::array<std::string_view, 30> kCredentialKeys = {
    "key",         "sig",          "jwt",          "auth",          "code",
    "token",       "state",        "apikey",       "secret",        "ticket",
    "idtoken",     "session",      "authcode",     "password",      "passcode",
    "authtoken",   "oauthcode",    "secretkey",    "signature",     "sessionid",
    "assertion",   "credential",   "accesstoken",  "credentials",   "onetimecode",
    "refreshtoken", "clientsecret", "sessiontoken", "authorization", "verificationcode",
};

constexpr std::array<std::string_view, 13> kCredentialLabels = {
    "password",    "passcode",   "one-time code", "verification code", "security code", "api key", "access token",
    "secret key",  "private key", "credit card",  "card number",       "cvv",           "cvc",
};

// Past this depth a nested parameter is no longer unpacked: anything still encoded or still holding a parameter
// counts as a credential.
constexpr std::uint8_t kNestingFloor = 3;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The question mark and hash are included so that an address nested inside a value is split into
// its own parameters too.
bool is_query_separator(char c) { return c == '?' || c == '#' || c == '&' || c == ';'; }

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool has_user_info(const url::Url& url) { return !url.username().empty() || !url.password().empty(); }

// The serialization up to the end of the path: scheme, host, port and path, without query or fragment.
std::string_view through_path(const url::Url& url) {
  const std::string_view href = url.href();
  // The subtraction needs path() to be a view into the same buffer as href(); a separate copy
  // would make the offset meaningless.
  const auto path_end = static_cast<std::size_t>(url.path().data() - href.data()) + url.path().size();
  return href.substr(0, path_end);
}

// The URL parser escapes the spaces of a begin line written into an address, so a serialized address is tested
// both as written and decoded.
bool holds_private_key_block(std::string_view serialized) {
  return core::contains_private_key_block(serialized) ||
         core::contains_private_key_block(url::percent_decode(serialized));
}

}  // namespace

// Decoding is strict: a cut-off or non-hex escape, or a result that is not valid UTF-8, yields
// nothing. A plus sign stays a plus sign, unlike in form decoding.
std::optional<std::string> percent_decode_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!core::utf8::is_valid(out)) return std::nullopt;
  return out;
}

bool is_credential_query_key(std::string_view key) {
  const std::string reduced = agent_protocol::normalise_query_key(key);
  return std::ranges::find(kCredentialKeys, std::string_view(reduced)) != kCredentialKeys.end();
}

// Decodes one layer, splits it into parameters and calls itself on both sides of each. For
// "next=token%253Dx" the first pass sees the value "token%3Dx", the second decodes that to
// "token=x", and the key "token" gives true.
bool url_text_has_credentials(std::string_view text, std::uint8_t depth) {
  const auto decoded = percent_decode_text(text);
  if (!decoded) return true;
  if (depth >= kNestingFloor) return *decoded != text || decoded->find('=') != std::string::npos;
  const std::string_view whole = *decoded;
  std::size_t begin = 0;
  // The loop also runs once with begin at the very end; that empty part has no equals sign and is
  // skipped.
  while (begin <= whole.size()) {
    std::size_t end = begin;
    while (end < whole.size() && !is_query_separator(whole[end])) ++end;
    const std::string_view part = whole.substr(begin, end - begin);
    begin = end + 1;
    const auto equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    // The split is at the first equals sign, so later ones stay in the value and are examined by
    // the recursive call.
    const std::string_view key = part.substr(0, equals);
    const std::string_view value = part.substr(equals + 1);
    if (is_credential_query_key(key) || mentions_credential_label(key) || core::contains_private_key_block(key) ||
        core::contains_private_key_block(value) || url_text_has_credentials(key, depth + 1)) {
      return true;
    }
    if (url_text_has_credentials(value, depth + 1)) return true;
  }
  return false;
}

// A label counts anywhere in the text and in any ASCII case, even inside a longer word.
bool mentions_credential_label(std::string_view text) {
  const std::string folded = core::utf8::ascii_lower(text);
  return std::ranges::any_of(kCredentialLabels,
                             [&](std::string_view label) { return folded.find(label) != std::string::npos; });
}

// Expects a pair that is already form-decoded. A percent sign still in the value points to a
// further layer of encoding, or to a literal percent, and both are refused.
bool query_pair_is_citable(std::string_view key, std::string_view value) {
  return !is_credential_query_key(key) && !mentions_credential_label(key) &&
         !core::contains_private_key_block(key) && !core::contains_private_key_block(value) &&
         value.find('%') == std::string_view::npos && !url_text_has_credentials(key, 0) &&
         !url_text_has_credentials(value, 0);
}

std::vector<url::FormPair> citable_query_pairs(std::string_view query) {
  std::vector<url::FormPair> pairs = url::parse_form_urlencoded(query);
  std::erase_if(pairs, [](const url::FormPair& pair) { return !query_pair_is_citable(pair.name, pair.value); });
  return pairs;
}

bool url_visible_to_model(const url::Url& url) {
  if (!is_web_scheme(url.scheme()) || has_user_info(url)) return false;
  if (holds_private_key_block(url.href())) return false;
  if (const auto query = url.query()) {
    // An encoded percent sign in the raw query is refused before the pairs are decoded, which
    // covers keys as well as values.
    if (query->find("%25") != std::string_view::npos) return false;
    for (const url::FormPair& pair : url::parse_form_urlencoded(*query)) {
      if (!query_pair_is_citable(pair.name, pair.value)) return false;
    }
  }
  return !fragment_carries_secret(url.fragment());
}

std::optional<url::Url> to_citable_url(std::string_view text) {
  auto parsed = parse_web_url(text);
  if (!parsed) return std::nullopt;
  // An address that is already in serialized form and passes is returned untouched, so the
  // rewriting below is spared for it.
  if (parsed->href() == text && !core::contains_private_key_block(text) && url_visible_to_model(*parsed)) return parsed;
  // These parts are not cut out by the rewriting below, so a problem in them ends in refusal.
  if (!is_web_scheme(parsed->scheme()) || has_user_info(*parsed) || holds_private_key_block(parsed->path())) {
    return std::nullopt;
  }
  std::string rebuilt(through_path(*parsed));
  if (const auto query = parsed->query()) {
    const std::vector<url::FormPair> kept = citable_query_pairs(*query);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // The question mark is written with the first kept pair, so a query that loses all its pairs
      // leaves no bare mark behind.
      rebuilt += i == 0 ? '?' : '&';
      rebuilt += url::form_urlencode(kept[i].name);
      rebuilt += '=';
      rebuilt += url::form_urlencode(kept[i].value);
    }
  }
  if (const auto fragment = parsed->fragment(); fragment && !fragment_carries_secret(fragment)) {
    rebuilt += '#';
    rebuilt += *fragment;
  }
  auto reparsed = parse_web_url(rebuilt);
  // Re-encoding may change the text, so the rebuilt address must serialize to exactly itself and
  // is judged afresh.
  if (!reparsed || reparsed->href() != rebuilt || holds_private_key_block(rebuilt) ||
      !url_visible_to_model(*reparsed)) {
    return std::nullopt;
  }
  return reparsed;
}

// The text must equal its own serialization. An address that the parser would alter fails here,
// even where to_citable_url could return a rewritten form.
bool is_citable_url(std::string_view text) {
  if (text.size() > kMaxCitableUrlBytes) return false;
  const auto parsed = parse_web_url(text);
  return parsed && parsed->href() == text && url_visible_to_model(*parsed);
}

std::optional<url::Url> parse_web_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || !core::is_public_web_url(*parsed)) return std::nullopt;
  // Other schemes are not turned away by this line; url_visible_to_model and to_citable_url do
  // that.
  if (is_web_scheme(parsed->scheme()) && !parsed->has_host()) return std::nullopt;
  return parsed;
}

bool fragment_carries_secret(std::optional<std::string_view> fragment) {
  if (!fragment) return false;
  const auto decoded = percent_decode_text(*fragment);
  if (!decoded) return true;
  // A percent sign left after one decoding is treated as a secret, as it may hide another encoded
  // layer.
  return decoded->find('%') != std::string::npos || mentions_credential_label(*decoded) ||
         core::contains_private_key_block(*decoded) || url_text_has_credentials(*decoded, 0);
}

}  // namespace nomvel::agentic::observation
