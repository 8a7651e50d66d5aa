/*
 * Works out from the recorded steps of a Work which sites still wait for a sign-in, a human check
 * or a working page, and whether a run got leave to open one again. collect_unresolved_sites
 * replays the read steps in approval order, dropping entries that later runs settled and adding
 * new ones. Notes and questions are worded from those entries, and durable_recheck_verdict finds
 * the person's answer by comparing against the same question text. Separately, a process-wide
 * registry hands out guards, so that an equal recheck is held once at a time and given back when
 * its guard is destroyed.
 */
#include "nomvel/app/work_agent_reads/unresolved_sites.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/app/work_lead/page_outcome_texts.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/links.hpp"

namespace nomvel::app::work_agent_reads {

namespace rt = core::work::runtime;

namespace {

// Expects text already lower-cased: an upper-case letter ends a word here, as do hyphens, dots and
// non-ASCII bytes.
bool unresolved_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::optional<UnresolvedNeed> unresolved_need_of(const rt::WorkStepFact& step) {
  using Status = rt::WorkStepStatus;
  const bool failed = step.status == Status::Failed || step.status == Status::OutcomeUnknown;
  // The conditional yields a temporary optional, which the const reference keeps alive until the
  // function returns.
  const auto& outcome = step.measurements ? step.measurements->outcome : std::nullopt;
  if (outcome) {
    // Wider than `failed`: a sign-in or check need counts for a step in any status but running or
    // succeeded, while a site error below needs a failed or unknown outcome.
    const bool settled_badly = step.status != Status::Running && step.status != Status::Succeeded;
    if (std::holds_alternative<rt::page_outcome::NeedsSignIn>(*outcome) && settled_badly) return UnresolvedNeed::SignIn;
    if (std::holds_alternative<rt::page_outcome::NeedsCheck>(*outcome) && settled_badly) {
      return UnresolvedNeed::HumanCheck;
    }
    if (std::holds_alternative<rt::page_outcome::SiteError>(*outcome) && failed) return UnresolvedNeed::Unavailable;
    // A typed outcome has the last word. The note is read only for steps that carry none.
    return std::nullopt;
  }
  if (!failed || !step.note) return std::nullopt;
  return failure_text_need(*step.note);
}

// Whether the step's read settles the entry's need: it handed the page back resolved for that need, or succeeded.
bool unresolved_resolved_by(const rt::WorkStepFact& step, const UnresolvedSite& entry) {
  if (step.status == rt::WorkStepStatus::Succeeded && step.measurements && step.measurements->outcome &&
      std::holds_alternative<rt::page_outcome::Completed>(*step.measurements->outcome)) {
    return true;
  }
  // An unavailable site is settled by a completed read alone; a handoff speaks of sign-in or
  // checks.
  if (entry.need == UnresolvedNeed::Unavailable || !step.measurements || !step.measurements->resolved_handoff) {
    return false;
  }
  const rt::WorkPageHandoffKindV1 resolved = *step.measurements->resolved_handoff;
  // Equal truth values mean the same need: a SignIn handoff settles a SignIn entry (true, true), a
  // check handoff settles a HumanCheck entry (false, false), and a SignIn handoff leaves a
  // HumanCheck entry standing (true, false).
  return resolved == rt::WorkPageHandoffKindV1::SignInAndCheck ||
         (resolved == rt::WorkPageHandoffKindV1::SignIn) == (entry.need == UnresolvedNeed::SignIn);
}

}  // namespace

// The sign-in and slow-site texts must match in full, so a longer note that merely contains one of
// them gives no need.
std::optional<UnresolvedNeed> failure_text_need(std::string_view text) {
  if (text == kSignInFailureText) return UnresolvedNeed::SignIn;
  if (core::work::mentions_human_check(text)) return UnresolvedNeed::HumanCheck;
  if (text == kSiteSlowFailureText) return UnresolvedNeed::Unavailable;
  return std::nullopt;
}

std::vector<UnresolvedSite> collect_unresolved_sites(const rt::WorkRuntimeProjection& work) {
  // By approval, runs of one revision in their stored order.
  std::vector<std::pair<core::work::WorkRevision, std::size_t>> order;
  for (std::size_t i = 0; i < work.executions.size(); ++i) order.emplace_back(work.executions[i].approved_revision, i);
  // The index breaks ties: revisions 3, 1, 3 at positions 0, 1, 2 are visited as positions 1, 0,
  // 2.
  std::ranges::sort(order);
  std::vector<UnresolvedSite> sites;
  for (const auto& [revision, index] : order) {
    const rt::WorkExecutionFact* run = &work.executions[index];
    for (const rt::WorkStepFact& step : run->steps) {
      const auto* read = std::get_if<rt::step_kind::Read>(&step.kind);
      if (read == nullptr || read->url.empty()) continue;
      const std::optional<std::string> site = core::registrable_site_of_url(read->url);
      if (!site) continue;
      // Settling comes before recording, so a step that resolved an old need and then met a new
      // one leaves the new one behind. A run does not settle entries it recorded itself.
      std::erase_if(sites, [&](const UnresolvedSite& entry) {
        return entry.run != run->id && entry.site == *site && work_lead::same_address(entry.address, read->url) &&
               unresolved_resolved_by(step, entry);
      });
      const std::optional<UnresolvedNeed> need = unresolved_need_of(step);
      if (!need) continue;
      // Keeps one entry per address and need. The newest failure replaces the older one and moves
      // to the end, so `run` names the last run that met it; another need at the same address
      // stays.
      std::erase_if(sites, [&](const UnresolvedSite& entry) {
        return entry.site == *site && entry.need == *need && work_lead::same_address(entry.address, read->url);
      });
      sites.push_back(UnresolvedSite{run->id, *site, read->url, *need, 1});
    }
  }
  return sites;
}

std::string unresolved_site_note(const UnresolvedSite& entry) {
  std::string_view words = "needs sign-in";
  if (entry.need == UnresolvedNeed::HumanCheck) words = "needs a human check";
  if (entry.need == UnresolvedNeed::Unavailable) words = "was unavailable";
  return entry.site + " " + std::string(words) +
         ", recorded earlier in this Work. Keep that need visible. Do not reopen its pages without the person's "
         "explicit retry; opening a page is not proof the problem is resolved. Public help/docs are not evidence of "
         "personal account content. You can explain this recorded failure without opening any page.";
}

// The wording also serves as a key: durable_recheck_verdict compares stored prompts with this
// exact string, so after a change of wording, questions asked before it no longer match.
std::string reopen_site_question(std::string_view site) {
  return "Work could not access " + std::string(site) +
         ". Open its page to try again or resolve the sign-in or human check?";
}

bool names_site_in_text(std::string_view text, std::string_view site, work_lead::seams::SiteNames& names) {
  const std::string lower = core::utf8::ascii_lower(text);
  const std::string wanted = core::utf8::ascii_lower(site);
  // An empty needle is found in any text, so without this every text would name the site.
  if (wanted.empty()) return false;
  if (lower.find(wanted) != std::string::npos) return true;
  for (const std::string& host : names.known_app_hosts_in_text(lower)) {
    if (core::utf8::ascii_lower(host) == wanted) return true;
  }
  // For "example.com" the label is "example", matched below as a whole word: "open example now"
  // matches, "examples" does not. A site without a dot is its own label.
  const std::string_view label = std::string_view(wanted).substr(0, wanted.find('.'));
  for (std::size_t at = 0; at < lower.size();) {
    if (!unresolved_word_char(lower[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < lower.size() && unresolved_word_char(lower[end])) ++end;
    if (std::string_view(lower).substr(at, end - at) == label) return true;
    at = end;
  }
  return false;
}

DurableRecheckGuard::~DurableRecheckGuard() {
  if (registry_ != nullptr) registry_->release(entry_);
}

std::optional<DurableRecheckGuard> DurableRecheckRegistry::take(DurableRecheck entry) {
  const auto taken = entries_.with([&](std::vector<DurableRecheck>& entries) {
    // Looking and adding happen in one access to the list, so two callers with equal entries
    // cannot both get a guard. A full list refuses as well.
    if (entries.size() >= kDurableRechecksMax || std::ranges::find(entries, entry) != entries.end()) return false;
    entries.push_back(entry);
    return true;
  });
  // Empty means the access gave no result, false means full or already held; the caller sees no
  // guard either way.
  if (!taken || !*taken) return std::nullopt;
  return DurableRecheckGuard(*this, std::move(entry));
}

void DurableRecheckRegistry::release(const DurableRecheck& entry) {
  (void)entries_.with([&](std::vector<DurableRecheck>& entries) {
    // One erase is enough, since take refuses duplicates. An entry already gone is left at that.
    if (const auto at = std::ranges::find(entries, entry); at != entries.end()) entries.erase(at);
  });
}

std::size_t DurableRecheckRegistry::size() {
  return entries_.with([](const std::vector<DurableRecheck>& entries) { return entries.size(); }).value_or(0);
}

DurableRecheckRegistry& durable_recheck_registry() {
  // Never deleted, so a guard destroyed while the process exits still has a registry to release
  // into.
  static auto* registry = new DurableRecheckRegistry();
  return *registry;
}

std::optional<DurableRecheckGuard> register_durable_recheck(DurableRecheck entry) {
  return durable_recheck_registry().take(std::move(entry));
}

std::uint8_t durable_recheck_verdict(const rt::WorkRuntimeProjection& work,
                                     const core::work::ids::WorkExecutionId& current, const UnresolvedSite& entry) {
  const auto run = std::ranges::find(work.executions, current, &rt::WorkExecutionFact::id);
  if (run == work.executions.end()) return kRecheckUndecided;
  // The run that recorded the failure cannot reopen the site for itself.
  if (entry.run == current) return kRecheckClosed;
  for (const rt::WorkStepFact& step : run->steps) {
    const auto* read = std::get_if<rt::step_kind::Read>(&step.kind);
    // Once this run holds a read step of the site, whatever its status, an earlier yes no longer
    // counts. A URL without a registrable site compares unequal.
    if (read != nullptr && core::registrable_site_of_url(read->url) == entry.site) return kRecheckClosed;
  }
  const std::string question = reopen_site_question(entry.site);
  // Goes backwards so that the latest matching question decides. Prompt, purpose and both options
  // in their order must match, which keeps a differently worded question from counting as leave.
  for (auto step = run->steps.rbegin(); step != run->steps.rend(); ++step) {
    const auto* ask = std::get_if<rt::step_kind::Ask>(&step->kind);
    if (ask == nullptr || ask->purpose != rt::WorkAskPurposeV1::Confirm || ask->prompt != question ||
        ask->options.size() != 2 || ask->options[0] != kReopenSiteOption || ask->options[1] != kKeepSiteClosedOption) {
      continue;
    }
    // Anything other than the reopen option keeps the site closed.
    return ask->answer == kReopenSiteOption ? kRecheckReopened : kRecheckClosed;
  }
  return kRecheckUndecided;
}

}  // namespace nomvel::app::work_agent_reads
