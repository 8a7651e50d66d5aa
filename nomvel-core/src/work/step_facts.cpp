/*
 * Decides whether a recorded work step is well formed and answers questions about its kind.
 * check_step_fact is the main path: it first checks the fields of the step's own kind, then the
 * members that stand beside the kind, and last what the status allows. The first refusal ends the
 * check, and the step is not changed on the way. The decision helpers serve both those status
 * rules and is_step_outcome_unconfirmed, which tells whether an unfinished step may already have
 * had an effect. Further checks cover page titles, command output and finish titles.
 */
#include "nomvel/core/work/step_facts.hpp"

#include <array>
#include <span>
#include <string>
#include <unordered_set>

#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/hosts.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/url/url.hpp"
#include "work/plain_text.hpp"

namespace nomvel::core::work::runtime {

namespace {

namespace sk = step_kind;

// step_kind_name indexes this by the variant's position, so the names must stand in the order of
// its alternatives. The size follows the variant, but a kind added without a name still compiles
// and leaves an empty one at the end.
constexpr std::array<std::string_view, std::variant_size_v<WorkStepKindV1>> kStepKindNames = {
    "turn",       "search",     "read",      "discover",    "edit_block",  "publish",     "ask",
    "steer",      "list",       "read_file", "search_files", "write_file", "edit_file",   "move_file",
    "delete_file", "run_command", "finish",  "confirm",     "call"};

// Indexed by the numeric value of the ask's purpose in check_step_fact, so the order must follow
// that enum.
constexpr std::array<std::string_view, 9> kAskPurposeNames = {
    "question", "entry", "screenshot", "budget", "context", "connection", "confirm", "folder", "address"};

// The reading of an optional text check: absent passes.
WorkCheck check_optional(const std::optional<std::string>& text, std::size_t limit) {
  return text ? check_text_limit(*text, limit) : kAccepted;
}

WorkCheck url_check(const std::expected<url::Url, WorkCheck>& parsed) {
  return parsed ? kAccepted : parsed.error();
}

// Each text passes the limit and no two are byte for byte equal.
WorkCheck check_distinct_texts(std::span<const std::string> texts, std::size_t limit) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(texts.size());
  for (const auto& text : texts) {
    NOMVEL_WORK_CHECK(check_text_limit(text, limit));
    if (!seen.insert(text).second) return kInvalid;
  }
  return kAccepted;
}

WorkCheck check_collection(const std::optional<collection::WorkBrowseCollection>& collection) {
  return collection ? collection::validate_work_browse_collection(*collection) : kAccepted;
}

// A page of this computer that the person let Work read may be read over http: it has no certificate to show.
WorkCheck check_read_url(std::string_view text) {
  // The https refusal is kept and returned when the http exception doesn't apply either, so the
  // caller sees why the ordinary rule failed. An http address on another host gets that first
  // refusal, and so does one on this computer that carries a fragment.
  const std::expected<url::Url, WorkCheck> https = parse_work_url(text);
  if (https) return kAccepted;
  const auto parsed = url::parse(text);
  if (!parsed || parsed->scheme() != "http" || !is_this_computer_url(*parsed) || parsed->fragment()) {
    return https.error();
  }
  return check_text_limit(text, 4096);
}

WorkCheck check_read(const sk::Read& read) {
  NOMVEL_WORK_CHECK(check_read_url(read.url));
  // Without a goal there is no page task, so `verbatim` words have nothing to serve and make the
  // read invalid.
  if (!read.goal) return read.verbatim ? kInvalid : check_collection(read.collection);
  NOMVEL_WORK_CHECK(check_text_limit(*read.goal, kReadGoalBytes));
  if (!plain_text::has_no_control(*read.goal)) return kInvalid;
  if (read.verbatim) {
    // Verbatim text may hold line feeds, but a carriage return is refused, so "a\r\nb" fails where
    // "a\nb" goes on to the size check.
    if (read.verbatim->find('\r') != std::string::npos) return kInvalid;
    NOMVEL_WORK_CHECK(check_text_limit(*read.verbatim, kReadVerbatimBytes));
  }
  return check_collection(read.collection);
}

WorkCheck check_confirm(const WorkConfirmV1& confirm) {
  NOMVEL_WORK_CHECK(is_plain_lowercase_host(confirm.site));
  NOMVEL_WORK_CHECK(check_text_limit(confirm.headline, kConfirmLineBytes));
  NOMVEL_WORK_CHECK(check_text_limit(confirm.action, kConfirmLineBytes));
  NOMVEL_WORK_CHECK(check_optional(confirm.text, kConfirmTextBytes));
  if (confirm.facts.size() > kConfirmFactsMax || confirm.provenance.size() > kConfirmProvenanceMax) return kInvalid;
  // The offer and the answer have to agree: only an edit or type step can offer run-wide
  // permission, and AllowedForRun is valid only where it was offered. An undecided step compares
  // unequal to AllowedForRun, so it passes without the offer.
  if (confirm.run_option) {
    if (confirm.category != WorkConfirmCategoryV1::Edit && confirm.category != WorkConfirmCategoryV1::Type) {
      return kInvalid;
    }
  } else if (confirm.decision == WorkConfirmDecisionV1::AllowedForRun) {
    return kInvalid;
  }
  for (const auto& fact : confirm.facts) {
    NOMVEL_WORK_CHECK(check_text_limit(fact.label, kConfirmLineBytes));
    NOMVEL_WORK_CHECK(check_text_limit(fact.value, kConfirmLineBytes));
  }
  for (const auto& host : confirm.provenance) NOMVEL_WORK_CHECK(is_plain_lowercase_host(host));
  return kAccepted;
}

WorkCheck check_call(const WorkConnectionCallV1& call) {
  // The macro inside this lambda returns from the lambda only; the outer NOMVEL_WORK_CHECK around
  // each call carries the refusal out of check_call.
  const auto line = [](std::string_view text, std::size_t limit) {
    NOMVEL_WORK_CHECK(check_text_limit(text, limit));
    return text.find('\n') == std::string_view::npos ? kAccepted : kInvalid;
  };
  NOMVEL_WORK_CHECK(line(call.service, 64));
  NOMVEL_WORK_CHECK(line(call.tool, 128));
  NOMVEL_WORK_CHECK(line(call.verb, 32));
  if (call.target) NOMVEL_WORK_CHECK(line(*call.target, 256));
  if (call.title) NOMVEL_WORK_CHECK(line(*call.title, 512));
  if (call.url) NOMVEL_WORK_CHECK(url_check(check_work_url_text(*call.url)));
  return kAccepted;
}

// Picks the rule by the type of the alternative held. Turn and Publish have no branch and fall to
// the last one, which accepts; a newly added kind would also be accepted unchecked until it gets
// its own branch.
WorkCheck check_kind_fields(const WorkStepKindV1& kind) {
  return std::visit(
      [](const auto& k) -> WorkCheck {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, sk::Search>) {
          return check_bounded_text(k.query);
        } else if constexpr (std::is_same_v<K, sk::Read>) {
          return check_read(k);
        } else if constexpr (std::is_same_v<K, sk::Discover>) {
          NOMVEL_WORK_CHECK(check_public_discovery_scope({k.query, 1}));
          return check_collection(k.collection);
        } else if constexpr (std::is_same_v<K, sk::EditBlock>) {
          return is_canonical_id_text(k.resource) && is_revision_text(k.expected_revision) ? kAccepted : kInvalid;
        } else if constexpr (std::is_same_v<K, sk::Ask>) {
          NOMVEL_WORK_CHECK(check_text_limit(k.prompt, kAskTextBytes));
          if (k.options.size() > kAskOptionsMax) return kInvalid;
          NOMVEL_WORK_CHECK(check_distinct_texts(k.options, kAskOptionBytes));
          // A missing purpose also differs from Context, so consent needs the purpose to be set.
          if (k.consent && k.purpose != WorkAskPurposeV1::Context) return kInvalid;
          return check_optional(k.answer, kAskTextBytes);
        } else if constexpr (std::is_same_v<K, sk::Steer>) {
          return check_text_limit(k.text, kSteerTextBytes);
        } else if constexpr (std::is_same_v<K, sk::List>) {
          NOMVEL_WORK_CHECK(is_valid_work_path_text(k.path));
          // An absent depth passes, while a given one must lie from 1 to kListDepthMax, so 0 is
          // refused. ReadFile's limit and the command timeout follow the same pattern.
          return !k.depth || (*k.depth >= 1 && *k.depth <= kListDepthMax) ? kAccepted : kInvalid;
        } else if constexpr (std::is_same_v<K, sk::ReadFile>) {
          NOMVEL_WORK_CHECK(is_valid_work_path_text(k.path));
          if (k.offset && *k.offset < 1) return kInvalid;
          return !k.limit || (*k.limit >= 1 && *k.limit <= kReadFileLimitMax) ? kAccepted : kInvalid;
        } else if constexpr (std::is_same_v<K, sk::SearchFiles>) {
          NOMVEL_WORK_CHECK(check_optional(k.glob, kSearchFilesTextBytes));
          NOMVEL_WORK_CHECK(is_valid_work_path_text(k.path));
          return check_text_limit(k.query, kSearchFilesTextBytes);
        } else if constexpr (std::is_same_v<K, sk::WriteFile>) {
          NOMVEL_WORK_CHECK(is_valid_work_path_text(k.path));
          // Content is measured in bytes and may be empty, so a write can propose an empty file; a
          // NUL byte anywhere refuses it.
          const bool fits = k.content.size() <= kWriteFileContentBytes && k.content.find('\0') == std::string::npos;
          return fits ? kAccepted : kInvalid;
        } else if constexpr (std::is_same_v<K, sk::EditFile>) {
          NOMVEL_WORK_CHECK(is_valid_work_path_text(k.path));
          return check_file_edit(k.old, k.new_, k.replacements);
        } else if constexpr (std::is_same_v<K, sk::MoveFile>) {
          NOMVEL_WORK_CHECK(is_valid_work_path_text(k.from));
          return is_valid_work_path_text(k.to);
        } else if constexpr (std::is_same_v<K, sk::DeleteFile>) {
          return is_valid_work_path_text(k.path);
        } else if constexpr (std::is_same_v<K, sk::RunCommand>) {
          NOMVEL_WORK_CHECK(is_valid_work_path_text(k.cwd));
          NOMVEL_WORK_CHECK(check_command_text(k.command));
          const bool fits = !k.timeout_secs || (*k.timeout_secs >= 1 && *k.timeout_secs <= kCommandTimeoutMax);
          return fits ? kAccepted : kInvalid;
        } else if constexpr (std::is_same_v<K, sk::Finish>) {
          if (k.followups.size() > kFollowupsMax) return kInvalid;
          if (k.title) NOMVEL_WORK_CHECK(check_finish_title(*k.title));
          return check_distinct_texts(k.followups, kFollowupBytes);
        } else if constexpr (std::is_same_v<K, sk::Confirm>) {
          return check_confirm(k.confirm);
        } else if constexpr (std::is_same_v<K, sk::Call>) {
          return check_call(k.call);
        } else {
          return kAccepted;
        }
      },
      kind);
}

