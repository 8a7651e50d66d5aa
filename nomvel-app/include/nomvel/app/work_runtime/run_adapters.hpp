#pragma once
// Two small adapters of the Work runtime: a step of the account-grant read gate whose missing answer becomes the
// controller fault of a missing page state, and the release of a work-resource request guard, which tells the
// controller when a request is given up before it finished.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nomvel/base/lock.hpp"

namespace nomvel::app::work_runtime {

// The controller's fault kind for a page state that is not there.
inline constexpr std::uint8_t kMissingPageStateFault = 82;

// Records the gate step's source site as the site of the fault being raised.
void record_account_gate_fault_site();

// One step of the gate: its answer, or the missing page state's fault with the site recorded.
template <class Gate, class... Args>
auto account_gate_step(Gate& gate, Args&&... arguments)
    -> std::expected<typename std::invoke_result_t<Gate&, Args...>::value_type, std::uint8_t> {
  auto answer = gate(std::forward<Args>(arguments)...);
  if (!answer) {
    record_account_gate_fault_site();
    return std::unexpected(kMissingPageStateFault);
  }
  return std::move(*answer);
}

struct ResourceRequestState {
  bool finished = false;
  bool abandoned = false;
};

// The person hand-over record of a lent page: its notified byte and its state, both read without its lock held
// by anyone else than the controller's hand-over lock.
struct PageHandoverRecord {
  std::atomic<std::uint8_t> notified{0};
  std::atomic<std::uint8_t> state{0};
};

// How a registered operation looks when the registry tries its lock without waiting.
enum class OperationLook : std::uint8_t { Unfinished, Finished, Busy, Poisoned };
struct RegisteredOperation {
  std::uint8_t kind = 0;  // 1 page request, 2 prepared page operation, 0 and 3 the controller's own
  std::function<OperationLook()> look;
};

// What the resources controller keeps of its requests and page operations; the controller grows around it.
struct ResourceRequestController {
  std::atomic<bool> attention{false};
  // Operations in flight: all of them, page requests, prepared page operations and the controller's own.
  std::atomic<std::int64_t> operations{0};
  std::atomic<std::int64_t> page_requests{0};
  std::atomic<std::int64_t> prepared_operations{0};
  std::atomic<std::int64_t> own_operations{0};
  base::PoisonableLock<std::vector<RegisteredOperation>> registry;
  // The identity of the page's shared page record.
  std::uint64_t page_key = 0;
  // The page's person hand-over record, when the page has one.
  base::PoisonableLock<std::shared_ptr<PageHandoverRecord>> handover;
};

// A request held by its caller: the shared request, the controller that serves it and one more owner.
struct ResourceRequestGuard {
  std::shared_ptr<base::PoisonableLock<ResourceRequestState>> request;
  std::shared_ptr<ResourceRequestController> controller;
  std::shared_ptr<void> owner;
};

// An unfinished request is marked abandoned and the controller's attention raised; a poisoned one only raises the
// attention. The guard's three references go.
void release_resource_request_guard(ResourceRequestGuard guard);

}  // namespace nomvel::app::work_runtime
