#pragma once
// Compile turns a page task's description into a launched agent-controller task or refuses it: the task must be
// allowed to run at all (free models when the run promised no usage charge, the run's browser profile, budgets in
// bounds, a valid account session, a usable start address), then compile fixes the navigation scope, writes the
// prompt, builds the output_0 schema, chooses the steward, settles the deadline and the step allowance and hands it
// all to the launch. A refusal reports "compile:" and its label to the setup's reporter (some report nothing) and
// answers a Work refusal kind. Compile owns what it is given on every path: a refusal drops it, a success moves it
// into the compiled task.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/work_composition/open_objective/page_task.hpp"
#include "nomvel/work_composition/open_objective/page_task_state.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_collection.hpp"
#include "nomvel/work_composition/seams/connections.hpp"
#include "nomvel/work_composition/seams/decisions.hpp"
#include "nomvel/work_composition/seams/task_launch.hpp"
#include "nomvel/work_composition/seams/work_run.hpp"

namespace nomvel::work_composition::open_objective {

using core::work::WorkRefusal;

inline constexpr std::uint32_t kMaxFirstBudget = 10'000'000;
inline constexpr std::uint32_t kMaxSecondBudget = 100'000'000;
inline constexpr std::uint32_t kMaxThirdBudget = 4'096;
inline constexpr std::uint8_t kMaxSearchResults = 8;
inline constexpr std::uint64_t kSiteWorkPages = 16;
inline constexpr std::uint32_t kSiteWorkSteps = 40;
inline constexpr std::uint32_t kAppListReadSteps = 8;
inline constexpr std::uint32_t kSignedInReadSteps = 16;
inline constexpr std::uint32_t kPublicReadSteps = 6;
inline constexpr std::chrono::seconds kCompiledTaskLifetime{540};
inline constexpr std::uint32_t kFindingsMaxItems = 16;
inline constexpr std::uint32_t kFindingsMaxItemBytes = 1024;

struct PageTaskTarget {
  PageTaskTargetKind kind = PageTaskTargetKind::Site;
  std::string text;  // the start address as written, or the search query
};

struct PageTaskSpec {
  PageTaskTarget target;
  std::optional<std::string> goal;
  std::optional<std::string> exact_content;
  std::string objective;
  std::optional<std::string> account_session;  // a 26-character identifier text
  std::array<std::uint32_t, 3> budgets{};      // copied to the launch unchanged
  std::uint8_t result_count = 0;               // results a web search may open
  bool app_list_read = false;
  bool may_ask = false;
  std::array<std::uint8_t, 2> flags{};  // copied to the compiled task
};

using RefusalReporter = std::function<void(std::string_view)>;

struct PageAgentSetup {
  std::optional<seams::PageModelRoute> route;
  std::optional<seams::PageModelRoute> second_route;
  core::Ulid profile_id;
  RefusalReporter reporter;  // none: nothing is reported
  std::shared_ptr<const seams::PageAgentSettings> settings;
};

// Present only when the durable page runtime compiles.
struct DurableRunContext {
  std::optional<std::string> person_message;
  std::chrono::steady_clock::time_point deadline;
  std::uint32_t step_allowance = 0;
  std::optional<std::string> account;
  agentic::observation::UrlRule scope_byte = 0;
};

// What compile asks of its neighbours, and the instant it compiles at.
struct CompileServices {
  const seams::WorkRunContext& run;
  const seams::Connections& connections;
  const seams::Decisions& decisions;
  seams::PageTaskLauncher& launcher;
  std::chrono::steady_clock::time_point now;
};

struct CompiledPageTask {
  std::unique_ptr<seams::LaunchedPageTask> task;
  std::string instructions;
  agentic::observation::SchemaField schema;
  seams::WorkRunIds ids;
  std::array<std::uint8_t, 2> flags{};
  std::optional<seams::PageModelRoute> second_route;  // set aside by the priced compile and given back
  PageTaskSpec spec;
  std::optional<SharedPageTaskState> state;
  std::shared_ptr<PageReadStatus> read_status;
};

using CompileResult = std::expected<CompiledPageTask, WorkRefusal>;

CompileResult compile_site_work(const CompileServices& services, PageTaskSpec spec, PageAgentSetup setup,
                                std::optional<SiteCollectionSpec> collection, std::optional<DurableRunContext> durable,
                                std::optional<SharedPageTaskState> state, std::shared_ptr<PageReadStatus> read_status);

// The free-model check first ("pricing"), then the compile without the second model route, which the compiled task
// gets back.
CompileResult compile_priced_site_work(const CompileServices& services, PageTaskSpec spec, PageAgentSetup setup,
                                       std::optional<SiteCollectionSpec> collection,
                                       std::optional<DurableRunContext> durable,
                                       std::optional<SharedPageTaskState> state,
                                       std::shared_ptr<PageReadStatus> read_status);

// "compile:" and the label, to the setup's reporter when it has one.
void report_compile_refusal(const PageAgentSetup& setup, std::string_view label);

enum class AccountSessionKind : std::uint8_t { None, Session, Invalid };
struct AccountSession {
  AccountSessionKind kind = AccountSessionKind::None;
  core::Ulid id;
};
AccountSession parse_account_session(const PageTaskSpec& spec);

// The advance price of `input` and `output` tokens at the route's prices per million tokens (`price_model_call`
// of the Work journal's pricing), rounded up once; none past 64 bits.
std::optional<std::uint64_t> price_model_call(const seams::PageModelRoute& route, std::uint64_t input,
                                              std::uint64_t output);

// A `Site` target with a goal.
bool is_site_work(const PageTaskSpec& spec);

// The main route is present and one input and one output token cost exactly 0 on it, and on the second route when
// there is one.
bool models_are_free(const PageAgentSetup& setup);

// The start address is a web address with a host that a known app serves.
bool is_known_app_address(const PageTaskSpec& spec, const seams::Decisions& decisions);

// Byte 0 is 3, byte 1 `a`, byte 2 whether `b` is 3, 4 or 5, byte 3 `c`; then whether a task description is given, and
// of it: no account session, a Site target, site work, and its four flag bytes (app-list read, may-ask and the two
// copied flags). Without one bytes 5 to 11 are 0.
std::array<std::uint8_t, 12> describe_task_shape(const PageTaskSpec* spec, std::uint8_t a, std::uint8_t b,
                                                 std::uint8_t c);

}  // namespace nomvel::work_composition::open_objective
