#pragma once
// The thread-local cells of the page layers, the page memory and the page glows are used by code that never nests
// them: a borrow that is refused there is a wiring fault, and the program stops rather than go on without the cell.

#include <cstdlib>

namespace nomvel::engine {

template <class Borrow>
Borrow held_or_stop(Borrow borrow) {
  if (!borrow) std::abort();
  return borrow;
}

}  // namespace nomvel::engine
