/*
 * Turns loose results of a run into the forms its objects need: labelled facts from JSON, change
 * notes and diff artifacts from changed files, before and after contents, and outcome lines split
 * from a reply. Most functions answer malformed or absent input with an empty result instead of an
 * error. Reading a file's present content goes through directory handles, so that no link on the
 * way below the folder is followed. Several results are views into the caller's text, which must
 * outlive them.
 */
#include "nomvel/app/work_lead/lead_helpers.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace u8 = core::utf8;

// Both sides must hold something besides white space; otherwise there is no fact. The strings are
// copies, so callers may pass temporaries.
std::optional<std::pair<std::string, std::string>> fact_of(std::string_view label, std::string_view value) {
  label = u8::trim_white_space(label);
  value = u8::trim_white_space(value);
  if (label.empty() || value.empty()) return std::nullopt;
  return std::pair(std::string(label), std::string(value));
}

std::string_view change_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A diff's title within the lead's title limit: a long file name is cut, its end marked.
std::string change_title(std::string_view name) {
  // One character is given up for the ellipsis, so a cut title is at most the limit long. Where
  // the characters cannot be counted, the byte size stands in.
  std::string title = "Change to " + std::string(name);
  if (u8::count_chars(title).value_or(title.size()) <= kLeadObjectTitleMaxChars) return title;
  return std::string(u8::first_chars(title, kLeadObjectTitleMaxChars - 1)) + "\u2026";
}

// The note a line of the report gives its file; empty for none.
std::string_view change_note_of_line(std::string_view line) {
  // Takes what follows the first colon, or the whole line without one, then strips leading list
  // marks. "- a.cpp: fix loop" gives "fix loop", and "- a.cpp fixed" gives "a.cpp fixed".
  const std::size_t colon = line.find(':');
  std::string_view note = u8::trim_white_space(colon == std::string_view::npos ? line : line.substr(colon + 1));
  const std::size_t start = note.find_first_not_of("-* ");
  note = start == std::string_view::npos ? std::string_view() : note.substr(start);
  return u8::first_chars(note, kChangeNoteMaxChars);
}

int open_beneath(int dir_fd, const std::string& path, std::uint64_t flags) {
  // The structure is zeroed because openat2 rejects calls with unexpected values in it. A path
  // that leaves dir_fd or meets a symbolic link fails, and the result is -1.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how));
}

