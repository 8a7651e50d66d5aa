#pragma once
// The store call behind the block edit guard: which of the Work's steps were begun and never settled, and the blocks
// each one edits, read from the Work's runtime projection over the run's store road.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <vector>

#include "nomvel/app/work_lead/block_tools.hpp"
#include "nomvel/app/work_runtime/store_road.hpp"

namespace nomvel::app::work_runtime {

// None when the store could not be read.
template <class Timer = asio::steady_timer>
asio::awaitable<std::optional<std::vector<work_lead::UnsettledRunStep>>> prior_edit_outcomes(
    const RunStoreServices& services, core::ids::ProfileId profile, core::work::ids::WorkId work) {
  auto projection = co_await await_store_call<Timer>(services, profile, work);
  if (!projection) co_return std::nullopt;
  co_return work_lead::unsettled_run_steps(*projection);
}

}  // namespace nomvel::app::work_runtime
