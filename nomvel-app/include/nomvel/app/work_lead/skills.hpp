#pragma once
// Skills: named workflow guides the lead loads by name. A skill is a SKILL.md document (front matter with its name,
// description, tools and optional role; a Markdown body). The program ships built-in skills; a person adds their own,
// or their own versions of built-in ones, as folders under the profile's skills folder, and switches skills off.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/work_personal.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::size_t kSkillNameMaxBytes = 40;
inline constexpr std::size_t kSkillDescriptionMaxChars = 200;
inline constexpr std::size_t kSkillToolsMax = 24;
inline constexpr std::size_t kSkillDocumentMaxBytes = 16'384;
inline constexpr std::size_t kSkillFolderDirectoriesMax = 128;
inline constexpr std::size_t kSkillFolderSkillsMax = 64;
inline constexpr std::size_t kBuiltinSkillCount = 25;
inline constexpr std::string_view kSkillsFolderName = "skills";
inline constexpr std::string_view kSkillDocumentName = "SKILL.md";
inline constexpr std::string_view kDisabledSkillsFileName = ".disabled";

enum class SkillRole : std::uint8_t { Lead = 0, Page = 1, Light = 2 };

struct Skill {
  std::string name;
  std::string description;
  std::vector<std::string> tools;
  std::string body;
  bool builtin = false;
  std::optional<SkillRole> role;
  friend bool operator==(const Skill&, const Skill&) = default;
};

// 1 to 40 bytes of a-z, 0-9 and "-", neither starting nor ending with "-".
bool is_valid_skill_name(std::string_view name);

// The skills root is process-wide: set once by the desktop's set-up with the application folder; a later call
// replaces it.
void set_skills_root(std::filesystem::path root);
// `<root>/skills/<profile id>`, or none while no root is stored.
std::optional<std::filesystem::path> skills_folder(core::ids::ProfileId profile);

// The first six fault values are the parser's; builtin is always false here.
std::expected<Skill, ipc::work::personal::WorkSkillFaultV1> parse_skill_document(std::string_view text);

// The valid skills of a skills folder, sorted by name, one per name, at most 64; symlinks are never followed and a
// missing or unreadable folder gives none.
std::vector<Skill> list_folder_skills(const std::filesystem::path& folder);

// The SKILL.md text of the folder's skill directory `directory`, read under the same checks as the listing.
std::optional<std::string> read_skill_file(const std::filesystem::path& folder, std::string_view directory);

// The shipped SKILL.md texts, in their fixed order.
std::span<const std::string_view> builtin_skill_documents();

// The built-ins in order, a person's skills replacing them in place or appended, less the switched-off names the
// caller read from the folder's ".disabled" file.
std::vector<Skill> compose_skill_list(std::optional<std::filesystem::path> folder,
                                      std::span<const std::string> disabled);
// The profile's list, the switched-off names read from its own ".disabled" file.
std::vector<Skill> compose_skill_list(core::ids::ProfileId profile);

// The switched-off names of a skills folder's ".disabled" file, one per line; none when it is missing.
std::vector<std::string> read_disabled_skill_names(const std::filesystem::path& folder);

bool request_is_personal(std::string_view request);

// The skills to offer for a request, in their order; `kept` stays whatever the request.
std::vector<Skill> offered_skills(std::vector<Skill> skills, std::string_view request,
                                  std::optional<std::string_view> kept);

}  // namespace nomvel::app::work_lead
