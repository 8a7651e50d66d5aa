/*
 * Carries the desktop's skill commands over to the personal skills library, which does the work
 * and decides the refusals. Every call names its profile, and nothing is kept here between calls.
 * The three changes answer with an optional refusal, so an empty one means success, while the two
 * reads answer with an expected that holds the text or the rows.
 */
#include "nomvel/app/work_lead/skills.hpp"
#include "nomvel/app/work_personal/skills_library.hpp"
#include "nomvel/desktop/work_commands.hpp"

namespace nomvel::desktop {

namespace personal = app::work_personal;

std::optional<personal::SkillRefusal> ProgramWorkSkillsFolder::save_skill(core::ids::ProfileId profile,
                                                                          const std::optional<std::string>& previous,
                                                                          std::string_view text) {
  // The saved row comes back with the listing that follows every change.
  auto saved = personal::save_skill(profile, previous, text);
  if (!saved) return saved.error();
  return std::nullopt;
}

std::optional<personal::SkillRefusal> ProgramWorkSkillsFolder::delete_skill(core::ids::ProfileId profile,
                                                                            std::string_view name) {
  return personal::delete_skill(profile, name);
}

std::optional<personal::SkillRefusal> ProgramWorkSkillsFolder::set_skill_enabled(core::ids::ProfileId profile,
                                                                                 std::string_view name, bool enabled) {
  return personal::set_skill_enabled(profile, name, enabled);
}

std::expected<std::string, personal::SkillRefusal> ProgramWorkSkillsFolder::read_skill_text(
    core::ids::ProfileId profile, std::string_view name) {
  return personal::read_skill_text(profile, name);
}

std::expected<std::vector<ipc::work::personal::WorkSkillRowV1>, ipc::work::WorkFailureV1>
ProgramWorkSkillsFolder::scan_skill_folder(core::ids::ProfileId profile) {
  // The folder lookup comes first, so a profile without a skills folder is answered Unavailable
  // and never reaches the listing.
  if (!app::work_lead::skills_folder(profile)) return std::unexpected(ipc::work::WorkFailureV1::Unavailable);
  return personal::list_skills(profile);
}

}  // namespace nomvel::desktop
