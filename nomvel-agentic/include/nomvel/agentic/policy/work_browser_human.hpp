#pragma once
// The guard of one Work page record: made by the hand-over side before the page is opened, claimed by the page
// record that opens it, and ended once when the page stops being the record's (handed to the person, its identity
// changed, its deadline passed, the record failed, the run's context cancelled). The agent's task, the Work side and
// the engine's timers all hold it and ask it on every step, so those questions read one atomic byte and take no
// lock; the byte moves by compare-and-swap from issued or live to a final state, which never changes again. Waiters
// are weak: a task that stops waiting simply drops its waiter, and the list is pruned on each addition and bounded,
// so a guard with too many waiters fails rather than grows. Whoever ends the guard empties the list under its lock
// and wakes each waiter's task after releasing it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {
struct SharedPageRecord;
}

namespace nomvel::agentic::policy {

using GuardInstant = platform::Clock::time_point;
// The task waker: a clone is stored per waiter, and one of the same task is never replaced by another.
using TaskWaker = base::ReplyWaker;

// A guard runs at most this long after it is made.
inline constexpr std::chrono::seconds kPageRecordGuardSpan{540};
// Live waiters a guard keeps at most.
inline constexpr std::size_t kGuardWaiterLimit = 32;

// Guard states: issued (not yet claimed), live, then one final state.
inline constexpr std::uint8_t kGuardIssued = 0;
inline constexpr std::uint8_t kGuardLive = 1;
inline constexpr std::uint8_t kGuardReleased = 2;
inline constexpr std::uint8_t kGuardIdentityChanged = 3;
inline constexpr std::uint8_t kGuardExpired = 4;
inline constexpr std::uint8_t kGuardFailed = 5;
inline constexpr std::uint8_t kGuardCancelled = 6;

// The reasons a guard is ended for; 0 and 1 both fail it.
inline constexpr std::uint8_t kGuardEndDropped = 0;
inline constexpr std::uint8_t kGuardEndFailed = 1;
inline constexpr std::uint8_t kGuardEndReleased = 2;
inline constexpr std::uint8_t kGuardEndIdentityChanged = 3;
inline constexpr std::uint8_t kGuardEndExpired = 4;
// The record failed or closed, a lock was poisoned, or the waiter list was full.
inline constexpr std::uint8_t kGuardEndRecordFailed = 5;
inline constexpr std::uint8_t kGuardEndContextCancelled = 6;

// The final state each reason ends a guard with.
inline constexpr std::array<std::uint8_t, 7> kGuardStateOfReason{
    kGuardFailed, kGuardFailed, kGuardReleased, kGuardIdentityChanged, kGuardExpired, kGuardFailed, kGuardCancelled};

// One waiting task: the waker the guard's end wakes, replaced only by a waker of another task.
struct GuardWaiter {
  base::PoisonableLock<std::optional<TaskWaker>> waker;
};

// The identity a guard is issued for: the page (first), the leaseholder (second), the registry (third) and a
// sequence number.
struct GuardIdentity {
  observation::Id128 first{};
  observation::Id128 second{};
  observation::Id128 third{};
  std::uint64_t sequence = 0;
  friend bool operator==(const GuardIdentity&, const GuardIdentity&) = default;
};

struct PageRecordGuard {
  observation::Id128 first{};
  observation::Id128 second{};
  observation::Id128 third{};
  std::uint64_t sequence = 0;
  base::PoisonableLock<std::vector<std::weak_ptr<GuardWaiter>>> waiters;
  // The guard expires at whichever of the two deadlines comes first: an instant of `clock`, and engine milliseconds.
  GuardInstant deadline{};
  std::uint64_t deadline_ms = 0;
  std::string url_text;
  std::atomic<std::uint8_t> state{kGuardIssued};
  platform::Clock* clock = &platform::real_clock();
  // Called, when set, by `poll_guard_waiter` between its first reading and the registration; for tests that end the
  // guard in that window.
  void (*poll_probe)(PageRecordGuard&) = nullptr;
};

// Engine milliseconds of a monotonic instant: whole milliseconds since the clock's epoch, 0 before it.
std::uint64_t monotonic_ms(GuardInstant instant);
// The two 64-bit words of an identifier, big-endian.
std::array<std::uint64_t, 2> id_words(const observation::Id128& id);

// An issued guard for `identity` at `url_text`, read on `clock`, expiring `span` (at most 540 seconds) from now on
// both deadlines.
std::shared_ptr<PageRecordGuard> new_page_record_guard(const GuardIdentity& identity, std::string_view url_text,
                                                       platform::Clock& clock, std::chrono::nanoseconds span);

// Ends an issued or live guard with the state of `reason` (above 6 fails it) and wakes every waiter once, outside
// any lock. True for the call that ended it; an ended guard is left as it is and nobody is woken.
bool advance_page_record_state(PageRecordGuard& guard, std::uint8_t reason);

// Expires the guard when `now_ms` or its clock's instant has reached the matching deadline, then answers the state
// (a value above 6 reads as 0).
std::uint8_t guard_state(PageRecordGuard& guard, std::uint64_t now_ms);

// Ends the guard with 3 when the leaseholder words differ from its second identifier; then whether it is live.
bool guard_matches(PageRecordGuard& guard, std::uint64_t second_high, std::uint64_t second_low, std::uint64_t now_ms);

// False for another identity (the guard unchanged); otherwise whether it is live.
bool guard_identity_live(PageRecordGuard& guard, const observation::Id128& first, const observation::Id128& second,
                         const observation::Id128& third, std::uint64_t sequence, std::uint64_t now_ms);

// The engine-millisecond bound a step under the guard must finish by: the smallest of now plus the instant time
// left, the millisecond deadline and `limit_ms`, with whether it still lies ahead; (false, `limit_ms`) when the
// guard is not live or a step overflows.
struct GuardTimeLeft {
  bool ahead = false;
  std::uint64_t until_ms = 0;
  friend bool operator==(const GuardTimeLeft&, const GuardTimeLeft&) = default;
};
GuardTimeLeft guard_time_left(PageRecordGuard& guard, std::uint64_t now_ms, std::uint64_t limit_ms);

// A registered waiter; the caller keeps both and polls with its task's waker.
struct GuardWait {
  std::shared_ptr<PageRecordGuard> guard;
  std::shared_ptr<GuardWaiter> waiter;
};
// None when the guard is not live; a 33rd live waiter, or a poisoned list, ends the guard with 5 and gets none.
std::optional<GuardWait> add_guard_waiter(const std::shared_ptr<PageRecordGuard>& guard, std::uint64_t now_ms);

// True while the guard is live (the task waits and `waker` is the one woken), false once it has ended. A stored
// waker of the same task is kept; one of another task is replaced. A poisoned waiter ends the guard with 5.
bool poll_guard_waiter(PageRecordGuard& guard, GuardWaiter& waiter, std::uint64_t now_ms, const TaskWaker& waker);

// Claims an issued guard for the page `first` of the registry `third` opened at `url_text` (byte for byte): false for
// any mismatch, a guard that is not issued (expired first when its deadline has passed) or a claim lost to an end.
bool claim_page_record_guard(PageRecordGuard& guard, const observation::Id128& first, const observation::Id128& third,
                             std::string_view url_text, std::uint64_t now_ms);

// The record-clock check: an instant earlier than the record's clock mark ends the record (its guard ended, end
// reason 4 unless one is recorded, state 9) and answers 5; otherwise the mark moves to `now` and the answer is 10.
std::uint8_t mark_page_record_clock(observation::SharedPageRecord& record, GuardInstant now);

// ---- Handing a page to the person -----------------------------------------------------------------------------------
// While the person has a page, the engine reports through a shared signal what the person sees, and Work asks it, by a
// human check, whether the page still needs the person. The signal keeps four groups of fields, each under its own
// lock, and never holds two at once; a check's state has a lock of its own, taken alone or inside the check slot's
// lock, never the other way round. Callbacks are taken out under their lock and called after it is released. A
// poisoned lock reads as absent data: the page counts as not seen, a check as still running until it is too old.

// An answer to a check is good this long from the check's creation; its status reads 3 from then on.
inline constexpr std::chrono::seconds kHumanCheckLife{2};
// Check requests are spaced at least this far apart.
inline constexpr std::chrono::milliseconds kHumanCheckSpacing{500};
// A sighting of the page counts as recent for this long, inclusive.
inline constexpr std::chrono::seconds kPageSeenWindow{2};

// A check's state: the engine's answers 0 to 2, and pending.
inline constexpr std::uint8_t kHumanCheckClear = 0;
inline constexpr std::uint8_t kHumanCheckOpenPage = 1;
inline constexpr std::uint8_t kHumanCheckFailed = 2;
inline constexpr std::uint8_t kHumanCheckPending = 3;

// What Work reads of a check: still running, answered clear, answered open page, over (failed, too old or another
// key).
inline constexpr std::uint8_t kHumanCheckRunning = 0;
inline constexpr std::uint8_t kHumanCheckStatusClear = 1;
inline constexpr std::uint8_t kHumanCheckStatusOpenPage = 2;
inline constexpr std::uint8_t kHumanCheckOver = 3;

struct HumanCheck {
  HumanCheck(GuardInstant created, std::uint64_t check_key, platform::Clock& monotonic)
      : created_at(created), key(check_key), clock(&monotonic) {}
  const GuardInstant created_at;
  const std::uint64_t key;
  base::PoisonableLock<std::uint8_t> state{kHumanCheckPending};
  platform::Clock* const clock;
};

struct HumanCheckSlot {
  std::shared_ptr<HumanCheck> check;
  // Answers are matched against it; zero until the engine sets one.
  std::uint64_t key = 0;
};

struct PresentationConfirmation {
  std::uint64_t marker = 0;
  std::uint64_t key = 0;
  friend bool operator==(const PresentationConfirmation&, const PresentationConfirmation&) = default;
};

// Wakes the engine; it only wakes, on the calling thread.
using PresentationWaker = std::shared_ptr<const std::function<void()>>;

struct PresentationSignal {
  explicit PresentationSignal(platform::Clock& monotonic) : clock(&monotonic) {}
  platform::Clock* const clock;
  base::PoisonableLock<HumanCheckSlot> check_slot;
  base::PoisonableLock<std::optional<GuardInstant>> last_seen;
  base::PoisonableLock<PresentationConfirmation> confirmation;
  base::PoisonableLock<PresentationWaker> engine_callback;
  // Set by the engine when a confirmation may be taken.
  std::atomic<std::uint8_t> confirmable{0};
  // The engine's own busy flag; only the engine sets and clears it.
  std::atomic<std::uint8_t> check_running{0};
};

// Where the page is shown: points relative to the top-left corner of the native content view, passed through.
struct PageRegion {
  std::uint32_t tag = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PageRegion&, const PageRegion&) = default;
};

