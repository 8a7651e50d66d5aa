#include "nomvel/app/work_runtime/run_activity.hpp"

namespace nomvel::app::work_runtime {

ipc::work::WorkActivityV1 activity_of_run_status(std::uint8_t code) {
  using A = ipc::work::WorkActivityV1;
  switch (code) {
    case 1: return A::Delegating;
    case 2: return A::Recovering;
    case 9: return A::ProducingArtifact;
    // The person's answer to the run's question; a page handed over to them is the pages' own signal.
    case 11: return A::WaitingForApproval;
    case 13: return A::Finishing;
    default: break;
  }
  return A::Planning;
}

void LeadRunActivity::begin(Run run, core::work::ids::WorkRuntimeSessionId owner) {
  std::scoped_lock held(lock_);
  run_ = run;
  owner_ = owner;
}

void LeadRunActivity::set_basis_revision(std::int64_t revision) {
  std::scoped_lock held(lock_);
  basis_revision_ = revision;
}

void LeadRunActivity::set_status(std::uint8_t code) {
  std::scoped_lock held(lock_);
  status_ = code;
}

void LeadRunActivity::page_began(bool search) {
  std::scoped_lock held(lock_);
  ++(search ? searches_ : reads_);
}

void LeadRunActivity::page_ended(bool search) {
  std::scoped_lock held(lock_);
  std::uint32_t& count = search ? searches_ : reads_;
  if (count > 0) --count;
}

void LeadRunActivity::end() {
  std::scoped_lock held(lock_);
  ended_ = true;
}

std::optional<LeadRunActivity::View> LeadRunActivity::view() const {
  std::scoped_lock held(lock_);
  if (!run_ || ended_) return std::nullopt;
  using A = ipc::work::WorkActivityV1;
  // A question waits for the person even while a page read of a part still runs beside it.
  A activity = activity_of_run_status(status_);
  if (status_ != 11 && searches_ > 0) {
    activity = A::Searching;
  } else if (status_ != 11 && reads_ > 0) {
    activity = A::Reading;
  }
  return View{*run_, activity, owner_, basis_revision_};
}

}  // namespace nomvel::app::work_runtime
