/*
 * Keeps what one reply has to remember between tool calls: tab handles, the sites it has seen, and
 * the progress of a run of page steps. Handles given out by register_tab_handle are turned back
 * into tabs by resolve_tab_handle, through positions in one shared list. StepsTracker holds the
 * steps of one block; each change of state goes through it and ends by publishing the list again,
 * and steps_result_text then words the outcome. The Reply callbacks link the two halves, as known
 * sites decide how typed text is labelled.
 */
#include "nomvel/page_assist/reply/working_state.hpp"

#include <array>
#include <charconv>

#include "nomvel/core/utf8.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

namespace {

namespace pa = ipc::page_assist;
using pa::PageAssistStepReasonV1;
using pa::PageAssistStepStateV1;

// The highest number that set_step will cast to WorkConfirmCategoryV1; a higher one leaves the
// step's category as it was.
constexpr std::uint8_t kLastConfirmCategory = 5;

// The position is the code passed to fail_step: 0 is PageChanged, 3 is NoEffect. Reordering the
// entries changes the meaning of the codes.
constexpr std::array<PageAssistStepReasonV1, 4> kReasonOfCode{
    PageAssistStepReasonV1::PageChanged,
    PageAssistStepReasonV1::Unsuitable,
    PageAssistStepReasonV1::Refused,
    PageAssistStepReasonV1::NoEffect,
};

std::string_view outcome_text(const pa::PageAssistStepV1& step) {
  switch (step.state) {
    case PageAssistStepStateV1::Done:
      return "done";
    case PageAssistStepStateV1::Declined:
      return "declined by the person";
    case PageAssistStepStateV1::Skipped:
      return "skipped";
    // A step still running or waiting for a confirm when the text is written did not finish, so it
    // is told as stopped.
    case PageAssistStepStateV1::Running:
    case PageAssistStepStateV1::Confirm:
      return "stopped";
    case PageAssistStepStateV1::Failed:
      break;
  }
  // Reached only by failed steps. One without a reason is worded as Unsuitable.
  switch (step.reason.value_or(PageAssistStepReasonV1::Unsuitable)) {
    case PageAssistStepReasonV1::Refused:
      return "refused: a secret, a protected field or a link to another site";
    case PageAssistStepReasonV1::Unsuitable:
      return "failed: that passage is not a control this verb can use";
    case PageAssistStepReasonV1::PageChanged:
      return "failed: the page changed";
    case PageAssistStepReasonV1::NoEffect:
      break;
  }
  return "ran, but the page did not change";
}

}  // namespace

// A handle is the tab's position counted from 1, and a known tab gets its old one back: the third
// new tab is t3 each time. Removing or reordering entries of state.tabs would make handles already
// given out point to other tabs.
std::string register_tab_handle(ReplyWorkingState& state, std::string_view tab) {
  std::size_t at = 0;
  while (at < state.tabs.size() && state.tabs[at] != tab) ++at;
  if (at == state.tabs.size()) state.tabs.emplace_back(tab);
  return "t" + std::to_string(at + 1);
}

std::optional<std::string> resolve_tab_handle(const ReplyWorkingState& state, std::string_view handle) {
  std::string_view text = core::utf8::trim_white_space(handle);
  if (!text.starts_with('t')) return std::nullopt;
  text.remove_prefix(1);
  // std::from_chars takes no leading plus, so one is removed here and "t+2" reads as "t2".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t position = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), position);
  // Both tests are needed: the error catches a missing or overflowing number, the end pointer
  // catches trailing text as in "t2x".
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // Zero must be refused before the subtraction below, which would wrap round for an unsigned
  // position.
  if (position == 0 || position > state.tabs.size()) return std::nullopt;
  return state.tabs[position - 1];
}

// True only when this pair of tab and site was not yet known.
bool note_address(ReplyWorkingState& state, std::string_view tab, std::string_view site) {
  return state.known_sites.emplace(std::string(tab), std::string(site)).second;
}

