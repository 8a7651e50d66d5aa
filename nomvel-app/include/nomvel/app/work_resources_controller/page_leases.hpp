#pragma once
// The leases of the pages the Work resources controller lends. A lease ties the task waiting on a page to the
// page's identity at the time it was issued; the page's fault latch says whether the loan is still sound. A lease
// check that finds no lease, or one of another identity, trips the latch and raises the controller's attention;
// once the controller closes the latch, the page's leases go quiet.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/app/work_runtime/run_adapters.hpp"

namespace nomvel::app::work_resources_controller {

using ResourceControllerState = work_runtime::ResourceRequestController;
using work_runtime::OperationLook;
using work_runtime::RegisteredOperation;

// Answer codes of the controller's page steps: 5 done, anything else a refusal; lock refusals are 0.
inline constexpr std::uint8_t kStepLockRefused = 0;
inline constexpr std::uint8_t kStepLatchClosed = 3;
inline constexpr std::uint8_t kStepDone = 5;

// A step's code and, where a refusal has one, its detail byte.
struct StepAnswer {
  std::uint8_t code = kStepLockRefused;
  std::uint8_t detail = 0;
  friend bool operator==(const StepAnswer&, const StepAnswer&) = default;
};

// The controller's fault kind for a step's answer: done is no fault (88), 4 is 65, every other code 69.
std::uint8_t controller_fault_kind(std::uint8_t code);

inline constexpr std::uint8_t kLatchOpen = 0;
inline constexpr std::uint8_t kLatchTripped = 1;
inline constexpr std::uint8_t kLatchClosed = 2;

class ResourceFaultLatch {
 public:
  explicit ResourceFaultLatch(std::weak_ptr<ResourceControllerState> controller) : controller_(std::move(controller)) {}
  // Open → tripped. An open or tripped latch raises the controller's attention every time and answers 0; a closed
  // one changes nothing and answers 3.
  std::uint8_t trip();
  // Open → closed; a tripped latch stays tripped. True when it is closed now.
  bool close();
  std::uint8_t state() const { return state_.load(); }

 private:
  std::weak_ptr<ResourceControllerState> controller_;
  std::atomic<std::uint8_t> state_{kLatchOpen};
};

// Which page a loan lends: its identifiers and generation words, and a shared anchor compared by identity.
struct PageIdentity {
  std::uint64_t page = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<const void> anchor;
  friend bool operator==(const PageIdentity& a, const PageIdentity& b) {
    return a.page == b.page && a.generation == b.generation && a.anchor == b.anchor;
  }
};

// What wakes the task that waits on the page; on Asio it posts the task's resumption to its executor.
using TaskWaker = std::function<void()>;

struct PageLease {
  TaskWaker waker;
  PageIdentity identity;
  std::shared_ptr<ResourceFaultLatch> latch;
  std::atomic<bool> notified{false};
  // Set by the controller alone; a closed lease is never woken again.
  std::atomic<bool> closed{false};
};

// Marks the lease notified and wakes its task when it was not notified yet. True while the lease stays usable: a
// closed latch answers true and wakes nothing, a closed lease false.
bool notify_page_lease(PageLease& lease);

// A lease seen as a waker: cloning and dropping it take and give back one reference to the lease, and waking it,
// by value or by reference, notifies the lease. The answer of the notification is the wake's answer; false (a
// closed lease under an open latch) is the controller's broken invariant "retained lease notification failed".
class PageLeaseWaker {
 public:
  explicit PageLeaseWaker(std::shared_ptr<PageLease> lease) : lease_(std::move(lease)) {}
  bool wake_by_ref() const { return notify_page_lease(*lease_); }
  bool wake() && {
    const std::shared_ptr<PageLease> lease = std::move(lease_);
    return notify_page_lease(*lease);
  }
  long references() const { return lease_.use_count(); }

 private:
  std::shared_ptr<PageLease> lease_;
};

// What a loan holds of its page as the lease steps read it.
struct PageResourceHandle {
  PageIdentity identity;
  std::shared_ptr<void> application;
  std::shared_ptr<ResourceControllerState> controller;
  std::shared_ptr<ResourceFaultLatch> latch;
};
struct PageResourceLoan {
  PageResourceHandle handle;
  std::shared_ptr<PageLease> lease;
};

// The loan's lease when it belongs to the loan's page; otherwise the latch is tripped and its code answered.
std::expected<std::shared_ptr<PageLease>, std::uint8_t> check_page_lease(PageResourceLoan& loan);

// The hand-over state in which new work on a lent page is admitted.
inline constexpr std::uint8_t kHandoverIdle = 1;
std::uint8_t page_handover_state(const work_runtime::PageHandoverRecord& record);

// Before new work on a loan with a lease: clears the lease's and the hand-over record's notified flags and answers
// 5 while the page's hand-over is idle; 0 for a closed lease, a poisoned hand-over lock or any other hand-over
// state (the last two with the controller's attention raised); a failed lease check answers its code.
StepAnswer acknowledge_page_lease(PageResourceLoan& loan);

}  // namespace nomvel::app::work_resources_controller
