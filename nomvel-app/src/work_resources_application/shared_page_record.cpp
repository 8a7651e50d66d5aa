/*
 * Creates the record that the holders of a page share and ends its hold by release or deadline,
 * with each registered waker called at most once, when the hold is released.
 */
#include <utility>

#include "nomvel/app/work_resources/seams/page_services.hpp"

namespace nomvel::app::work_resources {

std::shared_ptr<SharedPageRecord> new_shared_page_record(const PageHoldOwner& owner,
                                                         platform::Clock::time_point deadline) {
  auto record = std::make_shared<SharedPageRecord>();
  record->owner = owner;
  record->id = core::new_ulid();
  record->deadline = deadline;
  return record;
}

bool page_hold_active(const SharedPageRecord& record, platform::Clock::time_point now) {
  return !record.released.load() && now < record.deadline;
}

void release_shared_page_record(SharedPageRecord& record) {
  // Set before the list is taken, so a registration that gets the lock later sees it and is turned
  // away.
  record.released.store(true);
  std::vector<std::function<void()>> wakers;
  // Recovering reaches the list even after poisoning, and the wakers run outside the lock, so one
  // may call back into this record.
  record.wakers.recover([&](std::vector<std::function<void()>>& held, bool) { wakers = std::exchange(held, {}); });
  for (auto& wake : wakers) {
    if (wake) wake();
  }
}

bool register_page_hold_waker(SharedPageRecord& record, std::function<void()> waker) {
  if (record.released.load()) return false;
  return record.wakers
      .with([&](std::vector<std::function<void()>>& held) {
        // Checked again under the lock: a release between the two looks must not leave a waker behind.
        if (record.released.load() || held.size() >= kPageHoldWakers) return false;
        held.push_back(std::move(waker));
        return true;
      })
      .value_or(false);
}

}  // namespace nomvel::app::work_resources
