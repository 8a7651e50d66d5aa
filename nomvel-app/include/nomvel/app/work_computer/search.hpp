#pragma once
// Finding files by name and searching their contents inside a granted folder, for the `glob` and `grep` tools: the
// walk of a folder tree with its skip rules and ignore files, path patterns, the content search and every cap and
// answer text of the two. Both searches are plain blocking functions that own their state and stop by themselves at
// fixed limits of time, work and output; the tools run them on the blocking pool.
//
// Patterns are matched by automata only (RE2): no pattern the model writes can make a search backtrack without
// bound, and each compiled program has a memory budget.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nomvel/platform/clock.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace nomvel::app::work_computer {

inline constexpr std::size_t kGlobPatternBytes = 256;
inline constexpr std::size_t kGrepPatternBytes = 512;
inline constexpr std::size_t kPatternNestingDepth = 250;
inline constexpr std::uint64_t kWalkSteps = 60'000;
inline constexpr std::chrono::milliseconds kWalkTimeLimit{2'500};
inline constexpr std::uint64_t kWalkFileBytes = 1'048'576;
inline constexpr std::size_t kGlobPathsShown = 100;
inline constexpr std::size_t kGrepFileMatches = 201;
inline constexpr std::size_t kGrepMatchingFiles = 2'000;
inline constexpr std::size_t kGrepLineChars = 240;
inline constexpr std::size_t kGrepListingBytes = 12'288;
inline constexpr std::size_t kGrepLinesDefault = 200;
inline constexpr std::size_t kGrepFileLinesMax = 100;
inline constexpr std::uint32_t kGrepContextMax = 10;

enum class SearchFailure : std::uint8_t {
  FolderUnusable,   // the root is not an absolute, unprotected folder (for `grep`, path)
  PatternUnusable,  // the pattern or glob breaks the length rules or does not compile
};

struct SearchListing {
  std::string text;
  std::size_t shown = 0;  // entries or lines in the text
  std::size_t total = 0;  // entries or lines found
  bool stopped = false;   // the walk or the search ended early
  friend bool operator==(const SearchListing&, const SearchListing&) = default;
};

// How far a "*" or "?" reaches: within one folder name (the tools' globs), or across "/" (the folder steps' globs).
enum class GlobStars : std::uint8_t { WithinName, AcrossFolders };

// A compiled path pattern: "*", "?", "**" across folders, classes in brackets, alternatives in braces; case-sensitive;
// a backslash is a separator. Candidates are relative paths with "/" between names.
class PathGlob {
 public:
  bool matches(std::string_view relative) const;

 private:
  friend std::expected<PathGlob, SearchFailure> compile_glob_as_given(std::string_view text, GlobStars stars);
  friend std::expected<PathGlob, SearchFailure> compile_path_glob(std::string_view text);
  std::shared_ptr<const re2::RE2> re_;
};

// The glob exactly as written, at most 256 bytes.
std::expected<PathGlob, SearchFailure> compile_glob_as_given(std::string_view text, GlobStars stars);
// The tools' glob: trimmed, leading "./" removed, 1 to 256 bytes without "..", at any depth when it names no folder
// (prefixed with "**/").
std::expected<PathGlob, SearchFailure> compile_path_glob(std::string_view text);

// A compiled content pattern that never matches across a line end.
class SearchRegex {
 public:
  bool matches(std::string_view line) const;

 private:
  friend std::expected<SearchRegex, SearchFailure> compile_search_regex(std::string_view pattern,
                                                                         bool case_sensitive);
  std::shared_ptr<const re2::RE2> re_;
};

// The compiled program stays within 1 MiB and groups nest at most 250 deep; anything else is `PatternUnusable`.
std::expected<SearchRegex, SearchFailure> compile_search_regex(std::string_view pattern, bool case_sensitive);
// The pattern that matches `text` literally.
std::string literal_search_pattern(std::string_view text);

// The rules of one folder's ignore files, in gitignore syntax: negation, anchoring, folder-only rules and "**".
class IgnoreRules;
// Nothing when the rules cannot be built at all; a line that does not parse is left out.
std::shared_ptr<const IgnoreRules> build_ignore_rules(std::string_view text);
// Whether the last rule that applies to `relative` (below the rules' folder) ignores it; nothing when none applies.
std::optional<bool> ignore_verdict(const IgnoreRules& rules, std::string_view relative, bool folder);

struct WalkedFile {
  std::string path;
  std::uint64_t last_write = 0;  // file time
  friend bool operator==(const WalkedFile&, const WalkedFile&) = default;
};

// One walk of a folder tree: folders and files still to hand out (last in, first out), the ignore rules of every
// folder opened, the work done and whether the walk ended before covering everything.
class FolderWalk {
 public:
  bool stopped() const { return stopped_; }
  std::uint64_t steps() const { return steps_; }

 private:
  friend FolderWalk start_folder_walk(std::string root, platform::Clock& clock);
  friend std::optional<WalkedFile> next_walked_file(FolderWalk& walk);
  friend bool is_ignored_by_walk(const FolderWalk& walk, std::string_view path, bool folder);
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using RulesByText = std::unordered_map<std::string, std::shared_ptr<const IgnoreRules>, TextHash, std::equal_to<>>;

  std::string root_;
  platform::Clock* clock_ = nullptr;
  platform::Clock::time_point started_{};
  std::vector<std::string> folders_;
  std::vector<WalkedFile> pending_;
  RulesByText rules_by_folder_;   // only folders whose ignore files hold rules
  RulesByText rules_by_digest_;   // one build for ignore files of equal content
  std::uint64_t steps_ = 0;
  bool stopped_ = false;
  bool ended_ = false;
};

// A walk of `root`: a folder is walked, anything else is handed out as the one file, dated 1970-01-01; a root with a
// protected component walks nothing.
FolderWalk start_folder_walk(std::string root, platform::Clock& clock = platform::real_clock());
// The next file, or nothing at the end: after 60,000 steps or 2.5 s the walk stops. Hidden names, the skipped folder
// names, links, protected names, ignored paths and files over 1 MiB are never handed out.
std::optional<WalkedFile> next_walked_file(FolderWalk& walk);
// The nearest ignore rules with a verdict on `path`, from its folder up to the walk's root, decide.
bool is_ignored_by_walk(const FolderWalk& walk, std::string_view path, bool folder);

// A line of output as the model is shown it: its first 240 characters, invalid sequences replaced, and "…" when
// anything was cut.
std::string shown_line_text(std::string_view line);

// A relative path as the model is shown it: taken as UTF-8 with invalid sequences replaced.
std::string display_relative_path(std::string_view relative);

// The files of `root` whose relative path the glob accepts, newest first, at most 100 listed.
std::expected<SearchListing, SearchFailure> find_files_by_glob(std::string_view root, std::string_view pattern,
                                                               platform::Clock& clock = platform::real_clock());

enum class GrepOutput : std::uint8_t { Files, Lines, Count };

struct GrepRequest {
  std::string pattern{};
  std::optional<std::string> glob{};
  bool case_insensitive = false;
  GrepOutput output = GrepOutput::Files;
  std::uint32_t context = 0;             // lines output only; at most 10 count
  std::optional<std::uint32_t> limit{};  // 1 to 200 when given
};

// The text files below `root` (or the file `root` itself) that hold a match, newest first, written by output mode.
std::expected<SearchListing, SearchFailure> search_file_contents(std::string_view root, const GrepRequest& request,
                                                                 platform::Clock& clock = platform::real_clock());

// What a search tool answers the model; `error` marks a refusal.
struct SearchAnswer {
  std::string text;
  bool error = false;
  friend bool operator==(const SearchAnswer&, const SearchAnswer&) = default;
};
// The answer when the search task failed or was cancelled.
inline constexpr std::string_view kSearchStoppedText = "The search stopped.";
// `folder` is the folder as resolved against the working folder.
SearchAnswer glob_answer(const std::expected<SearchListing, SearchFailure>& result, std::string_view folder);
SearchAnswer grep_answer(const std::expected<SearchListing, SearchFailure>& result, GrepOutput output);

}  // namespace nomvel::app::work_computer
