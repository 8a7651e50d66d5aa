#pragma once
// The Work side of a page lane as the program runs it: each request a Work page task sends (message 18) carries a
// ticket, a small record shared between the task's thread and the shell. The task writes what its page is doing
// (busy, holding the page, done, lost, stalled, an outcome waiting); the shell writes what it did with the request
// (seated, released, given up, refused with its cause and the lane counts) and wakes the task. The shell answers its
// lane questions from the ticket alone, so a task that is gone leaves a ticket that still answers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/page_lanes.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

// Where the shell has put the request; it only moves forward.
enum class PageLaneStage : std::uint8_t { Sent = 0, Seated = 1, Released = 2, Refused = 3 };

struct PageLaneRefusalNote {
  PageLaneRefusal cause = PageLaneRefusal::Busy;
  PageLaneCounters counts;
};

class PageLaneTicket {
 public:
  explicit PageLaneTicket(platform::Clock& clock = platform::real_clock()) : clock_(clock) {}

  // ---- written by the Work task ----
  void set_busy(bool busy);
  void set_holds_page(bool holds);
  void set_done();
  void set_lost();
  void set_stalled(bool stalled);
  void set_outcome_pending(bool pending);

  // ---- written by the shell ----
  void seat();
  void release();
  void give_up();
  void refuse(PageLaneRefusal cause, const PageLaneCounters& counts);
  // Wakes a task that waits on the ticket.
  void wake();

  // ---- read by both ----
  PageLaneStage stage() const;
  bool given_up() const;
  std::optional<PageLaneRefusalNote> refusal() const;
  bool busy() const;
  bool holds_page() const;
  bool done() const;
  bool lost() const;
  bool stalled() const;
  bool outcome_pending() const;
  // Done or lost, and no longer working on its page.
  bool settled() const;

  // Waits until the page is neither busy nor held, or the clock reaches `deadline`: whether it let go.
  bool wait_let_go_until(platform::Clock::time_point deadline);
  // Waits until the shell changed the stage away from `seen`, or the clock reaches `deadline`: the stage then.
  PageLaneStage wait_stage_change_until(PageLaneStage seen, platform::Clock::time_point deadline);

 private:
  template <class Change>
  void change(Change&& apply);
  template <class Read>
  auto read(Read&& look) const;

  platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  PageLaneStage stage_ = PageLaneStage::Sent;
  std::optional<PageLaneRefusalNote> refusal_;
  bool given_up_ = false;
  bool busy_ = false;
  bool holds_page_ = false;
  bool done_ = false;
  bool lost_ = false;
  bool stalled_ = false;
  bool outcome_pending_ = false;
};

// The shell's lane actions over the tickets the requests carry. A request without a ticket is not a request.
std::shared_ptr<PageLaneActions> make_ticket_page_lane_actions();

// Message 18 with the request (its ticket set) owned at byte 8, for the Work side to send to the shell.
ShellMessage page_lane_request_message(PageLaneRequest request);

}  // namespace nomvel::app