// Gives the sites other than `key`. The set merges a site seen in several tabs into one entry and
// sorts the result.
std::vector<std::string> known_addresses_for(const ReplyWorkingState& state, std::string_view key) {
  std::set<std::string> sites;
  for (const auto& [tab, site] : state.known_sites) {
    if (site != key) sites.insert(site);
  }
  return {sites.begin(), sites.end()};
}

// Fills steps_, raw_labels_ and typed_ side by side, so one index fits all three. The shown label
// is made before planned.label is moved away.
StepsTracker::StepsTracker(std::vector<Planned> steps, std::uint16_t block, std::string key, std::string site,
                           Reply reply)
    : block_(block), key_(std::move(key)), site_(std::move(site)), reply_(std::move(reply)) {
  for (Planned& planned : steps) {
    pa::PageAssistStepV1 step;
    step.index = static_cast<std::uint8_t>(steps_.size());
    step.label = truncate_text_at_word(collapse_text_whitespace(planned.label), kStepLabelChars);
    steps_.push_back(std::move(step));
    raw_labels_.push_back(std::move(planned.label));
    typed_.push_back(std::move(planned.typed));
  }
}

void StepsTracker::set_step(std::size_t index, std::string_view label, std::optional<std::uint8_t> category,
                            PageAssistStepStateV1 state) {
  if (index < raw_labels_.size()) raw_labels_[index] = std::string(label);
  if (index < steps_.size()) {
    pa::PageAssistStepV1& step = steps_[index];
    // An empty label keeps the one already shown, so a change of state alone does not wipe it.
    if (!label.empty()) {
      step.label = truncate_text_at_word(collapse_text_whitespace(label), kStepLabelChars);
      if (typed_[index]) {
        // Text typed on a page of a reply that has seen other sites says where it came from and where it goes.
        const std::vector<std::string> others =
            reply_.known_addresses_for ? reply_.known_addresses_for(key_) : std::vector<std::string>{};
        const bool flagged = reply_.reply_flag && reply_.reply_flag() == 1;
        // With "Lisbon" typed into City, other sites A and B and this site C, the label becomes
        // "Lisbon → City", then on a new line "A, B → C". When only the flag is set, the second
        // line is just "C".
        if (!others.empty() || flagged) {
          std::string shown = *typed_[index] + " \u2192 " + step.label + "\n";
          for (std::size_t i = 0; i < others.size(); ++i) shown += (i > 0 ? ", " : "") + others[i];
          if (!others.empty()) shown += " \u2192 ";
          step.label = shown + site_;
        }
      }
    }
    if (category && *category <= kLastConfirmCategory) step.category = pa::WorkConfirmCategoryV1(*category);
    step.state = state;
  }
  publish_steps();
}

// Steps before the index keep their state; all after it become Skipped. A code past the table
// counts as its last entry, so 9 gives NoEffect.
void StepsTracker::fail_step(std::size_t index, std::uint8_t code) {
  if (index < steps_.size()) {
    steps_[index].state = PageAssistStepStateV1::Failed;
    steps_[index].reason = kReasonOfCode[std::min<std::size_t>(code, kReasonOfCode.size() - 1)];
  }
  for (std::size_t later = index + 1; later < steps_.size(); ++later)
    steps_[later].state = PageAssistStepStateV1::Skipped;
  publish_steps();
}

void StepsTracker::skip_steps_from(std::size_t index) {
  for (std::size_t at = index; at < steps_.size(); ++at) steps_[at].state = PageAssistStepStateV1::Skipped;
  publish_steps();
}

// Sends the whole list to the same block each time, not just the step that changed.
void StepsTracker::publish_steps() {
  if (reply_.publish) reply_.publish(block_, pa::block::Steps{steps_});
}

// Gives one entry per step, such as "City — done". A label that carries its sites has a line break
// of its own, so an entry can take two lines.
std::string StepsTracker::steps_result_text() const {
  std::string text;
  for (const pa::PageAssistStepV1& step : steps_) {
    if (!text.empty()) text += '\n';
    text += step.label;
    text += " \u2014 ";
    text += outcome_text(step);
  }
  return text;
}

}  // namespace nomvel::page_assist
