/*
 * Lets a test drive a WorkResourceController by setting public fields beforehand and reading the
 * recorded calls afterwards. The page services have switches that turn single steps into refusals,
 * and they keep the wakers they accept so that the test can fire them. The authoring steps make
 * GroupResource objects, then count and register them in the group they are given. ControlledPage
 * joins both to the hub, group and clock of SeatedPageTask, with one grant for the page map and
 * the controller.
 */
#pragma once
// Scripted page services and authoring steps for the resource controller of a scoped agent context, and "a
// controlled page": a seated page task with a grant the page map holds as current, a hold cell whose owner wakes are
// counted, and a controller over them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/app/work_resources_controller/resource_controller.hpp"
#include "seated_page_task.hpp"

namespace nomvel::app::work_resources::testing {

class ScriptedPageServices final : public PageServices {
 public:
  std::optional<Bytes> prepare_action(const PageGrant&, const Bytes& action) override {
    if (!prepares) return std::nullopt;
    return action;
  }
  bool register_action_waker(Bytes&, WorkResourceNotification waker) override {
    if (!takes_waker) return false;
    // The waker is kept and not called here; the test wakes the controller by calling the entry. A
    // refusal leaves no entry.
    notifications.push_back(std::move(waker));
    return true;
  }
  std::optional<Bytes> note_action_result(const PageGrant&, Bytes result) override {
    noted.push_back(result);
    if (hands_back_record) return result;
    return std::nullopt;
  }
  std::expected<ReadRequest, std::uint8_t> build_read_request(const PageGrant&, const ObservationBounds& given,
                                                              const TargetedRead* targeted) override {
    bounds.push_back(given);
    if (read_refusal) return std::unexpected(*read_refusal);
    // The kind tells the two reads apart further on: 1 for a targeted read, 0 for a plain one.
    // ScriptedAuthoringSteps::open_read puts it in `read_kinds`.
    return ReadRequest{static_cast<std::uint8_t>(targeted ? 1 : 0), {}};
  }
  std::optional<Bytes> assemble_observation(const PageContextRecord& context, const Bytes& snapshot) override {
    // The snapshot has to equal the identity of the context: with the identity {1, 2, 3}, the
    // snapshot {1, 2, 3} gives the fixed observation and {1, 2} gives nothing.
    if (!assembles || context.identity != snapshot) return std::nullopt;
    return Bytes{0x0b, 0x5e};
  }
  std::optional<PageTargetRecord> read_page_target(const PageGrant&) override { return target; }
  std::optional<PageContextRecord> rebuild_page_context(const PageGrant&) override { return rebuilt_context; }
  std::optional<PageHoldRequest> prepare_hold_request(const PageGrant&) override {
    if (!prepares_hold) return std::nullopt;
    return PageHoldRequest{0, {1}};
  }
  bool accept_hold_request(const PageHoldRequest&, std::function<void()> lease_waker) override {
    if (!accepts_hold) return false;
    lease_wakers.push_back(std::move(lease_waker));
    return true;
  }
  std::optional<AppliedOutcome> apply_effect_outcome(const Bytes&, const Bytes& outcome, bool) override {
    if (!follows) return std::nullopt;
    return AppliedOutcome{outcome, completes};
  }
  std::uint8_t apply_effect_result(const PageGrant&, const Bytes&) override { return effect_result_answer; }

  bool prepares = true;
  bool takes_waker = true;
  bool hands_back_record = false;
  std::optional<std::uint8_t> read_refusal;
  bool assembles = true;
  std::optional<PageTargetRecord> target = PageTargetRecord{{}, "Title", "https://example.test/"};
  std::optional<PageContextRecord> rebuilt_context;
  bool prepares_hold = true;
  bool accepts_hold = true;
  bool follows = true;
  bool completes = true;
  std::uint8_t effect_result_answer = kPageMapFound;

