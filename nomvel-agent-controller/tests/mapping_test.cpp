/*
 * Runs the mapping entry points against a scripted MappingPort and checks results, faults and the
 * order of the port calls. An extraction opens with its checks, reads evidence, writes the
 * mapper's input, builds a request, calls the model and validates the answer; a refused or empty
 * answer may lead to one repair request. MappingWork carries the turn counters and the repaired
 * flag across calls, so two entry points on the same work share a single repair. The port keeps a
 * log of call names beside the arguments it received, and the tests read both after the call.
 */
#include "nomvel/agent_controller/mapping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {
namespace {

// Both helpers build the expected fault in the form the mapper returns, so the tests can compare
// whole faults and not only their kinds.
ControllerFaultKind mapped_browser(BrowserFault kind) { return ControllerFaultKind::browser(kind); }
ControllerFaultKind mapped_extraction(ExtractionFailure failure) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Extraction, failure));
}
// Wraps a schema fault in the Extraction failure. The other failures used below carry no schema
// fault and are not repaired.
ExtractionFailure schema_refusal(ExtractionSchemaFault fault) {
  return ExtractionFailure{ExtractionFault::Extraction, fault};
}

const MappingSchemaShape kOneText{kMappedSchemaVersion, 1, false, 0, true};
// Differs from kOneText in the last flag only. With the flag set, an extract call whose read has
// no fragments ends in NoExtractionEvidence; with it clear, the mapper is still called.
const MappingSchemaShape kOptionalText{kMappedSchemaVersion, 1, false, 0, false};

// The mapper's neighbours, scripted: each validation takes the next scripted answer, every call is logged.
class ScriptedMapping final : public MappingPort {
 public:
  ControllerResult<void> stop_check() override { return step("stop"); }
  bool has_objective() override { return objective; }
  // The event is kept even when the journal is scripted to refuse it, so events lists what was
  // offered, not what was accepted.
  bool journal(std::uint8_t kind) override {
    log.push_back("journal");
    events.push_back(kind);
    return journal_accepts;
  }
  // Budgets and the image flag are stored before the scripted refusal is looked at, so they can be
  // read after a failed call too.
  std::expected<EvidenceRead, ReadFault> read_evidence(const MappingBudgets& budgets, bool, bool image) override {
    log.push_back("read");
    read_budgets = budgets;
    read_with_image = image;
    if (read_refusal) return std::unexpected(*read_refusal);
    return evidence;
  }
  // A repair writes the input again, so the budgets are kept as a list with one entry for each
  // write.
  std::optional<EncodingFailure> write_mapping_input(const MappingBudgets& budgets) override {
    log.push_back("write");
    written_budgets.push_back(budgets);
    return write_refusal;
  }
  ControllerResult<void> admit_model_call() override { return step("admit"); }
  bool prepare_mapping_call() override { return prepared; }
  // The first request and the repair request have separate refusals, so a test can let the one
  // pass and stop the other. The request is stored either way.
  std::optional<RequestRefusal> build_and_check_request(MapperRequestKind kind, bool image,
                                                        std::string_view feedback) override {
    log.push_back("request");
    requests.push_back(Request{kind, image, std::string(feedback)});
    if (kind == MapperRequestKind::Repair) return repair_request_refusal;
    return request_refusal;
  }
  ControllerResult<void> run_model_call() override {
    // Reads the limit at the moment of the call, since a repair may raise it just before. The work
    // pointer must be set by then.
    turn_limits.push_back(work->turn_limit);
    return step("call");
  }
  bool take_pending_mapping() override { return pending; }
  std::expected<MappingResult, ExtractionFailure> validate() override {
    log.push_back("validate");
    // With no scripted answer left, validation succeeds with an empty mapping. A test that needs
    // another outcome must script it, and an unexpected extra call shows up as a result of 0 or in
    // the number of requests.
    if (answers.empty()) return MappingResult{0};
    auto next = answers.front();
    answers.pop_front();
    return next;
  }
  bool last_call_usable() override { return call_usable; }
  std::string refusal_feedback(ExtractionSchemaFault fault) override {
    return "PREVIOUS_MAPPING_REFUSED code=" + std::to_string(static_cast<int>(fault));
  }
  bool acknowledge_top_frame() override { return top_frame; }
  void set_conversation_opened() override { opened = true; }
  bool conversation_opened() override { return opened; }
  // The mapping is stored before the step can fail; nullopt records a decision turn that was given
  // no mapping.
  ControllerResult<void> read_decision_turn(const std::optional<MappingResult>& mapping) override {
    decided.push_back(mapping);
    return step("decision");
  }

