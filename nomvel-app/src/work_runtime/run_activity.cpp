#include "nomvel/app/work_runtime/run_activity.hpp"

#include <string>
#include <utility>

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
  (void)lock.with([&](State& state) {
    state.run = run;
    state.owner = owner;
  });
}

void LeadRunActivity::set_basis_revision(std::int64_t revision) {
  (void)lock.with([&](State& state) { state.basis_revision = revision; });
}

void LeadRunActivity::set_status(std::uint8_t code) {
  (void)lock.with([&](State& state) { state.status = code; });
}

void LeadRunActivity::page_began(bool search) {
  (void)lock.with([&](State& state) { ++(search ? state.searches : state.reads); });
}

void LeadRunActivity::page_ended(bool search) {
  (void)lock.with([&](State& state) {
    std::uint32_t& count = search ? state.searches : state.reads;
    if (count > 0) --count;
  });
}

void LeadRunActivity::end() {
  (void)lock.with([](State& state) { state.ended = true; });
}

std::optional<LeadRunActivity::View> LeadRunActivity::view() const {
  auto read = lock.with([](State& state) -> std::optional<View> {
    if (!state.run || state.ended) return std::nullopt;
    using A = ipc::work::WorkActivityV1;
    // A question waits for the person even while a page read of a part still runs beside it.
    A activity = activity_of_run_status(state.status);
    if (state.status != 11 && state.searches > 0) {
      activity = A::Searching;
    } else if (state.status != 11 && state.reads > 0) {
      activity = A::Reading;
    }
    return View{*state.run, activity, state.owner, state.basis_revision};
  });
  if (!read) return std::nullopt;
  return *read;
}

std::optional<ipc::work::WorkSignalV1> read_run_signal(const std::weak_ptr<const LeadRunActivity>& signal,
                                                       std::string_view profile) {
  const auto held = signal.lock();
  if (!held) return std::nullopt;
  const auto view = held->view();
  if (!view) return std::nullopt;
  ipc::work::WorkSignalV1 out;
  out.owner = view->owner;
  out.profile = std::string(profile);
  out.work = view->run.work;
  if (const auto basis = core::work::WorkRevision::from_value(view->basis_revision)) out.basis_revision = *basis;
  out.execution = view->run.execution;
  out.node = view->run.node;
  out.attempt = view->run.attempt;
  out.activity = view->activity;
  return out;
}

std::optional<RunSignalHandle> take_run_signal_handle(const std::weak_ptr<const LeadRunActivity>& signal,
                                                      const LeadRunActivity::Run& run) {
  auto held = signal.lock();
  if (!held) return std::nullopt;
  return RunSignalHandle{run, std::move(held)};
}

}  // namespace nomvel::app::work_runtime
