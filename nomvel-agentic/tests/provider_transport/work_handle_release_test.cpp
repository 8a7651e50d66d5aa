#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_stand_in.hpp"
#include "fake_agent_protocol.hpp"
#include "nomvel/agentic/provider_transport/work_handle_release.hpp"

namespace work_handle_release_test {

using namespace nomvel::agentic::provider_transport;

// Records its closing; dropping it is seen through the flag it shares with the test.
class RecordingTask final : public ActiveAgentTask {
 public:
  // The flag is shared because it has to be read after the task has been destroyed.
  explicit RecordingTask(std::shared_ptr<bool> dropped) : dropped_(std::move(dropped)) {}
  ~RecordingTask() override { *dropped_ = true; }
  // Empty until the task is closed, so "never closed" differs from "closed with false".
  std::optional<bool> closed_with_flag;

 private:
  std::shared_ptr<bool> dropped_;
};

// Stands in for the page object and only reports its own end, which shows that the release
// destroyed it instead of passing it on.
class DroppedPageObject final : public AttachedPageObject {
 public:
  explicit DroppedPageObject(std::shared_ptr<bool> dropped) : dropped_(std::move(dropped)) {}
  ~DroppedPageObject() override { *dropped_ = true; }

 private:
  std::shared_ptr<bool> dropped_;
};

// Has no content of its own; the steps recognise the page by its address.
class RecordingPage final : public WorkPageState {};

// The controller's three operations as the release runs them, in the order it runs them.
class RecordingSteps final : public ControllerWorkSteps {
 public:
  // Takes the task over and hands the same one back, so closing does not end its life; the release
  // decides where it goes next. The downcast is valid because the fixture below puts only
  // RecordingTask objects into a work.
  ClosedAgentTask close_agent_task(std::unique_ptr<ActiveAgentTask> task, bool flag) override {
    order.push_back("close");
    static_cast<RecordingTask&>(*task).closed_with_flag = flag;
    return {std::move(task), 50};
  }
  std::expected<WorkPageState*, ControllerFault> current_page_state(ControllerWorkState& state) override {
    order.push_back("page");
    // The release strips the state before it journals.
    stripped_before_journal = std::holds_alternative<std::monostate>(state.model_access) && !state.transport &&
                              !state.page_object;
    // The missing page is reported as a fault, which must stop only the journaling: the work is
    // still returned.
    if (!has_page) return std::unexpected(ControllerFault{ControllerFaultKind::Contract, {}});
    return &page;
  }
  ControllerFaultKind push_work_event(WorkPageState& target, const WorkEvent& event) override {
    order.push_back("journal");
    // The event must go to the very page that current_page_state handed out, so addresses are
    // compared.
    EXPECT_EQ(&target, &page);
    journal.push_back(event);
    // A full journal's answer is ignored.
    return ControllerFaultKind::Backpressure;
  }

  bool has_page = true;
  RecordingPage page;
  std::vector<std::string> order;
  std::vector<WorkEvent> journal;
  bool stripped_before_journal = false;
};

// A work state with every part filled in, plus the handles needed to observe those parts
// afterwards. Tests move `state` out, while the flags, the registry, the slot and the steps stay
// behind.
struct Work {
  Work() {
    state->active_task = std::make_unique<RecordingTask>(task_dropped);
    state->start = WorkStartRecord{"Find the invoice total"};
    state->model_access = DirectRouteKey{ProviderKind::OpenAi, nomvel::platform::SecretText("sk-test-release-0001")};
    state->transport = std::make_unique<AgentProviderTransport>(
        provider_endpoint_urls(agent_stand_in::kTestTimeouts).value());
    // A second owner of the registry, taken while the transport exists, so its status can still be
    // asked for once the transport has been dropped.
    registry = state->transport->registry;
    state->page_object = std::make_unique<DroppedPageObject>(page_object_dropped);
  }