  // Logs the name first and looks up the fault afterwards, so a step that was made to fail still
  // counts as attempted. The names used as keys in faults are the same as those in the log.
  ControllerResult<void> step(std::string name) {
    log.push_back(name);
    if (const auto it = faults.find(name); it != faults.end()) return std::unexpected(it->second);
    return {};
  }
  // True if the name occurs at least once; it says nothing about order or number.
  bool logged(std::string_view name) const { return std::ranges::find(log, name) != log.end(); }

  struct Request {
    MapperRequestKind kind;
    bool image;
    std::string feedback;
  };
  MappingWork* work = nullptr;
  bool objective = true;
  bool journal_accepts = true;
  EvidenceRead evidence{3, false};
  std::optional<ReadFault> read_refusal;
  std::optional<EncodingFailure> write_refusal;
  bool prepared = true;
  std::optional<RequestRefusal> request_refusal, repair_request_refusal;
  bool pending = true;
  std::deque<std::expected<MappingResult, ExtractionFailure>> answers;
  bool call_usable = true;
  bool top_frame = true;
  bool opened = false;
  std::map<std::string, ControllerFaultKind> faults;

  std::vector<std::string> log;
  std::vector<std::uint8_t> events;
  MappingBudgets read_budgets;
  std::vector<MappingBudgets> written_budgets;
  bool read_with_image = false;
  std::vector<Request> requests;
  std::vector<std::uint8_t> turn_limits;
  std::vector<std::optional<MappingResult>> decided;
};

// Starts in a state where an extraction can succeed: turns to spare, a schema the mapper accepts
// and a port that refuses nothing. Each test then changes only what it is about.
struct MappingFixture {
  MappingFixture() {
    work.turn_limit = 10;
    work.images = ImagePolicy{true, true, true};
    // Points into this same fixture, so a copy of the fixture would still read the limit from the
    // work of the original.
    port.work = &work;
  }
  ControllerResult<MappingResult> extract(std::optional<std::size_t> image = std::nullopt) {
    // Work and port go in by reference, so a test can inspect them afterwards or run a second
    // entry point on the same state.
    return map_extract_call(work, call, schema, image, port);
  }
  MappingWork work;
  ExtractCall call;
  MappingSchemaShape schema = kOneText;
  ScriptedMapping port;
};

