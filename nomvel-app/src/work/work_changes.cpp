/*
 * Tells subscribers that a work item changed, through one versioned channel per id in a
 * process-wide registry. A notification raises the version and takes out the waiting wakers, and a
 * receiver detects the change by comparing the version with the one it last saw. Where both locks
 * are needed, the registry's is taken before the channel's. Wakers run with neither held, so they
 * may call back into this code.
 */
#include "nomvel/app/work/work_changes.hpp"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nomvel::app::work {

class WorkChangeChannel {
 public:
  std::mutex lock;
  std::uint64_t version = 0;
  std::uint64_t next_slot = 1;
  std::uint64_t receivers = 0;
  bool closed = false;
  // At most one waker per receiver, keyed by its slot.
  std::map<std::uint64_t, std::function<void()>> wakers;

  // Every waker taken under the lock, for the caller to run once it is let go.
  std::vector<std::function<void()>> advance() {
    const std::scoped_lock held(lock);
    ++version;
    std::vector<std::function<void()>> woken;
    woken.reserve(wakers.size());
    for (auto& [slot, waker] : wakers) woken.push_back(std::move(waker));
    // Wakers fire once; a receiver has to register again to hear of the next change.
    wakers.clear();
    return woken;
  }
  bool unheard() {
    const std::scoped_lock held(lock);
    return receivers == 0;
  }
};

namespace {

struct WorkChangeRegistry {
  std::mutex lock;
  std::unordered_map<core::work::ids::WorkId, std::shared_ptr<WorkChangeChannel>> channels;
};

WorkChangeRegistry& work_change_registry() {
  static WorkChangeRegistry registry;
  return registry;
}

}  // namespace

WorkChangeReceiver::WorkChangeReceiver(WorkChangeReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), slot_(other.slot_), seen_(other.seen_) {}

WorkChangeReceiver& WorkChangeReceiver::operator=(WorkChangeReceiver&& other) noexcept {
  if (this != &other) {
    leave();
    channel_ = std::move(other.channel_);
    slot_ = other.slot_;
    seen_ = other.seen_;
  }
  return *this;
}

WorkChangeReceiver::~WorkChangeReceiver() { leave(); }

void WorkChangeReceiver::leave() {
  if (!channel_) return;
  // Declared outside the locked block so the waker, and whatever it captured, is destroyed after
  // the lock is released.
  std::function<void()> dropped;
  {
    const std::scoped_lock held(channel_->lock);
    --channel_->receivers;
    if (const auto found = channel_->wakers.find(slot_); found != channel_->wakers.end()) {
      dropped = std::move(found->second);
      channel_->wakers.erase(found);
    }
  }
  // Has to follow the unlock: this may be the last owner, and the channel's mutex must not be
  // destroyed while held.
  channel_.reset();
}

void WorkChangeReceiver::on_next_change(std::function<void()> waker) {
  if (!channel_) return;
  std::function<void()> replaced;
  {
    const std::scoped_lock held(channel_->lock);
    // Testing the version and storing the waker under one lock means no change can slip in
    // between. If one has already happened, the waker runs at once instead.
    if (channel_->version == seen_ && !channel_->closed) {
      replaced = std::exchange(channel_->wakers[slot_], std::move(waker));
      return;
    }
  }
  waker();
}

bool WorkChangeReceiver::closed() const {
  if (!channel_) return true;
  const std::scoped_lock held(channel_->lock);
  return channel_->closed;
}

WorkChangeReceiver subscribe_work_changes(core::work::ids::WorkId id) {
  WorkChangeRegistry& registry = work_change_registry();
  const std::scoped_lock held(registry.lock);
  // Channels whose receivers have all left are swept here, which keeps the registry from growing
  // with old ids.
  std::erase_if(registry.channels, [](const auto& entry) { return entry.second->unheard(); });
  std::shared_ptr<WorkChangeChannel>& channel = registry.channels[id];
  if (!channel) channel = std::make_shared<WorkChangeChannel>();
  const std::scoped_lock channel_held(channel->lock);
  ++channel->receivers;
  // Starts at the current version, so changes made before subscribing aren't reported.
  return WorkChangeReceiver(channel, channel->next_slot++, channel->version);
}

void notify_work_change(core::work::ids::WorkId id) {
  std::vector<std::function<void()>> woken;
  {
    WorkChangeRegistry& registry = work_change_registry();
    const std::scoped_lock held(registry.lock);
    const auto found = registry.channels.find(id);
    if (found == registry.channels.end()) return;
    if (found->second->unheard()) {
      registry.channels.erase(found);
      return;
    }
    woken = found->second->advance();
  }
  for (std::function<void()>& waker : woken) waker();
}

bool work_change_pending(WorkChangeReceiver& receiver) {
  if (!receiver.channel_) return true;
  const std::scoped_lock held(receiver.channel_->lock);
  if (receiver.channel_->version == receiver.seen_ && !receiver.channel_->closed) return false;
  // Catching up to the latest version folds several changes into one: going from 3 to 6 yields a
  // single true. A closed channel keeps returning true.
  receiver.seen_ = receiver.channel_->version;
  return true;
}

std::size_t work_change_channel_count() {
  WorkChangeRegistry& registry = work_change_registry();
  const std::scoped_lock held(registry.lock);
  return registry.channels.size();
}

}  // namespace nomvel::app::work
