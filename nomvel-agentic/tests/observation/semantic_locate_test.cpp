#include "nomvel/agentic/observation/semantic_locate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "agent_protocol/page_checks_fake.hpp"
#include "observation/observation_builder.hpp"

namespace semantic_locate_test {

using namespace nomvel::agentic::observation;
using observation_testing::single_frame_observation;
using observation_testing::two_frame_observation;
using snapshot_testing::NodeRow;
using snapshot_testing::node_of;

LocateQuery query_of(std::string text) {
  auto query = prepare_locate_query(std::move(text));
  EXPECT_TRUE(query);
  return query ? std::move(*query) : LocateQuery{};
}

TEST(LocateQueries, PreparedIntoSortedTermsOrRefused) {
  const auto the_search = query_of("The Search");
  EXPECT_EQ(the_search.match_text, "the search");
  EXPECT_EQ(the_search.terms, (std::vector<std::string>{"search", "the"}));
  EXPECT_TRUE(the_search.content.test(0));
  EXPECT_FALSE(the_search.content.test(1));
  EXPECT_EQ(the_search.content.count(), 1u);

  const auto dollar = query_of("$");
  EXPECT_TRUE(dollar.symbol_only());
  EXPECT_EQ(dollar.match_text, "$");
  const auto dashes = query_of("  - -\t");
  EXPECT_TRUE(dashes.symbol_only());
  EXPECT_EQ(dashes.match_text, "- -");
  EXPECT_EQ(dashes.raw_text, "  - -\t");
  EXPECT_EQ(query_of("sign\tin").terms, (std::vector<std::string>{"in", "sign"}));
  EXPECT_EQ(query_of("b a b").terms, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(query_of(std::string(1024, 'x')).terms.size(), 1u);

  const std::vector<std::string> refused = {
      "",
      "the of",
      " \t\n ",
      std::string(1025, 'x'),
      "sign\xE2\x80\x8Bin",  // U+200B
      std::string("sign\0in", 7),
      "price\xC2\xAD",  // soft hyphen
      "tag\xF3\xA0\x80\x81",  // U+E0001
      "bad \xC3",             // not UTF-8
      "key -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----",
  };
  for (const std::string& text : refused) {
    const auto query = prepare_locate_query(text);
    ASSERT_FALSE(query) << text;
    EXPECT_EQ(query.error(), "semantic_query must be short plain text without control characters");
  }
}

TEST(LocateQueries, MatchTextsAreLowerCaseWordsJoinedBySingleSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Sign-in!! now ", "sign in now"},
      {"menu_item", "menu item"},
      {"STRASSE Stra\xC3\x9F" "e \xC3\x9C" "BER", "strasse stra\xC3\x9F" "e \xC3\xBC" "ber"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // full lower-casing may lengthen a word
      {"x\xC2\xB2 \xC2\xAA\xC2\xA9", "x\xC2\xB2 \xC2\xAA"},  // superscript two and the ordinal are word characters
      {"$ 12.50", "12 50"},
      {"--", ""},
  };
  for (const auto& [text, normalized] : cases) EXPECT_EQ(normalize_match_text(text), normalized) << text;
}

TEST(LocateQueries, WordBoundsAndMentions) {
  EXPECT_TRUE(contains_phrase_at_word_bounds("sign in to continue", "sign in"));
  EXPECT_TRUE(contains_phrase_at_word_bounds("resign in sign in", "sign in"));
  EXPECT_FALSE(contains_phrase_at_word_bounds("resign into", "sign in"));
  EXPECT_FALSE(contains_phrase_at_word_bounds("sign", "sign in"));
  const auto query = query_of("shipping zip code");
  EXPECT_TRUE(text_mentioned_in_query(query, "zip"));
  EXPECT_TRUE(text_mentioned_in_query(query, "zip code"));
  EXPECT_FALSE(text_mentioned_in_query(query, "code zip"));
  EXPECT_FALSE(text_mentioned_in_query(query, ""));
  EXPECT_FALSE(text_mentioned_in_query(query_of("red button field"), "button field")) << "generic words only";
  for (std::size_t bit = 0; bit < 7; ++bit) {
    const std::string word(nomvel::agentic::agent_protocol::node_state_word(bit));
    EXPECT_FALSE(text_mentioned_in_query(query_of("red " + word), word)) << "state words are generic: " << word;
  }
  EXPECT_EQ(find_query_term(query, "shipping"), 1u);
  EXPECT_EQ(find_query_term(query, "ship"), std::nullopt);
}

struct MatchCase {
  std::string query;
  NodeRow node;
  LocateMatchKind kind;
  std::uint16_t missing;
  std::optional<NodeRow> ancestor{};  // lends its label set
};

TEST(LocateMatching, KindsAndMissingTerms) {
  using K = LocateMatchKind;
  const NodeRow shipping{.role = SemanticRole::Group, .name = "Shipping"};
  const std::vector<MatchCase> cases = {
      {"sign in", {.role = SemanticRole::Button, .name = "Sign In"}, K::ExactName, 0},
      {"sign in", {.role = SemanticRole::Link, .name = "Sign in to continue"}, K::NamePhrase, 0},
      {"sign in", {.role = SemanticRole::Button, .name = "Sign-in"}, K::ExactName, 0},
      {"sign in", {.role = SemanticRole::Paragraph, .text = "Sign in"}, K::ExactText, 0},
      {"sign in", {.role = SemanticRole::Paragraph, .text = "Please sign in."}, K::TextPhrase, 0},
      {"blue", {.role = SemanticRole::Textbox, .name = "Colour", .value = std::string("Blue")}, K::ExactValue, 0},
      {"checkbox", {.role = SemanticRole::Checkbox}, K::ExactRole, 0},
      {"checkout continue", {.role = SemanticRole::Button, .name = "Continue to checkout"}, K::AllTermsName, 0},
      {"checkout continue", {.role = SemanticRole::Paragraph, .text = "Continue to checkout"}, K::AllTermsText, 0},
      {"continue to checkout button",
       {.role = SemanticRole::Button, .name = "Continue to checkout"},
       K::AllTermsSemantics,
       0},
      {"email field", {.role = SemanticRole::Textbox, .name = "Email"}, K::AllTermsSemantics, 0},
      {"email field", {.role = SemanticRole::Password, .name = "Email"}, K::PartialSemantics, 1},
      {"color dropdown", {.role = SemanticRole::Combobox, .name = "Color"}, K::AllTermsSemantics, 0},
      {"shipping zip", {.role = SemanticRole::Textbox, .name = "ZIP"}, K::AllTermsSemantics, 0, shipping},
      {"shipping zip", {.role = SemanticRole::Textbox, .name = "ZIP"}, K::PartialSemantics, 1},
      {"shipping zip", {.role = SemanticRole::Textbox, .value = std::string("zip")}, K::PartialSemantics, 1},
      {"red button", {.role = SemanticRole::Link, .name = "Button"}, K::None, 1},
      {"red button", {.role = SemanticRole::Link, .name = "Red"}, K::PartialSemantics, 1},
      {"details collapsed",
       {.role = SemanticRole::Button, .name = "Details", .native_activation = NativeActivation::Disclosure},
       K::AllTermsSemantics,
       0},
      {"collapsed",
       {.role = SemanticRole::Button, .native_activation = NativeActivation::Disclosure},
       K::AllTermsSemantics,
       0},
      {"expanded",
       {.role = SemanticRole::Button, .states = kStateExpanded, .native_activation = NativeActivation::Disclosure},
       K::AllTermsSemantics,
       0},
      {"collapsed",
       {.role = SemanticRole::Button, .states = kStateExpanded, .native_activation = NativeActivation::Disclosure},
       K::None,
       1},
      {"required email", {.role = SemanticRole::Textbox, .name = "Email", .states = kStateRequired},
       K::AllTermsSemantics, 0},
      {"$", {.role = SemanticRole::Paragraph, .name = "Price: $12"}, K::NamePhrase, 0},
      {"$", {.role = SemanticRole::Paragraph, .text = "$"}, K::ExactText, 0},
      {"$", {.role = SemanticRole::Textbox, .value = std::string("$12")}, K::PartialSemantics, 0},
      {"- -", {.role = SemanticRole::Paragraph, .name = "- -"}, K::ExactName, 0},
      {"$", {.role = SemanticRole::Paragraph, .name = "Price: 12"}, K::None, 0},
  };
  std::string scratch;
  for (const MatchCase& c : cases) {
    const LocateQuery query = query_of(c.query);
    LocateTermSet inherited{};
    if (c.ancestor) {
      match_locate_node(node_of(*c.ancestor, 0, {}), query, {}, inherited, scratch);
    }
    LocateTermSet label{};
    const LocateNodeMatch match = match_locate_node(node_of(c.node, 1, {}), query, inherited, label, scratch);
    EXPECT_EQ(match.kind, c.kind) << c.query << " / " << c.node.name.value_or(c.node.text.value_or("-"));
    EXPECT_EQ(match.missing, c.missing) << c.query << " / " << c.node.name.value_or(c.node.text.value_or("-"));
  }
}

TEST(LocateMatching, LabelSetsHoldNameTextAndRoleOnly) {
  const LocateQuery query = query_of("blue checked field group shipping");
  std::string scratch;
  LocateTermSet label{};
  match_locate_node(node_of({.role = SemanticRole::Textbox,
                             .name = "Shipping",
                             .value = std::string("blue"),
                             .states = kStateChecked},
                            0, {}),
                    query, {}, label, scratch);
  LocateTermSet expected{};
  expected.set(*find_query_term(query, "shipping"));
  expected.set(*find_query_term(query, "field"));  // the alias of the textbox role
  EXPECT_EQ(label, expected) << "neither the value nor the states are lent to descendants";

  match_locate_node(node_of({.role = SemanticRole::Group, .name = "Shipping"}, 0, {}), query_of("$"), {}, label,
                    scratch);
  EXPECT_EQ(label, LocateTermSet{}) << "a symbol query lends nothing";
}

// The scripted controller's checks: every ref resolves unless a test says otherwise.
const page_checks_testing::ScriptedPageChecks kResolvingChecks{};

struct BoundLocate {
  SemanticObservation observation;
  std::vector<PageContextIdentity> identities;
};

BoundLocate bound_locate(const std::vector<NodeRow>& rows) {
  BoundLocate bound{.observation = single_frame_observation(rows), .identities = {}};
  for (const SemanticFrame& frame : bound.observation.snapshot.frames) bound.identities.push_back(frame.identity);
  return bound;
}

std::expected<LocateRequest, LocateFailure> bind(const BoundLocate& bound, std::string query,
                                                 LocateScopeKind kind = LocateScopeKind::Initial,
                                                 std::uint16_t ref = 0, std::uint8_t limit = 8,
                                                 const page_checks_testing::ScriptedPageChecks& checks = kResolvingChecks) {
  return bind_locate_request(9, bound.observation, observation_ack_digest(bound.observation), bound.identities,
                             query_of(std::move(query)), kind, ref, limit, checks);
}

LocateResult located(const BoundLocate& bound, std::string query, LocateScopeKind kind = LocateScopeKind::Initial,
                     std::uint16_t ref = 0, std::uint8_t limit = 8) {
  const auto request = bind(bound, std::move(query), kind, ref, limit);
  EXPECT_TRUE(request);
  if (!request) return {};
  auto result = run_locate(bound.observation, *request);
  EXPECT_TRUE(result);
  return result ? std::move(*result) : LocateResult{};
}

std::vector<std::uint16_t> refs_of(const LocateResult& result) {
  std::vector<std::uint16_t> refs;
  for (const LocateEntry& entry : result.entries) refs.push_back(entry.ref);
  return refs;
}

TEST(LocateBinding, RefusalsInOrder) {
  const SemanticObservation observation = two_frame_observation();
  std::vector<PageContextIdentity> identities;
  for (const SemanticFrame& frame : observation.snapshot.frames) identities.push_back(frame.identity);
  const ObservationAck ack = observation_ack_digest(observation);
  ObservationAck other_ack = ack;
  other_ack.digest[0] ^= 1;
  page_checks_testing::ScriptedPageChecks unresolving;
  unresolving.unresolved_refs = {4};

  const PageContextIdentity top = identities[0];
  PageContextIdentity other_key = top;
  other_key.key.counters[0] += 1;
  PageContextIdentity other_origin = top;
  other_origin.origin = snapshot_testing::parsed_url("https://other.example/");

  struct Case {
    const char* what;
    ObservationAck ack;
    std::vector<PageContextIdentity> identities;
    LocateScopeKind kind;
    std::uint16_t ref;
    const page_checks_testing::ScriptedPageChecks* checks;
    std::optional<LocateFailure> failure;
  };
  using S = LocateScopeKind;
  const auto* resolving = &kResolvingChecks;
  const std::vector<Case> cases = {
      {"another acknowledgement", other_ack, identities, S::Initial, 0, resolving, LocateFailure::AckMismatch},
      {"no identities", ack, {}, S::Initial, 0, resolving, LocateFailure::FrameIdentities},
      {"one of two frames", ack, {top}, S::Initial, 0, resolving, LocateFailure::FrameIdentities},
      {"a repeated frame number", ack, {top, top}, S::Initial, 0, resolving, LocateFailure::FrameIdentities},
      {"seventeen identities", ack, std::vector<PageContextIdentity>(17, top), S::Initial, 0, resolving,
       LocateFailure::FrameIdentities},
      {"another context key", ack, {other_key, identities[1]}, S::Initial, 0, resolving,
       LocateFailure::FrameIdentities},
      {"another origin", ack, {other_origin, identities[1]}, S::Initial, 0, resolving, LocateFailure::FrameIdentities},
      {"no node has the ref", ack, identities, S::Subtree, 99, resolving, LocateFailure::TargetRef},
      {"the ref does not resolve", ack, identities, S::Subtree, 4, &unresolving, LocateFailure::TargetRef},
      {"a region on a button", ack, identities, S::Region, 4, resolving, LocateFailure::TargetRole},
      {"a table on a landmark", ack, identities, S::Table, 2, resolving, LocateFailure::TargetRole},
      {"a subtree on a frame boundary", ack, identities, S::Subtree, 5, resolving, LocateFailure::TargetRole},
      {"a frame on a landmark", ack, identities, S::Frame, 2, resolving, LocateFailure::TargetRole},
      {"a frame whose child was deferred", ack, identities, S::Frame, 6, resolving, LocateFailure::FrameTarget},
      {"identities in another order", ack, {identities[1], identities[0]}, S::Initial, 0, resolving, std::nullopt},
      {"a region on a landmark", ack, identities, S::Region, 2, resolving, std::nullopt},
      {"a frame with an observed child", ack, identities, S::Frame, 5, resolving, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto request = bind_locate_request(3, observation, c.ack, c.identities, query_of("pay"), c.kind, c.ref, 8,
                                             *c.checks);
    if (c.failure) {
      ASSERT_FALSE(request) << c.what;
      EXPECT_EQ(request.error(), *c.failure) << c.what;
    } else {
      EXPECT_TRUE(request) << c.what;
    }
  }

  const auto framed = bind_locate_request(3, observation, ack, identities, query_of("pay"), S::Frame, 5, 8, kResolvingChecks);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->scope, (LocateBoundScope{.tag = kLocateScopeFrame, .node_index = 0, .frame_number = 2}));
  EXPECT_EQ(framed->call, (LocateCallIdentity{.ack = ack,
                                      .snapshot_key = observation.header.context,
                                      .call_number = 3,
                                      .invocation = observation.header.invocation,
                                      .generation = observation.header.generation}));
  const auto region = bind_locate_request(3, observation, ack, identities, query_of("pay"), S::Region, 2, 8, kResolvingChecks);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->scope, (LocateBoundScope{.tag = kLocateScopeSubtree, .node_index = 1, .frame_number = 1}));

  // Frame targets need a frame link: a snapshot without any refuses them.
  SemanticObservation unlinked = observation;
  unlinked.snapshot.frame_links.clear();
  const auto no_links = bind_locate_request(3, unlinked, observation_ack_digest(unlinked), identities, query_of("pay"),
                                            S::Frame, 5, 8, kResolvingChecks);
  ASSERT_FALSE(no_links);
  EXPECT_EQ(no_links.error(), LocateFailure::FrameTarget);
}

TEST(LocateScan, AFrameScopeScansOnlyTheChildFrame) {
  const SemanticObservation observation = two_frame_observation();
  std::vector<PageContextIdentity> identities;
  for (const SemanticFrame& frame : observation.snapshot.frames) identities.push_back(frame.identity);
  const auto request = bind_locate_request(3, observation, observation_ack_digest(observation), identities,
                                           query_of("save"), LocateScopeKind::Frame, 5, 8, kResolvingChecks);
  ASSERT_TRUE(request);
  const auto result = run_locate(observation, *request);
  ASSERT_TRUE(result);
  EXPECT_EQ(refs_of(*result), (std::vector<std::uint16_t>{9}));
  EXPECT_EQ(result->counters.scanned, 3);
  EXPECT_EQ(result->counters.withheld_secret, 1);
}

TEST(LocateScan, ARunAfterTheSnapshotChangedIsRefused) {
  BoundLocate bound = bound_locate({{.role = SemanticRole::Document}, {.role = SemanticRole::Button, .parent = 0, .name = "Save"}});
  const auto request = bind(bound, "save");
  ASSERT_TRUE(request);
  bound.observation.snapshot.frames[0].nodes[1].name = "Saved";
  const auto result = run_locate(bound.observation, *request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LocateFailure::SnapshotChanged);
}

TEST(LocateScan, KeepsTheBestWithinTheLimitAndCountsTheRest) {
  for (const std::size_t count : {std::size_t{20}, std::size_t{3}}) {
    std::vector<NodeRow> rows = {{.role = SemanticRole::Document}};
    for (std::size_t i = 0; i < count; ++i) rows.push_back({.role = SemanticRole::Link, .parent = 0, .name = "Save"});
    rows.push_back({.role = SemanticRole::Paragraph, .parent = 0, .text = "Nothing here"});
    const LocateResult result = located(bound_locate(rows), "save");
    const auto kept = std::min<std::size_t>(count, 8);
    EXPECT_EQ(result.counters.matches, kept);
    EXPECT_EQ(result.counters.matched, count);
    EXPECT_EQ(result.counters.scanned, count + 2);
    EXPECT_EQ(result.counters.truncated, count > 8);
    ASSERT_EQ(result.entries.size(), kept);
    for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(result.entries[i].ref, i + 2) << "document order";
  }
}

TEST(LocateScan, RanksByKindMissingTermsActionabilityThenDocumentOrder) {
  const LocateResult result = located(
      bound_locate({{.role = SemanticRole::Document},
                    {.role = SemanticRole::Link, .parent = 0, .name = "Save draft"},           // @a2 name_phrase
                    {.role = SemanticRole::Link, .parent = 0, .name = "Save"},                 // @a3
                    {.role = SemanticRole::Link, .parent = 0, .name = "Save", .operations = kOpClick},  // @a4
                    {.role = SemanticRole::Link, .parent = 0, .name = "Save"},                 // @a5
                    {.role = SemanticRole::Link, .parent = 0, .name = "Save", .operations = kOpClick}}),  // @a6
      "save");
  EXPECT_EQ(refs_of(result), (std::vector<std::uint16_t>{4, 6, 3, 5, 2}));
  EXPECT_EQ(result.entries[0].kind, LocateMatchKind::ExactName);
  EXPECT_TRUE(result.entries[0].actionable);
  EXPECT_EQ(result.entries[4].kind, LocateMatchKind::NamePhrase);

  const LocateResult partial = located(
      bound_locate({{.role = SemanticRole::Document},
                    {.role = SemanticRole::Textbox, .parent = 0, .name = "ZIP"},  // @a2 misses two terms
                    {.role = SemanticRole::Group, .parent = 0, .name = "Shipping"},
                    {.role = SemanticRole::Textbox, .parent = 2, .name = "ZIP"}}),  // @a4 misses one
      "shipping zip code");
  EXPECT_EQ(refs_of(partial), (std::vector<std::uint16_t>{4, 2, 3})) << "the group also misses two";
}

TEST(LocateScan, SecretNodesAreCountedNeverListed) {
  const LocateResult result =
      located(bound_locate({{.role = SemanticRole::Document},
                            {.role = SemanticRole::Password, .parent = 0, .name = "Password",
                             .value = RedactedValue{}, .operations = kOpFill, .sensitivity = Sensitivity::Secret},
                            {.role = SemanticRole::Textbox, .parent = 0, .name = "Password hint",
                             .sensitivity = Sensitivity::Sensitive}}),
              "password");
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].ref, 3);
  EXPECT_EQ(result.entries[0].sensitivity, Sensitivity::Sensitive);
  EXPECT_EQ(result.counters.scanned, 3);
  EXPECT_EQ(result.counters.withheld_secret, 1);
  EXPECT_EQ(result.counters.matched, 1);
}

