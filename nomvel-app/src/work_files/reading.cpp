/*
 * Turns a granted folder or file into one evidence record: a listing of a folder tree, a numbered
 * range of a file's lines, or the lines a search matched with their neighbours. All three
 * operations check their arguments, resolve the path through the grants, gather text under a limit
 * and hand it to the evidence builder, which makes the final cut to kEvidenceTextBytes. The
 * builder's truncated flag knows only of that cut, so each operation that leaves something out ORs
 * its own reasons into it afterwards. Listing and search walk the tree with an explicit stack
 * instead of recursion.
 */
#include "nomvel/app/work_files/reading.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "file_results.hpp"
#include "nomvel/app/work_computer/search.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_files {

namespace {

namespace utf8 = core::utf8;
using detail::Result;
using detail::fail;

// Trailing slashes go first, so "/a/b/" gives "b". A lone "/" survives the loop but has nothing
// after its slash and gives an empty view, which build_file_evidence turns back into "/".
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `path` below `folder`, without a leading "/".
std::string_view below(std::string_view folder, std::string_view path) {
  // The root already ends in its separator: "/etc" below "/" drops one character, while "/a/b"
  // below "/a" drops the folder and one slash. The folder itself gives an empty view. That `path`
  // lies below `folder` is a precondition and is not checked here.
  if (folder == "/") return path.substr(1);
  return path.size() > folder.size() ? path.substr(folder.size() + 1) : std::string_view{};
}

// The canonical folder a step names: it must exist inside the grants and be a folder.
Result<std::string> resolve_folder(const WorkFolderGrants& grants, std::string_view folder) {
  auto resolved = resolve_granted_path(grants, folder, false);
  if (!resolved) return fail(resolved.error());
  struct stat st {};
  // Any failure of stat, not just a missing path, is reported as NotFound.
  if (::stat(resolved->c_str(), &st) != 0) return fail(WorkFileError::NotFound);
  if (!S_ISDIR(st.st_mode)) return fail(WorkFileError::NotAFolder);
  return resolved;
}

}  // namespace

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and "". One "\r" is dropped from the end
// of a line, and empty text gives no lines.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_skipped_folder_name(std::string_view name) {
  return std::find(kSkippedFolderNames.begin(), kSkippedFolderNames.end(), name) != kSkippedFolderNames.end();
}

WorkFileEvidenceV1 build_file_evidence(std::string_view path, WorkFileKindV1 kind, std::uint32_t bytes,
                                       std::string digest, std::string excerpt) {
  WorkFileEvidenceV1 evidence;
  evidence.path = utf8::to_valid_lossy(path);
  // Taken from the repaired path, so that name and path show the same replacement characters.
  const std::string_view name = last_component(evidence.path);
  evidence.name = name.empty() || name == "/" ? "/" : std::string(name);
  evidence.kind = kind;
  // The meaning of `bytes` depends on the kind: a file's size for text and binary, the number of
  // lines for a folder listing, the number of matching lines for a search.
  evidence.bytes = bytes;
  evidence.digest = std::move(digest);
  if (excerpt.size() > kEvidenceTextBytes) {
    // The cut moves back to a character boundary, so the text may end a little short of the limit
    // but not inside a UTF-8 sequence.
    excerpt.resize(utf8::floor_char_boundary(excerpt, kEvidenceTextBytes));
    evidence.truncated = true;
  }
  evidence.text = std::move(excerpt);
  return evidence;
}

std::string entry_file_name(const GrantedDirEntry& entry) { return std::string(last_component(entry.path)); }

