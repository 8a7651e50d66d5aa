/*
 * Checks the pure decisions that turn the facts of a page run into a sentence, an end state or a
 * list of records. The sentence tests start from default inputs, set a few fields through with()
 * and compare the answer with a fixed expectation. Where a case sets several competing facts, the
 * expected sentence shows which one takes precedence. Failure codes become text through a function
 * handed in by the caller, so the tests can see when that branch was taken. The last test feeds
 * one set of findings through several routes and also checks what is logged.
 */
#include "nomvel/work_composition/durable_runtime/page_outcome_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_connections.hpp"
#include "support/fake_durable_runtime.hpp"

namespace nomvel::work_composition::durable_runtime {
namespace {

using work_composition_support::FakeConnections;
using work_composition_support::RecordingWorkLog;
namespace terminal = seams::page_terminal;

// Puts the code into the text, so an expectation such as "failure 17" shows both that the failure
// branch ran and which code reached it. The code is promoted to int before conversion, so it
// prints as digits and not as a character.
std::string failure_text(std::uint8_t code) { return "failure " + std::to_string(code); }

// Begins with default inputs each time, so a case lists just the fields it depends on and nothing
// leaks from one case to the next.
PageCheckInputs with(std::function<void(PageCheckInputs&)> change) {
  PageCheckInputs in;
  change(in);
  return in;
}

// Has no address, so a sentence expected for this hold can depend on its kind alone.
const PagePersonHold kChallengeHold{.address = std::nullopt, .kind = PageHoldKind::Challenge};

TEST(PageOutcomeCheck, RefusedPageSentence) {
  struct Case {
    const char* name;
    PageCheckInputs in;
    RefusedPageSentence expected;
  };
  // The first case sets both storage facts and passes only if overload is tested before the
  // missing confirmation. It also has its own kind, kRefusedStorage, while the other two share
  // kRefusedAdmission. Verdict 3 is not the overload value and leaves storage_unconfirmed unset,
  // so it falls through to the browser sentence.
  const Case cases[] = {
      {"overloaded storage, even with the confirmation failed too",
       with([](auto& in) {
         in.storage_verdict = seams::kStorageOverloaded;
         in.storage_unconfirmed = true;
       }),
       {kStorageOverloadedSentence, outcome_kind::kRefusedStorage}},
      {"unconfirmed storage",
       with([](auto& in) { in.storage_unconfirmed = true; }),
       {kStorageUnconfirmedSentence, outcome_kind::kRefusedAdmission}},
      {"otherwise",
       with([](auto& in) { in.storage_verdict = 3; }),
       {kBrowserNotReadySentence, outcome_kind::kRefusedAdmission}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_page_sentence(c.in), c.expected);
  }
}

// Both halves of the pair count: {7, 1} is unconfirmed, and changing either the 1 to 2 or the 7 to
// 6 makes the answer false.
TEST(PageOutcomeCheck, StorageConfirmationIsUnconfirmedOnlyForSevenWithoutTwo) {
  seams::PageRunStatus status;
  status.storage_confirmation = {7, 1};
  EXPECT_TRUE(seams::storage_unconfirmed(status));
  status.storage_confirmation = {7, 2};
  EXPECT_FALSE(seams::storage_unconfirmed(status));
  status.storage_confirmation = {6, 1};
  EXPECT_FALSE(seams::storage_unconfirmed(status));
}

TEST(PageOutcomeCheck, UncertainPageSentence) {
  struct Case {
    const char* name;
    PageCheckInputs in;
    std::string expected;
  };
  // The order of precedence is overloaded storage, load time-out, hold, then failure code. The
  // first two cases each set a lower-ranking fact as well, which must lose. Here second_attempt
  // just selects which of the two slow-load sentences is used.
  const Case cases[] = {
      {"overloaded storage first", with([](auto& in) {
         in.storage_verdict = seams::kStorageOverloaded;
         in.load_timed_out = true;
       }),
       std::string(kStorageOverloadedSentence)},
      {"load time-out", with([](auto& in) {
         in.load_timed_out = true;
         in.hold = kChallengeHold;
       }),
       std::string(kSlowFirstAttemptSentence)},
      {"load time-out on a second attempt", with([](auto& in) {
         in.load_timed_out = true;
         in.second_attempt = true;
       }),
       std::string(kSlowSecondAttemptSentence)},
      {"the hold's sentence", with([](auto& in) { in.hold = kChallengeHold; }), "The page asked for a human check"},
      {"no failure", PageCheckInputs{}, std::string(kUncertainReadSentence)},
      {"a failure code", with([](auto& in) { in.failure = 17; }), "failure 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function is needed for a present failure code: 17 gives "failure 17", while default
    // inputs give the fixed uncertain-read sentence.
    EXPECT_EQ(uncertain_page_sentence(c.in, failure_text), c.expected);
  }
}

// An empty optional means that there is nothing to tell the user, as for a cancelled or succeeded
// page. The precedence is not that of the uncertain sentence: a load time-out on the second
// attempt comes before overloaded storage here, while above the overload wins over a first-attempt
// time-out.
TEST(PageOutcomeCheck, FinalPageSentence) {
  struct Case {
    const char* name;
    PageCheckInputs in;
    std::optional<std::string> expected;
  };
  // A hold that is not short uses its own sentence. A short hold does so only with guidance, and
  // otherwise gets the general request to continue. A waiting page without a hold still needs a
  // sentence, so it falls back to one that names no reason.
  const Case cases[] = {
      {"second attempt's load time-out before any storage sentence", with([](auto& in) {
         in.load_timed_out = true;
         in.second_attempt = true;
         in.storage_verdict = seams::kStorageOverloaded;
         in.terminal = terminal::kFailed;
       }),
       std::string(kSlowSecondAttemptSentence)},
      {"overloaded storage", with([](auto& in) {
         in.storage_verdict = seams::kStorageOverloaded;
         in.timed_out = true;
       }),
       std::string(kStorageOverloadedSentence)},
      {"readiness time-out", with([](auto& in) { in.timed_out = true; }), std::string(kBrowserNotReadySentence)},
      {"cancelled", with([](auto& in) { in.terminal = terminal::kCancelled; }), std::nullopt},
      {"succeeded", with([](auto& in) { in.terminal = terminal::kSucceeded; }), std::nullopt},
      {"a long challenge hold", with([](auto& in) {
         in.terminal = terminal::kWaitingForHuman;
         in.hold = kChallengeHold;
       }),
       "The page asked for a human check"},
      {"waiting without a hold", with([](auto& in) { in.terminal = terminal::kWaitingForHuman; }),
       "The page needs a person"},
      {"a short sign-in hold with guidance", with([](auto& in) {
         in.terminal = terminal::kWaitingForHuman;
         in.hold = PagePersonHold{.address = std::nullopt, .kind = PageHoldKind::SignIn};
         in.short_hold = true;
         in.hold_guidance = true;
       }),
       "The page asked to sign in"},
      {"a short hold without guidance", with([](auto& in) {
         in.terminal = terminal::kWaitingForHuman;
         in.hold = kChallengeHold;
         in.short_hold = true;
       }),
       "The page needs you to continue"},
      {"failed without a code", with([](auto& in) { in.terminal = terminal::kFailed; }), std::string(kUnreadSentence)},
      {"failed with a code", with([](auto& in) {
         in.terminal = terminal::kFailed;
         in.failure = 40;
       }),
       "failure 40"},
      {"left the site", with([](auto& in) {
         in.terminal = terminal::kFailed;
         // With a site steward this code is told as a departure; the last case has the same code
         // without one and reads "failure 17".
         in.failure = kFailureLeftSite;
         in.site_steward = true;
         in.page_address = "https://a.example/x://y";
         // A first-attempt load time-out must not hide the departure; only the second attempt's
         // time-out is placed ahead in this table.
         in.load_timed_out = true;
       }),
       "The page left a.example/x://y"},
      {"left before it ran, an address without a scheme", with([](auto& in) {
         in.failure = kFailureLeftBeforeRun;
         in.site_steward = true;
         // Without "://" there is nothing to cut, so the whole address is named.
         in.page_address = "a.example";
       }),
       "The page left a.example"},
      {"code 69 after the page ran is no departure", with([](auto& in) {
         in.terminal = terminal::kFailed;
         in.failure = kFailureLeftBeforeRun;
         in.site_steward = true;
         // This flag separates the two uses of code 69. Before the page ran it is a departure, and
         // afterwards it is an ordinary failure told by its code.
         in.ran = true;
         in.page_address = "https://a.example/";
       }),
       "failure 69"},
      {"code 17 without a site steward", with([](auto& in) {
         in.terminal = terminal::kFailed;
         in.failure = kFailureLeftSite;
       }),
       "failure 17"},
  };
  const FakeConnections connections;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(final_page_sentence(c.in, failure_text, connections), c.expected);
  }
}

TEST(PageOutcomeCheck, UncollectedPageState) {
  struct Case {
    std::uint8_t terminal;
    bool site_steward;
    bool ended_by_deadline;
    std::uint8_t state;
  };
  // A success that was never collected is unknown, not complete, because no result backs it. With
  // no terminal state the answer is also unknown, unless a steward or the deadline ended the page;
  // each of those flags is tried alone to show that one is enough.
  const Case cases[] = {
      {terminal::kFailed, false, false, page_run_state::kIncomplete},
      {terminal::kCancelled, false, false, page_run_state::kCancelled},
      {terminal::kWaitingForHuman, false, false, page_run_state::kIncomplete},
      {terminal::kSucceeded, false, false, page_run_state::kUnknownAtCheck},
      {terminal::kNone, false, false, page_run_state::kUnknownAtCheck},
      {terminal::kNone, true, false, page_run_state::kIncomplete},
      {terminal::kNone, false, true, page_run_state::kIncomplete},
  };
  for (const Case& c : cases) {
    // The cast is needed because an 8-bit integer would be streamed as a character.
    SCOPED_TRACE(testing::Message() << int{c.terminal} << c.site_steward << c.ended_by_deadline);
    EXPECT_EQ(uncollected_page_state(c.terminal, c.site_steward, c.ended_by_deadline), c.state);
  }
}

TEST(PageOutcomeCheck, RecordsComeFromTheCollectionTheStewardOrTheFindings) {
  const core::ids::ProfileId profile(core::Ulid{1, 2});
  seams::ExtractionResult findings;
  // The findings belong to this profile, and conversion depends on the caller naming the same one;
  // the last call below passes another.
  findings.profile = profile;
  findings.outputs.push_back(seams::extracted_output(
      seams::ExtractedOutputKind::Text, {}, "output_0",
      {seams::extracted_value("output_0", seams::ExtractedValueKind::Text, "Opening hours 9 to 5", {0})}));
  findings.sources.push_back(seams::CitedSource{"https://a.example/", "Opening hours 9 to 5"});
  const std::vector<std::string> steps{"step-1"};
  const std::optional<PageCollectionRequest> no_collection;
  const std::optional<PageCollectionRequest> collection = PageCollectionRequest{};
  RecordingWorkLog log;

  // With neither a collection nor a steward, the findings are converted, and the step identifier
  // becomes the source of the record.
  const auto found = collect_page_records({no_collection, steps, false, profile}, findings, log);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().source, "step-1");

  const auto stewarded = collect_page_records({no_collection, steps, true, profile}, findings, log);
  // A stewarded page yields a present but empty list, which differs from the missing list on the
  // next line, where a collection was requested but no steps are given. Neither is an error, so
  // the log is still empty afterwards.
  EXPECT_EQ(stewarded, std::vector<PageWorkRecord>{});
  EXPECT_EQ(collect_page_records({collection, {}, false, profile}, findings, log), std::nullopt);
  EXPECT_TRUE(log.lines.empty());

  // The profile differs from the one in the findings, so they are refused and no list is returned.
  // The log comparison covers all four calls, so it also shows that this refusal wrote the single
  // line, with an error name and no content.
  EXPECT_EQ(collect_page_records({no_collection, steps, false, core::ids::ProfileId(core::Ulid{3, 4})}, findings, log),
            std::nullopt);
  EXPECT_EQ(log.lines,
            std::vector<std::string>{
                "work: phase=page event=artifact_conversion_refused error=ProfileUnavailable; content=redacted"});
}

}  // namespace
}  // namespace nomvel::work_composition::durable_runtime
