/*
 * Loads skills, which are short documents with front matter and a body, and decides which of them
 * a run is given. Built-in texts and the profile's own SKILL.md files pass through the same
 * parser; compose_skill_list merges them by name, removes the disabled ones, and lead_run_skills
 * can narrow the rest to what the request calls for. File access goes through open directory
 * descriptors and refuses links below the skills folder. The skills root is the only state shared
 * between calls, guarded by a reader-writer lock, and skills_folder has no folder to give until
 * set_skills_root has run.
 */
#include "nomvel/app/work_lead/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include "nomvel/app/work_lead/lookups.hpp"
#include "nomvel/app/work_lead/run_skills.hpp"
#include "nomvel/app/work_personal/skills_library.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

namespace {

using ipc::work::personal::WorkSkillFaultV1;

constexpr std::string_view kSkillByteOrderMark = "\xEF\xBB\xBF";
// The leading newline ties the fence to the start of a line, so three hyphens inside a value don't
// end the front matter.
constexpr std::string_view kSkillClosingFence = "\n---";

// These are searched for in lowercased text, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 14> kSkillPersonalPhrases = {
    "my day",    "today",       "tomorrow",     "this week",   "my inbox",   "my mail",  "my email",
    "my messages", "my calendar", "my meeting", "next meeting", "my tasks",   "to do",    "unread"};
// These are compared with whole words made of letters and digits, so an entry containing a space
// or hyphen could never match.
constexpr std::array<std::string_view, 12> kSkillPersonalWords = {"slack",  "gmail",  "mail",   "inbox",
                                                                  "calendar", "linear", "notion", "github",
                                                                  "standup",  "status", "todo",   "todos"};
// Consulted only for a request already found personal.
constexpr std::array<std::string_view, 9> kSkillDayPhrases = {"my day",      "today",    "tomorrow", "this week",
                                                              "my messages", "my tasks", "to do",    "todo",
                                                              "unread"};
// The names must equal the `name` values in the built-in documents. A skill that is renamed there
// and not here would be offered for any request.
constexpr std::array<std::string_view, 5> kSkillPersonalSkills = {"plan-my-day", "today-from-my-messages",
                                                                  "inbox-triage", "meeting-prep", "weekly-status"};
// Each name here must also be in kSkillPersonalSkills, because offered_skills keeps a skill
// outside that list before it looks at this one.
constexpr std::array<std::string_view, 2> kSkillDaySkills = {"plan-my-day", "today-from-my-messages"};

// The root may be set while other threads read it, so both sides go through the lock. An empty
// root means none has been set yet.
struct SkillsRootState {
  std::shared_mutex lock;
  std::optional<std::filesystem::path> root;
};

// The local static is built on first use, and the language guarantees that happens once even when
// several threads arrive together.
SkillsRootState& skills_root_state() {
  static SkillsRootState state;
  return state;
}

// The front matter's own trimming: spaces, tabs and the carriage return a "\r\n" line leaves behind.
std::string_view skill_trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Removes one pair of double quotes and trims both outside and inside them. A lone quote, or one
// at only one end, stays part of the value; the size test stops a single character from serving as
// both ends.
std::string_view skill_unquote(std::string_view value) {
  value = skill_trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = skill_trim(value.substr(1, value.size() - 2));
  }
  return value;
}

// The limit counts characters, not bytes, so accented text isn't penalised. Control characters are
// refused, tabs and line breaks included; an empty description passes.
bool skill_description_is_valid(std::string_view description) {
  const std::optional<std::size_t> chars = core::utf8::count_chars(description);
  if (!chars || *chars > kSkillDescriptionMaxChars) return false;
  std::size_t at = 0;
  while (const std::optional<char32_t> c = core::utf8::next(description, at)) {
    if (core::utf8::is_control(*c)) return false;
  }
  return true;
}

