#include "nomvel/app/shell/page_lanes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::app {

PageLaneState::PageLaneState() = default;
PageLaneState::~PageLaneState() = default;

namespace {
namespace page_lanes {

std::uint8_t saturated(std::size_t n) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint8_t>::max()));
}

std::string counts_text(const PageLaneCounters& n) {
  return fmt::format("live={} settled={} lost={} queued={} unsettled={} group_failed={} group_sealed={}", n.live,
                     n.settled, n.lost, n.queued, n.unsettled, n.group_failed, n.group_sealed);
}

void refuse_with(ShellState& state, PageLaneRequest request, PageLaneRefusal cause, const PageLaneCounters& counts) {
  log_page_lane_refusal(cause, counts);
  if (state.page_lanes.actions) state.page_lanes.actions->refuse(std::move(request), cause, counts);
}
void refuse(ShellState& state, PageLaneRequest request, PageLaneRefusal cause) {
  refuse_with(state, std::move(request), cause, page_lane_counts(state));
}

bool owner_flag(const PageLaneRequest& r, std::atomic<bool> PageLaneOwner::* flag) {
  return r.owner && (*r.owner.*flag).load();
}
bool owner_finished(const PageLaneRequest& r) { return owner_flag(r, &PageLaneOwner::finished); }
bool owner_closing(const PageLaneRequest& r) { return owner_flag(r, &PageLaneOwner::closing); }

bool of_group(const PageLaneRequest& lane, const PageGroupKey& group) {
  return lane.group && lane.group->same_group(group);
}

// A lane that keeps a request of `group` waiting: given up, without a group, or of another group.
bool bars_group(const PageLaneRequest& lane, const PageGroupKey& group) {
  return lane.given_up || !of_group(lane, group);
}

bool must_wait(ShellState& state, const PageLaneRequest& r, platform::Clock::time_point now) {
  PageLaneState& lanes = state.page_lanes;
  PageLaneActions& actions = *lanes.actions;
  const PageGroupKey& group = *r.group;
  if (lanes.solo && !owner_finished(*lanes.solo)) return true;
  if (now >= group.instant) return true;
  std::size_t members = 0;
  for (const PageLaneRequest& lane : lanes.live) {
    if (bars_group(lane, group)) return true;
    ++members;
  }
  for (const PageLaneRequest& lane : lanes.released) {
    if (!actions.busy(lane)) continue;
    if (bars_group(lane, group)) return true;
    ++members;
  }
  if (members >= std::min(group.size, kPageGroupSeats)) return true;
  return lanes.coordinator && (lanes.coordinator->failed.load() || lanes.coordinator->sealed.load());
}

void seat(ShellState& state, PageLaneRequest r, platform::Clock::time_point now) {
  PageLaneState& lanes = state.page_lanes;
  if (!lanes.coordinator) {
    lanes.coordinator = lanes.actions->create_group_coordinator(*r.group);
    if (!lanes.coordinator) {
      refuse(state, std::move(r), PageLaneRefusal::GroupStart);
      return;
    }
  }
  if (r.wait_start) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *r.wait_start).count();
    base::write_work_diagnostic(fmt::format("work: phase=page_lane event=seated waited_ms={}", waited));
  }
  r.seat = ++lanes.coordinator->seats_given;
  lanes.live.push_back(std::move(r));
  lanes.actions->start(lanes.live.back());
}

void wait(ShellState& state, PageLaneRequest r, platform::Clock::time_point now) {
  const PageLaneCounters counts = page_lane_counts(state);
  if (counts.unsettled > 0) {
    refuse(state, std::move(r), PageLaneRefusal::Unsettled);
    return;
  }
  if (state.page_lanes.queue.size() > kPageLaneQueueTakesAtMost) {
    refuse(state, std::move(r), PageLaneRefusal::QueueFull);
    return;
  }
  if (!r.wait_start) {
    r.wait_start = now;
    base::write_work_diagnostic("work: phase=page_lane event=waiting " + counts_text(counts));
  }
  state.page_lanes.queue.push_back(std::move(r));
}

bool is_stale(const ShellState& state, const PageLaneRequest& r, platform::Clock::time_point now) {
  const ProfilePolicy* policy = profile_policy(state, r.profile);
  if (policy == nullptr || !policy->status.retained_generation) return true;
  if (r.engine_port != state.ports.engine.get() || r.store_port != state.ports.store.get()) return true;
  return *policy->status.retained_generation != r.policy_snapshot || now >= r.deadline;
}

void leave_group(ShellState& state, std::size_t index) {
  PageLaneState& lanes = state.page_lanes;
  PageLaneRequest lane = std::move(lanes.live[index]);
  lanes.live.erase(lanes.live.begin() + static_cast<std::ptrdiff_t>(index));
  base::write_work_diagnostic(fmt::format("work: phase=page_lane event=left_group lost={} live={}",
                                          lanes.actions->lost(lane), lanes.live.size()));
  lane.seat = 0;
  lanes.actions->release(lane);
  lanes.released.push_back(std::move(lane));
}

