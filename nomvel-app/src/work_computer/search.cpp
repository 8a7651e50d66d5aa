/*
 * Searches a folder tree for files by glob, or for lines by regular expression, and words the
 * results as answers. Globs, ignore rules and search patterns all end up as RE2 programs with a
 * fixed memory budget. A FolderWalk hands out one file at a time, drops what ignore files exclude,
 * and ends early on its step or time limit; both searches pull from it, sort what they found
 * newest first and cut the listing to size. Its stopped flag has to be read after pulling, because
 * it travels with the listing into the answer that says more may exist. Failures come back as
 * SearchFailure values.
 */
#include "nomvel/app/work_computer/search.hpp"

#include <re2/re2.h>
#include <re2/set.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "nomvel/app/work_computer/catalogue.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/app/work_files/reading.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_computer {

namespace {

namespace utf8 = core::utf8;
using work_files::WorkFileError;

std::unexpected<SearchFailure> fail(SearchFailure failure) { return std::unexpected(failure); }

// RE2 gives the forward program two thirds of its one budget: 1.5 MiB keeps the program within 1 MiB, and the lazy
// automaton gets what is left.
constexpr std::int64_t kPatternMemoryBytes = 3 * 1024 * 1024 / 2;
// One folder's ignore rules share one automaton; a set of rules that does not fit is not built at all.
constexpr std::int64_t kIgnoreRulesMemoryBytes = 4 * 1024 * 1024;
// No path a rule could match is longer; a longer line in an ignore file from the tree is not a rule but a load.
constexpr std::size_t kIgnoreLineBytes = 4'096;

RE2::Options pattern_options(bool case_sensitive) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(case_sensitive);
  options.set_max_mem(kPatternMemoryBytes);
  // Groups in patterns are needed for matching alone, so RE2 need not track what they captured.
  // With logging off, a bad pattern shows itself through ok() instead.
  options.set_never_capture(true);
  options.set_log_errors(false);
  return options;
}

// The deepest nesting of groups, outside classes and escapes.
std::size_t group_depth(std::string_view pattern) {
  // For (a(b))(c) the depth goes 1, 2, 1, 0, 1, 0 and the answer is 2. Escapes are handled before
  // classes, so an escaped "]" inside a class does not close it.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // Text between \Q and \E is literal, and its parentheses do not count. The index is set to
      // the "E", and the loop's own increment steps past it. Without a closing \E the whole rest
      // is literal, so the scan ends.
      if (i + 1 < pattern.size() && pattern[i + 1] == 'Q') {
        const std::size_t end = pattern.find("\\E", i + 2);
        if (end == std::string_view::npos) break;
        i = end + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A "]" first in the class (after an optional "^") is a member, not its end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      // An unmatched ")" is passed over by the condition above; counting it would wrap the
      // unsigned depth.
      --depth;
    }
  }
  return deepest;
}

// One character of a glob as a regular-expression literal.
void append_literal(std::string& out, std::string_view character) {
  // The character must not be empty. ASCII punctuation gets a backslash, so "." becomes "\." and
  // loses its special meaning. Letters and digits must not get one, since "\d" would turn into a
  // class. Characters beyond ASCII go through unchanged.
  const unsigned char first = static_cast<unsigned char>(character.front());
  if (character.size() == 1 && first < 0x80 && !utf8::is_ascii_alnum(character.front())) {
    if (first == 0) {
      out += "\\x00";
      return;
    }
    out += '\\';
  }
  out += character;
}

// The bytes of the character at `i` (one byte where the text is not valid UTF-8 there).
std::string_view character_at(std::string_view text, std::size_t i) {
  std::size_t end = i;
  if (!utf8::next(text, end)) end = i + 1;
  return text.substr(i, end - i);
}

// Lets one translator serve two dialects: path globs with braces, and ignore lines, where braces
// are plain characters.
struct GlobSyntax {
  GlobStars stars = GlobStars::WithinName;
  bool backslash_escapes = false;  // gitignore; in path globs a backslash is a separator
  bool braces = true;
};

