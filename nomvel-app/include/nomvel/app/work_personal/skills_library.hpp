#pragma once
// The skills library as Settings changes it: the rows of a profile's skills, the text of one, saving, renaming,
// deleting and switching skills off. Every operation reads the profile's skills folder afresh and keeps nothing
// between calls; two changes at once are not serialised (the last rename wins).
//
// Sub-folders and files that are symbolic links are never listed, read, written through or removed through: to
// these operations they are absent, so no write or removal lands outside the profile's skills folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/app/work_lead/skills.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/work_failure.hpp"
#include "nomvel/ipc/work_personal.hpp"

namespace nomvel::app::work_personal {

// Why an operation was refused: a skill fault, or `Unavailable` when the skills folder cannot be reached or one of
// its file operations failed.
using SkillRefusal = std::variant<ipc::work::personal::WorkSkillFaultV1, ipc::work::WorkFailureV1>;

// The rows sorted by name in byte order: the built-ins without an own version (builtin set), then every own skill
// (customized set when a built-in has its name), each enabled unless switched off. None while the skills root is
// not set.
std::vector<ipc::work::personal::WorkSkillRowV1> list_skills(core::ids::ProfileId profile);

// The own `SKILL.md` as stored when it is a plain file of at most 16,384 bytes, else the built-in's rendering.
std::expected<std::string, SkillRefusal> read_skill_text(core::ids::ProfileId profile, std::string_view name);

// Writes the person's skill from its `SKILL.md` text; with `previous` naming another skill, renames it (its
// sub-folder goes, its off state moves to the new name). The saved skill's row from a fresh listing.
std::expected<ipc::work::personal::WorkSkillRowV1, SkillRefusal> save_skill(core::ids::ProfileId profile,
                                                                            const std::optional<std::string>& previous,
                                                                            std::string_view text);

// Removes an own skill; a built-in of that name is listed again with its off state as it was. None on success.
std::optional<SkillRefusal> delete_skill(core::ids::ProfileId profile, std::string_view name);

// Switches a listed skill on or off. None on success.
std::optional<SkillRefusal> set_skill_enabled(core::ids::ProfileId profile, std::string_view name, bool enabled);

// The switched-off names of the profile; none while the skills root is not set.
std::vector<std::string> read_disabled_skills(core::ids::ProfileId profile);

// The ".disabled" text of a list: the names joined by line feeds with one after the last ("\n" for none).
std::string disabled_skills_text(std::span<const std::string> names);

// The `SKILL.md` text of a skill: front matter ("tools" only with tools, "role" only with a role), a blank line,
// the body and a final line feed.
std::string render_skill_markdown(const work_lead::Skill& skill);

// The sibling a file is first written to: the extension replaced by "tmp" ("SKILL.md" → "SKILL.tmp"); a name that
// begins with a dot and has no other keeps it and gains the extension (".disabled" → ".disabled.tmp").
std::string skill_temporary_name(std::string_view name);

// Writes `text` to `name` in `folder` by way of its temporary sibling and a rename; on any failure the temporary is
// removed and the answer is false. Neither the folder nor the file is reached through a link.
bool write_skill_folder_file(const std::filesystem::path& folder, std::string_view name, std::string_view text);

}  // namespace nomvel::app::work_personal
