/*
 * Checks which pricing schedules become a model offer, which replies an offer accepts, and the
 * exact bytes behind both digests. Tests start from a schedule that is valid, change it and pass
 * it through build, which gives a shared offer or a refusal. The digest tests put the hashed bytes
 * together by hand and compare the SHA-256, so a change of field order, width or separator shows.
 * Offers built the same way then judge reported model ids, tiers and geographies, and the last
 * test covers the text rule for model ids.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "nomvel/agentic/agent_protocol/digest_tags.hpp"
#include "nomvel/agentic/agent_protocol/model_offer.hpp"

namespace model_offer_test {

using namespace nomvel::agentic::agent_protocol;
using agent_protocol_testing::sha256;
using Ids = std::vector<std::string>;

// The defaults form a schedule that build accepts, so a refusal after a change can be put down to
// that change.
struct Schedule {
  WireFamily family = WireFamily::Responses;
  std::string model_id = "gpt-6-luna";
  Ids accepted{"gpt-6-luna-2026", "gpt-6-luna"};
  ServiceTier tier = ServiceTier::Default;
  std::uint8_t reasoning = 3;
  std::string owner = "route:lead";
  OfferWindow window{.revision = 7, .minimum_input_tokens = 1, .maximum_input_tokens = 272'000};
  OfferPrices prices{.input = 1'250'000, .cached_input = 125'000, .cache_write = 0, .output = 10'000'000};
};

std::expected<std::shared_ptr<const ModelOffer>, PricingRefused> build(const Schedule& s) {
  return pricing_schedule_identity(s.family, s.model_id, s.accepted, s.tier, s.reasoning, s.owner, s.window,
                                   s.prices);
}

// The tier and the reasoning have to move with the family: the refusal rows show Messages turned
// down on the Default and ModelReported tiers and with reasoning 1.
Schedule messages_schedule() {
  Schedule s;
  s.family = WireFamily::Messages;
  s.model_id = "claude-nine";
  s.accepted = {"claude-nine"};
  s.tier = ServiceTier::Standard;
  s.reasoning = 0;
  return s;
}

TEST(ModelOffer, RefusedSchedules) {
  // Five ids are one more than the four accepted below. The equal ids in b, a, b are not
  // neighbours, so duplicates must be found across the whole list. The Messages rows first replace
  // the schedule and then break one rule, an order the comma operator guarantees.
  const std::vector<std::pair<const char*, std::function<void(Schedule&)>>> cases{
      {"no accepted id", [](Schedule& s) { s.accepted.clear(); }},
      {"five accepted ids", [](Schedule& s) { s.accepted = {"a", "b", "c", "d", "e"}; }},
      {"two equal ids", [](Schedule& s) { s.accepted = {"b", "a", "b"}; }},
      {"responses on standard", [](Schedule& s) { s.tier = ServiceTier::Standard; }},
      {"messages on default", [](Schedule& s) { s = messages_schedule(), s.tier = ServiceTier::Default; }},
      {"messages on model-reported", [](Schedule& s) { s = messages_schedule(), s.tier = ServiceTier::ModelReported; }},
      {"messages with reasoning", [](Schedule& s) { s = messages_schedule(), s.reasoning = 1; }},
      {"unknown tier byte", [](Schedule& s) { s.tier = static_cast<ServiceTier>(3); }},
      {"unknown family byte", [](Schedule& s) { s.family = static_cast<WireFamily>(2); }},
  };
  for (const auto& [name, change] : cases) {
    Schedule s;
    change(s);
    EXPECT_EQ(build(s), std::unexpected(PricingRefused{})) << name;
  }
  EXPECT_TRUE(build(Schedule{}));
  EXPECT_TRUE(build(messages_schedule()));
  // The model id gpt-6-luna is not among these four, and the offer is still built, so the list
  // need not contain it.
  Schedule four;
  four.accepted = {"d", "c", "b", "a"};
  EXPECT_TRUE(build(four));
}

TEST(ModelOffer, DigestIsTheFieldsInTheirFixedOrder) {
  Schedule s;
  s.accepted = {"b", "a"};
  const auto offer = build(s);
  ASSERT_TRUE(offer);
  // The accepted ids are kept sorted, whatever order the schedule gave them in.
  EXPECT_EQ((*offer)->accepted_model_ids, (Ids{"a", "b"}));

  std::string bytes(kPricingScheduleDigestTag);
  bytes.push_back('\0');
  // Enum values and the reasoning are written plus one, so the first value of each is the byte 1
  // and not a zero.
  bytes += '\x01';                 // Responses + 1
  bytes += "\x01\x01";             // default + 1, twice
  bytes += '\x04';                 // reasoning 3 + 1
  bytes += '\x0a';                 // "gpt-6-luna"
  bytes += "gpt-6-luna";
  bytes += '\x02';
  // The literals are split because a hex escape takes in every hex digit after it: "\x01a" would
  // be the single byte 0x1a. Each id has its length in front.
  bytes += std::string("\x01" "a" "\x01" "b", 4);
  bytes.push_back('\0');
  bytes += "route:lead";
  bytes.push_back('\0');
  // Revision, minimum, maximum and the four prices, each as eight bytes with the highest first:
  // 272,000 is 0x42680 and becomes 00 00 00 00 00 04 26 80. Swapping two fields or the byte order
  // changes the digest.
  for (const std::uint64_t v : {7ull, 1ull, 272'000ull, 1'250'000ull, 125'000ull, 0ull, 10'000'000ull}) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  EXPECT_EQ((*offer)->identity_digest, sha256(bytes));

  Schedule sorted = s;
  sorted.accepted = {"a", "b"};
  EXPECT_EQ((*build(sorted))->identity_digest, (*offer)->identity_digest);
  EXPECT_EQ((*build(s))->identity_digest, (*offer)->identity_digest);

  // Each change leaves a schedule that is still accepted, so the digests can be compared. The new
  // model id has the same length as the old one, which leaves its text as the only difference.
  const std::vector<std::pair<const char*, std::function<void(Schedule&)>>> changes{
      {"input price", [](Schedule& c) { ++c.prices.input; }},
      {"cached price", [](Schedule& c) { ++c.prices.cached_input; }},
      {"cache-write price", [](Schedule& c) { ++c.prices.cache_write; }},
      {"output price", [](Schedule& c) { --c.prices.output; }},
      {"revision", [](Schedule& c) { ++c.window.revision; }},
      {"minimum", [](Schedule& c) { ++c.window.minimum_input_tokens; }},
      {"maximum", [](Schedule& c) { --c.window.maximum_input_tokens; }},
      {"owner text", [](Schedule& c) { c.owner += "x"; }},
      {"model id", [](Schedule& c) { c.model_id = "gpt-6-lunb"; }},
      {"accepted id", [](Schedule& c) { c.accepted = {"a", "c"}; }},
      {"reasoning", [](Schedule& c) { c.reasoning = 4; }},
      {"tier", [](Schedule& c) { c.tier = ServiceTier::ModelReported; }},
      // The owner text has no length: the zero bytes around it keep it apart from its neighbours.
      {"owner moved into an id", [](Schedule& c) { c.accepted = {"a", "broute:lead"}, c.owner = ""; }},
  };
  for (const auto& [name, change] : changes) {
    Schedule changed = s;
    change(changed);
    const auto other = build(changed);
    ASSERT_TRUE(other) << name;
    EXPECT_NE((*other)->identity_digest, (*offer)->identity_digest) << name;
  }
}

TEST(DigestTags, LengthsAndDistinct) {
  const std::vector<std::pair<std::string_view, std::size_t>> tags{
      {kInputProjectionDigestTag, 39}, {kRequestIdentityDigestTag, 32},  {kPricingScheduleDigestTag, 41},
      {kResponseIdentityDigestTag, 42}, {kProposalProgressDigestTag, 27}, {kPageProgressDigestTag, 23}};
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(tags[i].first.size(), tags[i].second) << tags[i].first;
    // Tags hold only printable characters without spaces, so the zero byte written after a tag
    // cannot also occur inside it.
    for (const char c : tags[i].first) EXPECT_TRUE(c > 0x20 && c < 0x7f) << tags[i].first;
    // Starting j below i compares each pair once and never a tag with itself.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(tags[i].first, tags[j].first);
  }
}

TEST(ResponseIdentity, ReportedModelsOnEachTier) {
  // The offers are held here by shared pointer because the rows below keep only raw pointers to
  // them.
  const auto responses = *build(Schedule{});
  Schedule reported;
  reported.tier = ServiceTier::ModelReported;
  const auto model_reported = *build(reported);
  const auto messages = *build(messages_schedule());
  const std::string long_id(97, 'a');
  struct Case {
    const ModelOffer* offer;
    std::string id;
    std::string tier;
    std::optional<std::string> geography;
    bool accepted;
  };
  // The tier must match the offer's by exact text, so "Default" fails where "default" passes. A
  // geography must be absent for the Responses offers and "global" for the Messages one.
  const std::vector<Case> cases{
      {responses.get(), "gpt-6-luna", "default", std::nullopt, true},
      {responses.get(), "gpt-6-luna-2026", "default", std::nullopt, true},
      {responses.get(), "gpt-6-luna://x", "default", std::nullopt, false},
      {responses.get(), "gpt 6", "default", std::nullopt, false},
      {responses.get(), long_id, "default", std::nullopt, false},
      {responses.get(), "gpt-6-sol", "default", std::nullopt, false},
      {responses.get(), "gpt-6-lun", "default", std::nullopt, false},
      {responses.get(), "gpt-6-luna", "priority", std::nullopt, false},
      {responses.get(), "gpt-6-luna", "Default", std::nullopt, false},
      {responses.get(), "gpt-6-luna", "default", "global", false},
      {model_reported.get(), "gpt-6-luna", "model-reported", std::nullopt, true},
      {model_reported.get(), "gpt-6-luna", "default", std::nullopt, false},
      {messages.get(), "claude-nine", "standard", "global", true},
      {messages.get(), "claude-nine", "standard", std::nullopt, false},
      {messages.get(), "claude-nine", "standard", "us", false},
      {messages.get(), "claude-nine", "default", "global", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.tier);
    const auto geography = c.geography ? std::optional<std::string_view>(*c.geography) : std::nullopt;
    const auto identity = compute_response_identity(*c.offer, c.id, c.tier, geography);
    EXPECT_EQ(identity.has_value(), c.accepted);
    if (!identity) {
      EXPECT_EQ(identity.error(), StreamFault::Event);
      continue;
    }
    // The two ids may differ: gpt-6-luna-2026 is reported for the route model gpt-6-luna. The
    // digest covers both, here with the lengths 0x0a and 0x0f.
    EXPECT_EQ(identity->route_model_id, c.offer->model_id);
    EXPECT_EQ(identity->reported_model_id, c.id);
    std::string bytes(kResponseIdentityDigestTag);
    bytes.push_back('\0');
    bytes += static_cast<char>(static_cast<int>(c.offer->wire_family) + 1);
    bytes += static_cast<char>(static_cast<int>(c.offer->service_tier) + 1);
    bytes += static_cast<char>(c.offer->reasoning + 1);
    // One byte is enough for a length, since model ids end at 96 bytes.
    bytes += static_cast<char>(c.offer->model_id.size());
    bytes += c.offer->model_id;
    bytes += static_cast<char>(c.id.size());
    bytes += c.id;
    EXPECT_EQ(identity->digest, sha256(bytes));
  }
}

// The test function and the one that returns the id must agree on every text. Lengths 1 to 96
// bound the rule, with 96 and 97 tried on either side, and slashes, spaces, line breaks and bytes
// outside ASCII are refused.
TEST(ModelIds, OneRule) {
  for (const std::string& id :
       std::vector<std::string>{"gpt-6-luna", "a", "model:v1.2_x", "local-model:8b", std::string(96, 'z')}) {
    EXPECT_TRUE(is_model_id_text(id)) << id;
    EXPECT_EQ(validate_model_id_text(id), id);
  }
  for (const std::string& id :
       std::vector<std::string>{"", "://", "a://b", "gpt 6", std::string(97, 'z'), "caf\xc3\xa9", "/", "a/b", "a\nb"}) {
    EXPECT_FALSE(is_model_id_text(id)) << id;
    EXPECT_EQ(validate_model_id_text(id), std::nullopt) << id;
  }
  InlineModelId inline_id;
  const std::string text = "gpt-6-luna";
  std::ranges::copy(text, inline_id.bytes.begin());
  inline_id.length = static_cast<std::uint8_t>(text.size());
  EXPECT_EQ(inline_model_id_text(inline_id), text);
  // Overwrites the second hyphen's place with a non-ASCII byte, so the stored text is checked
  // again when it is read and comes back empty instead of damaged.
  inline_id.bytes[3] = '\xc3';
  EXPECT_EQ(inline_model_id_text(inline_id), "");
  inline_id.length = 0;
  EXPECT_EQ(inline_model_id_text(inline_id), "");
}

}  // namespace model_offer_test
