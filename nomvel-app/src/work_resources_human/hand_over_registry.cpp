#include "nomvel/app/work_resources_human/hand_over_registry.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::app::work_resources {

namespace {

namespace human = ipc::work::human;
using std::chrono::milliseconds;

using Entries = std::map<HandOverKey, HandOverEntry>;

constexpr human::WorkHumanPhaseV1 phase_of(std::uint8_t state) {
  using P = human::WorkHumanPhaseV1;
  switch (state) {
    case kLeaseWaitingForPerson:
      return P::WaitingForHuman;
    case kLeasePresenting:
      return P::Presenting;
    case kLeasePresented:
      return P::Presented;
    case kLeaseContinuing:
    case kLeaseReadyToResume:
      return P::Continuing;
    default:
      return P::Released;
  }
}

bool lease_valid(const PageLeaseFacts& facts, std::uint32_t generation, HandOverInstant now) {
  return facts.deadline && facts.generation == generation && now < *facts.deadline;
}

milliseconds millis_until(HandOverInstant now, HandOverInstant then) {
  return then > now ? std::chrono::duration_cast<milliseconds>(then - now) : milliseconds{0};
}

// Where the short wait ends; the sum is at most 540 s past the start, so it cannot overflow.
HandOverInstant timer_end(const HandOverWaitTimer& timer) { return timer.start + timer.base + timer.extension; }

// The smaller of what the lease leaves after the wait's end and what the 540 s ceiling leaves.
milliseconds extension_room(const HandOverWaitTimer& timer, HandOverInstant lease_deadline) {
  const milliseconds by_lease = millis_until(timer_end(timer), lease_deadline);
  const milliseconds used = timer.base + timer.extension;
  const milliseconds by_ceiling = used < kHandOverWaitCeiling ? kHandOverWaitCeiling - used : milliseconds{0};
  return std::min(by_lease, by_ceiling);
}

// Width and height at least 64, and each axis ending within 8,192 points, computed wide so nothing wraps.
bool region_fits(const human::WorkHumanRegionV1& region) {
  const auto ends_within = [](std::uint32_t origin, std::uint32_t side) {
    return std::uint64_t{origin} + side <= kHandOverRegionMaxEnd;
  };
  return region.width >= kHandOverRegionMinSide && region.height >= kHandOverRegionMinSide &&
         ends_within(region.x, region.width) && ends_within(region.y, region.height);
}

void end_hand_over(HandOverEntry& entry) {
  if (entry.lease) entry.lease->set_released();
  static_cast<void>(send_to_shell_actor_weak(entry.shell, ShellMessage(shell_kind::kWakeUp)));
}

std::optional<human::WorkHumanPageV1> view_of(const HandOverKey& key, HandOverEntry& entry, HandOverInstant now) {
  if (!entry.lease) return std::nullopt;
  const PageLeaseFacts facts = entry.lease->page_lease_facts();
  human::WorkHumanPageV1 view;
  view.id.attempt = core::work::ids::WorkAttemptId(key.ids[2]);
  view.id.step = core::work::ids::WorkStepId(key.ids[3]);
  if (!facts.deadline) {
    if (!entry.final_view) return std::nullopt;
    const HandOverFinalView& last = *entry.final_view;
    view.id.generation = last.generation;
    view.phase =
        entry.released || facts.released ? human::WorkHumanPhaseV1::Released : human::WorkHumanPhaseV1::Reading;
    view.reason = last.reason;
    view.document_revision = last.document_revision;
    view.work_memory = last.work_memory;
    // Nothing can be continued or extended once the lease has ended, so both offers stay off.
    return view;
  }
  HandOverInstant effective = *facts.deadline;
  bool extension_check = false;
  if (entry.released) {
    view.phase = human::WorkHumanPhaseV1::Released;
  } else if (facts.state == kLeaseWaitingForPerson && entry.wait_timer) {
    view.phase = human::WorkHumanPhaseV1::WaitingForHuman;
    effective = std::min(effective, timer_end(*entry.wait_timer));
    extension_check = true;
  } else {
    view.phase = phase_of(facts.state);
  }
  const auto remaining = millis_until(now, effective).count();
  view.remaining_millis =
      static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, std::numeric_limits<std::uint32_t>::max()));
  view.document_revision = std::to_string(facts.document_revision);
  view.can_continue = facts.may_continue && !entry.released;
  view.can_extend = extension_check && extension_room(*entry.wait_timer, *facts.deadline) > milliseconds{0};
  view.work_memory = entry.work_memory;
  view.id.generation = facts.generation;
  view.reason = hand_over_reason(facts.reason);
  entry.final_view = HandOverFinalView{view.document_revision, view.id.generation, view.work_memory, view.reason};
  return view;
}

