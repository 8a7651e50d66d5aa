#pragma once
// One page task of a Work step, from the person's page-open question to the outcome the step executor hands back to
// the lead: a read of one search result, a visit of a site with or without a goal, or a web search run in the
// browser. The task waits for its share of the site's and the step's page permits, makes sure the run may still use
// pages, admits and compiles the page run, runs it under the durable page runtime and then checks what the page did
// against what was asked. It never fails as a call: every refusal is an outcome of kind 2 (not run) or 3 (failed),
// and a task dropped at any waiting point gives back every permit it holds.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/work_composition/durable_runtime/decision_backend.hpp"
#include "nomvel/work_composition/open_objective/page_task.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_work_compile.hpp"
#include "nomvel/work_composition/seams/bridge.hpp"
#include "nomvel/work_composition/seams/browse_task.hpp"

namespace nomvel::work_composition::open_objective {

using durable_runtime::PageDecisionMode;

inline constexpr std::uint32_t kSitePermits = 2;
inline constexpr std::uint32_t kSecondBudgetFloor = 600'000;
inline constexpr std::uint64_t kLongCallOutputTokens = 81'920;
inline constexpr std::string_view kWebSearchSiteLabel = "the web";

inline constexpr std::uint64_t kOutcomeNotRun = 2;
inline constexpr std::uint64_t kOutcomeFailed = 3;
inline constexpr std::uint8_t kNotRunCode = 2;

inline constexpr std::string_view kNotNowText = "The person said not now to working in their session here";
inline constexpr std::string_view kUnexpectedEffectText = "The page did something I did not ask you about: ";
inline constexpr std::string_view kEndedWithoutSendingText =
    "The page task ended without sending; nothing was sent. Browse again with the same goal once, or tell the "
    "person.";
inline constexpr std::string_view kApprovedUnverifiedText =
    "An approved action ran, but Work could not finish reading or preserving its result. Do not repeat the action "
    "automatically; inspect the existing result or ask the person. ";
inline constexpr std::string_view kOutcomeUnverifiedText = "The page outcome is unverified.";
inline constexpr std::string_view kNotesFromText = "Notes from ";

// The agent settings the browse task gives every page agent it sets up: three counts, three durations, a byte and
// the decision mode, which the task launch reads.
class BrowseAgentSettings final : public seams::PageAgentSettings {
 public:
  explicit BrowseAgentSettings(PageDecisionMode mode) : mode(mode) {}
  std::array<std::uint32_t, 3> counts{16, 8, 4};
  std::array<std::chrono::seconds, 3> durations{std::chrono::seconds(300), std::chrono::seconds(15),
                                                std::chrono::seconds(60)};
  std::uint8_t byte = 2;
  PageDecisionMode mode;
};

// What the step executor hands every task it starts, read under the lock and let go before any wait.
class SharedPageContext {
 public:
  struct View {
    std::optional<seams::PageModelRoute> route;
    std::optional<seams::PageModelRoute> second_route;
    core::Ulid profile_id;
    bool decision_flag = false;
    std::shared_ptr<seams::PageSemaphore> pages;
  };
  explicit SharedPageContext(View view) : view_(std::move(view)) {}
  View view() const {
    const std::lock_guard lock(mutex_);
    return view_;
  }

 private:
  mutable std::mutex mutex_;
  View view_;
};

// The address of a search result to read, and its result kind.
struct SearchResultAddress {
  std::string url;
  std::uint8_t kind = 0;
};

// Asked of the person before the page opens.
struct PageOpenRequest {
  std::string start_address;
  PageTaskTarget target;
};

// The task record the step executor builds before the first poll.
struct BrowsePageTask {
  seams::WorkRunIds ids;
  std::string attempt_id;
  PageTaskSpec spec;
  // A result address marks a search-result read; its target must then be a search result.
  std::optional<SearchResultAddress> result_address;
  std::optional<core::work::collection::WorkBrowseCollection> collection;
  std::shared_ptr<seams::SessionHandover> handover;
  bool external_writes_allowed = false;
  bool needs_account = false;
  bool typing_needs_consent = false;
  std::optional<PageOpenRequest> open_request;
  std::shared_ptr<seams::PageSemaphore> site_entry;
  std::uint32_t site_permits = 0;
  std::shared_ptr<SharedPageContext> context;
  seams::WorkLogObserver* log_sink = nullptr;  // none: the search-read refusal lines are not written
};

// The permits a task with a site entry takes: 1 without a page-open request on a site the caller shares, else 2.
std::uint32_t site_permits_for(bool page_open_request, std::string_view site_key,
                               std::span<const std::string> shared_sites);

// The site entry of a Site task with a goal whose start address has a site key, with its permits; every other task
// keeps none.
void attach_site_entry(BrowsePageTask& task, seams::PageSiteTable& sites, const seams::Connections& connections,
                       std::span<const std::string> shared_sites);

// Preference 0 "recommended" gives Recommended, or Emulation with the context's decision flag; 1 "standard"
// Emulation; 2 "off" None; a failed or unknown read counts as "recommended".
PageDecisionMode decision_mode_of(std::optional<std::uint8_t> preference, bool decision_flag);

// The mode a site or web-search task runs with: None for a Site with a goal, else `mode`, made Emulation under the
// run's no-usage-charge promise unless it is None.
PageDecisionMode requested_decision_mode(const PageTaskSpec& spec, PageDecisionMode mode, bool no_usage_charge);

// A Site with a goal keeps its second budget within one long model call's price, but not below 600,000 unless it
// was lower: min(v, max(600,000, price)) with a price for the main route (unchanged when the price overflows),
// min(v, 600,000) without one.
std::uint32_t lowered_second_budget(std::uint32_t value, const std::optional<seams::PageModelRoute>& route,
                                    std::uint32_t first_budget);

// The goal's e-mail addresses, those on exact-content lines beginning "to:" in any case, then the goal's hashtags,
// each once.
std::vector<std::string> expected_recipients(std::string_view goal, std::string_view exact_content);

struct BrowsePageOutcome {
  std::uint64_t kind = kOutcomeNotRun;
  std::uint8_t code = kNotRunCode;
  std::string run_data;
  std::vector<seams::BrowseRecord> records;
  std::vector<std::string> action_lines;
  std::optional<std::string> message;
  std::optional<std::string> run_text;
  std::optional<std::pair<std::string, std::uint64_t>> run_extras;
  ReadPageStatus page_status;
  std::uint8_t run_page_byte = 0;
  std::uint8_t consent_outstanding = 0;
  std::uint8_t nothing_sent = 0;
  std::uint8_t outcome_byte = 0;
};

// The outcome check of a site or web-search task over the run's result and the shared state; `site_label` is the
// notes label of records when no collection was asked for.
BrowsePageOutcome check_site_outcome(seams::DurablePageResult result, const SharedPageTaskState& state,
                                     seams::SessionHandover* handover, std::optional<std::string> site_label,
                                     bool collection_requested);

// Everything the task reaches outside itself.
struct BrowseTaskRoad {
  const seams::WorkRunContext& run;
  const seams::Connections& connections;
  const seams::Decisions& decisions;
  seams::PageTaskLauncher& launcher;
  seams::BrowseTaskServices& services;
  platform::Clock& clock;
};

asio::awaitable<BrowsePageOutcome> run_browse_page_task(BrowseTaskRoad road, BrowsePageTask task);

}  // namespace nomvel::work_composition::open_objective
