#pragma once
// What the Work side keeps of a profile apart from the profile's own folder (its password vault), erased with the
// profile when it is deleted. The shell's focus listener offers this when its side keeps such data.

#include <functional>

#include "nomvel/core/ids.hpp"

namespace nomvel::app {

class WorkDataEraser {
 public:
  virtual ~WorkDataEraser() = default;
  // `done` runs once the profile's data is gone. False when the request cannot be taken now: `done` is then dropped
  // unrun, and the deletion asks again later.
  virtual bool erase_profile_data(core::ids::ProfileId profile, std::move_only_function<void()> done) = 0;
};

}  // namespace nomvel::app
