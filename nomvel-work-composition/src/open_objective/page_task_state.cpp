#include "nomvel/work_composition/open_objective/page_task_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace utf8 = core::utf8;

namespace {

constexpr std::array<std::string_view, kAppViewCount> kAppViewNames{"Activity", "DMs", "Home", "Inbox", "My issues"};

constexpr std::array<std::string_view, 4> kSendingWords{"send", "post", "reply", "publish"};

constexpr std::size_t kMaxOutcomeLines = 8;

struct OutcomeVerb {
  std::string_view confirmed;
  std::string_view unconfirmed;
};
// By outcome kind; kind 5 reports nothing.
constexpr std::array<OutcomeVerb, 5> kOutcomeVerbs{{
    {"Sent", "sent"},
    {"Purchased", "purchased"},
    {"Deleted", "deleted"},
    {"Saved", "saved"},
    {"Saved", "saved"},
}};

const OutcomeVerb* verb_of(OutcomeKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kOutcomeVerbs.size() ? &kOutcomeVerbs[index] : nullptr;
}

std::vector<std::string> lines_of(const PageTaskState& state) {
  std::vector<std::string> lines;
  for (const ConfirmedOutcome& outcome : state.confirmed_outcomes) {
    if (lines.size() == kMaxOutcomeLines) break;
    const OutcomeVerb* verb = verb_of(outcome.kind);
    if (verb == nullptr) continue;
    std::string line = outcome.detail.empty() ? fmt::format("{} on the page", verb->confirmed)
                                              : fmt::format("{} on the page: {}", verb->confirmed, outcome.detail);
    if (!lines.empty() && lines.back() == line) continue;
    lines.push_back(std::move(line));
  }
  for (const UnknownOutcomeAct& act : state.unknown_outcome_acts) {
    if (lines.size() == kMaxOutcomeLines) break;
    const OutcomeVerb* verb = verb_of(act.kind);
    if (verb == nullptr) continue;
    lines.push_back(fmt::format("Maybe {} on the page, not confirmed: {}", verb->unconfirmed, act.description));
  }
  return lines;
}

std::optional<std::string> summary_of(const std::vector<AppView>& views) {
  if (views.empty()) return std::nullopt;
  const auto name = [](AppView view) { return kAppViewNames[static_cast<std::size_t>(view)]; };
  const std::string_view last = name(views.back());
  if (views.size() == 1) return fmt::format("Read from the {} view.", last);
  std::string earlier;
  for (std::size_t i = 0; i + 1 < views.size(); ++i) {
    if (i > 0) earlier += " and ";
    earlier += name(views[i]);
  }
  if (views.back() == AppView::Home || views.back() == AppView::MyIssues)
    return fmt::format("Nothing new in {}: these are the latest in {}.", earlier, last);
  return fmt::format("Nothing new in {}; read from {}.", earlier, last);
}

bool is_site_write_class(std::uint8_t effect_class) {
  return effect_class >= kSiteWriteClassLow && effect_class <= kSiteWriteClassHigh;
}

}  // namespace

std::optional<std::string_view> app_view_name(std::uint16_t code) {
  if (code >= kAppViewNames.size()) return std::nullopt;
  return kAppViewNames[code];
}

std::vector<std::string_view> app_view_names(std::span<const std::uint16_t> codes) {
  std::vector<std::string_view> names;
  for (const std::uint16_t code : codes) {
    if (const auto name = app_view_name(code)) names.push_back(*name);
  }
  return names;
}

ConsentQuestion consent_question_record(const ConsentRequest& request) {
  return ConsentQuestion{.question = request.question,
                         .act_description = request.act_description,
                         .content = request.content,
                         .details = request.details,
                         .effect_class = request.effect_class,
                         .live_edit = request.effect_class == 4 || request.effect_class == 5};
}

PageTaskState new_page_task_state(std::string site_name, bool external_writes_allowed, bool needs_account) {
  PageTaskState state;
  state.site_name = std::move(site_name);
  state.external_writes_allowed = external_writes_allowed;
  state.sign_in_state = needs_account ? kSignInUnchecked : kSignInAskedOrNotNeeded;
  return state;
}

PageTaskState with_typing_needs_consent(PageTaskState state, bool needs_consent) {
  state.typing_needs_consent = needs_consent;
  return state;
}

PageTaskState with_account_task(PageTaskState state, bool account_task) {
  state.account_task = account_task;
  return state;
}

PageTaskState with_goal(PageTaskState state, std::string_view goal) {
  static const PhraseList sending(kSendingWords);
  state.goal_sends = contains_listed_phrase(goal, sending);
  return state;
}

