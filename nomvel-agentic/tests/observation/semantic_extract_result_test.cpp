/*
 * Checks the step from an answer text and the page read it was made from to a sealed extraction
 * result. ReadBuilder supplies reads whose fragments the answers cite by ref, and
 * extract_from_read either refuses the answer or returns values, citations and digests that depend
 * on that read. Further tests follow what is built on a result: admission of a request, pictures
 * for extracted rows, the claim that arms those pictures against a ledger, and the collection of
 * cited sources. Several digests are compared with fixed hex strings, so a change to their byte
 * layout fails here.
 */
#include "nomvel/agentic/observation/semantic_extract_result.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "extraction_read.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace semantic_extract_result_test {

using namespace nomvel::agentic::observation;
namespace agent_protocol = nomvel::agentic::agent_protocol;
using extraction_read::ReadBuilder;
using namespace std::chrono_literals;

// The high half of each byte comes first, so 0xa7 is written "a7" and the text is twice as long as
// the digest.
std::string hex(const ActionDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

ExtractionSchema title_schema() { return *build_extraction_schema(7, {*text_field("title", false, 64)}); }

// A read fit for the schema: the same role mask and flags.
ReadBuilder read_for(const ExtractionSchema& schema) {
  ReadBuilder b;
  b.read.role_mask = schema.role_mask;
  // The flags must equal those the schema asks for; the end of WholeAnswers replaces them and gets
  // SchemaMismatch.
  b.read.fragment_flags = schema_read_flags(schema);
  // Not all zeros, so a result that failed to copy the digest would be noticed.
  b.read.digest = {1, 2, 3};
  return b;
}

// Cites @r1, the first fragment a ReadBuilder adds, so a test using it must add "Blue Shirt"
// before any other text.
const std::string kTitleAnswer =
    R"({"v":1,"schema":7,"fields":[{"name":"title","value":{"k":"text","value":"Blue Shirt","sources":["@r1"]}}]})";

TEST(ExtractionResult, WholeAnswers) {
  const ExtractionSchema schema = title_schema();
  ReadBuilder b = read_for(schema);
  b.text("Blue Shirt", 10);
  struct Case {
    const char* name;
    std::string answer;
    std::optional<ExtractionRefusal> refusal;
    std::size_t values;
  };
  // The first answer is one byte longer than 64 KiB. The object is searched for within the text:
  // "{like this}" is not JSON, so the search moves on to the next brace, while a lone open brace
  // ends as Malformed. A missing version is tolerated and a wrong one is not. Bytes that are not
  // UTF-8 refuse the whole answer even though a valid object follows. A url value on a text field
  // costs that value only, and the result is still returned with none.
  const std::vector<Case> cases = {
      {"too long", std::string(65'537, ' '), ExtractionRefusal::InputLimit, 0},
      {"in prose", R"(Here you go: {"v":1,"schema":7,"fields":[]} done)", std::nullopt, 0},
      {"after a stray brace", "Fields {like this} follow: " + kTitleAnswer + "\nThanks", std::nullopt, 1},
      {"the whole answer", kTitleAnswer, std::nullopt, 1},
      {"another version", R"({"v":2,"schema":7,"fields":[]})", ExtractionRefusal::VersionMismatch, 0},
      {"no version", R"({"schema":7,"fields":[]})", std::nullopt, 0},
      {"another schema", R"({"v":1,"schema":8,"fields":[]})", ExtractionRefusal::SchemaMismatch, 0},
      {"no object", "I could not find anything {", ExtractionRefusal::Malformed, 0},
      {"not UTF-8", "\xFF {\"v\":1,\"schema\":7,\"fields\":[]}", ExtractionRefusal::Malformed, 0},
      {"a value refused", R"({"v":1,"schema":7,"fields":[{"name":"title","value":{"k":"url","value":"x"}}]})",
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = extract_from_read(schema, b.read, false, c.answer);
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.refusal);
      // A refused answer has no result, so the checks below would have nothing to read.
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->values.size(), c.values);
    EXPECT_EQ(result->top_level_values, c.values);
    EXPECT_EQ(result->schema_id, 7u);
    EXPECT_EQ(result->read_digest, b.read.digest);
    EXPECT_EQ(result->schema_digest, agent_protocol::extraction_schema_digest(schema));
  }

  // A read made with other flags is not this schema's.
  ReadBuilder links = read_for(schema);
  links.read.fragment_flags = kReadLinkDestinations;
  EXPECT_EQ(extract_from_read(schema, links.read, false, kTitleAnswer).error(), ExtractionRefusal::SchemaMismatch);
}

TEST(ExtractionResult, ASealedResult) {
  const ExtractionSchema schema = title_schema();
  ReadBuilder b = read_for(schema);
  b.text("Blue Shirt", 10);
  b.read.page_title = "Shirts";
  const auto first = extract_from_read(schema, b.read, false, kTitleAnswer);
  const auto again = extract_from_read(schema, b.read, false, kTitleAnswer);
  // Same schema, read and answer; only the private flag differs, and that alone must change the
  // result digest.
  const auto private_read = extract_from_read(schema, b.read, true, kTitleAnswer);
  ASSERT_TRUE(first && again && private_read);
  EXPECT_EQ(first->result_digest, again->result_digest);
  EXPECT_NE(first->result_digest, private_read->result_digest);
  EXPECT_EQ(first->result_digest, extraction_result_digest(7, b.read.digest, false, kTitleAnswer));
  EXPECT_EQ(first->page_title, "Shirts");
  EXPECT_EQ(first->value_count, 1);
  // "Blue Shirt" is 10 bytes long.
  EXPECT_EQ(first->value_bytes, 10u);
  EXPECT_EQ(first->citation_count, 1);

  // A value's sources lead back to its citations, and only in its own result.
  const ValueSources& sources = first->values.at(0).sources;
  const auto cited = value_sources_in_result(*first, sources);
  ASSERT_TRUE(cited);
  ASSERT_EQ(cited->size(), 1u);
  EXPECT_EQ(cited->front().ref, 1);
  // The sources carry the digest of the result they came from. `private_read` holds the same value
  // but has another digest, so it does not accept them.
  EXPECT_FALSE(value_sources_in_result(*private_read, sources));
  // A matching digest is not enough: the result has a single citation, and the numbers 1, 1 do not
  // fit it.
  EXPECT_FALSE(value_sources_in_result(*first, ValueSources{sources.result_digest, 1, 1}));

  // The request admission guards it: only the request made for this schema and read.
  const agent_protocol::ExtractionEvidence evidence = extraction_evidence_of(schema, b.read);
  const agent_protocol::Digest schema_digest = agent_protocol::extraction_schema_digest(schema);
  // The request digest covers the other three digests, so the schema, the evidence and the
  // observation cannot be exchanged one by one.
  agent_protocol::ExtractionRequestIdentity request{
      .schema = 7,
      .schema_digest = schema_digest,
      .evidence_digest = evidence.evidence_digest,
      .observation_digest = evidence.observation_digest,
      .request_digest = agent_protocol::extraction_request_digest(schema_digest, evidence.evidence_digest,
                                                                  evidence.observation_digest)};
  EXPECT_TRUE(admit_extraction(request, schema, b.read, false, kTitleAnswer));
  ReadBuilder other = read_for(schema);
  other.text("Blue Shirt", 10);
  // The text is the same as in `b`, so the read digest is what sets this read apart from the one
  // the request was made for.
  other.read.digest = {9};
  EXPECT_EQ(admit_extraction(request, schema, other.read, false, kTitleAnswer).error(),
            ExtractionRefusal::ReadNotDelivered);
}

TEST(ExtractionResult, Digests) {
  ActionDigest read_digest{};
  // Bytes 0, 1, 2 and so on differ from each other, so a reordered or shortened digest would
  // change the expected values.
  for (std::size_t i = 0; i < read_digest.size(); ++i) read_digest[i] = static_cast<std::uint8_t>(i);
  // Tag of 37 bytes and a zero byte, the schema id, the read digest, the private flag, the answer with its length.
  EXPECT_EQ(hex(extraction_result_digest(7, read_digest, true, "{}")),
            "32cda9877ea45958c3c7a2d603c014fefe84b9afd3bb51ea7600cc4f477884e3");
  // Tag of 23 bytes without a zero byte, the result digest, the row index and four 64-bit numbers.
  EXPECT_EQ(hex(record_media_identity(read_digest, 3, 4, 5, 6, 7)),
            "a037b53b2838dcd3496c7738bb3c12f17ea0f3727a8b540e5d3c14254e23d8d0");
}

// Twenty product cards, each with its name and a picture of it.
struct Cards {
  ExtractionSchema schema;
  ReadBuilder b;
  std::string answer;
};
// Card i has its name on node 10 + 2i and its picture unit on the node after it, tied back to the
// name. Card 3, for instance, has its name on node 16, its unit on node 17, and is cited as @r4.
Cards picturable_cards(std::size_t count) {
  Cards cards;
  cards.schema = *build_extraction_schema(7, {*rows_field("products", false, {*text_field("name", true, 64)}, 64)});
  cards.b = read_for(cards.schema);
  std::string items;
  for (std::size_t i = 0; i < count; ++i) {
    const auto node = static_cast<std::uint16_t>(10 + 2 * i);
    const std::string title = "Card number " + std::to_string(i);
    cards.b.add(FragmentKind::Name, title, node, i + 1);
    cards.b.read.record_units.push_back(cards.b.unit(static_cast<std::uint16_t>(node + 1), {node}, 100));
    // The comma goes in front of each item but the first, since JSON allows none after the last.
    if (!items.empty()) items += ",";
    // Refs start at one, so the card at index i is cited as i + 1.
    items += R"({"fields":[{"name":"name","value":{"k":"text","value":")" + title + R"(","sources":["@r)" +
             std::to_string(i + 1) + R"("]}}]})";
  }
  cards.answer = R"({"v":1,"schema":7,"fields":[{"name":"products","value":{"k":"rows","items":[)" + items + "]}}]}";
  return cards;
}

