/*
 * Checks the readers that take a model's answer back into the flow and admit it only if the page,
 * decision and evidence it was asked for still hold. Each fixture builds a state in which its
 * readers accept, a case changes one part, and the test compares the fault, a class and a code,
 * and looks at whether the ledger recorded a model call. The second half wraps the first fixture
 * and adds evidence, a schema and scripted record building. A fixture gives its pending answer
 * away when read, so it serves for one read.
 */
#include "nomvel/agentic/agent_protocol/answer_readers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_protocol/turn_request_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/extraction_request.hpp"
#include "observation/observation_builder.hpp"
#include "provider_transport/fake_agent_protocol.hpp"

namespace answer_readers_test {

using namespace nomvel::agentic::agent_protocol;
using namespace observation_testing;
using fake_agent_protocol::RecordingLedger;

const std::vector<NodeRow> kAnswerRows{{.role = SemanticRole::Document, .name = "Flights"},
                                       {.role = SemanticRole::Button, .parent = 0, .name = "Search",
                                        .operations = kOpClick}};

SemanticObservation answer_page(std::uint64_t generation = 8) {
  return single_frame_observation(kAnswerRows, initial_request(7, generation));
}

// The input limit is far above what the fixture's request needs; one case lowers it to 20 to make
// the same request too large.
const AgentContextRecord kAnswerContext{.context_id = 9,
                                        .current_decision_index = 3,
                                        .wrap_up = false,
                                        .native_action_budget = 4,
                                        .per_call_input_token_limit = 200'000,
                                        .per_call_output_token_limit = 8'000};

// Gives scripted replies whatever observation is passed in. The counter is mutable because the
// overridden method is const.
class ScriptedAcceptance final : public AnswerAcceptance {
 public:
  std::vector<std::uint16_t> candidates{2, 5};
  std::optional<std::uint8_t> screenshot_refusal;
  mutable int screenshot_reads = 0;
  std::vector<std::uint16_t> target_candidates(const SemanticObservation&) const override { return candidates; }
  std::expected<ScreenshotAcceptance, std::uint8_t> accept_screenshot_turn_answer(const SemanticObservation&,
                                                                                 const PendingAnswer&) const override {
    // Counted before the scripted refusal, so a count of 0 means that the reader never got this
    // far, not that it was turned down here.
    ++screenshot_reads;
    if (screenshot_refusal) return std::unexpected(*screenshot_refusal);
    return ScreenshotAcceptance{.accepted = "plan"};
  }
};

// Everything a reader is given, each part changeable by a case.
struct ReaderInputs {
  RecordingLedger ledger;
  ScriptedAcceptance acceptance;
  SemanticObservation snapshot = answer_page();
  PendingAnswer pending;
  AgentContextRecord context = kAnswerContext;
  // Must equal the counter stored in the pending answer, 6; a case sets 7 to act as a later
  // decision.
  std::uint64_t decision_counter = 6;
  Digest decision_identity{1, 2, 3};
  std::vector<KnownDocument> documents;
  // Members are initialised in the order of declaration, so the snapshot has to stay above this
  // line.
  PageContextKey page = snapshot.header.context;
  std::uint8_t navigation_answer = kNavigationStateValid;
  TargetAnswer answer;

  // Binds the pending answer to the snapshot as it is now. A case that later replaces the snapshot
  // leaves these bindings on the old page, which is how a page change is staged.
  ReaderInputs() {
    pending.request.route = turn_request_fixtures::responses_route();
    // The body is built from the route, so the route must be set first.
    pending.request.body = *build_planning_request(
        pending.request.route,
        turn_request_fixtures::conversation_with(turn_request_fixtures::responses_step("c1", "ok")));
    pending.route = {.provider = "openai", .model_identity = pending.request.route.offer->identity_digest};
    pending.decision_counter = 6;
    pending.decision_identity = decision_identity;
    pending.page = snapshot.header.context;
    pending.document = {.document = snapshot.header.context, .generation = snapshot.header.generation};
    pending.observation = observation_ack_digest(snapshot);
    pending.observation_binding = {.owner_text = "owner", .count = 200};
    // The pending document comes last on purpose: one case calls pop_back to take it off the
    // page's list and leave the other.
    documents = {{.document = {}, .generation = 1}, pending.document};
    // Ref 5 is among the scripted candidates, and the digest and identity repeat those of the
    // pending answer, as the target reader requires.
    answer = {.refs = {5}, .observation_digest = pending.observation.digest, .decision_identity = decision_identity};
  }

  template <class Read>
  auto read(Read reader) {
    // Ignores the record it is given and returns the scripted answer, so a case moves the
    // navigation state by setting one number.
    const NavigationStateCheck check = [answer = navigation_answer](const TurnPageRecord&) { return answer; };
    const AnswerPage current{.context = context,
                             .page = page,
                             .documents = documents,
                             .decision_counter = decision_counter,
                             .decision_identity = decision_identity,
                             .navigation_state_unchanged = check};
    // The pending request and the answer are moved out here, which leaves the fixture spent; the
    // ledger and the acceptance stay behind for the test to inspect.
    return reader(std::move(pending), current, snapshot, std::move(answer), ledger, acceptance);
  }
  std::expected<AnsweredStep<TargetAnswer>, TurnFault> target() {
    return read([](auto&&... args) { return read_target_answer(std::forward<decltype(args)>(args)...); });
  }
  std::expected<AnsweredStep<ScreenshotAcceptance>, TurnFault> screenshot() {
    // The shared helper always passes a target answer, but the screenshot reader takes none, so it
    // is dropped here.
    return read([](PendingAnswer p, const AnswerPage& page, const SemanticObservation& s, TargetAnswer,
                   RunBudgetLedger& l, const AnswerAcceptance& a) {
      return read_screenshot_turn_answer(std::move(p), page, s, l, a);
    });
  }
};

TEST(AnswerReaders, AcceptedAnswersComeBackAdmittedUnderTheirKind) {
  ReaderInputs target;
  const auto answered = target.target();
  // The fault's class and code are cast to int because an eight-bit value would be streamed as a
  // character.
  ASSERT_TRUE(answered) << int(answered.error().fault_class) << "/" << int(answered.error().code);
  EXPECT_EQ(answered->admission.kind, kTargetAnswerKind);
  EXPECT_EQ(answered->result.refs, std::vector<std::uint16_t>{5});
  EXPECT_GT(answered->input.estimate.count, 0u);
  ASSERT_EQ(target.ledger.model_calls.size(), 1u);
  EXPECT_EQ(target.ledger.model_calls[0].observation, observation_ack_digest(target.snapshot));
  // The usage written to the ledger is the reader's own input estimate, so both must show the same
  // count.
  EXPECT_EQ(target.ledger.model_calls[0].usage.input_tokens, answered->input.estimate.count);
  // The target reader applies the budget notes again; the request it carries on has them.
  EXPECT_NE(answered->pending.request.body.find(kActionBudgetMarker), std::string::npos);

  ReaderInputs shot;
  const auto seen = shot.screenshot();
  ASSERT_TRUE(seen) << int(seen.error().fault_class) << "/" << int(seen.error().code);
  EXPECT_EQ(seen->admission.kind, kScreenshotAnswerKind);
  EXPECT_EQ(seen->result.accepted, "plan");
  // The screenshot reader leaves the request body without the notes that the target reader adds.
  EXPECT_EQ(seen->pending.request.body.find(kActionBudgetMarker), std::string::npos);
}

TEST(AnswerReaders, EachReaderRefusesAtTheStepThatNoLongerHolds) {
  enum Reader { Target, Screenshot };
  struct Case {
    std::string name;
    std::vector<Reader> readers;
    std::function<void(ReaderInputs&)> change;
    TurnFault fault;
  };
  // A ref must fit exactly one candidate: with candidates 5 and 5 the ref 5 fits twice, and in the
  // refs 5 and 3 the unmatched 3 refuses the whole answer. Cases list only the readers they
  // concern; an unreadable body, for instance, stops the target reader, which applies the budget
  // notes, so the screenshot reader is not listed.
  const std::vector<Case> cases{
      {"ref fitting two candidates", {Target}, [](ReaderInputs& in) { in.acceptance.candidates = {5, 5}; },
       {6, 31}},
      {"ref fitting no candidate", {Target}, [](ReaderInputs& in) { in.answer.refs = {5, 3}; }, {6, 31}},
      {"answer of another observation", {Target}, [](ReaderInputs& in) { in.answer.observation_digest[0] ^= 1; },
       {6, 26}},
      {"answer of another decision", {Target}, [](ReaderInputs& in) { in.answer.decision_identity[5] = 9; },
       {6, 26}},
      {"page changed since the request (a new generation)", {Target, Screenshot},
       [](ReaderInputs& in) { in.snapshot = answer_page(9); }, {6, 26}},
      {"another decision counter", {Target, Screenshot}, [](ReaderInputs& in) { in.decision_counter = 7; }, {6, 21}},
      {"another decision identity", {Target, Screenshot}, [](ReaderInputs& in) { in.decision_identity[0] = 4; },
       {6, 21}},
      {"another page", {Target, Screenshot}, [](ReaderInputs& in) { in.page.counters[0] += 1; }, {6, 21}},
      {"document not among the page's", {Target, Screenshot}, [](ReaderInputs& in) { in.documents.pop_back(); },
       {6, 21}},
      {"navigation state moved", {Target, Screenshot}, [](ReaderInputs& in) { in.navigation_answer = 12; },
       {6, 12}},
      {"input past the context's limit", {Target, Screenshot},
       [](ReaderInputs& in) { in.context.per_call_input_token_limit = 20; }, {0, 6}},
      {"budget notes cannot be applied", {Target}, [](ReaderInputs& in) { in.pending.request.body = "{"; },
       body_fault(BodyFault::Unreadable)},
      {"screenshot answer refused", {Screenshot}, [](ReaderInputs& in) { in.acceptance.screenshot_refusal = 17; },
       {6, 17}},
      {"ledger refuses the call", {Target, Screenshot}, [](ReaderInputs& in) { in.ledger.call_refusal = 4; },
       {6, 4}},
  };
  for (const Case& c : cases) {
    for (const Reader reader : c.readers) {
      // Built anew for each reader, since a read uses the fixture up and the change has to start
      // from an acceptable state.
      ReaderInputs inputs;
      c.change(inputs);
      // Stays empty if the reader accepts, so an unexpected acceptance shows up as a failed
      // comparison and error() is not called on a result that has none.
      std::optional<TurnFault> fault;
      if (reader == Target) {
        if (auto answered = inputs.target(); !answered) fault = answered.error();
      } else {
        if (auto answered = inputs.screenshot(); !answered) fault = answered.error();
      }
      const std::string name = c.name + (reader == Target ? " (target)" : " (screenshot)");
      EXPECT_EQ(fault, c.fault) << name;
      // Any other refusal has to come before the ledger is written, or a refused answer would
      // still be recorded as a call. The case {6, 4} is the ledger's own refusal.
      if (c.fault != TurnFault{6, 4}) EXPECT_TRUE(inputs.ledger.model_calls.empty()) << name;
    }
  }
}

TEST(AnswerReaders, AScreenshotAnswerAfterThePageChangedIsRefusedBeforeItIsRead) {
  ReaderInputs inputs;
  // Two conditions are broken at once, so the fault returned tells which is looked at first: {6,
  // 26} for the page, not {6, 12} for the navigation.
  inputs.snapshot = answer_page(9);
  inputs.navigation_answer = 12;  // would refuse later in the order
  const auto answered = inputs.screenshot();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), (TurnFault{6, 26}));
  EXPECT_EQ(inputs.acceptance.screenshot_reads, 0);
}

