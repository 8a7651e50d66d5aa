#include "nomvel/app/work_resources_product/page_task_request.hpp"

#include <algorithm>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/page_lanes.hpp"

namespace nomvel::app::work_resources {

namespace {

constexpr std::uint8_t kPageLaneWakeKind = 46;

// Every refusing step names its own line.
std::unexpected<PageFault> refuse_request(std::source_location where = std::source_location::current()) {
  agent_controller::record_fault_site(agent_controller::FaultSite::here(where));
  return std::unexpected(PageFault{kFaultContract, {}});
}

bool second_link_form(std::uint8_t form) { return form >= 3 && form <= 5; }

}  // namespace

RequestStep build_page_task_request(std::shared_ptr<DurableTask> task, const PageId128& key, std::uint8_t form,
                                    PageTaskRequest parts, std::shared_ptr<PageValueSource> value_source,
                                    LaneParts lane, platform::Clock& clock) {
  if (!task) return refuse_request();
  auto header = task->read_task_header();
  if (!header) return std::unexpected(header.error());
  if (header->key != key || header->form != form) return refuse_request();
  if (!lane.parts[0] || lane.parts[0] != lane.parts[1]) return refuse_request();
  if (clock.now() >= header->deadline) return refuse_request();
  BuiltPageTaskRequest built;
  built.header = *header;
  built.task = std::move(task);
  built.lane = std::move(lane);
  built.task_request = std::move(parts);
  built.value_source = std::move(value_source);
  return built;
}

RequestStep set_request_flag(BuiltPageTaskRequest request, std::uint8_t flag) {
  if (flag != 0 && !request.header.armed) return refuse_request();
  request.flag = flag;
  return request;
}

RequestStep attach_page_hold(BuiltPageTaskRequest request, std::shared_ptr<PageHoldRecord> record) {
  const DurableTaskHeader& h = request.header;
  if (!record || !h.armed || h.closed || !h.hold_key) return refuse_request();
  const auto words = record->header_words();
  if (record->key() != h.key || words != std::array<std::uint64_t, 2>{(*h.hold_key)[0], (*h.hold_key)[1]}) {
    return refuse_request();
  }
  if (!record->page_hold_active()) return refuse_request();
  request.page_hold = std::move(record);
  return request;
}

RequestStep attach_second_link(BuiltPageTaskRequest request, std::shared_ptr<void> link) {
  if (!request.header.armed || !second_link_form(request.header.request_form)) return refuse_request();
  request.second_link = std::move(link);
  return request;
}

RequestStep update_request_timing(BuiltPageTaskRequest request, RequestTiming timing) {
  const DurableTaskHeader& h = request.header;
  if (!h.hold_key || timing.hold_key != *h.hold_key || timing.task_key != h.key) return refuse_request();
  if (timing.instant < h.instant) return refuse_request();
  request.timing = timing;
  return request;
}

LaneKey lane_key_of(const LaneParts& lane) {
  LaneKey key;
  for (std::size_t i = 0; i < lane.parts.size(); ++i) {
    const auto at = reinterpret_cast<std::uintptr_t>(lane.parts[i].get());
    key.ids[i] = PageId128{static_cast<std::uint64_t>(at), 0};
  }
  key.deadline = lane.deadline;
  key.size = std::min<std::uint8_t>(lane.size, static_cast<std::uint8_t>(kLaneGroupEntries));
  return key;
}

std::optional<SubmittedPageTask> submit_page_task(const WeakShellActorHandle& shell, BuiltPageTaskRequest request,
                                                  platform::Clock& clock) {
  auto record = std::make_shared<PageTaskRecord>(clock, shell_page_task_wake(shell));
  record->with_fields([&](PageTaskFields& fields) { fields.hold_deadline = request.header.instant; });
  PageLaneEntry entry;
  entry.deadline = request.timing ? std::optional<Instant>(request.timing->instant) : std::nullopt;
  entry.lane_key = lane_key_of(request.lane);
  entry.value_source = std::move(request.value_source);
  entry.record = record;
  entry.request = std::move(request.task_request);
  ShellMessage message(kPageLaneRequestKind);
  message.attach(kPageLaneRequestAt, std::move(entry));
  if (!send_to_shell_actor_weak(shell, std::move(message))) return std::nullopt;
  return SubmittedPageTask{std::move(record), shell};
}

PageTaskFields read_page_task_record(PageTaskRecord& record) {
  auto copy = record.with_fields([](PageTaskFields& fields) { return fields; });
  if (copy) return std::move(*copy);
  agent_controller::record_fault_site(agent_controller::FaultSite::here());
  // Reaching the poisoned data would heal the lock and let the record's other users trust it again.
  PageTaskFields poisoned;
  poisoned.phase = PageTaskPhase::Uncertain;
  poisoned.fault = PageFault{kFaultContract, {}};
  return poisoned;
}

void keep_newer_record(std::optional<SequencedPageTaskRecord>& slot, SequencedPageTaskRecord incoming) {
  if (!slot || incoming.sequence > slot->sequence) slot = std::move(incoming);
}

std::expected<std::shared_ptr<PageLaneGroup>, std::uint8_t> make_lane_group(const PageLaneEntry& entry) {
  if (!entry.deadline) return std::unexpected(kLaneGroupNoDeadline);
  auto group = std::make_shared<PageLaneGroup>();
  group->capacity = std::min<std::size_t>(entry.lane_key.size, kLaneGroupEntries);
  return group;
}

bool wake_page_lane(const std::weak_ptr<ShellSharedState>& mailbox) {
  const auto state = mailbox.lock();
  if (!state) return true;
  const auto pushed = shell_mailbox_push(*state, ShellMessage(kPageLaneWakeKind));
  return !pushed && pushed.error().outcome == PushOutcome::Closed;
}

namespace {

bool recovery_reports(const ApplicationResource& resource) {
  return resource.recovery.started && (resource.recovery.result.has_value() || resource.recovery.closed);
}

bool entry_record_open(const PageLaneEntry& entry) {
  return entry.deadline && entry.resource && entry.record && !entry.record->closed();
}

}  // namespace

bool entry_has_work(const PageLaneEntry& entry) {
  return entry_record_open(entry) && !recovery_reports(*entry.resource);
}

bool entry_recovery_reports(const PageLaneEntry& entry) {
  return entry_record_open(entry) && recovery_reports(*entry.resource);
}

bool entry_needs_drain(const PageLaneEntry& entry) {
  if (!entry.resource || !entry.record || entry.record->closed()) return false;
  const ApplicationResource& resource = *entry.resource;
  if (!resource.recovery.started) return resource.seat_released && resource_closable(resource);
  return !recovery_reports(resource);
}

}  // namespace nomvel::app::work_resources
