#pragma once
// Tests of the UI thread's engine state run their body on a thread of its own: the host cell, the queue and the
// flags are thread-local, so every test starts from an empty thread and a host installed there ends with it.

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "nomvel/base/thread.hpp"

namespace ui_thread {

// Runs `body` on a new thread playing the UI thread and waits until the thread, and its thread-local state, is gone.
inline void on_ui_thread(std::move_only_function<void()> body) {
  auto thread = nomvel::base::Thread::start("engine-ui-test", std::move(body));
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(thread->join_until(nomvel::platform::Clock::time_point::max()).has_value());
}

}  // namespace ui_thread