// The records the policy builds, with the building's refusal changeable by a case.
class ScriptedBuilding final : public RecordBuilding {
 public:
  MappedRecords records;
  std::optional<std::uint8_t> refusal;
  // Both building methods append to this list, so a test can see which kind was asked for, and it
  // must be mutable because they are const.
  mutable std::vector<MappingRecordKind> built;
  std::expected<MappedRecords, std::uint8_t> build_mapped_rows(const BoundedRead&, const MappingIdentity&,
                                                               MappingRecordKind kind,
                                                               const SemanticObservation&) const override {
    built.push_back(kind);
    if (refusal) return std::unexpected(*refusal);
    return records;
  }
  std::expected<MappedRecords, std::uint8_t> build_mapped_record(const BoundedRead&, const MappingIdentity&,
                                                                 const SemanticObservation&) const override {
    // This method is given no kind, so it logs SingleRecord itself and leaves a trace like the
    // other one.
    built.push_back(MappingRecordKind::SingleRecord);
    if (refusal) return std::unexpected(*refusal);
    return records;
  }
};

// The content is text even for a screenshot fragment; these fixtures tell the viewport image apart
// by its kind alone.
ReadFragment evidence_fragment(std::uint16_t ref, FragmentKind kind) {
  return ReadFragment{.content = WholeText{"text"}, .complete = true, .ref = ref, .kind = kind};
}