// A bracket class from `i` (just past "["); the index past its "]", or nothing when it never closes.
std::optional<std::size_t> append_class(std::string& out, std::string_view glob, std::size_t i, const GlobSyntax& syntax) {
  // Members are collected apart and reach the output when the closing "]" is found, so an unclosed
  // class leaves the output as it was.
  std::string members;
  bool negated = false;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
    negated = true;
    ++i;
  }
  // A "]" in first place, also after "!" or "^", is a member: "[]a]" accepts "]" or "a".
  bool first = true;
  while (i < glob.size()) {
    const char c = glob[i];
    if (c == ']' && !first) {
      // Where names are matched one by one, "[!a]" comes out as "[^a/]".
      out += negated ? "[^" : "[";
      out += members;
      // A negated class never stands for the separator where names are matched one by one.
      if (negated && syntax.stars == GlobStars::WithinName) out += '/';
      out += ']';
      return i + 1;
    }
    first = false;
    // A named class such as [:alpha:] is copied verbatim because RE2 knows the same notation. An
    // unknown name makes the later compilation fail, which refuses the whole glob.
    if (c == '[' && i + 1 < glob.size() && glob[i + 1] == ':') {
      const std::size_t end = glob.find(":]", i + 2);
      if (end != std::string_view::npos) {
        members += glob.substr(i, end + 2 - i);
        i = end + 2;
        continue;
      }
    }
    // A "-" between members stays bare and forms a range, as in "[a-c]". In first or last place it
    // falls through and is escaped as a literal, so "[a-]" accepts "a" or "-".
    if (c == '-' && !members.empty() && i + 1 < glob.size() && glob[i + 1] != ']') {
      members += '-';
      ++i;
      continue;
    }
    if (c == '\\') {
      if (syntax.backslash_escapes) {
        // The character after the backslash is taken literally, even a "]". A backslash at the
        // very end means the class never closed.
        if (++i >= glob.size()) return std::nullopt;
      } else {
        append_literal(members, "/");
        ++i;
        continue;
      }
    }
    const std::string_view character = character_at(glob, i);
    append_literal(members, character);
    i += character.size();
  }
  return std::nullopt;
}

// The regular expression that accepts what the glob accepts, matched against the whole candidate.
std::optional<std::string> glob_to_regex(std::string_view glob, const GlobSyntax& syntax) {
  std::string out;
  std::size_t open_braces = 0;
  const bool within = syntax.stars == GlobStars::WithinName;
  const auto separator_at = [&](std::size_t i) {
    return i < glob.size() && (glob[i] == '/' || (glob[i] == '\\' && !syntax.backslash_escapes));
  };
  for (std::size_t i = 0; i < glob.size();) {
    const char c = glob[i];
    if (c == '*') {
      // The run of stars is taken as a whole. Two or more cross folders just when they fill a
      // complete name; in "a**" they act like a single star.
      std::size_t run = 0;
      while (i + run < glob.size() && glob[i + run] == '*') ++run;
      const bool starts_name = i == 0 || separator_at(i - 1);
      const bool ends_name = i + run == glob.size() || separator_at(i + run);
      i += run;
      if (!within) {
        out += ".*";
      } else if (run >= 2 && starts_name && ends_name) {
        if (i < glob.size()) {
          out += "(?:.*/)?";  // "**/": any number of folders, none included
          ++i;
        } else {
          out += ".*";
        }
      } else {
        out += "[^/]*";
      }
      continue;
    }
    if (c == '?') {
      out += within ? "[^/]" : ".";
      ++i;
      continue;
    }
    if (c == '[') {
      const auto next = append_class(out, glob, i + 1, syntax);
      if (!next) return std::nullopt;
      i = *next;
      continue;
    }
    if (c == '\\') {
      if (!syntax.backslash_escapes) {
        out += '/';
        ++i;
        continue;
      }
      // A backslash with nothing after it makes the glob invalid. Otherwise the next character
      // drops to the literal case below, whatever it is.
      if (++i >= glob.size()) return std::nullopt;
    } else if (syntax.braces && c == '{') {
      ++open_braces;
      out += "(?:";
      ++i;
      continue;
    } else if (syntax.braces && open_braces > 0 && c == ',') {
      // Commas and closing braces are special just while a brace is open; elsewhere they are
      // literals. The counter lets braces nest.
      out += '|';
      ++i;
      continue;
    } else if (syntax.braces && open_braces > 0 && c == '}') {
      --open_braces;
      out += ')';
      ++i;
      continue;
    }
    const std::string_view character = character_at(glob, i);
    append_literal(out, character);
    i += character.size();
  }
  // An unclosed brace refuses the glob here, before RE2 would see an unbalanced group.
  if (open_braces > 0) return std::nullopt;
  return out;
}

std::shared_ptr<const re2::RE2> compile_glob_regex(const std::string& regex) {
  RE2::Options options = pattern_options(true);
  options.set_dot_nl(true);  // a file name may hold a line feed
  auto re = std::make_shared<const re2::RE2>(regex, options);
  // Covers both a syntax RE2 rejects and a program that exceeds its memory budget.
  if (!re->ok()) return nullptr;
  return re;
}

std::string_view trim_ascii_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// A PathGlob that was never compiled holds no program and matches nothing.
bool PathGlob::matches(std::string_view relative) const { return re_ && RE2::FullMatch(relative, *re_); }

