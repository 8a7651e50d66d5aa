#pragma once
// Work page lanes: the shell decides when a Work page task may have a browser page. It seats the requests of one
// Work group together (at most three pages at a time), lets one request without a group run alone, makes the others
// wait in a short queue and releases the lanes whose task is done or lost. The request record, its owner and its page
// belong to the Work resources; the shell reaches them only through `PageLaneActions` and asks it yes/no questions.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;
class PageLaneTicket;

// A Work page task asks for a page: the `PageLaneRequest` owned at byte 8.
inline constexpr std::uint8_t kPageLaneRequestKind = 18;
inline constexpr std::size_t kPageLaneRequestAt = 8;
// The queue takes a request only while it holds at most this many, so that at most 8 wait.
inline constexpr std::size_t kPageLaneQueueTakesAtMost = 7;
// The pages of one group seated at a time, whatever the group's size.
inline constexpr std::uint8_t kPageGroupSeats = 3;

// The owner's flags, written by the Work side on any thread.
struct PageLaneOwner {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> finished{false};
};

// The pages of one Work group: the group's instant (no new member after it), its four identities and its size.
struct PageGroupKey {
  platform::Clock::time_point instant;
  std::array<core::Ulid, 4> ids{};
  std::uint8_t size = 0;
  bool same_group(const PageGroupKey& other) const { return ids == other.ids; }
};

// A running group: the seats it gave and two flags shared with the Work resources that hold those seats.
struct PageGroupCoordinator {
  explicit PageGroupCoordinator(PageGroupKey key) : group(key) {}
  PageGroupKey group;
  std::atomic<bool> failed{false};
  std::atomic<bool> sealed{false};
  std::uint32_t seats_given = 0;
};

struct PageLaneRequest {
  std::shared_ptr<PageLaneOwner> owner;
  // The ports and the content-policy snapshot the request was prepared for.
  const void* engine_port = nullptr;
  const void* store_port = nullptr;
  core::ids::ProfileId profile;
  std::uint64_t policy_snapshot = 0;
  platform::Clock::time_point deadline;
  std::optional<platform::Clock::time_point> wait_start;
  std::optional<PageGroupKey> group;
  std::uint32_t seat = 0;  // from the group's coordinator; 0 while the request has none
  bool given_up = false;   // the shell gave up on the lane to break a standstill or to shut down
  std::uint64_t task = 0;  // the Work resources' own number for the task
  // Shared with the Work task that sent the request: what its page does and what the shell did with it.
  std::shared_ptr<PageLaneTicket> ticket;
};

// What the Work resources do for the shell's lanes.
class PageLaneActions {
 public:
  virtual ~PageLaneActions() = default;
  // The request of a message 18; none when the message carries none.
  virtual std::optional<PageLaneRequest> build_request(ShellMessage& message) = 0;
  // The lane got its seat (a group seat or the solo lane).
  virtual void start(PageLaneRequest& lane) = 0;
  virtual void step(PageLaneRequest& lane) = 0;
  // The lane left its group: its seat and its page's hold are gone. Releasing a released lane changes nothing.
  virtual void release(PageLaneRequest& lane) = 0;
  virtual bool finish_until(PageLaneRequest& lane, platform::Clock::time_point deadline) = 0;
  // Hands a refused request back to its owner with the cause and the lane counts.
  virtual void refuse(PageLaneRequest request, PageLaneRefusal cause, const PageLaneCounters& counts) = 0;
  // None when the group cannot start.
  virtual std::shared_ptr<PageGroupCoordinator> create_group_coordinator(const PageGroupKey& group) = 0;
  // Marks the lane's page state as given up.
  virtual void give_up(PageLaneRequest& lane) = 0;

  virtual bool done(const PageLaneRequest& lane) = 0;
  virtual bool lost(const PageLaneRequest& lane) = 0;
  virtual bool busy(const PageLaneRequest& lane) = 0;
  virtual bool settled(const PageLaneRequest& lane) = 0;
  virtual bool can_progress(const PageLaneRequest& lane) = 0;
  virtual bool stalled(const PageLaneRequest& lane) = 0;
  // The page has a pending state that already holds its outcome.
  virtual bool outcome_pending(const PageLaneRequest& lane) = 0;
  // A released lane still holds a page.
  virtual bool holds_page(const PageLaneRequest& lane) = 0;
};

