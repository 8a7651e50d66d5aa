/*
 * Judges a part's page runs after they happened: which hand-over a run met, whether a later run
 * replaced it, which reason a retry should carry, and whether the need in the part's report is
 * backed by a run. part_page_run_of first turns a stored step into the PartPageRun that the other
 * functions read. retry_reason_from_page_runs and manual_interaction_notice both build on
 * page_run_handover_kind and page_run_superseded. The order of the runs matters, since the retry
 * reason is sought from the back of the span and some ties go to the later entry.
 */
#include "nomvel/app/work_lead/part_page_runs.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace page_runs_outcome = ::nomvel::core::work::runtime::page_outcome;
using PageRunsReason = cwp::WorkPartReasonV1;

std::optional<std::string> page_runs_site_of_host(std::string_view host) {
  // The site lookup takes a URL, so the bare host is wrapped in one. Comparing sites rather than
  // hosts lets a need on one subdomain match a run on another.
  return core::registrable_site_of_url("https://" + std::string(host) + "/");
}

bool page_runs_on_site(const PartPageRun& run, const std::optional<std::string>& site) {
  // The test of `site` comes first because two empty optionals compare equal; without it, a run
  // whose address has no site would match a host that has none.
  return site && run.kind == PartPageRun::Kind::Read && core::registrable_site_of_url(run.address) == site;
}

const ::nomvel::core::work::runtime::WorkPageOutcomeV1* page_runs_outcome_of(const PartPageRun& run) {
  // The pointer reaches into `run`, so it is valid only while that run lives and its settlement is
  // left as it is.
  return run.settled && run.settled->page_outcome ? &*run.settled->page_outcome : nullptr;
}

bool page_runs_superseded_by_any(std::span<const PartPageRun> runs, const PartPageRun& run) {
  for (const PartPageRun& other : runs) {
    if (&other != &run && page_run_superseded(run, other)) return true;
  }
  return false;
}

// The failure sentences the step executor settles with, and what each says about a second try. Nothing stands for
// the part's own reason: the sentence tells nothing about the site.
struct PageRunsSentence {
  // Compared whole and exactly, so a sentence reworded where it is produced must be reworded here
  // too.
  std::string_view text;
  std::optional<PageRunsReason> reason;
};
// The size must equal the number of entries. A larger one would add an entry with no text, which
// would match runs that have no settle text and hand them the fallback.
constexpr std::array<PageRunsSentence, 14> kPageRunsSentences{{
    {"The page took too long", PageRunsReason::NoAnswer},
    {kPageRunAskedSignIn, PageRunsReason::SignedOut},
    {"The page could not be opened", PageRunsReason::NoAnswer},
    {"The search could not be sent", PageRunsReason::NoAnswer},
    {"The browser was not available", std::nullopt},
    {"The page asked for a human check", PageRunsReason::BlockedByCheck},
    {"Too many pages were already open", std::nullopt},
    {"The search gave no usable sources", PageRunsReason::NotFound},
    {"The browsing profile was not available", std::nullopt},
    {"The browser was not ready for this page", std::nullopt},
    {"The page did not become ready within its loading window", PageRunsReason::NoAnswer},
    {"The site is slowing us down; the page did not become ready after two attempts", PageRunsReason::NoAnswer},
    {"Work storage did not confirm an earlier page; restart Nomvel to read more pages", std::nullopt},
    {"Work storage needs attention: too many interrupted page runs are waiting for review", std::nullopt},
}};

