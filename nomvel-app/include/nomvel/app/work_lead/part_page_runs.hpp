#pragma once
// What a part's page runs say about its end. A part's own word on why it stopped (a sign-in, a human check, a site
// that failed) is only a claim: these rules read the pages it ran to keep, drop or reword its need, and to say why
// another try is worth making.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/app/work_lead/parts.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {

// The origin bytes of page work that counts here: a plain read and a page task in the browser. Other origins (the
// lead's own steps, questions) are passed over.
inline constexpr std::uint8_t kPageRunOriginRead = 2;
inline constexpr std::uint8_t kPageRunOriginBrowse = 4;

inline constexpr std::string_view kPageRunAskedSignIn = "The page asked to sign in";
inline constexpr std::string_view kPageRunInteractionSummary = "Needs manual interaction";
inline constexpr std::string_view kPageRunInteractionDigest =
    "The page task needs manual interaction. Work could not complete the requested interaction automatically.";
inline constexpr std::string_view kPageRunUnfinishedSummary = "Page task unfinished";
inline constexpr std::string_view kPageRunUnfinishedDigest =
    "Work could not verify completion of this page task. No sign-in or human-check handoff was recorded.";

// One step of a part as these rules read it.
struct PartPageRun {
  enum class Kind : std::uint8_t { Read, Search, Other };
  struct Settled {
    // Settled by the browser, which stamps the settle time; otherwise settled without a browser page.
    bool browser = false;
    std::int64_t settled_at = 0;
    std::optional<::nomvel::core::work::runtime::WorkPageOutcomeV1> page_outcome;
  };
  Kind kind = Kind::Other;
  // The page address of a read.
  std::string address;
  std::uint8_t origin = 0;
  // None while the step has not settled.
  std::optional<Settled> settled;
  // The sentence the step settled with.
  std::optional<std::string> settle_text;
  // The account scope the page was opened in.
  std::optional<std::string> account;
};

enum class PageHandover : std::uint8_t { None, SignIn, Check };

// The stored step as a page run: its origin is that of a browse for a read with a goal and of a plain read for the
// rest; a step with page measurements settled in the browser, ordered by its settled revision.
PartPageRun part_page_run_of(const ::nomvel::core::work::runtime::WorkStepFact& step);

// Sign-in or check by the page's outcome when it settled with one, else by the sentence it settled with.
PageHandover page_run_handover_kind(const PartPageRun& run);
// Both reads settled in the browser, `later` after `earlier`, in the same account scope, on the same page once the
// fragment is removed.
bool page_run_superseded(const PartPageRun& earlier, const PartPageRun& later);
// A read on the host's registrable site met the hand-over and a later run of the same page went past it.
bool handover_passed_later(std::span<const PartPageRun> runs, std::string_view host, PageHandover kind);
// Why another try is worth making, from the last page step that counts; `fallback` is the reason of the part's own
// retry or connection need.
std::optional<cwp::WorkPartReasonV1> retry_reason_from_page_runs(std::span<const PartPageRun> runs, bool nothing_found,
                                                                 std::optional<cwp::WorkPartReasonV1> fallback);
// A sign-in or check need stands only when a read on its site met it and no later run went past it; otherwise it
// goes, and when no read met it the report says the page task is unfinished (or needs manual interaction).
void manual_interaction_notice(PartOutcome& report, std::span<const PartPageRun> runs);

}  // namespace nomvel::app::work_lead
