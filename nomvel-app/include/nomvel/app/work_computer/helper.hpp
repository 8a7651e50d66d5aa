#pragma once
// The Computer helper: the lead's helper for software work in the granted folders. One per process, shared; it keeps
// the tool contexts of the eight most recently started parts, so every call of one part sees what the part read and
// had approved, and a part's changes are still there to report when it ends.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_computer/context.hpp"
#include "nomvel/app/work_computer/dispatch.hpp"
#include "nomvel/app/work_lead/seams/part_helper.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::app::work_computer {

inline constexpr std::size_t kComputerContextsKept = 8;
inline constexpr std::uint8_t kComputerTurnBudget = 40;

extern const std::string_view kComputerHelperInstructions;

struct ComputerContextEntry {
  work_lead::seams::RunKey run_id;
  std::optional<work_lead::seams::RunKey> part_id;
  std::shared_ptr<ComputerToolContext> context;
};

class ComputerHelper final : public work_lead::seams::PartHelper,
                             public work_lead::seams::PartToolBox,
                             public std::enable_shared_from_this<ComputerHelper> {
 public:
  core::work::parts::WorkHelperV1 kind() const override { return core::work::parts::WorkHelperV1::Computer; }
  std::uint8_t model_route() const override { return 0; }
  std::string_view instructions() const override { return kComputerHelperInstructions; }
  std::shared_ptr<work_lead::seams::PartToolBox> tool_box() override { return shared_from_this(); }
  std::uint8_t turn_budget() const override { return kComputerTurnBudget; }
  asio::awaitable<std::vector<work_lead::ChangeEntry>> end_of_work(work_lead::seams::PartCall call,
                                                                   std::string digest) override;

  std::vector<agentic::provider_transport::LeadToolDefinition> list_tools(bool enabled) override;
  asio::awaitable<ToolCallResult> call_tool(work_lead::seams::PartCall call, std::string name,
                                            nlohmann::json arguments) override;

  // The part's context, made at the run's first granted folder on the part's first call; or the text the call is
  // refused with.
  std::expected<std::shared_ptr<ComputerToolContext>, std::string> computer_tool_context(
      const work_lead::seams::PartCall& call);

  // The context cache, oldest first; its lock is held for one lookup and insertion, never across a wait.
  base::PoisonableLock<std::vector<ComputerContextEntry>> contexts;
};

// Made on the first call, from any thread, and shared from then on.
std::shared_ptr<ComputerHelper> computer_helper();

// For each changed file, the note the digest gives it by the lead's change-note rule (`collect_change_notes`: the
// first digest line naming the file, after its first colon, at most 118 characters). Files without a note are left
// out.
std::map<std::string, std::string> digest_notes_for_changes(const std::vector<PartFileChange>& changes,
                                                            std::string_view digest);

}  // namespace nomvel::app::work_computer