TEST(ExtractionResult, RecordMediaRequests) {
  const Cards cards = picturable_cards(20);
  const auto result = extract_from_read(cards.schema, cards.b.read, false, cards.answer);
  ASSERT_TRUE(result);
  ASSERT_EQ(std::get<ExtractedRows>(result->values.at(0).payload).rows.size(), 20u);
  // All 20 rows are extracted, but only the first 12 get a picture request.
  ASSERT_EQ(result->record_media.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    const RecordMediaRequest& request = result->record_media[i];
    EXPECT_EQ(request.row_index, i);
    EXPECT_EQ(request.state, kRecordMediaRequested);
    EXPECT_EQ(request.anchor_key, extraction_read::node_key(static_cast<std::uint16_t>(11 + 2 * i)));
    // The identity can be rebuilt from the result digest, the row index, the unit's node and the
    // name's node, so the same row in another result gets another identity.
    EXPECT_EQ(request.identity,
              record_media_identity(result->result_digest, request.row_index, 5, 6, request.anchor_key,
                                    extraction_read::node_key(static_cast<std::uint16_t>(10 + 2 * i))));
    // Both must be set, and they must be two separate objects.
    EXPECT_TRUE(request.completion && request.completion_seen && request.completion != request.completion_seen);
  }
  // Work stops with the twelfth row. Each examined row is held against all 20 units, which makes
  // 12 * 20 = 240 source pairs, and one unit per row is related.
  EXPECT_EQ(result->record_stats.rows_examined, 12u);
  EXPECT_EQ(result->record_stats.name_fragments, 12u);
  EXPECT_EQ(result->record_stats.record_units, 20u);
  EXPECT_EQ(result->record_stats.related_pairs, 12u);
  EXPECT_EQ(result->record_stats.source_pairs, 12u * 20u);

  // Only a read whose source is of the pictured kind offers record pictures.
  Cards unpictured = picturable_cards(2);
  // A default ReadSource takes the place of the pictured one. The rows are still extracted, and no
  // picture is requested.
  for (RecordUnit& unit : unpictured.b.read.record_units) unit.source_tag = std::make_shared<const ReadSource>();
  const auto plain = extract_from_read(unpictured.schema, unpictured.b.read, false, unpictured.answer);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->record_media.empty());
}