template <class... K>
bool is_one_of(const WorkStepKindV1& kind) {
  return (std::holds_alternative<K>(kind) || ...);
}

bool is_model_or_browser_kind(const WorkStepKindV1& kind) {
  return is_one_of<sk::Turn, sk::Search, sk::Read, sk::Discover>(kind);
}

bool carries_evidence_when_succeeded(const WorkStepKindV1& kind) {
  return is_one_of<sk::Search, sk::RunCommand, sk::List, sk::ReadFile, sk::SearchFiles, sk::WriteFile, sk::EditFile,
                   sk::MoveFile, sk::DeleteFile>(kind);
}

WorkCheck check_by_status(const WorkStepFact& step) {
  const auto& kind = step.kind;
  const auto* ask = std::get_if<sk::Ask>(&kind);
  const auto* confirm = std::get_if<sk::Confirm>(&kind);
  if (step.status == WorkStepStatus::Succeeded) {
    // A read carries the record of the page it showed, unless the store could not keep one.
    const bool read = std::holds_alternative<sk::Read>(kind);
    // Both mismatches fail: a succeeded search without evidence and a succeeded ask with it. A
    // read passes either way.
    if (!read && step.evidence.has_value() != carries_evidence_when_succeeded(kind)) return kInvalid;
    if (ask && !ask->answer) return kInvalid;
    // The outer optional says whether the kind is a file change, the inner one what the person
    // answered. Comparing with true refuses both an empty and a false answer, so a write can't
    // count as succeeded unless it was approved.
    const auto decision = step_file_decision(kind);
    if (decision && *decision != true) return kInvalid;
    if (confirm && confirm->confirm.decision != WorkConfirmDecisionV1::Approved &&
        confirm->confirm.decision != WorkConfirmDecisionV1::AllowedForRun) {
      return kInvalid;
    }
    return kAccepted;
  }
  const bool running = step.status == WorkStepStatus::Running;
  // Short of success, only a command that is no longer marked running may keep evidence.
  if (step.evidence && (running || !std::holds_alternative<sk::RunCommand>(kind))) return kInvalid;
  // These three are valid only as Succeeded, the case that returned above.
  if (is_one_of<sk::Publish, sk::Steer, sk::Finish>(kind)) return kInvalid;
  if (running && is_one_of<sk::Turn, sk::Call>(kind)) return kInvalid;
  if (ask && ask->answer) return kInvalid;
  // A held step may lack a decision while it waits or after it was cancelled; any other status
  // that gets here, such as Failed, needs one.
  if (confirm && !confirm->confirm.decision && !running && step.status != WorkStepStatus::Cancelled) return kInvalid;
  return kAccepted;
}

}  // namespace

