#pragma once
// What the browse page task asks of the Work run around it: the lead's page-open question and seen addresses, the
// step executor's page lease, store readiness and page-run admission, the session hand-over record, the site and
// page semaphores, the desktop bridge's decision preference and log lines, and the durable page runtime that runs
// the compiled task. The application implements them over its run; every answer is a value.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/work_composition/durable_runtime/decision_backend.hpp"
#include "nomvel/work_composition/durable_runtime/page_outcome.hpp"
#include "nomvel/work_composition/open_objective/page_task_state.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_collection.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_work_compile.hpp"
#include "nomvel/work_composition/seams/work_run.hpp"

namespace nomvel::work_composition::seams {

// Permits taken from a page semaphore; dropping the holder gives them all back.
class PagePermits {
 public:
  virtual ~PagePermits() = default;
};

// An awaitable counting semaphore that can be closed. `acquire` takes its permits at once or not at all, so two
// tasks that each want every permit never hold half of them; a closed semaphore answers none at once, and a wait
// that is cancelled takes nothing.
class PageSemaphore {
 public:
  virtual ~PageSemaphore() = default;
  virtual asio::awaitable<std::unique_ptr<PagePermits>> acquire(std::uint32_t permits) = 0;
};

// The run's per-site table: one entry per site key, created on first use with two permits.
class PageSiteTable {
 public:
  virtual ~PageSiteTable() = default;
  virtual std::shared_ptr<PageSemaphore> site_entry(std::string_view site_key) = 0;
};

// The session hand-over record a page task in the person's session carries.
class SessionHandover {
 public:
  virtual ~SessionHandover() = default;
  virtual void set_phase(std::uint8_t phase) = 0;
  virtual void record(std::uint32_t value, std::uint8_t kind) = 0;
  // 3: the person said "not now".
  virtual std::uint8_t answer() const = 0;
};

// What the store's admission of a page run hands the durable run; the browse task only passes it on.
class PageRunAdmission {
 public:
  virtual ~PageRunAdmission() = default;
};

// One Work record a page run found, with the notes text the lead reads beside it.
struct BrowseRecord {
  durable_runtime::PageWorkRecord record;
  std::optional<std::string> notes;
  friend bool operator==(const BrowseRecord&, const BrowseRecord&) = default;
};

// The durable page runtime's outcome as the browse task passes it on: the meaning of its kinds, bytes, count and
// texts is the runtime's.
struct DurablePageResult {
  std::uint64_t kind = 0;  // 0 or 1
  std::uint8_t code = 0;
  std::string run_data;
  std::vector<BrowseRecord> records;
  std::optional<std::string> text;
  std::optional<std::pair<std::string, std::uint64_t>> extras;
  std::array<std::uint8_t, 2> page_bytes{};
  std::uint16_t count = 0;
};

// What the browse task hands the durable page runtime.
struct DurablePageRequest {
  open_objective::CompiledPageTask task;
  std::string page_address;
  durable_runtime::PageDecisionMode requested_decisions = durable_runtime::PageDecisionMode::None;
  open_objective::RefusalReporter progress_note;
  std::optional<open_objective::SharedPageTaskState> steward_state;
  std::optional<open_objective::SiteCollectionSpec> collection;
  std::shared_ptr<PageRunAdmission> admission;  // none for a web search
  std::vector<std::string> texts;
  std::optional<std::array<std::uint32_t, 3>> budgets;  // a site or web-search task's
};

inline constexpr std::uint8_t kRunStoreReady = 7;

class BrowseTaskServices {
 public:
  virtual ~BrowseTaskServices() = default;

  // Adds an https address to the run's seen addresses.
  virtual void remember_page_url(std::string_view address) = 0;
  // None when the page may be asked about, else the refusal text.
  virtual std::optional<std::string> check_page_open_request(const open_objective::PageTaskTarget& target,
                                                             std::string_view start_address) = 0;
  // None when the person approved, else the text that ends the task (declined, not askable, run stopped).
  virtual asio::awaitable<std::optional<std::string>> ask_to_open_page(WorkRunIds ids,
                                                                       std::string_view start_address) = 0;
  // The run's current page lease, renewed when it lapsed, is still active.
  virtual bool page_lease_active() = 0;
  // The run's store state (7 ready), or the readiness error.
  virtual asio::awaitable<std::expected<std::uint8_t, core::work::WorkRefusal>> await_run_store_readiness() = 0;
  virtual asio::awaitable<std::expected<std::shared_ptr<PageRunAdmission>, core::work::WorkRefusal>> admit_page_run(
      WorkRunIds ids) = 0;
  // 0 "recommended", 1 "standard", 2 "off", read on the blocking pool; none when the read failed.
  virtual asio::awaitable<std::optional<std::uint8_t>> read_decision_preference() = 0;
  virtual asio::awaitable<std::expected<DurablePageResult, core::work::WorkRefusal>> run_durable_page_task(
      DurablePageRequest request) = 0;
  // "work: phase=agent_browser refused=" and the label, as a diagnostic line.
  virtual void report_agent_browser_refusal(std::string_view label) = 0;
  virtual void log_diagnostic_line(std::string_view line) = 0;
};

}  // namespace nomvel::work_composition::seams
