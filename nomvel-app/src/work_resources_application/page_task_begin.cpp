// The begin of a Work page task when the shell seats its entry, and the pump's pass that keeps the shared page task
// record in step with the resource.

#include "nomvel/app/work_resources_application/page_lane_entry.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::app::work_resources {

namespace {

constexpr std::uint64_t kOpeningTaskId = 1;

PageId128 new_task_identifier() {
  const core::Ulid id = core::new_ulid();
  return PageId128{id.hi, id.lo};
}

// The page is bound once: the hub's page host is the request's, its group map holds one group, and the page's group
// holds exactly the opening task.
bool page_bound_once(ResourceHub& hub, const PageTaskRequest& request, const HeldHoldTask& opening,
                     const std::shared_ptr<PageHost>& host) {
  if (hub.page_host != host) return false;
  const auto groups = snapshot_page_groups(hub);
  if (!groups || groups->size() != 1) return false;
  const auto group = find_page_group(hub, request.page);
  if (!group || *group != opening.group) return false;
  const auto entries = lock_group_part(**group, (*group)->entries, [&](std::vector<GroupEntry>& list) {
    return list.size() == 1 && list.front().resource == opening.task;
  });
  return entries.value_or(false);
}

void end_unopened(PageLaneEntry& entry) {
  entry.ended = true;
  end_page_lane_entry(entry);
  pump_page_lane_entry(entry, 0);
}

}  // namespace

void refuse_page_lane_entry(PageLaneEntry& entry, std::uint8_t cause, std::uint8_t detail) {
  if (!entry.record) return;
  entry.record->with_fields([&](PageTaskFields& fields) {
    fields.phase = PageTaskPhase::Refused;
    fields.refusal_cause = cause;
    fields.refusal_detail = detail;
  });
}

void end_page_lane_entry(PageLaneEntry& entry) {
  entry.takeover_claim.reset();
  if (entry.resource) stop_application_resource(*entry.resource);
  if (!entry.record) return;
  entry.record->set_stop_requested();
  entry.record->with_fields([](PageTaskFields& fields) {
    fields.phase = PageTaskPhase::Uncertain;
    fields.fault = PageFault{kFaultContextLost, {}};
  });
}

void begin_page_task(PageLaneEntry& entry, platform::Clock& clock) {
  if (!entry.request) return;
  PageTaskRequest request = std::move(*entry.request);
  entry.request.reset();

  const std::optional<std::uint64_t> value = entry.value_source ? entry.value_source->read_value() : std::nullopt;
  if (!value) return refuse_page_lane_entry(entry, kRefusalUnreadable);
  if (*value >= request.limit || (entry.hold && entry.hold->deadline() <= clock.now())) {
    return refuse_page_lane_entry(entry, kRefusalOverdue);
  }
  const PageId128 task = request.task.value_or(new_task_identifier());

  auto channel = base::make_channel<HubEvent>(kHubChannelCapacity);
  // The notifier wakes the shell through the record's own wake; a record gone away wakes nothing.
  std::weak_ptr<PageTaskRecord> weak_record = entry.record;
  auto notifier = std::make_shared<HubNotifier>(
      [weak_record] {
        const auto record = weak_record.lock();
        if (record) record->wake_shell();
        return record != nullptr;
      },
      clock);
  auto host = request.page_host_factory ? request.page_host_factory->make_page_host(std::move(channel.sender), notifier)
                                        : nullptr;
  if (!host) return end_unopened(entry);

  auto hub = std::make_shared<ResourceHub>(host, request.description->make_page_map(task), notifier);
  const auto registered = lock_application_resources(
      *hub, [&](PageMap& map) { return request.description->register_page(map, request.page); });
  std::optional<HeldHoldTask> opening;
  if (registered && registered->code == kPageMapFound) {
    if (auto group = add_page_group(*hub, request.page)) {
      if (auto started = start_page_hold_task(hub, *group, request.opening, request.page, kOpeningTaskId)) {
        opening = std::move(*started);
      }
    }
  }
  if (!opening) {
    entry.hub = std::move(hub);
    return end_unopened(entry);
  }

  auto resource = std::make_unique<ApplicationResource>();
  resource->page = request.page;
  resource->hub = hub;
  resource->hub_events = std::move(channel.receiver);
  resource->sink = request.sink;
  resource->admission = request.admission;
  resource->approval = request.approval;
  resource->waker = [notifier] { notify_hub(*notifier); };
  resource->clock = &clock;
  resource->opening_task = *opening;
  const bool bound_once = page_bound_once(*hub, request, *opening, host);
  resource->redirect = std::move(request.redirect);
  resource->lane_group = std::move(entry.seat);
  entry.seat.reset();
  resource->seated = true;
  if (!bound_once) raise_resource_fault(*resource, kFaultContract);
  entry.resource = std::move(resource);
  entry.takeover_claim = std::move(request.takeover_claim);
  pump_page_lane_entry(entry, *value);
}