std::string_view step_kind_name(const WorkStepKindV1& kind) { return kStepKindNames[kind.index()]; }

// A command is left out although it has a decision, so check_by_status doesn't demand approval for
// one that succeeded, and is_step_outcome_unconfirmed handles commands by itself.
std::optional<std::optional<bool>> step_file_decision(const WorkStepKindV1& kind) {
  if (std::holds_alternative<sk::RunCommand>(kind)) return std::nullopt;
  return step_change_decision(kind);
}

std::optional<std::string> first_finish_title(const std::vector<WorkStepFact>& steps) {
  for (const auto& step : steps) {
    if (const auto* finish = std::get_if<sk::Finish>(&step.kind); finish && finish->title) return finish->title;
  }
  return std::nullopt;
}

// Gives write access to the decision, or null for a kind that has none. The pointer is good only
// while `kind` keeps the same alternative. The list of types must match step_change_decision
// below, or a decision could be set that the checks don't see.
std::optional<bool>* step_change_decision_slot(WorkStepKindV1& kind) {
  return std::visit(
      [](auto& k) -> std::optional<bool>* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, sk::WriteFile> || std::is_same_v<K, sk::EditFile> ||
                      std::is_same_v<K, sk::MoveFile> || std::is_same_v<K, sk::DeleteFile> ||
                      std::is_same_v<K, sk::RunCommand>) {
          return &k.decision;
        } else {
          return nullptr;
        }
      },
      kind);
}