std::optional<PageRunsReason> page_runs_reason_of(const PartPageRun& run, std::optional<PageRunsReason> fallback) {
  // A recorded outcome decides alone and the text is not read: outcomes other than these three
  // give CouldntRead. The sentences matter only for runs without an outcome.
  if (const auto* outcome = page_runs_outcome_of(run)) {
    if (std::holds_alternative<page_runs_outcome::NeedsSignIn>(*outcome)) return PageRunsReason::SignedOut;
    if (std::holds_alternative<page_runs_outcome::NeedsCheck>(*outcome)) return PageRunsReason::BlockedByCheck;
    if (std::holds_alternative<page_runs_outcome::SiteError>(*outcome)) return PageRunsReason::SiteError;
    return PageRunsReason::CouldntRead;
  }
  const std::string_view text = run.settle_text ? std::string_view(*run.settle_text) : std::string_view();
  for (const PageRunsSentence& sentence : kPageRunsSentences) {
    // A known sentence ends the search even when it has no reason. A read that failed with "The
    // browser was not available" thus gets the fallback, where an unknown sentence would give
    // CouldntRead.
    if (sentence.text == text) return sentence.reason ? sentence.reason : fallback;
  }
  if (core::work::mentions_human_check(text)) return PageRunsReason::BlockedByCheck;
  return run.kind == PartPageRun::Kind::Search ? fallback : std::optional(PageRunsReason::CouldntRead);
}

// The hand-over kind a need stands for; none for every other need.
PageHandover page_runs_need_handover(const cwp::WorkPartNeedV1& need, std::string& host) {
  // `host` is written only when a hand-over kind is returned; for None it keeps what the caller
  // put in.
  if (const auto* sign_in = std::get_if<cwp::need::SignIn>(&need)) {
    host = sign_in->host;
    return PageHandover::SignIn;
  }
  if (const auto* check = std::get_if<cwp::need::Check>(&need)) {
    host = check->host;
    return PageHandover::Check;
  }
  return PageHandover::None;
}

// Runs the browser settled outrank the others, except that a browse that never reached its settlement outranks them
// all: it is the page task that was left hanging.
int page_runs_rank(const PartPageRun& run) {
  if (run.settled && run.settled->browser) return 1;
  return run.origin == kPageRunOriginRead ? 0 : 2;
}

}  // namespace

PartPageRun part_page_run_of(const ::nomvel::core::work::runtime::WorkStepFact& step) {
  namespace rt = ::nomvel::core::work::runtime;
  PartPageRun run;
  run.origin = kPageRunOriginRead;
  if (const auto* read = std::get_if<rt::step_kind::Read>(&step.kind)) {
    run.kind = PartPageRun::Kind::Read;
    run.address = read->url;
    // A goal is what tells a browse from a plain read; both keep the kind Read.
    if (read->goal) run.origin = kPageRunOriginBrowse;
  } else if (std::holds_alternative<rt::step_kind::Search>(step.kind)) {
    run.kind = PartPageRun::Kind::Search;
  }
  // Any status but Running counts as settled, failed steps included. Only measurements mark the
  // browser as having settled it, and without them the run can neither supersede another nor be
  // superseded.
  if (step.status != rt::WorkStepStatus::Running) {
    PartPageRun::Settled settled;
    if (step.measurements) {
      settled.browser = true;
      // This is a revision number, not a clock time, and it is what later comparisons order runs
      // by.
      if (step.measurements->settled_revision) settled.settled_at = step.measurements->settled_revision->value();
      settled.page_outcome = step.measurements->outcome;
    }
    run.settled = std::move(settled);
  }
  run.settle_text = step.note;
  if (step.account) run.account = step.account->host;
  return run;
}

PageHandover page_run_handover_kind(const PartPageRun& run) {
  if (const auto* outcome = page_runs_outcome_of(run)) {
    if (std::holds_alternative<page_runs_outcome::NeedsSignIn>(*outcome)) return PageHandover::SignIn;
    if (std::holds_alternative<page_runs_outcome::NeedsCheck>(*outcome)) return PageHandover::Check;
    // Another recorded outcome means no hand-over, even if the settle text mentions a check.
    return PageHandover::None;
  }
  if (!run.settle_text) return PageHandover::None;
  if (*run.settle_text == kPageRunAskedSignIn) return PageHandover::SignIn;
  if (core::work::mentions_human_check(*run.settle_text)) return PageHandover::Check;
  return PageHandover::None;
}

bool page_run_superseded(const PartPageRun& earlier, const PartPageRun& later) {
  if (earlier.kind != PartPageRun::Kind::Read || later.kind != PartPageRun::Kind::Read) return false;
  if (!earlier.settled || !earlier.settled->browser || !later.settled || !later.settled->browser) return false;
  // Strictly later and under the same account. Of two reads of one address settled at 5 and 9, the
  // first is superseded; if both settled at 5, neither is.
  if (later.settled->settled_at <= earlier.settled->settled_at || earlier.account != later.account) return false;
  const auto a = url::parse(earlier.address);
  const auto b = url::parse(later.address);
  return a && b && a->href_without_fragment() == b->href_without_fragment();
}

