#pragma once
// Leases on the resources of a Work run (a page, a GitHub item, a person). A resource's shared record carries its
// retired and released flags behind one lock, and its change signal; whoever waits on the resource (a task, a thread)
// wakes on the signal and looks at the flags. A lease guard gives its resource up when it is dropped: flags first,
// then the signal, so a woken waiter always sees the release. The holder's record carries its closed flag.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/base/lock.hpp"
#include "nomvel/base/wake_word.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

struct WorkResourceFlags {
  // A retired resource is out of use for good: a late release must not mark it free again.
  bool retired = false;
  bool released = false;
};

struct WorkResourceRecord {
  explicit WorkResourceRecord(platform::Clock& clock = platform::real_clock()) : change(clock) {}

  base::PoisonableLock<WorkResourceFlags> flags;
  // Its word counts the changes; waiters read it before looking at the resource.
  base::WakeWord change;
};

// Wakes every waiter on the resource and counts the change. False when the signal could not be delivered (this
// signal always can).
bool signal_resource_change(WorkResourceRecord& resource);
// The flags as they stand; nothing once a holder failed inside the lock (the mark stays for later holders).
std::optional<WorkResourceFlags> resource_flags(WorkResourceRecord& resource);

// The holder's shared record of one lease.
struct ResourceLeaseState {
  std::shared_ptr<WorkResourceRecord> resource;
  std::atomic<bool> closed{false};
};

struct PageResourceLease {
  core::ids::ItemId item;
};
struct GithubItemResourceLease {
  std::string item;
};
struct PersonResourceLease {
  std::string person;
};
using ResourceLeasePayload = std::variant<PageResourceLease, GithubItemResourceLease, PersonResourceLease>;

class ResourceLeaseGuard {
 public:
  ResourceLeaseGuard(ResourceLeasePayload payload, std::shared_ptr<ResourceLeaseState> state);
  ResourceLeaseGuard(ResourceLeaseGuard&&) noexcept = default;
  ResourceLeaseGuard& operator=(ResourceLeaseGuard&&) = delete;
  ResourceLeaseGuard(const ResourceLeaseGuard&) = delete;
  ResourceLeaseGuard& operator=(const ResourceLeaseGuard&) = delete;
  ~ResourceLeaseGuard();

  const ResourceLeasePayload& payload() const { return *payload_; }

 private:
  friend void release_resource_lease_guard(ResourceLeaseGuard& guard);
  std::unique_ptr<ResourceLeasePayload> payload_;
  std::shared_ptr<ResourceLeaseState> state_;
};

// The flag writes of a release, under the resource's lock: when an earlier holder failed inside the lock the
// resource's flags are not trusted and only the holder is closed; a retired resource is left as it is; otherwise the
// resource is released, then the holder closed. True when a flag was written.
bool release_resource_lease(ResourceLeaseState& holder);

// What dropping the guard does: the flag writes above, the change signal, then the lease state, then the payload. A
// moved-from guard does nothing.
void release_resource_lease_guard(ResourceLeaseGuard& guard);

}  // namespace nomvel::app