// A plain substring search: "today" is found in "today's" too.
bool skill_contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(phrases,
                             [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

bool skill_is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

struct SkillDirectoryCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Owns one descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice, and the second close could hit a file opened in between.
class SkillFd {
 public:
  explicit SkillFd(int fd) : fd_(fd) {}
  SkillFd(const SkillFd&) = delete;
  SkillFd& operator=(const SkillFd&) = delete;
  ~SkillFd() {
    // A negative value is a failed open, which callers detect through get(); there is nothing to
    // close then.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The regular file `name` under the open directory `dir_fd`, never through a link, read up to `limit` + 1 bytes so a
// file longer than the limit (or grown since its size was read) is told apart.
std::optional<std::string> read_skill_regular_file(int dir_fd, const char* name, std::size_t limit) {
  // O_NONBLOCK matters before the file type is known: opening a named pipe for reading would
  // otherwise wait for a writer. O_NOFOLLOW makes the open fail when the name is a symbolic link.
  const SkillFd file(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat info{};
  // The type is checked on the open descriptor, not on the path, so the file tested is the file
  // that is read even if the name is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text(limit + 1, '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so reading goes on until the buffer is full or
  // the file ends.
  while (filled < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
    // An error part-way discards what was read; a truncated text is not passed off as the whole
    // file.
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  return text;
}

// SKILL.md under the open directory `dir_fd`: at most 16,384 bytes of UTF-8.
std::optional<std::string> read_skill_document_at(int dir_fd) {
  std::optional<std::string> text = read_skill_regular_file(dir_fd, kSkillDocumentName.data(), kSkillDocumentMaxBytes);
  // A result of limit + 1 bytes is how the reader reports a file that is too long, so the size
  // must be tested here. The document is refused, not cut.
  if (!text || text->size() > kSkillDocumentMaxBytes || !core::utf8::is_valid(*text)) return std::nullopt;
  return text;
}

// The named directory of the open folder `folder_fd`, never through a link.
std::optional<std::string> read_skill_in_directory(int folder_fd, const char* directory) {
  // Opening the directory first and the document relative to it pins both steps to the same
  // directory, even if its name is changed in between.
  const SkillFd dir(::openat(folder_fd, directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  return read_skill_document_at(dir.get());
}

}  // namespace

// Accepts lowercase ASCII letters, digits and inner hyphens: "plan-my-day" passes, while "-plan",
// "Plan" and the empty name fail. The empty test must come first, since front and back need at
// least one character.
bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > kSkillNameMaxBytes) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || core::utf8::is_ascii_digit(c) || c == '-'; });
}

void set_skills_root(std::filesystem::path root) {
  SkillsRootState& state = skills_root_state();
  const std::unique_lock guard(state.lock);
  state.root = std::move(root);
}

// Returns a path by value, built while the shared lock is held, so a later change of root doesn't
// affect it. Whether the folder exists is not checked; the readers treat one they can't open as
// having no skills.
std::optional<std::filesystem::path> skills_folder(core::ids::ProfileId profile) {
  SkillsRootState& state = skills_root_state();
  const std::shared_lock guard(state.lock);
  if (!state.root) return std::nullopt;
  return *state.root / kSkillsFolderName / profile.to_string();
}

// Turns one document into a Skill or gives the first fault met. The opening fence must be exactly
// three hyphens and a line end at the very start, after any byte order marks. The size limit
// applies before those marks are removed.
std::expected<Skill, WorkSkillFaultV1> parse_skill_document(std::string_view text) {
  if (text.size() > kSkillDocumentMaxBytes) return std::unexpected(WorkSkillFaultV1::TooLarge);
  // Every leading mark goes: an editor that saved twice leaves two.
  while (text.starts_with(kSkillByteOrderMark)) text.remove_prefix(kSkillByteOrderMark.size());
  if (text.starts_with("---\r\n")) {
    text.remove_prefix(5);
  } else if (text.starts_with("---\n")) {
    text.remove_prefix(4);
  } else {
    return std::unexpected(WorkSkillFaultV1::NoFrontmatter);
  }
  // The opening line end is the one "\n" the closing fence may share with an empty front matter.
  const std::string_view from_newline(text.data() - 1, text.size() + 1);
  // With "name: a\n---\nHi" left after the opening fence, the view that begins one byte earlier
  // finds the fence at 8. The front matter is then the first 7 bytes, "name: a", and the rest
  // starts at 8 + 4 = 12 as "\nHi".
  const std::size_t close = from_newline.find(kSkillClosingFence);
  if (close == std::string_view::npos) return std::unexpected(WorkSkillFaultV1::NoFrontmatter);
  // The index counts from one byte before text, hence the minus one. At 0 the front matter is
  // empty, and subtracting would wrap round to a huge length.
  const std::string_view front = close == 0 ? std::string_view() : text.substr(0, close - 1);
  std::string_view rest = from_newline.substr(close + kSkillClosingFence.size());
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with('\n')) {
    rest.remove_prefix(1);
  }

  Skill skill;
  // Trimming here means a body of nothing but blank lines becomes empty and is refused at the end
  // as Empty.
  skill.body = std::string(skill_trim(rest));
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::string_view lines = front;
  // Reads one "key: value" per line. Lines without a colon and unknown keys are skipped, and when
  // a key is repeated the last value wins. A value can't continue on the next line.
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    // Splitting at the first colon leaves later ones in the value: `description: "Plan a trip end
    // to end: where to stay"` keeps its inner colon.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = skill_trim(line.substr(0, colon));
    const std::string_view raw = line.substr(colon + 1);
    if (key == "name") {
      name = std::string(skill_unquote(raw));
    } else if (key == "description") {
      description = std::string(skill_unquote(raw));
    } else if (key == "tools") {
      skill.tools = skill_tool_names(skill_unquote(raw));
    } else if (key == "role") {
      const std::string_view role = skill_unquote(raw);
      if (role == "lead") {
        skill.role = SkillRole::Lead;
      } else if (role == "page") {
        skill.role = SkillRole::Page;
      } else if (role == "light") {
        skill.role = SkillRole::Light;
      } else {
        // An unknown or empty role stops the parse at once, before a missing name or description
        // is noticed. A document with no role line keeps the default the Skill was built with.
        return std::unexpected(WorkSkillFaultV1::Role);
      }
    }
  }
  // The checks run in a fixed order, so a document that lacks everything is reported as Name.
  // Testing for presence first also keeps an absent value from being read.
  if (!name || !is_valid_skill_name(*name)) return std::unexpected(WorkSkillFaultV1::Name);
  if (!description || !skill_description_is_valid(*description)) return std::unexpected(WorkSkillFaultV1::Description);
  if (skill.body.empty()) return std::unexpected(WorkSkillFaultV1::Empty);
  skill.name = std::move(*name);
  skill.description = std::move(*description);
  return skill;
}

// Gives the parsed skills of the folder's subdirectories, sorted by name and without repeats. A
// folder that can't be opened gives an empty list, and a document that can't be read or parsed is
// passed over without stopping the rest.
std::vector<Skill> list_folder_skills(const std::filesystem::path& folder) {
  std::vector<Skill> skills;
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return skills;
  // The stream owns the descriptor from here.
  const std::unique_ptr<DIR, SkillDirectoryCloser> dir(::fdopendir(folder_fd));
  if (!dir) {
    ::close(folder_fd);
    return skills;
  }
  std::size_t examined = 0;
  // The limit is on directories looked at, not on skills found, so a folder full of broken skills
  // still costs a bounded number of reads. Plain files and links don't count towards it.
  while (examined < kSkillFolderDirectoriesMax) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    struct stat info{};
    // With AT_SYMLINK_NOFOLLOW a link to a directory reports itself as a link, so it fails the
    // directory test. folder_fd remains usable here because the stream that owns it is still open.
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
    ++examined;
    const std::optional<std::string> text = read_skill_in_directory(folder_fd, entry->d_name);
    if (!text) continue;
    if (auto skill = parse_skill_document(*text)) skills.push_back(std::move(*skill));
  }
  // Of equal names the one listed first stays, so the order found breaks ties.
  std::vector<std::size_t> order(skills.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indexes are sorted instead of skills. Including the index in the comparison gives equal names
  // a definite order, which a plain sort does not promise.
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return std::tie(skills[a].name, a) < std::tie(skills[b].name, b);
  });
  std::vector<Skill> sorted;
  for (const std::size_t at : order) {
    // The cap applies after sorting and to distinct names, so the names that sort first are the
    // ones that remain.
    if (sorted.size() == kSkillFolderSkillsMax) break;
    // Equal names are neighbours after the sort, so looking at the last kept one is enough. Names
    // b, a, b found in that order sort to indexes 1, 0, 2, and index 2 is dropped.
    if (!sorted.empty() && sorted.back().name == skills[at].name) continue;
    sorted.push_back(std::move(skills[at]));
  }
  return sorted;
}

