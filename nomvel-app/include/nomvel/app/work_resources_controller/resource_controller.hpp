#pragma once
// The resource controller of a scoped agent context: the agent task controller's external controller under a Work.
// Every page operation the agent starts is admitted by the page task's hub and the page's group, under the grant
// the controller was built with; once the page's current grant differs (taken back, handed to the person, renewed),
// every hook that checks authority answers "ContextLost", and the hub's notification wakes the agent through its
// lease so that it finds out at once. The hooks never wait: what they start sits in one of four slots until the
// agent's completion hook drives it to its end.
//
// Lock order: a resource's own lock may be held while the hub's page-map lock is taken, never the other way round;
// every other lock is taken alone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>

#include "nomvel/agent_controller/seams/resource_controller_hooks.hpp"
#include "nomvel/app/work_resources/seams/controller_services.hpp"
#include "nomvel/app/work_resources_application/resource_hub.hpp"

namespace nomvel::app::work_resources {

using agent_controller::HookFault;
using agent_controller::HookInstant;
using agent_controller::HookPoll;

// The read slot's empty state.
inline constexpr std::uint8_t kReadSlotEmpty = 7;
// The outcome code of a targeted read whose anchor may be lost (bytes 1 and 3).
inline constexpr std::uint16_t kReadAnchorOutcome = 769;

// Action statuses of `begin_action`.
inline constexpr std::uint8_t kActionRefused = 9;
inline constexpr std::uint8_t kActionDispatched = 11;
inline constexpr std::uint8_t kActionKept = 10;
inline constexpr std::uint8_t kActionUnregistered = 14;
inline constexpr std::uint8_t kActionTargetRefused = 6;
// Effect statuses of the two settle hooks.
inline constexpr std::uint8_t kEffectNothing = 6;
inline constexpr std::uint8_t kEffectKept = 10;
inline constexpr std::uint8_t kEffectCompleting = 11;
// The page host's answer to a forwarded request it accepted.
inline constexpr std::uint8_t kHostAccepted = 11;

// A failed status as a fault: 4 is "Native", any other "ContextLost"; the detail is the payload.
HookFault status_fault(std::uint8_t status, std::uint8_t detail = 0);

// How often a resource's own lock was taken while one of the hub's locks was held on the same thread; the tests
// show it stays 0.
std::uint64_t resource_lock_order_faults();

// Trips a hold cell: open moves to busy, and an open or busy cell's owner is woken. 0, or 3 when already closed.
std::uint8_t trip_hold_cell(HoldCell& cell);

// The controller's lease, registered with the hub's notifier (which holds it weakly): a change of the page's
// resources wakes the agent once per look of the controller.
class ResourceLease final : public HubTaskHandle {
 public:
  ResourceLease(std::function<void()> waker, PageGrant grant, std::shared_ptr<HoldCell> hold_cell)
      : waker_(std::move(waker)), grant_(std::move(grant)), hold_cell_(std::move(hold_cell)) {}
  // Nothing when the hold cell reads closed or the lease was woken since the last look; else the agent's waker.
  void wake() override;
  const PageGrant& grant() const { return grant_; }
  // Clears the woken byte; whether it was set.
  bool look() { return woken_.exchange(0) != 0; }

 private:
  std::function<void()> waker_;
  const PageGrant grant_;
  std::shared_ptr<HoldCell> hold_cell_;
  std::atomic<std::uint8_t> woken_{0};
};

// A detached view of the controller's page the agent may keep: the page host and a copy of the grant.
class WorkResourceHandle final : public agent_controller::ControllerResourceHandle {
 public:
  WorkResourceHandle(std::shared_ptr<PageHost> host, PageGrant grant)
      : host_(std::move(host)), grant_(std::move(grant)) {}
  const PageGrant& grant() const { return grant_; }
  std::uint8_t request_first(std::uint64_t argument) override { return host_->handle_request_first(grant_, argument); }
  std::uint8_t request_second(std::uint64_t argument) override {
    return host_->handle_request_second(grant_, argument);
  }

 private:
  std::shared_ptr<PageHost> host_;
  PageGrant grant_;
};

struct ControllerParts {
  PageGrant grant;
  std::shared_ptr<ResourceHub> hub;
  std::shared_ptr<ResourceGroup> group;
  std::shared_ptr<HoldCell> hold_cell;
  PageContextRecord page_context;
  std::shared_ptr<PageServices> services;
  std::shared_ptr<AuthoringSteps> authoring;
  // The agent's clock, read by the hook that is given no reading of its own.
  platform::Clock* clock = nullptr;
};

// What the application resource keeps to build the controller of its scoped agent context.
struct ControllerSeat {
  PageGrant grant;
  std::shared_ptr<HoldCell> hold_cell;
  PageContextRecord page_context;
  std::shared_ptr<PageServices> services;
  std::shared_ptr<AuthoringSteps> authoring;
};

class WorkResourceController final : public agent_controller::ResourceControllerHooks {
 public:
  explicit WorkResourceController(ControllerParts parts);
  // Trips the hold cell so that its owner looks at the page again; every handle goes with the controller.
  ~WorkResourceController() override;
  WorkResourceController(const WorkResourceController&) = delete;
  WorkResourceController& operator=(const WorkResourceController&) = delete;

