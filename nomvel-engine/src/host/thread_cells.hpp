#pragma once
// The UI thread's cells: the host, the host queue and the hand-off list of finished constructions, each behind its
// borrow flag. One set per thread, made on first use and destroyed when the thread ends; its destructor closes the
// thread's host first, so a task whose captured state posts while it is dropped at thread end is refused at entry
// instead of reaching a cell that is going away.

#include <optional>
#include <vector>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"

namespace nomvel::engine::host_cells {

// The plain flags: trivially destructible, so they stay readable while the cells are destroyed.
extern thread_local bool closed;
extern thread_local bool installing;
extern thread_local bool list_failed;
// Set when the cells are destroyed with their thread.
extern thread_local bool torn_down;

BorrowCell<std::optional<EngineHost>>& host();
BorrowCell<HostQueue>& queue();
BorrowCell<std::vector<CompletedConstruction>>& constructions();

}  // namespace nomvel::engine::host_cells