PageTaskState with_person_addresses(PageTaskState state, std::vector<std::string> addresses) {
  state.person_addresses = std::move(addresses);
  return state;
}

PageTaskState with_app_views(PageTaskState state, std::string_view start_address, std::string_view goal,
                             const seams::Decisions& decisions) {
  state.app_list_read = true;
  state.app_views.clear();
  const auto url = agentic::observation::parse_web_url(start_address);
  if (!url || url->host().empty()) return state;
  if (const auto app = decisions.known_app_for_host(url->host()))
    state.app_views = decisions.app_views_for_goal(*app, goal);
  return state;
}

SharedPageTaskState::SharedPageTaskState(PageTaskState state)
    : cell_(std::make_shared<base::PoisonableLock<PageTaskState>>(std::move(state))) {}

std::optional<std::string> SharedPageTaskState::unexpected_effect() const {
  return cell_->with([](PageTaskState& s) { return s.unexpected_effect; }).value_or(std::nullopt);
}

std::string SharedPageTaskState::site_name() const {
  return cell_->with([](PageTaskState& s) { return s.site_name; }).value_or(std::string());
}

std::pair<std::uint32_t, std::uint8_t> SharedPageTaskState::consent_ticket_and_phase() const {
  return cell_->with([](PageTaskState& s) { return std::pair(s.consent_ticket, s.consent_phase); })
      .value_or(std::pair(std::uint32_t{0}, kConsentAnswerOutstanding));
}

void SharedPageTaskState::set_consent_phase(std::uint32_t ticket, std::uint8_t phase) const {
  (void)cell_->with([&](PageTaskState& s) {
    s.consent_ticket = ticket;
    s.consent_phase = phase;
    if (phase != kConsentAnswerOutstanding) s.consent_granted = true;
  });
}

std::optional<ConsentRequest> SharedPageTaskState::peek_consent_request() const {
  return cell_->with([](PageTaskState& s) { return s.consent_request; }).value_or(std::nullopt);
}

std::optional<ConsentQuestion> SharedPageTaskState::answer_consent_request(bool approved) const {
  return cell_
      ->with([&](PageTaskState& s) -> std::optional<ConsentQuestion> {
        if (!s.consent_request) return std::nullopt;
        ConsentRequest request = std::move(*s.consent_request);
        s.consent_request.reset();
        ConsentQuestion question = consent_question_record(request);
        if (approved) {
          if (request.effect_class == kTypingEffectClass) s.typing_consented = true;
          if (is_site_write_class(request.effect_class)) s.external_writes_allowed = true;
          s.held_approval = std::move(request);
        }
        s.settle_result = kSettleNone;
        return question;
      })
      .value_or(std::nullopt);
}

std::optional<ConsentQuestion> SharedPageTaskState::refuse_consent_request() const {
  return cell_
      ->with([](PageTaskState& s) -> std::optional<ConsentQuestion> {
        if (!s.consent_request) return std::nullopt;
        ConsentQuestion question = consent_question_record(*s.consent_request);
        s.refused_acts.push_back(s.consent_request->act_digest);
        s.consent_request.reset();
        s.settle_result = kSettleRefused;
        return question;
      })
      .value_or(std::nullopt);
}

std::uint8_t SharedPageTaskState::take_settle_result() const {
  return cell_->with([](PageTaskState& s) { return std::exchange(s.settle_result, kSettleNone); })
      .value_or(kSettleNone);
}

std::uint8_t SharedPageTaskState::take_act_settlement() const {
  return cell_
      ->with([](PageTaskState& s) -> std::uint8_t {
        if (std::exchange(s.pending_class, kNoPendingClass) != kNoPendingClass) return kSettlePending;
        if (std::exchange(s.held_approval, std::nullopt)) return kSettleApproved;
        const std::uint8_t previous = std::exchange(s.settle_result, kSettleNone);
        if (previous != kSettleNone) return previous;
        return s.approved_acts.empty() ? kSettleNone : kSettleApproved;
      })
      .value_or(kSettleNone);
}

std::uint8_t SharedPageTaskState::sign_in_state() const {
  return cell_->with([](PageTaskState& s) { return s.sign_in_state; }).value_or(kSignInUnchecked);
}

void SharedPageTaskState::clear_sign_in_state() const {
  (void)cell_->with([](PageTaskState& s) { s.sign_in_state = kSignInAskedOrNotNeeded; });
}

std::uint8_t SharedPageTaskState::hand_over_status() const {
  return cell_->with([](PageTaskState& s) { return s.hand_over_status; }).value_or(kHandOverNone);
}

