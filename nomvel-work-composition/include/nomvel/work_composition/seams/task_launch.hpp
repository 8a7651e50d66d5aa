#pragma once
// What compile hands the agent controller's task launch: the configuration it fixed for one page task, the steward
// it chose, and the run's identifiers. The launch puts the steward into the controller's discovery task, works out
// the effects the page agent may carry and reports its own refusal (as "compile:admission:" and the fault) before
// answering the refusal kind; the open-objective launch implements it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/agentic/observation/navigation_scopes.hpp"
#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/work_composition/open_objective/page_task.hpp"
#include "nomvel/work_composition/open_objective/page_task_state.hpp"
#include "nomvel/work_composition/seams/work_run.hpp"

namespace nomvel::work_composition::seams {

// The agent settings the page agent runs with; compile only passes them on.
class PageAgentSettings {
 public:
  virtual ~PageAgentSettings() = default;
};

// A model route of the page agent with its prices in millionths of a dollar per million tokens.
struct PageModelRoute {
  std::string key;
  std::uint64_t input_price = 0;
  std::uint64_t output_price = 0;
};

// How the launch reads a one-page scope: to read one page, or one result page of a web search.
enum class ScopeUse : std::uint8_t { Navigation, PageRead, SearchResultRead };

struct PageTaskConfiguration {
  agentic::observation::NavigationScope scope;
  ScopeUse scope_use = ScopeUse::Navigation;
  std::string instructions;
  agentic::observation::SchemaField schema;
  std::array<std::uint32_t, 3> budgets{};
  std::uint32_t step_allowance = 0;
  std::chrono::steady_clock::time_point deadline;
  // Without a durable run, the session the task reads in; a durable run brings its own account fields.
  std::optional<core::Ulid> account_session;
  std::optional<std::string> durable_account;
  std::shared_ptr<const PageAgentSettings> settings;
  PageModelRoute route;
  core::Ulid profile_id;
};

enum class StewardKind : std::uint8_t { SiteWork, SearchResult, SignedInRead, PublicRead };

inline constexpr std::uint64_t kSiteWorkCheckLimit = 60;
inline constexpr std::uint64_t kSearchResultCheckLimit = 1;
inline constexpr std::uint64_t kReadCheckLimit = 8;

struct StewardChoice {
  StewardKind kind = StewardKind::PublicRead;
  std::optional<open_objective::SharedPageTaskState> state;  // the site-work steward's
  bool may_ask = false;
  std::shared_ptr<open_objective::PageReadStatus> read_status;  // the search-result steward's
  std::uint64_t check_limit = kReadCheckLimit;
  bool effects_fixed = true;
};

// The launched controller task; it owns the steward and the configuration it was launched with.
class LaunchedPageTask {
 public:
  virtual ~LaunchedPageTask() = default;
};

class PageTaskLauncher {
 public:
  virtual ~PageTaskLauncher() = default;
  // A refusal has been reported already and carries the compile refusal kind.
  virtual std::expected<std::unique_ptr<LaunchedPageTask>, core::work::WorkRefusal> launch(
      PageTaskConfiguration configuration, StewardChoice steward, WorkRunIds ids, std::uint8_t flag) = 0;
};

}  // namespace nomvel::work_composition::seams