std::optional<std::optional<bool>> step_change_decision(const WorkStepKindV1& kind) {
  return std::visit(
      [](const auto& k) -> std::optional<std::optional<bool>> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, sk::WriteFile> || std::is_same_v<K, sk::EditFile> ||
                      std::is_same_v<K, sk::MoveFile> || std::is_same_v<K, sk::DeleteFile> ||
                      std::is_same_v<K, sk::RunCommand>) {
          // Returning the inner optional as it is makes the outer one engaged even when no answer
          // exists. An undecided write gives an engaged outer holding nothing, while a search
          // gives an empty outer.
          return k.decision;
        } else {
          return std::nullopt;
        }
      },
      kind);
}

WorkCheck check_run_step_kind(const WorkStepKindV1& kind) { return check_kind_fields(kind); }

WorkCheck check_step_fact(const WorkStepFact& step) {
  NOMVEL_WORK_CHECK(check_run_step_kind(step.kind));

  const auto* ask = std::get_if<sk::Ask>(&step.kind);
  const bool folder_ask = ask && ask->purpose == WorkAskPurposeV1::Folder;
  // A local record is checked against the kind's name and, for an ask, its purpose, with an empty
  // view standing for no purpose. A folder question must have such a record.
  if (step.local) {
    const std::string_view purpose =
        ask && ask->purpose ? kAskPurposeNames[static_cast<std::size_t>(*ask->purpose)] : std::string_view{};
    NOMVEL_WORK_CHECK(check_local_step_record(*step.local, step_kind_name(step.kind), purpose));
  } else if (folder_ask) {
    return kInvalid;
  }

  NOMVEL_WORK_CHECK(check_optional(step.note, kStepNoteBytes));

  // An account belongs only to a read, needs its badge, and must name the very host of the
  // address. parse_work_url is used here, so a page let through by the http exception in
  // check_read_url can't carry one.
  if (step.account) {
    const auto* read = std::get_if<sk::Read>(&step.kind);
    if (!read || !step.account->badge) return kInvalid;
    const auto parsed = parse_work_url(read->url);
    if (!parsed || parsed->host() != step.account->host) return kInvalid;
  }

  if (step.turn == 0) return kInvalid;

  if (step.artifacts.size() > kStepArtifactsMax) return kInvalid;
  // Duplicates collapse in the set, so three ids with one repeated give size 2 against 3.
  std::unordered_set<ids::WorkArtifactId> artifacts(step.artifacts.begin(), step.artifacts.end());
  if (artifacts.size() != step.artifacts.size()) return kInvalid;

  const bool settled = step.status == WorkStepStatus::Succeeded || step.status == WorkStepStatus::Failed ||
                       step.status == WorkStepStatus::Cancelled;
  // Usage must be present exactly when both hold. A succeeded search without usage fails, as does
  // a running search or a succeeded write that has it; OutcomeUnknown doesn't count as settled.
  const bool wants_usage = is_model_or_browser_kind(step.kind) && settled;
  if (step.usage.has_value() != wants_usage) return kInvalid;

  if (!step.artifacts.empty() &&
      (step.status != WorkStepStatus::Succeeded || !is_one_of<sk::Publish, sk::Search, sk::Read, sk::Discover>(step.kind))) {
    return kInvalid;
  }

  return check_by_status(step);
}

