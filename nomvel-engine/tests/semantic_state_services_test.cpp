/*
 * Checks the rules that govern a semantic runtime record: when it is ready, when its flags agree,
 * which view may use it, and how answers, cancellations and browser events change it. The tests
 * write fields straight into the record's cell, often from a table with one row per case, call one
 * function and compare its result and the fields it leaves. Mutable borrows end before that call,
 * because the functions borrow the cell themselves. Where a test keeps a borrow in a named
 * variable, it does so to show the answer given when the cell is taken.
 */
#include "nomvel/engine/semantic_state_services.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace semantic_state_services_test {

using namespace nomvel::engine;

// An expected name and frame are enough for the record to count as not empty. The agreement table
// relies on this, since an otherwise idle state stops agreeing once it holds this world.
IsolatedWorldRecord preparing_world() {
  IsolatedWorldRecord world;
  world.expected_name = "w";
  world.expected_frame = "F";
  return world;
}

// Without a list the reply stays empty. With one, each code the operation is answered with is
// appended, so the list must outlive the operation.
PendingRuntimeOperation action(std::uint64_t identity, std::vector<std::uint8_t>* replies = nullptr) {
  PendingRuntimeOperation operation{.action = true, .identity = identity, .reply = {}};
  if (replies) operation.reply = [replies](std::uint8_t code) { replies->push_back(code); };
  return operation;
}

// A ready state: the runtime reported ready, nothing pending.
SemanticRuntimeFields ready_fields() {
  // Only ready is changed. The rest relies on the default values meaning idle, and the first row
  // of the readiness table confirms that by expecting 1.
  SemanticRuntimeFields fields;
  fields.ready = true;
  return fields;
}

TEST(SemanticRuntimeStateServices, ANewStateStartsAtItsFirstPhaseWithNothingOutstanding) {
  const auto state = create_semantic_runtime_state();
  ASSERT_TRUE(state);
  auto fields = state->cell.try_borrow();
  EXPECT_EQ(fields->phase, kRuntimeStateNew);
  // Step 10 means that no step is outstanding; other tests write 2 or 6 to make one so.
  EXPECT_EQ(fields->step, 10);
  EXPECT_EQ(fields->request_serial, 1U);
  // Only the prefix is compared, as the rest of the name is left open here.
  EXPECT_TRUE(fields->world_name.starts_with(kWorldNamePrefix));
  EXPECT_TRUE(world_record_empty(fields->world));
  EXPECT_FALSE(fields->pending || fields->pending_text || fields->unique_context_id);
}