// A mapping of rows over evidence with a text fragment (@r1) and the viewport image (@r2), with the screenshot
// attached; the records cite both, one value of another document.
struct MappingReaderInputs {
  // Page, decision and ledger state live here, so a case can change them in the same way as for
  // the first two readers.
  ReaderInputs base;
  ScriptedBuilding building;
  ExtractionSchema schema = build_extraction_schema(3, {text_field("price", true, 40).value()}).value();
  BoundedRead delivered;
  PendingMappingAnswer pending;
  PageContextKey other_document;
  // Far from the capture times 10, 20 and 30 of the built values, so a replaced time cannot be
  // mistaken for an original one.
  std::uint64_t decision_time_ms = 1'700'000'000'123;

  MappingReaderInputs() {
    delivered.fragments = {evidence_fragment(1, FragmentKind::Text), evidence_fragment(2, FragmentKind::Screenshot)};
    delivered.digest = {7, 7};
    delivered.context = base.pending.document.document;
    delivered.ack = base.pending.observation;
    // This is a copy of the evidence as delivered so far, so the fields above must be filled
    // first. A case that changes the delivered evidence later makes the two differ.
    pending.evidence = std::make_shared<const BoundedRead>(delivered);
    pending.recorded.page.document = base.pending.document.document;
    pending.recorded.page.observation = base.pending.observation;
    // Taken from the schema as it stands now; a case that raises the schema's revision afterwards
    // no longer matches this digest.
    pending.recorded.schema_digest = extraction_schema_digest(schema);
    pending.recorded.evidence_digest = delivered.digest;
    pending.record_kind = MappingRecordKind::Rows;
    pending.screenshot_attached = true;
    // Unlike the identities 1, 2 and 3 of the built values, so the test can tell which value
    // received it.
    pending.screenshot_digest = {5, 5, 5};
    other_document.ids[1][0] = 4;
    const PageContextKey mapped = base.pending.document.document;
    // Three values cover the choices: text from @r1, the image @r2 in the mapped document, and the
    // image @r2 in another document. Only the second meets both conditions for taking the
    // screenshot's digest.
    building.records.records = {
        {{.field = "price", .source_ref = 1, .document = mapped, .source_identity = {1}, .captured_at_ms = 10},
         {.field = "drawn", .source_ref = 2, .document = mapped, .source_identity = {2}, .captured_at_ms = 20},
         {.field = "framed",
          .source_ref = 2,
          .document = other_document,
          .source_identity = {3},
          .captured_at_ms = 30}}};
  }

