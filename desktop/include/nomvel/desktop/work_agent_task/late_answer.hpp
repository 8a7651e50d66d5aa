#pragma once
// An answer the engine gives on its UI thread to a wait on a task's runtime thread. The engine may answer after the
// wait ended (its deadline passed, the task was stopped, or the runtime went with its executor): the waiting side
// closes the slot as it leaves, which lets its channel go while its executor lives, and a later answer is dropped:
// a channel must neither be sent to nor destroyed after its executor's context.

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>
#include <utility>

namespace nomvel::desktop::work_agent_task {

template <class T>
class LateAnswerSlot {
 public:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

  explicit LateAnswerSlot(const asio::any_io_executor& executor) : channel_(std::make_shared<Channel>(executor, 1)) {}

  // From any thread; false once the slot is closed (or already holds an answer).
  bool answer(T value) {
    const std::lock_guard held(lock_);
    return channel_ && channel_->try_send(asio::error_code{}, std::move(value));
  }
  void close() {
    std::shared_ptr<Channel> closing;
    const std::lock_guard held(lock_);
    closing = std::move(channel_);
  }
  // The waiting side's; none once closed.
  std::shared_ptr<Channel> channel() {
    const std::lock_guard held(lock_);
    return channel_;
  }

  // Closes the slot when the waiting frame goes, however it goes.
  class Closer {
   public:
    explicit Closer(std::shared_ptr<LateAnswerSlot> slot) : slot_(std::move(slot)) {}
    ~Closer() { slot_->close(); }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;

   private:
    std::shared_ptr<LateAnswerSlot> slot_;
  };

 private:
  std::mutex lock_;
  std::shared_ptr<Channel> channel_;
};

}  // namespace nomvel::desktop::work_agent_task