void break_standstill(ShellState& state) {
  PageLaneState& lanes = state.page_lanes;
  PageLaneActions& actions = *lanes.actions;
  const auto any_can_progress = [&](std::vector<PageLaneRequest>& list) {
    return std::ranges::any_of(list, [&](const PageLaneRequest& lane) { return actions.can_progress(lane); });
  };
  if (any_can_progress(lanes.live) || any_can_progress(lanes.released)) return;
  PageLaneRequest* chosen = nullptr;
  for (PageLaneRequest& lane : lanes.live) {
    if (!owner_finished(lane)) {
      chosen = &lane;
      break;
    }
  }
  if (chosen == nullptr) {
    for (PageLaneRequest& lane : lanes.released) {
      if (!owner_finished(lane) && actions.stalled(lane)) {
        chosen = &lane;
        break;
      }
    }
  }
  if (chosen == nullptr) return;
  chosen->given_up = true;
  actions.give_up(*chosen);
  if (lanes.coordinator) lanes.coordinator->sealed.store(true);
}

}  // namespace page_lanes
}  // namespace

PageLaneCounters page_lane_counts(const ShellState& state) {
  const PageLaneState& lanes = state.page_lanes;
  PageLaneCounters n;
  n.live = page_lanes::saturated(lanes.live.size());
  n.queued = page_lanes::saturated(lanes.queue.size());
  if (lanes.actions) {
    std::size_t settled = 0;
    std::size_t lost = 0;
    for (const PageLaneRequest& lane : lanes.released) {
      if (lanes.actions->settled(lane)) ++settled;
      if (lanes.actions->lost(lane)) ++lost;
    }
    n.settled = page_lanes::saturated(settled);
    n.lost = page_lanes::saturated(lost);
    n.unsettled = page_lanes::saturated(lanes.released.size() - settled);
  }
  if (lanes.coordinator) {
    n.group_failed = lanes.coordinator->failed.load() ? 1 : 0;
    n.group_sealed = lanes.coordinator->sealed.load() ? 1 : 0;
  }
  return n;
}

bool work_resource_record_present(const PageLaneState& lanes) {
  return lanes.work_resources && lanes.work_resources->active();
}

bool agent_lifecycle_owner_present(const PageLaneState& lanes) {
  return lanes.lifecycle_owner && lanes.lifecycle_owner->active();
}

void admit_page_lane_request(ShellState& state, PageLaneRequest request) {
  using page_lanes::refuse;
  PageLaneState& lanes = state.page_lanes;
  if (!lanes.actions) return;
  const auto now = shell_now(state);
  if (work_resource_record_present(lanes) || agent_lifecycle_owner_present(lanes)) return refuse(state, std::move(request), PageLaneRefusal::Busy);
  if (page_lanes::owner_flag(request, &PageLaneOwner::cancelled) || page_lanes::owner_closing(request)) {
    return refuse(state, std::move(request), PageLaneRefusal::GivenUp);
  }
  if (page_lanes::is_stale(state, request, now)) return refuse(state, std::move(request), PageLaneRefusal::Stale);
  if (!request.group) {
    if ((lanes.solo && !page_lanes::owner_finished(*lanes.solo)) || lanes.coordinator) {
      return refuse(state, std::move(request), PageLaneRefusal::Busy);
    }
    lanes.solo = std::move(request);
    lanes.actions->start(*lanes.solo);
    return;
  }
  if (page_lanes::must_wait(state, request, now)) return page_lanes::wait(state, std::move(request), now);
  page_lanes::seat(state, std::move(request), now);
}

void release_page_lanes(ShellState& state) {
  PageLaneState& lanes = state.page_lanes;
  if (!lanes.actions) return;
  PageLaneActions& actions = *lanes.actions;
  for (std::size_t i = 0; i < lanes.live.size();) {
    const PageLaneRequest& lane = lanes.live[i];
    if (!page_lanes::owner_closing(lane) && (actions.done(lane) || actions.outcome_pending(lane))) {
      page_lanes::leave_group(state, i);
    } else {
      ++i;
    }
  }
  if (!lanes.live.empty()) return;
  if (std::ranges::any_of(lanes.released, [&](const PageLaneRequest& lane) { return actions.busy(lane); })) return;
  if (lanes.coordinator) {
    lanes.coordinator.reset();
    base::write_work_diagnostic(
        fmt::format("work: phase=page_lane event=group_closed lost={}", lanes.released.size()));
  }
}

void settle_page_lanes(ShellState& state) {
  if (!state.page_lanes.actions) return;
  release_page_lanes(state);
  page_lanes::break_standstill(state);
}

