#pragma once
// The one message the storage actor receives. A command is its kind plus the kind's own work, bound by the request
// operation to the command's arguments and to its means of answering (a reply slot, a completion callback or the
// caller's reply sender). The loop reads only the kind: whether the flush goes first, and whether it is one of the
// kinds the loop serves itself (the wake-ups, the activity batch and the two control commands).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/store/activity_batch.hpp"
#include "nomvel/store/command_catalogue.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store {

class StoreHub;

using CommandWork = std::move_only_function<void(StoreHub&)>;

// One place in an in-flight counter, given back when the command that carries it is destroyed: after the actor has
// served it, or when its send failed. It shares the counter, so a command that outlives its client still gives its
// place back into live memory.
class Permit {
 public:
  using Counter = std::atomic<std::uint32_t>;

  Permit() = default;
  // Takes a place below `limit` by compare-and-swap; nothing when the counter is full.
  static std::optional<Permit> take(std::shared_ptr<Counter> counter, std::uint32_t limit);
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit other) noexcept {
    std::swap(counter_, other.counter_);
    return *this;
  }
  ~Permit() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  explicit Permit(std::shared_ptr<Counter> counter) : counter_(std::move(counter)) {}
  std::shared_ptr<Counter> counter_;
};

struct StoreCommand {
  StoreCommandKind kind;
  CommandWork work;                                      // empty for the kinds the loop serves itself
  std::optional<base::ReplySender<bool>> control_reply;  // flush_pending_writes, shutdown_store
  std::optional<ActivitySubmission> activity;            // record_activity_batch
  Permit permit;
};

}  // namespace nomvel::store