  template <class Read>
  auto read(Read reader) {
    // The base answer joins only now, so a case may still edit it, such as its request body, up to
    // the moment of the read.
    pending.answer = std::move(base.pending);
    const NavigationStateCheck check = [answer = base.navigation_answer](const TurnPageRecord&) { return answer; };
    const AnswerPage current{.context = base.context,
                             .page = base.page,
                             .documents = base.documents,
                             .decision_counter = base.decision_counter,
                             .decision_identity = base.decision_identity,
                             .navigation_state_unchanged = check,
                             .decision_time_ms = decision_time_ms};
    return reader(std::move(pending), current);
  }
  std::expected<AnsweredStep<MappedRecords>, TurnFault> mapping() {
    return read([&](PendingMappingAnswer p, const AnswerPage& page) {
      return read_mapping_answer(std::move(p), page, base.snapshot, delivered, schema, base.ledger, building);
    });
  }
  std::expected<AnsweredStep<MappedRecords>, TurnFault> record() {
    // The record reader works without a schema, so a changed schema is a case for the mapping
    // reader only.
    return read([&](PendingMappingAnswer p, const AnswerPage& page) {
      return read_record_answer(std::move(p), page, base.snapshot, delivered, base.ledger, building);
    });
  }
};

TEST(MappingAnswerReaders, ValuesReadFromTheScreenshotTakeItsDigestAndTheDecisionsTime) {
  MappingReaderInputs inputs;
  const auto answered = inputs.mapping();
  ASSERT_TRUE(answered) << int(answered.error().fault_class) << "/" << int(answered.error().code);
  EXPECT_EQ(answered->admission.kind, kMappingAnswerKind);
  // One entry means that the records were built once, with the kind stored in the pending answer.
  EXPECT_EQ(inputs.building.built, std::vector<MappingRecordKind>{MappingRecordKind::Rows});
  ASSERT_EQ(answered->result.records.size(), 1u);
  const std::vector<MappedValue>& values = answered->result.records[0];
  ASSERT_EQ(values.size(), 3u);
  // Cited text keeps its own identity; the screenshot's value of the mapped document takes the delivery digest and
  // the decision's time; one of another document is left as built.
  EXPECT_EQ(values[0].source_identity, (Digest{1}));
  EXPECT_EQ(values[0].captured_at_ms, 10u);
  EXPECT_EQ(values[1].source_identity, inputs.pending.screenshot_digest);
  EXPECT_EQ(values[1].captured_at_ms, inputs.decision_time_ms);
  EXPECT_EQ(values[2].source_identity, (Digest{3}));
  EXPECT_EQ(values[2].captured_at_ms, 30u);
  // The mapping reader leaves the request's notes as they were sent.
  EXPECT_EQ(answered->pending.request.body.find(kActionBudgetMarker), std::string::npos);
  ASSERT_EQ(inputs.base.ledger.model_calls.size(), 1u);

  MappingReaderInputs single;
  // The same reader serves both kinds, and the pending answer's kind decides which one is built.
  single.pending.record_kind = MappingRecordKind::SingleRecord;
  ASSERT_TRUE(single.mapping());
  EXPECT_EQ(single.building.built, std::vector<MappingRecordKind>{MappingRecordKind::SingleRecord});

  MappingReaderInputs record;
  const auto one = record.record();
  ASSERT_TRUE(one) << int(one.error().fault_class) << "/" << int(one.error().code);
  EXPECT_EQ(one->admission.kind, kRecordAnswerKind);
  // Unlike the mapping reader, this one applies the budget notes to the request it carries on.
  EXPECT_NE(one->pending.request.body.find(kActionBudgetMarker), std::string::npos);
  // The record reader does not touch the screenshot's values.
  EXPECT_EQ(one->result.records[0][1].source_identity, (Digest{2}));
}

