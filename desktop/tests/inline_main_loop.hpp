#pragma once

// The engine's UI-thread part run inside each call, for tests whose own thread holds the engine host and plays the
// main loop.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/platform/clock.hpp"

namespace inline_main_loop {

// Runs each closure at once unless told to refuse, as a main loop that is closing would. A closure posted to run
// later is refused, unless the test asks for posts to be queued until it runs them.
class InlineLoop final : public nomvel::engine::MainLoopDispatcher {
 public:
  bool run_on_main_loop(nomvel::engine::MainLoopClosure closure) override {
    if (refusing) return false;
    closure();
    return true;
  }
  bool post_to_main_loop(nomvel::engine::MainLoopClosure closure) override {
    if (refusing || !queues_posts) return false;
    posted.push_back(std::move(closure));
    return true;
  }
  // Runs the queued posts, those they post included; answers how many ran.
  std::size_t run_posted() {
    std::size_t ran = 0;
    while (!posted.empty()) {
      auto next = std::move(posted.front());
      posted.erase(posted.begin());
      next();
      ++ran;
    }
    return ran;
  }
  bool refusing = false;
  bool queues_posts = false;
  std::vector<nomvel::engine::MainLoopClosure> posted;
};

// Runs the body on a thread of its own, where the host it installs ends with it.
inline void on_own_thread(std::move_only_function<void()> body) {
  auto thread = nomvel::base::Thread::start("engine-port-test", std::move(body));
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(thread->join_until(nomvel::platform::Clock::time_point::max()).has_value());
}

}  // namespace inline_main_loop
