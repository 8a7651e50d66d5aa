#include "host_cells.hpp"

namespace nomvel::webview_host::host_cells {

thread_local bool torn_down = false;
thread_local bool draining = false;
thread_local bool native_fault = false;

namespace {

struct Tables {
  Tables() = default;
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;
  ~Tables() { torn_down = true; }

  // The registry goes last: records dropped with the queue or the pending table may still be retained.
  base::BorrowCell<std::vector<std::pair<std::uint64_t, ContainerWindow>>> registry;
  base::BorrowCell<std::map<std::uint64_t, PendingProtocolResponse>> pending;
  base::BorrowCell<std::deque<QueuedProtocolRequest>> queue;
};

Tables& tables() {
  thread_local Tables cells;
  return cells;
}

}  // namespace

base::BorrowCell<std::deque<QueuedProtocolRequest>>& admission_queue() { return tables().queue; }
base::BorrowCell<std::map<std::uint64_t, PendingProtocolResponse>>& pending_table() { return tables().pending; }
base::BorrowCell<std::vector<std::pair<std::uint64_t, ContainerWindow>>>& cleanup_registry() {
  return tables().registry;
}

std::atomic<std::uint64_t>& timer_id_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}
std::atomic<std::uint64_t>& incident_id_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

}  // namespace nomvel::webview_host::host_cells