// Runs `step(entry, facts)` on the key's entry when it is not released and its lease is valid for `generation`;
// refused otherwise, unavailable when the lock is broken.
template <class Step>
HandOverAnswer with_valid_entry(HandOverRegistry& registry, const HandOverKey& key, std::uint32_t generation,
                                Step&& step) {
  const auto now = registry.clock().now();
  const auto answer = registry.table().with([&](HandOverTable& table) {
    const auto found = table.entries.find(key);
    if (found == table.entries.end() || found->second.released || !found->second.lease) return HandOverAnswer::Refused;
    HandOverEntry& entry = found->second;
    const PageLeaseFacts facts = entry.lease->page_lease_facts();
    if (!lease_valid(facts, generation, now)) return HandOverAnswer::Refused;
    return step(entry, facts) ? HandOverAnswer::Done : HandOverAnswer::Refused;
  });
  return answer.value_or(HandOverAnswer::Unavailable);
}

}  // namespace

human::WorkHumanReasonV1 hand_over_reason(std::uint8_t code) {
  using R = human::WorkHumanReasonV1;
  constexpr std::array<R, 8> kReasons{R::SignIn,       R::Permission,   R::UnsupportedInteraction,
                                      R::Verification, R::UserDecision, R::SensitiveEffect,
                                      R::Challenge,    R::SignIn};
  return code < kReasons.size() ? kReasons[code] : R::SignIn;
}

std::shared_ptr<HandOverRegistry> new_hand_over_registry(platform::Clock& clock) {
  return std::make_shared<HandOverRegistry>(clock);
}

void set_hand_over_notifier(HandOverRegistry& registry, HandOverNotifier notifier) {
  auto installed = std::make_shared<const HandOverNotifier>(std::move(notifier));
  // The previous notifier is dropped outside the lock: its captures may reach back into the registry.
  std::shared_ptr<const HandOverNotifier> previous;
  static_cast<void>(registry.table().with(
      [&](HandOverTable& table) { previous = std::exchange(table.notifier, std::move(installed)); }));
}

std::optional<HandOverHandle> enter_hand_over(const std::shared_ptr<HandOverRegistry>& registry, const HandOverKey& key,
                                              HandOverEntry entry) {
  std::optional<HandOverEntry> replaced;
  const auto entered = registry->table().with([&](HandOverTable& table) {
    auto [at, inserted] = table.entries.try_emplace(key);
    if (!inserted) replaced = std::move(at->second);
    at->second = std::move(entry);
  });
  if (!entered) return std::nullopt;
  return HandOverHandle{registry, key};
}

std::vector<human::WorkHumanPageV1> hand_over_views(HandOverRegistry& registry, core::Ulid first, core::Ulid second) {
  const auto now = registry.clock().now();
  auto views = registry.table().with([&](HandOverTable& table) {
    std::vector<human::WorkHumanPageV1> out;
    const HandOverKey from{{first, second, core::Ulid{}, core::Ulid{}}};
    for (auto at = table.entries.lower_bound(from);
         at != table.entries.end() && at->first.ids[0] == first && at->first.ids[1] == second; ++at) {
      if (auto view = view_of(at->first, at->second, now)) out.push_back(std::move(*view));
    }
    return out;
  });
  return views ? std::move(*views) : std::vector<human::WorkHumanPageV1>{};
}

HandOverAnswer present_hand_over(HandOverRegistry& registry, const HandOverKey& key, std::uint32_t generation,
                                 const human::WorkHumanRegionV1& region) {
  if (!region_fits(region)) {
    // A broken lock still answers unavailable, whatever the region.
    return registry.table().poisoned() ? HandOverAnswer::Unavailable : HandOverAnswer::Refused;
  }
  return with_valid_entry(registry, key, generation, [&](HandOverEntry& entry, const PageLeaseFacts&) {
    const PageLeaseRequest request{kLeaseRequestPresent, region, generation};
    return entry.lease->hand_page_lease_request(generation, kLeaseWaitingForPerson, request);
  });
}

