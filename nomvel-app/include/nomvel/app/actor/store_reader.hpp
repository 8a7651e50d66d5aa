#pragma once
// The store reader: a worker thread, "nomvel-store-reader", that runs the shell's slow or large storage reads so that
// the shell never waits for storage. The shell queues a read job; the reader runs it against its own reference to the
// store port and posts the result back into the shell's mailbox through a weak handle, so the reader never keeps the
// shell alive. Closing the queue discards what is queued and ends the reader.

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/wake_word.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

class AppStorePort;
struct ShellSharedState;

// Runs against the store port and gives the message that carries its result to the shell, or nothing to post.
using StoreReadJob = std::move_only_function<std::optional<ShellMessage>(AppStorePort&)>;

struct StoreReaderQueue {
  explicit StoreReaderQueue(platform::Clock& clock = platform::real_clock());
  ~StoreReaderQueue();

  struct Jobs {
    std::deque<StoreReadJob> queued;
    bool closed = false;
  };
  base::PoisonableLock<Jobs> jobs;
  base::WakeWord wake;  // the reader waits here
};

// Queues a job and wakes the reader; false (the job is dropped) once the queue is closed.
bool queue_store_read_job(StoreReaderQueue& queue, StoreReadJob job);
// Marks the queue closed, discards every queued job and wakes the reader.
void close_store_reader_queue(StoreReaderQueue& queue);

// The body of "nomvel-store-reader": runs the queued jobs in order until the queue is closed.
void run_store_reader_thread(std::shared_ptr<AppStorePort> store, std::shared_ptr<StoreReaderQueue> queue,
                             std::weak_ptr<ShellSharedState> shell);

}  // namespace nomvel::app
