#pragma once
// What a page task's resource hub asks of the page map that owns the task's pages and of the page host that runs
// their hold tasks. Both are given by the durable page runtime with the request: the hub fixes only when they are
// called (the page map always under the hub's page-map lock) and how their answers are used.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_resources {

using PageId128 = std::array<std::uint64_t, 2>;
// A page's identity: four 128-bit identifiers, the second of which is the page task identifier that keys its group,
// and two generations. Identities are equal only when all six parts are.
struct PageIdentity {
  std::array<PageId128, 4> ids{};
  std::array<std::uint64_t, 2> generations{};
  const PageId128& task() const { return ids[1]; }
  friend bool operator==(const PageIdentity&, const PageIdentity&) = default;
};

// The state of a page's shared record, moved by compare-and-swap; 5 is closed.
inline constexpr std::uint8_t kPageRecordClosed = 5;
// Whose pages a hold keeps alive: a profile and a Work.
struct PageHoldOwner {
  core::Ulid profile;
  core::Ulid work;
  friend bool operator==(const PageHoldOwner&, const PageHoldOwner&) = default;
};
inline constexpr std::size_t kPageHoldWakers = 2;
// A page's shared record, which is also its page hold: it keeps the owner's pages alive until its deadline unless it
// was released first.
struct SharedPageRecord {
  std::atomic<std::uint8_t> state{0};
  PageHoldOwner owner;
  core::Ulid id;
  platform::Clock::time_point deadline = platform::Clock::time_point::max();
  std::atomic<bool> released{false};
  // Woken when the hold is released; at most two.
  base::PoisonableLock<std::vector<std::function<void()>>> wakers;
};
// A new hold for the owner's pages with a fresh time-ordered identifier, not released.
std::shared_ptr<SharedPageRecord> new_shared_page_record(const PageHoldOwner& owner,
                                                         platform::Clock::time_point deadline);
// Not released and `now` before its deadline.
bool page_hold_active(const SharedPageRecord& record, platform::Clock::time_point now);
// Marks the hold released and wakes and drops its wakers (outside the lock).
void release_shared_page_record(SharedPageRecord& record);
// False when two are registered already, the hold was released or its lock is poisoned.
bool register_page_hold_waker(SharedPageRecord& record, std::function<void()> waker);
// Moves the record from `from` to `to`; false when it was not in `from`.
inline bool advance_page_record_state(SharedPageRecord& record, std::uint8_t from, std::uint8_t to) {
  return record.state.compare_exchange_strong(from, to);
}

// An answer of the page map: a code (10 means found and usable for lookups, "failed" for applied results) and a
// detail byte.
struct PageMapAnswer {
  std::uint8_t code = 0;
  std::uint8_t detail = 0;
  friend bool operator==(const PageMapAnswer&, const PageMapAnswer&) = default;
};
inline constexpr std::uint8_t kPageMapFound = 10;

// A hold request: forms 3 and 4 are the ones a hub that is no longer healthy still starts.
struct PageHoldRequest {
  std::uint8_t form = 0;
  std::vector<std::uint8_t> bytes;
};

// What a running hold task sends back through its result channel.
struct PageHoldResult {
  std::uint8_t status = 0;
  std::vector<std::uint8_t> bytes;
};

// A first or second hand-over step: form 0 carries a 128-bit value and a flag, form 1 carries neither, form 2 is the
// second step.
struct HandOverHoldRequest {
  std::uint8_t form = 0;
  std::array<std::uint64_t, 2> value{};
  bool flag = false;
};

// A lease holder's grant, as the page map checks it.
struct PageGrant {
  PageIdentity page;
  std::uint64_t grant = 0;
  std::int64_t deadline_ms = 0;
  // The page target the grant was issued for, compared by identity (the same object), never by content.
  std::shared_ptr<const void> target;
  friend bool operator==(const PageGrant&, const PageGrant&) = default;
};

struct PageRecoveryPlan {
  bool closed = false;
  std::uint8_t code = 0;
  std::uint8_t state = 0;
  std::uint32_t attempts = 0;
};