HandOverAnswer continue_hand_over(HandOverRegistry& registry, const HandOverKey& key, std::uint32_t generation,
                                  human::WorkHumanAccountV1 account) {
  return with_valid_entry(registry, key, generation, [&](HandOverEntry& entry, const PageLeaseFacts& facts) {
    if (entry.account || !facts.may_continue) return false;
    const PageLeaseRequest request{kLeaseRequestContinue, {}, generation};
    if (!entry.lease->hand_page_lease_request(generation, kLeasePresented, request)) return false;
    entry.continued_generation = generation;
    entry.account = account;
    return true;
  });
}

HandOverAnswer release_hand_over(HandOverRegistry& registry, const HandOverKey& key, std::uint32_t generation) {
  return with_valid_entry(registry, key, generation, [&](HandOverEntry& entry, const PageLeaseFacts&) {
    entry.released = true;
    end_hand_over(entry);
    return true;
  });
}

HandOverAnswer extend_hand_over(HandOverRegistry& registry, const HandOverKey& key, std::uint32_t generation) {
  return with_valid_entry(registry, key, generation, [&](HandOverEntry& entry, const PageLeaseFacts& facts) {
    if (facts.state != kLeaseWaitingForPerson || !entry.wait_timer) return false;
    const milliseconds room = extension_room(*entry.wait_timer, *facts.deadline);
    if (room <= milliseconds{0}) return false;
    entry.wait_timer->extension += std::min(room, kHandOverExtensionStep);
    return true;
  });
}

void release_presented_hand_overs(HandOverRegistry& registry) {
  static_cast<void>(registry.table().with([&](HandOverTable& table) {
    for (auto& [key, entry] : table.entries) {
      if (entry.released || !entry.lease) continue;
      const PageLeaseFacts facts = entry.lease->page_lease_facts();
      if (!facts.deadline || facts.state < kLeasePresenting || facts.state > kLeaseContinuing) continue;
      entry.released = true;
      end_hand_over(entry);
    }
  }));
}

std::vector<WaitingHandOver> waiting_hand_overs(HandOverRegistry& registry) {
  auto waiting = registry.table().with([&](HandOverTable& table) {
    std::vector<WaitingHandOver> out;
    for (const auto& [key, entry] : table.entries) {
      if (entry.released || !entry.lease) continue;
      const PageLeaseFacts facts = entry.lease->page_lease_facts();
      if (!facts.deadline || facts.state != kLeaseWaitingForPerson) continue;
      std::string text;
      for (const core::Ulid id : key.ids) {
        text += core::format_ulid(id);
        text += ':';
      }
      text += std::to_string(facts.generation);
      out.push_back(WaitingHandOver{std::move(text), entry.title, hand_over_reason(facts.reason), entry.site});
    }
    return out;
  });
  return waiting ? std::move(*waiting) : std::vector<WaitingHandOver>{};
}

milliseconds register_hand_over_wait(HandOverRegistry& registry, const HandOverKey& key, HandOverInstant start,
                                     milliseconds base) {
  if (base <= milliseconds{0} || base >= kHandOverWaitCeiling) return base;
  const auto answered = registry.table().with([&](HandOverTable& table) {
    const auto found = table.entries.find(key);
    if (found == table.entries.end()) return base;
    auto& timer = found->second.wait_timer;
    if (!timer || timer->start != start) timer = HandOverWaitTimer{start, milliseconds{0}, milliseconds{0}};
    timer->base = base;
    // Both parts stay within 540 s, far from where the sum could wrap.
    return timer->base + timer->extension;
  });
  return answered.value_or(base);
}

bool port_status_changed(const std::optional<PagePortStatus>& before, const std::optional<PagePortStatus>& after) {
  if (!before || !after) return before.has_value() != after.has_value();
  return before->page != after->page || before->request_number != after->request_number ||
         before->request_identity != after->request_identity || before->flags != after->flags ||
         before->hand_over != after->hand_over;
}