TEST(ExtractionResult, SelectingTheRecordBox) {
  ReadBuilder b;
  b.text("Card", 10, 1);
  // Refs, not nodes: ref 1 is the "Card" fragment, which sits on node 10.
  const std::vector<std::uint16_t> group = {1};
  RecordUnit small = b.unit(20, {10}, 100);
  RecordUnit record = b.unit(21, {10}, 900);
  // Gives the unit with the largest related size, 900, a lower rank than the loaded images, so
  // that rank is seen to outweigh size.
  record.row.kind = MediaKind::Record;
  RecordUnit large = b.unit(22, {10}, 400);
  RecordUnit equal = b.unit(23, {10}, 400);
  // Tied to node 11, where the group has no fragment. Its size of 9000 would win if unrelated
  // units were considered.
  RecordUnit elsewhere = b.unit(24, {11}, 9000);
  b.read.record_units = {small, record, large, equal, elsewhere};
  const ReadFragment* placed = first_record_unit(group, b.read, b.read.record_units[0]);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->ref, 1);
  EXPECT_EQ(first_record_unit(group, b.read, b.read.record_units[4]), nullptr);
  // The first unit is the choice to beat and the span holds the other four. Size 100 loses to
  // `large` at 400, `record` loses on rank, `equal` ties with `large` and comes later, and
  // `elsewhere` is unrelated. The choice points into record_units, so that vector must not be
  // changed while it is in use.
  const RecordUnitChoice chosen =
      select_record_box(std::span(b.read.record_units).subspan(1), group, b.read, {&b.read.record_units[0], placed});
  // A loaded image ranks above a record box; the larger of equal rank, and the later of a full tie.
  EXPECT_EQ(chosen.unit, &b.read.record_units[3]);
}

