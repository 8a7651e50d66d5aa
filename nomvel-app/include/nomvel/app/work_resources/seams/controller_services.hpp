#pragma once
// What the resource controller of a scoped agent context asks of the page services (which prepare actions, reads
// and holds against a grant and turn their outcomes into results) and of the authoring steps (which open, finish and
// wind down the authoring resources of a group). The controller only stores and passes their forms; the page
// services are always called under the hub's page-map lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agent_controller/seams/resource_controller_hooks.hpp"
#include "nomvel/app/work_resources_application/resource_hub.hpp"

namespace nomvel::app::work_resources {

using agent_controller::ObservationBounds;
using agent_controller::PageContextRecord;
using Bytes = std::vector<std::uint8_t>;

// A read's request: kind 0 a snapshot, any other a targeted read.
struct ReadRequest {
  std::uint8_t kind = 0;
  Bytes bytes;
};
struct TargetedRead {
  Bytes target;
  std::string selector;
  std::uint32_t count = 0;
  const std::optional<std::string>* text = nullptr;
};
// The page target as the page map holds it: its record and its two texts.
struct PageTargetRecord {
  Bytes bytes;
  std::string first_text;
  std::string second_text;
};
// An effect's outcome applied to its pending request: its result, and whether a completion follows.
struct AppliedOutcome {
  Bytes result;
  bool completes = false;
};

// The waker given with every action the controller starts: waking it notifies the hub. It is not delivered while the
// hub has a fault, and says so with its text.
inline constexpr std::string_view kNotificationFailed = "Work resource notification failed";
class WorkResourceNotification {
 public:
  explicit WorkResourceNotification(std::shared_ptr<HubNotifier> notifier) : notifier_(std::move(notifier)) {}
  std::expected<void, std::string_view> wake_by_ref() const {
    if (!notify_hub(*notifier_)) return std::unexpected(kNotificationFailed);
    return {};
  }
  std::expected<void, std::string_view> wake() && {
    const auto notifier = std::move(notifier_);
    return WorkResourceNotification(notifier).wake_by_ref();
  }

 private:
  std::shared_ptr<HubNotifier> notifier_;
};

class PageServices {
 public:
  virtual ~PageServices() = default;
  virtual std::optional<Bytes> prepare_action(const PageGrant& grant, const Bytes& action) = 0;
  // Gives the prepared action the waker that notifies the hub; false when refused.
  virtual bool register_action_waker(Bytes& prepared, WorkResourceNotification waker) = 0;
  // Tells the page map of an action's result; the result comes back when the page map hands the record back.
  virtual std::optional<Bytes> note_action_result(const PageGrant& grant, Bytes result) = 0;
  // The read request for the page target with `bounds`; its status when there is none.
  virtual std::expected<ReadRequest, std::uint8_t> build_read_request(const PageGrant& grant,
                                                                      const ObservationBounds& bounds,
                                                                      const TargetedRead* targeted) = 0;
  // Binds a delivered snapshot to the agent context, resolves its nodes and assembles the observation; none when
  // any of the three fails.
  virtual std::optional<Bytes> assemble_observation(const PageContextRecord& context, const Bytes& snapshot) = 0;
  virtual std::optional<PageTargetRecord> read_page_target(const PageGrant& grant) = 0;
  virtual std::optional<PageContextRecord> rebuild_page_context(const PageGrant& grant) = 0;
  virtual std::optional<PageHoldRequest> prepare_hold_request(const PageGrant& grant) = 0;
  // Takes a hold request with the waker of the controller's lease; false when refused.
  virtual bool accept_hold_request(const PageHoldRequest& request, std::function<void()> lease_waker) = 0;
  // Applies an effect's outcome (long or short form) to its pending request; none when nothing follows.
  virtual std::optional<AppliedOutcome> apply_effect_outcome(const Bytes& request, const Bytes& outcome, bool full) = 0;
  // Applies an effect's result to the page map; 10 when taken.
  virtual std::uint8_t apply_effect_result(const PageGrant& grant, const Bytes& result) = 0;
};

// How a read ended: its status (1: the page went away), its two-byte outcome code and the delivered snapshot.
struct ReadEnd {
  std::uint8_t status = 0;
  std::uint16_t outcome = 0;
  std::optional<Bytes> snapshot;
};
// An effect wound down: its outcome and whether the page context changed under it.
struct EffectOutcome {
  Bytes bytes;
  bool context_changed = false;
};
struct OpenedEffect {
  std::shared_ptr<GroupResource> resource;
  Bytes summary;
};

class AuthoringSteps {
 public:
  virtual ~AuthoringSteps() = default;
  // Opens an authoring resource of the second form for an effect and registers it in the group.
  virtual std::expected<OpenedEffect, ResourceAnswer> open_effect(ResourceHub& hub, ResourceGroup& group,
                                                                  const PageGrant& grant, const Bytes& request) = 0;
  // Takes the resource's pending result and applies it to the hub (the caller holds the resource's lock); 5 done.
  virtual ResourceAnswer finish_effect(GroupResource& resource, ResourceFields& fields, ResourceHub& hub) = 0;
  // The effect's own wind-down: its outcome, pending (none), or a failure.
  virtual std::expected<std::optional<EffectOutcome>, ResourceAnswer> wind_down_effect(GroupResource& resource,
                                                                                       const PageGrant& grant,
                                                                                       std::uint64_t progress) = 0;
  // Opens an authoring resource of the first form for a read and registers it in the group.
  virtual std::expected<std::shared_ptr<GroupResource>, ResourceAnswer> open_read(ResourceHub& hub,
                                                                                  ResourceGroup& group,
                                                                                  const ReadRequest& request) = 0;
  virtual std::expected<std::optional<ReadEnd>, ResourceAnswer> poll_read(GroupResource& resource) = 0;
};

}  // namespace nomvel::app::work_resources