PageLaneProgress page_lane_progress(const ShellState& state) {
  const PageLaneState& lanes = state.page_lanes;
  PageLaneProgress progress{lanes.live.size(), lanes.released.size(), lanes.queue.size(), {}, bool(lanes.coordinator)};
  if (!lanes.actions) return progress;
  const auto state_of = [&](const PageLaneRequest& lane) {
    return static_cast<std::uint8_t>((lanes.actions->done(lane) ? 1 : 0) | (lanes.actions->lost(lane) ? 2 : 0) |
                                     (lanes.actions->busy(lane) ? 4 : 0) | (lanes.actions->settled(lane) ? 8 : 0) |
                                     (lane.given_up ? 16 : 0));
  };
  for (const PageLaneRequest& lane : lanes.live) progress.lane_states.push_back(state_of(lane));
  for (const PageLaneRequest& lane : lanes.released) progress.lane_states.push_back(state_of(lane));
  return progress;
}

bool run_page_lane_pass(ShellState& state) {
  PageLaneState& lanes = state.page_lanes;
  if (!lanes.actions) return false;
  const PageLaneProgress before = page_lane_progress(state);
  settle_page_lanes(state);
  // The queue is admitted again in its order; a request that still has to wait goes back to its end.
  std::vector<PageLaneRequest> waiting = std::exchange(lanes.queue, {});
  for (PageLaneRequest& request : waiting) admit_page_lane_request(state, std::move(request));
  for (PageLaneRequest& lane : lanes.live) lanes.actions->step(lane);
  for (PageLaneRequest& lane : lanes.released) lanes.actions->step(lane);
  std::erase_if(lanes.released, [&](const PageLaneRequest& lane) {
    return lanes.actions->settled(lane) && !lanes.actions->holds_page(lane);
  });
  return page_lane_progress(state) != before;
}

void step_solo_lane(ShellState& state) {
  PageLaneState& lanes = state.page_lanes;
  if (work_resource_record_present(lanes)) lanes.work_resources->step();
  if (!lanes.solo || !lanes.actions) return;
  lanes.actions->step(*lanes.solo);
  if (page_lanes::owner_finished(*lanes.solo)) {
    lanes.released.push_back(std::move(*lanes.solo));
    lanes.solo.reset();
  }
}

std::optional<platform::Clock::time_point> page_lane_deadline(const ShellState& state) {
  const PageLaneState& lanes = state.page_lanes;
  std::optional<platform::Clock::time_point> earliest;
  const auto take = [&](const PageLaneRequest& lane) {
    if (!earliest || lane.deadline < *earliest) earliest = lane.deadline;
  };
  std::ranges::for_each(lanes.live, take);
  std::ranges::for_each(lanes.released, take);
  if (lanes.solo) take(*lanes.solo);
  return earliest;
}

void take_page_lane_message(ShellState& state, ShellMessage& message) {
  PageLaneState& lanes = state.page_lanes;
  if (!lanes.actions) return;
  std::optional<PageLaneRequest> request = lanes.actions->build_request(message);
  if (!request) return;
  release_page_lanes(state);
  if (lanes.solo && page_lanes::owner_finished(*lanes.solo)) {
    lanes.released.push_back(std::move(*lanes.solo));
    lanes.solo.reset();
  }
  admit_page_lane_request(state, std::move(*request));
}

void discard_page_lane_queue(ShellState& state) {
  std::vector<PageLaneRequest> queued = std::exchange(state.page_lanes.queue, {});
  // Each refusal carries the counts as they stand, the queue already emptied of the requests before it.
  for (std::size_t i = 0; i < queued.size(); ++i) {
    PageLaneCounters counts = page_lane_counts(state);
    counts.queued = page_lanes::saturated(queued.size() - i);
    page_lanes::refuse_with(state, std::move(queued[i]), PageLaneRefusal::Discarded, counts);
  }
}

void discard_profile_page_lane_requests(ShellState& state, core::ids::ProfileId profile) {
  std::vector<PageLaneRequest> dropped;
  for (PageLaneRequest& request : std::exchange(state.page_lanes.queue, {})) {
    (request.profile == profile ? dropped : state.page_lanes.queue).push_back(std::move(request));
  }
  for (PageLaneRequest& request : dropped) page_lanes::refuse(state, std::move(request), PageLaneRefusal::Discarded);
}

void release_every_live_lane(ShellState& state) {
  if (!state.page_lanes.actions) return;
  while (!state.page_lanes.live.empty()) page_lanes::leave_group(state, 0);
}

void release_all_page_lanes(ShellState& state) {
  PageLaneState& lanes = state.page_lanes;
  if (lanes.actions) {
    for (PageLaneRequest& lane : lanes.live) lanes.actions->release(lane);
    if (lanes.solo) lanes.actions->release(*lanes.solo);
    for (PageLaneRequest& lane : lanes.released) lanes.actions->release(lane);
  }
  if (lanes.work_resources) lanes.work_resources->begin_shutdown();
}

}  // namespace nomvel::app
