/*
 * Takes one tool call, as a name and JSON arguments, and turns its outcome into a text answer for
 * the model. dispatch_computer_tool refuses calls that carry a private key block, then routes by
 * name. Glob, grep and read begin a step with the host, do their work and finish the step before
 * answering. A successful read also stores the file's digest in the shared context, and edit,
 * move, trash and a write over an existing file need that record. Edit and write only build a
 * proposal and hand it on, while the git and Python test tools check their arguments and answer
 * with an error text.
 */
#include "nomvel/app/work_computer/dispatch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <set>

#include "nomvel/app/work/tool_routines.hpp"
#include "nomvel/app/work_commands/python_selection.hpp"
#include "nomvel/app/work_commands/runner_failure.hpp"
#include "nomvel/app/work_computer/catalogue.hpp"
#include "nomvel/app/work_computer/recovery_tools.hpp"
#include "nomvel/app/work_computer/search.hpp"
#include "nomvel/app/work_files/reading.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::app::work_computer {
namespace {

using json = nlohmann::json;
using core::work::runtime::WorkStepStatus;
using work_lead::tool_error_result;
using work_lead::tool_text_result;
namespace step_kind = core::work::runtime::step_kind;

constexpr std::string_view kGitOperationText = "operation is diff, status or check";
// The refusal in dispatch_git_inspection spells this limit out as 64, so the two must change
// together.
constexpr std::size_t kGitPathsMax = 64;
constexpr std::size_t kGitPathBytes = 4'096;
constexpr std::size_t kPythonListEntries = 2'000;

// ---- Arguments: the same reading for every tool ----

const json* dispatch_argument(const json& arguments, std::string_view key) {
  // Arguments that are not an object hold no named values, so each key reads as absent and a
  // required one gets its usual error. The pointer returned borrows from `arguments` and is valid
  // no longer than that value.
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(key);
  return found == arguments.end() ? nullptr : &*found;
}

}  // namespace

// An empty string passes, so a caller that needs text must check for it: edit refuses an empty
// `old`, while write accepts an empty `text`.
std::expected<std::string, ToolCallResult> dispatch_required_text(const json& arguments, std::string_view key) {
  const json* value = dispatch_argument(arguments, key);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(tool_error_result(fmt::format("`{}` is required and is a string.", key)));
  }
  return value->get<std::string>();
}

