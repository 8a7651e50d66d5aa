#pragma once
// Work change notifications: one process-wide registry gives each Work a change channel, so that the waits of a run
// (the person's answers, page and local steps, file tools) wake as soon as their Work changes instead of polling the
// store. The code that changes a Work notifies by its identifier; waiters subscribe by the same identifier and look
// for a change since they last looked. The registry's lock is held only to subscribe and to notify; waking never
// waits on a receiver.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "nomvel/core/work/ids.hpp"

namespace nomvel::app::work {

class WorkChangeChannel;

// One receiver of a Work's channel, owned by its waiter; dropping it leaves the channel.
class WorkChangeReceiver {
 public:
  WorkChangeReceiver(WorkChangeReceiver&& other) noexcept;
  WorkChangeReceiver& operator=(WorkChangeReceiver&& other) noexcept;
  WorkChangeReceiver(const WorkChangeReceiver&) = delete;
  WorkChangeReceiver& operator=(const WorkChangeReceiver&) = delete;
  ~WorkChangeReceiver();

  // Calls `waker` once, at the next change or when the channel closes; at once when one came since the receiver
  // last looked. A later call replaces a waker not yet called; dropping the receiver drops it. The waker runs on
  // the notifying thread outside every lock, so it should only post or signal.
  void on_next_change(std::function<void()> waker);
  // Whether the channel can no longer change.
  bool closed() const;

 private:
  friend WorkChangeReceiver subscribe_work_changes(core::work::ids::WorkId id);
  friend bool work_change_pending(WorkChangeReceiver& receiver);
  // How many Works have a channel in the registry.
  std::size_t work_change_channel_count();
  WorkChangeReceiver(std::shared_ptr<WorkChangeChannel> channel, std::uint64_t slot, std::uint64_t seen)
      : channel_(std::move(channel)), slot_(slot), seen_(seen) {}
  void leave();

  std::shared_ptr<WorkChangeChannel> channel_;
  std::uint64_t slot_ = 0;
  std::uint64_t seen_ = 0;
};

// A receiver of the Work's channel (made when there is none) that has seen its current version: only later
// notifications count. Channels without receivers left are removed first.
WorkChangeReceiver subscribe_work_changes(core::work::ids::WorkId id);
// Advances the Work's channel and wakes its waiting receivers; a channel without receivers is removed, and a Work
// without a channel is ignored.
void notify_work_change(core::work::ids::WorkId id);
// True once per change (however many notifications it took) or while the channel is closed; the receiver then has
// seen the current version.
bool work_change_pending(WorkChangeReceiver& receiver);
// How many Works have a channel in the registry.
std::size_t work_change_channel_count();

}  // namespace nomvel::app::work
