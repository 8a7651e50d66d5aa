// The shared page task state between its three parties on threads of their own: the steward writes consent
// requests and uses up the approvals, the runtime answers them, the browse task reads the outcome as it goes.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nomvel/work_composition/open_objective/page_task_state.hpp"

namespace page_task_state_threads_test {

using namespace nomvel::work_composition::open_objective;

constexpr int kRequests = 200;

TEST(SharedPageTaskState, ThreePartiesAgreeOnEveryAnswer) {
  const SharedPageTaskState state(with_goal(new_page_task_state("x.com", false, true), "Send the invoices"));
  std::atomic<bool> done{false};

  std::thread steward([state] {
    int approvals_used = 0;
    for (int i = 0; i < kRequests; ++i) {
      // One question at a time: the next waits until the person has answered the last.
      while (state.consent_outstanding()) std::this_thread::yield();
      (void)state.with_locked([&](PageTaskState& s) {
        if (s.held_approval) {
          s.held_approval.reset();
          ++approvals_used;
          s.confirmed_outcomes.push_back({OutcomeKind::Sent, "invoice"});
        }
        ConsentRequest request;
        request.effect_class = 2;
        request.question = "Send invoice?";
        request.act_digest.fill(static_cast<std::uint8_t>(i));
        s.consent_request = std::move(request);
        s.consent_requested = true;
        s.consent_granted = false;
      });
    }
    while (state.consent_outstanding()) std::this_thread::yield();
    EXPECT_EQ(approvals_used + (state.with_locked([](PageTaskState& s) { return bool(s.held_approval); }).value()),
              kRequests / 2);
  });

  std::thread runtime([state] {
    for (std::uint32_t ticket = 0; ticket < kRequests;) {
      if (!state.peek_consent_request()) {
        std::this_thread::yield();
        continue;
      }
      const auto question = ticket % 2 == 0 ? state.answer_consent_request(true) : state.refuse_consent_request();
      ASSERT_TRUE(question.has_value());
      EXPECT_EQ(question->question, "Send invoice?");
      state.set_consent_phase(++ticket, 1);
    }
  });

  std::thread browse([state, &done] {
    bool asked = false;
    while (!done.load()) {
      EXPECT_LE(state.outcome_lines().size(), 1u) << "the same line is never repeated";
      // Once the person has been asked, the task can no longer have ended without sending.
      const bool ended = state.ended_without_sending();
      EXPECT_FALSE(asked && ended);
      asked = asked || !ended;
      EXPECT_EQ(state.site_name(), "x.com");
      (void)state.take_settle_result();
      (void)state.consent_ticket_and_phase();
    }
  });

  steward.join();
  runtime.join();
  done.store(true);
  browse.join();

  const auto [refused, writes] =
      state.with_locked([](PageTaskState& s) { return std::pair(s.refused_acts.size(), s.external_writes_allowed); })
          .value();
  EXPECT_EQ(refused, static_cast<std::size_t>(kRequests / 2));
  EXPECT_FALSE(writes) << "approvals of class 2 grant no standing permission";
  EXPECT_EQ(state.consent_ticket_and_phase(), (std::pair<std::uint32_t, std::uint8_t>{kRequests, 1}));
}

}  // namespace page_task_state_threads_test