bool is_step_outcome_unconfirmed(const WorkStepFact& step) {
  if (step.status != WorkStepStatus::Running && step.status != WorkStepStatus::OutcomeUnknown) return false;
  const auto& kind = step.kind;
  // A command or block edit counts as unconfirmed whatever its decision says.
  if (is_one_of<sk::RunCommand, sk::EditBlock>(kind)) return true;
  // Only an approved file change counts as unconfirmed; an undecided or refused one gives false
  // and ends here.
  if (const auto decision = step_file_decision(kind)) return decision->value_or(false);
  if (const auto* read = std::get_if<sk::Read>(&kind); read && read->goal) {
    // A page task stays unconfirmed until its measurements carry a settled revision. A read
    // without a goal falls through to false.
    return !step.measurements || !step.measurements->settled_revision;
  }
  return false;
}

namespace {
// Valid UTF-8 without a control character, tab and line feed allowed only when asked for.
bool free_of_controls(std::string_view text, bool allow_tab_and_newline) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c) return false;
    if (utf8::is_control(*c) && !(allow_tab_and_newline && (*c == U'\t' || *c == U'\n'))) return false;
  }
  return true;
}
}  // namespace

WorkCheck check_page_title_text(std::string_view text) {
  return !text.empty() && text.size() <= kPageTitleBytes && free_of_controls(text, false) ? kAccepted : kInvalid;
}

WorkCheck check_command_output_text(std::string_view text) {
  return text.size() <= kCommandOutputBytes && free_of_controls(text, true) ? kAccepted : kInvalid;
}

WorkCheck check_finish_title(std::string_view text) {
  // Any refusal by the limit becomes kInvalid, so callers can't tell an overlong title from a
  // malformed one.
  NOMVEL_WORK_CHECK(check_text_limit(text, kFinishTitleBytes) ? kAccepted : kInvalid);
  if (utf8::trim_white_space(text) != text) return kInvalid;
  std::size_t chars = 0;
  std::size_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c || utf8::is_control(*c)) return kInvalid;
    ++chars;
    const bool space = utf8::is_white_space(*c);
    // A word is counted at its first non-space character, so runs of spaces add none: "Trip  to
    // Rome" has 13 characters and 3 words. Characters are decoded code points, so a two-byte
    // letter counts once.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return chars <= kFinishTitleChars && words >= 1 && words <= kFinishTitleWordsMax ? kAccepted : kInvalid;
}

bool step_settles_with_usage(const WorkStepKindV1& kind) { return is_model_or_browser_kind(kind); }

}  // namespace nomvel::core::work::runtime
