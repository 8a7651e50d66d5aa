#pragma once
// The process's blocking pool outlives every test's io_context. A job's completion resumes its caller on the
// caller's io_context while the pool thread still holds that context's count of outstanding work for a moment (Asio
// releases it after handing the result over), and a job still running hands its result over later: a test that
// destroys its io_context first waits here until every pool thread has finished what it was running.

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "nomvel/desktop/startup.hpp"

namespace blocking_pool_settle {

// True once each of the pool's threads took one of the barrier's tasks (a thread runs one at a time, so all of
// them held at once means none is still in an earlier job); false when `bound` passed first.
inline bool settle_blocking_pool(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  struct Barrier {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool released = false;
  };
  constexpr std::size_t threads = nomvel::desktop::kBlockingPoolThreads;
  const auto barrier = std::make_shared<Barrier>();
  for (std::size_t i = 0; i < threads; ++i) {
    asio::post(nomvel::desktop::process_blocking_pool(), [barrier] {
      std::unique_lock held(barrier->lock);
      ++barrier->arrived;
      barrier->changed.notify_all();
      barrier->changed.wait(held, [&] { return barrier->released; });
    });
  }
  std::unique_lock held(barrier->lock);
  const bool all = barrier->changed.wait_for(held, bound, [&] { return barrier->arrived == threads; });
  barrier->released = true;
  barrier->changed.notify_all();
  return all;
}

}  // namespace blocking_pool_settle