TEST(LocateScan, ASubtreeInheritsTheWordsOfAncestorsOutsideIt) {
  const BoundLocate bound = bound_locate({{.role = SemanticRole::Document},                       // @a1
                                          {.role = SemanticRole::Group, .parent = 0, .name = "Shipping"},  // @a2
                                          {.role = SemanticRole::List, .parent = 1},               // @a3
                                          {.role = SemanticRole::ListItem, .parent = 2},           // @a4
                                          {.role = SemanticRole::Link, .parent = 3, .name = "Details"},  // @a5
                                          {.role = SemanticRole::Link, .parent = 0, .name = "Details"}});  // @a6
  const LocateResult result = located(bound, "shipping details", LocateScopeKind::Subtree, 3);
  ASSERT_EQ(refs_of(result), (std::vector<std::uint16_t>{5}));
  EXPECT_EQ(result.entries[0].kind, LocateMatchKind::AllTermsSemantics);
  EXPECT_EQ(result.counters.scanned, 3);
  EXPECT_EQ(result.counters.matched, 1);

  const LocateResult whole = located(bound, "shipping details");
  EXPECT_EQ(refs_of(whole), (std::vector<std::uint16_t>{5, 2, 6}))
      << "outside the group the second link only names one of the words";
}

TEST(LocateScan, EntriesCarryRoleOperationsSourceAndDisclosure) {
  const LocateResult result = located(
      bound_locate({{.role = SemanticRole::Document},
                    {.role = SemanticRole::Button, .parent = 0, .name = "More", .operations = kOpClick | kOpPress,
                     .native_activation = NativeActivation::Disclosure},
                    {.role = SemanticRole::Button, .parent = 0, .name = "More", .states = kStateExpanded,
                     .native_activation = NativeActivation::Disclosure, .source = 1}}),
      "more");
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[0], (LocateEntry{.ref = 2,
                                            .operations = kOpClick | kOpPress,
                                            .role = SemanticRole::Button,
                                            .kind = LocateMatchKind::ExactName,
                                            .sensitivity = Sensitivity::Public,
                                            .disclosure = kLocateDisclosureCollapsed,
                                            .source = kNodeSourcePage,
                                            .actionable = true}));
  EXPECT_EQ(result.entries[1].disclosure, kLocateDisclosureExpanded);
  EXPECT_EQ(result.entries[1].source, 1);
  EXPECT_FALSE(result.entries[1].actionable);
}

