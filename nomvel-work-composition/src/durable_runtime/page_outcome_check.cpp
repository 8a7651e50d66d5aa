/*
 * Decides how a checked page is reported: which sentence the person reads, which state it gets
 * when nothing was collected, and which records are kept. The sentence functions test their
 * conditions in a fixed order, and the first match wins. Record collection turns an extraction
 * into Work records and logs a refused conversion.
 */
#include "nomvel/work_composition/durable_runtime/page_outcome_check.hpp"

#include <fmt/format.h>

#include "nomvel/work_composition/open_objective/site_work/site_records.hpp"

namespace nomvel::work_composition::durable_runtime {

namespace {

namespace terminal = seams::page_terminal;

std::string_view slow_sentence(bool second_attempt) {
  return second_attempt ? kSlowSecondAttemptSentence : kSlowFirstAttemptSentence;
}

// The failure text is an optional callable; without it, or without a fault, the given fallback
// sentence is used.
std::string failure_sentence(std::uint8_t failure, std::string_view none, const seams::PageFailureText& text) {
  if (failure == kNoFault || !text) return std::string(none);
  return text(failure);
}

bool storage_overloaded(const PageCheckInputs& in) { return in.storage_verdict == seams::kStorageOverloaded; }

// The returned view points into the argument, so it must not outlive it. An address without a
// scheme separator comes back whole.
std::string_view without_scheme(std::string_view address) {
  const std::size_t at = address.find("://");
  return at == std::string_view::npos ? address : address.substr(at + 3);
}

// The hold's own address takes precedence over the page's, as the hold may concern another page.
// Sign-in and human checks get their own wording only when hold_guidance is set; everything else
// gets the general request to continue.
std::string hold_guidance_sentence(const PageCheckInputs& in, const seams::Connections& connections) {
  const std::optional<std::string_view> address =
      in.hold && in.hold->address ? std::optional<std::string_view>(*in.hold->address) : in.page_address;
  if (in.hold && in.hold_guidance && in.hold->kind == PageHoldKind::SignIn) {
    return std::string(hold_sentence(PageHoldKind::SignIn));
  }
  if (in.hold && in.hold_guidance && in.hold->kind == PageHoldKind::Challenge) {
    return human_check_guidance(address, connections);
  }
  return person_guidance(address, connections);
}

}  // namespace

std::string_view hold_sentence(std::optional<PageHoldKind> kind) {
  if (!kind) return kNoHoldSentence;
  switch (*kind) {
    case PageHoldKind::SignIn:
      return "The page asked to sign in";
    case PageHoldKind::Challenge:
      return "The page asked for a human check";
    case PageHoldKind::Permission:
      return "The page asked for a permission";
    case PageHoldKind::UnsupportedInteraction:
      return "The page needs an interaction the agent cannot perform";
    case PageHoldKind::Review:
      return "The page needs a person's review";
    case PageHoldKind::HumanTakeover:
      return "The page was handed to a person";
  }
  return kNoHoldSentence;
}

// Storage overload comes before a slow load, and both come before a hold, so a hold is not
// mentioned when one of them applies.
std::string uncertain_page_sentence(const PageCheckInputs& in, const seams::PageFailureText& failure_text) {
  if (storage_overloaded(in)) return std::string(kStorageOverloadedSentence);
  if (in.load_timed_out) return std::string(slow_sentence(in.second_attempt));
  if (in.hold) return std::string(hold_sentence(in.hold->kind));
  return failure_sentence(in.failure, kUncertainReadSentence, failure_text);
}

RefusedPageSentence refused_page_sentence(const PageCheckInputs& in) {
  if (storage_overloaded(in)) return {kStorageOverloadedSentence, outcome_kind::kRefusedStorage};
  if (in.storage_unconfirmed) return {kStorageUnconfirmedSentence, outcome_kind::kRefusedAdmission};
  return {kBrowserNotReadySentence, outcome_kind::kRefusedAdmission};
}

// None means that there is nothing to tell. The order matters: slow loads, overload and a timeout
// are tested before the terminal state, so even a succeeded or cancelled page gets a sentence for
// them.
std::optional<std::string> final_page_sentence(const PageCheckInputs& in, const seams::PageFailureText& failure_text,
                                               const seams::Connections& connections) {
  // The second failure code counts as leaving the site only if the page never ran.
  const bool left = in.failure == kFailureLeftSite || (in.failure == kFailureLeftBeforeRun && !in.ran);
  if (in.site_steward && in.terminal != terminal::kSucceeded && left) {
    return fmt::format("{}{}", kLeftTheSitePrefix, without_scheme(in.page_address.value_or("")));
  }
  if (in.load_timed_out) return std::string(slow_sentence(in.second_attempt));
  if (storage_overloaded(in)) return std::string(kStorageOverloadedSentence);
  if (in.timed_out) return std::string(kBrowserNotReadySentence);
  if (in.terminal == terminal::kSucceeded || in.terminal == terminal::kCancelled) return std::nullopt;
  if (in.terminal == terminal::kWaitingForHuman && in.short_hold) return hold_guidance_sentence(in, connections);
  if (in.terminal == terminal::kWaitingForHuman) {
    return std::string(hold_sentence(in.hold ? std::optional(in.hold->kind) : std::nullopt));
  }
  return failure_sentence(in.failure, kUnreadSentence, failure_text);
}

// Covers a page without collected records. Success falls to the last line, where it stays unknown
// unless a steward or the deadline explains the missing records; build_page_outcome turns that
// unknown state into kOutcomeUnknown.
std::uint8_t uncollected_page_state(std::uint8_t terminal_state, bool site_steward, bool ended_by_deadline) {
  switch (terminal_state) {
    case terminal::kFailed:
    case terminal::kWaitingForHuman:
      return page_run_state::kIncomplete;
    case terminal::kCancelled:
      return page_run_state::kCancelled;
    default:
      break;
  }
  return !site_steward && !ended_by_deadline ? page_run_state::kUnknownAtCheck : page_run_state::kIncomplete;
}

// A collection takes precedence over the engine steward and yields one record holding the whole
// sheet; otherwise findings are gathered from all step sources. None means that nothing could be
// converted.
std::optional<std::vector<PageWorkRecord>> collect_page_records(const PageRecordSources& sources,
                                                                const seams::ExtractionResult& extraction,
                                                                seams::WorkLogObserver& log) {
  std::expected<std::vector<PageWorkRecord>, core::work::WorkRefusal> records;
  if (sources.collection) {
    // The collection reads the first step source below, which must exist. This return leaves no
    // log line, unlike a refused conversion.
    if (sources.step_sources.empty()) return std::nullopt;
    auto sheet = open_objective::collect_site_records(
        sources.collection->spec, sources.profile, sources.step_sources.front(), extraction, sources.record_media, {});
    if (sheet) {
      records.emplace();
      records->push_back(PageWorkRecord{.source = std::move(sheet->source), .data = std::move(sheet->sheet)});
    } else {
      records = std::unexpected(sheet.error());
    }
  } else if (sources.engine_steward) {
    // An empty list is a valid result here, not a refusal, though build_page_outcome treats both
    // as having no records.
    return std::vector<PageWorkRecord>{};
  } else {
    auto findings = open_objective::collect_site_findings(sources.profile, sources.step_sources, extraction);
    if (findings) {
      records = std::move(findings->records);
    } else {
      records = std::unexpected(findings.error());
    }
  }
  if (records) return std::move(*records);
  // Only the name of the refusal goes into the log, none of the extracted content.
  log.observe_line(fmt::format("work: phase=page event=artifact_conversion_refused error={}; content=redacted",
                               core::work::to_string(records.error())));
  return std::nullopt;
}

}  // namespace nomvel::work_composition::durable_runtime
