/*
 * Validates the contents of three kinds of work object, a diff, a draft and a project, with one
 * `check_object_fields` overload for each. An overload goes through its fields in a fixed order
 * and stops at the first refusal, so what a caller gets back names one field even when several are
 * bad. List fields go to helpers that check the entry count first and then each entry with its
 * index. The `WorkObjectValidation` passed through the calls is shared state: it builds the
 * refusals and is told the byte size of accepted text, so one instance has to follow an object
 * from start to end.
 */
#include "nomvel/core/work/change_objects.hpp"

#include <set>
#include <string>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/answer.hpp"
#include "nomvel/core/work/diagram.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/core/work/local.hpp"
#include "work/object_fields.hpp"
#include "work/object_kinds.hpp"

namespace nomvel::core::work {

namespace {
// These numbers go into a refusal beside the field path. Parts of one list entry can share a
// number: name, version and role of a stack entry all report `kProjectStack`, and the path string
// tells them apart.
constexpr std::uint8_t kDiffPath = 101;
constexpr std::uint8_t kDiffLanguage = 102;
constexpr std::uint8_t kDiffSummary = 103;
constexpr std::uint8_t kDiffHunks = 104;
constexpr std::uint8_t kDiffLine = 105;
constexpr std::uint8_t kDraftTo = 106;
constexpr std::uint8_t kDraftSubject = 107;
constexpr std::uint8_t kDraftBody = 108;
constexpr std::uint8_t kDraftMarkdown = 109;
constexpr std::uint8_t kDraftTarget = 110;
constexpr std::uint8_t kProjectName = 116;
constexpr std::uint8_t kProjectSummary = 117;
constexpr std::uint8_t kProjectRoot = 118;
constexpr std::uint8_t kProjectStack = 119;
constexpr std::uint8_t kProjectTree = 120;
constexpr std::uint8_t kProjectScripts = 121;
constexpr std::uint8_t kProjectBranch = 122;
// Links and bare URLs are what a message carries; only the rest of the answer subset binds a draft.

constexpr std::size_t kPathBytes = 512;
// Counted in characters for one name between slashes, while `kPathBytes` counts bytes for the
// whole path.
constexpr std::size_t kPathNameChars = 120;

constexpr std::uint32_t kDiffSummaryChars = 120;
// Together with `kMaxHunkLines` this bounds a diff at 40 × 400 = 16,000 lines.
constexpr std::uint32_t kMaxHunks = 40;
constexpr std::size_t kMaxHunkLines = 400;
constexpr std::uint32_t kDiffLineChars = 500;

constexpr std::uint32_t kDraftToChars = 80;
constexpr std::uint32_t kDraftSubjectChars = 120;
// Characters, not bytes: 4,000 characters can take up to 16,000 bytes of UTF-8.
constexpr std::uint32_t kDraftBodyChars = 4000;

constexpr std::uint32_t kProjectNameChars = 60;
constexpr std::uint32_t kProjectSummaryChars = 160;
constexpr std::size_t kMaxStack = 16;
constexpr std::uint32_t kStackNameChars = 32;
constexpr std::uint32_t kStackVersionChars = 24;
constexpr std::uint32_t kStackRoleChars = 24;
// The most names a manifest path may have between its slashes.
constexpr std::size_t kManifestNames = 8;
constexpr std::uint32_t kMaxTree = 80;
// Tree paths go three names deep: `a/b/c` passes and `a/b/c/d` is refused.
constexpr std::size_t kTreeNames = 3;
constexpr std::size_t kMaxScripts = 16;
constexpr std::uint32_t kScriptNameChars = 32;
constexpr std::uint32_t kScriptCommandChars = 160;
constexpr std::uint32_t kScriptSourceChars = 24;
constexpr std::uint32_t kBranchChars = 80;

// Every character decodes, none is a control character other than those `allowed`, and there are at most
// `max_chars` of them. Invalid UTF-8 fails.
bool fits_text(std::string_view text, std::size_t max_chars, std::u32string_view allowed = {}) {
  // `utf8::next` moves `pos` past what it read, which is what ends the loop. Empty text passes, so
  // a caller that needs content has to test for blank text itself.
  std::size_t pos = 0, chars = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    // The decode result must be tested before it is dereferenced, so `!c` stays first.
    if (!c || (utf8::is_control(*c) && allowed.find(*c) == std::u32string_view::npos)) return false;
    // Counting before comparing lets exactly `max_chars` characters through: with a limit of 120,
    // the 121st fails and the rest is not read.
    if (++chars > max_chars) return false;
  }
  return true;
}

// The path of a diff is only shown, never opened, so it is held to one plain line rather than to a path form.
bool is_diff_path(std::string_view path) {
  // At most 512 bytes can hold at most 512 characters, so here `fits_text` can fail only on bad
  // UTF-8 or a control character.
  return path.size() <= kPathBytes && !utf8::is_blank(path) && fits_text(path, kPathBytes);
}

// Checks the shape of the hunk first, then its lines in order. `h` is the hunk's place in the diff
// and serves only to report where a refusal arose.
WorkCheck check_diff_hunk(const WorkDiffHunkV1& hunk, std::size_t h, WorkObjectValidation& v) {
  // A start of 0 is accepted on one side, as a diff writes for a file that is being added or
  // removed, but not on both. Old 0 with new 1 passes.
  if (hunk.lines.empty() || hunk.lines.size() > kMaxHunkLines || (hunk.old_start == 0 && hunk.new_start == 0)) {
    return v.refuse_field("hunks[]", kDiffHunks, FieldIndexes::of(h));
  }
  for (std::size_t l = 0; l < hunk.lines.size(); ++l) {
    const std::string& text = hunk.lines[l].text;
    // Tabs are allowed because source lines contain them. A line feed is refused, since one entry
    // stands for one line. An empty line passes.
    if (!fits_text(text, kDiffLineChars, U"\t")) {
      const auto measure = measure_object_text(text);
      // Two indexes go along because the path has two `[]` markers, the hunk first and then the
      // line.
      return v.refuse_fault(make_work_field_fault(measure.kind, kDiffLine, "hunks[].lines[].text", kDiffLineChars,
                                                  measure.count, FieldIndexes::of(h, l)));
    }
    // Added line by line, so a text total that grows too large can stop the check before the
    // remaining lines are decoded.
    NOMVEL_WORK_CHECK(v.add_text(text.size()));
  }
  return kAccepted;
}

// Not blank, at most 4,000 characters, line feeds and tabs allowed; a text that is not UTF-8 is measured in bytes.
WorkCheck check_draft_body(std::string_view body, WorkObjectValidation& v) {
  // Tested before the length so that an empty body is reported as `Empty`, not as a length fault.
  if (utf8::is_blank(body)) {
    return v.refuse_fault(make_work_field_fault(WorkFieldFaultKind::Empty, kDraftBody, "body", kDraftBodyChars));
  }
  // A carriage return is not among the allowed characters, so a body with CR LF line ends is
  // refused.
  if (!fits_text(body, kDraftBodyChars, U"\n\t")) {
    return v.refuse_fault(make_work_field_fault(WorkFieldFaultKind::Length, kDraftBody, "body", kDraftBodyChars,
                                                utf8::count_chars(body).value_or(body.size())));
  }
  // Goes through the rules the body breaks and lets the link rule pass. A body that breaks only
  // that one is accepted, and one that breaks another as well is refused.
  for (const std::uint8_t rule : answer_faults(body)) {
    if (rule != work_object_rule::kMarkdownLinks) return v.refuse_field("body", kDraftMarkdown);
  }
  return v.add_text(body.size());
}

// Accepts an empty list. Beyond the per-field limits, names must be unique across the whole list.
WorkCheck check_stack(const std::vector<WorkProjectStackV1>& stack, WorkObjectValidation& v) {
  if (stack.size() > kMaxStack) return v.refuse_field("stack", kProjectStack);
  std::set<std::string> names;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    const auto& item = stack[i];
    const auto at = FieldIndexes::of(i);
    NOMVEL_WORK_CHECK(v.check_object_text(item.name, kStackNameChars, "stack[].name", kProjectStack, at));
    NOMVEL_WORK_CHECK(
        v.check_optional_object_text(item.version, kStackVersionChars, "stack[].version", kProjectStack, at));
    NOMVEL_WORK_CHECK(v.check_optional_object_text(item.role, kStackRoleChars, "stack[].role", kProjectStack, at));
    // Names are compared trimmed and in lower case, so `Rust` and `rust` count as the same entry.
    // The set owns its strings because the folded name is a temporary.
    const bool unique = names.insert(utf8::to_lower_full(utf8::trim_white_space(item.name))).second;
    // Host and manifest are tested only when present. A repeated name and a bad host or manifest
    // are all reported against the entry as a whole.
    if (!unique || (item.host && !is_valid_host_name(*item.host)) ||
        (item.manifest && !is_relative_work_path(*item.manifest, kManifestNames))) {
      return v.refuse_field("stack[]", kProjectStack, at);
    }
  }
  return kAccepted;
}

