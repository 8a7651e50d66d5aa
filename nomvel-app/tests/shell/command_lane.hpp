#pragma once
// The store reader's command lane without its reader thread: the tests count the queued jobs and run the oldest one
// as the reader would, getting the result message it would post to the shell.

#include <cstddef>
#include <optional>
#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app::test_support {

inline std::size_t queued_command_jobs(StoreReaderQueue& queue) {
  return queue.lanes.recover([](StoreReaderQueue::Lanes& lanes, bool) { return lanes.command_lane.size(); });
}

// Everything the job gives (its result and the change it reports); none when the lane is empty.
inline std::optional<StoreReadOutput> run_oldest_command_job_whole(StoreReaderQueue& queue, AppStorePort& store) {
  StoreReadJob job = queue.lanes.recover([](StoreReaderQueue::Lanes& lanes, bool) {
    StoreReadJob front;
    if (!lanes.command_lane.empty()) {
      front = std::move(lanes.command_lane.front());
      lanes.command_lane.pop_front();
    }
    return front;
  });
  if (!job) return std::nullopt;
  return job(store);
}

// None when the lane is empty or the job posts nothing.
inline std::optional<ShellMessage> run_oldest_command_job(StoreReaderQueue& queue, AppStorePort& store) {
  auto output = run_oldest_command_job_whole(queue, store);
  if (!output) return std::nullopt;
  return std::move(output->result);
}

}  // namespace nomvel::app::test_support