// The digest's canonical bytes, laid out by hand.
std::string be(std::uint64_t value, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  return out;
}
std::string text(std::string_view value) { return be(value.size(), 8) + std::string(value); }

// Changes only when the digest's bytes or its tag do: both are compared by every later step of a locate call.
const std::string kLocateGolden = "b7cce2d696e2c72f0e51e1018309a7405eebb3ad82826feb2e3dc592576959cc";

TEST(LocateDigest, MatchesItsCanonicalBytesAndAGoldenVector) {
  const BoundLocate bound = bound_locate({{.role = SemanticRole::Document},
                                          {.role = SemanticRole::Group, .parent = 0, .name = "Shipping"},
                                          {.role = SemanticRole::Button, .parent = 1, .name = "Save",
                                           .operations = kOpClick | kOpPress,
                                           .native_activation = NativeActivation::Disclosure},
                                          {.role = SemanticRole::Textbox, .parent = 1, .name = "Save as",
                                           .sensitivity = Sensitivity::Sensitive, .source = 1},
                                          {.role = SemanticRole::Password, .parent = 1, .name = "Save",
                                           .sensitivity = Sensitivity::Secret}});
  const auto request = bind(bound, "Save", LocateScopeKind::Region, 2, 8);
  ASSERT_TRUE(request);
  const auto result = run_locate(bound.observation, *request);
  ASSERT_TRUE(result);

  const ObservationDigest& ack = request->call.ack.digest;
  std::string bytes = "nomvel.semantic-locate-result.v1";
  ASSERT_EQ(bytes.size(), 32u);
  bytes += '\0';
  bytes += be(9, 8);
  bytes += std::string(reinterpret_cast<const char*>(ack.data()), ack.size());
  bytes += text("Save");
  bytes += be(1, 1) + be(2, 2);  // region of @a2
  bytes += be(8, 1);
  bytes += be(4, 2) + be(2, 2) + be(2, 1) + be(1, 2) + be(0, 1);  // scanned, matched, matches, secret, truncated
  bytes += be(2, 8);
  bytes += be(3, 2) + text("button") + be(1, 1) + text("public") + text("page") + be(1, 1) + be(9, 1) + be(1, 1);
  bytes += be(4, 2) + text("textbox") + be(5, 1) + text("sensitive") + text("browser") + be(0, 1) + be(0, 1) +
           be(0, 1);
  EXPECT_EQ(result->digest, agent_protocol_testing::sha256(bytes));
  EXPECT_EQ(agent_protocol_testing::hex(result->digest), kLocateGolden);
  EXPECT_EQ(result->digest, locate_result_digest(*request, result->entries, result->counters));

  EXPECT_TRUE(locate_result_matches_observation(*result, observation_ack_digest(bound.observation)));
  ObservationAck other = request->call.ack;
  other.generation += 1;
  EXPECT_FALSE(locate_result_matches_observation(*result, other));
}

}  // namespace semantic_locate_test