namespace {

std::shared_ptr<const re2::RE2> path_glob_program(std::string_view text, GlobStars stars) {
  const auto regex = glob_to_regex(text, GlobSyntax{stars, false, true});
  if (!regex) return nullptr;
  return compile_glob_regex(*regex);
}

}  // namespace

// Takes the text without trimming, prefix or check for "..". With stars within a name, "*.rs"
// therefore matches "a.rs" but not "src/a.rs", which compile_path_glob would also accept.
std::expected<PathGlob, SearchFailure> compile_glob_as_given(std::string_view text, GlobStars stars) {
  if (text.size() > kGlobPatternBytes) return fail(SearchFailure::PatternUnusable);
  PathGlob glob;
  glob.re_ = path_glob_program(text, stars);
  if (!glob.re_) return fail(SearchFailure::PatternUnusable);
  return glob;
}

std::expected<PathGlob, SearchFailure> compile_path_glob(std::string_view text) {
  std::string pattern(trim_ascii_space(text));
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  // This is a view into pattern, which must stay alive and unchanged while rest is used.
  std::string_view rest = pattern;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  // Two dots are refused wherever they stand, so a name like "a..b" cannot be asked for either.
  if (rest.empty() || rest.size() > kGlobPatternBytes || rest.find("..") != std::string_view::npos) {
    return fail(SearchFailure::PatternUnusable);
  }
  // The length rule is the model's text's, not the "**/" put before a bare name.
  PathGlob glob;
  glob.re_ = path_glob_program(rest.find('/') == std::string_view::npos ? "**/" + std::string(rest) : std::string(rest),
                               GlobStars::WithinName);
  if (!glob.re_) return fail(SearchFailure::PatternUnusable);
  return glob;
}

// Finds the pattern anywhere in the line. Lines are passed in singly, so "^" and "$" refer to the
// line's ends.
bool SearchRegex::matches(std::string_view line) const { return re_ && RE2::PartialMatch(line, *re_); }

std::expected<SearchRegex, SearchFailure> compile_search_regex(std::string_view pattern, bool case_sensitive) {
  // The nesting is measured before RE2 sees the pattern, so one that is too deep is never parsed.
  if (group_depth(pattern) > kPatternNestingDepth) return fail(SearchFailure::PatternUnusable);
  RE2::Options options = pattern_options(case_sensitive);
  options.set_never_nl(true);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return fail(SearchFailure::PatternUnusable);
  SearchRegex regex;
  regex.re_ = std::move(re);
  return regex;
}

// Escapes the text so that, compiled as a search pattern, it finds itself: "a.b" no longer matches
// "axb".
std::string literal_search_pattern(std::string_view text) {
  return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

// ---- Ignore files ----

class IgnoreRules {
 public:
  struct Rule {
    bool negated = false;
    bool folder_only = false;
  };
  // The index of a rule must equal the index its expression got in the set, because hits are
  // looked up by number. The set may be null when there are no rules.
  IgnoreRules(std::unique_ptr<RE2::Set> set, std::vector<Rule> rules) : set_(std::move(set)), rules_(std::move(rules)) {}

  // Three answers are possible: true for ignored, false for brought back by a "!" rule, and
  // nothing when no rule applies. The last lets a caller ask the rules of a folder further up.
  std::optional<bool> verdict(std::string_view relative, bool folder) const {
    if (rules_.empty()) return std::nullopt;
    std::vector<int> hits;
    if (!set_->Match(re2::StringPiece(relative.data(), relative.size()), &hits)) return std::nullopt;
    // The last rule that applies decides, as in a gitignore file.
    std::optional<bool> ignored;
    int last = -1;
    for (const int hit : hits) {
      const Rule& rule = rules_[static_cast<std::size_t>(hit)];
      if (rule.folder_only && !folder) continue;
      // Keeps the highest index, whatever order the hits come in. With "*.log" followed by
      // "!keep.log", the file keep.log hits rules 0 and 1 and is not ignored, while debug.log hits
      // rule 0 and is.
      if (hit > last) {
        last = hit;
        ignored = !rule.negated;
      }
    }
    return ignored;
  }
  bool empty() const { return rules_.empty(); }

 private:
  std::unique_ptr<RE2::Set> set_;
  std::vector<Rule> rules_;
};

namespace {

struct ParsedIgnoreLine {
  std::string regex;
  IgnoreRules::Rule rule;
};

std::optional<ParsedIgnoreLine> parse_ignore_line(std::string_view line) {
  // Returns nothing for empty lines, comments, overlong lines and globs that cannot be translated.
  // Each such line is dropped alone and the others still count.
  if (line.empty() || line.front() == '#' || line.size() > kIgnoreLineBytes) return std::nullopt;
  // Trailing spaces go unless a backslash keeps the last one.
  while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    line.remove_suffix(1);
  }
  ParsedIgnoreLine parsed;
  // A name that really begins with "!" is written "\!". It starts with a backslash, so it passes
  // this test, and the translator removes the escape later.
  if (line.starts_with('!')) {
    parsed.rule.negated = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/')) {
    parsed.rule.folder_only = true;
    line.remove_suffix(1);
  }
  // Asked after the closing "/" has gone but before the leading one goes. So "build/" may match at
  // any depth, while "/build" is tied to the folder of its ignore file.
  const bool anchored = line.find('/') != std::string_view::npos;
  if (line.starts_with('/')) line.remove_prefix(1);
  // Lines such as "/" or "!" have nothing left to match by now.
  if (line.empty()) return std::nullopt;
  const auto body = glob_to_regex(line, GlobSyntax{GlobStars::WithinName, true, false});
  if (!body) return std::nullopt;
  // A rule without a "/" inside it names an entry at any depth below its folder.
  parsed.regex = anchored ? *body : "(?:.*/)?" + *body;
  return parsed;
}

}  // namespace