std::expected<WorkFileEvidenceV1, WorkFileError> list_granted_folder(const WorkFolderGrants& grants,
                                                                     std::string_view folder, std::uint32_t depth) {
  if (depth < 1 || depth > kListingDepthMax) return fail(WorkFileError::PathNotAvailable);
  const auto root = resolve_folder(grants, folder);
  if (!root) return fail(root.error());

  // Folders are taken from the top of the stack, each with its depth below the listed folder.
  std::vector<std::pair<std::string, std::uint32_t>> stack{{*root, 0}};
  std::vector<std::string> lines;
  bool truncated = false;
  while (!stack.empty()) {
    // A folder is still waiting while the lines are used up, so the result counts as truncated
    // without opening it.
    if (lines.size() >= kListingLines) {
      truncated = true;
      break;
    }
    auto [path, level] = std::move(stack.back());
    stack.pop_back();
    auto listing = enumerate_granted_folder(path);
    if (!listing) return fail(listing.error());
    truncated = truncated || listing->truncated;
    auto& entries = listing->entries;
    if (entries.size() > kListingLines) {
      // One entry beyond the limit is kept, so the loop below can still run into the limit. This
      // happens before the sort, so the entries kept are the first ones enumerated, not the first
      // by name.
      entries.resize(kListingLines + 1);
      truncated = true;
    }
    std::sort(entries.begin(), entries.end(), [](const GrantedDirEntry& a, const GrantedDirEntry& b) {
      return last_component(a.path) < last_component(b.path);
    });
    bool full = false;
    for (const GrantedDirEntry& entry : entries) {
      const std::string name = entry_file_name(entry);
      // Links, protected names and files with a second name were left out by the enumeration.
      if (is_skipped_folder_name(name)) continue;
      if (lines.size() >= kListingLines) {
        full = true;
        break;
      }
      const std::string relative = utf8::to_valid_lossy(below(*root, entry.path));
      if (entry.folder) {
        lines.push_back(relative + "/");
        // With depth 2, a folder directly below the root is pushed at level 1 (0 + 1 < 2); the
        // folders inside it are listed with their "/" but not opened (1 + 1 < 2 fails). Depth 1
        // lists the root's own entries only.
        if (level + 1 < depth) stack.emplace_back(entry.path, level + 1);
      } else {
        lines.push_back(relative + "\t" + std::to_string(entry.size));
      }
    }
    if (full) {
      truncated = true;
      break;
    }
  }
  // The stack yields folders in reverse order of pushing. Sorting whole relative paths puts each
  // folder line, such as "src/", ahead of the lines below it, such as "src/a.txt".
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  auto evidence = build_file_evidence(*root, WorkFileKindV1::Directory, static_cast<std::uint32_t>(lines.size()), {},
                                      std::move(text));
  evidence.truncated = evidence.truncated || truncated;
  return evidence;
}

std::expected<WorkFileEvidenceV1, WorkFileError> read_granted_lines(const WorkFolderGrants& grants,
                                                                    std::string_view path, std::uint32_t first_line,
                                                                    std::uint32_t count) {
  if (first_line == 0 || count < 1 || count > kReadLinesMax) return fail(WorkFileError::PathNotAvailable);
  const auto resolved = resolve_granted_path(grants, path, false);
  if (!resolved) return fail(resolved.error());
  auto read = digest_granted_file(*resolved, kReadLimitBytes);
  if (!read) return fail(read.error());
  // Without text there are no lines to number, so the record carries just size and digest, and the
  // requested range is not looked at.
  if (!read->text) {
    return build_file_evidence(*resolved, WorkFileKindV1::Binary, read->bytes, std::move(read->digest), {});
  }

  const std::vector<std::string_view> lines = text_lines(*read->text);
  const auto total = static_cast<std::uint32_t>(lines.size());
  std::string text;
  bool cut = false;
  std::uint32_t last = 0;
  for (std::uint32_t n = first_line; n <= total && n - first_line < count; ++n) {
    std::string line = std::to_string(n) + ": ";
    line += lines[n - 1];
    line += '\n';
    last = n;
    if (text.size() + line.size() > kEvidenceTextBytes) {
      text += line;
      text.resize(utf8::floor_char_boundary(text, kEvidenceTextBytes));
      // The text now fits the limit, so the evidence builder sees nothing to cut and would not
      // report it; this flag does. `last` already names the partly shown line.
      cut = true;
      break;
    }
    text += line;
  }
  auto evidence =
      build_file_evidence(*resolved, WorkFileKindV1::Text, read->bytes, std::move(read->digest), std::move(text));
  evidence.truncated = evidence.truncated || cut || first_line != 1 || last < total;
  evidence.lines = core::work::WorkFileLinesV1{first_line > total ? 0 : first_line, last, total};
  return evidence;
}

namespace {

// One line of a search's output: "{path}:{n}: {line}" for a match, "-" in place of the second ":" around it.
void write_search_line(std::string& out, std::string_view path, std::size_t number, bool match,
                       std::string_view line) {
  out += path;
  out += ':';
  out += std::to_string(number);
  out += match ? ':' : '-';
  out += ' ';
  out += utf8::first_chars(line, kSearchLineChars);
  out += '\n';
}

}  // namespace

