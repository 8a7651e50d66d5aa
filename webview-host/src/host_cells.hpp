#pragma once
// The UI thread's tables of this layer, each behind its borrow flag: the admission queue, the pending table and the
// cleanup registry. One set per thread, made on first use; its destructor marks the thread's tables as torn down
// before the tables go, so what their destruction answers or drops does not reach them again. Tests borrow a table
// to stand for a reentrant use.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "nomvel/base/borrow_cell.hpp"
#include "nomvel/webview_host/container_window.hpp"
#include "nomvel/webview_host/native_admission.hpp"

namespace nomvel::webview_host::host_cells {

// Plain flags: trivially destructible, so they stay readable while the tables are destroyed.
extern thread_local bool torn_down;
extern thread_local bool draining;
extern thread_local bool native_fault;

base::BorrowCell<std::deque<QueuedProtocolRequest>>& admission_queue();
base::BorrowCell<std::map<std::uint64_t, PendingProtocolResponse>>& pending_table();
base::BorrowCell<std::vector<std::pair<std::uint64_t, ContainerWindow>>>& cleanup_registry();

// The process-wide counters: the next watchdog timer id and the next incident id.
std::atomic<std::uint64_t>& timer_id_counter();
std::atomic<std::uint64_t>& incident_id_counter();

}  // namespace nomvel::webview_host::host_cells