// Returns the raw document text without parsing it, so a text that would fail as a skill can still
// be read. No value comes back when the directory or document can't be opened or the text isn't
// acceptable.
std::optional<std::string> read_skill_file(const std::filesystem::path& folder, std::string_view directory) {
  // The argument must be a single name inside the folder. A slash or ".." could lead elsewhere,
  // and an embedded null would cut the C string short, opening a different name from the one
  // checked.
  if (directory.empty() || directory == "." || directory == ".." || directory.find('/') != std::string_view::npos ||
      directory.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const SkillFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() < 0) return std::nullopt;
  // string_view need not end in a null, so a string is made for the call; the temporary lives
  // until the call has returned.
  return read_skill_in_directory(folder_fd.get(), std::string(directory).c_str());
}

// Built-in skills come first in their shipped order. One of the folder's skills with the same name
// takes over the built-in's place in the list, and the others follow, sorted by name. Without a
// folder the list holds built-ins only.
std::vector<Skill> compose_skill_list(std::optional<std::filesystem::path> folder,
                                      std::span<const std::string> disabled) {
  std::vector<Skill> skills;
  skills.reserve(kBuiltinSkillCount);
  for (const std::string_view document : builtin_skill_documents()) {
    // A built-in document that fails to parse is left out without any error, so a mistake in a
    // shipped text shows up only as a missing skill.
    if (auto skill = parse_skill_document(document)) {
      skill->builtin = true;
      skills.push_back(std::move(*skill));
    }
  }
  if (folder) {
    for (Skill& own : list_folder_skills(*folder)) {
      const auto same = std::ranges::find(skills, own.name, &Skill::name);
      if (same != skills.end()) {
        *same = std::move(own);
      } else {
        skills.push_back(std::move(own));
      }
    }
  }
  // Removal comes after the merge, so a disabled name hides the skill whichever source it came
  // from. Done earlier, disabling a built-in would still let a folder skill of that name in.
  std::erase_if(skills, [&](const Skill& skill) { return std::ranges::find(disabled, skill.name) != disabled.end(); });
  return skills;
}