std::expected<WorkFileEvidenceV1, WorkFileError> search_granted_files(const WorkFolderGrants& grants,
                                                                      std::string_view folder,
                                                                      std::string_view pattern,
                                                                      bool regular_expression,
                                                                      std::optional<std::string_view> glob,
                                                                      platform::Clock& clock) {
  if (pattern.empty() || pattern.size() > kSearchPatternBytes || utf8::is_blank(pattern)) {
    return fail(WorkFileError::PatternUnusable);
  }
  const auto root = resolve_folder(grants, folder);
  if (!root) return fail(root.error());
  // A literal pattern is rewritten as an expression first, so both modes share one matcher and the
  // loop below needs no second case.
  const auto regex = work_computer::compile_search_regex(
      regular_expression ? std::string(pattern) : work_computer::literal_search_pattern(pattern), true);
  if (!regex) return fail(WorkFileError::PatternUnusable);
  std::optional<work_computer::PathGlob> files;
  if (glob) {
    if (glob->size() > kSearchGlobBytes) return fail(WorkFileError::PatternUnusable);
    auto compiled = work_computer::compile_glob_as_given(*glob, work_computer::GlobStars::AcrossFolders);
    if (!compiled) return fail(WorkFileError::PatternUnusable);
    files = std::move(*compiled);
  }

  const auto started = clock.now();
  const auto time_is_up = [&] { return clock.now() - started >= kSearchTimeLimit; };
  std::vector<std::string> stack{*root};
  std::string out;
  std::size_t examined = 0;
  std::uint32_t matching = 0;
  bool truncated = false;
  // Tested after a whole match is written, so `out` can pass the byte limit by that match's lines;
  // the evidence builder trims the excess.
  const auto finished = [&] { return matching >= kSearchMatchingLines || out.size() >= kEvidenceTextBytes; };
  bool stop = false;
  while (!stack.empty() && !stop) {
    const std::string path = std::move(stack.back());
    stack.pop_back();
    const auto listing = enumerate_granted_folder(path);
    if (!listing) {
      // Unlike a listing, which fails on a folder it cannot enumerate, a search marks the result
      // truncated and goes on with the rest.
      truncated = true;
      continue;
    }
    truncated = truncated || listing->truncated;
    for (const GrantedDirEntry& entry : listing->entries) {
      // Every entry looked at counts, folders and files the glob rejects included, so a large tree
      // with few candidates still ends.
      if (examined >= kSearchEntries || time_is_up()) {
        stop = truncated = true;
        break;
      }
      ++examined;
      const std::string name = entry_file_name(entry);
      if (entry.folder) {
        // Folders starting with a dot are not entered, though a listing shows them. Files starting
        // with a dot are still searched.
        if (!name.starts_with('.') && !is_skipped_folder_name(name)) stack.push_back(entry.path);
        continue;
      }
      const std::string shown = utf8::to_valid_lossy(below(*root, entry.path));
      // The glob is matched against the path relative to the searched folder, not the bare name.
      if (files && !files->matches(shown)) continue;
      const auto read = digest_granted_file(entry.path, kReadLimitBytes);
      if (!read || !read->text) continue;
      const std::vector<std::string_view> lines = text_lines(*read->text);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (time_is_up()) {
          stop = truncated = true;
          break;
        }
        if (!regex->matches(lines[i])) continue;
        // `i` counts from 0 and the output from 1, so `i` is the number of the line before. A
        // match at i = 4 writes "4-", "5:" and "6-". Matches on neighbouring lines repeat the
        // lines they share.
        if (i > 0) write_search_line(out, shown, i, false, lines[i - 1]);
        write_search_line(out, shown, i + 1, true, lines[i]);
        if (i + 1 < lines.size()) write_search_line(out, shown, i + 2, false, lines[i + 1]);
        ++matching;
        if (finished()) {
          stop = truncated = true;
          break;
        }
      }
      if (stop) break;
    }
  }
  auto evidence = build_file_evidence(*root, WorkFileKindV1::Search, matching, {}, std::move(out));
  evidence.truncated = evidence.truncated || truncated;
  return evidence;
}

}  // namespace nomvel::app::work_files
