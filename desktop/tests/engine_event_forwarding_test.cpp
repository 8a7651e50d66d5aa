/*
 * Checks the way from an engine event to the shell: forward_engine_event looks into an ingress
 * cell, and once a shell handle is published there the event becomes a message in the shell's
 * mailbox. The tests read the mailbox directly to see what arrived, what was dropped and which
 * kind the message has. Publishing has to come first, since an event forwarded earlier is lost and
 * not kept for later. The last two tests cover the other direction, a notice to the main web view
 * and the script text that dispatches an event there.
 */
#include "nomvel/desktop/engine_event_forwarding.hpp"

#include <gtest/gtest.h>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/platform/fakes.hpp"
#include "shell_event_host_stand_in.hpp"

namespace engine_event_forwarding_test {

using namespace nomvel;
using app::EngineEvent;
using app::EngineEventKind;

// The member order matters: the clock is built first because the state, workers and gate are
// constructed from it, and the owner handle comes last because it takes all three.
struct Shell {
  platform::ManualClock clock;
  std::shared_ptr<app::ShellSharedState> state = std::make_shared<app::ShellSharedState>(clock);
  std::shared_ptr<app::AppWorkerSet> workers = std::make_shared<app::AppWorkerSet>(clock);
  std::shared_ptr<app::ShellStartGate> gate = std::make_shared<app::ShellStartGate>(clock);
  app::ShellActorHandle owner = app::ShellActorHandle::owner(state, workers, gate);

  std::size_t queued() {
    return state->mailbox.recover([](app::ShellMailbox& box, bool) { return box.main.size(); });
  }
};

// The view number goes into the low half of the id and 7 into the high half, so view_of gets the
// same number back by reading the low half alone.
EngineEvent loading_of(std::uint64_t view) {
  app::ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{7, view});
  report.flags[0] = 1;
  return EngineEvent::of<EngineEventKind::LoadingChanged>(std::move(report));
}

// The view an engine-event message reports about, read back from its record.
std::optional<std::uint64_t> view_of(app::ShellMessage& message) {
  // Messages of other kinds give nullopt, which lets a test drain a mixed mailbox and pick out the
  // engine events.
  if (message.kind() != app::kShellEngineEvent) return std::nullopt;
  auto* event = message.attached<EngineEvent>(app::kEngineEventRecordAt);
  if (event == nullptr || event->as<app::ViewReport>() == nullptr) return std::nullopt;
  return event->as<app::ViewReport>()->view.value().lo;
}

TEST(EngineEventForwarding, EventsBeforeTheIngressIsPublishedNeverReachTheShell) {
  Shell shell;
  desktop::EngineIngressCell cell;
  desktop::forward_engine_event(cell, loading_of(1));
  EXPECT_EQ(shell.queued(), 0u);

  ASSERT_TRUE(cell.publish(shell.owner.weak()));
  // A second publish is refused and the first handle stays in force, as the arrival of event 2
  // below shows. Event 1 does not turn up late: the queue holds one message.
  EXPECT_EQ(cell.publish(shell.owner.weak()), std::unexpected(desktop::kIngressPublishedTwice));
  desktop::forward_engine_event(cell, loading_of(2));
  ASSERT_EQ(shell.queued(), 1u);
  app::ShellMessage message = app::recv_shell_message(*shell.state);
  EXPECT_EQ(message.byte(app::kEngineEventKindAt), static_cast<std::uint8_t>(EngineEventKind::LoadingChanged));
  EXPECT_EQ(view_of(message), 2u);
}

TEST(EngineEventForwarding, APagesCommandTravelsAsTheShellsCommandForTheItemsWindow) {
  Shell shell;
  desktop::EngineIngressCell cell;
  ASSERT_TRUE(cell.publish(shell.owner.weak()));
  engine::ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{7, 9});
  report.text = "tab.new";
  desktop::forward_engine_event(cell, EngineEvent::of<EngineEventKind::PageWindowCommand>(std::move(report)));
  ASSERT_EQ(shell.queued(), 1u);
  app::ShellMessage message = app::recv_shell_message(*shell.state);
  // The shell reads it as its own kind: the item where a command's item stands, the id where its text does.
  EXPECT_EQ(message.kind(), app::shell_kind::kItemWindowCommand);
  EXPECT_EQ(app::command_item(message), core::ids::ItemId(core::Ulid{7, 9}));
  const std::string* text = message.attached<std::string>(app::kCommandTextAt);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "tab.new");
}

// The mailbox full of messages it may not evict: the event is refused and lost, and the sink goes on at once.
TEST(EngineEventForwarding, AFullMailboxLosesOneEventAndTakesTheNextOnceThereIsRoom) {
  constexpr std::uint8_t kUnkeyed = 9;  // neither priority nor coalescing
  Shell shell;
  desktop::EngineIngressCell cell;
  ASSERT_TRUE(cell.publish(shell.owner.weak()));
  for (std::size_t i = 0; i < app::kShellMailboxLimit; ++i) {
    ASSERT_TRUE(app::shell_mailbox_push(*shell.state, app::ShellMessage(kUnkeyed)));
  }
  desktop::forward_engine_event(cell, loading_of(1));
  // The length alone would not show which message was given up, so the drain below looks for event
  // 1 as well.
  EXPECT_EQ(shell.queued(), app::kShellMailboxLimit);
  // Taking one filler message frees exactly one slot, and event 2 fills the mailbox to its limit
  // again.
  EXPECT_EQ(app::recv_shell_message(*shell.state).kind(), kUnkeyed);
  desktop::forward_engine_event(cell, loading_of(2));
  ASSERT_EQ(shell.queued(), app::kShellMailboxLimit);
  std::vector<std::uint64_t> views;
  while (shell.queued() > 0) {
    app::ShellMessage m = app::recv_shell_message(*shell.state);
    if (const auto view = view_of(m)) views.push_back(*view);
  }
  // The fillers carry no view, so the list holds just the 2: event 1 neither waited for room nor
  // pushed a filler out.
  EXPECT_EQ(views, std::vector<std::uint64_t>{2});
}

TEST(EngineEventForwarding, DownloadsChangesGoToTheMainViewOnly) {
  shell_event_host_stand_in::Host host;
  const core::ids::ProfileId profile(core::Ulid{3, 9});
  desktop::notify_downloads_changed(host, profile);
  const std::string id = profile.to_string();
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(host.emitted, (std::vector<shell_event_host_stand_in::Emitted>{
                              {"main", "nomvel:downloads-changed", "{\"profile\":\"" + id + "\"}"}}));
}

TEST(EngineEventForwarding, TheDispatchScriptEscapesTheEventName) {
  // The name is escaped here, but the detail goes in as it stands, so a caller has to pass
  // finished JSON such as null.
  EXPECT_EQ(desktop::dispatch_event_script("nomvel:a\"b", "null"),
            "window.dispatchEvent(new CustomEvent(\"nomvel:a\\\"b\",{detail:null}));");
}

}  // namespace engine_event_forwarding_test
