/*
 * Decides which folders a work request is about and words them for the run. Mentions are taken
 * from the request as plain text, with no look at the disk, while spoken names are looked up under
 * the home and a path can be widened to the project around it. Earlier requests are read back so
 * that their folders can be told apart from new ones. The FileSystem classes near the end are thin
 * adapters over the free functions. Containment is judged name by name, not by string prefix.
 */
#include "nomvel/app/work_lead/project.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace fs = std::filesystem;
namespace project_runtime = core::work::runtime;

constexpr std::string_view kProjectTokenBreaks = "\"'()<>[]`";
// Stripped from a token's end alone, so "/srv/app/v1.2," becomes "/srv/app/v1.2" and the inner dot
// survives.
constexpr std::string_view kProjectTrailingPunctuation = ".,;:!?";

void add_project_folder_once(std::vector<std::string>& list, std::string_view folder) {
  if (std::ranges::find(list, folder) == list.end()) list.emplace_back(folder);
}

bool project_list_has(std::span<const std::string> list, std::string_view folder) {
  return std::ranges::find(list, folder) != list.end();
}

std::string_view project_trim_slashes(std::string_view text) {
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The path's names, without the empty one a trailing "/" leaves and without "." components.
std::vector<fs::path> project_components(const fs::path& path) {
  std::vector<fs::path> parts;
  // lexically_normal folds ".." by text alone, so "/srv/app/../db" gives "/", "srv", "db";
  // symlinks are not followed. The root counts as a component of its own.
  for (const fs::path& part : path.lexically_normal()) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// Compares whole names, so "/srv/www2" is not within "/srv/www". A folder lies within itself. The
// size test must come first: std::equal reads as many elements of inner as outer holds.
bool project_path_within(const fs::path& path, const fs::path& folder) {
  const std::vector<fs::path> inner = project_components(path);
  const std::vector<fs::path> outer = project_components(folder);
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

fs::path project_canonical_or_given(std::string_view text) {
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(text), error);
  return error ? fs::path(text) : canonical;
}

bool project_is_plain_directory(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Takes one raw token and adds it to out when it reads as an absolute or "~/" path; other tokens
// are dropped silently. With home "/home/u", "~/work/site." loses its period and becomes
// "/home/u/work/site".
void project_add_folder_token(std::string_view token, std::optional<std::string_view> home,
                              std::vector<std::string>& out) {
  while (!token.empty() && kProjectTrailingPunctuation.find(token.back()) != std::string_view::npos) {
    token.remove_suffix(1);
  }
  if (token.size() < 2 || token.find("://") != std::string_view::npos) return;
  std::string path;
  if (token.starts_with("~/")) {
    if (!home) return;
    path = (fs::path(*home) / token.substr(2)).string();
  } else if (token.starts_with('/') && !token.starts_with("//")) {
    path = std::string(token);
  } else {
    return;
  }
  // A root and two names at least: "/srv" alone is too wide to be what the request means.
  if (project_components(fs::path(path)).size() < 3) return;
  add_project_folder_once(out, project_trim_slashes(path));
}

}  // namespace

std::vector<std::string> request_folder_mentions(std::string_view request, std::optional<std::string_view> home) {
  std::vector<std::string> out;
  std::size_t at = 0;
  std::size_t start = 0;
  while (at < request.size()) {
    const std::size_t before = at;
    const std::optional<char32_t> c = core::utf8::next(request, at);
    // A malformed byte stays inside its token.
    if (!c) {
      at = before + 1;
      continue;
    }
    const bool breaks = core::utf8::is_white_space(*c) ||
                        (*c < 0x80 && kProjectTokenBreaks.find(static_cast<char>(*c)) != std::string_view::npos);
    if (breaks) {
      // before is where the breaking character begins and at is where it ends, so the token leaves
      // out the break. Two breaks in a row yield an empty token, which is dropped.
      project_add_folder_token(request.substr(start, before - start), home, out);
      start = at;
    }
  }
  project_add_folder_token(request.substr(start), home, out);
  return out;
}

// Gives a path without promising that the folder exists; the class method of the same name adds
// that check. Text without a leading "~/" or "/" is taken as a name directly under home.
std::optional<std::string> resolve_named_folder(std::string_view text, std::string_view home) {
  text = core::utf8::trim_white_space(text);
  while (!text.empty() && text.ends_with('/')) text.remove_suffix(1);
  if (text.starts_with("~/")) return (fs::path(home) / text.substr(2)).string();
  if (text.starts_with('/')) return std::string(text);
  // Repeats until neither end changes, since removing one wrapper can expose another: "my my notes
  // folder" becomes "my notes", then "notes".
  for (bool changed = true; changed;) {
    changed = false;
    if (text.starts_with("my ")) {
      text.remove_prefix(3);
      changed = true;
    }
    if (text.ends_with(" folder")) {
      text.remove_suffix(7);
      changed = true;
    }
  }
  text = core::utf8::trim_white_space(text);
  if (text.empty() || text.find('/') != std::string_view::npos) return std::nullopt;
  std::error_code error;
  // Matching without case returns the name as the disk spells it: "downloads" finds "Downloads".
  // An error ends the walk, so an unreadable home falls through to the plain join below.
  for (fs::directory_iterator entries(fs::path(home), error), end; !error && entries != end; entries.increment(error)) {
    const std::string entry_name = entries->path().filename().string();
    if (core::utf8::ascii_iequals(entry_name, text) && entries->is_directory(error) &&
        !entries->is_symlink(error)) {
      return (fs::path(home) / entry_name).string();
    }
  }
  return (fs::path(home) / text).string();
}

// Treats an answer as a folder when it starts with "/", is not one of the fixed choice labels and
// passes screening. The result is the entry that screening returned, not the raw answer.
std::optional<std::string> granted_folder_of_answer(std::string_view answer, seams::FolderScreening& screening) {
  if (!answer.starts_with('/')) return std::nullopt;
  if (std::ranges::find(kFolderChoiceLabels, answer) != kFolderChoiceLabels.end()) return std::nullopt;
  seams::ScreenedFolders screened = screening.screen_work_folder_grants({std::string(answer)});
  if (screened.granted.empty()) return std::nullopt;
  return std::move(screened.granted.front());
}

// Climbs from a file to the nearest ancestor that holds a marker, else gives the file's own
// directory. With boundary "/home/u" and a marker in "/home/u/app", "/home/u/app/src/main.cpp"
// gives "/home/u/app"; with no marker it gives "/home/u/app/src". A directory is returned as
// given, without a search.
std::optional<std::string> project_folder_for_path(std::string_view path, std::string_view boundary) {
  const fs::path given(path);
  struct stat info{};
  if (::lstat(given.c_str(), &info) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return std::string(path);
  const fs::path parent = given.parent_path();
  if (parent.empty() || parent == given) return std::nullopt;
  const fs::path limit(boundary);
  for (fs::path folder = parent;; folder = folder.parent_path()) {
    // The boundary itself is never examined: a marker there would make the whole home one project.
    if (!project_path_within(folder, limit) || project_components(folder) == project_components(limit)) break;
    for (const std::string_view marker : kProjectMarkers) {
      struct stat marker_info{};
      if (::lstat((folder / marker).c_str(), &marker_info) == 0) return folder.string();
    }
    // The root is its own parent. An empty boundary has no components and so contains every path,
    // and this test is what ends the climb then.
    if (folder.parent_path() == folder) break;
  }
  return parent.string();
}

// Returns the entry as spelled in the list, though the comparison runs on paths with symlinks
// resolved. The first match wins, so the order of folders decides when grants nest.
std::optional<std::string> granted_folder_containing(std::string_view path, std::span<const std::string> folders) {
  const fs::path target = project_canonical_or_given(path);
  for (const std::string& folder : folders) {
    if (project_path_within(target, project_canonical_or_given(folder))) return folder;
  }
  return std::nullopt;
}

std::string folder_display_name(std::string_view path) {
  const std::vector<fs::path> parts = project_components(fs::path(path));
  // The root alone is its own name: "/" has no last component.
  if (parts.empty() || parts.back() == fs::path(path).root_path() || parts.back() == "/") return std::string(path);
  return core::utf8::to_valid_lossy(parts.back().string());
}

// Gathers folders from requests other than the current one: those in a grant, and those given as
// an answer to a folder question. Answers are screened here, so one that does not pass is left
// out; grant folders are taken over as recorded.
EarlierRequestFolders earlier_request_folders(std::span<const project_runtime::WorkExecutionFact> requests,
                                              core::work::ids::WorkExecutionId current,
                                              seams::FolderScreening& screening) {
  EarlierRequestFolders out;
  for (const project_runtime::WorkExecutionFact& request : requests) {
    if (request.id == current) continue;
    if (const project_runtime::WorkAgentGrantV1* grant = project_runtime::agent_execution_grant(request)) {
      for (const std::string& folder : grant->folders) add_project_folder_once(out.granted, folder);
    }
    for (const project_runtime::WorkStepFact& step : request.steps) {
      const auto* ask = std::get_if<project_runtime::step_kind::Ask>(&step.kind);
      if (ask == nullptr || ask->purpose != project_runtime::WorkAskPurposeV1::Folder || !ask->answer) {
        continue;
      }
      if (auto folder = granted_folder_of_answer(*ask->answer, screening)) add_project_folder_once(out.chosen, *folder);
    }
  }
  return out;
}

// With run {A, B}, granted {A} and chosen {C}, current is {B} and earlier is {A, C}. A granted
// folder that is in neither run nor chosen appears in neither result.
SplitRequestFolders split_request_folders(std::span<const std::string> run, std::span<const std::string> granted,
                                          std::span<const std::string> chosen) {
  SplitRequestFolders out;
  for (const std::string& folder : run) {
    if (!project_list_has(granted, folder) && !project_list_has(chosen, folder)) out.current.push_back(folder);
  }
  for (const auto list : {run, chosen}) {
    for (const std::string& folder : list) {
      if (!project_list_has(out.current, folder)) add_project_folder_once(out.earlier, folder);
    }
  }
  return out;
}

std::string render_folders_block(std::span<const std::string> chosen, std::span<const std::string> initial,
                                 std::span<const seams::FolderRequestResult> results) {
  const auto joined = [](std::span<const std::string> folders) {
    std::string text;
    for (const std::string& folder : folders) text += (text.empty() ? "" : ", ") + folder;
    return text;
  };
  std::string block;
  if (!chosen.empty()) block += "\nFolders for this request (read them to answer): " + joined(chosen) + "\n";
  if (!initial.empty()) {
    block += "Folders from earlier requests, readable but not part of this request; use one only when the request is "
             "about it: " +
             joined(initial) + "\n";
  }
  using seams::FolderRequestOutcome;
  for (const seams::FolderRequestResult& result : results) {
    switch (result.outcome) {
      case FolderRequestOutcome::Declined:
        block += "The person chose not to share " + result.path +
                 ": answer without it, and say in one sentence what reading it would add.\n";
        break;
      case FolderRequestOutcome::NotFound:
        block += result.path + " does not exist on this Mac: say so in one sentence.\n";
        break;
      case FolderRequestOutcome::NotAllowed:
        block += result.path +
                 " is outside the folders Nomvel may read (the home folder itself or private folders): say so in one "
                 "sentence.\n";
        break;
      case FolderRequestOutcome::AlreadyReadable:
      case FolderRequestOutcome::GrantedNow:
        break;
    }
  }
  return block;
}

std::string render_folders_block(WorkRunHandle& run, std::span<const seams::FolderRequestResult> results) {
  const RunFolderState state = snapshot_folder_state(run);
  return render_folders_block(state.chosen, state.initial, results);
}

seams::ScreenedFolders FileSystemFolderScreening::screen_work_folder_grants(const std::vector<std::string>& paths) {
  work_files::WorkFolderGrants grants = work_files::screen_work_folder_grants(paths, work_files::system_known_folders());
  return seams::ScreenedFolders{std::move(grants.roots), std::move(grants.refused)};
}

std::vector<std::string> FileSystemRequestFolders::extract_request_folders(std::string_view request,
                                                                           std::string_view home) {
  // An empty home is passed on as none; otherwise "~/notes/a" would turn into the relative path
  // "notes/a".
  return request_folder_mentions(request, home.empty() ? std::nullopt : std::optional<std::string_view>(home));
}

std::optional<std::string> FileSystemRequestFolders::resolve_named_folder(std::string_view path,
                                                                          std::string_view home) {
  // The namespace is needed: an unqualified call would find this method itself and recurse without
  // end.
  std::optional<std::string> folder = work_lead::resolve_named_folder(path, home);
  // The free function can return a joined path that it did not find on disk, so existence is
  // settled here. A symlink to a directory is refused too.
  if (!folder || !project_is_plain_directory(fs::path(*folder))) return std::nullopt;
  return folder;
}

std::string FileSystemRequestFolders::folder_display_name(std::string_view path) {
  return work_lead::folder_display_name(path);
}

std::string FileSystemRequestFolders::render_folders_block(WorkRunHandle& run,
                                                           const std::vector<seams::FolderRequestResult>& results) {
  return work_lead::render_folders_block(run, results);
}

}  // namespace nomvel::app::work_lead