class FakeLedger final : public RecordMediaLedger {
 public:
  // The defaults let a claim through, so a case needs to change just one member. With a budget of
  // 5, the base claim ends up with 5 permits.
  std::expected<std::uint64_t, std::uint8_t> remaining = 5;
  bool grant_active = true;
  bool idle = true;
  bool holds = true;

  std::expected<std::uint64_t, std::uint8_t> remaining_call_budget(std::uint64_t, std::uint64_t) const override {
    return remaining;
  }
  bool context_grant_active(std::uint64_t, std::uint64_t) const override { return grant_active; }
  bool open_and_idle() const override { return idle; }
  bool holds_observation(const ObservationAck&, const PageContextIdentity&) const override { return holds; }
};

TEST(ExtractionResult, ClaimingRecordMedia) {
  const SemanticObservation observation{};
  const ObservationAck ack = observation_ack_digest(observation);
  ReadBuilder b;
  RecordMediaRequest slot;
  slot.unit = b.unit(11, {10}, 100);
  // The slot names the read it came from by invocation and generation, and these are set to match
  // the acknowledgement given with the claim.
  slot.unit.source.observation_invocation = ack.invocation;
  slot.unit.source.observation_generation = ack.generation;
  const auto now = MonotonicInstant{} + 100s;
  // Permits come to the smallest of three numbers: what is wanted, the remaining budget, and 12.
  // So 20 wanted with a budget of 5 gives 5, 2 wanted gives 2, and a budget of 100 gives 12.
  const RecordMediaClaim base{.record_media_allowed = true,
                              .context_low = 1,
                              .context_high = 2,
                              .wanted = 20,
                              .current_page = b.frame,
                              .extraction_page = b.frame,
                              .now = now,
                              .deadline = now + 8s};
  PageContextIdentity other_frame = *b.frame;
  // Another frame number is enough to make it another page.
  other_frame.frame_number = 2;
  const auto elsewhere = std::make_shared<const PageContextIdentity>(std::move(other_frame));
  ObservationAck changed = ack;
  changed.digest[0] ^= 1;
  struct Case {
    const char* name;
    RecordMediaClaim claim;
    FakeLedger ledger;
    ObservationAck ack;
    std::optional<std::uint32_t> permits;  // none: nothing armed
  };
  // Each case works on its own copy of the base claim with one thing changed, so a refusal has a
  // single cause.
  const auto with = [&](auto change) {
    RecordMediaClaim claim = base;
    change(claim);
    return claim;
  };
  const auto ledger = [](auto change) {
    FakeLedger fake;
    change(fake);
    return fake;
  };
  // The deadline must lie after `now` and at most 8 s ahead: exactly 8 s passes, one nanosecond
  // more is refused, and so is a deadline equal to `now`.
  const std::vector<Case> cases = {
      {"deadline 8 s ahead", base, FakeLedger{}, ack, 5},
      {"deadline 8 s and 1 ns ahead", with([&](auto& c) { c.deadline = now + 8s + 1ns; }), FakeLedger{}, ack, {}},
      {"deadline now", with([&](auto& c) { c.deadline = now; }), FakeLedger{}, ack, {}},
      {"fewer wanted", with([](auto& c) { c.wanted = 2; }), FakeLedger{}, ack, 2},
      {"nothing wanted", with([](auto& c) { c.wanted = 0; }), FakeLedger{}, ack, {}},
      {"inactive grant", base, ledger([](auto& l) { l.grant_active = false; }), ack, {}},
      {"changed observation", base, FakeLedger{}, changed, {}},
      {"refused budget", base, ledger([](auto& l) { l.remaining = std::unexpected(std::uint8_t{2}); }), ack, {}},
      {"ledger busy", base, ledger([](auto& l) { l.idle = false; }), ack, {}},
      {"observation not in the ledger", base, ledger([](auto& l) { l.holds = false; }), ack, {}},
      {"record media off", with([](auto& c) { c.record_media_allowed = false; }), FakeLedger{}, ack, {}},
      {"another page", with([&](auto& c) { c.current_page = elsewhere; }), FakeLedger{}, ack, {}},
      {"plenty of budget", base, ledger([](auto& l) { l.remaining = 100; }), ack, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordMediaRequest> slots = {slot};
    slots[0].state = kRecordMediaArmed;  // a claim starts by emptying every slot
    const bool armed = claim_record_media(slots, c.claim, c.ledger, observation, c.ack);
    EXPECT_EQ(armed, c.permits.has_value());
    if (!c.permits) {
      // The slot went in as armed, so finding it requested again shows that it is emptied even
      // when the claim is then refused.
      EXPECT_EQ(slots[0].state, kRecordMediaRequested);
      EXPECT_FALSE(slots[0].capture);
      continue;
    }
    ASSERT_TRUE(slots[0].capture);
    EXPECT_EQ(slots[0].state, kRecordMediaArmed);
    // There is one slot and up to 12 permits, so the permits follow the claim and the ledger, not
    // the number of slots.
    EXPECT_EQ(slots[0].capture->permits->load(), *c.permits);
    EXPECT_EQ(slots[0].capture->deadline, c.claim.deadline);
  }
}

TEST(ExtractionResult, CollectingSources) {
  ReadBuilder b;
  for (int i = 1; i <= 4; ++i) b.text("t" + std::to_string(i), static_cast<std::uint16_t>(10 + i));
  ExtractionResult result;
  // Fragment refs start at one, hence the index ref - 1. Ref 4 is cited twice on purpose.
  for (const std::uint16_t ref : {4, 2, 4}) result.citations.push_back(b.read.fragments[ref - 1]);
  const auto collected = collect_extraction_sources(std::move(result));
  ASSERT_TRUE(collected);
  ASSERT_EQ(collected->sources.size(), 2u);
  EXPECT_EQ(collected->sources[0].ref, 4);
  EXPECT_EQ(collected->sources[1].ref, 2);
  // Sources are listed once each, in order of first citation and not by ref. The citations 4, 2, 4
  // become sources 4 and 2 with the indices 0, 1, 0, which keep the original sequence.
  EXPECT_EQ(collected->source_indices, (std::vector<std::uint16_t>{0, 1, 0}));
  EXPECT_EQ(std::get<WholeText>(collected->sources[0].content).text, "t4");
  // The citations leave the result once the sources and indices stand in for them.
  EXPECT_TRUE(collected->result.citations.empty());
}

}  // namespace semantic_extract_result_test
