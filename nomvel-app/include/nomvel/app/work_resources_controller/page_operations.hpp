#pragma once
// The operations the Work resources controller runs on a lent page. A prepared operation is begun on the page's
// shared record at once and handed to the page port later; a page request goes to the port at once. Each is
// counted, registered with the controller (at most three live at a time), and settled from the controller's tick:
// its result comes through a one-slot channel the port's completion fills, possibly on another thread, and its
// counters are released exactly once.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_resources_controller/page_leases.hpp"
#include "nomvel/base/channel.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::app::work_resources_controller {

inline constexpr std::uint8_t kOperationRegistryRefused = 1;
inline constexpr std::uint8_t kNothingToSettle = 2;
inline constexpr std::uint8_t kPageRecordRefused = 3;
inline constexpr std::uint8_t kPageRecordAccepted = 10;
inline constexpr std::uint8_t kPageRecordSettled = 11;
inline constexpr std::uint8_t kRequestNeverDispatched = 10;
inline constexpr std::size_t kLiveOperationLimit = 3;
inline constexpr std::size_t kChangeSignalWaiters = 8;

inline constexpr std::uint8_t kPageRequestKind = 1;
inline constexpr std::uint8_t kPreparedOperationKind = 2;

// The shapes the shared page records and the page port give these steps; the steps pass them on untouched.
struct PageOperationRequest {
  std::string body;
};
struct PageBeginReceipt {
  std::uint64_t head = 0;
  std::string body;
};
struct PageRequest {
  std::string body;
  friend bool operator==(const PageRequest&, const PageRequest&) = default;
};
struct PageResult {
  std::string body;
};
using PageAppliedResult = std::string;
using CallArgument = std::uint64_t;

// The shared page records, reached under the application-resources lock.
class PageRecords {
 public:
  virtual ~PageRecords() = default;
  virtual std::expected<PageBeginReceipt, std::uint8_t> begin_page_record_operation(const PageIdentity& page,
                                                                                    const PageOperationRequest& request,
                                                                                    CallArgument argument) = 0;
  // 10 when the record took the receipt back.
  virtual std::uint8_t return_page_receipt(PageBeginReceipt receipt) = 0;
  virtual std::expected<PageAppliedResult, std::uint8_t> apply_page_operation_result(PageResult result,
                                                                                     CallArgument argument) = 0;
  // The record's state, none when the record is gone.
  virtual std::optional<std::uint8_t> page_record_is_live(std::uint64_t page_key) = 0;
  virtual std::uint8_t page_record_state(std::uint64_t page_key) = 0;
  // Whether a new operation may begin on the page: 10, else the record's code.
  virtual std::uint8_t check_page_record(const PageIdentity& page, CallArgument argument) = 0;
};

// Wakes the page's leases when one of its operations completes.
struct PageChangeSignal {
  base::PoisonableLock<std::vector<std::weak_ptr<PageLease>>> waiters;
  std::atomic<bool> fault{false};
  std::atomic<std::uint64_t> generation{0};
};
void signal_page_change(PageChangeSignal& signal);

class OperationCompletion;

// The page port takes a request and its completion, or refuses with its code and hands the request back.
class PagePort {
 public:
  virtual ~PagePort() = default;
  virtual std::expected<void, std::pair<std::uint8_t, PageRequest>> request(PageRequest request,
                                                                            OperationCompletion completion) = 0;
};

struct ApplicationResources {
  std::shared_ptr<PagePort> port;
  base::PoisonableLock<std::shared_ptr<PageRecords>> records;
  base::PoisonableLock<int> second;
  std::shared_ptr<PageChangeSignal> signal = std::make_shared<PageChangeSignal>();
};

// The sending half of an operation's result channel. Completing sends the port's result (a send that fails raises
// the controller's attention) and signals the page's change; dropping it unused closes the channel.
class OperationCompletion {
 public:
  OperationCompletion(base::Sender<PageResult> sender, std::weak_ptr<ResourceControllerState> controller,
                      std::shared_ptr<PageChangeSignal> signal)
      : sender_(std::move(sender)), controller_(std::move(controller)), signal_(std::move(signal)) {}
  void complete(PageResult result) &&;
  // Closes the channel without a result.
  void abandon() && { sender_.reset(); }

 private:
  std::optional<base::Sender<PageResult>> sender_;
  std::weak_ptr<ResourceControllerState> controller_;
  std::shared_ptr<PageChangeSignal> signal_;
};