// Accepts a tree only if it is listed parents first, which lets a single pass with two sets check
// it.
WorkCheck check_tree(const std::vector<WorkProjectEntryV1>& tree, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(check_list_count(tree.size(), kMaxTree, false, "tree", kProjectTree, v));
  // Views into the strings of `tree`, which outlives both sets and does not change during the
  // loop.
  std::set<std::string_view> paths, folders;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto& entry = tree[i];
    // A path may appear once, whether as file or folder, and only a folder may have a `more` other
    // than 0.
    bool ok = is_relative_work_path(entry.path, kTreeNames) && !paths.contains(entry.path) &&
              (entry.kind == WorkProjectEntryKindV1::Folder || entry.more.value_or(0) == 0);
    // Listed in the order a reader walks the tree: a folder before anything inside it.
    if (const auto slash = entry.path.rfind('/'); ok && slash != std::string::npos) {
      // The parent is the text before the last slash: `src/work/a.cpp` needs `src/work` listed
      // earlier as a folder. That entry needed `src` in turn, so checking one level covers all of
      // them. Top-level entries skip this test.
      ok = folders.contains(std::string_view(entry.path).substr(0, slash));
    }
    if (!ok) return v.refuse_field("tree[]", kProjectTree, FieldIndexes::of(i));
    // Recorded after the tests, otherwise an entry would be found as its own duplicate.
    paths.insert(entry.path);
    if (entry.kind == WorkProjectEntryKindV1::Folder) folders.insert(entry.path);
    NOMVEL_WORK_CHECK(v.add_text(entry.path.size()));
  }
  return kAccepted;
}