bool handover_passed_later(std::span<const PartPageRun> runs, std::string_view host, PageHandover kind) {
  const std::optional<std::string> site = page_runs_site_of_host(host);
  if (!site) return false;
  for (const PartPageRun& run : runs) {
    // The hand-over may have been met anywhere on the host's site, but the run that replaces it
    // must have read the same address, apart from the fragment.
    if (!page_runs_on_site(run, site) || page_run_handover_kind(run) != kind) continue;
    if (page_runs_superseded_by_any(runs, run)) return true;
  }
  return false;
}

std::optional<cwp::WorkPartReasonV1> retry_reason_from_page_runs(std::span<const PartPageRun> runs, bool nothing_found,
                                                                 std::optional<cwp::WorkPartReasonV1> fallback) {
  // Walks from the back, so the last run that is not skipped decides alone, even when its answer
  // is just the fallback.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->origin != kPageRunOriginRead && it->origin != kPageRunOriginBrowse) continue;
    if (it->kind == PartPageRun::Kind::Other) continue;
    // A hand-over that a later read replaced no longer explains the failure, so the search moves
    // on to earlier runs.
    if (it->kind == PartPageRun::Kind::Read && page_run_handover_kind(*it) != PageHandover::None &&
        page_runs_superseded_by_any(runs, *it)) {
      continue;
    }
    return page_runs_reason_of(*it, fallback);
  }
  const bool paged =
      std::ranges::any_of(runs, [](const PartPageRun& run) { return run.kind != PartPageRun::Kind::Other; });
  // Reached only when no run decided. A given fallback is kept; NotFound is used only when there
  // is none, pages or searches were run and nothing was found.
  if (!fallback && paged) return nothing_found ? std::optional(PageRunsReason::NotFound) : std::nullopt;
  return fallback;
}

void manual_interaction_notice(PartOutcome& report, std::span<const PartPageRun> runs) {
  if (!report.need) return;
  std::string host;
  const PageHandover kind = page_runs_need_handover(*report.need, host);
  if (kind == PageHandover::None) return;
  // Must come before the `met` test: a hand-over that was passed was also met, and would otherwise
  // keep its need. Here the need goes but the report's wording stays.
  if (handover_passed_later(runs, host, kind)) {
    report.need.reset();
    return;
  }
  const std::optional<std::string> site = page_runs_site_of_host(host);
  // If the host has no site no run matches, so the need is dropped and the unfinished wording is
  // used.
  const bool met = std::ranges::any_of(runs, [&](const PartPageRun& run) {
    return page_runs_on_site(run, site) && page_run_handover_kind(run) == kind;
  });
  if (met) return;
  report.need.reset();
  const PartPageRun* chosen = nullptr;
  for (const PartPageRun& run : runs) {
    if (!page_runs_on_site(run, site) || run.origin < kPageRunOriginRead) continue;
    if (chosen != nullptr) {
      const int rank = page_runs_rank(run);
      const int best = page_runs_rank(*chosen);
      // The higher rank wins. Within rank 1 the larger settled_at wins, so 9 followed by 4 keeps
      // 9; other ties go to the later entry. Rank 1 implies a settlement on both runs, which makes
      // the dereferences below valid.
      if (rank < best) continue;
      if (rank == best && rank == 1 && run.settled->settled_at < chosen->settled->settled_at) continue;
    }
    chosen = &run;
  }
  const auto* outcome = chosen ? page_runs_outcome_of(*chosen) : nullptr;
  const bool interaction = outcome && std::holds_alternative<page_runs_outcome::NeedsInteraction>(*outcome);
  report.summary = std::string(interaction ? kPageRunInteractionSummary : kPageRunUnfinishedSummary);
  report.text = std::string(interaction ? kPageRunInteractionDigest : kPageRunUnfinishedDigest);
}

}  // namespace nomvel::app::work_lead
