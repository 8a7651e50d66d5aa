// The review against a page task answering on its own thread: the review holds the state lock from its first
// check against earlier acts to its last write, so the page task never meets a request or a pending outcome half
// written, whichever way their turns fall.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node_table.hpp"
#include "nomvel/work_composition/open_objective/consent/act_review.hpp"

namespace act_review_threads_test {

using namespace nomvel::work_composition::open_objective;
using namespace nomvel::work_composition::seams;
using namespace node_table;
using Role = SemanticRole;

constexpr int kReviews = 200;

TEST(ReviewProposedAct, PageTaskNeverSeesAHalfWrittenRequestOrOutcome) {
  SemanticSnapshot look;
  look.frames.push_back(
      frame_of({{Role::Document},
                {.role = Role::Group, .parent = 0},
                {.role = Role::ListItem, .parent = 1, .text = "To: a@x.com"},
                {.role = Role::Textbox, .parent = 1, .name = "Message", .value = "Hello there"},
                {.role = Role::Button, .parent = 1, .name = "Send", .activation = NativeActivation::PlainButton}}));
  ProposedSiteAct send;
  send.body.action = ClickPayload{.target = 5};
  send.body.effect = ActionEffect::Communication;
  const SharedPageTaskState state(new_page_task_state("shop.example", false, false));
  std::atomic<bool> done{false};

  std::thread page_task([state, &done] {
    while (!done.load()) {
      // Each request is whole: what it shows and its preview digest agree.
      if (const std::optional<ConsentRequest> request = state.peek_consent_request()) {
        EXPECT_EQ(request->question, "Send to a@x.com as you?");
        EXPECT_EQ(request->preview_digest,
                  preview_digest(request->question, request->act_description, request->content, request->details));
        (void)state.answer_consent_request(true);
      }
      const auto outcome = state.with_locked([](PageTaskState& s) { return s.pending_outcome; }).value();
      if (outcome) {
        EXPECT_EQ(outcome->content, "Hello there");
        EXPECT_EQ(outcome->target_label, "Send");
      }
      std::this_thread::yield();
    }
  });

  int approved = 0;
  for (int i = 0; i < kReviews; ++i) {
    if (review_proposed_act(state, true, send, look)) ++approved;
    // The next proposal comes once the person has answered, as the page task's own ask would wait.
    while (state.peek_consent_request()) std::this_thread::yield();
  }
  done = true;
  page_task.join();
  // Asked, approved, asked again: every second review passes on the answer to the one before.
  EXPECT_EQ(approved, kReviews / 2);
}

}  // namespace act_review_threads_test