  std::shared_ptr<agent_controller::ControllerResourceHandle> resource_handle() override;
  bool hooks_enabled_a() override { return true; }
  std::uint8_t forward_to_page_host(std::unique_ptr<agent_controller::HostRequest> request,
                                    agent_controller::HostReplySink sink) override;
  HookFault take_host_acknowledgement() override;
  bool hooks_enabled_b() override { return true; }
  std::uint8_t begin_action(agent_controller::ActionRequest action, HookInstant now) override;
  HookPoll<Bytes> await_action(HookInstant now) override;
  const PageContextRecord& page_context() override { return page_context_; }
  HookFault acquire_lease(std::function<void()> waker) override;
  HookFault check_authority(HookInstant now) override;
  bool hooks_enabled_c() override { return true; }
  std::uint8_t page_host_notice(double value, std::int64_t first, std::int64_t second) override;
  std::expected<Bytes, HookFault> read_page_target(HookInstant now) override;
  std::expected<Bytes, HookFault> begin_effect(agent_controller::EffectRequest request, HookInstant now) override;
  HookFault finish_effect() override;
  std::uint8_t settle_effect_full(Bytes outcome) override { return settle_effect(std::move(outcome), true); }
  std::uint8_t settle_effect_short(Bytes outcome) override { return settle_effect(std::move(outcome), false); }
  HookPoll<Bytes> await_effect(HookInstant now) override;
  bool hooks_enabled_d() override { return true; }
  HookFault request_snapshot_default(HookInstant now) override {
    return request_snapshot(agent_controller::kDefaultObservationBounds, now);
  }
  HookFault request_snapshot(const ObservationBounds& bounds, HookInstant now) override;
  bool hooks_enabled_e() override { return true; }
  HookFault request_targeted_read_default(agent_controller::ReadTarget target, std::string selector,
                                          std::uint32_t count, std::optional<std::string> text,
                                          HookInstant now) override {
    return request_targeted_read(std::move(target), std::move(selector), count, std::move(text),
                                 agent_controller::kDefaultObservationBounds, now);
  }
  HookFault request_targeted_read(agent_controller::ReadTarget target, std::string selector, std::uint32_t count,
                                  std::optional<std::string> text, const ObservationBounds& bounds,
                                  HookInstant now) override;
  HookPoll<Bytes> take_read_result(HookInstant now) override;
  HookFault open_page_hold() override;
  HookPoll<Bytes> take_page_hold_result(HookInstant now) override;

  // For the tests: whether each slot is held.
  bool action_in_flight() const { return action_ != nullptr; }
  bool effect_in_flight() const { return effect_ != nullptr; }
  bool read_in_flight() const { return read_state_ != kReadSlotEmpty; }
  bool hold_in_flight() const { return hold_.has_value(); }

  // The lease currency check every lease hook starts with: a held lease whose grant copy is the controller's grant
  // has its woken byte cleared; otherwise the hold cell is tripped and the answer is "ContextLost".
  HookFault lease_current();

 private:
  HookFault group_state_check();
  HookFault lease_and_group();
  // Idle: no read (7), no effect, action or hold, host acknowledgement and hold taken clear; the read hooks do not
  // look at the acknowledgement and `acquire_lease` not at hold taken.
  bool idle(bool look_at_acknowledgement, bool look_at_hold_taken) const;
  HookFault contract(std::source_location where = std::source_location::current());
  HookFault trip();
  HookFault open_read(const ReadRequest& request);
  HookFault request_read(const ObservationBounds& bounds, const TargetedRead* targeted, HookInstant now,
                         std::source_location where);
  std::uint8_t settle_effect(Bytes outcome, bool full);
  // Applies an action's result to the page map under the holder's lock: a record handed back stays in the holder
  // and fails the group; otherwise the holder is done.
  bool apply_action_result(GroupResource& holder, ResourceFields& fields, Bytes result);
  // Hands a kept action to the page host while the hub and the group can take it: true when dispatched (a failed
  // dispatch fails the group); an action handed back stays kept.
  bool dispatch_action(std::optional<Bytes>& action, base::Sender<ResourceResult> results);
  std::uint64_t progress(HookInstant now) const;

  const PageGrant grant_;
  const std::shared_ptr<ResourceHub> hub_;
  const std::shared_ptr<ResourceGroup> group_;
  const std::shared_ptr<HoldCell> hold_cell_;
  PageContextRecord page_context_;
  const std::shared_ptr<PageServices> services_;
  const std::shared_ptr<AuthoringSteps> authoring_;
  platform::Clock* const clock_;

  std::shared_ptr<ResourceLease> lease_;
  std::uint8_t read_state_ = kReadSlotEmpty;
  std::shared_ptr<GroupResource> read_;
  std::uint8_t read_kind_ = 0;
  std::shared_ptr<GroupResource> effect_;
  std::shared_ptr<GroupResource> action_;
  std::optional<HeldHoldTask> hold_;
  bool host_acknowledged_ = false;
  bool hold_taken_ = false;
  std::uint64_t next_resource_id_ = 1;
};

// The controller of a scoped agent context over the hub and the grant's page group; none when the hub holds no group
// of that page.
std::shared_ptr<WorkResourceController> make_resource_controller(const ControllerSeat& seat,
                                                                 const std::shared_ptr<ResourceHub>& hub,
                                                                 platform::Clock* clock);

}  // namespace nomvel::app::work_resources