std::shared_ptr<const IgnoreRules> build_ignore_rules(std::string_view text) {
  // Returns a null pointer when the set cannot be compiled, and an object without rules when no
  // line yielded one. Callers have to tell these apart from usable rules.
  RE2::Options options = pattern_options(true);
  options.set_dot_nl(true);
  options.set_max_mem(kIgnoreRulesMemoryBytes);
  // Anchored at both ends, since a rule has to match the whole path relative to its folder and not
  // a part of it.
  auto set = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
  std::vector<IgnoreRules::Rule> rules;
  for (const std::string_view line : work_files::text_lines(text)) {
    const auto parsed = parse_ignore_line(line);
    // A rule is stored just when the set accepted its expression, which keeps both numberings
    // equal. If the first line is a comment and the second is "*.log", the latter has index 0 in
    // both.
    if (!parsed || set->Add(parsed->regex, nullptr) < 0) continue;
    rules.push_back(parsed->rule);
  }
  if (rules.empty()) return std::make_shared<const IgnoreRules>(nullptr, std::move(rules));
  // A set must be compiled before it can be matched. Failure here means that this folder's rules
  // are given up together, not one by one.
  if (!set->Compile()) return nullptr;
  return std::make_shared<const IgnoreRules>(std::move(set), std::move(rules));
}

std::optional<bool> ignore_verdict(const IgnoreRules& rules, std::string_view relative, bool folder) {
  return rules.verdict(relative, folder);
}

// ---- The walk ----

namespace {

bool walk_skips_name(std::string_view name) {
  // Applied to entries found during the walk but not to its root, so a search can start in a
  // folder whose own name would be skipped.
  return !utf8::is_valid(name) || name.starts_with('.') || work_files::is_skipped_folder_name(name);
}

// `path` below `root` (without a leading "/"), or the whole path when it does not lie there.
std::string_view relative_to(std::string_view root, std::string_view path) {
  // Below "/a/b", the path "/a/b/c.txt" gives "c.txt". "/a/bc" comes back whole, because the byte
  // after the root must be a "/" and not the rest of a longer name.
  if (root == "/") return path.starts_with('/') ? path.substr(1) : path;
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return path;
}

bool time_is_up(platform::Clock& clock, platform::Clock::time_point started, std::chrono::milliseconds limit) {
  return clock.now() - started >= limit;
}

}  // namespace

FolderWalk start_folder_walk(std::string root, platform::Clock& clock) {
  FolderWalk walk;
  // The walk keeps a pointer, so the clock has to outlive it.
  walk.clock_ = &clock;
  walk.started_ = clock.now();
  // With a protected component in the root nothing is queued, and the walk ends at the first
  // request without being marked as stopped.
  if (!work_files::path_has_protected_component(root)) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      walk.folders_.push_back(root);
    } else {
      // A root that is not a folder is queued as a single file. This includes a path that does not
      // exist, which then fails when the caller tries to read it.
      walk.pending_.push_back(WalkedFile{root, work_files::kUnixEpochFileTime});
    }
  }
  // The root is moved last because the queues above have copied from it.
  walk.root_ = std::move(root);
  return walk;
}

namespace {

// The ignore files of a folder as one text, ".gitignore" before ".ignore"; what cannot be read as clean text is
// left out. The key names the content, so that equal ignore files are built once.
struct IgnoreText {
  std::string text;
  std::string key;
};
IgnoreText read_ignore_files(const std::string& folder) {
  IgnoreText found;
  // The order matters for the result: since the last matching rule decides, ".ignore" can overrule
  // ".gitignore".
  for (const std::string_view name : {".gitignore", ".ignore"}) {
    const auto read = work_files::digest_granted_file(work_files::join_path(folder, name), work_files::kReadLimitBytes);
    if (!read || !read->text) continue;
    found.text += *read->text;
    // Keeps the last line of one file from running into the first line of the next.
    found.text += '\n';
    found.key += read->digest;
    found.key += name;
  }
  return found;
}

}  // namespace

