#include "nomvel/desktop/engine_port.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "nomvel/base/thread.hpp"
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
  }
  std::vector<int> operations;
  std::vector<bool> flags;
};

// Runs the body on a thread of its own, where the host it installs ends with it.
void on_own_thread(std::move_only_function<void()> body) {
  auto thread = base::Thread::start("desktop-port-test", std::move(body));
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(thread->join_until(platform::Clock::time_point::max()).has_value());
}

TEST(DesktopEnginePort, TheShellsOperationsReachTheirRowsAndAnswerTheirBytes) {
  on_own_thread([] {
    auto bodies = std::make_shared<Recorder>();
    engine::PreparedHostInputs inputs;
    inputs.port_tasks = bodies;
    ASSERT_TRUE(engine::install_host_cell(std::move(inputs)).has_value());
    auto loop = std::make_shared<InlineLoop>();
    auto registry = engine::new_view_registry();
    std::vector<std::string> failures;
    engine::EnginePortParts parts;
    parts.dispatcher = loop;
    parts.registry = registry;
    parts.sink = engine::new_caller_sink();
    parts.failure = [&](std::string_view text) { failures.emplace_back(text); };
    desktop::DesktopEnginePort port(std::make_shared<engine::EnginePort>(std::move(parts)));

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
    loop->refusing = true;
    EXPECT_EQ(port.reload_view(item), app::kEngineNotAdmitted);
    loop->refusing = false;
    EXPECT_EQ(port.close_view(item), app::kEngineQueued);
    EXPECT_EQ(port.go_back(item), app::kEngineNotAdmitted);  // closed: the id is retired
    EXPECT_EQ(port.reload_view(core::ids::ItemId::generate()), app::kEngineNotAdmitted);
    EXPECT_EQ(bodies->operations, (std::vector<int>{21, 22, 24, 40, 56, 29}));
    EXPECT_FALSE(bodies->flags[3]);  // backwards
    EXPECT_TRUE(failures.empty());
  });
}

}  // namespace desktop_engine_port_test
