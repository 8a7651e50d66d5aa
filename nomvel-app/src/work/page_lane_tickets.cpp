/*
 * Tracks each page lane with a ticket that the Work side and the shell's lane actions share.
 * Setters change a field under the mutex and then notify waiters; getters copy a field under the
 * same mutex. The shell side builds requests from messages, seats, releases, refuses or gives up
 * lanes through TicketLaneActions, and waits there for a lane to let go of its page.
 */
#include "nomvel/app/work/page_lane_tickets.hpp"

#include <utility>

namespace nomvel::app {

template <class Change>
void PageLaneTicket::change(Change&& apply) {
  {
    std::lock_guard lock(mutex_);
    apply();
  }
  // Notified after the lock is dropped, so a woken waiter does not run straight into a held mutex.
  changed_.notify_all();
}

void PageLaneTicket::set_busy(bool busy) { change([&] { busy_ = busy; }); }
void PageLaneTicket::set_holds_page(bool holds) { change([&] { holds_page_ = holds; }); }
void PageLaneTicket::set_done() { change([&] { done_ = true; }); }
void PageLaneTicket::set_lost() { change([&] { lost_ = true; }); }
void PageLaneTicket::set_stalled(bool stalled) { change([&] { stalled_ = stalled; }); }
void PageLaneTicket::set_outcome_pending(bool pending) { change([&] { outcome_pending_ = pending; }); }

// The stage only moves forward: a lane released stays released, a refused request was never seated.
void PageLaneTicket::seat() {
  change([&] {
    if (stage_ == PageLaneStage::Sent) stage_ = PageLaneStage::Seated;
  });
}
// A lane may go from Sent straight to Released; a later seat or refuse then changes nothing, since
// both require Sent.
void PageLaneTicket::release() {
  change([&] {
    if (stage_ != PageLaneStage::Refused) stage_ = PageLaneStage::Released;
  });
}
// A lane given up is lost to its task: the shell will not wait for it to finish its work on the page.
void PageLaneTicket::give_up() {
  change([&] {
    given_up_ = true;
    lost_ = true;
  });
}
// Stage and note are set in one locked step, so whoever sees Refused also finds the cause and
// counts. A lane already seated or released keeps its stage and gets no note.
void PageLaneTicket::refuse(PageLaneRefusal cause, const PageLaneCounters& counts) {
  change([&] {
    if (stage_ != PageLaneStage::Sent) return;
    stage_ = PageLaneStage::Refused;
    refusal_ = PageLaneRefusalNote{cause, counts};
  });
}
// Changes no field; waiters only test their conditions again.
void PageLaneTicket::wake() { changed_.notify_all(); }

template <class Read>
auto PageLaneTicket::read(Read&& look) const {
  std::lock_guard lock(mutex_);
  return look();
}

PageLaneStage PageLaneTicket::stage() const {
  return read([&] { return stage_; });
}
bool PageLaneTicket::given_up() const {
  return read([&] { return given_up_; });
}
std::optional<PageLaneRefusalNote> PageLaneTicket::refusal() const {
  return read([&] { return refusal_; });
}
bool PageLaneTicket::busy() const {
  return read([&] { return busy_; });
}
bool PageLaneTicket::holds_page() const {
  return read([&] { return holds_page_; });
}
bool PageLaneTicket::done() const {
  return read([&] { return done_; });
}
bool PageLaneTicket::lost() const {
  return read([&] { return lost_; });
}
bool PageLaneTicket::stalled() const {
  return read([&] { return stalled_; });
}
bool PageLaneTicket::outcome_pending() const {
  return read([&] { return outcome_pending_; });
}
// A done or lost lane that is still busy is not settled yet.
bool PageLaneTicket::settled() const {
  return read([&] { return (done_ || lost_) && !busy_; });
}

// Returns false if the lane is still busy or holding its page at the deadline. Being done or lost
// does not end the wait.
bool PageLaneTicket::wait_let_go_until(platform::Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return clock_.wait_until(lock, changed_, deadline, [&] { return !busy_ && !holds_page_; });
}

// Returns the current stage even when the deadline passes, so a result equal to seen means nothing
// changed in time.
PageLaneStage PageLaneTicket::wait_stage_change_until(PageLaneStage seen, platform::Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  static_cast<void>(clock_.wait_until(lock, changed_, deadline, [&] { return stage_ != seen; }));
  return stage_;
}

namespace {
namespace page_lane_tickets {

// Every question is the ticket's; a lane whose ticket went missing counts as lost and settled, so it never holds
// the lanes up.
class TicketLaneActions final : public PageLaneActions {
 public:
  std::optional<PageLaneRequest> build_request(ShellMessage& message) override {
    std::optional<PageLaneRequest> request = message.detach<PageLaneRequest>(kPageLaneRequestAt);
    // Requests without a ticket are turned away here; the null checks in the other methods cover
    // lanes whose ticket is gone later.
    if (!request || !request->ticket) return std::nullopt;
    return request;
  }
  void start(PageLaneRequest& lane) override {
    if (lane.ticket) lane.ticket->seat();
  }
  void step(PageLaneRequest& lane) override {
    if (lane.ticket) lane.ticket->wake();
  }
  void release(PageLaneRequest& lane) override {
    if (lane.ticket) lane.ticket->release();
  }
  bool finish_until(PageLaneRequest& lane, platform::Clock::time_point deadline) override {
    return !lane.ticket || lane.ticket->wait_let_go_until(deadline);
  }
  void refuse(PageLaneRequest request, PageLaneRefusal cause, const PageLaneCounters& counts) override {
    if (request.ticket) request.ticket->refuse(cause, counts);
  }
  // The coordinator is the shell's record of the group alone; nothing on the Work side can keep a group from starting.
  std::shared_ptr<PageGroupCoordinator> create_group_coordinator(const PageGroupKey& group) override {
    return std::make_shared<PageGroupCoordinator>(group);
  }
  void give_up(PageLaneRequest& lane) override {
    if (lane.ticket) lane.ticket->give_up();
  }
  bool done(const PageLaneRequest& lane) override { return !lane.ticket || lane.ticket->done(); }
  bool lost(const PageLaneRequest& lane) override { return !lane.ticket || lane.ticket->lost(); }
  bool busy(const PageLaneRequest& lane) override { return lane.ticket && lane.ticket->busy(); }
  bool settled(const PageLaneRequest& lane) override { return !lane.ticket || lane.ticket->settled(); }
  // A lane without a ticket cannot progress, in keeping with its being reported as settled.
  bool can_progress(const PageLaneRequest& lane) override {
    return lane.ticket && !lane.ticket->stalled() && !lane.ticket->settled();
  }
  bool stalled(const PageLaneRequest& lane) override { return lane.ticket && lane.ticket->stalled(); }
  bool outcome_pending(const PageLaneRequest& lane) override {
    return lane.ticket && lane.ticket->outcome_pending();
  }
  bool holds_page(const PageLaneRequest& lane) override { return lane.ticket && lane.ticket->holds_page(); }
};

}  // namespace page_lane_tickets
}  // namespace

std::shared_ptr<PageLaneActions> make_ticket_page_lane_actions() {
  return std::make_shared<page_lane_tickets::TicketLaneActions>();
}

// The request is attached at the same position from which build_request detaches it; the two must
// stay in step.
ShellMessage page_lane_request_message(PageLaneRequest request) {
  ShellMessage message(kPageLaneRequestKind);
  message.attach(kPageLaneRequestAt, std::move(request));
  return message;
}

}  // namespace nomvel::app