// Present while the person has, or is getting, the page.
struct PagePresentation {
  std::shared_ptr<const url::Url> url;
  std::shared_ptr<PresentationSignal> signal;
  GuardInstant deadline{};
  std::optional<PageRegion> region;
  std::uint8_t sign_in = 0;
};

// Called by the engine as the page is shown (`visible`) or hidden.
void mark_page_visible(PresentationSignal& signal, bool visible);
// Seen at most 2.000 seconds ago.
bool page_seen_recently(PresentationSignal& signal);
// With the confirmable byte set and a recent sighting, records (1, check key) and answers true; otherwise changes
// nothing.
bool confirm_presentation(PresentationSignal& signal);
PresentationConfirmation read_presentation_confirmation(PresentationSignal& signal);
// Replaces the engine callback; the old one is released after the lock.
void set_presentation_waker(PresentationSignal& signal, PresentationWaker waker);
// The key answers are matched against (the engine's choice).
void set_human_check_key(PresentationSignal& signal, std::uint64_t key);

// The running check, none while the last one is younger than the spacing, or a new pending check (the engine woken
// once, after the slot's lock is released).
std::shared_ptr<HumanCheck> request_human_check(PresentationSignal& signal);
std::uint8_t human_check_status(HumanCheck& check, std::uint64_t key);
// The engine's side: the check in the slot while it still runs, answered once with 0 (clear), 1 (open page) or 2
// (failed); an answer to a check 2 seconds old or older fails it.
std::shared_ptr<HumanCheck> take_pending_human_check(PresentationSignal& signal);
void answer_human_check(HumanCheck& check, std::uint8_t outcome);
void fail_human_check(PresentationSignal& signal);

}  // namespace nomvel::agentic::policy