std::vector<Skill> compose_skill_list(core::ids::ProfileId profile) {
  const std::vector<std::string> disabled = work_personal::read_disabled_skills(profile);
  return compose_skill_list(skills_folder(profile), disabled);
}

// Reads one name per line, trimming each, and ignores blank or invalid lines. A missing or
// unreadable file means nothing is disabled. Repeated names are kept, which does no harm to the
// membership test they are used for.
std::vector<std::string> read_disabled_skill_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  const SkillFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() < 0) return names;
  // Names are at most 40 bytes: a list longer than this is read only this far.
  constexpr std::size_t kDisabledMaxBytes = 64 * 1024;
  const std::optional<std::string> text =
      read_skill_regular_file(folder_fd.get(), kDisabledSkillsFileName.data(), kDisabledMaxBytes);
  if (!text) return names;
  std::string_view rest(*text);
  // The reader may return one byte beyond the limit to show that the file is longer; that byte is
  // cut off here.
  rest = rest.substr(0, kDisabledMaxBytes);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = skill_trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (is_valid_skill_name(line)) names.emplace_back(line);
  }
  return names;
}

// Looks first for the phrases anywhere in the lowercased text, then compares each word with the
// word list. "Check Slack!" has no phrase, but its word from 6 to 11 is "slack", so it is
// personal. "Slackline" alone is one longer word and is not.
bool request_is_personal(std::string_view request) {
  const std::string lower = core::utf8::to_lower_full(request);
  if (skill_contains_any(lower, kSkillPersonalPhrases)) return true;
  std::size_t at = 0;
  std::size_t word_start = 0;
  // The length test skips the empty stretches between neighbouring separators, as in a comma
  // followed by a space.
  const auto word_is_personal = [&](std::size_t end) {
    return end > word_start && skill_is_one_of(std::string_view(lower).substr(word_start, end - word_start),
                                               kSkillPersonalWords);
  };
  while (at < lower.size()) {
    const std::size_t before = at;
    const std::optional<char32_t> c = core::utf8::next(lower, at);
    // A byte that doesn't decode is stepped over singly and acts as a separator, so the loop moves
    // forward even on broken text.
    if (!c) at = before + 1;
    if (!c || !core::utf8::is_alphanumeric(*c)) {
      // The word ends at the position before the separator was read; the next one starts after it,
      // however many bytes the separator took.
      if (word_is_personal(before)) return true;
      word_start = at;
    }
  }
  // A word that runs to the end of the text has no separator after it, so it is tested here.
  return word_is_personal(lower.size());
}

// Drops only skills named in the personal lists; all others stay for any request. "Summarise my
// Slack" is personal but has no day phrase, so inbox-triage stays and plan-my-day goes. With
// "today" added, both stay.
std::vector<Skill> offered_skills(std::vector<Skill> skills, std::string_view request,
                                  std::optional<std::string_view> kept) {
  const bool personal = request_is_personal(request);
  const bool day = personal && skill_contains_any(core::utf8::to_lower_full(request), kSkillDayPhrases);
  std::erase_if(skills, [&](const Skill& skill) {
    // This test comes first so that the named skill survives whatever the request says. It doesn't
    // bring back a skill that was absent from the list passed in.
    if (kept && skill.name == *kept) return false;
    if (!skill_is_one_of(skill.name, kSkillPersonalSkills)) return false;
    return !personal || (!day && skill_is_one_of(skill.name, kSkillDaySkills));
  });
  return skills;
}

// Without narrow, the request and kept are ignored and the profile's whole enabled list is
// returned. A kept skill that the profile has disabled is already gone before narrowing, so it
// doesn't come back.
std::vector<seams::LeadSkill> lead_run_skills(core::ids::ProfileId profile, std::string_view request, bool narrow,
                                              std::optional<std::string_view> kept) {
  std::vector<Skill> skills = compose_skill_list(profile);
  if (narrow) skills = offered_skills(std::move(skills), request, kept);
  std::vector<seams::LeadSkill> out;
  out.reserve(skills.size());
  for (Skill& skill : skills) {
    out.push_back({std::move(skill.name), std::move(skill.body), 0, std::move(skill.description)});
  }
  return out;
}

}  // namespace nomvel::app::work_lead