class PageMap {
 public:
  virtual ~PageMap() = default;
  // Applies a hold task's result (or its failed start) to the page; code 10 means the page map refused it.
  virtual PageMapAnswer apply_hold_result(const PageIdentity& page, const PageHoldResult& result) = 0;
  // Whether the hand-over hold of the page has completed.
  virtual bool hand_over_hold_completed(const PageIdentity& page) = 0;
  virtual PageMapAnswer start_hand_over_hold(const PageIdentity& page, const HandOverHoldRequest& request) = 0;
  virtual PageMapAnswer resume_hand_over_hold(const PageIdentity& page) = 0;
  // Removes the page; code 10 is success, any other its refusal. The removed page's record comes back.
  virtual std::expected<std::shared_ptr<SharedPageRecord>, std::uint8_t> remove_page(const PageIdentity& page) = 0;
  // The records of every page that holds one, for closing the map.
  virtual std::vector<std::shared_ptr<SharedPageRecord>> held_page_records() = 0;
  virtual void mark_closed() = 0;
  virtual bool settled() = 0;
  // `lease_target_state`: 10 when the lease's page is usable.
  virtual std::uint8_t lease_target_state(const PageGrant& grant, std::uint64_t progress) = 0;
  // `page_record_is_live` and `page_record_state` (10: found and usable).
  virtual PageMapAnswer page_record_is_live(const PageIdentity& page) = 0;
  virtual PageMapAnswer page_record_state(const PageIdentity& page) = 0;
  // Ends an authoring resource's work on the page (the first call) and then the resource itself.
  virtual PageMapAnswer end_resource_work(const PageIdentity& page, std::uint64_t resource) = 0;
  virtual PageMapAnswer end_resource(const PageIdentity& page, std::uint64_t resource) = 0;
  virtual PageMapAnswer end_lease(const PageIdentity& page, std::uint64_t resource) = 0;
  // The page's recovery plan: closed with a code, or the state recovery starts in and the attempts already made.
  virtual PageRecoveryPlan recovery_plan(const PageIdentity& page) = 0;
  // Claims the page for a takeover keyed by `key` within the progress limit; 10 when granted.
  virtual PageMapAnswer claim_takeover(const PageIdentity& page, const std::array<std::uint64_t, 2>& key,
                                       std::uint64_t progress, std::uint64_t limit) = 0;
};

class PageHost {
 public:
  virtual ~PageHost() = default;
  // Starts a hold task whose results come back through `results`; a refusal gives its code.
  virtual std::expected<void, std::uint8_t> start_hold_task(const PageHoldRequest& request,
                                                            base::Sender<PageHoldResult> results) = 0;
  // The retained recovery's attempts: each answers the recovery state it leaves.
  virtual std::uint8_t start_recovery_attempt(const PageIdentity& page) = 0;
  virtual std::uint8_t continue_recovery_attempt(const PageIdentity& page) = 0;
  // The two requests a resource handle makes under its grant copy.
  virtual std::uint8_t handle_request_first(const PageGrant& grant, std::uint64_t argument) = 0;
  virtual std::uint8_t handle_request_second(const PageGrant& grant, std::uint64_t argument) = 0;
  // The agent's notice, passed through.
  virtual std::uint8_t page_notice(double value, std::int64_t first, std::int64_t second) = 0;
  // Dispatches a prepared action whose result comes back through `results`; an action the host cannot take now is
  // handed back, a failed dispatch is its code.
  struct Dispatch {
    std::optional<std::vector<std::uint8_t>> handed_back;
    std::optional<std::uint8_t> failure;
  };
  virtual Dispatch dispatch_action(std::vector<std::uint8_t> action,
                                   base::Sender<std::vector<std::uint8_t>> results) = 0;
  // Starts an effect's completion with its result, in the long or the short outcome form; false when it failed.
  virtual bool complete_effect_full(const std::vector<std::uint8_t>& result) = 0;
  virtual bool complete_effect_short(const std::vector<std::uint8_t>& result) = 0;
  // A request the agent forwards, with where its reply goes; 11 when accepted.
  virtual std::uint8_t forward_request(std::vector<std::uint8_t> request,
                                       std::function<void(std::vector<std::uint8_t>)> reply) = 0;
};

// The authoring steps' own wind-down of a resource of the second form; its answer is the wind-down's.
class AuthoringWindDown {
 public:
  virtual ~AuthoringWindDown() = default;
  virtual PageMapAnswer wind_down_second_form(const PageIdentity& page, std::uint64_t resource) = 0;
};

}  // namespace nomvel::app::work_resources