  std::vector<WorkResourceNotification> notifications;
  std::vector<Bytes> noted;
  std::vector<ObservationBounds> bounds;
  std::vector<std::function<void()>> lease_wakers;
};

class ScriptedAuthoringSteps final : public AuthoringSteps {
 public:
  std::expected<OpenedEffect, ResourceAnswer> open_effect(ResourceHub&, ResourceGroup& group, const PageGrant& grant,
                                                          const Bytes& request) override {
    // Refused before `open`, so a failed open leaves no resource, no count and no used-up number.
    if (open_failure) return std::unexpected(*open_failure);
    auto resource = open(group, GroupResourceKind::AuthoringSecond, grant.page);
    static_cast<void>(resource->fields.with([&](ResourceFields& fields) { fields.request = request; }));
    return OpenedEffect{resource, {0x5a}};
  }
  ResourceAnswer finish_effect(GroupResource& resource, ResourceFields& fields, ResourceHub&) override {
    ++finishes;
    // Finishes in the group of the latest `open`, as the call brings no group. `opened_group` is
    // null before that, so an effect or read has to be opened first. With another code the
    // resource is left as it is.
    if (finish_answer.code == kResourceGo) finish_group_resource(resource, fields, *opened_group);
    return finish_answer;
  }
  std::expected<std::optional<EffectOutcome>, ResourceAnswer> wind_down_effect(GroupResource&, const PageGrant&,
                                                                               std::uint64_t) override {
    return wind_down;
  }
  std::expected<std::shared_ptr<GroupResource>, ResourceAnswer> open_read(ResourceHub&, ResourceGroup& group,
                                                                          const ReadRequest& request) override {
    // The kind is noted ahead of the failure check, so a refused read still shows in `read_kinds`.
    read_kinds.push_back(request.kind);
    if (open_failure) return std::unexpected(*open_failure);
    return open(group, GroupResourceKind::AuthoringFirst, group.identity);
  }
  std::expected<std::optional<ReadEnd>, ResourceAnswer> poll_read(GroupResource&) override {
    ++read_polls;
    return read_end;
  }

  std::optional<ResourceAnswer> open_failure;
  ResourceAnswer finish_answer{};
  // Three cases fit in here: an error, a success with nothing to report (the default), and a
  // success with an outcome. `read_end` works the same way.
  std::expected<std::optional<EffectOutcome>, ResourceAnswer> wind_down{std::nullopt};
  std::expected<std::optional<ReadEnd>, ResourceAnswer> read_end{std::nullopt};
  int finishes = 0;
  int read_polls = 0;
  std::vector<std::uint8_t> read_kinds;
  ResourceGroup* opened_group = nullptr;

 private:
  std::shared_ptr<GroupResource> open(ResourceGroup& group, GroupResourceKind kind, const PageIdentity& page) {
    opened_group = &group;
    // Effects and reads share one counter: with `opened` at 100, the first resource is 101 and the
    // next 102, whatever their kinds.
    auto resource = std::make_shared<GroupResource>(kind, ++opened, page);
    group.count_up(group_sub_count(kind));
    static_cast<void>(register_group_resource(group, kind, resource));
    return resource;
  }
  std::uint64_t opened = 100;
};

struct ControlledPage : SeatedPageTask {
  ControlledPage() {
    // The base has already built the hub, the group and the page map, and the members below are
    // initialised, so the body may use them all. The page map must hold the controller's grant;
    // for a different one lease_target_state answers 0.
    page_map->current_grant = grant;
    controller = std::make_unique<WorkResourceController>(
        ControllerParts{grant, hub, group, cell, PageContextRecord{{1, 2, 3}, "Title", "https://example.test/"},
                        services, authoring, &clock});
  }
  agent_controller::HookInstant now() { return clock.now(); }
  // The agent's waker, counted; the controller takes the lease.
  agent_controller::HookFault lease() {
    return controller->acquire_lease([this] { ++agent_wakes; });
  }

  PageGrant grant{page, 7, 10'000, std::make_shared<int>(1)};
  std::atomic<int> owner_wakes{0};
  std::shared_ptr<HoldCell> cell = std::make_shared<HoldCell>([this] { ++owner_wakes; });
  std::shared_ptr<ScriptedPageServices> services = std::make_shared<ScriptedPageServices>();
  std::shared_ptr<ScriptedAuthoringSteps> authoring = std::make_shared<ScriptedAuthoringSteps>();
  std::atomic<int> agent_wakes{0};
  // Declared last and so destroyed first, while the members its callbacks use and the base's clock
  // still exist.
  std::unique_ptr<WorkResourceController> controller;
};

}  // namespace nomvel::app::work_resources::testing
