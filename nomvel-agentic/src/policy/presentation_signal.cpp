#include <utility>

#include "nomvel/agentic/policy/work_browser_human.hpp"

namespace nomvel::agentic::policy {

namespace {

bool check_too_old(const HumanCheck& check, GuardInstant now) { return now - check.created_at >= kHumanCheckLife; }

// The slot's key, or none when its lock is poisoned.
std::optional<std::uint64_t> slot_key(PresentationSignal& signal) {
  const auto key = signal.check_slot.with([](const HumanCheckSlot& slot) { return slot.key; });
  if (!key) return std::nullopt;
  return *key;
}

void wake_engine(PresentationSignal& signal) {
  PresentationWaker waker;
  static_cast<void>(signal.engine_callback.with([&](const PresentationWaker& held) { waker = held; }));
  if (waker && *waker) (*waker)();
}

}  // namespace

void mark_page_visible(PresentationSignal& signal, bool visible) {
  std::optional<GuardInstant> seen;
  if (visible) seen = signal.clock->now();
  static_cast<void>(signal.last_seen.with([&](std::optional<GuardInstant>& last) { last = seen; }));
}

bool page_seen_recently(PresentationSignal& signal) {
  const auto seen = signal.last_seen.with([](const std::optional<GuardInstant>& last) { return last; });
  if (!seen || !*seen) return false;
  return signal.clock->now() - **seen <= kPageSeenWindow;
}

bool confirm_presentation(PresentationSignal& signal) {
  if (signal.confirmable.load(std::memory_order_acquire) == 0 || !page_seen_recently(signal)) return false;
  const auto key = slot_key(signal);
  if (!key) return false;
  return signal.confirmation
      .with([&](PresentationConfirmation& confirmation) {
        confirmation = PresentationConfirmation{1, *key};
      })
      .has_value();
}

PresentationConfirmation read_presentation_confirmation(PresentationSignal& signal) {
  return signal.confirmation.with([](const PresentationConfirmation& confirmation) { return confirmation; })
      .value_or(PresentationConfirmation{});
}

void set_presentation_waker(PresentationSignal& signal, PresentationWaker waker) {
  // The old callback leaves with `waker` at the end of this function, after the lock is released.
  static_cast<void>(signal.engine_callback.recover([&](PresentationWaker& held, bool) { held.swap(waker); }));
}

void set_human_check_key(PresentationSignal& signal, std::uint64_t key) {
  static_cast<void>(signal.check_slot.with([&](HumanCheckSlot& slot) { slot.key = key; }));
}

std::uint8_t human_check_status(HumanCheck& check, std::uint64_t key) {
  if (check.key != key || check_too_old(check, check.clock->now())) return kHumanCheckOver;
  const auto state = check.state.with([](const std::uint8_t& held) { return held; });
  if (!state) return kHumanCheckRunning;
  switch (*state) {
    case kHumanCheckPending:
      return kHumanCheckRunning;
    case kHumanCheckClear:
      return kHumanCheckStatusClear;
    case kHumanCheckOpenPage:
      return kHumanCheckStatusOpenPage;
    default:
      return kHumanCheckOver;
  }
}

std::shared_ptr<HumanCheck> request_human_check(PresentationSignal& signal) {
  const GuardInstant now = signal.clock->now();
  bool created = false;
  auto check = signal.check_slot.with([&](HumanCheckSlot& slot) -> std::shared_ptr<HumanCheck> {
    if (slot.check) {
      if (human_check_status(*slot.check, slot.key) == kHumanCheckRunning) return slot.check;
      if (now - slot.check->created_at < kHumanCheckSpacing) return nullptr;
    }
    slot.check = std::make_shared<HumanCheck>(now, slot.key, *signal.clock);
    created = true;
    return slot.check;
  });
  if (!check) return nullptr;
  if (created) wake_engine(signal);
  return std::move(*check);
}

std::shared_ptr<HumanCheck> take_pending_human_check(PresentationSignal& signal) {
  return signal.check_slot
      .with([](const HumanCheckSlot& slot) -> std::shared_ptr<HumanCheck> {
        if (!slot.check || human_check_status(*slot.check, slot.key) != kHumanCheckRunning) return nullptr;
        return slot.check;
      })
      .value_or(nullptr);
}

void answer_human_check(HumanCheck& check, std::uint8_t outcome) {
  const bool in_time = !check_too_old(check, check.clock->now());
  static_cast<void>(check.state.with([&](std::uint8_t& state) {
    if (state != kHumanCheckPending) return;
    state = in_time && outcome <= kHumanCheckFailed ? outcome : kHumanCheckFailed;
  }));
}

void fail_human_check(PresentationSignal& signal) {
  static_cast<void>(signal.check_slot.with([](const HumanCheckSlot& slot) {
    if (!slot.check) return;
    static_cast<void>(slot.check->state.with([](std::uint8_t& state) { state = kHumanCheckFailed; }));
  }));
}

}  // namespace nomvel::agentic::policy