// The Work resource record of the agent browser while it runs, as the shell sees it at shutdown (the name
// `WorkResourceRecord` is the lease record of the Work resources). The shell may hold it while no Work holds a
// resource: it then counts as absent, for the lanes and for the shutdown alike.
class AgentBrowserResources {
 public:
  virtual ~AgentBrowserResources() = default;
  // Work's agent browser holds a resource now (or still ends one).
  virtual bool active() = 0;
  virtual void begin_shutdown() = 0;
  virtual void step() = 0;
  virtual bool finished() = 0;
  // Still waiting for something (work left).
  virtual bool waiting() = 0;
  virtual bool has_page() = 0;
  virtual bool page_busy() = 0;
  virtual bool has_pending_deadline() = 0;
  virtual bool has_pending_cleanup_proof() = 0;
  // Asks for the pending cleanup proof: whether it came before the deadline.
  virtual bool prove_cleanup(platform::Clock::time_point deadline) = 0;
  // Waits on the record's condition while its page is busy, until the deadline.
  virtual void wait_while_page_busy(platform::Clock::time_point deadline) = 0;
};

// The owner of Work's agent browser, registered with the shell for its whole life: like the Work resource record, it
// makes the lanes busy only while Work's agent browser is active.
class AgentLifecycleOwner {
 public:
  virtual ~AgentLifecycleOwner() = default;
  // Work's agent browser holds a context now (or still retires one).
  virtual bool active() = 0;
  // Whether the agent browser proved its complete cleanup before the deadline.
  virtual bool prove_complete_cleanup(platform::Clock::time_point deadline) = 0;
};

// The shell state's page-lane part.
struct PageLaneState {
  PageLaneState();
  PageLaneState(const PageLaneState&) = delete;
  PageLaneState& operator=(const PageLaneState&) = delete;
  ~PageLaneState();

  std::shared_ptr<PageLaneActions> actions;  // none until the Work resources attach
  std::vector<PageLaneRequest> live;
  std::vector<PageLaneRequest> released;
  std::optional<PageLaneRequest> solo;
  std::vector<PageLaneRequest> queue;
  std::shared_ptr<PageGroupCoordinator> coordinator;
  std::unique_ptr<AgentBrowserResources> work_resources;
  std::shared_ptr<AgentLifecycleOwner> lifecycle_owner;
  bool lifecycle_owner_registered = false;  // stays set once the owner was taken
};

PageLaneCounters page_lane_counts(const ShellState& state);
// The Work resource record is held and active.
bool work_resource_record_present(const PageLaneState& lanes);
// The agent lifecycle owner is held and active.
bool agent_lifecycle_owner_present(const PageLaneState& lanes);

// Seats the request, queues it or refuses it (handing it back with the cause and the counts, and writing the line).
void admit_page_lane_request(ShellState& state, PageLaneRequest request);
// Moves the live lanes whose task is done or lost to the released lanes; closes the group when nothing is left.
void release_page_lanes(ShellState& state);
// `release_page_lanes`, then breaks a standstill when no lane can progress.
void settle_page_lanes(ShellState& state);
// Message 18.
void take_page_lane_message(ShellState& state, ShellMessage& message);

// The lane bookkeeping a settling pass compares before and after.
struct PageLaneProgress {
  std::size_t live = 0;
  std::size_t released = 0;
  std::size_t queued = 0;
  std::vector<std::uint8_t> lane_states;
  bool coordinator = false;
  friend bool operator==(const PageLaneProgress&, const PageLaneProgress&) = default;
};
PageLaneProgress page_lane_progress(const ShellState& state);
// One settling pass after a message: the queue re-admitted, the lanes settled and stepped; whether anything changed.
bool run_page_lane_pass(ShellState& state);
// The solo lane stepped once, and moved to the released lanes when its owner finished.
void step_solo_lane(ShellState& state);
// The earliest deadline of the live, released and solo lanes.
std::optional<platform::Clock::time_point> page_lane_deadline(const ShellState& state);

// The profile's queued requests refused `Discarded`, the others kept in their order.
void discard_profile_page_lane_requests(ShellState& state, core::ids::ProfileId profile);
// Every live lane leaves its group for the released lanes, whatever its state.
void release_every_live_lane(ShellState& state);
// At shutdown: every queued request refused `Discarded`, the queue emptied.
void discard_page_lane_queue(ShellState& state);
// At shutdown: every live lane, the solo lane and every released lane let go of, and the Work resource record's
// shutdown begun.
void release_all_page_lanes(ShellState& state);

}  // namespace nomvel::app