// As the rows show, 1 means ready and idle, 0 means ready but with something still to finish, and
// 2 means not usable.
TEST(SemanticRuntimeStateServices, ReadinessAnswersItsThreeCodes) {
  struct Row {
    const char* what;
    void (*change)(SemanticRuntimeFields&);
    std::uint8_t readiness;
  };
  // Each row changes one field of a ready, idle state, so the result can be put down to that field
  // alone. The limit on operations is inclusive: 4,096 still gives 1 and 4,097 gives 2.
  const Row rows[] = {
      {"ready and idle", [](SemanticRuntimeFields&) {}, 1},
      {"ready, idle, clean-up owed", [](SemanticRuntimeFields& f) { f.cleanup_owed = true; }, 0},
      {"ready with a world known", [](SemanticRuntimeFields& f) { f.unique_context_id = "7.3"; }, 0},
      {"ready with a step outstanding", [](SemanticRuntimeFields& f) { f.step = 6; }, 0},
      {"ready with the runtime on", [](SemanticRuntimeFields& f) { f.runtime_enabled = true; }, 0},
      {"ready and retired", [](SemanticRuntimeFields& f) { f.phase = kRuntimeStateRetired; }, 2},
      {"not ready", [](SemanticRuntimeFields& f) { f.ready = false; }, 2},
      {"4,096 operations done", [](SemanticRuntimeFields& f) { f.operations_done = 4'096; }, 1},
      {"4,097 operations done", [](SemanticRuntimeFields& f) { f.operations_done = 4'097; }, 2},
      {"two retries", [](SemanticRuntimeFields& f) { f.retries = 2; }, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SemanticRuntimeRecord state("w");
    *state.cell.try_borrow_mut() = ready_fields();
    row.change(*state.cell.try_borrow_mut());
    EXPECT_EQ(state_readiness(state), row.readiness);
  }
  SemanticRuntimeRecord borrowed("w");
  *borrowed.cell.try_borrow_mut() = ready_fields();
  // The fields are those of the first row, which gives 1. A borrow held elsewhere turns the answer
  // into 2, so a caller cannot tell a busy cell from an unusable state.
  auto hold = borrowed.cell.try_borrow();
  EXPECT_EQ(state_readiness(borrowed), 2);
}

// The agreement rule of the runtime flags with what is outstanding, as a table of the six facts it combines.
TEST(SemanticRuntimeStateServices, TheRuntimeFlagsAgreeWithWhatIsOutstanding) {
  struct Row {
    const char* what;
    bool pending;
    bool context_known;
    bool step_outstanding;
    bool runtime_on;
    bool cleanup_owed;
    bool world_empty;
    bool agree;
  };
  // With nothing pending, the runtime may be on only while clean-up is owed. With an operation
  // pending and its world known, a step has to be outstanding, and the runtime flag may then be
  // either on or off. A pending operation without a known context does not agree, whether or not
  // the world record is filled.
  const Row rows[] = {
      {"idle", false, false, false, false, false, true, true},
      {"nothing pending, clean-up owed and not yet sent", false, false, false, true, true, true, true},
      {"nothing pending, the clean-up outstanding", false, false, true, true, true, true, true},
      {"nothing pending yet the runtime on", false, false, false, true, false, true, false},
      {"nothing pending yet a step outstanding", false, false, true, false, false, true, false},
      {"nothing pending with a world being made", false, false, false, false, false, false, false},
      {"pending, world prepared, step outstanding", true, true, true, false, false, true, true},
      {"pending, world prepared, step outstanding, runtime still on", true, true, true, true, false, true, true},
      {"pending, world prepared, nothing outstanding", true, true, false, false, false, true, false},
      {"between Runtime.enable and the world's creation", true, false, true, true, false, false, false},
      {"pending before its world, the record empty", true, false, true, true, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SemanticRuntimeFields f = ready_fields();
    if (row.pending) f.pending = action(1);
    if (row.context_known) f.unique_context_id = "7.3";
    // The value 2 only has to differ from the idle step; rows with nothing outstanding keep the
    // default.
    if (row.step_outstanding) f.step = 2;
    f.runtime_enabled = row.runtime_on;
    f.cleanup_owed = row.cleanup_owed;
    // The default record is already empty, so only the opposite case needs work.
    if (!row.world_empty) f.world = preparing_world();
    EXPECT_EQ(runtime_flags_agree(f), row.agree);
  }
}

TEST(SemanticRuntimeStateServices, ReadyForViewOnlyForItsOwnRegisteredViewWhenReadyAndAgreeing) {
  // These two integers only lend their addresses. The view is passed as a const void pointer and
  // compared by identity.
  int view = 0;
  int other_view = 0;
  struct Row {
    const char* what;
    const void* view;
    bool registered;
    void (*change)(SemanticRuntimeFields&);
    bool accepted;
  };
  // The failed row is accepted because the phase alone does not refuse a view: the state is still
  // ready and its flags agree. The row between Runtime.enable and its world is refused because its
  // context is not yet known.
  const Row rows[] = {
      {"an idle state", &view, true, [](SemanticRuntimeFields&) {}, true},
      {"a prepared state with its step outstanding", &view, true,
       [](SemanticRuntimeFields& f) {
         f.pending = action(1);
         f.unique_context_id = "7.3";
         f.step = 6;
       },
       true},
      {"between Runtime.enable and its world", &view, true,
       [](SemanticRuntimeFields& f) {
         f.pending = action(1);
         f.step = 2;
         f.runtime_enabled = true;
         f.world = preparing_world();
       },
       false},
      {"another view", &other_view, true, [](SemanticRuntimeFields&) {}, false},
      {"not the view's current registration", &view, false, [](SemanticRuntimeFields&) {}, false},
      {"not ready", &view, true, [](SemanticRuntimeFields& f) { f.ready = false; }, false},
      {"failed yet idle", &view, true, [](SemanticRuntimeFields& f) { f.phase = kRuntimeStateFailed; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SemanticRuntimeRecord state("w");
    state.view = &view;
    *state.cell.try_borrow_mut() = ready_fields();
    row.change(*state.cell.try_borrow_mut());
    // A second record with the same name "w" plays the view's current registration. Passing its
    // address must be refused, which shows that the record is matched by address and not by name.
    SemanticRuntimeRecord other("w");
    EXPECT_EQ(state_ready_for_view(state, row.view, row.registered ? &state : &other), row.accepted);
  }
  SemanticRuntimeRecord borrowed("w");
  borrowed.view = &view;
  *borrowed.cell.try_borrow_mut() = ready_fields();
  auto hold = borrowed.cell.try_borrow();
  EXPECT_FALSE(state_ready_for_view(borrowed, &view, &borrowed));
}

TEST(SemanticRuntimeStateServices, AnAnswerIsMarkedOnlyForTheOutstandingSerialOfAKnownWorld) {
  SemanticRuntimeRecord state("w");
  {
    auto f = state.cell.try_borrow_mut();
    f->request_serial = 5;
    // Set beforehand so that the final call can show that an accepted answer also marks the
    // follow-up as arrived.
    f->follow_up_expected = true;
  }
  // Serial 5 is the outstanding one, yet the answer is dropped because no context id is known.
  mark_answer_arrived(state, 5);
  EXPECT_FALSE(state.cell.try_borrow()->answer_arrived);
  state.cell.try_borrow_mut()->unique_context_id = "7.3";
  // Now the context is known but serial 4 is out of date, so the mark must still be missing. Only
  // the next call meets both conditions.
  mark_answer_arrived(state, 4);
  EXPECT_FALSE(state.cell.try_borrow()->answer_arrived);
  mark_answer_arrived(state, 5);
  EXPECT_TRUE(state.cell.try_borrow()->answer_arrived);
  EXPECT_TRUE(state.cell.try_borrow()->follow_up_arrived);
}

TEST(SemanticRuntimeStateServices, CancellingAnswersOnlyItsOwnActionAndContinuesTheState) {
  std::vector<std::uint8_t> replies;
  int continued = 0;
  int deferred = 0;
  SemanticRuntimeRecord state("w");
  // Two counters keep the outcomes apart: the continuation runs after a completed cancel, the
  // owner callback when the cell was busy.
  state.continuation = [&] { ++continued; };
  state.owner_callback = [&] { ++deferred; };
  {
    auto f = state.cell.try_borrow_mut();
    f->phase = kRuntimeStateLive;
    f->pending = action(7, &replies);
    f->pending_text = "half";
    f->world = preparing_world();
    f->runtime_enabled = true;
  }
  // The pending action has identity 7, so asking for 8 returns 0 and must leave the reply and the
  // phase untouched.
  EXPECT_EQ(cancel_pending_action(state, 8), 0);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(state.cell.try_borrow()->phase, kRuntimeStateLive);
  {
    // With the cell borrowed, nothing can be cancelled: the call returns 0 and runs the owner
    // callback instead. The action stays pending, which is why the same identity succeeds once the
    // borrow is gone.
    auto hold = state.cell.try_borrow();
    EXPECT_EQ(cancel_pending_action(state, 7), 0);
  }
  EXPECT_EQ(deferred, 1);
  EXPECT_TRUE(replies.empty());

  EXPECT_EQ(cancel_pending_action(state, 7), 1);
  EXPECT_EQ(replies, std::vector<std::uint8_t>{15});
  EXPECT_EQ(continued, 1);
  // Borrowed only after the successful call, since a borrow taken earlier would have made that
  // call defer again.
  auto f = state.cell.try_borrow();
  EXPECT_EQ(f->phase, kRuntimeStateFailed);
  EXPECT_FALSE(f->pending || f->pending_text);
  EXPECT_TRUE(world_record_empty(f->world));
  // The runtime was on when its operation was dropped. Owing clean-up keeps the flags in
  // agreement, because nothing pending with the runtime on is otherwise a mismatch.
  EXPECT_TRUE(f->cleanup_owed);

  // A read is no action to cancel.
  SemanticRuntimeRecord reading("w");
  // The identity matches, so only the action flag can be the reason for the refusal.
  reading.cell.try_borrow_mut()->pending = PendingRuntimeOperation{.action = false, .identity = 7, .reply = {}};
  EXPECT_EQ(cancel_pending_action(reading, 7), 0);
  EXPECT_TRUE(reading.cell.try_borrow()->pending);
}

TEST(SemanticRuntimeStateServices, ReactionsAbandonALivePortOrMoveTheRecordButNeverARetiredOne) {
  struct Row {
    const char* what;
    bool alive;
    // Phases are plain numbers in this table: 0 is new, 1 is live and 4 is retired. Without a
    // port, a loss moves a live record to 2 and a refusal moves it to 3, while 4 never changes.
    std::uint8_t phase;
    bool ready;
    int reaction;  // 0 loss, 1 refusal, 2 document event
    // The two arguments handed to abandon_port_entry, {2, 11} for a loss and {3, 10} for a
    // refusal. The record's phase then stays at 1, so this pair is what shows the reaction.
    std::vector<std::pair<int, int>> abandoned;
    std::uint8_t phase_after;
    // Empty for losses and refusals, where no answer is read. A document event gives 0 when it is
    // accepted and 1 when it is not; a refusal calls the owner only if a port is present.
    std::optional<std::uint8_t> answer;
    int owner_calls;
  };
  const Row rows[] = {
      {"loss, alive", true, 1, true, 0, {{2, 11}}, 1, std::nullopt, 0},
      {"refusal, alive", true, 1, true, 1, {{3, 10}}, 1, std::nullopt, 0},
      {"loss, record", false, 1, true, 0, {}, 2, std::nullopt, 0},
      {"refusal, record", false, 1, true, 1, {}, 3, std::nullopt, 0},
      {"loss, retired record", false, 4, true, 0, {}, 4, std::nullopt, 0},
      {"refusal, retired record", false, 4, true, 1, {}, 4, std::nullopt, 0},
      {"document, alive, ready and new", true, 0, true, 2, {}, 1, 0, 0},
      {"document, alive, new but not ready", true, 0, false, 2, {}, 3, 1, 1},
      {"document, alive, already live", true, 1, true, 2, {}, 3, 1, 1},
      {"document, alive, retired", true, 4, true, 2, {}, 4, 1, 1},
      {"document, record, new", false, 0, false, 2, {}, 1, 0, 0},
      {"document, record, live", false, 1, false, 2, {}, 3, 1, 0},
      {"document, retired record", false, 4, false, 2, {}, 4, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::pair<int, int>> abandoned;
    int owner_calls = 0;
    SemanticRuntimeRecord state("w");
    state.owner_callback = [&] { ++owner_calls; };
    // A record counts as alive here simply because this callback is set. It also decides whether
    // ready matters: a new record without a port accepts the document even though it is not ready.
    if (row.alive) state.abandon_port_entry = [&](std::uint8_t s, std::uint8_t r) { abandoned.emplace_back(s, r); };
    {
      auto f = state.cell.try_borrow_mut();
      f->phase = row.phase;
      f->ready = row.ready;
    }
    std::optional<std::uint8_t> answer;
    if (row.reaction == 2) {
      answer = react_to_document_event(state);
    } else {
      react_to_view_event(state, row.reaction == 0 ? RuntimeStateEvent::Loss : RuntimeStateEvent::Refusal);
    }
    EXPECT_EQ(abandoned, row.abandoned);
    EXPECT_EQ(state.cell.try_borrow()->phase, row.phase_after);
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(owner_calls, row.owner_calls);
  }
  SemanticRuntimeRecord borrowed("w");
  borrowed.abandon_port_entry = [](std::uint8_t, std::uint8_t) {};
  // With a port present but the cell held, the document event cannot be applied and is answered
  // like a refused one.
  auto hold = borrowed.cell.try_borrow();
  EXPECT_EQ(react_to_document_event(borrowed), 1);
  EXPECT_EQ(react_to_document_rotated(borrowed), 1);  // nothing to rotate with
}

}  // namespace semantic_state_services_test
