#pragma once
// A helper of the lead as the part runner uses it: its kind, the model route and turn budget of its parts, its
// instructions, the tool box its model calls, and what it hands back when a part ends. The run's side a helper
// reaches for each call is `WorkRunPort`, which the Work run implements.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_lead/lead_helpers.hpp"
#include "nomvel/app/work_lead/tool_result.hpp"
#include "nomvel/core/work/parts.hpp"

namespace nomvel::agentic::provider_transport {
struct LeadToolDefinition;
}
namespace nomvel::app::work_computer {
class ComputerToolHost;
class FileChangeFlow;
}  // namespace nomvel::app::work_computer

namespace nomvel::app::work_lead::seams {

using RunKey = std::array<std::uint64_t, 2>;

struct PartCall;

// What a helper reaches of the run a call is made in.
class WorkRunPort {
 public:
  virtual ~WorkRunPort() = default;
  // None when the run has no grant set at all; otherwise its grants, possibly without any folder.
  virtual std::optional<work_files::WorkFolderGrants> run_folder_grants() = 0;
  // The run's step operations for one tool call of `call`'s part, each call its own.
  virtual std::shared_ptr<work_computer::ComputerToolHost> computer_tool_host(const PartCall& call) = 0;
  // Where proposed file changes go to be recorded, asked about and applied.
  virtual std::shared_ptr<work_computer::FileChangeFlow> file_change_flow() = 0;
  // The pool blocking file work runs on.
  virtual asio::any_io_executor blocking_pool() = 0;
};

// One call of a helper: the run (its key), the part it is made for (none for the run itself) and the run's side.
struct PartCall {
  RunKey run;
  std::optional<RunKey> part;
  std::shared_ptr<WorkRunPort> port;
};

class PartToolBox {
 public:
  virtual ~PartToolBox() = default;
  // `enabled` comes from the part's request; unset offers no tool.
  virtual std::vector<agentic::provider_transport::LeadToolDefinition> list_tools(bool enabled) = 0;
  virtual asio::awaitable<ToolCallResult> call_tool(PartCall call, std::string name, nlohmann::json arguments) = 0;
};

// The turns a part served by a helper may take when the helper does not say.
inline constexpr std::uint8_t kHelperTurnsDefault = 12;

class PartHelper {
 public:
  virtual ~PartHelper() = default;
  virtual core::work::parts::WorkHelperV1 kind() const = 0;
  // 0 the run's first model route, 1 the second, 2 or 3 the third.
  virtual std::uint8_t model_route() const = 0;
  virtual std::string_view instructions() const = 0;
  virtual std::shared_ptr<PartToolBox> tool_box() = 0;
  virtual std::uint8_t turn_budget() const { return kHelperTurnsDefault; }
  // The diff of each file the part changed, in the order of its first change; `digest` is the outcome's text, which
  // may give a file its one-line summary.
  virtual asio::awaitable<std::vector<ChangeEntry>> end_of_work(PartCall call, std::string digest) = 0;
};

}  // namespace nomvel::app::work_lead::seams
