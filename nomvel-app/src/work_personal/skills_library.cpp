/*
 * Lists, reads, saves, deletes and switches skills, which come from two places: the documents
 * built into the program and the profile's own skills folder, where each skill has a sub-folder
 * with its document. An own skill shadows a built-in one of the same name. The names switched off
 * are kept in one file of that folder, apart from the skills. Nothing is cached, so the functions
 * read the folder again on each call. Writes go to a temporary file that is then renamed over the
 * target, so a reader meets the old text or the new one.
 */
#include "nomvel/app/work_personal/skills_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "nomvel/platform/file_system.hpp"

namespace nomvel::app::work_personal {

namespace {

using ipc::work::WorkFailureV1;
using ipc::work::personal::WorkSkillFaultV1;
using ipc::work::personal::WorkSkillRowV1;
using work_lead::Skill;

constexpr std::string_view kSkillsLibraryMark = "\xEF\xBB\xBF";

const SkillRefusal kSkillsUnavailable = WorkFailureV1::Unavailable;

std::string_view skill_role_text(work_lead::SkillRole role) {
  switch (role) {
    case work_lead::SkillRole::Lead:
      return "lead";
    case work_lead::SkillRole::Page:
      return "page";
    case work_lead::SkillRole::Light:
      return "light";
  }
  // Reached only by a value outside the enumerators; it is then treated as a lead skill.
  return "lead";
}

std::vector<Skill> library_builtin_skills() {
  std::vector<Skill> skills;
  for (const std::string_view document : work_lead::builtin_skill_documents()) {
    // A built-in document that does not parse is left out without an error. The flag is set here
    // because the parser sees the text alone and not where it came from.
    if (auto skill = work_lead::parse_skill_document(document)) {
      skill->builtin = true;
      skills.push_back(std::move(*skill));
    }
  }
  return skills;
}

bool skills_have_name(std::span<const Skill> skills, std::string_view name) {
  return std::ranges::find(skills, name, &Skill::name) != skills.end();
}

WorkSkillRowV1 skill_row_of(const Skill& skill, bool builtin, bool customized, std::span<const std::string> disabled) {
  WorkSkillRowV1 row;
  row.name = skill.name;
  row.description = skill.description;
  row.builtin = builtin;
  row.customized = customized;
  // A skill is enabled unless its name is on the list, so a new skill starts enabled without
  // anything being written, unless its name was already listed.
  row.enabled = std::ranges::find(disabled, skill.name) == disabled.end();
  row.tools = skill.tools;
  if (skill.role) row.role = std::string(skill_role_text(*skill.role));
  return row;
}

std::vector<WorkSkillRowV1> skill_rows_in(const std::filesystem::path& folder) {
  const std::vector<std::string> disabled = work_lead::read_disabled_skill_names(folder);
  const std::vector<Skill> builtins = library_builtin_skills();
  const std::vector<Skill> own = work_lead::list_folder_skills(folder);
  std::vector<WorkSkillRowV1> rows;
  rows.reserve(builtins.size() + own.size());
  for (const Skill& skill : builtins) {
    // With built-in "plan" and "trip" and an own "trip", the rows are "plan" as built-in and
    // "trip" as customized but not built-in.
    if (!skills_have_name(own, skill.name)) rows.push_back(skill_row_of(skill, true, false, disabled));
  }
  for (const Skill& skill : own)
    rows.push_back(skill_row_of(skill, false, skills_have_name(builtins, skill.name), disabled));
  // Names are unique (a built-in skill the folder shadows is left out), so any sort keeps one order.
  std::ranges::sort(rows, {}, &WorkSkillRowV1::name);
  return rows;
}

// The sub-folder of the folder named by a skill, never through a link.
platform::File open_skill_sub_folder(const std::filesystem::path& folder, std::string_view name) {
  // The name must be checked first: an absolute path would replace the folder in this join, and
  // ".." would lead out of it. O_NOFOLLOW refuses a link in the last part of the path only.
  return platform::File(::open((folder / name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The own `SKILL.md` of a sub-folder: absent when the sub-folder or the file is missing, a link, not a plain file
// or longer than a skill may be; a failing read is `Unavailable`.
std::expected<std::optional<std::string>, SkillRefusal> read_own_skill_document(const std::filesystem::path& folder,
                                                                                std::string_view name) {
  const platform::File dir = open_skill_sub_folder(folder, name);
  if (!dir.is_open()) return std::nullopt;
  // Opening relative to the held descriptor keeps to the folder just checked, even if its path is
  // replaced meanwhile. O_NONBLOCK keeps the open from hanging on a named pipe, which the type
  // check below then turns away. The name's data must end in a zero byte, since openat takes a C
  // string.
  const platform::File file(
      ::openat(dir.fd(), work_lead::kSkillDocumentName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Missing, or a link the no-follow open refused: no own file. Any other failure is a file that could not be read.
  if (!file.is_open()) {
    // errno still belongs to the failed open here; a call placed in between could overwrite it.
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    return std::unexpected(kSkillsUnavailable);
  }
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(kSkillsUnavailable);
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > work_lead::kSkillDocumentMaxBytes) {
    return std::nullopt;
  }
  // One byte more than allowed, so a file that is too long shows itself by filling past the limit
  // and is not mistaken for one that fits exactly.
  std::string text(work_lead::kSkillDocumentMaxBytes + 1, '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the end of the file or a
  // full buffer.
  while (filled < text.size()) {
    const ssize_t got = ::read(file.fd(), text.data() + filled, text.size() - filled);
    if (got < 0) return std::unexpected(kSkillsUnavailable);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Grown past the limit since its size was read: no longer a skill's file.
  if (filled > work_lead::kSkillDocumentMaxBytes) return std::nullopt;
  text.resize(filled);
  return text;
}

// Whether the sub-folder named by the name is a folder (not a link) holding a plain `SKILL.md` (not a link).
bool holds_own_skill_document(const std::filesystem::path& folder, std::string_view name) {
  // Looks at the file's type without reading or parsing it, so a skill whose text is broken or too
  // long still counts as present and can be deleted.
  const platform::File dir = open_skill_sub_folder(folder, name);
  if (!dir.is_open()) return false;
  struct stat info {};
  return ::fstatat(dir.fd(), work_lead::kSkillDocumentName.data(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

bool remove_skill_sub_folder(const std::filesystem::path& folder, std::string_view name) {
  platform::FileSystem& files = platform::real_file_system();
  const std::string path = (folder / name).string();
  const auto status = files.status_no_follow(path);
  // A link or a plain file under this name is left alone; only a real directory is removed with
  // what it holds.
  if (!status || status->type != platform::FileType::directory) return false;
  return files.remove_tree(path).has_value();
}

bool make_skills_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // An existing folder is no error, so this may be called before each write.
  return !error;
}

bool write_disabled_skills(const std::filesystem::path& folder, std::vector<std::string> names) {
  // unique drops neighbours only, hence the sort before it: "b", "a", "b" is written as "a", "b".
  std::ranges::sort(names);
  const auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  return make_skills_folder(folder) &&
         write_skill_folder_file(folder, work_lead::kDisabledSkillsFileName, disabled_skills_text(names));
}

// Repeats, so several marks in a row at the front go as well; one further inside the text stays.
std::string_view skill_text_without_marks(std::string_view text) {
  while (text.starts_with(kSkillsLibraryMark)) text.remove_prefix(kSkillsLibraryMark.size());
  return text;
}

}  // namespace

std::vector<WorkSkillRowV1> list_skills(core::ids::ProfileId profile) {
  const std::optional<std::filesystem::path> folder = work_lead::skills_folder(profile);
  if (!folder) return {};
  return skill_rows_in(*folder);
}

std::expected<std::string, SkillRefusal> read_skill_text(core::ids::ProfileId profile, std::string_view name) {
  const std::optional<std::filesystem::path> folder = work_lead::skills_folder(profile);
  if (!folder) return std::unexpected(kSkillsUnavailable);
  if (!work_lead::is_valid_skill_name(name)) return std::unexpected(WorkSkillFaultV1::NotFound);
  auto own = read_own_skill_document(*folder, name);
  if (!own) return std::unexpected(own.error());
  // Three outcomes meet here: an error was returned above, a text is handed out as it stands in
  // the file, and an absent document falls through to the built-in skills.
  if (*own) return std::move(**own);
  for (const Skill& skill : library_builtin_skills()) {
    // A built-in skill is rendered from its parsed fields, so the text may be laid out differently
    // from the embedded document.
    if (skill.name == name) return render_skill_markdown(skill);
  }
  return std::unexpected(WorkSkillFaultV1::NotFound);
}

std::expected<WorkSkillRowV1, SkillRefusal> save_skill(core::ids::ProfileId profile,
                                                       const std::optional<std::string>& previous,
                                                       std::string_view text) {
  const std::optional<std::filesystem::path> folder = work_lead::skills_folder(profile);
  if (!folder) return std::unexpected(kSkillsUnavailable);
  auto skill = work_lead::parse_skill_document(text);
  if (!skill) return std::unexpected(skill.error());
  const std::string& name = skill->name;
  // Three cases follow from previous. None means a new skill; "plan" with a text named "plan"
  // saves in place; "plan" with a text named "trip" is a rename, and renamed_from holds "plan".
  const bool in_place = previous && *previous == name;
  const std::optional<std::string> renamed_from = previous && !in_place ? previous : std::nullopt;

  const std::vector<Skill> own = work_lead::list_folder_skills(*folder);
  if (skills_have_name(own, name)) {
    // Creating or renaming onto an existing own skill would overwrite it, so only a save in place
    // may meet its own name. A built-in name is not taken: saving under it makes the customized
    // copy.
    if (!in_place) return std::unexpected(WorkSkillFaultV1::Taken);
  } else if (own.size() >= work_lead::kSkillFolderSkillsMax) {
    return std::unexpected(WorkSkillFaultV1::Full);
  }

  const std::filesystem::path sub_folder = *folder / name;
  if (!make_skills_folder(*folder)) return std::unexpected(kSkillsUnavailable);
  // An existing entry is accepted, as a save in place needs. If it is not a real directory, the
  // write below fails when it opens the folder.
  if (::mkdir(sub_folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(kSkillsUnavailable);
  // The new document is written before the old one is removed, so a failure up to here leaves a
  // renamed skill under its former name.
  if (!write_skill_folder_file(sub_folder, work_lead::kSkillDocumentName, skill_text_without_marks(text))) {
    return std::unexpected(kSkillsUnavailable);
  }

  // The former name comes from the caller, not from the parser, so it is checked before it is used
  // as a path to delete.
  if (renamed_from && work_lead::is_valid_skill_name(*renamed_from)) {
    // The old copy stays when it cannot go: the saved skill is what the person asked for.
    static_cast<void>(remove_skill_sub_folder(*folder, *renamed_from));
    std::vector<std::string> disabled = work_lead::read_disabled_skill_names(*folder);
    if (std::ranges::find(disabled, *renamed_from) != disabled.end()) {
      // A switched-off skill stays off under its new name. If that name was already listed, the
      // list now has it twice, and write_disabled_skills drops the second.
      std::ranges::replace(disabled, *renamed_from, name);
      if (!write_disabled_skills(*folder, std::move(disabled))) return std::unexpected(kSkillsUnavailable);
    }
  }

  // The row is built from the folder as it now reads, so the caller sees what a later listing
  // would show. A skill that does not turn up there is reported as Unavailable although its file
  // was written.
  std::vector<WorkSkillRowV1> rows = skill_rows_in(*folder);
  const auto saved = std::ranges::find(rows, name, &WorkSkillRowV1::name);
  if (saved == rows.end()) return std::unexpected(kSkillsUnavailable);
  return std::move(*saved);
}

std::optional<SkillRefusal> delete_skill(core::ids::ProfileId profile, std::string_view name) {
  const std::optional<std::filesystem::path> folder = work_lead::skills_folder(profile);
  if (!folder) return kSkillsUnavailable;
  if (!work_lead::is_valid_skill_name(name)) return WorkSkillFaultV1::NotFound;
  const bool builtin = skills_have_name(library_builtin_skills(), name);
  // A built-in without an own copy gives BuiltIn, as there is nothing to delete; an unknown name
  // gives NotFound.
  if (!holds_own_skill_document(*folder, name)) {
    return builtin ? SkillRefusal(WorkSkillFaultV1::BuiltIn) : SkillRefusal(WorkSkillFaultV1::NotFound);
  }
  if (!remove_skill_sub_folder(*folder, name)) return kSkillsUnavailable;
  // A built-in comes back as it was, switched off or not.
  if (builtin) return std::nullopt;
  std::vector<std::string> disabled = work_lead::read_disabled_skill_names(*folder);
  // When the name was not on the list the file needs no rewrite. When it was, dropping it keeps a
  // later skill of the same name from starting switched off.
  if (std::erase(disabled, name) == 0) return std::nullopt;
  if (!write_disabled_skills(*folder, std::move(disabled))) return kSkillsUnavailable;
  return std::nullopt;
}

std::optional<SkillRefusal> set_skill_enabled(core::ids::ProfileId profile, std::string_view name, bool enabled) {
  const std::optional<std::filesystem::path> folder = work_lead::skills_folder(profile);
  if (!folder) return kSkillsUnavailable;
  const std::vector<WorkSkillRowV1> rows = skill_rows_in(*folder);
  // Unknown names are refused, so this call does not put a name on the list that belongs to no
  // skill.
  if (std::ranges::find(rows, name, &WorkSkillRowV1::name) == rows.end()) return WorkSkillFaultV1::NotFound;
  std::vector<std::string> disabled = work_lead::read_disabled_skill_names(*folder);
  // Erasing first makes the call repeatable: switching off twice leaves one entry, and switching
  // on removes it.
  std::erase(disabled, name);
  if (!enabled) disabled.emplace_back(name);
  if (!write_disabled_skills(*folder, std::move(disabled))) return kSkillsUnavailable;
  return std::nullopt;
}

std::vector<std::string> read_disabled_skills(core::ids::ProfileId profile) {
  const std::optional<std::filesystem::path> folder = work_lead::skills_folder(profile);
  if (!folder) return {};
  return work_lead::read_disabled_skill_names(*folder);
}

// Puts one name on each line with a line break at the end; no names give a single line break, not
// an empty file.
std::string disabled_skills_text(std::span<const std::string> names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += '\n';
    text += name;
  }
  text += '\n';
  return text;
}

// Writes the header between two "---" lines, then a blank line and the body. Tools "recall" and
// "read_note" become "tools: [recall, read_note]"; a skill without tools or role has no such line.
// Values are written as they are, without quoting.
std::string render_skill_markdown(const Skill& skill) {
  std::string text = "---\nname: " + skill.name + "\ndescription: " + skill.description + "\n";
  if (!skill.tools.empty()) {
    text += "tools: [";
    for (std::size_t i = 0; i < skill.tools.size(); ++i) {
      if (i > 0) text += ", ";
      text += skill.tools[i];
    }
    text += "]\n";
  }
  if (skill.role) {
    text += "role: ";
    text += skill_role_text(*skill.role);
    text += '\n';
  }
  text += "---\n\n";
  text += skill.body;
  text += '\n';
  return text;
}

// Swaps the last extension for ".tmp": "SKILL.md" gives "SKILL.tmp". A name without a dot, or with
// its only dot in front, keeps its whole text: ".list" gives ".list.tmp".
std::string skill_temporary_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + ".tmp";
  return std::string(name.substr(0, dot)) + ".tmp";
}

bool write_skill_folder_file(const std::filesystem::path& folder, std::string_view name, std::string_view text) {
  // The steps below work relative to this descriptor, so the temporary and the target stay in the
  // same directory, which the rename needs to replace the file in one step.
  const platform::File dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.is_open()) return false;
  const std::string target(name);
  const std::string temporary = skill_temporary_name(name);
  // A leftover temporary, even a link, is replaced rather than written through.
  if (::unlinkat(dir.fd(), temporary.c_str(), 0) != 0 && errno != ENOENT) return false;
  bool written = false;
  {
    // O_EXCL makes the open fail if something took the name after the unlink. The inner block ends
    // the file's life before the rename.
    platform::File file(
        ::openat(dir.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open()) return false;
    written = file.write_all(text).has_value();
  }
  if (written && ::renameat(dir.fd(), temporary.c_str(), dir.fd(), target.c_str()) == 0) return true;
  // Reached when the write or the rename failed: the target still has its former content and only
  // the temporary is cleared away.
  static_cast<void>(::unlinkat(dir.fd(), temporary.c_str(), 0));
  return false;
}

}  // namespace nomvel::app::work_personal
