#pragma once
// Thread starts that the system refuses, for tests of how their callers report it.

#include <functional>

namespace nomvel::platform {

// Runs `check` in a forked child that has dropped root (root ignores the limit) and may own no more processes, so
// every thread it starts fails with EAGAIN. True when the child could be set up and `check` answered true.
bool holds_without_process_budget(const std::function<bool()>& check);

}  // namespace nomvel::platform