TEST(MappingAnswerReaders, EachReaderRefusesAtTheStepThatNoLongerHolds) {
  enum Reader { Mapping, Record };
  struct Case {
    std::string name;
    std::vector<Reader> readers;
    std::function<void(MappingReaderInputs&)> change;
    TurnFault fault;
  };
  // Evidence is compared in several ways: the delivered digest, the recorded digest, the
  // observation and the document each have a case of their own. Both directions of the screenshot
  // rule are covered too: an image in the evidence needs an attached screenshot, and an attached
  // screenshot needs an image in the evidence.
  const std::vector<Case> cases{
      {"viewport image cited though no screenshot was attached",
       {Mapping},
       [](MappingReaderInputs& in) { in.pending.screenshot_attached = false; },
       {6, 21}},
      {"screenshot attached to evidence without a viewport image",
       {Mapping},
       [](MappingReaderInputs& in) {
         // Removes the image fragment @r2, the last one, then rebuilds the pending copy so that
         // both sides agree and the missing image is the only thing left to refuse.
         in.delivered.fragments.pop_back();
         in.pending.evidence = std::make_shared<const BoundedRead>(in.delivered);
       },
       {6, 21}},
      {"evidence other than the recorded one",
       {Mapping},
       [](MappingReaderInputs& in) { in.delivered.digest[9] = 1; },
       mapping_fault(MappingFault::EvidenceNotRecorded)},
      {"schema no longer the recorded one",
       {Mapping},
       [](MappingReaderInputs& in) { in.schema.revision += 1; },
       {6, 26}},
      {"evidence guard not the recorded one",
       {Mapping, Record},
       [](MappingReaderInputs& in) { in.pending.recorded.evidence_digest[0] = 0; },
       {6, 26}},
      {"evidence of another observation",
       {Record},
       [](MappingReaderInputs& in) { in.delivered.ack.generation += 1; },
       {6, 26}},
      {"evidence of another document",
       {Record},
       [](MappingReaderInputs& in) { in.delivered.context = in.other_document; },
       {6, 26}},
      {"evidence carrying retained reads",
       {Record},
       [](MappingReaderInputs& in) { in.delivered.retained.push_back(in.delivered.ack); },
       {6, 21}},
      {"records cannot be built",
       {Mapping, Record},
       [](MappingReaderInputs& in) { in.building.refusal = 14; },
       {6, 14}},
      {"another decision counter",
       {Mapping, Record},
       [](MappingReaderInputs& in) { in.base.decision_counter = 7; },
       {6, 21}},
      {"another page", {Mapping, Record}, [](MappingReaderInputs& in) { in.base.page.counters[0] += 1; }, {6, 21}},
      {"navigation state moved",
       {Mapping, Record},
       [](MappingReaderInputs& in) { in.base.navigation_answer = 12; },
       {6, 12}},
      {"budget notes cannot be applied",
       {Record},
       [](MappingReaderInputs& in) { in.base.pending.request.body = "{"; },
       body_fault(BodyFault::Unreadable)},
      {"ledger refuses the call",
       {Mapping, Record},
       [](MappingReaderInputs& in) { in.base.ledger.call_refusal = 4; },
       {6, 4}},
  };
  for (const Case& c : cases) {
    for (const Reader reader : c.readers) {
      // Made inside the inner loop because the read moves the pending answer out; sharing one
      // between readers would hand the second an emptied state.
      MappingReaderInputs inputs;
      c.change(inputs);
      const auto answered = reader == Mapping ? inputs.mapping() : inputs.record();
      const std::string name = c.name + (reader == Mapping ? " (mapping)" : " (record)");
      // Stops the test on an unexpected acceptance, because the next line reads an error that
      // would not be there.
      ASSERT_FALSE(answered) << name;
      EXPECT_EQ(answered.error(), c.fault) << name;
      // Even when building the records has been refused, no model call may have been recorded;
      // only the ledger's own refusal is exempt from this comparison.
      if (c.fault != TurnFault{6, 4}) EXPECT_TRUE(inputs.base.ledger.model_calls.empty()) << name;
    }
  }
}

}  // namespace answer_readers_test
