/*
 * Turns compiled cosmetic filters into what one web page receives: a style sheet that hides
 * elements, a list of generic names and a JSON array of excepted selectors. A page's address is
 * checked first, then the presence of engine and policy; after that the engine's selectors for the
 * address are joined with the policy's generic hides. Selectors from both sources pass one syntax
 * check before they become CSS. A separate query sends class and id names and gets back the
 * selectors they unlock. The artifact factories at the end wrap cosmetics, limits and a digest
 * into shared objects.
 */
#include "nomvel/core/blocker/cosmetic.hpp"

#include <algorithm>
#include <utility>

#include "blocker/sha256.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core::blocker {

namespace {

// Hashed ahead of the data, so that this digest cannot be taken for one made over the same bytes
// for another purpose. The assertions catch an edit that changes a tag's length.
constexpr std::string_view kDocumentIdentityTag = "nomvel/cosmetic/styles/v1";
static_assert(kDocumentIdentityTag.size() == 25);
constexpr std::string_view kWebKitListTag = "nomvel/blocker/webkit-crl/v1";
static_assert(kWebKitListTag.size() == 28);
constexpr std::string_view kEmptyJsonArray = "[]";

std::optional<url::Url> cosmetic_document_url(std::string_view text) {
  // The length is tested before parsing, so an oversized address costs no parse.
  if (text.size() > kMaxCosmeticUrlBytes) return std::nullopt;
  auto url = url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) return std::nullopt;
  return url;
}

std::optional<CosmeticRefusal> unavailable(const CompiledCosmetics& cosmetics) {
  // Both parts must be there, since the callers dereference them without another test. `released`
  // then picks which refusal explains the gap.
  if (cosmetics.engine && cosmetics.policy) return std::nullopt;
  return cosmetics.released ? CosmeticRefusal::Released : CosmeticRefusal::Budget;
}

bool rule_applies(const GenericCosmeticRule& rule, std::string_view host) {
  const auto matches = [&](const std::string& domain) { return host_matches_domain(domain, host); };
  // No included domains means the rule holds on any host. An exclusion wins: a host that matches
  // both lists does not get the rule.
  if (!rule.include_domains.empty() && std::none_of(rule.include_domains.begin(), rule.include_domains.end(), matches))
    return false;
  return std::none_of(rule.exclude_domains.begin(), rule.exclude_domains.end(), matches);
}

}  // namespace

std::string digest_hex(const Digest& digest) { return hex_lower(digest); }

std::string_view cosmetic_failure_text(CosmeticRefusal refusal) {
  switch (refusal) {
    case CosmeticRefusal::DocumentUrl:
      return kCosmeticDocumentUrlText;
    case CosmeticRefusal::Budget:
      return kCosmeticBudgetText;
    case CosmeticRefusal::Released:
      return kCosmeticReleasedText;
  }
  return kCosmeticPolicyInvalidText;
}