std::optional<WalkedFile> next_walked_file(FolderWalk& walk) {
  // Ends the walk for good and frees both queues. The stopped mark is only ever raised, so an
  // earlier unreadable folder still shows after a normal end.
  const auto end = [&walk](bool stopped) -> std::optional<WalkedFile> {
    walk.stopped_ = walk.stopped_ || stopped;
    walk.ended_ = true;
    walk.pending_.clear();
    walk.folders_.clear();
    return std::nullopt;
  };
  while (!walk.ended_) {
    if (walk.steps_ >= kWalkSteps) return end(true);
    if (time_is_up(*walk.clock_, walk.started_, kWalkTimeLimit)) return end(true);
    // Queued files are handed out before another folder is opened, so the file queue holds the
    // files of one folder at a time. Both queues are emptied from the back, which makes the walk
    // go deep before it goes wide.
    if (!walk.pending_.empty()) {
      WalkedFile file = std::move(walk.pending_.back());
      walk.pending_.pop_back();
      ++walk.steps_;
      return file;
    }
    if (walk.folders_.empty()) return end(false);
    const std::string folder = std::move(walk.folders_.back());
    walk.folders_.pop_back();

    const auto listing = work_files::enumerate_granted_folder(folder);
    if (!listing) {
      // A folder that cannot be listed marks the result as incomplete, but the rest of the tree is
      // still searched.
      walk.stopped_ = true;
      continue;
    }
    if (listing->truncated) walk.stopped_ = true;

    const IgnoreText ignore = read_ignore_files(folder);
    if (!ignore.key.empty()) {
      auto known = walk.rules_by_digest_.find(ignore.key);
      std::shared_ptr<const IgnoreRules> rules =
          known != walk.rules_by_digest_.end() ? known->second : build_ignore_rules(ignore.text);
      // A null result is remembered as well, so that rules which did not compile once are not
      // tried again for each folder with the same text.
      if (known == walk.rules_by_digest_.end()) walk.rules_by_digest_.emplace(ignore.key, rules);
      // Registered before the entries are looked at, because the loop below already asks for these
      // rules. Folders without usable rules stay out of the map.
      if (rules && !rules->empty()) walk.rules_by_folder_.emplace(folder, std::move(rules));
    }

    for (const work_files::GrantedDirEntry& entry : listing->entries) {
      // Each entry costs a step and each file handed out costs another. With a limit of 10, a walk
      // starting at 0 would inspect 9 entries and end at the tenth, which also drops the files
      // already queued.
      if (walk.steps_++ >= kWalkSteps - 1) return end(true);
      if (time_is_up(*walk.clock_, walk.started_, kWalkTimeLimit)) return end(true);
      // Links, protected names and files with a second name were left out by the listing already.
      if (walk_skips_name(work_files::entry_file_name(entry))) continue;
      // An ignored folder is not queued, so nothing below it is visited and a "!" rule deeper
      // inside cannot bring anything back.
      if (is_ignored_by_walk(walk, entry.path, entry.folder)) continue;
      if (entry.folder) {
        // Files above kWalkFileBytes are passed over by the next test without marking the walk as
        // stopped.
        walk.folders_.push_back(entry.path);
      } else if (entry.size <= kWalkFileBytes) {
        walk.pending_.push_back(WalkedFile{entry.path, entry.last_write});
      }
    }
  }
  return std::nullopt;
}

bool is_ignored_by_walk(const FolderWalk& walk, std::string_view path, bool folder) {
  if (walk.rules_by_folder_.empty()) return false;
  // The folders that hold the path, nearest first, up to the walk's root: the nearest verdict wins.
  std::size_t cut = path.size();
  while (cut > 0) {
    // For "/a/b/c.txt" under the root "/a" the holders are "/a/b" and then "/a", where the loop
    // ends.
    cut = path.rfind('/', cut - 1);
    if (cut == std::string_view::npos) break;
    const std::string_view holder = cut == 0 ? std::string_view("/") : path.substr(0, cut);
    if (holder.size() < walk.root_.size()) break;
    if (const auto rules = walk.rules_by_folder_.find(holder); rules != walk.rules_by_folder_.end()) {
      // The path is given relative to the holder, since that is how its rules were written. A
      // verdict of false also ends the search, so a nearer "!" rule beats a farther rule that
      // ignores.
      if (const auto verdict = rules->second->verdict(relative_to(holder, path), folder)) return *verdict;
    }
    if (holder == walk.root_) break;
  }
  return false;
}