  std::unique_ptr<ControllerWorkState> state = std::make_unique<ControllerWorkState>();
  std::shared_ptr<bool> task_dropped = std::make_shared<bool>(false);
  std::shared_ptr<bool> page_object_dropped = std::make_shared<bool>(false);
  std::shared_ptr<AgentCallRegistry> registry;
  std::shared_ptr<WorkReturnSlot> owner = new_work_return_slot();
  std::shared_ptr<RecordingSteps> steps = std::make_shared<RecordingSteps>();
};

// The form a slot holds, read under its lock: 0 waiting, 1 returned, 2 the run body's outcome.
std::size_t form_of(WorkReturnSlot& slot) {
  // Goes through recover rather than with, because the slot may be poisoned and its form must be
  // readable all the same.
  return slot.recover([](WorkReturnForm& form, bool) { return form.index(); });
}

// Empty when the slot holds anything but a returned work, so comparing it with a fault also proves
// that the work arrived.
std::optional<ControllerFault> returned_fault(WorkReturnSlot& slot) {
  return slot.recover([](WorkReturnForm& form, bool) -> std::optional<ControllerFault> {
    if (const auto* returned = std::get_if<ReturnedWork>(&form)) return returned->fault;
    return std::nullopt;
  });
}

// Poisons the slot by letting an exception leave a callback that runs inside it. The exception is
// caught here, and the form itself is not changed.
void poison(WorkReturnSlot& slot) {
  try {
    static_cast<void>(slot.with([](WorkReturnForm&) -> int { throw 1; }));
  } catch (int) {
  }
}

// The defaults describe the plain case: a state, no redirect, a page, and a shutdown fault
// returned to the owner. Each row names only what differs, in the order of the members, as
// designated initializers require.
TEST(WorkHandleRelease, WhichSlotGetsWhatAndWhatIsJournaled) {
  struct Case {
    const char* name;
    bool has_state = true;
    bool redirect = false;
    bool has_page = true;
    bool outcome_written = false;
    bool poisoned = false;
    ControllerFault recorded{};
    std::size_t owner_form = 1;
    std::size_t redirect_form = 0;
    ControllerFault fault{ControllerFaultKind::Shutdown, {}};
    std::size_t journaled = 1;
  };
  const ControllerFault backpressure{ControllerFaultKind::Backpressure, {1, 2, 3, 4}};
  const Case cases[] = {
      {.name = "a handle without a work state", .has_state = false, .owner_form = 0, .journaled = 0},
      {.name = "no recorded fault: shutdown with zero detail"},
      {.name = "a recorded fault unchanged", .recorded = backpressure, .fault = backpressure},
      {.name = "an outcome already written is kept", .outcome_written = true, .owner_form = 2},
      {.name = "a redirect slot receives the work", .redirect = true, .owner_form = 0, .redirect_form = 1},
      {.name = "no page state: returned, nothing journaled", .has_page = false, .journaled = 0},
      {.name = "a poisoned slot is used all the same", .poisoned = true},
  };
  for (const auto& c : cases) {
    Work work;
    work.steps->has_page = c.has_page;
    work.state->fault = c.recorded;
    if (c.outcome_written) {
      // Fills the slot before the release runs, so its form has index 2 and must still have it
      // afterwards.
      static_cast<void>(work.owner->with([](WorkReturnForm& form) { form = WorkRunOutcome{7}; }));
    }
    if (c.poisoned) poison(*work.owner);
    auto redirect = c.redirect ? new_work_return_slot() : nullptr;
    {
      // Without a state the work stays in the fixture, which is why such a row expects the task
      // not to be dropped.
      ControllerWorkHandle handle(c.has_state ? std::move(work.state) : nullptr, work.owner, redirect, work.steps);
      release_controller_work_handle(handle);
      EXPECT_FALSE(handle.holds_work()) << c.name;
      // Released once: the handle's own end finds nothing left to release.
    }
    EXPECT_EQ(form_of(*work.owner), c.owner_form) << c.name;
    if (redirect) EXPECT_EQ(form_of(*redirect), c.redirect_form) << c.name;
    WorkReturnSlot& chosen = redirect ? *redirect : *work.owner;
    // Checked only where a work was returned: the other rows leave the slot waiting or holding its
    // outcome, and there is no fault to read.
    if (c.has_state && !c.outcome_written) EXPECT_EQ(returned_fault(chosen), c.fault) << c.name;
    // The journal does not depend on the slot: with an outcome already written the work is
    // dropped, yet its event is still recorded.
    ASSERT_EQ(work.steps->journal.size(), c.journaled) << c.name;
    if (c.journaled) {
      EXPECT_EQ(work.steps->journal[0].kind, 34) << c.name;
      EXPECT_TRUE(work.steps->journal[0].data.empty()) << c.name;
    }
    if (!c.has_state) EXPECT_TRUE(work.steps->order.empty()) << c.name;
    // A work the slot did not take is dropped whole, its closed task with it.
    EXPECT_EQ(*work.task_dropped, c.has_state && c.outcome_written) << c.name;
  }
}

TEST(WorkHandleRelease, TheReturnedWorkHoldsNoLivePart) {
  Work work;
  auto client = std::make_shared<fake_agent_protocol::ScriptedClient>();
  // The client is moved into the state on the next line, leaving the state as its only owner. The
  // weak pointer then expires exactly when the release lets go of it.
  const std::weak_ptr<fake_agent_protocol::ScriptedClient> client_seen = client;
  work.state->model_access = std::move(client);
  work.steps->has_page = true;
  {
    // No explicit release here: the end of the scope alone has to do the whole of it.
    ControllerWorkHandle handle(std::move(work.state), work.owner, nullptr, work.steps);
  }
  // The task is closed first, while its state is still whole, and the event is journaled last.
  EXPECT_EQ(work.steps->order, (std::vector<std::string>{"close", "page", "journal"}));
  EXPECT_TRUE(work.steps->stripped_before_journal);
  auto returned = work.owner->recover([](WorkReturnForm& form, bool) {
    return std::move(std::get<ReturnedWork>(form).state);
  });
  ASSERT_TRUE(returned);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(returned->model_access));
  EXPECT_TRUE(client_seen.expired());
  EXPECT_FALSE(returned->transport);
  // Dropping the transport stopped its agent context.
  EXPECT_TRUE(agent_context_status(*work.registry).value().stopped);
  EXPECT_TRUE(work.registry->context_signal().cancelled());
  EXPECT_FALSE(returned->page_object);
  EXPECT_TRUE(*work.page_object_dropped);
  ASSERT_TRUE(returned->start);
  // The start record itself stays, but its text is cleared.
  EXPECT_FALSE(returned->start->objective);
  ASSERT_TRUE(returned->active_task);
  EXPECT_EQ(static_cast<RecordingTask&>(*returned->active_task).closed_with_flag, false);
  // The closed task lives on inside the returned state, so its flag must still be false.
  EXPECT_FALSE(*work.task_dropped);
}

TEST(WorkHandleRelease, AWorkWithoutTaskOrStartRecordIsStillReturned) {
  Work work;
  work.state->active_task.reset();
  work.state->start.reset();
  work.state->transport.reset();
  ControllerWorkHandle handle(std::move(work.state), work.owner, nullptr, work.steps);
  release_controller_work_handle(handle);
  // With no task there is no "close" step; the other two still run.
  EXPECT_EQ(work.steps->order, (std::vector<std::string>{"page", "journal"}));
  EXPECT_EQ(returned_fault(*work.owner), (ControllerFault{ControllerFaultKind::Shutdown, {}}));
}

}  // namespace work_handle_release_test