// Unlike `check_stack`, this lets a name occur more than once.
WorkCheck check_scripts(const std::vector<WorkProjectScriptV1>& scripts, WorkObjectValidation& v) {
  if (scripts.size() > kMaxScripts) return v.refuse_field("scripts", kProjectScripts);
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const auto& script = scripts[i];
    const auto at = FieldIndexes::of(i);
    NOMVEL_WORK_CHECK(v.check_object_text(script.name, kScriptNameChars, "scripts[].name", kProjectScripts, at));
    NOMVEL_WORK_CHECK(
        v.check_object_text(script.command, kScriptCommandChars, "scripts[].command", kProjectScripts, at));
    NOMVEL_WORK_CHECK(
        v.check_optional_object_text(script.source, kScriptSourceChars, "scripts[].source", kProjectScripts, at));
  }
  return kAccepted;
}
}  // namespace

// Splits the text at `/` and tests each name. Empty text, a leading or trailing slash and `a//b`
// all produce an empty name and are refused, which rules out paths that start at `/`.
bool is_relative_work_path(std::string_view text, std::size_t most_names) {
  if (text.size() > kPathBytes) return false;
  std::size_t names = 0, start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view name = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    // Refusing `.` and `..` leaves one spelling per path, which the comparisons by text in
    // `check_tree` rely on.
    if (++names > most_names || name.empty() || name == "." || name == ".." || !fits_text(name, kPathNameChars)) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    // After a trailing slash `start` equals the size. `substr` allows that and gives an empty
    // name, refused on the next round.
    start = slash + 1;
  }
}

// The number of hunks is settled before any hunk is read, so the loop has a known bound.
WorkCheck check_object_fields(const WorkDiffData& data, WorkObjectValidation& v) {
  if (!is_diff_path(data.path)) return v.refuse_field("path", kDiffPath);
  // `is_diff_path` is not given `v`, so the bytes of the path are added here.
  NOMVEL_WORK_CHECK(v.add_text(data.path.size()));
  if (!is_code_language(data.language)) return v.refuse_field("language", kDiffLanguage);
  NOMVEL_WORK_CHECK(v.check_object_text(data.summary, kDiffSummaryChars, "summary", kDiffSummary));
  NOMVEL_WORK_CHECK(check_list_count(data.hunks.size(), kMaxHunks, false, "hunks", kDiffHunks, v));
  for (std::size_t h = 0; h < data.hunks.size(); ++h) NOMVEL_WORK_CHECK(check_diff_hunk(data.hunks[h], h, v));
  return kAccepted;
}

WorkCheck check_object_fields(const WorkDraftData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_optional_object_text(data.to, kDraftToChars, "to", kDraftTo));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(data.subject, kDraftSubjectChars, "subject", kDraftSubject));
  // A subject goes with an email only. For another destination, even a well-formed subject is
  // refused.
  if (data.subject && data.destination != WorkDraftDestinationV1::Email) {
    return v.refuse_field("subject", kDraftSubject);
  }
  NOMVEL_WORK_CHECK(check_draft_body(data.body, v));
  if (data.target_url && !check_work_url_text(*data.target_url)) return v.refuse_field("target_url", kDraftTarget);
  return kAccepted;
}

// Checks the plain fields before the lists. An absent `git` is accepted and skips the branch
// check.
WorkCheck check_object_fields(const WorkProjectData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_object_text(data.name, kProjectNameChars, "name", kProjectName));
  NOMVEL_WORK_CHECK(v.check_object_text(data.summary, kProjectSummaryChars, "summary", kProjectSummary));
  if (!is_valid_work_path_text(data.root)) return v.refuse_field("root", kProjectRoot);
  NOMVEL_WORK_CHECK(v.add_text(data.root.size()));
  NOMVEL_WORK_CHECK(check_stack(data.stack, v));
  NOMVEL_WORK_CHECK(check_tree(data.tree, v));
  NOMVEL_WORK_CHECK(check_scripts(data.scripts, v));
  if (data.git) {
    NOMVEL_WORK_CHECK(v.check_optional_object_text(data.git->branch, kBranchChars, "git.branch", kProjectBranch));
  }
  return kAccepted;
}

}  // namespace nomvel::core::work
