#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_protocol/fresh_look_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"
#include "nomvel/agentic/agent_protocol/step_feedback.hpp"

namespace inspection_progress_test {

using namespace fresh_look_fixtures;

// A look's answer: the anchor (the document, runtime key 100) and plain text nodes after it.
SemanticObservation text_capture(ScopeKind scope, std::uint64_t generation, const std::vector<std::string>& texts,
                                 Sensitivity sensitivity = Sensitivity::Public) {
  std::vector<NodeRow> rows{{.role = SemanticRole::Document}};
  for (const std::string& text : texts) {
    rows.push_back({.role = SemanticRole::Paragraph, .text = text, .sensitivity = sensitivity});
  }
  SemanticObservation page = look_page(scope, generation, rows);
  if (scope == ScopeKind::TextSearch) page.header.query = "hours";
  if (scope != ScopeKind::Initial) {
    page.header.anchor = AnchorRef{.target = page.snapshot.frames.front().targets.front()};
  }
  return page;
}

TEST(InspectionProgress, ANinthLookIsRecordedOnlyAsTheViewportRestore) {
  struct RecordCase {
    std::string name;
    std::size_t looks;
    ScopeKind planned_on;
    ScopeKind fresh;
    std::optional<TurnFault> refused;
  };
  const std::vector<RecordCase> cases{
      {"first look", 0, ScopeKind::Initial, ScopeKind::Initial, std::nullopt},
      {"fourth look, a region", 3, ScopeKind::Initial, ScopeKind::Region, std::nullopt},
      {"restore after a scoped eighth", 8, ScopeKind::Region, ScopeKind::Initial, std::nullopt},
      {"initial after an initial eighth", 8, ScopeKind::Initial, ScopeKind::Initial, TurnFault{5, 0}},
      {"a region after eight", 8, ScopeKind::Region, ScopeKind::Region, TurnFault{5, 0}},
      {"a table is never recorded", 2, ScopeKind::Initial, ScopeKind::Table, TurnFault{5, 0}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SemanticObservation planned = look_page(c.planned_on, 8);
    const SemanticObservation fresh = look_page(c.fresh, 9);
    std::optional<InspectionProgress> progress;
    if (c.looks > 0) {
      progress = progress_of(planned, c.looks);
      progress->last_step = "waited: the page was given a moment.";
    }
    auto recorded = record_capture(std::move(progress), planned, fresh, c.looks == 3);
    if (c.refused) {
      ASSERT_FALSE(recorded);
      EXPECT_EQ(recorded.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->captures.size(), c.looks + 1);
    const InspectionCapture& newest = recorded->captures.back();
    EXPECT_EQ(newest.generation, 9u);
    EXPECT_EQ(newest.nodes, fresh.node_count);
    EXPECT_EQ(newest.preceding_scoped_failed, c.looks == 3);
    EXPECT_FALSE(recorded->last_step);
    EXPECT_TRUE(progress_matches_snapshot(*recorded, fresh));
  }
  const SemanticObservation planned = look_page();
  SemanticObservation elsewhere = look_page(ScopeKind::Initial, 9);
  elsewhere.header.context.counters[0] += 1;
  EXPECT_EQ(record_capture(std::nullopt, planned, elsewhere, false).error(), (TurnFault{6, 21}));
  InspectionProgress older = progress_of(planned, 2);
  older.captures.back().generation = 7;
  EXPECT_FALSE(progress_matches_snapshot(older, planned));
  EXPECT_EQ(record_capture(std::move(older), planned, look_page(ScopeKind::Initial, 9), false).error(),
            (TurnFault{6, 21}));
}

TEST(InspectionProgress, TextLooksRetainBoundedPublicPassages) {
  const SemanticObservation planned = look_page();
  // 5 public text nodes give 4 passages.
  auto progress = record_capture(std::nullopt, planned,
                                 text_capture(ScopeKind::TextSearch, 9, {"a hours", "b", "c hours", "d", "e"}), false);
  ASSERT_TRUE(progress);
  ASSERT_EQ(progress->passages.size(), 4u);
  EXPECT_EQ(progress->passages.front().text, "a hours");
  EXPECT_EQ(progress->captures.back().matched_sources, 2);
  EXPECT_EQ(nlohmann::json::parse(progress->retained_passages_text)["passages"][0],
            (nlohmann::json{{"preview_truncated", false}, {"scope", "text_search"}, {"snapshot", 9}, {"text", "a hours"}}));
  // Three more looks: the oldest four are gone, twelve stay.
  for (std::uint64_t generation = 10; generation < 13; ++generation) {
    const SemanticObservation before = text_capture(ScopeKind::SurroundingText, generation - 1, {"x", "y", "z", "w", "v"});
    InspectionProgress carried = std::move(*progress);
    carried.captures.back().generation = generation - 1;
    carried.node_total = before.node_count;
    progress = record_capture(std::move(carried), before,
                              text_capture(ScopeKind::SurroundingText, generation, {"p", "q", "r", "s", "t"}), false);
    ASSERT_TRUE(progress);
  }
  EXPECT_EQ(progress->passages.size(), kMaxRetainedPassages);
  EXPECT_EQ(progress->passages.front().snapshot, 10u);

  // A long passage is cut at a character boundary; sensitive text is never kept.
  InspectionProgress cut;
  retain_passages(cut, text_capture(ScopeKind::SurroundingText, 9, {std::string(600, 'a'),
                                                                   std::string(511, 'b') + "\xC3\xA9" + "tail"}));
  ASSERT_EQ(cut.passages.size(), 2u);
  EXPECT_EQ(cut.passages[0].text, std::string(512, 'a'));
  EXPECT_TRUE(cut.passages[0].preview_truncated);
  EXPECT_EQ(cut.passages[1].text, std::string(511, 'b'));
  InspectionProgress kept_out;
  retain_passages(kept_out, text_capture(ScopeKind::TextSearch, 9, {"card 4111"}, Sensitivity::Sensitive));
  retain_passages(kept_out, text_capture(ScopeKind::TextSearch, 9, {"pin 1234"}, Sensitivity::Secret));
  EXPECT_TRUE(kept_out.passages.empty());
  EXPECT_TRUE(kept_out.retained_passages_text.empty());
  retain_passages(kept_out, text_capture(ScopeKind::Initial, 9, {"whole page text"}));
  EXPECT_TRUE(kept_out.passages.empty());

  // Twelve passages of 500 bytes do not fit 4,096 bytes: the oldest go until they do.
  InspectionProgress full;
  for (int look = 0; look < 3; ++look) {
    retain_passages(full, text_capture(ScopeKind::TextSearch, 9, std::vector<std::string>(4, std::string(500, 'k'))));
  }
  EXPECT_LE(full.retained_passages_text.size(), kMaxPassagesTextBytes);
  EXPECT_EQ(full.passages.size(), 7u);
}

class ScriptedPreparation final : public CapturePreparation {
 public:
  std::optional<std::uint8_t> refusal{};
  mutable std::vector<FollowUpScope> asked{};
  std::expected<void, std::uint8_t> prepare_targeted_capture(const SemanticObservation&, const SnapshotNode&,
                                                             const FollowUpScope& scope) const override {
    asked.push_back(scope);
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
};

TEST(InspectionProgress, ASnapshotRequestIsAdmittedAgainstTheLooksAlreadyTaken) {
  // Refs: 1 document, 2 and 3 text fields, 4 the Search button.
  struct AdmitCase {
    std::string name;
    std::size_t looks = 0;
    ScopeKind page_scope = ScopeKind::Initial;
    CaptureRequest request{};
    std::function<void(DecidedTurn&, ModelRoute&, InspectionProgress*)> change{};
    std::optional<std::uint8_t> preparation_refusal{};
    std::variant<std::uint8_t, LookRefusalReason, ScopeKind> expected{};
  };
  const auto region = [](std::uint16_t anchor) {
    return CaptureRequest{.scope = {.kind = ScopeKind::Region}, .anchor = anchor};
  };
  const auto search = [](std::uint16_t anchor, std::string query) {
    return CaptureRequest{.scope = {.kind = ScopeKind::TextSearch, .query = std::move(query)}, .anchor = anchor};
  };
  const CaptureRequest initial{};
  const std::vector<AdmitCase> cases{
      {.name = "route changed", .request = initial,
       .change = [](DecidedTurn&, ModelRoute& r, InspectionProgress*) { r.read_offered = true; }, .expected = std::uint8_t{5}},
      {.name = "route without snapshot", .request = initial,
       .change = [](DecidedTurn& t, ModelRoute& r, InspectionProgress*) {
         r.snapshot_withheld = true;
         t.route = r;
       }, .expected = std::uint8_t{5}},
      {.name = "not a snapshot turn", .request = initial,
       .change = [](DecidedTurn& t, ModelRoute&, InspectionProgress*) { t.tool = 6; }, .expected = std::uint8_t{4}},
      {.name = "stale acknowledgement", .request = initial,
       .change = [](DecidedTurn& t, ModelRoute&, InspectionProgress*) { t.shown.digest[0] ^= 1; }, .expected = std::uint8_t{7}},
      {.name = "foreign progress", .looks = 2, .request = initial,
       .change = [](DecidedTurn&, ModelRoute&, InspectionProgress* p) { p->node_total += 1; }, .expected = std::uint8_t{7}},
      {.name = "ninth look", .looks = 8, .page_scope = ScopeKind::Region, .request = region(1),
       .expected = LookRefusalReason::InspectionBudgetExhausted},
      // The restore is admitted although the first look of the page state was a whole one.
      {.name = "ninth look, the restore", .looks = 8, .page_scope = ScopeKind::Region, .request = initial,
       .expected = ScopeKind::Initial},
      {.name = "ninth look after an initial", .looks = 8, .request = initial,
       .expected = LookRefusalReason::InspectionBudgetExhausted},
      {.name = "tenth look", .looks = 9, .page_scope = ScopeKind::Region, .request = initial,
       .expected = LookRefusalReason::InspectionBudgetExhausted},
      {.name = "second initial", .looks = 1, .request = initial, .expected = LookRefusalReason::PageUnchanged},
      {.name = "second subtree of a node", .looks = 2,
       .request = CaptureRequest{.scope = {.kind = ScopeKind::Subtree}, .anchor = 4},
       .expected = LookRefusalReason::RepeatedSnapshotScope},
      {.name = "text search there with a query", .looks = 2, .request = search(1, "hours"),
       .expected = ScopeKind::TextSearch},
      {.name = "region on a button", .request = region(4), .expected = ScopeKind::Subtree},
      {.name = "region on the document", .request = region(1), .expected = ScopeKind::Region},
      {.name = "table kind on a field", .request = CaptureRequest{.scope = {.kind = ScopeKind::Table}, .anchor = 2},
       .expected = ScopeKind::Subtree},
      {.name = "frame kind", .request = CaptureRequest{.scope = {.kind = ScopeKind::Frame}, .anchor = 1},
       .expected = LookRefusalReason::InvalidSnapshotScope},
      {.name = "anchor not on the page", .request = region(40), .expected = std::uint8_t{0}},
      {.name = "preparation 12", .request = region(1), .preparation_refusal = 12,
       .expected = LookRefusalReason::InvalidSnapshotScope},
      {.name = "preparation 13", .request = region(1), .preparation_refusal = 13,
       .expected = LookRefusalReason::InvalidSnapshotScope},
      {.name = "preparation 14", .request = region(1), .preparation_refusal = 14,
       .expected = LookRefusalReason::RepeatedSnapshotScope},
      {.name = "preparation 18", .request = region(1), .preparation_refusal = 18,
       .expected = LookRefusalReason::InspectionBudgetExhausted},
      {.name = "preparation 3", .request = region(1), .preparation_refusal = 3, .expected = std::uint8_t{0}},
  };
  for (const AdmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SemanticObservation page = look_page(c.page_scope);
    ModelRoute route = full_route();
    DecidedTurn turn = turn_on(page, BrowserTool::Snapshot, route);
    if (c.looks > 0) {
      turn.inspection = progress_of(page, c.looks);
      turn.inspection->captures.back().anchor = 103;  // the Search button, as a subtree
    }
    if (c.change) c.change(turn, route, turn.inspection ? &*turn.inspection : nullptr);
    ScriptedPreparation preparation;
    preparation.refusal = c.preparation_refusal;
    const auto admitted = admit_snapshot_request(turn, c.request, page, route, preparation);
    if (const auto* code = std::get_if<std::uint8_t>(&c.expected)) {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error(), *code);
    } else if (const auto* reason = std::get_if<LookRefusalReason>(&c.expected)) {
      ASSERT_TRUE(admitted);
      ASSERT_TRUE(std::holds_alternative<LookRefusalReason>(*admitted));
      EXPECT_EQ(std::get<LookRefusalReason>(*admitted), *reason);
    } else {
      ASSERT_TRUE(admitted);
      ASSERT_TRUE(std::holds_alternative<CaptureRequest>(*admitted));
      EXPECT_EQ(std::get<CaptureRequest>(*admitted).scope.kind, std::get<ScopeKind>(c.expected));
    }
  }
  // On a frame boundary (ref 5) the table kind stays what it is and is refused, while a region is kept.
  std::vector<NodeRow> rows = kLookRows;
  rows.push_back({.role = SemanticRole::FrameBoundary, .parent = 0});
  const SemanticObservation framed = look_page(ScopeKind::Initial, 8, rows);
  const DecidedTurn turn = turn_on(framed, BrowserTool::Snapshot, full_route());
  ScriptedPreparation preparation;
  const auto table = admit_snapshot_request(turn, CaptureRequest{.scope = {.kind = ScopeKind::Table}, .anchor = 5},
                                            framed, full_route(), preparation);
  ASSERT_TRUE(table);
  EXPECT_EQ(std::get<LookRefusalReason>(*table), LookRefusalReason::InvalidSnapshotScope);
  const auto kept = admit_snapshot_request(turn, CaptureRequest{.scope = {.kind = ScopeKind::Region}, .anchor = 5},
                                             framed, full_route(), preparation);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<CaptureRequest>(*kept).scope.kind, ScopeKind::Region);
}

FreshLook text_search_look(const SemanticObservation& planned_on, const ModelRoute& route) {
  DecidedTurn turn = turn_on(planned_on, BrowserTool::Snapshot, route);
  FreshLook look = make_fresh_look(std::move(turn), std::nullopt);
  look.scope_request = FollowUpScope{.kind = ScopeKind::TextSearch, .query = "hours"};
  look.scope_anchor = 1;
  return look;
}

TEST(InspectionProgress, AFreshCaptureMustBeTheLookThatWasAskedFor) {
  const SemanticObservation planned = look_page();
  const TurnPageRecord tab{.document = planned.header.context, .generation = 8, .tab_counter = 2, .step_counter = 6};
  const auto texts = [](std::size_t count, std::size_t bytes) {
    std::vector<std::string> out(count, std::string(bytes / count, 't'));
    out.back() += std::string(bytes % count, 't');
    return out;
  };
  struct FreshCase {
    std::string name;
    SemanticObservation fresh;
    std::function<void(FreshLook&, TurnPageRecord&, ModelRoute&)> change{};
    std::uint8_t expected;
  };
  const std::vector<FreshCase> cases{
      {"17 nodes, 8,192 bytes", text_capture(ScopeKind::TextSearch, 9, texts(16, 8'192)), {}, 10},
      {"18 nodes", text_capture(ScopeKind::TextSearch, 9, texts(17, 100)), {}, 0},
      {"8,193 bytes", text_capture(ScopeKind::TextSearch, 9, texts(16, 8'193)), {}, 0},
      {"changed route", text_capture(ScopeKind::TextSearch, 9, texts(2, 10)),
       [](FreshLook&, TurnPageRecord&, ModelRoute& r) { r.wait_offered = false; }, 5},
      {"step counter not passed", text_capture(ScopeKind::TextSearch, 9, texts(2, 10)),
       [](FreshLook&, TurnPageRecord& t, ModelRoute&) { t.step_counter = 5; }, 6},
      {"another tab counter", text_capture(ScopeKind::TextSearch, 9, texts(2, 10)),
       [](FreshLook&, TurnPageRecord& t, ModelRoute&) { t.tab_counter = 3; }, 6},
      {"generation skipped", text_capture(ScopeKind::TextSearch, 10, texts(2, 10)), {}, 7},
      {"a whole look answered", look_page(ScopeKind::Initial, 9), {}, 7},
      {"fallback wants plus two", look_page(ScopeKind::Initial, 9),
       [](FreshLook& l, TurnPageRecord&, ModelRoute&) { l.scoped_fallback = true; }, 7},
      {"fallback at plus two", look_page(ScopeKind::Initial, 10),
       [](FreshLook& l, TurnPageRecord&, ModelRoute&) { l.scoped_fallback = true; }, 10},
  };
  for (const FreshCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRoute route = full_route();
    FreshLook look = text_search_look(planned, route);
    TurnPageRecord at = tab;
    if (c.change) c.change(look, at, route);
    EXPECT_EQ(check_fresh_capture(look, planned, c.fresh, at, route), c.expected);
  }
  EXPECT_TRUE(generation_follows(planned, look_page(ScopeKind::Initial, 30), false));
  EXPECT_FALSE(generation_follows(planned, look_page(ScopeKind::Initial, 8), false));
  EXPECT_TRUE(generation_follows(planned, look_page(ScopeKind::Region, 9), false));
  EXPECT_FALSE(generation_follows(planned, look_page(ScopeKind::Region, 10), false));
}

}  // namespace inspection_progress_test
