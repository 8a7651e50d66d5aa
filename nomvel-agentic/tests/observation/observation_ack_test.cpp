/*
 * Checks the acknowledgement of an observation: the exact bytes that go into its digest, which
 * changes alter it, and how stored acknowledgements are looked up and matched. ack_text and
 * node_text record the bytes the writers produce, so the tests can compare framing byte by byte
 * and not only the final hash. Most cases start from two_frame_observation, whose positions and
 * numbers the expectations here depend on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "nomvel_test_paths.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "observation/digest_recording.hpp"
#include "observation/observation_builder.hpp"
#include "observation/semantic_observation_ack.hpp"

namespace observation_ack_test {

using namespace observation_testing;
using digest_recording::recorded_bytes;

// The lambda writes to the DigestWriter that recorded_bytes supplies, and the bytes come back as a
// string instead of being folded into a hash.
std::string ack_text(const SemanticObservation& observation) {
  return recorded_bytes([&](DigestWriter& writer) { write_observation_ack_text(writer, observation); });
}

std::string node_text(const SemanticNode& node) {
  return recorded_bytes([&](DigestWriter& writer) { write_node_ack_text(writer, node); });
}

// Binary mode keeps newline translation from altering the golden bytes. A file that cannot be
// opened records a failure and yields an empty string, which the caller stops on before comparing.
std::string ack_golden(const std::string& name) {
  std::ifstream in(std::string(NOMVEL_SOURCE_DIR) + "/tests/data/observation/ack/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The golden text is laid out field by field by two_frames.py beside it, not by this code.
TEST(ObservationAck, TwoFrameObservationWritesTheGoldenText) {
  const SemanticObservation observation = two_frame_observation();
  const std::string golden = ack_golden("two_frames.bin");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ack_text(observation), golden);

  // The first digest check ties the acknowledgement to the golden bytes; the hex literal pins the
  // golden file itself, so changing the writer and the file together still fails here.
  const ObservationAck ack = observation_ack_digest(observation);
  EXPECT_EQ(ack.digest, agent_protocol_testing::sha256(golden));
  EXPECT_EQ(agent_protocol_testing::hex(ack.digest), "6e0167fc747925d0c1d09e089e1cdd915af7e14408c7934f3690551c173e58b3");
  EXPECT_EQ(ack.key, observation.header.context);
  // This is the invocation of the request. The child frame was read with 42, which does not
  // replace it.
  EXPECT_EQ(ack.invocation, 41u);
  EXPECT_EQ(ack.generation, 5u);
}

// Takes zero-based positions, not refs: frame 0, node 3 is the "Add to cart" button, whose ref is
// 4. The reference points into the observation passed in, so writing through it changes that
// observation.
SemanticNode& ack_node(SemanticObservation& observation, std::size_t frame, std::size_t node) {
  return observation.snapshot.frames[frame].nodes[node];
}

TEST(ObservationAck, HashesWhatWasShownAndNothingElse) {
  struct Case {
    const char* what;
    std::function<void(SemanticObservation&)> change;
    bool same;
  };
  // Rows marked true change data that the digest leaves out, so the acknowledgement must stay
  // equal; rows marked false change something it covers. Some rows leave the observation
  // inconsistent, such as a ref table one entry short, because they edit it after assembly. The
  // chain row turns {40, 41} into {39, 41} and keeps the current invocation.
  const std::vector<Case> cases = {
      {"approval key", [](SemanticObservation& o) { ack_node(o, 0, 3).approval = NodeApproval{.key = 9}; }, true},
      {"fill support", [](SemanticObservation& o) { ack_node(o, 1, 1).fill_support = 0; }, true},
      {"form facts", [](SemanticObservation& o) { ack_node(o, 0, 3).form_facts = FormFacts{.search_form = true}; },
       true},
      {"editable structure",
       [](SemanticObservation& o) { ack_node(o, 1, 1).editable = EditableStructure{.child_count = 1}; }, true},
      {"field complete", [](SemanticObservation& o) { ack_node(o, 1, 1).field_complete = true; }, true},
      {"scroll sample",
       [](SemanticObservation& o) {
         o.snapshot.frames[0].scroll_sample = ScrollSample{.action_number = 1, .invocation = 1, .generation = 1,
                                                           .target_key = 100};
       },
       true},
      {"dialog sample",
       [](SemanticObservation& o) {
         o.snapshot.frames[0].dialog_sample = PageDialogSample{.action_number = 1, .invocation = 1, .generation = 1};
       },
       true},
      {"node targets", [](SemanticObservation& o) { o.snapshot.frames[0].targets[3].operations = 0; }, true},
      {"ref table", [](SemanticObservation& o) { o.snapshot.ref_table.pop_back(); }, true},
      {"an earlier chain slot", [](SemanticObservation& o) { o.header.chain[0] = 39; }, true},
      {"one state bit", [](SemanticObservation& o) { ack_node(o, 1, 2).states = kStateFocused; }, false},
      {"one character of a name", [](SemanticObservation& o) { ack_node(o, 0, 0).name = "Shoq"; }, false},
      {"the rectangle's height", [](SemanticObservation& o) { ack_node(o, 0, 3).rect->h = 41; }, false},
      {"only the invocation", [](SemanticObservation& o) { o.header.invocation = 43; }, false},
      {"only the generation", [](SemanticObservation& o) { o.header.generation = 6; }, false},
      {"the depth", [](SemanticObservation& o) { o.header.depth = 2; }, false},
      {"the query", [](SemanticObservation& o) { o.header.query = "size guides"; }, false},
      {"the caps' flags", [](SemanticObservation& o) { o.header.caps.flags = 0; }, false},
      {"a link's reason",
       [](SemanticObservation& o) { o.snapshot.frame_links[1].outcome = FrameDeferred{.reason = DeferredReason::NodeBudget}; },
       false},
      {"a media row's related refs", [](SemanticObservation& o) { o.snapshot.frames[0].media[0].related_refs = {}; },
       false},
      {"a frame's origin",
       [](SemanticObservation& o) { o.snapshot.frames[1].identity.origin = parsed_url("https://pay.example.org/x"); },
       false},
  };
  const SemanticObservation base = two_frame_observation();
  const ObservationAck base_ack = observation_ack_digest(base);
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one change from carrying over into the next. The height row
    // needs the rectangle that the base sets on node 3, since it writes through the optional
    // without testing it.
    SemanticObservation changed = base;
    c.change(changed);
    const ObservationAck ack = observation_ack_digest(changed);
    EXPECT_EQ(ack == base_ack, c.same) << c.what;
    // Comparing the digest alone shows that the invocation and generation are hashed too, and not
    // merely stored beside the digest.
    EXPECT_EQ(ack.digest == base_ack.digest, c.same) << c.what;
    EXPECT_EQ(observation_ack_matches(base_ack, changed), c.same) << c.what;
  }
}

TEST(ObservationAck, NodeFieldsAreFramedApart) {
  const SemanticNode plain = node_of({.role = SemanticRole::Checkbox}, 0, {});
  // Copies the plain node before changing it, so two results differ only through the change under
  // test.
  const auto with = [&](const std::function<void(SemanticNode&)>& change) {
    SemanticNode node = plain;
    change(node);
    return node_text(node);
  };
  // Neither landmark, activation nor image source leaves a marker byte when absent.
  const std::string bare = node_text(plain);
  for (const char marker : {'\xF9', '\xFA', '\xFB'}) EXPECT_EQ(bare.find(marker), std::string::npos);

  const std::string href = "https://a.example/i.png";
  const std::string image = with([&](SemanticNode& n) { n.image_source = parsed_url(href); });
  // An image source is written as marker, a byte 01, an eight-byte big-endian length and the text.
  // This URL has 23 bytes, so the length is seven zero bytes and 0x17, and the insertion is 2 + 8
  // + 23 = 33 bytes. Writing the size as one byte holds for URLs shorter than 256 bytes.
  std::string inserted = "\xFB\x01" + std::string(7, '\0') + static_cast<char>(href.size()) + href;
  const std::size_t at = image.find(inserted);
  ASSERT_NE(at, std::string::npos);
  // Cutting the insertion out must give back the bare text, which proves that no other field moved
  // or changed.
  EXPECT_EQ(image.substr(0, at) + image.substr(at + inserted.size()), bare);

  const std::string no_name = with([](SemanticNode& n) { n.name.reset(); });
  const std::string empty_name = with([](SemanticNode& n) { n.name = ""; });
  EXPECT_NE(no_name, empty_name);
  // The eight extra bytes are the zero length of the empty name, so an absent name and an empty
  // one cannot hash alike.
  EXPECT_EQ(empty_name.size(), no_name.size() + 8);

  const std::string no_value = with([](SemanticNode& n) { n.value = NoValue{}; });
  const std::string unchecked = with([](SemanticNode& n) { n.value = false; });
  const std::string redacted = with([](SemanticNode& n) { n.value = RedactedValue{}; });
  EXPECT_EQ(unchecked.size(), no_value.size() + 1);
  EXPECT_EQ(redacted.size(), no_value.size());
  EXPECT_NE(unchecked, redacted);
  EXPECT_NE(redacted, no_value);
  // The value tag is found as the first 03 byte, which works while no earlier field of this node
  // holds one. At that position false gives 03 00, a redacted value 02 and no value 00, so only
  // the boolean carries a byte after its tag.
  const std::size_t value_at = unchecked.find("\x03", 0);
  EXPECT_EQ(unchecked.substr(0, value_at), redacted.substr(0, value_at));
  // The explicit length of 2 is needed, because the literal would otherwise end at its zero byte.
  EXPECT_EQ(unchecked.substr(value_at, 2), std::string("\x03\x00", 2));
  EXPECT_EQ(redacted[value_at], '\x02');
  EXPECT_EQ(no_value[value_at], '\x00');
}

TEST(ObservationAck, CompletenessCodesPutCompleteFirst) {
  // The codes are spelled out one by one, so a reordered enum cannot shift them unnoticed.
  const std::vector<std::pair<Completeness, std::uint8_t>> codes = {
      {Completeness::Complete, 1},        {Completeness::TruncatedNodes, 2},
      {Completeness::TruncatedText, 3},   {Completeness::TruncatedDepth, 4},
      {Completeness::TruncatedScope, 5},  {Completeness::TruncatedFrame, 6},
      {Completeness::TruncatedInspection, 7}, {Completeness::TruncatedWire, 8},
      {Completeness::TruncatedModelProjection, 9}, {Completeness::TruncatedField, 10},
  };
  for (const auto& [completeness, code] : codes) {
    EXPECT_EQ(ack_completeness_code(completeness), code) << completeness_word(completeness);
  }
}

TEST(ObservationAck, LooksUpByKeyAndNumbers) {
  const SemanticObservation observation = two_frame_observation();
  const ObservationAck ack = observation_ack_digest(observation);

  const auto top = top_frame_observation_ack(observation);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->ack, ack);
  EXPECT_EQ(top->root_ref, 1);
  SemanticObservation group_first = observation;
  // The first node of the top frame has to be a document; with a group there, or with no frames at
  // all, there is no top-frame acknowledgement.
  ack_node(group_first, 0, 0).role = SemanticRole::Group;
  EXPECT_FALSE(top_frame_observation_ack(group_first));
  EXPECT_FALSE(top_frame_observation_ack(SemanticObservation{.header = observation.header}));

  EXPECT_FALSE(top_frame_ack_matches(std::nullopt, ack, 1));
  EXPECT_TRUE(top_frame_ack_matches(top, ack, 1));
  EXPECT_FALSE(top_frame_ack_matches(top, ack, 2));
  ObservationAck other_digest = ack;
  // Flips one bit in the last of the 32 bytes, so a comparison that stopped early would miss it.
  other_digest.digest[31] ^= 1;
  EXPECT_FALSE(top_frame_ack_matches(top, other_digest, 1));
  EXPECT_TRUE(observation_identity_matches(ack, ack));
  EXPECT_FALSE(observation_identity_matches(ack, other_digest));
  ObservationAck later = ack;
  ++later.generation;
  EXPECT_FALSE(observation_identity_matches(ack, later));

  const std::vector<ObservationAck> acks = {
      ObservationAck{.key = ack.key, .digest = {}, .invocation = 41, .generation = 4}, other_digest, ack};
  const auto found = find_observation_ack(acks, ack.key, 41, 5);
  ASSERT_TRUE(found);
  // The lookup goes by key, invocation and generation, not by digest. The last two entries both
  // fit 41 and 5, and the earlier one is returned, though its digest differs from that of ack.
  EXPECT_EQ(*found, other_digest);
  PageContextKey other_key = ack.key;
  other_key.counters[4] = 6;
  EXPECT_FALSE(find_observation_ack(acks, other_key, 41, 5));
  EXPECT_FALSE(find_observation_ack(acks, ack.key, 42, 5));

  EXPECT_TRUE(observation_ack_matches(ack, observation));
  EXPECT_FALSE(observation_ack_matches(other_digest, observation));
  SemanticObservation next = observation;
  next.header.invocation = 43;
  EXPECT_FALSE(observation_ack_matches(ack, next));
  // Same bytes but another key copied beside them: no match.
  ObservationAck wrong_key = ack;
  wrong_key.key = other_key;
  EXPECT_FALSE(observation_ack_matches(wrong_key, observation));
}

}  // namespace observation_ack_test