std::string shown_line_text(std::string_view line) {
  // The cut is counted in characters, so it does not split one. The mark is added when something
  // was left off.
  const std::string_view head = utf8::first_chars(line, kGrepLineChars);
  std::string text = utf8::to_valid_lossy(head);
  if (head.size() < line.size()) text += "…";
  return text;
}

std::string display_relative_path(std::string_view relative) { return utf8::to_valid_lossy(relative); }

// ---- glob ----

namespace {

// Paths in ascending order of their components, byte for byte.
bool component_less(std::string_view a, std::string_view b) {
  // Comparing by name puts "a/z" before "a-b/c", since "a" sorts before "a-b". Plain byte order
  // would reverse them, because "-" is lower than "/".
  while (true) {
    const std::size_t a_end = std::min(a.find('/'), a.size());
    const std::size_t b_end = std::min(b.find('/'), b.size());
    const std::string_view a_name = a.substr(0, a_end);
    const std::string_view b_name = b.substr(0, b_end);
    if (a_name != b_name) return a_name < b_name;
    // One path has run out with equal names so far: the shorter comes first. Equal paths give
    // false, as std::sort requires.
    if (a_end == a.size() || b_end == b.size()) return a_end == a.size() && b_end != b.size();
    a.remove_prefix(a_end + 1);
    b.remove_prefix(b_end + 1);
  }
}

// Paths are unique, so the order is total and needs no stable sort.
template <typename T>
void sort_newest_first(std::vector<T>& files) {
  std::sort(files.begin(), files.end(), [](const T& a, const T& b) {
    if (a.last_write != b.last_write) return a.last_write > b.last_write;
    return component_less(a.relative, b.relative);
  });
}

bool is_absolute_unprotected(std::string_view root) {
  return root.starts_with('/') && !work_files::path_has_protected_component(root);
}

struct FoundFile {
  std::string relative;
  std::uint64_t last_write = 0;
};

}  // namespace

std::expected<SearchListing, SearchFailure> find_files_by_glob(std::string_view root, std::string_view pattern,
                                                               platform::Clock& clock) {
  struct stat st {};
  const std::string root_text(root);
  if (!is_absolute_unprotected(root) || ::stat(root_text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(SearchFailure::FolderUnusable);
  }
  const auto glob = compile_path_glob(pattern);
  if (!glob) return fail(glob.error());
  FolderWalk walk = start_folder_walk(root_text, clock);
  std::vector<FoundFile> found;
  // The walk is drained completely, since the newest file may come last. The total therefore
  // counts all matches found, while the text holds at most kGlobPathsShown of them.
  while (auto file = next_walked_file(walk)) {
    const std::string relative = display_relative_path(relative_to(root, file->path));
    if (glob->matches(relative)) found.push_back(FoundFile{relative, file->last_write});
  }
  sort_newest_first(found);
  SearchListing listing;
  listing.total = found.size();
  listing.shown = std::min(found.size(), kGlobPathsShown);
  for (std::size_t i = 0; i < listing.shown; ++i) {
    listing.text += found[i].relative;
    listing.text += '\n';
  }
  listing.stopped = walk.stopped();
  return listing;
}

// ---- grep ----

namespace {

struct GrepFileHits {
  std::string relative;
  std::uint64_t last_write = 0;
  std::size_t matches = 0;
  // Lines output: each recorded line as written ("--" for a break), and whether it is a match. Recording ends once
  // the written lines pass the listing's size, since a block that long can never be appended.
  struct Line {
    std::string text;
    bool match = false;
    bool gap = false;
  };
  std::vector<Line> lines;
  std::size_t recorded_bytes = 0;
  bool recording_cut = false;
};


void record_line(GrepFileHits& hits, std::size_t number, bool match, std::string_view line) {
  if (hits.recording_cut) return;
  std::string text = hits.relative;
  // A match is written as "a.txt:12:text" and a context line as "a.txt-11-text".
  text += match ? ':' : '-';
  text += std::to_string(number);
  text += match ? ':' : '-';
  text += shown_line_text(line);
  text += '\n';
  hits.recorded_bytes += text.size();
  hits.lines.push_back({std::move(text), match, false});
  // The line that passes the limit is still kept; recording ends after it. Counting of matches
  // goes on in search_lines.
  if (hits.recorded_bytes > kGrepListingBytes) hits.recording_cut = true;
}

void record_gap(GrepFileHits& hits) {
  if (hits.recording_cut) return;
  // Three bytes is the length of the break written on the next line.
  hits.recorded_bytes += 3;
  hits.lines.push_back({"--\n", false, true});
}

void search_lines(GrepFileHits& hits, std::string_view text, const SearchRegex& regex, bool record,
                  std::size_t context) {
  const std::vector<std::string_view> lines = work_files::text_lines(text);
  std::optional<std::size_t> last_recorded;
  std::size_t after_left = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (regex.matches(lines[i])) {
      ++hits.matches;
      if (record) {
        // The comparison keeps the unsigned subtraction from wrapping near the top of the file.
        std::size_t first = i >= context ? i - context : 0;
        // Starts after the last recorded line, so that overlapping context is not written twice.
        if (last_recorded) first = std::max(first, *last_recorded + 1);
        if (last_recorded && first > *last_recorded + 1) record_gap(hits);
        for (std::size_t j = first; j < i; ++j) record_line(hits, j + 1, false, lines[j]);
        record_line(hits, i + 1, true, lines[i]);
        last_recorded = i;
        after_left = context;
      }
      // Ends the file at the cap, before the context that would follow this match. The count can
      // thus reach kGrepFileMatches but not pass it.
      if (hits.matches >= kGrepFileMatches) return;
    } else if (record && after_left > 0) {
      record_line(hits, i + 1, false, lines[i]);
      last_recorded = i;
      --after_left;
    }
  }
}

// One file's block of lines output: ends before the match that would pass `budget` matches; trailing breaks go.
// Nothing when the block cannot be written whole within the listing's size.
std::optional<std::string> lines_block(const GrepFileHits& hits, std::size_t budget, std::size_t& matches) {
  std::string block;
  matches = 0;
  std::size_t i = 0;
  for (; i < hits.lines.size(); ++i) {
    const auto& line = hits.lines[i];
    if (line.match && matches == budget) break;
    block += line.text;
    if (line.match) ++matches;
  }
  // A cut recording matters just when the loop used up all recorded lines. If the budget ended the
  // block earlier, what was needed is complete.
  if (i == hits.lines.size() && hits.recording_cut) return std::nullopt;
  while (block.ends_with("--\n")) block.resize(block.size() - 3);
  return block;
}

}  // namespace