// A value of the wrong type or made of white space counts as absent, so a `path` given as 5 leads
// glob to the working folder. Other text comes back untrimmed.
std::optional<std::string> dispatch_optional_text(const json& arguments, std::string_view key) {
  const json* value = dispatch_argument(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (core::utf8::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

// A count is a JSON number with a non-negative integral value; a huge one saturates.
std::optional<std::uint64_t> dispatch_optional_count(const json& arguments, std::string_view key) {
  const json* value = dispatch_argument(arguments, key);
  if (value == nullptr) return std::nullopt;
  // Unsigned values come first because is_number_integer is true for them too. Read as signed,
  // 18446744073709551615 would turn negative and count as absent.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    return signed_value < 0 ? std::nullopt : std::optional<std::uint64_t>(signed_value);
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // 3.0 is taken as 3, while 2.5, -1.0 and infinity count as absent.
    if (!std::isfinite(number) || number < 0 || std::floor(number) != number) return std::nullopt;
    // Casting a double of 2^64 or more to a 64-bit integer is undefined in C++, so the bound is
    // tested before the cast. The literal is 2^64 itself, which a double holds exactly.
    if (number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

namespace {

// Only a JSON true sets a flag; the string "true" or the number 1 leaves it off.
bool dispatch_flag_argument(const json& arguments, std::string_view key) {
  const json* value = dispatch_argument(arguments, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

// Places the text under the working folder unless it starts with a slash. "././src" is joined as
// "src", and "", "." or "./" give the folder itself. No grant is tested at this point.
std::string dispatch_path_argument(const ComputerToolContext& context, std::string_view text) {
  std::string_view path = core::utf8::trim_white_space(text);
  if (path.starts_with('/')) return std::string(path);
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path.empty() || path == ".") return context.working_folder;
  return work_files::join_path(context.working_folder, path);
}

namespace {

// Clamps in 64 bits before narrowing. With a range of 1 to 2000, 4294967297 becomes 2000; narrowed
// first, it would wrap to 1. `low` must not exceed `high`, or std::clamp is undefined.
std::uint32_t dispatch_clamp32(std::uint64_t value, std::uint32_t low, std::uint32_t high) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, low, high));
}

// ---- Recording a step ----

ToolStepDetail dispatch_search_step(std::string folder, std::string pattern, std::optional<std::string> glob) {
  return {step_kind::SearchFiles{std::move(folder), std::move(pattern), std::move(glob), std::nullopt}};
}

// Finishes a step whose work failed: its note is the error text, cut.
asio::awaitable<ToolCallResult> dispatch_finish_failed_step(ComputerToolHost& host, core::work::ids::WorkStepId step,
                                                   ToolCallResult failure) {
  // Only the recorded note is cut; the model still gets the whole failure text. If the step cannot
  // be finished, the recording error is answered in place of the original failure.
  auto finished = co_await host.finish_tool_step(step, WorkStepStatus::Failed, std::nullopt,
                                                 core::work::truncate_with_ellipsis(failure.text, kStepNoteBytes));
  if (!finished) co_return tool_error_result(kStepNotRecordedText);
  co_return failure;
}

// A call dropped while its search ran must finish no step: the run no longer waits for it.
asio::awaitable<bool> dispatch_call_dropped() {
  // Asio keeps one cancellation state for a chain of awaited coroutines, so this helper sees the
  // state of the tool call that awaits it.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The search owns everything it reads, so that a call dropped meanwhile leaves it nothing to dangle on; its result
// is then discarded.
template <class Search>
asio::awaitable<std::optional<std::expected<SearchListing, SearchFailure>>> dispatch_search_on_pool(
    asio::any_io_executor pool, Search search) {
  // With use_awaitable, co_spawn rethrows here what the search threw on the pool. Turning that
  // into an empty result lets the caller go on to finish the step it has begun.
  try {
    // The outer optional tells whether the search ended with a result at all, the inner expected
    // whether that result is a listing or a SearchFailure.
    co_return co_await asio::co_spawn(
        pool,
        [search = std::move(search)]() mutable
        -> asio::awaitable<std::optional<std::expected<SearchListing, SearchFailure>>> { co_return search(); },
        asio::use_awaitable);
  } catch (const std::exception&) {
    co_return std::nullopt;  // a search that ended without a result
  }
}

using DispatchSearchResult = std::optional<std::expected<SearchListing, SearchFailure>>;

// What a completed search gives the step and the model.
asio::awaitable<ToolCallResult> dispatch_finish_search_step(ComputerToolHost& host, core::work::ids::WorkStepId step,
                                                            std::string_view folder,
                                                            const DispatchSearchResult& result,
                                                            const SearchAnswer& answer, std::string summary) {
  // Three things count as failure: no result, a SearchFailure, or an answer flagged as an error.
  // Past this test both layers of `result` hold a value, which the double dereference below relies
  // on. `summary` goes unused when the step fails.
  if (!result || !result->has_value() || answer.error) {
    co_return co_await dispatch_finish_failed_step(host, step, tool_error_result(answer.text));
  }
  const SearchListing& listing = **result;
  // A search that stopped early but has a listing still succeeds; search_evidence marks its
  // evidence as truncated.
  auto finished = co_await host.finish_tool_step(
      step, WorkStepStatus::Succeeded, search_evidence(folder, listing.total, listing.text, listing.stopped),
      std::move(summary));
  if (!finished) co_return tool_error_result(kStepNotRecordedText);
  co_return tool_text_result(answer.text);
}

// ---- The reading tools ----

asio::awaitable<ToolCallResult> dispatch_glob(std::shared_ptr<ComputerToolContext> context,
                                              ComputerToolServices services, const json& arguments) {
  auto pattern = dispatch_required_text(arguments, "pattern");
  if (!pattern) co_return pattern.error();
  // A pattern of spaces alone is refused here, while grep takes it, since spaces can be searched
  // for in text. The message spells out the limit, so it must change along with kToolPatternBytes.
  if (core::utf8::trim_white_space(*pattern).empty() || pattern->size() > kToolPatternBytes) {
    co_return tool_error_result("`pattern` is 1 to 256 bytes.");
  }
  const std::string folder = dispatch_path_argument(*context, dispatch_optional_text(arguments, "path").value_or("."));

  // The step begins before the folder is resolved, so a folder that cannot be resolved is recorded
  // as a failed step. Argument errors return earlier and leave no step behind.
  auto step =
      co_await services.host->begin_tool_step(dispatch_search_step(folder, *pattern, std::nullopt), std::nullopt);
  if (!step) co_return tool_error_result(kStepNotRecordedText);
  auto root = work_files::resolve_granted_path(context->grants, folder, false);
  if (!root) {
    co_return co_await dispatch_finish_failed_step(*services.host, *step,
                                                   file_tool_failure_result(root.error(), folder));
  }

  auto result = co_await dispatch_search_on_pool(
      services.blocking, [root = std::move(*root), pattern = *pattern, clock = services.clock] {
        return find_files_by_glob(root, pattern, *clock);
      });
  if (co_await dispatch_call_dropped()) co_return tool_error_result(kSearchStoppedText);
  // A missing result becomes an error answer, which makes dispatch_finish_search_step record a
  // failure. The count of 0 then ends up only in a summary that is dropped.
  const SearchAnswer answer =
      result ? glob_answer(*result, folder) : SearchAnswer{std::string(kSearchStoppedText), true};
  const std::uint64_t found = result && result->has_value() ? (*result)->total : 0;
  co_return co_await dispatch_finish_search_step(*services.host, *step, folder, result, answer,
                                                 files_count_text(found));
}

asio::awaitable<ToolCallResult> dispatch_grep(std::shared_ptr<ComputerToolContext> context,
                                              ComputerToolServices services, const json& arguments) {
  auto pattern = dispatch_required_text(arguments, "pattern");
  if (!pattern) co_return pattern.error();
  if (pattern->empty() || pattern->size() > kToolPatternBytes) {
    co_return tool_error_result("`pattern` is 1 to 256 bytes.");
  }
  const std::string folder = dispatch_path_argument(*context, dispatch_optional_text(arguments, "path").value_or("."));
  GrepRequest request;
  request.pattern = *pattern;
  request.glob = dispatch_optional_text(arguments, "glob");
  // An unknown word is refused, but an `output` that is blank or not a string reads as absent and
  // keeps the default of GrepRequest.
  if (const auto output = dispatch_optional_text(arguments, "output")) {
    if (*output == "files") {
      request.output = GrepOutput::Files;
    } else if (*output == "lines") {
      request.output = GrepOutput::Lines;
    } else if (*output == "count") {
      request.output = GrepOutput::Count;
    } else {
      co_return tool_error_result("`output` is files, lines or count.");
    }
  }
  request.context = dispatch_clamp32(dispatch_optional_count(arguments, "context").value_or(0), 0, kGrepContextMax);
  request.case_insensitive = dispatch_flag_argument(arguments, "case_insensitive");
  // A `limit` of 0 is raised to 1. One that is negative or fractional reads as absent, so the
  // default of GrepRequest stays.
  if (const auto limit = dispatch_optional_count(arguments, "limit")) {
    request.limit = dispatch_clamp32(*limit, 1, kGrepLimitMax);
  }

  // `request.glob` is read for the step here, before `request` is moved into the search below.
  auto step =
      co_await services.host->begin_tool_step(dispatch_search_step(folder, *pattern, request.glob), std::nullopt);
  if (!step) co_return tool_error_result(kStepNotRecordedText);
  auto root = work_files::resolve_granted_path(context->grants, folder, false);
  if (!root) {
    co_return co_await dispatch_finish_failed_step(*services.host, *step,
                                                   file_tool_failure_result(root.error(), folder));
  }

  // Kept aside because `request` is moved into the search, while the answer and the summary still
  // need the output form.
  const GrepOutput output = request.output;
  auto result = co_await dispatch_search_on_pool(
      services.blocking, [root = std::move(*root), request = std::move(request), clock = services.clock] {
        return search_file_contents(root, request, *clock);
      });
  if (co_await dispatch_call_dropped()) co_return tool_error_result(kSearchStoppedText);
  const SearchAnswer answer =
      result ? grep_answer(*result, output) : SearchAnswer{std::string(kSearchStoppedText), true};
  const std::uint64_t count = result && result->has_value() ? (*result)->total : 0;
  // The total is reported as matches in the lines form and as files in the other two.
  std::string summary = output == GrepOutput::Lines ? fmt::format("{} matches", count) : files_count_text(count);
  co_return co_await dispatch_finish_search_step(*services.host, *step, folder, result, answer, std::move(summary));
}

asio::awaitable<ToolCallResult> dispatch_read(std::shared_ptr<ComputerToolContext> context,
                                              ComputerToolServices services, const json& arguments) {
  auto given = dispatch_required_text(arguments, "path");
  if (!given) co_return given.error();
  const std::string path = dispatch_path_argument(*context, *given);
  // Line numbers start at 1, so an `offset` of 0 is raised to 1. The step records these clamped
  // numbers, not the ones the call gave.
  const std::uint32_t offset = dispatch_clamp32(dispatch_optional_count(arguments, "offset").value_or(1), 1,
                                                std::numeric_limits<std::uint32_t>::max());
  const std::uint32_t limit =
      dispatch_clamp32(dispatch_optional_count(arguments, "limit").value_or(kReadLinesDefault), 1, kReadLinesLimit);

  auto step = co_await services.host->begin_tool_step({step_kind::ReadFile{path, offset, limit}}, std::nullopt);
  if (!step) co_return tool_error_result(kStepNotRecordedText);
  // Bounded to 1 MiB and 2,000 lines, so it runs inline.
  auto evidence = work_files::read_granted_lines(context->grants, path, offset, limit);
  if (!evidence) {
    co_return co_await dispatch_finish_failed_step(*services.host, *step,
                                                   file_tool_failure_result(evidence.error(), path));
  }
  // Besides failing the step, this early return skips the read record at the end, so reading a
  // binary file does not open it to edits.
  if (evidence->kind == core::work::WorkFileKindV1::Binary) {
    co_return co_await dispatch_finish_failed_step(
        *services.host, *step,
        tool_error_result(fmt::format("{}: not a text file ({} bytes).", path, format_count_grouped(evidence->bytes))));
  }

  // The evidence is moved into finish_tool_step further down, and `lines` is a reference into it,
  // so the text, the summary and the digest must all be taken before that call.
  std::string text = evidence->text.empty() ? std::string("(empty file)") : evidence->text;
  const auto& lines = evidence->lines;
  if (lines && lines->total >= 1 && (lines->first > 1 || lines->last < lines->total)) {
    text += fmt::format("\n(lines {}\u2013{} of {}", lines->first, lines->last, format_count_grouped(lines->total));
    if (lines->last < lines->total) text += fmt::format("; continue with offset {}", lines->last + 1);
    text += ')';
  }
  std::string summary = lines && lines->total != 0 ? fmt::format("{} lines", lines->total) : std::string("Empty");
  const std::string digest = evidence->digest;
  auto finished = co_await services.host->finish_tool_step(*step, WorkStepStatus::Succeeded, std::move(*evidence),
                                                           std::move(summary));
  if (!finished) co_return tool_error_result(kStepNotRecordedText);
  // The test above asks whether the step was recorded; this one asks whether the host returned a
  // source to show, which a recorded step may lack.
  if (*finished) text += fmt::format("\n(source {})", **finished);

  // Only a read the run holds a finished step for lets the part change the file.
  if (auto canonical = work_files::resolve_granted_path(context->grants, path, false)) {
    // The key is the canonical path, so a later call finds the record through any spelling that
    // resolves to the same file. Reading again replaces the digest. The result of `with` is
    // dropped: if nothing was stored, the model still gets the text but must read again before a
    // change.
    static_cast<void>(context->read_records.with(
        [&](std::map<std::string, std::string>& records) { records.insert_or_assign(*canonical, digest); }));
  }
  co_return tool_text_result(text);
}

// ---- The changing tools ----

std::size_t dispatch_count_passages(std::string_view text, std::string_view passage) {
  // Matches do not overlap: "aa" occurs twice in "aaaa" and once in "aaa", the same matches that
  // dispatch_replace_every_passage replaces. The passage must not be empty, or the search would
  // stay at one position forever; dispatch_edit refuses an empty `old` before calling.
  std::size_t count = 0;
  for (std::size_t at = text.find(passage); at != std::string_view::npos;
       at = text.find(passage, at + passage.size())) {
    ++count;
  }
  return count;
}

// Searches only the original text, so a replacement that contains the passage is not replaced
// again: "a" to "aa" in "bab" gives "baab". This loop too needs a passage that is not empty.
std::string dispatch_replace_every_passage(std::string_view text, std::string_view passage,
                                          std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(passage); at != std::string_view::npos; at = text.find(passage, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + passage.size();
  }
  out.append(text.substr(from));
  return out;
}

asio::awaitable<ToolCallResult> dispatch_edit(std::shared_ptr<ComputerToolContext> context,
                                              ComputerToolServices services, const json& arguments) {
  auto given = dispatch_required_text(arguments, "path");
  if (!given) co_return given.error();
  auto old_text = dispatch_required_text(arguments, "old");
  if (!old_text) co_return old_text.error();
  auto new_text = dispatch_required_text(arguments, "new");
  if (!new_text) co_return new_text.error();
  const bool replace_all = dispatch_flag_argument(arguments, "replace_all");
  if (old_text->empty()) co_return tool_error_result("`old` is empty. To create a file, use write.");
  if (*old_text == *new_text) co_return tool_error_result("`old` and `new` are the same.");

  const std::string path = dispatch_path_argument(*context, *given);
  auto canonical = work_files::resolve_granted_path(context->grants, path, false);
  if (!canonical) co_return file_tool_failure_result(canonical.error(), path);
  const std::string display = tool_display_path(*context, *canonical);
  // This digest was stored by an earlier read; the current text is loaded just after it. Both go
  // into the proposal, so its receiver knows what the model read and what the file holds now.
  auto digest = lookup_read_record(*context, *canonical);
  // fmt::runtime moves the check of the format text to run time, so the constant must stay a valid
  // format string with `display` as its only argument, or fmt throws.
  if (!digest) co_return tool_error_result(fmt::format(fmt::runtime(work::kReadBeforeEditText), display));
  auto current = read_granted_text_if_present(*canonical);
  if (!current) co_return file_tool_failure_result(current.error(), display);
  if (!*current) co_return tool_error_result(fmt::format("{}: no such file or folder.", display));

  const std::size_t occurrences = dispatch_count_passages(**current, *old_text);
  if (occurrences == 0) {
    co_return tool_error_result(fmt::format(
        "`old` was not found in {}. Match the file exactly, including indentation, without line numbers.", display));
  }
  if (occurrences > 1 && !replace_all) {
    co_return tool_error_result(fmt::format(
        "`old` occurs {} times in {}. Include more surrounding lines to make it unique, or set replace_all.",
        occurrences, display));
  }
  std::string after = dispatch_replace_every_passage(**current, *old_text, *new_text);
  // A single match is described by its old and new passages, several by a write of the entire new
  // text. `after` is copied into the detail here, so it must still be whole; only the proposal
  // below moves it away.
  ToolStepDetail detail = occurrences == 1
                              ? ToolStepDetail{step_kind::EditFile{path, *old_text, *new_text, {}, std::nullopt}}
                              : ToolStepDetail{step_kind::WriteFile{path, after, std::nullopt}};
  FileChangeProposal proposal{std::move(detail), path,           std::move(*canonical), display,  std::move(digest),
                              std::move(*current), std::move(after), context,             services.host};
  co_return co_await services.changes->propose_file_change(std::move(proposal));
}

asio::awaitable<ToolCallResult> dispatch_write(std::shared_ptr<ComputerToolContext> context,
                                               ComputerToolServices services, const json& arguments) {
  auto given = dispatch_required_text(arguments, "path");
  if (!given) co_return given.error();
  auto text = dispatch_required_text(arguments, "text");
  if (!text) co_return text.error();
  const std::string path = dispatch_path_argument(*context, *given);
  auto canonical = work_files::resolve_granted_path(context->grants, path, true);
  if (!canonical) co_return file_tool_failure_result(canonical.error(), path);
  const std::string display = tool_display_path(*context, *canonical);
  auto current = read_granted_text_if_present(*canonical);
  if (!current) co_return file_tool_failure_result(current.error(), display);
  std::optional<std::string> digest;
  // The need for an earlier read binds only a file that exists. For a new path both `digest` and
  // `current` stay empty, and that is how the proposal shows a creation.
  if (*current) {
    digest = lookup_read_record(*context, *canonical);
    if (!digest) co_return tool_error_result(fmt::format(fmt::runtime(work::kReadBeforeReplaceText), display));
    if (**current == *text) co_return tool_error_result(fmt::format("{} already has this text.", display));
  }
  FileChangeProposal proposal{{step_kind::WriteFile{path, *text, std::nullopt}},
                              path,
                              std::move(*canonical),
                              display,
                              std::move(digest),
                              std::move(*current),
                              std::move(*text),
                              context,
                              services.host};
  co_return co_await services.changes->propose_file_change(std::move(proposal));
}

// ---- The tools this build answers with a fixed text ----

// The argument checks of the four recovery tools, then their flows; this build plans, loads and prepares nothing, so
// each answers that recoverable changes are unavailable before any step is recorded.
asio::awaitable<ToolCallResult> dispatch_recoverable_change(std::shared_ptr<ComputerToolContext> context,
                                                       ComputerToolServices services, std::string_view name,
                                                       const json& arguments) {
  // The scope comes first: without one, the call is refused before its arguments are looked at.
  auto scope = services.host->recovery_scope();
  if (!scope) co_return tool_error_result(kRecoveryStorageText);
  RecoveryToolSeams seams = built_recovery_tool_seams(services.blocking);
  if (name == "recoveries") co_return recoveries_tool(*context, *scope, seams);
  if (name == "restore_saved") {
    auto receipt = dispatch_required_text(arguments, "receipt");
    if (!receipt) co_return receipt.error();
    co_return co_await restore_saved_flow(context, services.host, std::move(*scope), std::move(*receipt),
                                           std::move(seams));
  }
  const bool move = name == "move_file";
  work_files::RecoverableChangeRequest request;
  if (move) {
    // Checked before `to`, so a move that lacks both is told about `from`. The value itself goes
    // into the request further down, on the lines shared with trash.
    auto from = dispatch_required_text(arguments, "from");
    if (!from) co_return from.error();
    auto to = dispatch_required_text(arguments, "to");
    if (!to) co_return to.error();
    request.destination = dispatch_path_argument(*context, *to);
  }
  auto given = dispatch_required_text(arguments, move ? "from" : "path");
  if (!given) co_return given.error();
  request.source_path = dispatch_path_argument(*context, *given);
  auto canonical = work_files::resolve_granted_path(context->grants, request.source_path, false);
  if (!canonical) co_return file_tool_failure_result(canonical.error(), request.source_path);
  // Move and trash need an earlier read of the file just as edit does, and its digest travels with
  // the request.
  auto digest = lookup_read_record(*context, *canonical);
  if (!digest) {
    co_return tool_error_result(move ? "Read the source file before proposing a move"
                                     : "Read the file before proposing Trash");
  }
  request.source_canonical = std::move(*canonical);
  request.read_digest = std::move(*digest);
  co_return co_await recoverable_change_flow(context, services.host, std::move(*scope), std::move(request),
                                                std::move(seams));
}

ToolCallResult dispatch_git_inspection(std::string_view name, const json& arguments) {
  auto operation = dispatch_required_text(arguments, "operation");
  if (!operation) return operation.error();
  if (*operation != "status" && *operation != "diff" && *operation != "check") {
    return tool_error_result(kGitOperationText);
  }
  // Only git_changes must name paths; review_changes passes with the operation alone. Well-formed
  // arguments still end in the unsupported message, so these checks only decide which error the
  // model sees.
  if (name == "git_changes") {
    const json* paths = dispatch_argument(arguments, "paths");
    if (paths == nullptr || !paths->is_array() || paths->empty() || paths->size() > kGitPathsMax) {
      return tool_error_result("Choose 1 to 64 relative file paths");
    }
    for (const json& entry : *paths) {
      if (!entry.is_string() || entry.get_ref<const std::string&>().size() > kGitPathBytes) {
        return tool_error_result("Each selected path must be a bounded relative file path");
      }
    }
  }
  return tool_error_result(
      work_commands::runner_failure_message(work_commands::RunnerFailure::GitInspectionUnsupported));
}

// Empty when the list is valid; the list's texts are appended to `out`.
std::optional<ToolCallResult> dispatch_python_path_list(const json& list, std::vector<std::string>& out) {
  // The limit holds for each list on its own, so tests and files may have 2,000 entries each.
  // After a refusal `out` can hold the entries before the bad one, and the caller drops it.
  if (!list.is_array() || list.size() > kPythonListEntries) {
    return tool_error_result("tests and files must be bounded arrays of relative paths");
  }
  for (const json& entry : list) {
    if (!entry.is_string() || entry.get_ref<const std::string&>().size() > work_commands::kPythonPathBytes) {
      return tool_error_result("Each file must be a bounded relative path");
    }
    out.push_back(entry.get<std::string>());
  }
  return std::nullopt;
}

ToolCallResult dispatch_python_tests(const json& arguments) {
  const json* tests = dispatch_argument(arguments, "tests");
  if (tests == nullptr) return tool_error_result("tests is required");
  std::vector<std::string> test_paths;
  if (auto refused = dispatch_python_path_list(*tests, test_paths)) return *refused;
  std::vector<std::string> file_paths;
  // Leaving out `files` gives an empty list, but a JSON null is present and not an array, so it is
  // refused.
  if (const json* files = dispatch_argument(arguments, "files")) {
    if (auto refused = dispatch_python_path_list(*files, file_paths)) return *refused;
  }
  // The selection is made for its error alone; a valid one is not used further and ends in the
  // runner message below.
  auto selection = work_commands::select_python_tests(test_paths, file_paths);
  if (!selection) return tool_error_result(work_commands::runner_failure_message(selection.error()));
  return tool_error_result(
      work_commands::runner_failure_message(work_commands::RunnerFailure::PythonRunnerUnqualified));
}

}  // namespace

// Walks the values with its own stack, so deep nesting does not deepen the call stack. True also
// means that the arguments are too large to check to the end, and the caller refuses both cases
// alike. The stack holds pointers into `arguments`, which must not change meanwhile.
bool arguments_hold_private_key(const json& arguments) {
  std::vector<const json*> pending{&arguments};
  std::size_t taken = 0;
  while (!pending.empty()) {
    if (taken == kArgumentWalkValues) return true;  // values remain that no walk may take
    const json* value = pending.back();
    pending.pop_back();
    ++taken;
    if (value->is_string()) {
      if (core::contains_private_key_block(value->get_ref<const std::string&>())) return true;
    } else if (value->is_array() || value->is_object()) {
      if (value->is_object()) {
        // A plain loop over a JSON object yields only its values, so the keys need this separate
        // pass. They do not count towards the limit.
        for (const auto& [key, member] : value->items()) {
          if (core::contains_private_key_block(key)) return true;
        }
      }
      // Tested before the members are pushed, so a very wide array is refused without the stack
      // growing past the limit.
      if (pending.size() + value->size() > kArgumentWalkValues) return true;
      for (const json& member : *value) pending.push_back(&member);
    }
  }
  return false;
}

// A count above the 32-bit maximum is held at that maximum instead of wrapping to a small number.
// The folder is converted first because a path may hold bytes that are not valid UTF-8.
core::work::WorkFileEvidenceV1 search_evidence(std::string_view folder, std::uint64_t count, std::string_view listing,
                                               bool stopped) {
  auto evidence = work_files::build_file_evidence(
      core::utf8::to_valid_lossy(folder), core::work::WorkFileKindV1::Search,
      static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max())), {},
      std::string(listing));
  // The builder may have marked the evidence as truncated already; a stopped search can add that
  // mark but not clear it.
  evidence.truncated = evidence.truncated || stopped;
  return evidence;
}

// `name` and `arguments` are taken by value because the awaited coroutines hold only a reference
// to the arguments and, for the recovery tools, a view of the name. This frame keeps both alive
// until they finish.
asio::awaitable<ToolCallResult> dispatch_computer_tool(std::shared_ptr<ComputerToolContext> context,
                                                       ComputerToolServices services, std::string name,
                                                       json arguments) {
  // This comes before the routing, so a refused call begins no step, and a name that holds a key
  // block is not echoed by the unknown tool answer at the end.
  if (core::contains_private_key_block(name) || arguments_hold_private_key(arguments)) {
    co_return tool_error_result(kCredentialCallText);
  }
  if (name == "bash" || name == "delegate") co_return tool_error_result(kCommandsUnavailableText);
  if (name == "glob") co_return co_await dispatch_glob(std::move(context), std::move(services), arguments);
  if (name == "grep") co_return co_await dispatch_grep(std::move(context), std::move(services), arguments);
  if (name == "read") co_return co_await dispatch_read(std::move(context), std::move(services), arguments);
  if (name == "edit") co_return co_await dispatch_edit(std::move(context), std::move(services), arguments);
  if (name == "write") co_return co_await dispatch_write(std::move(context), std::move(services), arguments);
  if (name == "move_file" || name == "trash" || name == "recoveries" || name == "restore_saved") {
    co_return co_await dispatch_recoverable_change(std::move(context), std::move(services), name, arguments);
  }
  if (name == "git_changes" || name == "review_changes") co_return dispatch_git_inspection(name, arguments);
  if (name == "python_tests") co_return dispatch_python_tests(arguments);
  co_return tool_error_result(fmt::format("There is no `{}` tool.", name));
}

// Folds the approved changes into one entry per path, in the order the paths first appear. A
// change from A to B and then one from B to C give a single entry from A to C. A file changed back
// to A keeps its entry, with equal texts.
std::vector<PartFileChange> list_part_changes(ComputerToolContext& context) {
  auto listed = context.approved_changes.with([](const std::vector<ApprovedFileChange>& changes) {
    std::vector<PartFileChange> files;
    for (const ApprovedFileChange& change : changes) {
      const auto known = std::find_if(files.begin(), files.end(),
                                      [&](const PartFileChange& file) { return file.path == change.path; });
      if (known == files.end()) {
        files.push_back({change.path, change.before, change.after});
      } else {
        // `before` is left alone, so it stays the text from ahead of the first change.
        known->after = change.after;
      }
    }
    return files;
  });
  // If `with` yields nothing, the caller gets an empty list and cannot tell this from a part that
  // changed no files.
  return listed ? std::move(*listed) : std::vector<PartFileChange>{};
}

}  // namespace nomvel::app::work_computer