void SharedPageTaskState::clear_hand_over_status() const {
  (void)cell_->with([](PageTaskState& s) { s.hand_over_status = kHandOverNone; });
}

bool SharedPageTaskState::has_hand_over_reason() const {
  return cell_->with([](PageTaskState& s) { return s.hand_over_reason.has_value(); }).value_or(false);
}

std::optional<std::string> SharedPageTaskState::presentation_address() const {
  return cell_->with([](PageTaskState& s) { return s.presentation_address; }).value_or(std::nullopt);
}

void SharedPageTaskState::mark_hand_over_moved_on() const {
  (void)cell_->with([](PageTaskState& s) { s.hand_over_moved_on = true; });
}

void SharedPageTaskState::mark_deadline_reached() const {
  (void)cell_->with([](PageTaskState& s) { s.deadline_reached = true; });
}

bool SharedPageTaskState::deadline_reached() const {
  return cell_->with([](PageTaskState& s) { return s.deadline_reached; }).value_or(false);
}

bool SharedPageTaskState::steward_mark() const {
  return cell_->with([](PageTaskState& s) { return s.steward_mark; }).value_or(false);
}

bool SharedPageTaskState::outcome_unverified() const {
  return cell_->with([](PageTaskState& s) { return s.outcome_unverified; }).value_or(false);
}

bool SharedPageTaskState::consent_outstanding() const {
  return cell_
      ->with([](PageTaskState& s) {
        if (s.consent_request) return true;
        return s.consent_requested && !s.consent_granted;
      })
      .value_or(true);
}

bool SharedPageTaskState::ended_without_sending() const {
  return cell_
      ->with([](PageTaskState& s) {
        const bool sent = std::ranges::any_of(s.confirmed_outcomes,
                                              [](const ConfirmedOutcome& o) { return o.kind == OutcomeKind::Sent; });
        return s.goal_sends && !s.consent_requested && !s.consent_granted && s.unknown_outcome_acts.empty() && !sent;
      })
      .value_or(false);
}

std::vector<std::string> SharedPageTaskState::outcome_lines() const {
  return cell_->with([](PageTaskState& s) { return lines_of(s); }).value_or(std::vector<std::string>{});
}

std::optional<std::string> SharedPageTaskState::views_summary() const {
  return cell_->with([](PageTaskState& s) { return summary_of(s.views_read); }).value_or(std::nullopt);
}

std::vector<std::string> hashtags_of(std::string_view text) {
  const auto is_tag_char = [](char32_t c) {
    if (c < 0x80) return utf8::is_ascii_alnum(static_cast<char>(c)) || c == U'-' || c == U'.' || c == U'_';
    return c > 0xA9 && utf8::is_alphanumeric(c);
  };
  const auto glues_to_word = [](char32_t c) {
    if (c < 0x80) return utf8::is_ascii_alnum(static_cast<char>(c));
    return c > 0xA9 && utf8::is_alphanumeric(c);
  };
  const auto is_letter = [](char32_t c) {
    if (c < 0x80) return utf8::is_ascii_letter(static_cast<char>(c));
    return c > 0xA9 && utf8::is_alphabetic(c);
  };

  std::vector<std::string> tags;
  std::optional<char32_t> before;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    if (pos == start) pos = start + 1;
    const bool starts_tag = c == U'#' && !(before && glues_to_word(*before));
    before = c;
    if (!starts_tag) continue;
    const std::size_t tag_begin = pos;
    std::size_t tag_end = pos;
    bool has_letter = false;
    while (tag_end < text.size()) {
      std::size_t next = tag_end;
      const auto t = utf8::next(text, next);
      if (next == tag_end || !t || !is_tag_char(*t)) break;
      has_letter = has_letter || is_letter(*t);
      tag_end = next;
    }
    std::string_view tag = text.substr(tag_begin, tag_end - tag_begin);
    while (tag.ends_with('.')) tag.remove_suffix(1);
    if (has_letter) {
      std::string written = "#" + std::string(tag);
      if (std::ranges::find(tags, written) == tags.end()) tags.push_back(std::move(written));
    }
  }
  return tags;
}

std::optional<std::string> start_origin(PageTaskTargetKind target, std::string_view start_address,
                                        bool account_session) {
  if (target != PageTaskTargetKind::Site || !account_session) return std::nullopt;
  const auto url = agentic::observation::parse_web_url(start_address);
  if (!url) return std::nullopt;
  const auto root = agentic::observation::web_origin_root(url->href());
  if (!root) return std::nullopt;
  return std::string(root->href());
}

}  // namespace nomvel::work_composition::open_objective