void close_page_lane_entry(PageLaneEntry& entry) {
  if (entry.hold && entry.resource) entry.hold->pause(entry.resource->now());
  entry.waiting_since.reset();
  entry.request.reset();
  entry.takeover_claim.reset();
  if (entry.record) {
    entry.record->set_wind_down_open();
    entry.record->set_stop_requested();
  }
  if (entry.resource) request_resource_stop(*entry.resource);
}

bool drain_page_lane_entry(PageLaneEntry& entry, Instant deadline) {
  close_page_lane_entry(entry);
  if (!entry.resource) return !entry.ended && !entry.hub;
  ApplicationResource& resource = *entry.resource;
  request_resource_stop(resource);
  const std::shared_ptr<HubNotifier> notifier = resource.hub->notifier;
  bool clean = false;
  while (true) {
    const std::uint64_t seen = notifier->change_word();
    const auto generation = notifier->generation();
    if (!generation || !generation->live) {
      raise_resource_fault(resource, kFaultContextLost);
      break;
    }
    const auto value = entry.value_source ? entry.value_source->read_value() : std::nullopt;
    if (!value) {
      raise_resource_fault(resource, kFaultContract);
      break;
    }
    if (resource.now() >= deadline) break;
    const EndingAnswer answer = wind_down_application_resource(resource, *value, deadline);
    if (answer.status != kResourceGo) break;
    if (answer.finished) {
      clean = resource.now() < deadline;
      break;
    }
    Instant until = deadline;
    if (const auto wake = next_resource_wake(resource); wake && *wake < until) until = *wake;
    notifier->wait_for_change(seen, until);
  }
  return clean && !entry.ended && !entry.hub;
}

bool pump_page_lane_entry(PageLaneEntry& entry, std::uint64_t progress) {
  if (!entry.record) return false;
  PageTaskRecord& record = *entry.record;
  if (!entry.resource) return record.with_fields([](PageTaskFields&) {}).has_value();
  ApplicationResource& resource = *entry.resource;
  ResourceRequestSink sink(resource);
  if (!hand_page_requests_to_resource(record, sink) || !pump_output_request(record, sink, progress)) return false;
  return record
      .with_fields([&](PageTaskFields& fields) {
        fields.phase = static_cast<PageTaskPhase>(resource.phase + 1);
        fields.fault = published_page_fault(
            resource.fault.kind == kFaultNone ? std::nullopt : std::optional<PageFault>(resource.fault), std::nullopt);
        fields.outcome = published_page_outcome(resource.outcome, open_journal_items(resource.journal));
        move_page_commands(resource.command_ring, fields.commands);
        publish_page_request_blocks(fields, resource.effect.status, resource.publication.status,
                                    resource.publication.code);
        publish_page_journal_items(fields, resource.journal);
        if (resource.output_slot) {
          fields.output_list = std::move(resource.output_slot);
          resource.output_slot.reset();
        }
      })
      .has_value();
}

}  // namespace nomvel::app::work_resources
