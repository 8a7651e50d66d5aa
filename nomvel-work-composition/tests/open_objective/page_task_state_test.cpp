/*
 * Checks the page task state in both its forms: the plain value that builder functions fill, and
 * the shared wrapper that the same value is moved into. Cases set fields on the plain state first,
 * then wrap it, and from there reach the fields through with_locked, whose result is unwrapped
 * with value(). Several shared calls use up what they report, such as taking a settlement or
 * answering a request, so the order of the expectations in those tests matters. Text helpers for
 * hashtags and the start origin are checked last, with no state involved.
 */
#include "nomvel/work_composition/open_objective/page_task_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_decisions.hpp"

namespace page_task_state_test {

using namespace nomvel::work_composition::open_objective;
using work_composition_support::FakeDecisions;
using Lines = std::vector<std::string>;

// Two calls with the same arguments build equal requests, which lets a test compare a returned
// question with the record of a newly built request instead of keeping the first one.
ConsentRequest request_of(std::uint8_t effect_class, std::uint8_t digest_byte = 7) {
  ConsentRequest request;
  request.effect_class = effect_class;
  request.question = "Send to Ann?";
  request.act_description = "Send the reply";
  request.content = "See you at 5";
  request.details = {{"To", "ann@x.com"}};
  request.site_name = "x.com";
  request.act_digest.fill(digest_byte);
  return request;
}

// Starts with external writes off and no account needed, so a later test that finds writes allowed
// knows that answering a request switched them on.
PageTaskState fresh() { return new_page_task_state("shop.example", false, false); }

TEST(PageTaskStateBuilders, StartValuesAndGoalAndViews) {
  // Only the account flag varies, and it alone moves sign_in_state between 0 and 1. The start
  // codes come back in the consent tests: 4 is what a settlement take returns when nothing is
  // left, and 6 is what pending_class falls back to.
  for (const bool needs_account : {false, true}) {
    const PageTaskState state = new_page_task_state("shop.example", true, needs_account);
    EXPECT_EQ(state.consent_phase, 2);
    EXPECT_EQ(state.pending_class, 6);
    EXPECT_EQ(state.settle_result, 4);
    EXPECT_EQ(state.sign_in_state, needs_account ? 1 : 0);
    EXPECT_TRUE(state.external_writes_allowed);
    EXPECT_EQ(state.site_name, "shop.example");
  }

  // A goal counts as sending when it holds a whole sending word, in either letter case. A colon or
  // hyphen ends a word, so "Send-off" counts although nothing is to be sent, while "replying" and
  // "posts" are different words and do not.
  const struct {
    std::string_view goal;
    bool sends;
  } goals[] = {{"Please reply to Ann", true},  {"Post: the launch", true},        {"PUBLISH it", true},
               {"Send-off party notes", true}, {"replying is not needed", false}, {"Read the posts", false}};
  for (const auto& g : goals) EXPECT_EQ(with_goal(fresh(), g.goal).goal_sends, g.sends) << g.goal;

  FakeDecisions decisions;
  // The fake is keyed by host alone, while the address passed below also has a scheme and a path,
  // so the lookup has to reduce the address to its host.
  decisions.apps["app.slack.com"] = {"slack", {0, 1, 2}};
  const PageTaskState known = with_app_views(fresh(), "https://app.slack.com/client", "what is new", decisions);
  EXPECT_TRUE(known.app_list_read);
  EXPECT_EQ(known.app_views, (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(decisions.asked_goals, std::vector<std::string>{"what is new"});
  // Finding no views still sets app_list_read. The last address has the known app's host but
  // carries a user name and password, and that is enough to give it no views.
  for (const std::string_view address : {"https://shop.example/", "not an address", "https://user:pw@app.slack.com/"}) {
    const PageTaskState other = with_app_views(fresh(), address, "what is new", decisions);
    EXPECT_TRUE(other.app_list_read) << address;
    EXPECT_TRUE(other.app_views.empty()) << address;
  }
  // Names follow the order of the given indexes, not the index order, and an index with no view,
  // here 9, is dropped: 3, 4, 9, 0 gives three names.
  EXPECT_EQ(app_view_names(std::vector<std::uint16_t>{3, 4, 9, 0}),
            (std::vector<std::string_view>{"Inbox", "My issues", "Activity"}));
}

TEST(PageTaskStateOutcomes, LinesAndViewsSummary) {
  using enum OutcomeKind;
  // Lines are compared after wording, so Saved, SavedEdit and Saved with one detail collapse into
  // one line. An empty detail drops the colon too, and kind None yields no line in either list.
  const struct {
    const char* what;
    std::vector<ConfirmedOutcome> confirmed;
    std::vector<UnknownOutcomeAct> unknown;
    Lines lines;
  } cases[] = {
      {"repeated saves", {{Saved, "Draft"}, {SavedEdit, "Draft"}, {Saved, "Draft"}}, {}, {"Saved on the page: Draft"}},
      {"no detail, and nothing to report", {{Sent, ""}, {None, "typed"}}, {}, {"Sent on the page"}},
      {"an unconfirmed act",
       {},
       {{"Reply to Ann", Sent}, {"Typing", None}},
       {"Maybe sent on the page, not confirmed: Reply to Ann"}},
      {"confirmed before unconfirmed",
       {{Deleted, "Old draft"}},
       {{"Order", Purchased}},
       {"Deleted on the page: Old draft", "Maybe purchased on the page, not confirmed: Order"}},
  };
  for (const auto& c : cases) {
    PageTaskState state = fresh();
    state.confirmed_outcomes = c.confirmed;
    state.unknown_outcome_acts = c.unknown;
    EXPECT_EQ(SharedPageTaskState(std::move(state)).outcome_lines(), c.lines) << c.what;
  }

  // Twelve confirmed sends and one unconfirmed act would make thirteen lines, but the list stops
  // at eight. The earliest are kept, messages 0 to 7, so the unconfirmed act, which comes after
  // the confirmed ones, gets no line.
  PageTaskState many = fresh();
  for (int i = 0; i < 12; ++i) many.confirmed_outcomes.push_back({Sent, "message " + std::to_string(i)});
  many.unknown_outcome_acts.push_back({"Reply", Sent});
  const Lines eight = SharedPageTaskState(std::move(many)).outcome_lines();
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back(), "Sent on the page: message 7");

  using enum AppView;
  // The last view read is the source and those before it had nothing new. The ending depends on
  // that last view: Home and My issues are announced as "the latest", Inbox as "read from". With
  // no view read there is no summary.
  const struct {
    std::vector<AppView> read;
    std::optional<std::string> summary;
  } views[] = {
      {{Inbox}, "Read from the Inbox view."},
      {{Activity, DMs, Home}, "Nothing new in Activity and DMs: these are the latest in Home."},
      {{Inbox, MyIssues}, "Nothing new in Inbox: these are the latest in My issues."},
      {{Activity, Inbox}, "Nothing new in Activity; read from Inbox."},
      {{}, std::nullopt},
  };
  for (const auto& v : views) {
    PageTaskState state = fresh();
    state.views_read = v.read;
    EXPECT_EQ(SharedPageTaskState(std::move(state)).views_summary(), v.summary) << v.summary.value_or("none");
  }
}

TEST(PageTaskStateConsent, SettlementAndAnswers) {
  const SharedPageTaskState refused(fresh());
  // With nothing settled a take returns 4, and a refusal without an open request returns no
  // question.
  EXPECT_EQ(refused.take_act_settlement(), 4);
  EXPECT_FALSE(refused.refuse_consent_request().has_value()) << "no request to refuse";
  (void)refused.with_locked([](PageTaskState& s) { s.consent_request = request_of(2); });
  EXPECT_TRUE(refused.consent_outstanding());
  const auto question = refused.refuse_consent_request();
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(*question, consent_question_record(request_of(2)));
  // Refusing leaves result 3 for exactly one take; the next is back at 4. The refused act itself
  // stays on record.
  EXPECT_EQ(refused.take_act_settlement(), 3);
  EXPECT_EQ(refused.take_act_settlement(), 4);
  EXPECT_EQ(refused.with_locked([](PageTaskState& s) { return s.refused_acts.size(); }).value(), 1u);

  // With a pending class and a held approval both set, takes report them one at a time: 1 for the
  // pending class, which resets it to 6, then 2 for the approval, then 4.
  PageTaskState pending_state = fresh();
  pending_state.pending_class = 2;
  pending_state.held_approval = request_of(2);
  const SharedPageTaskState pending(std::move(pending_state));
  EXPECT_EQ(pending.take_act_settlement(), 1);
  EXPECT_EQ(pending.with_locked([](PageTaskState& s) { return s.pending_class; }).value(), 6);
  EXPECT_EQ(pending.take_act_settlement(), 2) << "then the held approval";
  EXPECT_EQ(pending.take_act_settlement(), 4);

  const SharedPageTaskState phase(fresh());
  // Phase 2 leaves consent ungranted and phase 1 grants it, under the same ticket 9.
  phase.set_consent_phase(9, 2);
  EXPECT_FALSE(phase.with_locked([](PageTaskState& s) { return s.consent_granted; }).value());
  phase.set_consent_phase(9, 1);
  EXPECT_EQ(phase.consent_ticket_and_phase(), (std::pair<std::uint32_t, std::uint8_t>{9, 1}));
  EXPECT_TRUE(phase.with_locked([](PageTaskState& s) { return s.consent_granted; }).value());
}

// An approval covers the act that was asked about; only a site-wide request widens what later acts may do.
TEST(PageTaskStateConsent, ApprovalGrantsOnlyWhatTheRequestNamed) {
  // Each class holds an approval once answered with yes, but lasting permission differs: 3 and 4
  // open external writes, 5 opens typing, and 0 to 2 open neither. Classes 4 and 5 are also the
  // ones marked as live edits.
  const struct {
    std::uint8_t effect_class;
    bool external_writes;
    bool typing;
  } cases[] = {{0, false, false}, {1, false, false}, {2, false, false},
               {3, true, false},  {4, true, false},  {5, false, true}};
  for (const auto& c : cases) {
    const SharedPageTaskState state(fresh());
    (void)state.with_locked([&](PageTaskState& s) {
      s.consent_request = request_of(c.effect_class);
      // Set to 3 rather than left at its start value, so that finding 4 below proves the answer
      // resets it.
      s.settle_result = 3;
    });
    const auto question = state.answer_consent_request(true);
    ASSERT_TRUE(question.has_value());
    EXPECT_EQ(question->live_edit, c.effect_class == 4 || c.effect_class == 5);
    // All five values are copied out under one lock, so they describe the same moment.
    const auto [writes, typing, held, settle, open] =
        state
            .with_locked([](PageTaskState& s) {
              return std::tuple(s.external_writes_allowed, s.typing_consented, s.held_approval.has_value(),
                                s.settle_result, s.consent_request.has_value());
            })
            .value();
    EXPECT_EQ(writes, c.external_writes) << int(c.effect_class);
    EXPECT_EQ(typing, c.typing) << int(c.effect_class);
    EXPECT_TRUE(held);
    EXPECT_EQ(settle, 4);
    EXPECT_FALSE(open);
  }

  // A declined answer holds nothing the steward could take for an approval.
  const SharedPageTaskState declined(fresh());
  (void)declined.with_locked([](PageTaskState& s) { s.consent_request = request_of(3); });
  // Declining also returns the question and closes the request, which is why a later yes finds
  // nothing to approve.
  ASSERT_TRUE(declined.answer_consent_request(false).has_value());
  EXPECT_FALSE(
      declined.with_locked([](PageTaskState& s) { return s.held_approval || s.external_writes_allowed; }).value());
  EXPECT_FALSE(declined.answer_consent_request(true).has_value()) << "the request was taken";
}

TEST(PageTaskStateFlags, OutstandingConsentAndSending) {
  // An open request is outstanding even when the granted flag is set; without one, consent is
  // outstanding only while requested and not granted.
  const struct {
    const char* what;
    bool request_open;
    bool requested;
    bool granted;
    bool outstanding;
  } consent[] = {
      {"nothing asked", false, false, false, false},
      {"a request open", true, true, true, true},
      {"asked, not answered", false, true, false, true},
      {"asked and granted", false, true, true, false},
  };
  for (const auto& c : consent) {
    PageTaskState state = fresh();
    if (c.request_open) state.consent_request = request_of(3);
    state.consent_requested = c.requested;
    state.consent_granted = c.granted;
    EXPECT_EQ(SharedPageTaskState(std::move(state)).consent_outstanding(), c.outstanding) << c.what;
  }

  // Builds a new state on each call, because each check moves its state into a shared one.
  const auto sending = [] { return with_goal(fresh(), "Send the report to Ann"); };
  EXPECT_TRUE(SharedPageTaskState(sending()).ended_without_sending());
  EXPECT_FALSE(SharedPageTaskState(with_goal(fresh(), "Read the report")).ended_without_sending());
  PageTaskState sent = sending();
  // The send sits behind a save, so the whole list has to be searched. An unconfirmed send or a
  // consent request also keeps the task from counting as ended without sending; a save alone does
  // not.
  sent.confirmed_outcomes = {{OutcomeKind::Saved, "Draft"}, {OutcomeKind::Sent, "Report"}};
  EXPECT_FALSE(SharedPageTaskState(std::move(sent)).ended_without_sending());
  PageTaskState saved_only = sending();
  saved_only.confirmed_outcomes = {{OutcomeKind::Saved, "Draft"}};
  EXPECT_TRUE(SharedPageTaskState(std::move(saved_only)).ended_without_sending());
  PageTaskState unknown = sending();
  unknown.unknown_outcome_acts = {{"Send", OutcomeKind::Sent}};
  EXPECT_FALSE(SharedPageTaskState(std::move(unknown)).ended_without_sending());
  PageTaskState asked = sending();
  asked.consent_requested = true;
  EXPECT_FALSE(SharedPageTaskState(std::move(asked)).ended_without_sending());

  const SharedPageTaskState marks(new_page_task_state("x", false, true));
  EXPECT_EQ(marks.sign_in_state(), 1);
  marks.clear_sign_in_state();
  EXPECT_EQ(marks.sign_in_state(), 0);
  EXPECT_FALSE(marks.deadline_reached());
  marks.mark_deadline_reached();
  EXPECT_TRUE(marks.deadline_reached());
}

TEST(PageTaskText, HashtagsAndStartOrigin) {
  using Tags = std::vector<std::string>;
  // A tag starts only where no letter stands before the sign, including non-ASCII letters, and
  // needs more than digits in any script. Dots, hyphens and underscores stay inside a tag but a
  // trailing dot is cut, so "#..." leaves nothing. Repeats are listed once.
  const struct {
    std::string_view text;
    Tags tags;
  } cases[] = {
      {"#launch.", {"#launch"}},
      {"a#b", {}},
      {"#123", {}},
      {"#launch and #launch again", {"#launch"}},
      {"#über", {"#über"}},
      {"#v1.2_beta-3 #2027goals", {"#v1.2_beta-3", "#2027goals"}},
      {"zażółć#tag", {}},
      {"(#one,#two)", {"#one", "#two"}},
      {"#\u0661\u0662", {}},
      {"# #...", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hashtags_of(c.text), c.tags) << c.text;

  const std::string_view address = "https://shop.example.net:8443/a?q=1";
  // Scheme, host and port 8443 are kept and the path and query dropped. Another target kind, a
  // false flag, an unreadable address or one with a user name and password gives no origin.
  EXPECT_EQ(start_origin(PageTaskTargetKind::Site, address, true), "https://shop.example.net:8443/");
  EXPECT_EQ(start_origin(PageTaskTargetKind::Site, address, false), std::nullopt);
  EXPECT_EQ(start_origin(PageTaskTargetKind::WebSearch, address, true), std::nullopt);
  EXPECT_EQ(start_origin(PageTaskTargetKind::Site, "not an address", true), std::nullopt);
  EXPECT_EQ(start_origin(PageTaskTargetKind::Site, "https://ann:pw@shop.example.net/", true), std::nullopt);
}

}  // namespace page_task_state_test
