/*
 * Makes the small decisions around an attended page: whether a typed value is acceptable, which
 * other sites a proposal's text repeats, how a commit settles, how a hold moves a page record, and
 * how a screenshot question and its lease are resolved. The functions keep no state between calls.
 * Most return a new value or nothing, and leave storing it to the caller; the lease decision
 * instead changes the lease's flags in place, inside the access that the flags object grants.
 */
#include "nomvel/app/work_agent_reads/page_attendant.hpp"

#include <algorithm>

#include "nomvel/app/work_lead/page_outcome_texts.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::app::work_agent_reads {

namespace rt = core::work::runtime;

// The result is a code, not a truth value: 9 accepts and 0 refuses. record_after_hold compares
// with the same 9, so the two must change together.
std::uint8_t validate_typed_value(const TypedSiteValue& value) {
  constexpr std::uint8_t kAccepted = 9;
  constexpr std::uint8_t kRefused = 0;
  if (value.kind > 1) return kRefused;
  const std::string_view text = value.text;
  if (core::utf8::is_blank(text) || !core::utf8::is_valid(text) || core::utf8::has_control_character(text)) {
    return kRefused;
  }
  return kAccepted;
}

std::optional<rt::WorkConfirmV1> proposal_confirm(const work_context::CommitProposal& proposal) {
  auto confirm = json::read<rt::WorkConfirmV1>(proposal.act, json::work_conventions);
  if (!confirm) return std::nullopt;
  return std::move(*confirm);
}

std::vector<std::string> proposal_provenance(std::string_view host, std::string_view text,
                                             std::span<const std::pair<std::string, std::string>> page_texts) {
  std::vector<std::string> sites;
  for (const auto& [site, page_text] : page_texts) {
    // The cap is tested before each site, so the result holds the first matches in page order and
    // later pages are not compared at all.
    if (sites.size() >= kProvenanceSitesMax) break;
    // The proposal's own site: its host, or the registrable site the host belongs to.
    const bool own = host == site ||
                     (host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.');
    if (own || std::ranges::find(sites, site) != sites.end()) continue;
    const std::string texts[] = {page_text};
    if (work_lead::repeats_private_text(text, texts)) sites.push_back(site);
  }
  return sites;
}

// Outcomes 0, 1 and 3 have their own status; 2 and every unlisted number settle as Failed with the
// page-changed text.
std::pair<rt::WorkStepStatus, std::optional<std::string>> commit_result_settlement(std::uint8_t outcome) {
  switch (outcome) {
    case 0:
      return {rt::WorkStepStatus::Succeeded, std::nullopt};
    case 1:
      return {rt::WorkStepStatus::OutcomeUnknown, std::string(kCommitNoEffectText)};
    case 3:
      return {rt::WorkStepStatus::Cancelled, std::nullopt};
    default:
      return {rt::WorkStepStatus::Failed, std::string(kCommitPageChangedText)};
  }
}

// Moves a record between working and needing the person, and returns nothing when the hold does
// not fit the record's present state. A second hold on a held record, or a release of a working
// one, therefore changes nothing. The input record is left as it was.
std::optional<PageWorkRecord> record_after_hold(const PageWorkRecord& record, std::uint8_t hold,
                                                std::string_view host) {
  if (hold < kHoldReleased) {
    if (record.state != kPageWorkWorking) return std::nullopt;
    PageWorkRecord held = record;
    held.state = kPageWorkNeedsPerson;
    held.reason = std::string(kNeedsYouPrefix) + std::string(host);
    TypedSiteValue value{static_cast<std::uint8_t>(hold == 0 ? 1 : 0), std::string(host)};
    constexpr std::uint8_t kAccepted = 9;
    if (validate_typed_value(value) == kAccepted) {
      held.value = std::move(value);
    } else {
      // A host that fails validation must not leave the copied record's earlier value behind, so
      // the value is cleared while the hold itself still takes effect.
      held.value.reset();
    }
    return held;
  }
  if (hold != kHoldReleased || record.state != kPageWorkNeedsPerson) return std::nullopt;
  PageWorkRecord released = record;
  released.state = kPageWorkWorking;
  released.reason.reset();
  released.value.reset();
  return released;
}

}  // namespace nomvel::app::work_agent_reads

namespace nomvel::app::work_agent_reads {

std::optional<std::uint8_t> screenshot_answer(const work_lead::seams::RunQuestionView& question,
                                              std::string_view origin) {
  // The prompt, the purpose and the three options in their exact order must match, so an answer to
  // some other question is never taken as a screenshot decision.
  const bool as_asked = question.purpose == rt::WorkAskPurposeV1::Screenshot && question.prompt == origin &&
                        question.options.size() == 3 && question.options[0] == kScreenshotAllow &&
                        question.options[1] == kScreenshotAlwaysAllow && question.options[2] == kScreenshotNotNow;
  if (!as_asked || !question.answered || !question.answer) return std::nullopt;
  if (*question.answer == kScreenshotAlwaysAllow) return std::uint8_t{1};
  if (*question.answer == kScreenshotAllow) return std::uint8_t{0};
  // Any answer other than the two allowing texts lands here, so unexpected text is not read as
  // permission.
  return std::uint8_t{2};
}

bool screenshot_lease_holds(const work_screenshots::ScreenshotLease& lease,
                            const work_screenshots::ScreenshotLeaseFlags& flags) {
  // The empty callback makes this a pure test of whether the preference ticket is still current; a
  // lease without a ticket does not hold.
  return lease.preference_ticket && work_screenshots::run_if_current(*lease.preference_ticket, [] {}) &&
         work_screenshots::lease_site_ticket_holds(flags);
}

void decide_new_screenshot_lease(work_screenshots::ScreenshotLease& lease,
                                 const std::expected<std::vector<std::string>, std::uint8_t>& remembered) {
  namespace ws = work_screenshots;
  (void)lease.flags.with([&](ws::ScreenshotLeaseFlags& flags) {
    // Only an undecided lease that is taken and has no question yet is decided. It closes if the
    // remembered sites could not be read or the lease no longer holds; otherwise a remembered site
    // is granted and an unknown one goes on to asking.
    if (flags.state == ws::kLeaseUndecided && flags.taken && !flags.question) {
      if (!remembered || !screenshot_lease_holds(lease, flags)) {
        flags.state = ws::kLeaseClosed;
      } else {
        flags.state =
            std::ranges::find(*remembered, lease.site) != remembered->end() ? ws::kLeaseGranted : ws::kLeaseAsking;
      }
    }
    // Cleared whether or not a decision was made, so the lease does not stay marked as taken.
    flags.taken = false;
  });
}

std::vector<core::Ulid> attended_page_ids(std::span<const AttendedPage> pages) {
  std::vector<core::Ulid> ids;
  ids.reserve(pages.size());
  for (const AttendedPage& page : pages) ids.push_back(page.page);
  return ids;
}

}  // namespace nomvel::app::work_agent_reads