namespace {

// CSS escapes and the ASCII case ("U\52L(" is "url(") do not change which function a name opens.
bool is_name_byte(char c) {
  // Bytes from 0x80 up belong to names as well, so a multi-byte character does not split one.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Past the escape that starts at `selector[i]` (a backslash): one to six hex digits and one optional white space,
// or one other character. Adds what it stands for to `name`, lower-cased when it is ASCII.
std::size_t read_escape(std::string_view selector, std::size_t i, std::string& name) {
  // The caller has made sure that a character follows the backslash; the case without digits reads
  // it with no bounds test. Six hex digits give at most 0xFFFFFF, so the value cannot overflow.
  std::size_t end = i + 1;
  std::uint32_t value = 0;
  while (end < selector.size() && end - i <= 6 && is_hex_digit(selector[end])) {
    const char h = utf8::ascii_lower(selector[end]);
    value = value * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
    ++end;
  }
  if (end == i + 1) {
    name += utf8::ascii_lower(selector[end]);
    return end + 1;
  }
  // The white space is part of the escape: in "\75 rl(" the digits give "u", the space is
  // swallowed, and the name becomes "url".
  if (end < selector.size() && (selector[end] == ' ' || selector[end] == '\t')) ++end;
  name += value < 0x80 ? utf8::ascii_lower(static_cast<char>(value)) : '\x80';
  return end;
}

}  // namespace

bool is_safe_hide_selector(std::string_view selector) {
  if (selector.empty()) return false;
  // Looked for in the raw text, quoted or not, so [title="a;b"] is refused too. A brace would open
  // or end a rule, and an open comment would swallow the text after the selector.
  for (const std::string_view banned : {"{", "}", ";", "@", "<", "/*"}) {
    if (selector.find(banned) != std::string_view::npos) return false;
  }
  std::size_t pos = 0;
  while (pos < selector.size()) {
    const auto c = utf8::next(selector, pos);
    if (!c || utf8::is_control(*c)) return false;
  }
  std::string open;  // the brackets still open, innermost last
  std::string name;  // the name just before the current character, escapes resolved, ASCII lower-cased
  char quote = 0;
  for (std::size_t i = 0; i < selector.size();) {
    const char c = selector[i];
    // Inside quotes, only the matching quote and escapes count. In [a="("] the parenthesis
    // therefore opens nothing.
    if (quote) {
      if (c == '\\') {
        // An escape at the very end would swallow the "{" of the rule that follows it.
        if (i + 1 == selector.size()) return false;
        // Steps over the escaped character, so that \" does not end the string. If that character
        // is multi-byte, its remaining bytes are 0x80 or more and pass as ordinary text.
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 == selector.size()) return false;
      i = read_escape(selector, i, name);
      continue;
    }
    if (is_name_byte(c)) {
      name += utf8::ascii_lower(c);
      ++i;
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        // A quote is safe only inside an attribute's brackets. Elsewhere it may stand where CSS reads an unquoted
        // URL, which a quote turns into a bad URL whose end the rule's own "{" cannot close.
        if (open.empty() || open.back() != '[') return false;
        quote = c;
        break;
      // The end of the name is compared, so a longer one such as "my-url(" is refused as well.
      case '(':
        // "url(" and "src(" start a URL, read by other rules than the rest of a selector.
        if (name.ends_with("url") || name.ends_with("src")) return false;
        open.push_back(c);
        break;
      case '[':
        open.push_back(c);
        break;
      case ')':
      case ']':
        // The closing bracket must match the innermost open one: in "([)]" the ")" meets "[" and
        // the selector is refused.
        if (open.empty() || open.back() != (c == ')' ? '(' : '[')) return false;
        open.pop_back();
        break;
      default:
        break;
    }
    name.clear();
    ++i;
  }
  // A string or bracket left open would draw the rule text appended after the selector into
  // itself.
  return quote == 0 && open.empty();
}

// Each selector gets a rule of its own, so one the browser cannot parse loses only that rule.
// Sorting and removing duplicates make the sheet, and the digest taken over it, independent of the
// order in which selectors arrive.
std::string hide_style_sheet(std::vector<std::string> selectors) {
  std::erase_if(selectors, [](const std::string& s) { return !is_safe_hide_selector(s); });
  sort_unique(selectors);
  std::string sheet;
  for (const auto& s : selectors) {
    sheet += s;
    sheet += kHideRuleText;
  }
  return sheet;
}

CosmeticPayload empty_cosmetic_payload() {
  return CosmeticPayload{{}, std::string(kEmptyJsonArray), detail::sha256(kEmptyJsonArray),
                         std::string(kEmptyJsonArray)};
}

// The generic data enters through its digest alone, so whoever fills a payload must set both
// together. That digest has a fixed 32 bytes and goes in unframed, unlike the two texts of varying
// length. The zero byte needs an explicit length, since a string_view made from "\0" alone would
// be empty. Reordering these calls changes the identity.
Digest hash_document_identity(const CosmeticPayload& payload) {
  return detail::Sha256()
      .bytes(kDocumentIdentityTag)
      .bytes(std::string_view("\0", 1))
      .framed(payload.style_sheet)
      .bytes(std::string_view(reinterpret_cast<const char*>(payload.generic_data_digest.data()), 32))
      .framed(payload.exceptions_json)
      .finish();
}

UrlCosmeticResources EmptyFilterEngine::url_cosmetic_resources(const url::Url&) const { return {}; }

std::vector<std::string> EmptyFilterEngine::hidden_class_id_selectors(const url::Url&,
                                                                      std::span<const std::string>) const {
  return {};
}

// The address is judged first, so a page that is not http or https is refused as such even when
// the cosmetics are gone.
std::expected<CosmeticPayload, CosmeticRefusal> cosmetic_payload_for_document(const CompiledCosmetics& cosmetics,
                                                                              std::string_view document_url) {
  const auto url = cosmetic_document_url(document_url);
  if (!url) return std::unexpected(CosmeticRefusal::DocumentUrl);
  if (const auto refusal = unavailable(cosmetics)) return std::unexpected(*refusal);
  const auto& policy = *cosmetics.policy;

  auto resources = cosmetics.engine->url_cosmetic_resources(*url);
  auto hides = std::move(resources.hide_selectors);
  if (!resources.generic_hiding_off) {
    // The trailing dot of a host such as "example.com." is dropped, so that it compares with rule
    // domains written without one.
    std::string_view host = url->host();
    while (host.ends_with('.')) host.remove_suffix(1);
    std::vector<std::string> generic_hides;
    std::vector<std::string> generic_exceptions;
    // Hides and exceptions are gathered apart first, so an exception works wherever it stands in
    // the list.
    for (const auto& rule : policy.generic_rules) {
      if (rule_applies(rule, host)) (rule.exception ? generic_exceptions : generic_hides).push_back(rule.selector);
    }
    sort_unique(generic_exceptions);
    for (auto& s : generic_hides) {
      // Compared by exact text: an exception for ".ad" cancels the hide ".ad" but not "div.ad".
      // Selectors that came from the engine are not tested here.
      if (!std::binary_search(generic_exceptions.begin(), generic_exceptions.end(), s)) hides.push_back(std::move(s));
    }
  }

  CosmeticPayload payload;
  payload.style_sheet = hide_style_sheet(std::move(hides));
  // Measured after unfit and duplicate selectors are gone, so these do not use up the limit.
  if (payload.style_sheet.size() > kMaxCosmeticStyleBytes) return std::unexpected(CosmeticRefusal::Budget);
  if (resources.generic_hiding_off) {
    payload.generic_data = kEmptyJsonArray;
    payload.generic_data_digest = detail::sha256(kEmptyJsonArray);
  } else {
    payload.generic_data = policy.generic_data;
    payload.generic_data_digest = policy.generic_data_digest;
  }
  auto exceptions = std::move(resources.exception_selectors);
  // The order is fixed so that equal exceptions give equal JSON and an equal identity; duplicates
  // stay in.
  std::sort(exceptions.begin(), exceptions.end());
  json::Writer writer(payload.exceptions_json);
  writer.begin_array();
  for (const auto& s : exceptions) {
    // JSON strings are UTF-8; a selector that is not cannot be encoded.
    if (!utf8::is_valid(s)) return std::unexpected(CosmeticRefusal::Released);
    writer.string(s);
  }
  writer.end_array();
  return payload;
}

std::expected<std::vector<std::string>, CosmeticRefusal> hidden_selectors_for_names(
    const CompiledCosmetics& cosmetics, std::string_view document_url, std::span<const std::string> names) {
  // Names come with their marker, like ".ad" or "#top", so the shortest has two bytes. A malformed
  // name is refused as Budget, the same as too many names.
  if (names.size() > kMaxHiddenNameCount) return std::unexpected(CosmeticRefusal::Budget);
  std::size_t total = 0;
  for (const auto& name : names) {
    total += name.size();
    if (name.size() < 2 || name.size() > kMaxHiddenNameBytes || (name[0] != '.' && name[0] != '#'))
      return std::unexpected(CosmeticRefusal::Budget);
  }
  if (total > kMaxHiddenNamesBytes) return std::unexpected(CosmeticRefusal::Budget);
  const auto url = cosmetic_document_url(document_url);
  if (!url) return std::unexpected(CosmeticRefusal::DocumentUrl);
  if (const auto refusal = unavailable(cosmetics)) return std::unexpected(*refusal);
  // This is an answer, not a refusal: with generic hiding off, no name can unlock anything.
  if (cosmetics.engine->url_cosmetic_resources(*url).generic_hiding_off) return std::vector<std::string>{};

  auto selectors = cosmetics.engine->hidden_class_id_selectors(*url, names);
  std::erase_if(selectors, [](const std::string& s) { return !is_safe_hide_selector(s); });
  sort_unique(selectors);
  // Too many selectors are cut, while too many bytes are refused. The cut follows the sort, so the
  // same set always keeps the same selectors.
  if (selectors.size() > kMaxHiddenSelectors) selectors.resize(kMaxHiddenSelectors);
  std::size_t bytes = 0;
  for (const auto& s : selectors) bytes += s.size();
  if (bytes > kMaxHiddenSelectorsBytes) return std::unexpected(CosmeticRefusal::Budget);
  return selectors;
}

// ---------------------------------------------------------------------------------------------------------------
// Artifacts.

std::optional<BlockerArtifact::Shared> BlockerArtifact::none(const BlockerLimits& limits) {
  if (!blocker_limits_consistent(limits)) return std::nullopt;
  std::shared_ptr<BlockerArtifact> artifact(new BlockerArtifact());
  artifact->limits_ = limits;
  return artifact;
}

// The digest is stored as given and not computed here, so the caller must pass one that belongs to
// these filters.
std::optional<BlockerArtifact::Shared> BlockerArtifact::compiled_engine(
    const BlockerLimits& limits, const Digest& digest, CompiledCosmetics cosmetics,
    std::shared_ptr<const std::string> shared_data) {
  if (!blocker_limits_consistent(limits) || limits.max_request_url_bytes == 0) return std::nullopt;
  std::shared_ptr<BlockerArtifact> artifact(new BlockerArtifact());
  artifact->kind_ = BlockerArtifactKind::CompiledEngine;
  artifact->digest_ = digest;
  artifact->limits_ = limits;
  artifact->cosmetics_ = std::move(cosmetics);
  artifact->shared_data_ = std::move(shared_data);
  return artifact;
}

std::optional<BlockerArtifact::Shared> BlockerArtifact::webkit_rule_list(const BlockerLimits& limits,
                                                                         std::string json) {
  if (json.empty() || json.size() > kMaxWebKitRuleListBytes) return std::nullopt;
  if (!blocker_limits_consistent(limits) || limits.max_request_url_bytes == 0) return std::nullopt;
  std::shared_ptr<BlockerArtifact> artifact(new BlockerArtifact());
  artifact->kind_ = BlockerArtifactKind::WebKitRuleList;
  // Must be taken before the text is moved into its shared string below. The length of 4 is
  // spelled out because the bytes contain zeros.
  artifact->digest_ = detail::Sha256().bytes(kWebKitListTag).bytes(std::string_view("\0\0\0\4", 4)).bytes(json).finish();
  artifact->limits_ = limits;
  artifact->webkit_json_ = std::make_shared<const std::string>(std::move(json));
  return artifact;
}

// Works on a copy, so holders of the given artifact see no change. The copy keeps the digest,
// which means that artifacts differing just in cosmetics have equal digests.
BlockerArtifact::Shared BlockerArtifact::with_cosmetics(const BlockerArtifact& artifact, CompiledCosmetics cosmetics) {
  std::shared_ptr<BlockerArtifact> copy(new BlockerArtifact(artifact));
  copy->cosmetics_ = std::move(cosmetics);
  return copy;
}

BlockerArtifact::Shared BlockerArtifact::with_shared_data(const BlockerArtifact& artifact,
                                                          std::shared_ptr<const std::string> shared_data) {
  std::shared_ptr<BlockerArtifact> copy(new BlockerArtifact(artifact));
  copy->shared_data_ = std::move(shared_data);
  return copy;
}

}  // namespace nomvel::core::blocker