namespace {

// The port's status from its record's pending request; none while the page agent waits on nothing.
std::optional<PagePortStatus> current_port_status(const HandOverKey& key, const HandOverEntry& entry,
                                                  HandOverInstant now) {
  if (!entry.record) return std::nullopt;
  auto request = entry.record->pending_port_request();
  if (!request || !request->deadline) return std::nullopt;
  return PagePortStatus{.page = key.ids[3],
                        .request_number = request->number,
                        .request_identity = std::move(request->identity),
                        .flags = request->flags,
                        .hand_over = request->hand_over,
                        .request_kind = request->kind,
                        .memory_flag = entry.work_memory,
                        .left = millis_until(now, *request->deadline)};
}

bool same_run(const HandOverKey& a, const HandOverKey& b) { return a.ids[0] == b.ids[0] && a.ids[1] == b.ids[1]; }

// The person is doing, or about to do, a human check on the entry's page.
bool checking_elsewhere(const HandOverEntry& entry) {
  if (entry.aborted || !entry.can_complete_check || !entry.record) return false;
  const auto request = entry.record->pending_port_request();
  return request && request->deadline && request->kind == kPortRequestHumanCheck &&
         request->hand_over <= kLeasePresented;
}

}  // namespace

std::expected<HandOverHandle, core::work::WorkRefusal> register_page_port(
    const std::shared_ptr<HandOverRegistry>& registry, const HandOverKey& key, std::shared_ptr<PagePortRecord> record,
    std::optional<std::string> site, bool memory_flag) {
  const auto registered = registry->table().with([&](HandOverTable& table) {
    if (table.entries.size() >= kMaxPagePorts || table.entries.contains(key)) return false;
    HandOverEntry entry;
    entry.site = std::move(site);
    entry.work_memory = memory_flag;
    entry.record = std::move(record);
    table.entries.emplace(key, std::move(entry));
    return true;
  });
  if (!registered) return std::unexpected(core::work::WorkRefusal::Unavailable);
  if (!*registered) return std::unexpected(core::work::WorkRefusal::Capacity);
  return HandOverHandle{registry, key};
}

void refresh_page_port(const HandOverHandle& port) {
  if (!port.registry) return;
  const HandOverInstant now = port.registry->clock().now();
  const auto changed =
      port.registry->table().with([&](HandOverTable& table) -> std::shared_ptr<const HandOverNotifier> {
        const auto at = table.entries.find(port.key);
        if (at == table.entries.end()) return nullptr;
        auto status = current_port_status(port.key, at->second, now);
        const bool differs = port_status_changed(at->second.port_status, status);
        at->second.port_status = std::move(status);
        return differs ? table.notifier : nullptr;
      });
  if (changed && *changed) notify_port_change(*changed, port.key);
}

bool person_can_complete_check(const HandOverHandle& port) {
  if (!port.registry) return true;
  const auto answer = port.registry->table().with([&](HandOverTable& table) {
    const auto at = table.entries.find(port.key);
    if (at == table.entries.end()) return true;
    // A page whose own site is unknown is never told another page has the person's check.
    bool can = true;
    for (const auto& [key, entry] : table.entries) {
      if (!at->second.site) break;
      if (key == port.key || !same_run(key, port.key) || entry.site != at->second.site) continue;
      if (checking_elsewhere(entry)) {
        can = false;
        break;
      }
    }
    at->second.can_complete_check = can;
    return can;
  });
  return answer.value_or(true);
}

void notify_port_change(const std::shared_ptr<const HandOverNotifier>& notifier, const HandOverKey& key) {
  if (notifier && *notifier) (*notifier)(core::format_ulid(key.ids[0]), key.ids[1]);
}

void forget_hand_over(const HandOverHandle& handle) {
  if (!handle.registry) return;
  std::optional<HandOverEntry> removed;
  const auto notifier = handle.registry->table().with([&](HandOverTable& table) {
    if (auto node = table.entries.extract(handle.key)) {
      end_hand_over(node.mapped());
      removed = std::move(node.mapped());
    }
    return table.notifier;
  });
  if (!notifier) return;
  // The entry's lease and the notifier's captures are let go with the lock released.
  removed.reset();
  if (*notifier && **notifier) (**notifier)(core::format_ulid(handle.key.ids[0]), handle.key.ids[1]);
}

}  // namespace nomvel::app::work_resources
