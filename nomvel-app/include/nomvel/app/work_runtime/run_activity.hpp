#pragma once
// What a running lead run is doing now, for the Work pane's activity poll: the status the run last published and
// whether it reads or searches pages at this moment. The run writes it from its own executor while the poll reads
// it from the program's, both under the record's one lock; it holds small values only, so a poll never waits long.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "nomvel/base/lock.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/ipc/work_activity.hpp"

namespace nomvel::app::work_runtime {

// The activity a published run status stands for: 0 a model turn, 1 parts at work, 2 the provider's stream
// notice, 9 an object just placed, 11 a question waiting for the person's decision, 13 the run concluding.
ipc::work::WorkActivityV1 activity_of_run_status(std::uint8_t code);

class LeadRunActivity {
 public:
  struct Run {
    core::work::ids::WorkId work;
    core::work::ids::WorkExecutionId execution;
    core::work::ids::WorkPlanNodeId node;
    core::work::ids::WorkAttemptId attempt;
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct View {
    Run run;
    ipc::work::WorkActivityV1 activity = ipc::work::WorkActivityV1::Planning;
    // The session the store lists as the run's owner, and the Work revision the run last saw itself listed at.
    core::work::ids::WorkRuntimeSessionId owner;
    std::int64_t basis_revision = 0;
    friend bool operator==(const View&, const View&) = default;
  };

  // The run's attempt started under the owner's session: from now on it has something to show.
  void begin(Run run, core::work::ids::WorkRuntimeSessionId owner = {});
  // The run's ownership check found itself listed at this revision.
  void set_basis_revision(std::int64_t revision);
  void set_status(std::uint8_t code);
  // A page read or search began or ended; while any search runs the run is searching, else while any read runs it
  // is reading.
  void page_began(bool search);
  void page_ended(bool search);
  // The run wrote its end: it shows nothing more.
  void end();
  // Nothing before the attempt started, after the run ended, and once a writer failed midway: a half-written record
  // is never shown.
  std::optional<View> view() const;

  struct State {
    std::optional<Run> run;
    core::work::ids::WorkRuntimeSessionId owner;
    std::int64_t basis_revision = 0;
    bool ended = false;
    std::uint8_t status = 0;
    std::uint32_t reads = 0;
    std::uint32_t searches = 0;
  };
  // Poisoned by a writer that failed midway; from then on nothing is written or shown.
  mutable base::PoisonableLock<State> lock;
};

// What the Work pane shows of a run: its signal with the profile's text, or nothing when the run is gone, has not
// begun, has ended, or its record is poisoned. Before its first ownership check the run has seen no revision of its
// own and the signal's basis revision stays at its default: the pane's scope supplies one.
std::optional<ipc::work::WorkSignalV1> read_run_signal(const std::weak_ptr<const LeadRunActivity>& signal,
                                                       std::string_view profile);

// The run's record held strongly with the identity the caller knows it by, or nothing when the run is gone.
struct RunSignalHandle {
  LeadRunActivity::Run run;
  std::shared_ptr<const LeadRunActivity> signal;
};
std::optional<RunSignalHandle> take_run_signal_handle(const std::weak_ptr<const LeadRunActivity>& signal,
                                                      const LeadRunActivity::Run& run);

// Counts one page read or search as under way for as long as it lives; no record counts nothing.
class LeadPageActivityHold {
 public:
  LeadPageActivityHold(LeadRunActivity* activity, bool search) : activity_(activity), search_(search) {
    if (activity_) activity_->page_began(search_);
  }
  ~LeadPageActivityHold() {
    if (activity_) activity_->page_ended(search_);
  }
  LeadPageActivityHold(const LeadPageActivityHold&) = delete;
  LeadPageActivityHold& operator=(const LeadPageActivityHold&) = delete;

 private:
  LeadRunActivity* activity_;
  bool search_;
};

}  // namespace nomvel::app::work_runtime
