#include "nomvel/desktop/engine_port.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/engine_event_forwarding.hpp"
#include "nomvel/engine/host_queue.hpp"

namespace desktop_engine_port_test {

using namespace nomvel;
using engine::PortAnswer;

// The UI thread's part runs inside each call: the test's thread holds the host and plays the main loop.
class InlineLoop final : public engine::MainLoopDispatcher {
 public:
  bool run_on_main_loop(engine::MainLoopClosure closure) override {
    if (refusing) return false;
    closure();
    return true;
  }
  bool refusing = false;
};

class Recorder final : public engine::PortTaskBodies {
 public:
  void run_port_task(engine::EngineHost&, engine::PortTask& task) override {
    operations.push_back(task.operation);
    flags.push_back(task.call.flag);
    tokens.push_back(task.call.token);
    actions.push_back(task.call.action);
    numbers.push_back(task.call.number);
    if (const auto* text = task.call.payload.get<std::string>()) payloads.push_back(*text);
  }
  std::vector<int> operations;
  std::vector<bool> flags;
  std::vector<std::uint64_t> tokens;
  std::vector<std::uint8_t> actions;
  std::vector<double> numbers;
  std::vector<std::string> payloads;
};

// Runs the body on a thread of its own, where the host it installs ends with it.
void on_own_thread(std::move_only_function<void()> body) {
  auto thread = base::Thread::start("desktop-port-test", std::move(body));
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(thread->join_until(platform::Clock::time_point::max()).has_value());
}

// The engine's port over a host (installed on the calling thread) whose task bodies only record, and a main loop
// that runs each task inline unless told to refuse.
struct RecordedPort {
  std::shared_ptr<Recorder> bodies = std::make_shared<Recorder>();
  std::shared_ptr<InlineLoop> loop = std::make_shared<InlineLoop>();
  engine::SharedViewRegistry registry = engine::new_view_registry();
  std::vector<std::string> failures;
  std::shared_ptr<engine::EnginePort> port;

  bool start() {
    engine::PreparedHostInputs inputs;
    inputs.port_tasks = bodies;
    if (!engine::install_host_cell(std::move(inputs)).has_value()) return false;
    engine::EnginePortParts parts;
    parts.dispatcher = loop;
    parts.registry = registry;
    parts.sink = engine::new_caller_sink();
    parts.failure = [this](std::string_view text) { failures.emplace_back(text); };
    port = std::make_shared<engine::EnginePort>(std::move(parts));
    return true;
  }
};

TEST(DesktopEnginePort, TheShellsOperationsReachTheirRowsAndAnswerTheirBytes) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    auto& [bodies, loop, registry, failures, engine_port] = engine_side;
    desktop::DesktopEnginePort port(engine_port);

    const auto item = core::ids::ItemId::generate();
    const auto profile = core::ids::ProfileId::generate();
    {
      std::lock_guard lock(registry->mutex);
      ASSERT_TRUE(engine::register_view(registry->state, engine::key_of(item.value()),
                                        engine::key_of(profile.value())));
    }
    EXPECT_EQ(port.reload_view(item), app::kEngineQueued);
    EXPECT_EQ(port.hard_reload_view(item), app::kEngineQueued);
    EXPECT_EQ(port.go_back(item), app::kEngineQueued);
    EXPECT_EQ(port.find_in_page(item, "needle", false), app::kEngineQueued);
    EXPECT_EQ(port.print_item(item), app::kEngineQueued);
    EXPECT_EQ(port.go_forward(item), app::kEngineQueued);
    EXPECT_FALSE(port.request_history_list_engine(item, 77));  // false: not refused
    EXPECT_EQ(port.open_item_devtools(item), app::kEngineQueued);
    EXPECT_TRUE(port.can_mute_tabs());
    EXPECT_EQ(port.set_view_muted(item, true), app::kEngineQueued);
    EXPECT_EQ(port.media_command(item, {app::media_command_kind::kSeek, 12.5, false}), app::kEngineQueued);
    EXPECT_EQ(port.media_command(item, {app::media_command_kind::kVideoWindow, 0, true}), app::kEngineUnsupported);
    loop->refusing = true;
    EXPECT_EQ(port.reload_view(item), app::kEngineNotAdmitted);
    EXPECT_TRUE(port.request_history_list_engine(item, 78));
    loop->refusing = false;
    EXPECT_EQ(port.close_view(item), app::kEngineQueued);
    EXPECT_EQ(port.go_back(item), app::kEngineNotAdmitted);  // closed: the id is retired
    EXPECT_EQ(port.reload_view(core::ids::ItemId::generate()), app::kEngineNotAdmitted);
    EXPECT_EQ(bodies->operations, (std::vector<int>{21, 22, 24, 40, 56, 25, 26, 57, 36, 39, 29}));
    EXPECT_FALSE(bodies->flags[3]);  // backwards
    EXPECT_TRUE(bodies->flags[8]);   // muted
    EXPECT_EQ(bodies->actions[9], app::media_command_kind::kSeek);
    EXPECT_EQ(bodies->numbers[9], 12.5);
    EXPECT_EQ(bodies->tokens[6], 77u);  // the history request's word
    EXPECT_TRUE(failures.empty());
  });
}

// The shortcut-policy state's callback hands each recomputed policy to the engine; a main loop that will not take
// it reports the refusal through the port.
TEST(DesktopEnginePort, AShortcutPolicyReachesTheEngineOrItsRefusalIsReported) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    engine::EnginePort& port = *engine_side.port;

    desktop::push_shortcut_policy(port, engine::EngineRecord::of(std::string("work pane shown")));
    EXPECT_EQ(engine_side.bodies->operations, std::vector<int>{60});
    EXPECT_EQ(engine_side.bodies->payloads, std::vector<std::string>{"work pane shown"});
    engine_side.loop->refusing = true;
    desktop::push_shortcut_policy(port, engine::EngineRecord::of(std::string("work pane hidden")));
    EXPECT_EQ(engine_side.bodies->operations, std::vector<int>{60});
    EXPECT_EQ(engine_side.failures, std::vector<std::string>{std::string(engine::kShortcutPolicyNotAdmittedByLoop)});
  });
}

}  // namespace desktop_engine_port_test
