#pragma once
// Leases on the resources of a Work run (a page, a GitHub item, a person). A resource's shared record carries its
// released flag and its change signal; whoever waits on the resource (a task, a thread) wakes on the signal and looks
// at the flag. A lease guard gives its resource up when it is dropped: flag first, then the signal, so a woken
// waiter always sees the release.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "nomvel/base/wake_word.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

struct WorkResourceRecord {
  explicit WorkResourceRecord(platform::Clock& clock = platform::real_clock()) : change(clock) {}

  std::atomic<std::uint8_t> released{0};
  // Its word counts the changes; waiters read it before looking at the resource.
  base::WakeWord change;
};

// Wakes every waiter on the resource and counts the change. False when the signal could not be delivered (this
// signal always can).
bool signal_resource_change(WorkResourceRecord& resource);

struct ResourceLeaseState {
  std::shared_ptr<WorkResourceRecord> resource;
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

// What dropping the guard does: the released flag, the change signal, then the lease state, then the payload. A
// moved-from guard does nothing.
void release_resource_lease_guard(ResourceLeaseGuard& guard);

}  // namespace nomvel::app
