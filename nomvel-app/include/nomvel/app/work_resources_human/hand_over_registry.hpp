#pragma once
// The process-wide table of Work pages handed to the person. Each page's lease (its deadline, generation, state and
// reason) belongs to the Work page resources; the registry keeps, per handed-over page, what the person did with it:
// whether they gave it back, the account they attested when continuing, and the timer of a short wait (a bot check's)
// that they may lengthen. The desktop's person commands, the Work pane's hide and the waiting-page notices drive it;
// the durable page runtime registers the short waits and forgets a page once it is done with it.
//
// Locks: the registry's lock first, a lease's own lock second, never the other way. Shell wake-ups are posted while
// the registry lock is held; they never block. The change notifier runs with the lock released, so it may call back.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_resources {

using HandOverInstant = platform::Clock::time_point;

// A short wait's base lies in [1, 539,999] ms; base and extension together never pass 540 s; one extension adds at
// most 90 s.
inline constexpr std::chrono::milliseconds kHandOverWaitCeiling{540'000};
inline constexpr std::chrono::milliseconds kHandOverExtensionStep{90'000};
// A presented region is at least this large on each side and ends within this far from the origin on each axis.
inline constexpr std::uint32_t kHandOverRegionMinSide = 64;
inline constexpr std::uint32_t kHandOverRegionMaxEnd = 8'192;

// Lease states as the lease numbers them.
inline constexpr std::uint8_t kLeaseWaitingForPerson = 0;
inline constexpr std::uint8_t kLeasePresenting = 1;
inline constexpr std::uint8_t kLeasePresented = 2;
inline constexpr std::uint8_t kLeaseContinuing = 3;
inline constexpr std::uint8_t kLeaseReadyToResume = 4;
inline constexpr std::uint8_t kLeaseReleased = 5;

// Request kinds a lease takes.
inline constexpr std::uint8_t kLeaseRequestPresent = 1;
inline constexpr std::uint8_t kLeaseRequestContinue = 2;

// A lease's facts, read under the lease's own lock. A lease lock left broken reads as a lease without deadline.
struct PageLeaseFacts {
  std::optional<HandOverInstant> deadline;
  std::uint64_t document_revision = 0;
  std::uint32_t generation = 0;
  bool may_continue = false;
  std::uint8_t state = kLeaseWaitingForPerson;  // 0 to 5
  std::uint8_t reason = 0;                      // 0 to 7
  bool released = false;                        // the lease's released flags
};

struct PageLeaseRequest {
  std::uint8_t kind = kLeaseRequestPresent;
  ipc::work::human::WorkHumanRegionV1 region;  // present only
  std::uint32_t generation = 0;
};

// The page lease as the registry uses it.
class HandOverLease {
 public:
  virtual ~HandOverLease() = default;
  virtual PageLeaseFacts page_lease_facts() = 0;
  // Stores `request` and wakes the shell when both released flags are clear, no request is pending, the state is
  // `expected_state`, the generation is `generation` and the deadline lies ahead; whether the wake-up was posted.
  virtual bool hand_page_lease_request(std::uint32_t generation, std::uint8_t expected_state,
                                       const PageLeaseRequest& request) = 0;
  // Sets both released flags; from then on the lease takes no request.
  virtual void set_released() = 0;
};

// Four identifiers compared in order: the profile, the Work, the worker attempt and the step holding the page.
struct HandOverKey {
  std::array<core::Ulid, 4> ids{};
  friend auto operator<=>(const HandOverKey&, const HandOverKey&) = default;
};

// What describes a page once its lease has ended: the last view computed while the lease had a deadline.
struct HandOverFinalView {
  std::string document_revision;
  std::uint32_t generation = 0;
  bool work_memory = false;
  ipc::work::human::WorkHumanReasonV1 reason = ipc::work::human::WorkHumanReasonV1::SignIn;
};

struct HandOverWaitTimer {
  HandOverInstant start{};
  std::chrono::milliseconds base{0};
  std::chrono::milliseconds extension{0};
};

// The request a page run's agent waits on, as a page port reads it from the page-run record under the record's own
// lock.
struct PagePortRequest {
  std::optional<HandOverInstant> deadline;
  std::uint32_t number = 0;
  std::string identity;
  std::array<std::uint8_t, 2> flags{};
  std::uint8_t hand_over = kLeaseWaitingForPerson;
  std::uint8_t kind = 0;
};

// The page-run record as its page port sees it.
class PagePortRecord {
 public:
  virtual ~PagePortRecord() = default;
  virtual std::optional<PagePortRequest> pending_port_request() = 0;
};

// A page port's published status: the page and the request it waits on.
struct PagePortStatus {
  core::Ulid page;
  std::uint32_t request_number = 0;
  std::string request_identity;
  std::array<std::uint8_t, 2> flags{};
  std::uint8_t hand_over = kLeaseWaitingForPerson;
  std::uint8_t request_kind = 0;
  bool memory_flag = false;
  std::chrono::milliseconds left{0};
};
// Whether the desktop's page list must hear of the change: the time left, the memory flag and the request kind alone
// change nothing it shows.
bool port_status_changed(const std::optional<PagePortStatus>& before, const std::optional<PagePortStatus>& after);

// The request kind of a human check.
inline constexpr std::uint8_t kPortRequestHumanCheck = 6;
inline constexpr std::size_t kMaxPagePorts = 3;

struct HandOverEntry {
  std::optional<std::string> title;  // the Work's title, for the waiting list
  std::optional<std::string> site;   // the page's site, for the person's notice
  // The page runs in Work's own website data, so a check solved here usually carries to later pages and runs.
  bool work_memory = false;
  std::optional<HandOverFinalView> final_view;
  std::optional<HandOverWaitTimer> wait_timer;
  std::shared_ptr<HandOverLease> lease;
  WeakShellActorHandle shell;
  std::uint32_t continued_generation = 0;
  std::optional<ipc::work::human::WorkHumanAccountV1> account;
  bool released = false;
  // A page port's: the page-run record it reads, its last status, the person stopped it from the desktop, and the
  // last answer whether the person can do a human check on it.
  std::shared_ptr<PagePortRecord> record;
  std::optional<PagePortStatus> port_status;
  bool aborted = false;
  bool can_complete_check = false;
};

// Told, with the first identifier as its 26-character text and the second, that a Work's hand-over pages changed.
using HandOverNotifier = std::function<void(const std::string& first, core::Ulid second)>;

struct HandOverTable {
  std::shared_ptr<const HandOverNotifier> notifier;
  std::map<HandOverKey, HandOverEntry> entries;
};

class HandOverRegistry {
 public:
  explicit HandOverRegistry(platform::Clock& clock) : clock_(clock) {}
  platform::Clock& clock() const { return clock_; }
  base::PoisonableLock<HandOverTable>& table() { return table_; }

 private:
  platform::Clock& clock_;
  base::PoisonableLock<HandOverTable> table_;
};

enum class HandOverAnswer : std::uint8_t { Done, Refused, Unavailable };

// What a page task holds of its hand-over: the key and the registry.
struct HandOverHandle {
  std::shared_ptr<HandOverRegistry> registry;
  HandOverKey key;
};

struct WaitingHandOver {
  std::string text;  // the four identifiers' texts and the generation, joined by ":"
  std::optional<std::string> title;
  ipc::work::human::WorkHumanReasonV1 reason = ipc::work::human::WorkHumanReasonV1::SignIn;
  std::optional<std::string> site;
};

// The reason a lease's reason code stands for; a code past the table reads as a sign-in.
ipc::work::human::WorkHumanReasonV1 hand_over_reason(std::uint8_t code);

std::shared_ptr<HandOverRegistry> new_hand_over_registry(platform::Clock& clock = platform::real_clock());
// Replaces the notifier whole; the previous one is dropped.
void set_hand_over_notifier(HandOverRegistry& registry, HandOverNotifier notifier);

// Puts the page's entry in the table (replacing an earlier one of the same key) and answers the handle the page task
// forgets it by; none when the registry's lock is broken.
std::optional<HandOverHandle> enter_hand_over(const std::shared_ptr<HandOverRegistry>& registry, const HandOverKey& key,
                                              HandOverEntry entry);

// The views of one Work's entries (its first two identifiers) in key order. Each view computed while its lease has a
// deadline becomes the entry's final view.
std::vector<ipc::work::human::WorkHumanPageV1> hand_over_views(HandOverRegistry& registry, core::Ulid first,
                                                               core::Ulid second);

HandOverAnswer present_hand_over(HandOverRegistry& registry, const HandOverKey& key, std::uint32_t generation,
                                 const ipc::work::human::WorkHumanRegionV1& region);
HandOverAnswer continue_hand_over(HandOverRegistry& registry, const HandOverKey& key, std::uint32_t generation,
                                  ipc::work::human::WorkHumanAccountV1 account);
HandOverAnswer release_hand_over(HandOverRegistry& registry, const HandOverKey& key, std::uint32_t generation);
HandOverAnswer extend_hand_over(HandOverRegistry& registry, const HandOverKey& key, std::uint32_t generation);
// Gives back every page being presented, presented or continued (the Work pane was hidden).
void release_presented_hand_overs(HandOverRegistry& registry);

// The pages waiting for the person, one summary each; the text changes with each new generation of a page.
std::vector<WaitingHandOver> waiting_hand_overs(HandOverRegistry& registry);

// Registers a short wait's timer and answers the wait the page runtime keeps: base plus the person's extension.
std::chrono::milliseconds register_hand_over_wait(HandOverRegistry& registry, const HandOverKey& key,
                                                  HandOverInstant start, std::chrono::milliseconds base);

// A page run's port: at most three at once, one per key; `Capacity` past that, `Unavailable` on a broken registry.
std::expected<HandOverHandle, core::work::WorkRefusal> register_page_port(
    const std::shared_ptr<HandOverRegistry>& registry, const HandOverKey& key, std::shared_ptr<PagePortRecord> record,
    std::optional<std::string> site, bool memory_flag);
// Publishes the port's current status, telling the notifier when it changed; nothing on a broken registry.
void refresh_page_port(const HandOverHandle& port);
// False while the person is already doing a human check on another page of the same run and site; the answer is kept
// in the port's entry.
bool person_can_complete_check(const HandOverHandle& port);
// Tells the notifier that the port's Work changed.
void notify_port_change(const std::shared_ptr<const HandOverNotifier>& notifier, const HandOverKey& key);

// Drops the page's entry, ending its lease's hand-over, and tells the notifier (also when no entry was left).
void forget_hand_over(const HandOverHandle& handle);

}  // namespace nomvel::app::work_resources
