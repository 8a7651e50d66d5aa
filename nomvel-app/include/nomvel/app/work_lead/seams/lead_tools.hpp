#pragma once
// What the lead run takes from the lead tools at its start: the run handle it opens over the begun run, the
// profile's skills fitted to the request, and the site rule that admits a part.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/seams/step_execution.hpp"
#include "nomvel/core/work/parts.hpp"

namespace nomvel::app::work_lead {
class WorkRunHandle;
}

namespace nomvel::app::work_lead::seams {

struct LeadSkill {
  std::string name;
  std::string text;
  std::uint8_t flags = 0;
  // The one line the lead's prompt lists the skill by.
  std::string description;
  friend bool operator==(const LeadSkill&, const LeadSkill&) = default;
};

// One admitted part of the request: its site key, its title and, once it ended, its result.
struct PartRegistryEntry {
  std::string site;
  std::string title;
  std::optional<std::string> result;
  // How the part ended, once it did: its state, its row's summary, its need and how many times it ran.
  std::optional<core::work::parts::WorkPartStateV1> state;
  std::optional<std::string> summary;
  std::optional<core::work::parts::WorkPartNeedV1> need;
  std::uint32_t attempts = 1;
};

// Accept, accept with a note for the lead, or refuse with its message.
struct PartSiteVerdict {
  enum class Kind : std::uint8_t { Accept, AcceptWithNote, Refuse } kind = Kind::Accept;
  std::string text;
};

class LeadTools {
 public:
  virtual ~LeadTools() = default;
  virtual std::shared_ptr<WorkRunHandle> open_run_handle(const AuthoredWork& work, const BegunRun& begun,
                                                         const LeadRunContext& context,
                                                         platform::Clock::time_point deadline) = 0;
  // The profile's skills; with `narrow`, only those that fit the request.
  virtual std::vector<LeadSkill> run_skills(std::string_view request, bool narrow) = 0;
  // Called under the lead state's lock: never awaits, never calls back into the run.
  virtual PartSiteVerdict check_part_site(const std::vector<PartRegistryEntry>& registry, std::string_view site,
                                          std::string_view title) = 0;
};

}  // namespace nomvel::app::work_lead::seams