// What both kinds of operation keep, under the operation's own lock.
struct OperationState {
  explicit OperationState(base::Receiver<PageResult> r) : receiver(std::move(r)) {}
  base::Receiver<PageResult> receiver;
  // A result (or nothing) the controller moved out of the channel itself.
  std::optional<std::optional<PageResult>> recorded_result;
  bool finished = false;
  bool abandoned = false;
  bool recorded = false;
  bool holds_page_request = false;
  bool holds_prepared = false;
  bool holds_own = false;
};
struct PreparedPageOperation : OperationState {
  using OperationState::OperationState;
  std::optional<PageBeginReceipt> receipt;
  std::optional<OperationCompletion> completion;
};
struct PageRequestOperation : OperationState {
  using OperationState::OperationState;
  // The request handed back (none once the port took it) and its code: 10 when it never went to the port.
  std::optional<std::pair<std::optional<PageRequest>, std::uint8_t>> request;
};

template <class Operation>
struct PageOperationHandle {
  std::shared_ptr<ApplicationResources> application;
  std::shared_ptr<ResourceControllerState> controller;
  std::shared_ptr<base::PoisonableLock<Operation>> operation;
};

// Releases the operation's counters: finished, one off the all-operations counter and one off each it holds.
void release_operation_counters(OperationState& operation, ResourceControllerState& controller);

// Drops the finished records and appends the new one; the fourth while three are live is refused with 1 and the
// number of live records, the controller's attention raised. Answers 5 with the new number.
StepAnswer register_resource_operation(ResourceControllerState& controller, RegisteredOperation operation);

// 5 while no lock of the page resources is poisoned, the signal bears no fault mark, and the controller is sound
// (attention not raised, hand-over idle); else 0.
std::uint8_t page_resources_healthy(ApplicationResources& application, ResourceControllerState& controller);
// The latch open, the page resources healthy and the page record accepting: 5, else the refusal.
StepAnswer admit_page_operation(const PageResourceHandle& handle, ApplicationResources& application,
                                CallArgument argument);

// Runs `f` on the operation under its lock; a poisoned lock raises the controller's attention and answers 0.
template <class Operation, class F>
auto lock_controller_guarded(ResourceControllerState& controller, base::PoisonableLock<Operation>& lock, F&& f)
    -> std::expected<std::invoke_result_t<F, Operation&>, StepAnswer> {
  auto answered = lock.with(std::forward<F>(f));
  if (!answered) {
    controller.attention = true;
    return std::unexpected(StepAnswer{kStepLockRefused, 0});
  }
  if constexpr (std::is_void_v<std::invoke_result_t<F, Operation&>>) {
    return {};
  } else {
    return std::move(*answered);
  }
}

struct PreparedBegin {
  PageOperationHandle<PreparedPageOperation> handle;
  std::uint64_t receipt_head = 0;
};
std::expected<PreparedBegin, StepAnswer> begin_prepared_page_operation(
    const PageResourceHandle& handle, std::shared_ptr<ApplicationResources> application,
    const PageOperationRequest& request, CallArgument argument);
bool prepared_operation_finished(const PageOperationHandle<PreparedPageOperation>& handle);
StepAnswer cancel_prepared_page_operation(PreparedPageOperation& operation, ApplicationResources& application,
                                          ResourceControllerState& controller);

struct SettlePending {
  friend bool operator==(const SettlePending&, const SettlePending&) = default;
};
// Still pending, a refusal (code 2: nothing to settle), or the applied result.
using SettleAnswer = std::variant<SettlePending, StepAnswer, PageAppliedResult>;
SettleAnswer settle_prepared_page_operation(PreparedPageOperation& operation, ApplicationResources& application,
                                            ResourceControllerState& controller, CallArgument argument);
SettleAnswer settle_page_request_locked(PageRequestOperation& operation, ApplicationResources& application,
                                        ResourceControllerState& controller, CallArgument argument);
SettleAnswer settle_page_request_operation(const PageOperationHandle<PageRequestOperation>& handle,
                                           CallArgument argument);

std::expected<PageOperationHandle<PageRequestOperation>, StepAnswer> dispatch_page_request(
    std::shared_ptr<ApplicationResources> application, std::shared_ptr<ResourceControllerState> controller,
    PageRequest request);

}  // namespace nomvel::app::work_resources_controller
