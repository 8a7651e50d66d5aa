#pragma once
// What a page task reads of the Work run it belongs to: the browser profile the run was granted, whether the grant
// promised no usage charge, the run clock's reading as an instant of the monotonic clock, and the two identifiers
// the compiled task carries back. The application implements it over its run handle.

#include <chrono>

#include "nomvel/core/ulid.hpp"

namespace nomvel::work_composition::seams {

struct WorkRunIds {
  core::Ulid run;
  core::Ulid work;
  friend bool operator==(const WorkRunIds&, const WorkRunIds&) = default;
};

class WorkRunContext {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~WorkRunContext() = default;

  virtual core::Ulid profile_id() const = 0;
  virtual bool no_usage_charge() const = 0;
  // The instant the run's remaining active time runs out.
  virtual Instant run_active_time() const = 0;
  virtual WorkRunIds run_ids() const = 0;
};

}  // namespace nomvel::work_composition::seams
