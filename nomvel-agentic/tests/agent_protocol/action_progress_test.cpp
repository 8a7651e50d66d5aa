/*
 * Checks how a verified action outcome is folded into the turn that decided it. A turn and an
 * outcome go into assess_action_progress, which returns either the turn with an updated ledger or
 * a code: 7 when the outcome does not fit the turn or its ledger, 9 when a byte count is out of
 * bounds. The ledger holds a note with recent entries, numbered result lines and their combined
 * size, and the turn's text total must follow that size. To chain actions, a test moves the
 * returned turn on and sets its shown observation to the last fresh one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "nomvel/agentic/agent_protocol/action_progress.hpp"
#include "observation/observation_builder.hpp"

namespace action_progress_test {

using namespace nomvel::agentic::agent_protocol;
using namespace observation_testing;

// A decided turn or an outcome copied would let a refused turn live on in its copy.
static_assert(!std::is_copy_constructible_v<DecidedTurn> && std::is_move_constructible_v<DecidedTurn>);
static_assert(!std::is_copy_constructible_v<VerifiedActionOutcome> &&
              std::is_move_constructible_v<VerifiedActionOutcome>);

const std::vector<NodeRow> kPageRows{{.role = SemanticRole::Document, .name = "Form"},
                                     {.role = SemanticRole::Checkbox, .parent = 0, .name = "Agree",
                                      .operations = kOpClick}};

// The observation of generation `generation` of the one document every case acts on.
std::shared_ptr<const SemanticObservation> page_at(std::uint64_t generation) {
  // The first request argument moves with the generation (108 for generation 8), yet the pages
  // still count as one document: an outcome issued at 8 and seen at 9 is accepted.
  return std::make_shared<const SemanticObservation>(
      single_frame_observation(kPageRows, initial_request(100 + generation, generation)));
}

// The text total is left at its default, so a test that needs text outside the ledger sets it on
// the returned turn.
DecidedTurn act_turn(const ObservationAck& shown, std::string arguments = R"({"actions":[]})") {
  return DecidedTurn{.tool = static_cast<std::uint8_t>(BrowserTool::Act),
                     .shown = shown,
                     .arguments = std::move(arguments)};
}

// The outcome of the action issued at generation `issued`, seen at `fresh`.
VerifiedActionOutcome verified(std::uint64_t issued, std::uint64_t fresh, std::uint64_t sequence,
                               std::uint8_t ordinal = 0) {
  // The page is kept in a local because it is needed twice. Braced initialisers run in order, so
  // .fresh takes its digest before .fresh_observation moves the pointer away.
  auto fresh_page = page_at(fresh);
  return VerifiedActionOutcome{
      .issued = observation_ack_digest(*page_at(issued)),
      .fresh = observation_ack_digest(*fresh_page),
      .fresh_observation = std::move(fresh_page),
      .step_sequence = sequence,
      .operation = ActOperation::Click,
      .proof = ActionProof::TargetState,
      .postcondition = {.kind = PostconditionKind::TargetState, .state = TargetStateName::Checked, .present = true},
      .batch_ordinal = ordinal};
}

// A turn whose ledger holds the one action issued at generation 8 and seen at 9 (step 1), shown generation 9.
DecidedTurn turn_with_one_action() {
  auto first = assess_action_progress(act_turn(observation_ack_digest(*page_at(8))), verified(8, 9, 1));
  EXPECT_TRUE(first);
  DecidedTurn next = std::move(*first);
  // The next outcome must be issued from the observation the turn shows, so the turn has to move
  // on to generation 9 before a second action can be assessed.
  next.shown = observation_ack_digest(*page_at(9));
  return next;
}

// Turns and outcomes are move-only, and an initialiser list copies its elements, so a case stores
// functions that make them instead of the objects themselves.
struct RefusalCase {
  std::string name;
  std::function<DecidedTurn()> turn;
  std::function<VerifiedActionOutcome()> outcome;
  std::uint8_t code;
};

TEST(ActionProgress, EveryRefusalNamesItsCode) {
  const auto shown8 = [] { return act_turn(observation_ack_digest(*page_at(8))); };
  // Starts from an outcome that would be accepted and changes only its issued acknowledgement, so
  // each case differs from the shown one in a single field.
  const auto altered_issued = [](std::function<void(ObservationAck&)> alter) {
    return [alter] {
      VerifiedActionOutcome outcome = verified(8, 9, 1);
      alter(outcome.issued);
      return outcome;
    };
  };
  // Each case spoils one thing in a turn and outcome that otherwise fit together, so that the code
  // can be traced to that one rule. The outcome's generations must rise: 8 to 9 passes, while 8 to
  // 8 and 8 to 7 are refused.
  const std::vector<RefusalCase> cases{
      {"a tool other than act",
       [&] {
         DecidedTurn turn = shown8();
         turn.tool = static_cast<std::uint8_t>(BrowserTool::FillForm);
         return turn;
       },
       [] { return verified(8, 9, 1); }, 7},
      {"an issued digest other than the one shown", shown8,
       altered_issued([](ObservationAck& ack) { ack.digest[0] ^= 1; }), 7},
      {"an issued invocation other than the one shown", shown8,
       altered_issued([](ObservationAck& ack) { ++ack.invocation; }), 7},
      {"an issued generation other than the one shown", shown8,
       altered_issued([](ObservationAck& ack) { ++ack.generation; }), 7},
      {"an issued context other than the one shown", shown8,
       altered_issued([](ObservationAck& ack) { ack.key.counters[4] ^= 1; }), 7},
      {"a fresh generation equal to the issued one", shown8, [] { return verified(8, 8, 1); }, 7},
      {"a fresh generation below the issued one", shown8, [] { return verified(8, 7, 1); }, 7},
      {"a fresh identity of another document", shown8,
       [] {
         // Generation 9 is still newer than 8 here; only the changed key tells that the fresh page
         // belongs to another document.
         VerifiedActionOutcome outcome = verified(8, 9, 1);
         outcome.fresh.key.ids[1][0] ^= 1;
         return outcome;
       },
       7},
      {"no fresh observation", shown8,
       [] {
         VerifiedActionOutcome outcome = verified(8, 9, 1);
         outcome.fresh_observation.reset();
         return outcome;
       },
       7},
      {"the same step and ordinal seen at another generation", turn_with_one_action,
       [] {
         // Issued at the shown generation 9 and seen at a newer one, this outcome would fit, but
         // step 1 with ordinal 0 is already in the ledger as seen at 9.
         VerifiedActionOutcome outcome = verified(9, 10, 1);
         return outcome;
       },
       7},
      {"an issued generation below the ledger's last fresh one",
       [] {
         DecidedTurn turn = turn_with_one_action();
         // Shown goes back to 8 so that it agrees with the issued generation; what remains is the
         // ledger, whose last fresh generation 9 is above 8.
         turn.shown = observation_ack_digest(*page_at(8));
         return turn;
       },
       [] { return verified(8, 10, 2); }, 7},
      {"a ledger of another document",
       [] {
         DecidedTurn turn = turn_with_one_action();
         // The shown and issued observations still agree, so only the ledger's own document key
         // differs from them.
         turn.action_progress->document.ids[2][3] ^= 1;
         return turn;
       },
       [] { return verified(9, 10, 2); }, 7},
      {"a marker over 6,144 bytes", shown8,
       [] {
         VerifiedActionOutcome outcome = verified(8, 9, 1);
         // The role alone stays under the limit. The note's fixed guidance text and the rest of
         // the entry, written around these 6,000 bytes, carry the marker past 6,144.
         outcome.target_role = std::string(6000, 'r');
         return outcome;
       },
       9},
      {"a new total above 262,144 bytes",
       [&] {
         DecidedTurn turn = shown8();
         // Leaves room for 100 bytes, less than the guidance text of a first note needs.
         turn.total_text_bytes = kMaxTurnTextBytes - 100;
         return turn;
       },
       [] { return verified(8, 9, 1); }, 9},
      {"a total below the ledger it held",
       [] {
         DecidedTurn turn = turn_with_one_action();
         // The old ledger's bytes leave the total before the new ones are added. A total one byte
         // smaller than that ledger cannot contain it, so it is refused rather than taken below
         // zero.
         turn.total_text_bytes = turn.action_progress->size - 1;
         return turn;
       },
       [] { return verified(9, 10, 2); }, 9},
  };
  for (const RefusalCase& c : cases) {
    const auto result = assess_action_progress(c.turn(), c.outcome());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.code) << c.name;
  }
}

TEST(ActionProgress, TheFirstActionStartsTheLedgerWithItsNoteEntryAndLine) {
  DecidedTurn turn = act_turn(observation_ack_digest(*page_at(8)), R"({"actions":[{"kind":"click"}]})");
  // Stands for text outside the ledger. There is no earlier ledger to take out, so the new total
  // is simply 1000 plus the ledger's size.
  turn.total_text_bytes = 1000;
  const auto result = assess_action_progress(std::move(turn), verified(8, 9, 1));
  ASSERT_TRUE(result);
  const ActionProgressLedger& ledger = *result->action_progress;
  // The comparison is on exact text: keys stand in alphabetical order without spaces, and scroll
  // and target_role are left out when the outcome has none.
  const std::string entry =
      R"({"batch_ordinal":0,"observation":9,"operation":"Click","postcondition":"TargetState { state: Checked, )"
      R"(present: true }","proof":"TargetState"})";
  ASSERT_EQ(ledger.recent_entries, std::vector<std::string>{entry});
  // The note is a label line followed by one JSON object, again with sorted keys. The entries are
  // placed in it as objects, not as quoted strings.
  EXPECT_EQ(ledger.marker,
            "NOMVEL_HOST_ACTION_PROGRESS_V1\n{\"guidance\":\"Your own steps on this page, oldest first, each already "
            "run once and verified. Do not repeat one to check it or start over: continue from the last. Extract "
            "when the task is complete. A page change alone does not prove a business outcome.\","
            "\"omitted_older_results\":0,\"recent\":[" +
                entry + "],\"verified_results\":1}");
  // The number in front is the action's place in the whole run, and the arguments are copied from
  // the turn as they stand.
  EXPECT_EQ(ledger.result_lines, std::vector<std::string>{R"(1. act {"actions":[{"kind":"click"}]} -> verified)"});
  EXPECT_EQ(ledger.size, ledger.marker.size() + ledger.result_lines[0].size());
  EXPECT_EQ(result->total_text_bytes, 1000 + ledger.size);
  EXPECT_EQ(ledger.document, page_at(8)->header.context);
  EXPECT_EQ(ledger.verified_count, 1u);
  EXPECT_EQ(ledger.last_fresh_generation, 9u);
}

TEST(ActionProgress, EntriesWriteEachFormOfPostconditionScrollAndRole) {
  struct EntryCase {
    std::function<void(VerifiedActionOutcome&)> shape;
    std::string entry;
  };
  // A postcondition is written in one of three forms: a bare name, a name with its value in
  // parentheses, or a name with fields in braces.
  const std::vector<EntryCase> cases{
      {[](VerifiedActionOutcome& o) {
         o.operation = ActOperation::Scroll;
         o.proof = ActionProof::Scroll;
         o.postcondition = {.kind = PostconditionKind::ScrollPositionChanged};
         o.batch_ordinal = 2;
         o.target_role = "list";
         o.scroll = ActionScroll{.direction = ScrollDirection::Down, .amount = ScrollAmount::IntoView};
       },
       R"({"batch_ordinal":2,"observation":9,"operation":"Scroll","postcondition":"ScrollPositionChanged",)"
       R"("proof":"Scroll","scroll":{"amount":"IntoView","direction":"Down"},"target_role":"list"})"},
      {[](VerifiedActionOutcome& o) {
         o.operation = ActOperation::Press;
         o.proof = ActionProof::Dialog;
         // The expected text holds a closing parenthesis followed by a quote, which would end a
         // plain raw string early, hence the x delimiter on it.
         o.postcondition = {.kind = PostconditionKind::Dialog, .dialog = DialogPresence::Present};
       },
       R"x({"batch_ordinal":0,"observation":9,"operation":"Press","postcondition":"Dialog(Present)",)x"
       R"x("proof":"Dialog"})x"},
      {[](VerifiedActionOutcome& o) {
         o.operation = ActOperation::Fill;
         o.proof = ActionProof::ExactTargetValue;
         o.postcondition = {.kind = PostconditionKind::TargetState, .state = TargetStateName::Focused,
                            .present = false};
         // The quotes in the role must come out escaped, or the entry would no longer be valid
         // JSON.
         o.target_role = "text \"box\"";
       },
       R"({"batch_ordinal":0,"observation":9,"operation":"Fill","postcondition":"TargetState { state: Focused, )"
       R"(present: false }","proof":"ExactTargetValue","target_role":"text \"box\""})"},
  };
  for (const EntryCase& c : cases) {
    VerifiedActionOutcome outcome = verified(8, 9, 1);
    c.shape(outcome);
    // The outcome's own issued acknowledgement serves as the shown one, so the two match whatever
    // the case has reshaped.
    const auto result = assess_action_progress(act_turn(outcome.issued), outcome);
    ASSERT_TRUE(result) << c.entry;
    EXPECT_EQ(result->action_progress->recent_entries, std::vector<std::string>{c.entry});
  }
}

TEST(ActionProgress, TheFreshGenerationIsReadFromTheCounterTheOutcomeChooses) {
  VerifiedActionOutcome outcome = verified(8, 9, 1);
  // The outcome points to a const observation, so the page is copied, changed and put back. The
  // outcome's fresh acknowledgement keeps generation 9.
  auto fresh = std::make_shared<SemanticObservation>(*outcome.fresh_observation);
  fresh->snapshot.frames[0].generation = 8;  // not newer by the frame's counter
  outcome.fresh_observation = fresh;
  // The outcome cannot be copied and is passed without a move, so the function only reads it and
  // the same object can serve for the second call.
  EXPECT_TRUE(assess_action_progress(act_turn(outcome.issued), outcome));
  // Now the frame's counter decides: 8 against an issued 8 is not newer, so the outcome that just
  // passed is refused.
  outcome.fresh_generation_from_top_frame = true;
  const auto refused = assess_action_progress(act_turn(outcome.issued), outcome);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 7);
}

TEST(ActionProgress, TheSameOutcomeTwiceLeavesTheLedgerUnchanged) {
  DecidedTurn turn = turn_with_one_action();
  // Shown returns to 8, where the action was issued, so the second outcome equals the first in
  // step, ordinal and generations. That is a repeat to be absorbed, unlike the same step seen at
  // another generation.
  turn.shown = observation_ack_digest(*page_at(8));
  // Copied before the turn is moved into the call, as the turn's ledger cannot be relied on
  // afterwards.
  const ActionProgressLedger before = *turn.action_progress;
  const std::uint64_t total = turn.total_text_bytes;
  const auto again = assess_action_progress(std::move(turn), verified(8, 9, 1));
  ASSERT_TRUE(again);
  const ActionProgressLedger& after = *again->action_progress;
  EXPECT_EQ(after.marker, before.marker);
  EXPECT_EQ(after.result_lines, before.result_lines);
  EXPECT_EQ(after.recent_entries, before.recent_entries);
  EXPECT_EQ(after.verified_count, 1u);
  EXPECT_EQ(again->total_text_bytes, total);
}

TEST(ActionProgress, TheLedgerKeepsEightEntriesAndTwelveLines) {
  DecidedTurn turn = act_turn(observation_ack_digest(*page_at(1)));
  for (std::uint64_t action = 1; action <= 13; ++action) {
    // Action n is issued at generation n and seen at n + 1, so each issue equals the ledger's last
    // fresh generation. Equal is allowed; only a lower one is refused.
    turn.shown = observation_ack_digest(*page_at(action));
    auto result = assess_action_progress(std::move(turn), verified(action, action + 1, action));
    ASSERT_TRUE(result) << action;
    // The turn was moved into the call and must be refilled from the result, or the next round
    // would start without its ledger.
    turn = std::move(*result);
    const ActionProgressLedger& ledger = *turn.action_progress;
    EXPECT_EQ(ledger.verified_count, action);
    EXPECT_EQ(ledger.recent_entries.size(), std::min<std::uint64_t>(action, 8));
    EXPECT_EQ(ledger.result_lines.size(), std::min<std::uint64_t>(action, 12));
    // The size is counted again from the parts, so lines and entries that were dropped must also
    // have left the stored size.
    std::uint64_t size = ledger.marker.size();
    for (const std::string& line : ledger.result_lines) size += line.size();
    EXPECT_EQ(ledger.size, size);
    EXPECT_EQ(turn.total_text_bytes, size) << "the total follows the ledger it replaces";
    // Action 9 is the first to push an entry out. Actions 2 to 9 remain, seen at generations 3 to
    // 10, so the front entry shows 3 and one result is counted as omitted.
    if (action == 9) {
      EXPECT_NE(ledger.marker.find("\"omitted_older_results\":1,"), std::string::npos);
      EXPECT_NE(ledger.marker.find("\"verified_results\":9}"), std::string::npos);
      EXPECT_NE(ledger.recent_entries.front().find("\"observation\":3,"), std::string::npos);
    }
  }
  const ActionProgressLedger& ledger = *turn.action_progress;
  // Of 13 lines the first is gone, and the rest keep their numbers instead of starting again from
  // 1.
  EXPECT_EQ(ledger.result_lines.front().substr(0, 7), "2. act ");
  EXPECT_EQ(ledger.result_lines.back().substr(0, 8), "13. act ");
}

TEST(ActionProgress, LongResultLinesAreCutAtACharacterBoundary) {
  struct LineCase {
    std::string arguments;
    std::string line;
  };
  const std::string ellipsis = "\u2026 -> verified";
  // The prefix takes 7 bytes, so 393 more reach the cut at 400. After 392 x's the three-byte euro
  // sign would span bytes 400 to 402, so it is dropped whole and the text ends at 399. With 381
  // x's the line is 7 + 381 + 12 = 400 bytes and stays uncut.
  const std::vector<LineCase> cases{
      {std::string(500, 'x'), "1. act " + std::string(393, 'x') + ellipsis},
      {std::string(392, 'x') + "\u20ac" + std::string(100, 'y'), "1. act " + std::string(392, 'x') + ellipsis},
      {std::string(393, 'x') + "\u20ac", "1. act " + std::string(393, 'x') + ellipsis},
      {std::string(381, 'x'), "1. act " + std::string(381, 'x') + " -> verified"},
  };
  for (const LineCase& c : cases) {
    const auto result = assess_action_progress(act_turn(observation_ack_digest(*page_at(8)), c.arguments),
                                               verified(8, 9, 1));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->action_progress->result_lines.front(), c.line);
  }
  // 7 + 393 + 3 for the ellipsis + 12 for the ending: the mark and the ending are added after the
  // cut, so a cut line can exceed 400 bytes.
  EXPECT_EQ(cases[0].line.size(), 415u);
  EXPECT_EQ(cases[3].line.size(), 400u);
}

TEST(ActionProgress, TheTurnsInspectionProgressLeavesWithItsBytes) {
  DecidedTurn turn = turn_with_one_action();
  const std::uint64_t old_size = turn.action_progress->size;
  turn.inspection = InspectionProgress{.rendered_text = std::string(300, 'r'),
                                       .retained_passages_text = std::string(200, 'p')};
  // The total is made of the old ledger, 300 + 200 bytes of inspection text and 40 bytes of other
  // text. Only the 40 survive, with the new ledger added.
  turn.total_text_bytes = old_size + 500 + 40;
  const auto result = assess_action_progress(std::move(turn), verified(9, 10, 2));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->inspection);
  EXPECT_EQ(result->total_text_bytes, 40 + result->action_progress->size);

  DecidedTurn short_total = turn_with_one_action();
  short_total.inspection = InspectionProgress{.rendered_text = std::string(300, 'r')};
  // One byte too few to cover both the old ledger and the 300 bytes of rendered text, so taking
  // both out is impossible.
  short_total.total_text_bytes = short_total.action_progress->size + 299;
  const auto refused = assess_action_progress(std::move(short_total), verified(9, 10, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 9);
}

}  // namespace action_progress_test
