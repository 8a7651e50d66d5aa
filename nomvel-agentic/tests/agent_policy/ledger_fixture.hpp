/*
 * Supplies the values from which ledger tests start. Identifiers and parsed addresses feed the
 * grants, the grants feed `config()`, and `open_ledger()` joins a config with `assignments()` to
 * open a ledger. The builders return fresh values, so a test can alter one without touching
 * another test. Their defaults agree with one another: records, requests and the current page
 * share one identity, and their times fall inside the run's window.
 */
#pragma once
// A run of two contexts (11 under grant 1, 12 under grant 2), each grant on the same lists as the run, and the
// records a call made on the first context's page carries.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_policy/run_ledger.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_policy {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the enum's own
// namespace for failures to show a refusal's name.
inline void PrintTo(PolicyRefusal refusal, std::ostream* out) { *out << policy_refusal_name(refusal); }
}  // namespace nomvel::agentic::agent_policy

namespace ledger_fixture {

namespace policy = nomvel::agentic::agent_policy;

inline constexpr unsigned __int128 kFirstContext = 11;
inline constexpr unsigned __int128 kSecondContext = 12;
inline constexpr unsigned __int128 kFirstGrant = 1;
inline constexpr unsigned __int128 kSecondGrant = 2;
// Fixture times keep the order 1'000'000 < 1'500'000 (calls) < 1'900'000 (grant expiry) <
// 2'000'000, so a late clock meets the grant's expiry before the run's deadline.
inline constexpr std::uint64_t kNotBefore = 1'000'000;
inline constexpr std::uint64_t kDeadline = 2'000'000;
inline constexpr std::string_view kPageUrl = "https://shop.example.com/item";
inline constexpr std::string_view kSiteRoot = "https://shop.example.com/";

inline policy::Id128 id_of(std::uint8_t byte) {
  policy::Id128 id{};
  // The value sits in the last byte, so id_of(0xB0) equals the identifier whose low word is 0xB0.
  id[15] = byte;
  return id;
}
inline const policy::Id128 kOwner = id_of(0xA0);
inline const policy::Id128 kProfile = id_of(0xB0);

// The result is dereferenced unchecked, so the text must be one that parses.
inline nomvel::url::Url parsed(std::string_view text) { return *nomvel::url::parse(text); }

inline policy::ObservationIdentity page_identity(std::uint64_t generation = 1) {
  return {.ids = {id_of(0x01), kOwner, kProfile}, .kind = 0, .counters = {generation, 2, 3, 4, 5}};
}

// A grant's optional identifier for a keyed source.
inline nomvel::agentic::observation::OptionalId source_id(std::uint64_t key) { return nomvel::core::Ulid{0, key}; }

// The key is stored as the grant's context identifier, which is where the ledger reads a grant's
// key from. Limits a, b and c are its tokens, cost and operations.
inline policy::ContextGrant grant(unsigned __int128 key) {
  return {.ids = {policy::ulid_of_id(kProfile)},
          .optional_ids = {std::nullopt},
          .addresses = {parsed(kSiteRoot), parsed(kPageUrl)},
          .routes = {},
          .scope = {},
          .level = 1,
          .flags = policy::kReadingEffect,
          .context_id = policy::ulid_of_key(key),
          .limits = {.a = 1000, .b = 500, .c = 10},
          .expiry_ms = 1'900'000};
}

// Page-model patterns from texts of an origin and a folder under it ("https://shop.example.com/docs/"), admitting
// neither query nor fragment; a text of another form gives no pattern.
inline std::vector<nomvel::agentic::observation::UrlPattern> patterns_of(std::vector<std::string_view> texts) {
  std::vector<nomvel::agentic::observation::UrlPattern> out;
  for (std::string_view text : texts) {
    const auto url = nomvel::url::parse(text);
    const auto origin = url ? nomvel::agentic::observation::web_origin_root(text) : std::nullopt;
    // An unusable text is skipped without a failure, so the result can be shorter than the input.
    if (!url || !origin || url->query() || url->fragment()) continue;
    auto pattern = nomvel::agentic::observation::make_url_pattern(*origin, std::string(url->path()), false, false);
    if (pattern) out.push_back(std::move(*pattern));
  }
  return out;
}

// A scope of `kind` starting at `start`.
inline policy::NavigationScope scope_at(std::uint8_t kind, std::string_view start,
                                        std::vector<std::string_view> patterns = {}) {
  return {.start = parsed(start),
          .start_origin = {},
          .start_path_prefix = {},
          .patterns = patterns_of(std::move(patterns)),
          .kind = kind};
}

// Tests reach the first context's grant as grants[0], so the order of the grants matters.
inline policy::RunLedgerConfig config() {
  return {.run = {.ids = {7, 8, 9}},
          .owner_id = kOwner,
          .limits = {.tokens = 5000, .cost = 2000, .operations = 40},
          .not_before_ms = kNotBefore,
          .deadline_ms = kDeadline,
          .allowed_profiles = {kProfile},
          .allowed_sources = {std::nullopt},
          .allowed_urls = {std::string(kSiteRoot), std::string(kPageUrl)},  // sorted bytewise
          .sensitivity_ceiling = 1,
          .permitted_effects = policy::kReadingEffect,
          .grants = {grant(kFirstGrant), grant(kSecondGrant)}};
}

inline std::vector<policy::ContextAssignment> assignments() {
  return {{.context_id = kFirstContext, .grant_key = kFirstGrant},
          {.context_id = kSecondContext, .grant_key = kSecondGrant}};
}

// A config given here must be one that opens, because the result is dereferenced unchecked.
inline policy::RunBudgetLedger open_ledger(policy::RunLedgerConfig with = config()) {
  return *policy::open_run_ledger(std::move(with), assignments());
}

inline policy::SourceRecord record(std::vector<std::uint16_t> references, std::string_view url = kPageUrl) {
  return {.identity = page_identity(),
          .url = parsed(url),
          .references = std::move(references),
          .captured_at_ms = 1'500'000};
}

inline policy::SourceRequest request() { return {.observation = page_identity(), .now_ms = 1'500'000}; }

// Bytes from hex pairs; spaces between pairs are skipped.
inline std::string unhex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // A pair must not be split: "0 1" would give the two bytes 00 and 01. Text that is not hex
    // makes std::stoi throw.
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

}  // namespace ledger_fixture