// The path's content now, read beneath the folder and through no link: a plain file of at most the limit, or a
// link's own target text; empty for anything else.
std::string current_content(const std::filesystem::path& folder, std::string_view path) {
  const platform::File root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.fd() < 0 || path.empty()) return {};
  // Splits the path so the parent is resolved under the strict rules and the last name is handled
  // alone: "src/a.cpp" gives "src" and "a.cpp", and "a.cpp" gives "." and "a.cpp". A last name of
  // "." or ".." would lead to a directory, so it is turned away.
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
  const std::string leaf(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (leaf.empty() || leaf == "." || leaf == "..") return {};
  const platform::File dir(open_beneath(root.fd(), parent, O_PATH | O_DIRECTORY));
  if (dir.fd() < 0) return {};
  struct stat info {};
  if (::fstatat(dir.fd(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(info.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t got = ::readlinkat(dir.fd(), leaf.c_str(), target.data(), target.size());
    // readlinkat cuts a long target without saying so, so a completely filled buffer is treated as
    // too long.
    if (got < 0 || static_cast<std::size_t>(got) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(got));
    return target;
  }
  if (!S_ISREG(info.st_mode)) return {};
  // The name may point to something else since fstatat looked. O_NOFOLLOW refuses a new link,
  // O_NONBLOCK keeps a pipe from hanging the open, and the fstat below checks the type and size of
  // what was really opened.
  const platform::File file(::openat(dir.fd(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd() < 0 || ::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kHeadComparisonMaxBytes) {
    return {};
  }
  // One byte past the limit tells a file that grew since its size was read.
  std::string content(kHeadComparisonMaxBytes + 1, '\0');
  std::size_t filled = 0;
  // A read may return less than asked for, so reading goes on until the end of the file or a full
  // buffer.
  while (filled < content.size()) {
    const ssize_t got = ::read(file.fd(), content.data() + filled, content.size() - filled);
    if (got < 0) return {};
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kHeadComparisonMaxBytes) return {};
  content.resize(filled);
  return content;
}

constexpr std::array<std::string_view, 4> kOutcomeWords = {"Saved", "Sent", "Deleted", "Purchased"};
constexpr std::string_view kOutcomePlace = " on the page";

bool is_outcome_line(std::string_view line) {
  for (const std::string_view word : kOutcomeWords) {
    if (line.starts_with(word) && line.substr(word.size()).starts_with(kOutcomePlace)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> read_record_fact(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string_view text = value.get_ref<const std::string&>();
    // Splits at the first colon only, so "Time: 10:30" gives the label "Time" and the value
    // "10:30".
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return fact_of(text.substr(0, colon), text.substr(colon + 1));
  }
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string_view> label;
  // The keys are tried in this order, and a blank or non-string one passes the turn to the next.
  for (const char* key : {"label", "name", "key"}) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) continue;
    const std::string_view text = u8::trim_white_space(found->get_ref<const std::string&>());
    if (!text.empty()) {
      label = text;
      break;
    }
  }
  if (!label) return std::nullopt;
  const auto fact_value = value.find("value");
  if (fact_value == value.end()) return std::nullopt;
  if (fact_value->is_string()) return fact_of(*label, fact_value->get_ref<const std::string&>());
  // Unsigned comes first because is_number_integer is also true for unsigned numbers, and one
  // above the signed 64-bit range would come out wrong as std::int64_t.
  if (fact_value->is_number_unsigned()) return fact_of(*label, std::to_string(fact_value->get<std::uint64_t>()));
  if (fact_value->is_number_integer()) return fact_of(*label, std::to_string(fact_value->get<std::int64_t>()));
  if (fact_value->is_number_float()) {
    std::string number;
    ::nomvel::json::append_real(number, fact_value->get<double>());
    return fact_of(*label, number);
  }
  // Booleans, nulls, arrays and objects make no fact.
  return std::nullopt;
}

// For each entry, only the first line that contains its bare file name is used, even if that line
// yields no note. A path that already has a note gets the newer one.
void collect_change_notes(std::vector<ChangeEntry> entries, std::string_view text, ChangeNotes& notes) {
  for (ChangeEntry& entry : entries) {
    const std::string_view name = change_file_name(entry.path);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      std::string_view line = rest.substr(0, feed);
      rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
      if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (line.find(name) == std::string_view::npos) continue;
      const std::string_view note = change_note_of_line(line);
      // Moving the path leaves name, a view into it, unusable, so the search must end right after
      // this.
      if (!note.empty()) notes.insert_or_assign(std::move(entry.path), std::string(note));
      break;
    }
  }
}

std::vector<ChangeArtifact> make_change_artifacts(std::vector<ChangeEntry> entries) {
  std::vector<ChangeArtifact> artifacts;
  artifacts.reserve(entries.size());
  for (ChangeEntry& entry : entries) {
    // The title is built before the path is moved into the diff, since it is cut from that path.
    std::string title = change_title(change_file_name(entry.path));
    core::work::WorkDiffData diff{std::move(entry.path), std::move(entry.language), std::move(entry.summary),
                                  std::move(entry.hunks)};
    artifacts.push_back({std::move(title), core::work::WorkArtifactDataV1(std::move(diff))});
  }
  return artifacts;
}

std::optional<HeadComparison> compare_with_head(const std::filesystem::path& folder, const EarlierContents& earlier,
                                                std::string_view path, GitCapture& git) {
  std::string current = current_content(folder, path);
  std::string before;
  // Contents recorded earlier take precedence over the commit, and a recorded entry without a
  // value counts as empty.
  if (const auto known = earlier.find(std::string(path)); known != earlier.end()) {
    before = known->second.value_or(std::string());
  } else {
    // The "./" makes git look the path up from the folder it runs in, not from the top of the
    // repository. A failed call, as for a file not in HEAD, counts as empty, so a new file is
    // compared with nothing.
    const std::array<std::string, 2> arguments = {"show", "HEAD:./" + std::string(path)};
    before = git.run_git_capture(folder, arguments).value_or(std::string());
  }
  if (before == current) return std::nullopt;
  return HeadComparison{std::string(path), std::move(before), std::move(current)};
}

// Peels outcome lines off the end until another kind of line appears. "Done", "Saved on the page",
// "Sent on the page" on three lines leave "Done" as the body and the other two as lines. The first
// line always stays in the body, and a text that ends with a line feed gives no outcome lines, as
// its last line is empty.
OutcomeSplit outcome_lines_in_text(std::string_view text) {
  OutcomeSplit split{text, {}};
  for (;;) {
    const std::size_t feed = split.body.rfind('\n');
    if (feed == std::string_view::npos) break;
    const std::string_view line = split.body.substr(feed + 1);
    if (!is_outcome_line(line)) break;
    split.lines.push_back(line);
    split.body = split.body.substr(0, feed);
  }
  // The lines were gathered from the end, so this restores their order in the text.
  std::ranges::reverse(split.lines);
  return split;
}

}  // namespace nomvel::app::work_lead