TEST(MappingBudgets, ListSchemasReadMore) {
  // The larger budgets need the second value to be 1, the list flag set and the fourth value to be
  // at least 2. A fourth value of 1, a second value of 2 or a cleared flag each fall back to the
  // smaller set.
  EXPECT_EQ(mapping_budgets({1, 1, true, 3, false}), (MappingBudgets{131'072, 768, 409'600, 409'600}));
  EXPECT_EQ(mapping_budgets({1, 1, true, 2, false}), (MappingBudgets{131'072, 768, 409'600, 409'600}));
  EXPECT_EQ(mapping_budgets({1, 1, true, 1, false}), (MappingBudgets{49'152, 256, 180'224, 180'224}));
  EXPECT_EQ(mapping_budgets({1, 2, true, 3, false}), (MappingBudgets{49'152, 256, 180'224, 180'224}));
  EXPECT_EQ(mapping_budgets(kOneText), (MappingBudgets{49'152, 256, 180'224, 180'224}));

  MappingFixture list;
  list.schema = {1, 1, true, 3, false};
  list.port.answers.emplace_back(MappingResult{1});
  ASSERT_TRUE(list.extract());
  // The same budgets must reach both the read and the write; if they differed, the input could be
  // cut by a limit other than the one it was read under.
  EXPECT_EQ(list.port.read_budgets, (MappingBudgets{131'072, 768, 409'600, 409'600}));
  EXPECT_EQ(list.port.written_budgets.front(), list.port.read_budgets);
}

TEST(MappingViewportImage, GoesOnlyWithAnAllowedSmallInitialImageTheReadCited) {
  const struct {
    const char* name;
    ImagePolicy policy;
    bool historical;
    std::size_t bytes;
    bool read_cites_image;
    // The image is sent only when the conditions all hold, and each later row breaks one of them.
    // A size of 1'048'576 bytes still goes and 1'048'577 does not.
    bool sent;
  } cases[] = {
      {"at the limit", {true, true, true}, false, 1'048'576, true, true},
      {"one byte more", {true, true, true}, false, 1'048'577, true, false},
      {"historical mode", {true, true, true}, true, 10, true, false},
      {"policy refuses", {false, true, true}, false, 10, true, false},
      {"route without images", {true, false, true}, false, 10, true, false},
      {"no priced image input", {true, true, false}, false, 10, true, false},
      {"the read delivered no image item", {true, true, true}, false, 10, false, false},
  };
  for (const auto& c : cases) {
    MappingFixture f;
    f.work.images = c.policy;
    f.port.evidence.viewport_image_item = c.read_cites_image;
    if (c.historical) {
      // A historical call must name a source that the work holds, so both lists get the same
      // entry; otherwise the call would be refused before any request.
      f.work.known_sources = {RetainedSource{7, "kept"}};
      f.call.historical = true;
      f.call.named_sources = f.work.known_sources;
    }
    f.port.answers.emplace_back(MappingResult{1});
    // A withheld image does not fail the extraction: the request goes out without it.
    ASSERT_TRUE(f.extract(c.bytes)) << c.name;
    ASSERT_EQ(f.port.requests.size(), 1u) << c.name;
    EXPECT_EQ(f.port.requests[0].image, c.sent) << c.name;
    // The image event is journalled only for an image that is really sent, and the start event
    // comes before it.
    EXPECT_EQ(std::ranges::count(f.port.events, kViewportImageEvent), c.sent ? 1 : 0) << c.name;
    EXPECT_EQ(f.port.events.front(), kMappingStartEvent) << c.name;
  }
}

TEST(MappingOpening, TurnLimitAndObjective) {
  // The entry points return different types, so the lambdas reduce them to a result without a
  // value and one loop can check the faults of all three.
  const std::function<ControllerResult<void>(MappingFixture&)> entries[] = {
      [](MappingFixture& f) -> ControllerResult<void> {
        if (auto mapped = f.extract(); !mapped) return std::unexpected(mapped.error());
        return {};
      },
      [](MappingFixture& f) -> ControllerResult<void> {
        if (auto mapped = map_host_extraction(f.work, f.schema, f.port); !mapped)
          return std::unexpected(mapped.error());
        return {};
      },
      [](MappingFixture& f) { return map_read_decision(f.work, f.schema, f.port); },
  };
  for (const auto& entry : entries) {
    MappingFixture f;
    // With 5 of 5 turns used nothing is left. The refusal must come before the read and the write,
    // so neither may appear in the log.
    f.work.turns_used = f.work.turn_limit = 5;
    EXPECT_EQ(entry(f).error(), mapped_browser(BrowserFault::TurnLimit));
    EXPECT_FALSE(f.port.logged("read"));
    EXPECT_FALSE(f.port.logged("write"));
  }
  MappingFixture no_schema;
  no_schema.work.turns_used = no_schema.work.turn_limit = 5;
  // Without a schema there is nothing to map: even with the turns used up, the decision turn is
  // still reached and gets nullopt.
  ASSERT_TRUE(map_read_decision(no_schema.work, std::nullopt, no_schema.port));
  EXPECT_EQ(no_schema.port.decided, std::vector<std::optional<MappingResult>>{std::nullopt});

  for (const auto& entry : entries) {
    MappingFixture f;
    f.port.objective = false;
    // Puts a foreign site in place first, so the check below passes only if the mapper records its
    // own.
    record_fault_site(FaultSite("test/none", 1));
    EXPECT_EQ(entry(f).error(), mapped_browser(BrowserFault::Continuation));
    EXPECT_TRUE(read_fault_site().starts_with("nomvel-agent-controller/src/mapping.cpp:"));
  }
}

// Each case changes one precondition or one port answer and expects the exact fault. The last
// column separates refusals before the model call from the one that comes after it.
TEST(MappingTerminal, Refusals) {
  const auto authority = mapped_browser(BrowserFault::Authority);
  const struct {
    const char* name;
    std::function<void(MappingFixture&)> script;
    ControllerFaultKind fault;
    bool called;  // the mapper was called
  } cases[] = {
      {"a named source more than the work holds",
       [](auto& f) {
         // The work holds no sources here, so a single named one is already too many.
         f.call.named_sources = {RetainedSource{1, "x"}}, f.call.historical = true;
       },
       authority, false},
      {"an unknown source",
       [](auto& f) {
         f.work.known_sources = {RetainedSource{1, "x"}};
         // The id matches but the text does not: a source is known only if both agree.
         f.call.named_sources = {RetainedSource{1, "y"}};
         f.call.historical = true;
       },
       authority, false},
      {"schema version 2", [](auto& f) { f.schema.version = 2, f.call.schema_version = 2; }, authority, false},
      {"a call that is not Extract", [](auto& f) { f.call.tool = BrowserOperationKind::Read; },
       ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::UnsupportedTool, BrowserOperationKind::Read)),
       false},
      {"historical call without a source", [](auto& f) { f.call.historical = true; },
       ControllerFaultKind::browser(
           BrowserFaultKind::with(BrowserFault::UnsupportedTool, BrowserOperationKind::Extract)),
       false},
      {"journal refuses event 18", [](auto& f) { f.port.journal_accepts = false; },
       mapped_browser(BrowserFault::Journal), false},
      {"refused read", [](auto& f) { f.port.read_refusal = ReadFault::ExpansionMismatch; },
       ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, ReadFault::ExpansionMismatch)), false},
      {"no fragment with a required field", [](auto& f) { f.port.evidence.fragments = 0; },
       mapped_browser(BrowserFault::NoExtractionEvidence), false},
      {"input over its limits",
       [](auto& f) {
         // An encoding failure of the write keeps its cause, so the caller can tell a budget
         // refusal from other encoding faults.
         f.port.write_refusal = EncodingFailure{EncodingFault::Budget, {}};
       },
       ControllerFaultKind::browser(
           BrowserFaultKind::with(BrowserFault::InitialEncoding, EncodingFailure{EncodingFault::Budget, {}})),
       false},
      {"mapping call not prepared", [](auto& f) { f.port.prepared = false; },
       mapped_browser(BrowserFault::Continuation), false},
      {"request policy refusal",
       [](auto& f) {
         // The fault of the policy is carried into RequestPolicy. An encoding refusal has no such
         // detail, and a contract refusal carries the field instead.
         f.port.request_refusal = RequestRefusal{RequestRefusalKind::Policy, PolicyFault::Budget};
       },
       ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestPolicy, PolicyFault::Budget)), false},
      {"request encoding refusal",
       [](auto& f) { f.port.request_refusal = RequestRefusal{RequestRefusalKind::Encoding}; },
       mapped_browser(BrowserFault::RequestEncoding), false},
      {"request contract refusal",
       [](auto& f) {
         f.port.request_refusal =
             RequestRefusal{RequestRefusalKind::Contract, PolicyFault::Authority, RequestContractField::Usage};
       },
       ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestContract, RequestContractField::Usage)),
       false},
      {"request refused otherwise", [](auto& f) { f.port.request_refusal = RequestRefusal{}; }, authority, false},
      {"no pending mapping after the call", [](auto& f) { f.port.pending = false; }, authority, true},
  };
  for (const auto& c : cases) {
    MappingFixture f;
    // The script must run before extract, as it sets up both the call and the port's answers.
    c.script(f);
    const auto mapped = f.extract();
    ASSERT_FALSE(mapped) << c.name;
    EXPECT_EQ(mapped.error(), c.fault) << c.name << ": " << fault_text(mapped.error());
    // Checked in both directions: a refusal before the call must not cost a model turn, and a
    // missing pending mapping can be seen only after one.
    EXPECT_EQ(f.port.logged("call"), c.called) << c.name;
  }
  MappingFixture optional_fields;
  optional_fields.schema = kOptionalText;
  // Without fragments only the schema decides. This schema has no required field, so an empty read
  // is not a fault in itself.
  optional_fields.port.evidence.fragments = 0;
  optional_fields.port.answers.emplace_back(MappingResult{1});
  ASSERT_TRUE(optional_fields.extract());
  EXPECT_TRUE(optional_fields.port.logged("call")) << "no required field: the mapper is still asked";
}

TEST(MappingValidation, SchemaRefusalsRepairOtherRefusalsEnd) {
  // A schema refusal in initial mode is repaired once; the repaired answer stands.
  MappingFixture repaired;
  // The first answer is refused and the second belongs to the repair, so the result is 2 and two
  // requests are seen.
  repaired.port.answers = {std::unexpected(schema_refusal(ExtractionSchemaFault::FieldOrder)), MappingResult{2}};
  EXPECT_EQ(repaired.extract(), MappingResult{2});
  ASSERT_EQ(repaired.port.requests.size(), 2u);
  EXPECT_EQ(repaired.port.requests[1].kind, MapperRequestKind::Repair);
  // The feedback is the text the port made from the fault, passed on unchanged; FieldOrder has the
  // code 9.
  EXPECT_EQ(repaired.port.requests[1].feedback, "PREVIOUS_MAPPING_REFUSED code=9");
  EXPECT_EQ(repaired.port.events.back(), kMappingRepairEvent);

  MappingFixture twice;
  twice.port.answers = {std::unexpected(schema_refusal(ExtractionSchemaFault::FieldOrder)),
                        std::unexpected(schema_refusal(ExtractionSchemaFault::FieldOrder))};
  // The second refusal is returned as it is, and no third request follows.
  EXPECT_EQ(twice.extract().error(), mapped_extraction(schema_refusal(ExtractionSchemaFault::FieldOrder)));
  EXPECT_EQ(twice.port.requests.size(), 2u);

  // These refusals must end the extraction at the first request. The last row uses a fault that is
  // repairable in initial mode, so only the mode makes the difference.
  const struct {
    const char* name;
    ExtractionFailure refused;
    bool historical;
  } unrepaired[] = {
      {"secret value", schema_refusal(ExtractionSchemaFault::SecretValue), false},
      {"not a schema refusal", ExtractionFailure{ExtractionFault::Terminal, std::nullopt}, false},
      {"output limit", ExtractionFailure{ExtractionFault::OutputLimit, std::nullopt}, false},
      {"historical mode", schema_refusal(ExtractionSchemaFault::FieldOrder), true},
  };
  for (const auto& c : unrepaired) {
    MappingFixture f;
    if (c.historical) {
      f.work.known_sources = {RetainedSource{1, "x"}};
      f.call.named_sources = f.work.known_sources;
      f.call.historical = true;
    }
    // One scripted answer is enough: a repair, if it wrongly took place, would add a second
    // request and return 0 in place of the fault.
    f.port.answers = {std::unexpected(c.refused)};
    EXPECT_EQ(f.extract().error(), mapped_extraction(c.refused)) << c.name;
    EXPECT_EQ(f.port.requests.size(), 1u) << c.name;
  }
}

TEST(MappingValidation, AnEmptyTerminalMappingIsRetriedOnce) {
  MappingFixture retried;
  // A mapping of 0 is valid but empty, so it is asked for again with its own feedback instead of a
  // refusal code.
  retried.port.answers = {MappingResult{0}, MappingResult{3}};
  EXPECT_EQ(retried.extract(), MappingResult{3});
  ASSERT_EQ(retried.port.requests.size(), 2u);
  EXPECT_EQ(retried.port.requests[1].feedback, kEmptyMappingFeedback);

  MappingFixture still_empty;
  still_empty.port.answers = {MappingResult{0}, MappingResult{0}};
  // An empty answer to the retry stands as a result, not as a fault.
  EXPECT_EQ(still_empty.extract(), MappingResult{0});

  MappingFixture cannot_retry;
  cannot_retry.port.answers = {MappingResult{0}};
  // The retry needs a usable record of the last call. Without one no second request can be made,
  // and the outcome depends on whether the work is live.
  cannot_retry.port.call_usable = false;
  EXPECT_EQ(cannot_retry.extract(), MappingResult{0}) << "a live work keeps the first, empty mapping";

  MappingFixture ended;
  // The same answers as above, but the work is no longer live, so the empty mapping becomes a
  // NoExtractionEvidence fault.
  ended.work.live = false;
  ended.port.answers = {MappingResult{0}};
  ended.port.call_usable = false;
  EXPECT_EQ(ended.extract().error(), mapped_browser(BrowserFault::NoExtractionEvidence));

  MappingFixture no_evidence;
  no_evidence.schema = kOptionalText;
  // With no fragments read, an empty mapping is the expected answer and a retry could find nothing
  // more.
  no_evidence.port.evidence.fragments = 0;
  no_evidence.port.answers = {MappingResult{0}};
  EXPECT_EQ(no_evidence.extract(), MappingResult{0});
  EXPECT_EQ(no_evidence.port.requests.size(), 1u) << "an empty read is never repaired";
}

TEST(MappingHostAndReadDecision, EntryChecksAndNoEmptyRetry) {
  MappingFixture opened;
  // The conversation is open in both fixtures, so only the first argument differs: false refuses
  // to open it again, while true goes on with it.
  opened.port.opened = true;
  EXPECT_EQ(host_extraction_step(false, opened.work, opened.schema, opened.port).error(),
            mapped_browser(BrowserFault::Continuation));
  MappingFixture continued;
  continued.port.opened = true;
  continued.port.answers = {MappingResult{1}};
  EXPECT_TRUE(host_extraction_step(true, continued.work, continued.schema, continued.port));

  MappingFixture no_top_frame;
  // The host entry acknowledges the top frame, and a failure there is an Authority fault.
  no_top_frame.port.top_frame = false;
  EXPECT_EQ(map_host_extraction(no_top_frame.work, no_top_frame.schema, no_top_frame.port).error(),
            mapped_browser(BrowserFault::Authority));
  MappingFixture no_fragment;
  // Stricter than an extract call: with the same optional schema and an empty read,
  // map_extract_call still asks the mapper, but the host entry refuses.
  no_fragment.schema = kOptionalText;
  no_fragment.port.evidence.fragments = 0;
  EXPECT_EQ(map_host_extraction(no_fragment.work, no_fragment.schema, no_fragment.port).error(),
            mapped_browser(BrowserFault::NoExtractionEvidence));
  MappingFixture empty;
  empty.port.answers = {MappingResult{0}};
  EXPECT_EQ(map_host_extraction(empty.work, empty.schema, empty.port), MappingResult{0});
  // The host entry takes an empty mapping as it is, so there is one request where an extract call
  // would have made two.
  EXPECT_EQ(empty.port.requests.size(), 1u);
  // A completed host extraction marks the conversation as opened, the state that
  // host_extraction_step checks.
  EXPECT_TRUE(empty.port.opened);

  MappingFixture unusable;
  // Here an unusable call record is a fault at once, while in an extract call it only prevents the
  // repair.
  unusable.port.call_usable = false;
  EXPECT_EQ(map_read_decision(unusable.work, unusable.schema, unusable.port).error(),
            mapped_browser(BrowserFault::Authority));
  MappingFixture refused_turn;
  refused_turn.port.answers = {MappingResult{1}};
  // The port fails the decision turn with a Context fault, but the caller sees a browser fault of
  // kind Extraction.
  refused_turn.port.faults.emplace("decision", ControllerFaultKind::of(FaultKind::Context));
  EXPECT_EQ(map_read_decision(refused_turn.work, refused_turn.schema, refused_turn.port).error().browser_detail()->kind,
            BrowserFault::Extraction);
  MappingFixture repaired_decision;
  repaired_decision.port.answers = {std::unexpected(schema_refusal(ExtractionSchemaFault::TypeMismatch)),
                                    MappingResult{4}};
  ASSERT_TRUE(map_read_decision(repaired_decision.work, repaired_decision.schema, repaired_decision.port));
  // Only the repaired mapping reaches the decision turn, and it does so once; the refused answer
  // is never passed on.
  EXPECT_EQ(repaired_decision.port.decided, std::vector<std::optional<MappingResult>>{MappingResult{4}});
}

TEST(MappingRepair, EligibilityDefaultsAndTheTurnLimit) {
  // Runs through the codes 0 to 26. The last is not treated as a schema fault: its default is
  // NoExtractionEvidence, and it is repairable.
  for (std::uint8_t code = 0; code <= 26; ++code) {
    const auto fault = static_cast<ExtractionSchemaFault>(code);
    // Four schema faults are final. Code 26 is kept out of the comparison so that it counts as
    // repairable.
    const bool final =
        code != 26 &&
        (fault == ExtractionSchemaFault::ReadNotDelivered || fault == ExtractionSchemaFault::SecretValue ||
         fault == ExtractionSchemaFault::Sensitivity || fault == ExtractionSchemaFault::Invariant);
    // Either flag on its own blocks the repair, whatever the code, as the next two checks show.
    EXPECT_EQ(repair_eligible(false, code, false), !final) << int{code};
    EXPECT_FALSE(repair_eligible(true, code, false)) << int{code};
    EXPECT_FALSE(repair_eligible(false, code, true)) << int{code};
  }
  // The default is the fault returned when a repair cannot be carried out, so the caller sees the
  // first problem and not the reason the repair failed.
  EXPECT_EQ(repair_default_fault(26), mapped_browser(BrowserFault::NoExtractionEvidence));
  EXPECT_EQ(repair_default_fault(9), mapped_extraction(schema_refusal(ExtractionSchemaFault::FieldOrder)));

  // One repair per page state, whichever entry point asks.
  MappingFixture shared;
  // Three answers in order: refused, repaired, refused again. The first two are used by extract,
  // and the third meets the host entry with the repair already spent.
  shared.port.answers = {std::unexpected(schema_refusal(ExtractionSchemaFault::FieldOrder)), MappingResult{1},
                         std::unexpected(schema_refusal(ExtractionSchemaFault::TypeMismatch))};
  ASSERT_TRUE(shared.extract());
  EXPECT_EQ(map_host_extraction(shared.work, shared.schema, shared.port).error(),
            mapped_extraction(schema_refusal(ExtractionSchemaFault::TypeMismatch)));
  // Two requests from extract and one from the host entry make 3; a second repair would make 4.
  EXPECT_EQ(shared.port.requests.size(), 3u);

  const struct {
    const char* name;
    std::function<void(MappingFixture&)> script;
  } unprepared[] = {
      {"no usable call record", [](auto& f) { f.port.call_usable = false; }},
      {"input not written", [](auto& f) { f.port.write_refusal = EncodingFailure{}; }},
      {"admission refused",
       [](auto& f) { f.port.faults.emplace("admit", ControllerFaultKind::of(FaultKind::Context)); }},
      {"repair request refused", [](auto& f) { f.port.repair_request_refusal = RequestRefusal{}; }},
  };
  // Each script stops the repair at a different step, yet the returned fault is the same: the
  // FieldOrder refusal from the binding, not the port's own failure.
  for (const auto& c : unprepared) {
    MappingFixture f;
    RepairBinding binding{static_cast<std::uint8_t>(ExtractionSchemaFault::FieldOrder), f.schema, false, false};
    c.script(f);
    EXPECT_EQ(repair_mapping_once(f.work, binding, f.port).error(),
              mapped_extraction(schema_refusal(ExtractionSchemaFault::FieldOrder)))
        << c.name;
    // The repair counts as used even when it never reached the mapper, so a later entry point
    // cannot try again.
    EXPECT_TRUE(f.work.repaired) << c.name;
  }

  MappingFixture at_limit;
  // A repair may run although the turns are used up: it raises the limit by one, from 5 to 6, and
  // the model call already sees the new value.
  at_limit.work.turns_used = at_limit.work.turn_limit = 5;
  at_limit.port.answers = {MappingResult{1}};
  // The last value of the binding says whether the first request carried an image.
  ASSERT_TRUE(repair_mapping_once(at_limit.work, RepairBinding{26, at_limit.schema, false, true}, at_limit.port));
  EXPECT_EQ(at_limit.port.turn_limits, std::vector<std::uint8_t>{6});
  EXPECT_TRUE(at_limit.port.requests[0].image) << "the first request's image goes again";
  // Event 28 follows the request check, and the call follows the event.
  const auto& log = at_limit.port.log;
  const auto request = std::ranges::find(log, "request");
  const auto journalled = std::ranges::find(log, "journal");
  const auto called = std::ranges::find(log, "call");
  EXPECT_TRUE(request < journalled && journalled < called);
  EXPECT_EQ(at_limit.port.events, std::vector<std::uint8_t>{kMappingRepairEvent});

  MappingFixture saturated;
  // At 255 the limit cannot grow within eight bits. It stays where it is instead of wrapping to 0,
  // and the repair still succeeds.
  saturated.work.turns_used = saturated.work.turn_limit = 255;
  saturated.port.answers = {MappingResult{1}};
  ASSERT_TRUE(repair_mapping_once(saturated.work, RepairBinding{26, saturated.schema, false, false}, saturated.port));
  EXPECT_EQ(saturated.work.turn_limit, 255);
}

}  // namespace
}  // namespace nomvel::agent_controller