std::expected<SearchListing, SearchFailure> search_file_contents(std::string_view root, const GrepRequest& request,
                                                                 platform::Clock& clock) {
  if (!is_absolute_unprotected(root)) return fail(SearchFailure::FolderUnusable);
  if (request.pattern.empty() || request.pattern.size() > kGrepPatternBytes) {
    return fail(SearchFailure::PatternUnusable);
  }
  // A pattern without upper-case letters ignores case, so "foo" finds "Foo", while "Foo" finds
  // just that spelling. The request's own flag switches case off for both.
  const bool case_sensitive =
      !request.case_insensitive && utf8::to_lower_full(request.pattern) != request.pattern;
  const auto regex = compile_search_regex(request.pattern, case_sensitive);
  if (!regex) return fail(regex.error());
  std::optional<PathGlob> glob;
  if (request.glob) {
    auto compiled = compile_path_glob(*request.glob);
    if (!compiled) return fail(compiled.error());
    glob = std::move(*compiled);
  }
  const bool lines_output = request.output == GrepOutput::Lines;
  const std::size_t context = lines_output ? std::min(request.context, kGrepContextMax) : 0;

  const std::string root_text(root);
  FolderWalk walk = start_folder_walk(root_text, clock);
  struct stat st {};
  const bool file_root = !(::stat(root_text.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  std::string base = root_text;
  // For a single file the paths are shown relative to its parent folder: "/a/b.txt" becomes
  // "b.txt". With the slash at position 0 the parent is "/", which the substring would have left
  // empty.
  if (file_root) {
    const std::size_t slash = base.rfind('/');
    base = slash == 0 ? "/" : base.substr(0, slash);
  }

  std::vector<GrepFileHits> kept;
  bool stopped = false;
  while (auto file = next_walked_file(walk)) {
    const std::string relative = display_relative_path(relative_to(base, file->path));
    // The glob is tested before the file is read, which spares the cost of reading files that
    // cannot count.
    if (glob && !glob->matches(relative)) continue;
    const auto read = work_files::digest_granted_file(file->path, work_files::kReadLimitBytes);
    // A file that cannot be read, or has no text, is passed over silently and does not mark the
    // search as stopped.
    if (!read || !read->text) continue;
    GrepFileHits hits;
    hits.relative = relative;
    hits.last_write = file->last_write;
    search_lines(hits, *read->text, *regex, lines_output, context);
    if (hits.matches == 0) continue;
    kept.push_back(std::move(hits));
    // The cap applies in walk order and the sort comes afterwards, so "newest first" then holds
    // among the kept files and not for the whole tree.
    if (kept.size() >= kGrepMatchingFiles) {
      stopped = true;
      break;
    }
  }
  sort_newest_first(kept);

  SearchListing listing;
  listing.stopped = stopped || walk.stopped();
  if (lines_output) {
    // The default is also the maximum, and a requested limit of 0 is raised to 1.
    const std::size_t limit = std::clamp<std::size_t>(request.limit.value_or(kGrepLinesDefault), 1, kGrepLinesDefault);
    for (const GrepFileHits& hits : kept) {
      // For lines output the total counts matching lines, with each file's share capped by
      // kGrepFileMatches.
      listing.total += hits.matches;
    }
    for (const GrepFileHits& hits : kept) {
      if (listing.shown >= limit) break;
      std::size_t matches = 0;
      // Each file gets what is left of the limit: with a limit of 50 and 30 matches shown, the
      // next block may hold 20. A block that cannot be written whole ends the listing, so no later
      // file is put in its place.
      const auto block = lines_block(hits, limit - listing.shown, matches);
      if (!block) break;
      if (block->empty()) continue;
      if (listing.text.size() + block->size() > kGrepListingBytes) break;
      if (!listing.text.empty()) listing.text += "--\n";
      listing.text += *block;
      listing.shown += matches;
    }
    return listing;
  }
  // From here on the total and the shown number count files, not lines, which is what the answer's
  // wording relies on.
  listing.total = kept.size();
  const std::size_t lines = std::clamp<std::size_t>(request.limit.value_or(kGrepFileLinesMax), 1, kGrepFileLinesMax);
  for (const GrepFileHits& hits : kept) {
    if (listing.shown >= lines) break;
    std::string line = hits.relative;
    if (request.output == GrepOutput::Count) {
      line += ':';
      // The search ends at the cap, so the true number is unknown from there on. With a cap of
      // 100, a file that reached it would read "99+".
      line += hits.matches >= kGrepFileMatches ? std::to_string(kGrepFileMatches - 1) + "+" : std::to_string(hits.matches);
    }
    line += '\n';
    if (listing.text.size() + line.size() > kGrepListingBytes) break;
    listing.text += line;
    ++listing.shown;
  }
  return listing;
}

// ---- Answers ----

namespace {

void append_footer(std::string& text, std::string_view footer) {
  // Puts the footer on a line of its own without adding a blank line when the text already ends in
  // a line feed.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += footer;
}

// Speaks of files, so it suits glob results and the grep outputs that list files. Both footers can
// appear, the count before the stop notice.
std::string listing_with_footers(const SearchListing& listing, std::string_view hint, std::string_view stopped) {
  std::string text = listing.text;
  if (listing.shown < listing.total) {
    append_footer(text, "(" + std::to_string(listing.shown) + " of " + format_count_grouped(listing.total) +
                            " files. " + std::string(hint) + ")");
  }
  if (listing.stopped) append_footer(text, stopped);
  return text;
}

constexpr std::string_view kStoppedMayBeMore = "(The search stopped early; there may be more.)";

}  // namespace

SearchAnswer glob_answer(const std::expected<SearchListing, SearchFailure>& result, std::string_view folder) {
  if (!result) {
    if (result.error() == SearchFailure::FolderUnusable) return {std::string(folder) + ": not a folder.", true};
    return {"The pattern could not be used; use a glob such as **/*.rs.", true};
  }
  if (result->total == 0) {
    // Finding nothing is not an error, hence the false flag. The wording differs after an early
    // stop, because then the absence of results proves nothing about the rest of the tree.
    return {result->stopped ? "No files found before the search stopped." : "No files found.", false};
  }
  return {listing_with_footers(*result, "Narrow the pattern.", kStoppedMayBeMore), false};
}

SearchAnswer grep_answer(const std::expected<SearchListing, SearchFailure>& result, GrepOutput output) {
  if (!result) {
    return {"The pattern could not be used. Check the regular expression and escape literal ( ) [ ] { }.", true};
  }
  if (result->total == 0) {
    if (result->stopped) {
      return {"No matches in the inspected files. The search stopped early; results may be incomplete.", false};
    }
    return {"No matches.", false};
  }
  // Lines output needs its own footers below, since its numbers count matching lines.
  if (output != GrepOutput::Lines) {
    return {listing_with_footers(*result, "Narrow with glob or path.", kStoppedMayBeMore), false};
  }
  std::string text = result->text;
  if (result->shown < result->total) {
    append_footer(text, "(" + std::to_string(result->shown) + " of " + format_count_grouped(result->total) +
                            " matching lines; narrow with glob or path.)");
  }
  if (result->stopped) append_footer(text, "(The search stopped early; results may be incomplete.)");
  return {std::move(text), false};
}

}  // namespace nomvel::app::work_computer
